#pragma once

#include <atomic>
// The algorithm object of the SDM algorithm library: one run of one registered algorithm, or a custom
// engine that a caller drives directly. Every object talks to its device's SDM through the mailbox,
// over the JTAG client or, when a simulator is set, through the simulator.

#include "platform/proglib/algo/pgmalgo_element.h"
#include "platform/proglib/algo/pgmalgo_param.h"
#include "platform/proglib/algo/pgmalgo_sim.h"
#include "platform/proglib/algo/pgmalgo_types.h"

#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct HWL_CHAIN;
class MSG_POST;
class PGMALGO_JTAG_MAILBOX;

// Everything an object is created with.
struct PGMALGO_CREATE_ARGS {
    std::string key;
    std::vector<PGMALGO_ELEMENT*>* elements = nullptr;
    unsigned device_index = 0;
    HWL_CHAIN* chain = nullptr;
    PGMALGO_ENGINE_TYPE engine_type = PGMALGO_ENGINE_SDM_UTIL;
    int api_type = 0;
    PGMALGO_PROGRESS_FUNC progress = nullptr;
    bool* user_stop = nullptr;
    long reserved = 0;
    std::ostream* out = nullptr;
};

class PGMALGO {
public:
    explicit PGMALGO(const PGMALGO_CREATE_ARGS& args);
    virtual ~PGMALGO();
    PGMALGO(const PGMALGO&) = delete;
    PGMALGO& operator=(const PGMALGO&) = delete;

    // Runs a named library function; the parameters are filled in place. Unknown names fail.
    virtual bool do_func(const std::string& name, std::vector<PGMALGO_PARAM*> params);
    virtual bool execute();
    // Opens the device's mailbox (over JTAG unless a simulator is set) and checks that it answers.
    virtual bool init();
    // Closes what init opened; the argument is the run's result.
    virtual bool terminate(bool success);

    void set_simulator(PGMALGO_SIM* simulator) { m_simulator = simulator; }
    PGMALGO_SIM* get_simulator() const { return m_simulator; }
    const PGMALGO_CREATE_ARGS& get_create_args() const { return m_args; }

    // ---- Factories --------------------------------------------------------------------------------
    // The algorithm object for a registered key; null when the library has none for it.
    static PGMALGO* create_algo_object(const std::string& key, std::vector<PGMALGO_ELEMENT*>* elements,
                                       unsigned device_index, HWL_CHAIN* chain, PGMALGO_ENGINE_TYPE engine_type,
                                       int api_type, PGMALGO_PROGRESS_FUNC progress, bool* user_stop, long reserved,
                                       std::ostream* out);
    // A custom engine of one type for the device at device_index (type 22 is a PGMALGO_DO_SDM_UTIL).
    static PGMALGO* create_custom_pgmalgo_object(PGMALGO_ENGINE_TYPE engine_type,
                                                 std::vector<PGMALGO_ELEMENT*>* elements, unsigned device_index,
                                                 HWL_CHAIN* chain);

    // Test seam: create_algo_object hands a key that has a factory here to the factory instead.
    using FACTORY = std::function<PGMALGO*(const PGMALGO_CREATE_ARGS&)>;
    static void register_test_algorithm(const std::string& key, FACTORY factory);
    static void clear_test_algorithms();

    // ---- Registration and data helpers --------------------------------------------------------
    // Adds base_key + operation name for each operation of flags that the engine type serves.
    static void gen_operation_keys(uint32_t flags, const std::string& base_key, PGMALGO_ENGINE_TYPE engine_type,
                                   std::map<std::string, PGMALGO_ENGINE_TYPE>* keys);
    static PGMALGO_DB_INFO get_algo_db_info(const std::string& key);
    // The library's flags for an element's operation mask (program 1, verify 2, blank-check 4,
    // examine 8, secure 16, ISP clamp 0x40, erase 128).
    static uint32_t get_operation_flags(uint32_t operation_mask);
    // Flash images travel with the bits of each byte reversed.
    static void reverse_data_bytes(const uint8_t* source, uint8_t* destination, uint64_t n);
    // The library supplies no emulation bitstream: *data null, *size 0.
    static void create_emu_bitstream(unsigned char** data, unsigned long* size);

protected:
    // Opens the device's mailbox (over JTAG unless a simulator is set) without sending anything.
    bool open_mailbox();
    PGMALGO_ELEMENT* element() const;
    unsigned device_index() const { return m_args.device_index; }
    // The element's device by name, for messages: its own name, else the catalogue's for its device code.
    std::string device_name() const;

    // One mailbox command: the header is built from code and argument count. On an error response,
    // no response or a response cut short, reports a failure and returns false.
    bool mailbox(uint32_t code, const std::vector<uint32_t>& args, std::vector<uint32_t>* data = nullptr,
                 uint32_t* error_code = nullptr);
    // The same, but an error response is handed back in *error_code without a report.
    bool mailbox_quiet(uint32_t code, const std::vector<uint32_t>& args, std::vector<uint32_t>* data,
                       uint32_t* error_code);
    // One raw exchange of command words for response words; false only when nothing came back.
    bool transfer(const std::vector<uint32_t>& command, std::vector<uint32_t>& response);

    // A failure of this object: algorithm objects post it; the SDM utility keeps it pending.
    virtual void report_failure(MSG_POST* message);
    void report_error(const char* literal, unsigned id, const std::vector<std::string>& args);

    // The flag is written by another thread of the caller while a run goes on.
    bool stop_requested() const { return m_args.user_stop && std::atomic_ref<bool>(*m_args.user_stop).load(); }
    void report_progress(unsigned percent);

    // Sends a configuration stream in mailbox-sized pieces, reporting progress and honouring the stop
    // flag, then waits for the SDM to leave the configuring state. A partial stream is marked as one:
    // the SDM loads it into a region of the design it runs. False with a failure reported.
    bool stream_configuration(const uint8_t* data, uint64_t n_bytes, uint64_t timeout_us, bool check_conf_done,
                              bool partial = false);

    // Reads the chain again after a configuration and mirrors a TAP that appeared or went away in
    // front of this device into the element vector.
    bool update_elements_after_configuration();

private:
    // Whether the chain holds the described device at the element's position (its IDCODE); posts
    // the IDCODE error with both codes when another device sits there.
    bool check_device_idcode();
    bool call(uint32_t code, const std::vector<uint32_t>& args, std::vector<uint32_t>* data, uint32_t* error_code,
              bool report_error_response);
    bool named_function(const std::string& name, const std::vector<PGMALGO_PARAM*>& params);

    PGMALGO_CREATE_ARGS m_args;
    PGMALGO_SIM* m_simulator = nullptr;
    std::unique_ptr<PGMALGO_JTAG_MAILBOX> m_jtag;
    std::vector<std::unique_ptr<PGMALGO_PARAM>> m_params;
    unsigned m_last_percent = ~0u;
    uint32_t m_job_id = 0;

    friend class PGMALGO_PARAM;

public:
    // Flash detection mode: the named flash functions open and close the QSPI interface themselves.
    bool m_flash_detect_mode = false;
};
