// The programming engine's top object: one programmer stands for one cable and for the device chain
// of the current run, and carries the caller's progress function and callbacks and the user's
// request to stop. Algorithm objects reach progress, the stop flag and the cable through it.
#pragma once

#include "platform/corelib/corelib_threads.h"
#include "platform/jtaglink/jtaglink_client.h"

#include <cstdint>
#include <string>
#include <vector>

class PGM_CHAIN_ELEMENT;
class PGMALGO;
class PGME_UNIFIED_CUSTOM_ALGORITHM;
class PGME_BKP_ENGINE;

class PGME_PROGRAMMER
{
public:
    using PROGRESS_FUNC = void (*)(unsigned int percent);
    using REMOVE_ELEMENT_CALLBACK = void (*)(PGM_CHAIN_ELEMENT* element);
    using PROGRAMMING_DONE_CALLBACK = void (*)(std::vector<PGM_CHAIN_ELEMENT*> device_chain);

    PGME_PROGRAMMER();
    ~PGME_PROGRAMMER();
    PGME_PROGRAMMER(const PGME_PROGRAMMER&) = delete;
    PGME_PROGRAMMER& operator=(const PGME_PROGRAMMER&) = delete;

    // Cable. set_hardware replaces the cable record with the JTAG client's record for hardware_id;
    // false, and no cable, when the client does not know it. No message is posted.
    bool set_hardware(unsigned long hardware_id);
    bool request_hardware();
    bool release_hardware();
    HWL_CHAIN* get_chain_id() const;
    unsigned long get_hwl_pid() const;
    const char* get_hwl_hardware_name() const;
    unsigned long get_hwl_feautures() const;

    // JTAG clock of a chain (not necessarily this programmer's), in Hz; 0 when it cannot be read.
    static unsigned long get_jtagclk(HWL_CHAIN* chain);
    static bool is_jtagclk_auto_adjust_enabled(HWL_CHAIN* chain);
    // "6 MHz", "24 kHz", "1500 Hz"; "" for 0. The flag is not used.
    static std::string convert_jtagclk_to_string(unsigned long hz, bool);

    // Callbacks and the chain of the current run (none are owned).
    void set_progress_func(PROGRESS_FUNC func) { m_progress_func = func; }
    PROGRESS_FUNC get_progress_func() const { return m_progress_func; }
    void set_external_progress_meter(std::uint32_t* meter) { m_external_meter = meter; }
    void set_remove_element_callback(REMOVE_ELEMENT_CALLBACK callback) { m_remove_element_callback = callback; }
    REMOVE_ELEMENT_CALLBACK get_remove_element_callback() const { return m_remove_element_callback; }
    void set_programming_done_device_chain_callback(PROGRAMMING_DONE_CALLBACK callback)
    {
        m_programming_done_callback = callback;
    }
    PROGRAMMING_DONE_CALLBACK get_programming_done_device_chain_callback() const
    {
        return m_programming_done_callback;
    }
    void set_device_chain(std::vector<PGM_CHAIN_ELEMENT*>* device_chain) { m_device_chain = device_chain; }
    std::vector<PGM_CHAIN_ELEMENT*>* get_device_chain() const { return m_device_chain; }
    // Takes the first slot holding exactly this pointer out of the chain; the element is not deleted.
    void remove_device_chain_element(PGM_CHAIN_ELEMENT* element);

    // Hands percent to the progress function and the meter when it differs from the last one
    // reported in the process.
    void set_percent_complete(unsigned int percent);

    // The user's request to stop the current run; set from any thread.
    void set_user_stop(bool stop);
    bool get_user_stop() const;
    // The flag's address, for readers that poll it without the mutex. The programmer reads and
    // writes it atomically (std::atomic_ref<bool>); such readers should do the same.
    bool* get_user_stop_ptr() { return &m_user_stop; }

    // Progress shared by every programmer and algorithm of the process, so one run at a time: the
    // last percentage reported, and the work units (bits, words) counted towards the current total.
    static int s_last_percent;
    static std::uint64_t s_progress_units;

private:
    friend struct PGME_PROGRAMMER_TEST_ACCESS;

    // What the JTAG client hands back to progress_callback during a download.
    struct PROGRESS_CONTEXT
    {
        PGME_PROGRAMMER* programmer;
        std::uint32_t total;
    };
    // The JTAG client's progress callback: reports count out of the context's total as a percentage.
    static void progress_callback(void* context, unsigned long count);

    bool m_device_supported = false;
    PROGRESS_FUNC m_progress_func = nullptr;
    THR_MUTEX m_mutex = nullptr;
    REMOVE_ELEMENT_CALLBACK m_remove_element_callback = nullptr;
    PROGRAMMING_DONE_CALLBACK m_programming_done_callback = nullptr;
    HWL_HARDWARE* m_hardware = nullptr;
    bool m_user_stop = false;
    std::uint32_t* m_external_meter = nullptr;
    PGME_UNIFIED_CUSTOM_ALGORITHM* m_unified_custom_programmer = nullptr;
    PGMALGO* m_unified_custom_engine = nullptr;
    PGME_BKP_ENGINE* m_bkp_programmer = nullptr;
    std::vector<PGM_CHAIN_ELEMENT*>* m_device_chain = nullptr;
};

// One line on the message service's debug channel under "PGME". The engine traces at level 2,
// passing text already built by safe_format through the format "%s".
bool pgme_debug_print(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Sets the JTAG client's one-letter parameter (letter "F", ...) on a chain; the client's error code.
int pgme_set_letter_parameter(HWL_CHAIN* chain, char letter, unsigned long value);
