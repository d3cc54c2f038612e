// General services: the platform clock, stopwatches, date and time text, temporary files and small
// string helpers.
#pragma once

#include <atomic>
#include <string>
#include <vector>

// ---- The platform clock ------------------------------------------------------------------------
// Every sleep, delay, stopwatch and time-out of the platform reads this one clock. In virtual mode
// (tests, simulated runs) time stands still until something sleeps or a test advances it, so nothing
// ever waits for real.
unsigned long long gen_clock_now_us();
void gen_clock_sleep_us(unsigned long long microseconds);
void gen_clock_set_virtual(bool is_virtual);
bool gen_clock_is_virtual();
void gen_clock_advance_us(unsigned long long microseconds);
// The same for a caller that never runs beside another caller of it: the simulated chains, which
// pass their TCK time while they hold the simulated world's lock. Their share of the clock has one
// writer at a time, so it takes a plain load and store: no locked instruction, inline, on the many
// scans that pass time.
namespace gen_detail {
extern std::atomic<bool> g_clock_virtual;
extern std::atomic<unsigned long long> g_clock_passed_us;
} // namespace gen_detail
inline void gen_clock_pass_us(unsigned long long microseconds)
{
    if (gen_detail::g_clock_virtual.load(std::memory_order_relaxed))
        gen_detail::g_clock_passed_us.store(
            gen_detail::g_clock_passed_us.load(std::memory_order_relaxed) + microseconds, std::memory_order_release);
}

class GEN_STOPWATCH
{
public:
    GEN_STOPWATCH() { start(); }
    void start();
    unsigned long long elapsed_us() const;
    unsigned long long elapsed_ms() const { return elapsed_us() / 1000; }
    double elapsed_seconds() const { return static_cast<double>(elapsed_us()) / 1e6; }

private:
    unsigned long long m_start_us = 0;
};

// Local date and time as a user reads it: "Sun Dec 13 18:41:55 2026".
std::string gen_get_date_time_string();

// ---- Simulated hardware that lasts between processes ------------------------------------------
// The folder in which the simulated cables keep their devices' state from one process to the next:
// the one a program sets (its command line), else $PGM_SIM_STATE, else none ("": every process
// starts with fresh hardware).
std::string gen_get_sim_state_folder();
void gen_set_sim_state_folder(const std::string& folder);
// Takes the power from the simulated boards this process holds: the state it saves as it ends
// keeps only what outlives a power cycle (flash, fuses, non-volatile keys).
void gen_set_sim_power_off(bool power_off);
bool gen_get_sim_power_off();

// ---- Temporary files ---------------------------------------------------------------------------
// The temporary folder: the one set by gen_set_temp_path, else $TMPDIR, else /tmp.
std::string gen_get_temp_path();
void gen_set_temp_path(const std::string& folder);
// Creates a new empty file in the folder, exclusively, mode 0600, with an unpredictable name that
// begins with the prefix; returns its path, or "" on failure.
std::string gen_create_temp_file(const std::string& folder, const std::string& prefix);
// The same with an extension (".jbc") at the end of the name.
std::string gen_create_temp_file_with_extension(const std::string& folder, const std::string& prefix,
                                                 const std::string& extension);

// Whether a graphical shell hosts the process (never, for this platform's programs; tests may set it).
bool gen_get_is_qt();
void gen_set_is_qt(bool is_qt);

// ---- Strings -----------------------------------------------------------------------------------
int gen_strcmp(const char* left, const char* right);
// The text of a value in a base from 2 to 36 (lower-case digits); "" for another base.
std::string gen_itoa(long long value, int base);
// The edits (a character inserted, removed or replaced) that make one text the other.
std::size_t gen_edit_distance(const std::string& from, const std::string& to);
// The candidate a mistyped word most likely meant: the one the fewest single-letter insertions,
// deletions and changes turn it into, when two or fewer do, else the one candidate that begins with
// the word (of three letters or more); "" when none is near. `ignore_case` compares letters
// without their case.
std::string gen_nearest_word(const std::string& word, const std::vector<std::string>& candidates,
                             bool ignore_case = false);
