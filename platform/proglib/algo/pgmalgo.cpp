/*
 * Picks the programming algorithm for an engine type and gives it a common way to send commands to
 * a device's mailbox. A command passes from mailbox or mailbox_quiet through call, which adds the
 * header, to transfer, which uses the simulator if one is set and the JTAG mailbox otherwise; call
 * then checks the reply. init opens the connection and proves it with a NOOP, and terminate closes
 * it. These steps share the device index, which update_elements_after_configuration moves when a
 * TAP appears or disappears. Failures come back as false, with messages posted through
 * report_failure.
 */
#include "platform/proglib/algo/pgmalgo.h"

#include "platform/corelib/corelib_general.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/devdb/devdb_devices.h"
#include "platform/proglib/algo/pgmalgo_algorithms.h"
#include "platform/proglib/algo/pgmalgo_do_sdm_util.h"
#include "platform/proglib/algo/pgmalgo_jtag_mailbox.h"
#include "platform/proglib/algo/pgmalgo_messages.h"
#include "platform/proglib/algo/pgmalgo_sdm_protocol.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace {

// One second, applied to each single exchange in transfer and not to a whole operation.
constexpr uint64_t MAILBOX_TIMEOUT_US = 1000000;

// Built on first use, so registering an algorithm works even while other static objects are still
// being initialised.
std::map<std::string, PGMALGO::FACTORY>& test_algorithms()
{
    static auto* const factories = new std::map<std::string, PGMALGO::FACTORY>;  // never destroyed
    return *factories;
}

using ALGORITHM_FACTORY = PGMALGO* (*)(const PGMALGO_CREATE_ARGS&);
struct FACTORY_ROW {
    PGMALGO_ENGINE_TYPE type;
    ALGORITHM_FACTORY create;
};

// Searched from the top by create_algo_object; an engine type without a row yields null. Many
// types share one creator, which can still tell them apart by the engine_type in its arguments.
constexpr FACTORY_ROW FACTORIES[] = {
    {PGMALGO_ENGINE_CONFIG, pgmalgo_new_config_algorithm},
    {PGMALGO_ENGINE_PR, pgmalgo_new_config_algorithm},
    {PGMALGO_ENGINE_SOF_CONFIG, pgmalgo_new_config_algorithm},
    {PGMALGO_ENGINE_QSPI, pgmalgo_new_qspi_algorithm},
    {PGMALGO_ENGINE_GENERIC_FLASH, pgmalgo_new_qspi_algorithm},
    {PGMALGO_ENGINE_OTHER_FLASH, pgmalgo_new_qspi_algorithm},
    {PGMALGO_ENGINE_SDMMC, pgmalgo_new_sdmmc_algorithm},
    {PGMALGO_ENGINE_INTERNAL_CONFIG, pgmalgo_new_internal_config_algorithm},
    {PGMALGO_ENGINE_DEBUG_TRACE, pgmalgo_new_trace_algorithm},
    {PGMALGO_ENGINE_SPECIAL_OP, pgmalgo_new_security_algorithm},
    {PGMALGO_ENGINE_AKF_VOLATILE, pgmalgo_new_security_algorithm},
    {PGMALGO_ENGINE_AKF, pgmalgo_new_security_algorithm},
    {PGMALGO_ENGINE_FUSE_VOLATILE, pgmalgo_new_security_algorithm},
    {PGMALGO_ENGINE_FUSE, pgmalgo_new_security_algorithm},
    {PGMALGO_ENGINE_CERT, pgmalgo_new_security_algorithm},
    {PGMALGO_ENGINE_CCERT, pgmalgo_new_security_algorithm},
    {PGMALGO_ENGINE_PUF, pgmalgo_new_security_algorithm},
    {PGMALGO_ENGINE_WKEY, pgmalgo_new_security_algorithm},
    {PGMALGO_ENGINE_DEVICE_INFO, pgmalgo_new_security_algorithm},
    {PGMALGO_ENGINE_ATTESTATION, pgmalgo_new_security_algorithm},
    {PGMALGO_ENGINE_CCERT_FIPS, pgmalgo_new_security_algorithm},
    {PGMALGO_ENGINE_VOLATILE_PROGRAM, pgmalgo_new_security_algorithm},
    {PGMALGO_ENGINE_TEST_DEVICE, pgmalgo_new_security_algorithm},
};

} // namespace

// ---- Object --------------------------------------------------------------------------------------

PGMALGO::PGMALGO(const PGMALGO_CREATE_ARGS& args) : m_args(args) {}

PGMALGO::~PGMALGO() = default;

PGMALGO_ELEMENT* PGMALGO::element() const
{
    // Null covers both a missing list and an index past its end, and the slot itself may hold
    // null, so callers test the result. The index is read afresh each time because it can shift
    // after configuration.
    if (!m_args.elements || m_args.device_index >= m_args.elements->size())
        return nullptr;
    return (*m_args.elements)[m_args.device_index];
}

std::string PGMALGO::device_name() const
{
    const PGMALGO_ELEMENT* e = element();
    if (!e)
        return "";
    // The element's own name wins. Otherwise the first part record with the same device number
    // supplies it, and an empty string means neither was found.
    if (!e->get_dev_name().empty())
        return e->get_dev_name();
    for (const DEV_PART_RECORD& part : devdb_get_part_records())
        if (static_cast<unsigned long>(part.device) == e->get_device())
            return part.name;
    return "";
}

bool PGMALGO::init()
{
    // The order matters: the NOOP would open the mailbox by itself through transfer, but without
    // the IDCODE check that open_mailbox makes.
    return open_mailbox() && mailbox(sdm_mbox::NOOP, {});
}

bool PGMALGO::open_mailbox()
{
    // With a simulator or without a chain there is nothing to open, and the method succeeds; a
    // missing chain then shows up when transfer fails.
    if (!m_simulator && m_args.chain) {
        if (!m_jtag)
            m_jtag = std::make_unique<PGMALGO_JTAG_MAILBOX>(m_args.chain, m_args.device_index);
        if (!m_jtag->is_open()) {
            const int error = m_jtag->open();
            if (error != 0) {
                // Messages count devices from one, so index 0 is reported as device 1.
                report_failure(pgmalgo_new_error_n(pgmalgo_msg::JTAG_ERROR, {m_args.device_index + 1, error}));
                return false;
            }
        }
        if (!check_device_idcode())
            return false;
    }
    return true;
}

bool PGMALGO::check_device_idcode()
{
    const PGMALGO_ELEMENT* e = element();
    // Without an IDCODE to compare the mailbox's answer decides.
    if (!e || e->get_jtag_info().get_idcode() == 0)
        return true;
    PGMALGO_SCANNED_DEVICE found;
    if (const int error = PGMALGO_JTAG_MAILBOX::scanned_device(m_args.chain, m_args.device_index, found); error != 0) {
        report_failure(pgmalgo_new_error_n(pgmalgo_msg::JTAG_ERROR, {m_args.device_index + 1, error}));
        return false;
    }
    if (e->get_jtag_info().matches(found.idcode))
        return true;
    const auto hex = [](uint32_t value) {
        // Eight hex digits and the terminator. Short values are padded, so 0x1A2B becomes
        // 00001A2B.
        char text[9];
        std::snprintf(text, sizeof text, "%08X", value);
        return std::string(text);
    };
    report_failure(pgmalgo_new_error_for_device(pgmalgo_msg::DEVICE_IDCODE_ERROR, m_args.device_index + 1,
                                                {hex(e->get_jtag_info().get_idcode()), hex(found.idcode)}));
    return false;
}

// Succeeds without work, so a plain PGMALGO from create_custom_pgmalgo_object can go through init,
// execute and terminate like the others.
bool PGMALGO::execute() { return true; }

bool PGMALGO::terminate(bool)
{
    // The mailbox object is closed but kept, so a later command can open it again.
    if (m_jtag)
        m_jtag->close();
    return true;
}

// Sends one raw command and posts no message itself; call does that. True guarantees at least one
// response word, which call relies on when it reads the header.
bool PGMALGO::transfer(const std::vector<uint32_t>& command, std::vector<uint32_t>& response)
{
    response.clear();
    if (m_simulator)
        return m_simulator->mailbox_exchange(m_args.device_index, command, response) && !response.empty();
    if (!m_args.chain)
        return false;
    if (!m_jtag)
        m_jtag = std::make_unique<PGMALGO_JTAG_MAILBOX>(m_args.chain, m_args.device_index);
    // Opens on demand, which serves commands sent after terminate or after the mailbox was
    // replaced by update_elements_after_configuration.
    if (!m_jtag->is_open() && m_jtag->open() != 0)
        return false;
    bool no_response = false;
    // A zero return is not enough: the exchange can succeed on the wire while the device gave no
    // answer, which the flag tells.
    return m_jtag->exchange(command, response, MAILBOX_TIMEOUT_US, &no_response) == 0 && !no_response &&
           !response.empty();
}

bool PGMALGO::mailbox(uint32_t code, const std::vector<uint32_t>& args, std::vector<uint32_t>* data,
                      uint32_t* error_code)
{
    return call(code, args, data, error_code, true);
}

bool PGMALGO::mailbox_quiet(uint32_t code, const std::vector<uint32_t>& args, std::vector<uint32_t>* data,
                            uint32_t* error_code)
{
    // Silences just the device's own error codes, for callers that expect one. A missing or short
    // response and an overlong command are still posted.
    return call(code, args, data, error_code, false);
}

bool PGMALGO::call(uint32_t code, const std::vector<uint32_t>& args, std::vector<uint32_t>* data, uint32_t* error_code,
                   bool report_error_response)
{
    // Tested before the header is built, because the argument count becomes part of it.
    if (args.size() > sdm_mbox::MAX_ARGUMENT_WORDS) {
        report_failure(pgmalgo_new_error(pgmalgo_msg::INVALID_ARGUMENT, {"mailbox command too long"}));
        return false;
    }
    std::vector<uint32_t> command;
    command.reserve(args.size() + 1);
    command.push_back(sdm_mbox::header(code, uint32_t(args.size()), m_job_id));
    // Cycles through 0 to 15, so 15 is followed by 0. It advances before the transfer, so a failed
    // command uses up its number too.
    m_job_id = (m_job_id + 1) & 0xF;
    command.insert(command.end(), args.begin(), args.end());

    std::vector<uint32_t> response;
    // Cleared first so that callers can tell failures apart: false with 0 means no usable reply
    // arrived, false with another value is the device's error.
    if (error_code)
        *error_code = 0;
    if (!transfer(command, response)) {
        report_failure(pgmalgo_new_error_n(pgmalgo_msg::NO_RESPONSE, {code}));
        return false;
    }
    const uint32_t length = sdm_mbox::length_of(response[0]);
    // The header word does not count as data. A header announcing 3 words in a response of 3 words
    // in total leaves 2 and is rejected, while surplus words are accepted and ignored.
    if (response.size() - 1 < length) {
        report_failure(pgmalgo_new_error_n(pgmalgo_msg::SHORT_RESPONSE,
                                           {code, static_cast<long long>(response.size() - 1), length}));
        return false;
    }
    // The error code is the low 11 bits of the header.
    const uint32_t error = response[0] & 0x7FF;
    if (error_code)
        *error_code = error;
    if (error != sdm_mbox::OK) {
        if (report_error_response)
            report_failure(pgmalgo_new_error_n(pgmalgo_msg::MAILBOX_ERROR, {code, error}, sdm_mbox::error_text(error)));
        return false;
    }
    // Copies the announced words and leaves out the header and any surplus: length 2 in a response
    // of 4 words copies words 1 and 2. On failure data is untouched, and on success it can be
    // empty, so callers check its size.
    if (data)
        data->assign(response.begin() + 1, response.begin() + 1 + length);
    return true;
}

// Takes ownership: the message is deleted after posting and must not be used again. Null is
// ignored.
void PGMALGO::report_failure(MSG_POST* message)
{
    if (!message)
        return;
    message->post();
    delete message;
}

void PGMALGO::report_error(const char* literal, unsigned id, const std::vector<std::string>& args)
{
    report_failure(pgmalgo_new_error({literal, id}, args));
}

void PGMALGO::report_progress(unsigned percent)
{
    percent = std::min(percent, 100u);
    // Drops repeats so the callback sees changes alone. A lower value still passes, which lets a
    // second stage start again at 0.
    if (percent == m_last_percent)
        return;
    m_last_percent = percent;
    if (m_args.progress)
        m_args.progress(percent);
}

bool PGMALGO::update_elements_after_configuration()
{
    // Without a real chain and an element list there is nothing to compare, and that counts as
    // success. Further down, just a difference of exactly one TAP changes the list.
    if (m_simulator || !m_args.chain || !m_args.elements)
        return true;
    // Without the scan nobody can tell whether a TAP came or went: the caller's chain view and the
    // positions the rest of the run addresses would be guesses.
    std::vector<PGMALGO_SCANNED_DEVICE> devices;
    if (const int error = PGMALGO_JTAG_MAILBOX::scan(m_args.chain, devices); error != 0) {
        report_failure(pgmalgo_new_error_n(pgmalgo_msg::JTAG_ERROR, {m_args.device_index + 1, error}));
        return false;
    }
    std::vector<PGMALGO_ELEMENT*>& elements = *m_args.elements;
    const unsigned position = m_args.device_index;
    // With elements A, B, this device at position 1 and three devices scanned, the new element is
    // built from scan entry 1 and the list becomes A, new, B with this device at 2. The position
    // test keeps the scan look-up in range.
    if (devices.size() == elements.size() + 1 && position < devices.size()) {
        // A TAP appeared in front of this device: it sits at this device's old position.
        PGMALGO_JTAG_INFO info;
        info.ir_length = devices[position].ir_length;
        info.add_idcode(devices[position].idcode, 0xFFFFFFFF, false);
        auto* added = new PGMALGO_ELEMENT(0, 0, info, position, 0, nullptr);
        added->set_partial_init(true);
        added->set_idcode(devices[position].idcode);
        // From here the list holds the only pointer to the new element; the branch below deletes
        // elements taken from the same list.
        elements.insert(elements.begin() + position, added);
        m_args.device_index = position + 1;
    } else if (devices.size() + 1 == elements.size() && position > 0) {
        // The TAP in front of this device went away.
        delete elements[position - 1];
        // With A, X, B and this device at position 2, a scan of two devices removes X and moves
        // this device to 1. Pointers to the removed element are no longer valid.
        elements.erase(elements.begin() + position - 1);
        m_args.device_index = position - 1;
    }
    // A mailbox is tied to the index given at construction, so it is rebuilt for the current one.
    // It stays closed until the next command opens it.
    if (m_jtag) {
        m_jtag->close();
        m_jtag = std::make_unique<PGMALGO_JTAG_MAILBOX>(m_args.chain, m_args.device_index);
    }
    return true;
}

// ---- Named functions -------------------------------------------------------------------------------

bool PGMALGO::do_func(const std::string& name, std::vector<PGMALGO_PARAM*> params)
{
    return named_function(name, params);
}

bool PGMALGO::named_function(const std::string& name, const std::vector<PGMALGO_PARAM*>& params)
{
    // Requires n leading parameters that are not null; extra ones are ignored. The size test runs
    // first, which keeps begin() + n inside the vector.
    auto need = [&](size_t n) {
        if (params.size() >= n && std::all_of(params.begin(), params.begin() + n, [](auto* p) { return p; }))
            return true;
        report_failure(pgmalgo_new_error(pgmalgo_msg::INVALID_ARGUMENT, {name}));
        return false;
    };
    const unsigned cs = element() ? element()->get_chip_select() : 0;
    // Wraps body in an open and close of the flash. Once the open has succeeded, the close is sent
    // even if the chip select or body fails, which is why it stands before ok in the last
    // expression. The result needs all of them to succeed.
    auto with_qspi = [&](const std::function<bool()>& body) {
        if (!mailbox(sdm_mbox::QSPI_OPEN, {}))
            return false;
        const bool ok = mailbox(sdm_mbox::QSPI_SET_CS, {cs}) && body();
        return mailbox(sdm_mbox::QSPI_CLOSE, {}) && ok;
    };

    if (name == "set_flash_detect_mode") {
        if (!need(1))
            return false;
        m_flash_detect_mode = params[0]->get_bool();
        return true;
    }
    if (name == "get_flash_id") {
        // The parameter is checked before the flash is opened, so a bad call sends no command.
        return need(1) && with_qspi([&] {
                   std::vector<uint32_t> id;
                   if (!mailbox(sdm_mbox::QSPI_READ_DEVICE_REG, {0x9F, 3}, &id) || id.empty())
                       return false;
                   // Manufacturer in the low byte, then memory type and capacity, as the part database
                   // and the flash-device tables key their records.
                   params[0]->set_dword(id[0] & 0xFFFFFF);
                   return true;
               });
    }
    if (name == "get_flash_size") {
        return need(1) && with_qspi([&] {
                   std::vector<uint32_t> info;
                   if (!mailbox(sdm_mbox::QSPI_GET_DEVICE_INFO, {}, &info) || info.size() < 2)
                       return false;
                   // The parameter holds 32 bits, so a non-zero second word saturates the size:
                   // {0, 1} gives 0xFFFFFFFF, while {0x8000000, 0} gives 0x8000000.
                   params[0]->set_dword(info[1] ? 0xFFFFFFFF : info[0]);
                   return true;
               });
    }
    if (name == "get_flash_size_bytes") {
        std::vector<uint32_t> size;
        if (!need(2) || !mailbox(sdm_mbox::SDMMC_GET_SIZE, {}, &size) || size.size() < 2)
            return false;
        // The two words are swapped on the way out: a reply of {0x10, 0x2} sets the first
        // parameter to 0x2 and the second to 0x10.
        params[0]->set_dword(size[1]);
        params[1]->set_dword(size[0]);
        return true;
    }
    if (name == "cb_status_check") {
        std::vector<uint32_t> status;
        // Just state 3 fails. State 1, which stream_configuration treats as still configuring,
        // passes here.
        return mailbox(sdm_mbox::CONFIG_STATUS, {}, &status) && !status.empty() && status[0] != 3;
    }
    if (name == "write_status_check") {
        return with_qspi([&] {
            std::vector<uint32_t> reg;
            // Takes a single reading and wants its lowest bit clear: 0x02 passes and 0x03 fails.
            // Waiting for the bit to clear is up to the caller.
            return mailbox(sdm_mbox::QSPI_READ_DEVICE_REG, {0x05, 1}, &reg) && !reg.empty() && (reg[0] & 0x1) == 0;
        });
    }
    report_failure(pgmalgo_new_error(pgmalgo_msg::UNKNOWN_FUNCTION, {name}));
    return false;
}

// ---- Factories -----------------------------------------------------------------------------------

PGMALGO* PGMALGO::create_algo_object(const std::string& key, std::vector<PGMALGO_ELEMENT*>* elements,
                                     unsigned device_index, HWL_CHAIN* chain, PGMALGO_ENGINE_TYPE engine_type,
                                     int api_type, PGMALGO_PROGRESS_FUNC progress, bool* user_stop, long reserved,
                                     std::ostream* out)
{
    // Filled by position, so the order must follow the fields of PGMALGO_CREATE_ARGS.
    PGMALGO_CREATE_ARGS args{key, elements, device_index, chain, engine_type, api_type, progress, user_stop, reserved, out};
    // Registered algorithms come before the element check and the table, so they can replace a
    // built-in one and work without elements.
    const auto seam = test_algorithms().find(key);
    if (seam != test_algorithms().end())
        return seam->second(args);
    // Null is returned without a message, here and for an unknown engine type, so the caller has
    // to test for it.
    if (!elements || device_index >= elements->size())
        return nullptr;
    const auto row = std::find_if(std::begin(FACTORIES), std::end(FACTORIES),
                                  [engine_type](const FACTORY_ROW& r) { return r.type == engine_type; });
    return row == std::end(FACTORIES) ? nullptr : row->create(args);
}

PGMALGO* PGMALGO::create_custom_pgmalgo_object(PGMALGO_ENGINE_TYPE engine_type, std::vector<PGMALGO_ELEMENT*>* elements,
                                               unsigned device_index, HWL_CHAIN* chain)
{
    PGMALGO_CREATE_ARGS args;
    args.key = "CUSTOM:" + PGMALGO_STRING::get_engine_type_name(engine_type);
    args.elements = elements;
    args.device_index = device_index;
    args.chain = chain;
    args.engine_type = engine_type;
    // Does not use the FACTORIES table or the registered algorithms. An engine type without a case
    // gets the base object, which still offers the mailbox and the named functions.
    switch (engine_type) {
    case PGMALGO_ENGINE_SDM_UTIL: return new PGMALGO_DO_SDM_UTIL(args);
    case PGMALGO_ENGINE_DEBUG_TRACE: return pgmalgo_new_trace_algorithm(args);
    default: return new PGMALGO(args);
    }
}

void PGMALGO::register_test_algorithm(const std::string& key, FACTORY factory)
{
    // Registering the same key again replaces the earlier factory.
    test_algorithms()[key] = std::move(factory);
}

void PGMALGO::clear_test_algorithms() { test_algorithms().clear(); }

// ---- Configuration stream ----------------------------------------------------------------------

bool PGMALGO::stream_configuration(const uint8_t* data, uint64_t n_bytes, uint64_t timeout_us, bool check_conf_done,
                                   bool partial)
{
    if (!data || n_bytes == 0) {
        report_failure(pgmalgo_new_error_n(pgmalgo_msg::MISSING_DATA, {m_args.device_index + 1}, "configuration"));
        return false;
    }
    // The byte count goes low word first: 0x100000010 becomes 0x10, 0x1. A partial configuration
    // adds a third word.
    std::vector<uint32_t> start{uint32_t(n_bytes), uint32_t(n_bytes >> 32)};
    if (partial)
        start.push_back(sdm_mbox::RECONFIG_PARTIAL);
    if (!mailbox(sdm_mbox::RECONFIG, start))
        return false;
    // A full chunk is 1000 data words plus the count word, 1001 arguments in all. That must stay
    // within MAX_ARGUMENT_WORDS or call rejects it.
    constexpr uint64_t CHUNK_BYTES = 4000;
    report_progress(0);
    for (uint64_t done = 0; done < n_bytes;) {
        // Tested before each chunk, so a stop never cuts a command in half.
        if (stop_requested()) {
            report_failure(pgmalgo_new_error(pgmalgo_msg::STOPPED, {}));
            return false;
        }
        const uint64_t n = std::min(CHUNK_BYTES, n_bytes - done);
        // Rounds up to whole words: 5 bytes need the count and 2 data words. The zero fill pads
        // the last word and is what the OR below builds on.
        std::vector<uint32_t> args(1 + (n + 3) / 4, 0);
        args[0] = uint32_t(n);
        // The first byte lands in the lowest bits, so bytes 11 22 33 44 in hex become 0x44332211
        // whatever the host's byte order.
        for (uint64_t i = 0; i < n; ++i)
            args[1 + i / 4] |= uint32_t(data[done + i]) << (8 * (i % 4));
        if (!mailbox(sdm_mbox::RECONFIG_DATA, args))
            return false;
        done += n;
        // After 4000 of 8000 bytes this reports 49, and after the last chunk 99.
        report_progress(unsigned(done * 99 / n_bytes)); // 100 once the device has taken it
    }
    // The SDM reports its state; poll until it leaves the configuring state.
    const unsigned long long deadline = gen_clock_now_us() + timeout_us;
    std::vector<uint32_t> status;
    for (;;) {
        // Six words are required because words 4 and 5 go into the failure message below.
        if (!mailbox(sdm_mbox::CONFIG_STATUS, {}, &status) || status.size() < 6)
            return false;
        // The clock is read after the status, so even a timeout of 0 gets one reading.
        if (status[0] != 1 || gen_clock_now_us() >= deadline)
            break;
        gen_clock_sleep_us(1000);
    }
    const bool conf_done = (status[3] & 0x2) != 0;
    // State 3 fails in every case, while a clear bit 1 in word 3 counts just when the caller asked
    // for check_conf_done.
    if (status[0] == 3 || (check_conf_done && !conf_done)) {
        report_failure(pgmalgo_new_error_n(pgmalgo_msg::CONFIG_FAILED, {m_args.device_index + 1, status[4], status[5]}));
        return false;
    }
    report_progress(100);
    return true;
}
