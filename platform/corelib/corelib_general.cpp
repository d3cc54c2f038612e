/*
 * Supplies process-wide services: a clock that runs in real or virtual time, settings for
 * simulated hardware, temporary files and small text helpers. Clock readings, sleeps and
 * stopwatches go through one switch, so in virtual mode a sleep merely adds to a counter that the
 * next reading includes. The simulation settings are read and written under one mutex. The text
 * helpers keep no state; the nearest-word search ranks candidates by edit distance and falls back
 * to a shared beginning.
 */
#include "platform/corelib/corelib_general.h"
#include <algorithm>
#include <cctype>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

namespace gen_detail {
std::atomic<bool> g_clock_virtual{false};
std::atomic<unsigned long long> g_clock_passed_us{0};
} // namespace gen_detail

namespace {

using gen_detail::g_clock_passed_us;
using gen_detail::g_clock_virtual;
// Virtual time is kept in two parts, added up as it is read: what sleeps and callers add from any
// thread (a locked add), and what the simulated chains pass (gen_clock_pass_us, g_clock_passed_us).
std::atomic<unsigned long long> g_virtual_now_us{0};
std::atomic<bool> g_is_qt{false};

std::string& temp_folder_override()
{
    static std::string* const folder = new std::string;  // never destroyed
    return *folder;
}

unsigned long long real_now_us()
{
    using namespace std::chrono;
    // The steady clock does not jump when the system time is changed; its starting point is
    // arbitrary, so only differences between readings mean something.
    return static_cast<unsigned long long>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

std::string make_temp_file(const std::string& folder, const std::string& prefix, const std::string& extension)
{
    // mkstemps wants the six X's right before the suffix and the suffix's length: prefix "pgm"
    // with ".jbc" gives "pgmXXXXXX.jbc" and 4.
    std::string pattern = (folder.empty() ? gen_get_temp_path() : folder) + "/" + prefix + "XXXXXX" + extension;
    std::string buffer = pattern;
    // mkstemps opens with O_CREAT | O_EXCL and mode 0600 and picks an unpredictable name.
    int fd = mkstemps(buffer.data(), static_cast<int>(extension.size()));
    if (fd < 0)
        return {};
    // Only the descriptor is closed: the empty file stays on disk and keeps its name taken until
    // someone removes it.
    close(fd);
    return buffer;
}

} // namespace

unsigned long long gen_clock_now_us()
{
    if (!g_clock_virtual)
        return real_now_us();
    // The acquire load pairs with the release store in gen_clock_pass_us.
    return g_virtual_now_us.load() + g_clock_passed_us.load(std::memory_order_acquire);
}

void gen_clock_sleep_us(unsigned long long microseconds)
{
    if (g_clock_virtual)
        g_virtual_now_us += microseconds;
    else if (microseconds > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
}

// Entering virtual mode continues from the real time: at real time 5000 with 300 already passed,
// the base becomes 4700 and the sum reads 5000. Asking for virtual mode again leaves the time as
// it is.
void gen_clock_set_virtual(bool is_virtual)
{
    // The sum starts at the real time (unsigned arithmetic: it wraps back whatever was passed).
    if (is_virtual && !g_clock_virtual)
        g_virtual_now_us = real_now_us() - g_clock_passed_us.load(std::memory_order_acquire);
    // Stored after the base, so a thread that sees virtual mode also sees a sum that has been
    // started.
    g_clock_virtual = is_virtual;
}

bool gen_clock_is_virtual() { return g_clock_virtual; }

void gen_clock_advance_us(unsigned long long microseconds)
{
    // In real mode this does nothing, unlike a sleep, which would wait.
    if (g_clock_virtual)
        g_virtual_now_us += microseconds;
}

void GEN_STOPWATCH::start() { m_start_us = gen_clock_now_us(); }

unsigned long long GEN_STOPWATCH::elapsed_us() const
{
    unsigned long long now = gen_clock_now_us();
    // A start taken in virtual time that ran ahead can lie past the real clock after a switch
    // back; the result is then 0 rather than a huge wrapped number.
    return now >= m_start_us ? now - m_start_us : 0;
}

std::string gen_get_date_time_string()
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buffer[64];
    std::size_t length = std::strftime(buffer, sizeof buffer, "%a %b %d %H:%M:%S %Y", &local);
    return std::string(buffer, length);
}

namespace {

struct SIM_STATE_SETTINGS
{
    std::mutex mutex;
    // Kept apart from the text so that setting "" counts as a choice: it overrides PGM_SIM_STATE
    // and means no folder.
    bool folder_set = false;
    std::string folder;
    bool power_off = false;
};

// Never destroyed: the state is saved as the process ends.
SIM_STATE_SETTINGS& sim_state_settings()
{
    static auto* const settings = new SIM_STATE_SETTINGS;
    return *settings;
}

} // namespace

std::string gen_get_sim_state_folder()
{
    SIM_STATE_SETTINGS& settings = sim_state_settings();
    std::lock_guard<std::mutex> lock(settings.mutex);
    if (settings.folder_set)
        return settings.folder;
    const char* folder = std::getenv("PGM_SIM_STATE");
    return folder ? folder : "";
}

void gen_set_sim_state_folder(const std::string& folder)
{
    SIM_STATE_SETTINGS& settings = sim_state_settings();
    std::lock_guard<std::mutex> lock(settings.mutex);
    settings.folder = folder;
    settings.folder_set = true;
}

void gen_set_sim_power_off(bool power_off)
{
    SIM_STATE_SETTINGS& settings = sim_state_settings();
    std::lock_guard<std::mutex> lock(settings.mutex);
    settings.power_off = power_off;
}

bool gen_get_sim_power_off()
{
    SIM_STATE_SETTINGS& settings = sim_state_settings();
    std::lock_guard<std::mutex> lock(settings.mutex);
    return settings.power_off;
}

std::string gen_get_temp_path()
{
    // An empty override counts as none set, and an empty TMPDIR is passed over likewise.
    if (!temp_folder_override().empty())
        return temp_folder_override();
    if (const char* dir = std::getenv("TMPDIR"); dir && *dir)
        return dir;
    return "/tmp";
}

void gen_set_temp_path(const std::string& folder) { temp_folder_override() = folder; }

std::string gen_create_temp_file(const std::string& folder, const std::string& prefix)
{
    return make_temp_file(folder, prefix, "");
}

std::string gen_create_temp_file_with_extension(const std::string& folder, const std::string& prefix,
                                                const std::string& extension)
{
    std::string ext = extension;
    if (!ext.empty() && ext[0] != '.')
        ext = "." + ext;
    return make_temp_file(folder, prefix, ext);
}

bool gen_get_is_qt() { return g_is_qt; }

void gen_set_is_qt(bool is_qt) { g_is_qt = is_qt; }

int gen_strcmp(const char* left, const char* right)
{
    // Null compares as the empty text, so null and "" are equal.
    return std::strcmp(left ? left : "", right ? right : "");
}

std::string gen_itoa(long long value, int base)
{
    if (base < 2 || base > 36)
        return {};
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    bool negative = value < 0;
    // Negating as unsigned also works for the smallest long long, whose magnitude does not fit the
    // signed type.
    unsigned long long magnitude = negative ? 0ULL - static_cast<unsigned long long>(value)
                                            : static_cast<unsigned long long>(value);
    std::string text;
    // The body runs at least once, so 0 gives "0". Digits come lowest first and are put in front:
    // 26 in base 16 gives "a", then "1a".
    do {
        text.insert(text.begin(), digits[magnitude % static_cast<unsigned>(base)]);
        magnitude /= static_cast<unsigned>(base);
    } while (magnitude != 0);
    return negative ? "-" + text : text;
}

namespace
{
// A word this many edits or fewer from a candidate is taken for a slip of the keyboard.
constexpr std::size_t MOST_EDITS_OF_A_SLIP = 2;
constexpr std::size_t SHORTEST_BEGINNING = 3;

std::string case_folded(const std::string& text, bool ignore_case)
{
    std::string result = text;
    // tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
    if (ignore_case)
        for (char& c : result)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}
} // namespace

std::size_t gen_edit_distance(const std::string& from, const std::string& to)
{
    // One row serves for the whole table: after round i, row[j] is the distance from the first i
    // characters of `from` to the first j of `to`. For "ab" to "b" the row goes 0 1, then 1 1,
    // then 2 1, and the answer is 1.
    std::vector<std::size_t> row(to.size() + 1);
    for (std::size_t j = 0; j < row.size(); ++j)
        row[j] = j;
    for (std::size_t i = 1; i <= from.size(); ++i)
    {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= to.size(); ++j)
        {
            const std::size_t changed = diagonal + (from[i - 1] == to[j - 1] ? 0 : 1);
            // Saves the previous round's value before it is overwritten; the next column needs it
            // as its diagonal.
            diagonal = row[j];
            // The three choices are keeping or replacing a character, removing one of `from`, and
            // inserting one of `to`.
            row[j] = std::min({changed, row[j] + 1, row[j - 1] + 1});
        }
    }
    return row[to.size()];
}

std::string gen_nearest_word(const std::string& word, const std::vector<std::string>& candidates, bool ignore_case)
{
    const std::string asked = case_folded(word, ignore_case);
    std::string nearest;
    // One above the limit, so the strict comparisons below admit 2 edits and refuse 3; on a tie
    // the earlier candidate stays.
    std::size_t best = MOST_EDITS_OF_A_SLIP + 1;
    std::vector<const std::string*> beginning_with;
    for (const std::string& candidate : candidates)
    {
        const std::string name = case_folded(candidate, ignore_case);
        // A length far from the word's is far in edits too; the distance is not worth computing.
        const std::size_t apart = name.size() > asked.size() ? name.size() - asked.size() : asked.size() - name.size();
        if (apart < best)
            if (const std::size_t distance = gen_edit_distance(asked, name); distance < best)
            {
                best = distance;
                nearest = candidate;
            }
        if (asked.size() >= SHORTEST_BEGINNING && name.size() > asked.size() && name.compare(0, asked.size(), asked) == 0)
            beginning_with.push_back(&candidate);
    }
    // A beginning decides only when no candidate was near and just one fits: "prog" is 3 letters
    // short of "program", too far for a slip, yet finds it. With "programmer" also listed, the
    // result is "".
    if (nearest.empty() && beginning_with.size() == 1)
        nearest = *beginning_with[0];
    return nearest;
}
