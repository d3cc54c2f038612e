// The SDM device interface: the engine's life, mailbox commands and their decoding, status, HPS
// reset and trace capture. QSPI and RSU requests are in pgmtcl_device_api_sdm_qspi.cpp and
// pgmtcl_device_api_sdm_rsu.cpp.
#include "pgm/pgmtcl/pgmtcl_device_api_sdm.h"

#include "h/pgm_safe_format.h"
#include "pgm/pgme/pgme_engine.h"
#include "pgm/pgme/pgme_unified_custom_engine.h"
#include "pgm/pgmtcl/pgmtcl_device.h"
#include "pgm/pgmtcl/pgmtcl_hex_words.h"
#include "pgm/pgmtcl/pgmtcl_messages.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/proglib/algo/pgmalgo_do_sdm_util.h"
#include "platform/proglib/algo/pgmalgo_element.h"
#include "platform/proglib/algo/pgmalgo_sdm_protocol.h"
#include "platform/proglib/proglib_bit_vector.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_common.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/proglib/proglib_f2p.h"

#include <memory>

namespace {

// Turns a session's requests into calls on an SDM utility engine run by the shared programmer.
// init takes the session's settings and starts the engine; later requests fetch it through
// start_call, which also drops any message left by an earlier request. When a call fails, the
// engine's pending message can be taken over and posted to the session's interpreter. If the
// programmer's current engine is no longer the one started here, requests fail without a message
// until init runs again. Trace capture replaces the utility engine with one of its own and leaves
// none running.
const char* const SDM_API_MODULE = "PGMTCL";
const char* const SDM_API_SOURCE = "pgm/pgmtcl/pgmtcl_device_api_sdm";

constexpr uint32_t HPS_RESET_COMMAND = 71;
constexpr uint32_t HPS_PROGRAM_TIMEOUT = 6000000;

const char* flag_text(bool on)
{
    return on ? "1" : "0";
}

// Fills keys 17..23 and 27 from the error fields of a configuration status.
void put_error_texts(const PGMALGO_CONFIG_STATUS& status, PGMTCL_DEVICE_INFO& info)
{
    // Six texts go to consecutive keys, errors[0] to 17 up to errors[5] to 22. The seventh has its
    // own key, 23, and the second text sits apart at 27, outside the run.
    for (int i = 0; i < 6; ++i) {
        info[PGMTCL_DEVICE_INFO_PARAM(PGMTCL_DEVICE_INFO_ERROR_FIRST + i)] = status.errors[i];
    }
    info[PGMTCL_DEVICE_INFO_ERROR_TEXT] = status.errors[6];
    info[PGMTCL_DEVICE_INFO_ERROR_TEXT2] = status.error_text2;
}

}  // namespace

PGMTCL_DEVICE_API_SDM::~PGMTCL_DEVICE_API_SDM()
{
    // Covers an interface deleted without terminate, which would otherwise leave its engine in the
    // shared programmer.
    end_own_engine();
}

// ---- Engine -----------------------------------------------------------------------------------

bool PGMTCL_DEVICE_API_SDM::init(PGMTCL_DEVICE* device)
{
    if (!device) {
        MSG_INTERNAL_ERROR::report("device", SDM_API_MODULE, SDM_API_SOURCE, __LINE__);
    }
    // Must come before the members are overwritten: the old engine can be recognised and ended
    // only through the programmer that started it.
    end_own_engine();
    m_tcl_interp = device->get_tcl_interp();
    m_programmer = device->get_programmer();
    // Points at the session's own vector, not a copy, so a later scan shows through and the
    // session must outlive this use.
    m_device_chain = device->get_device_chain();
    m_device_index = device->get_device_index();
    m_chip_select = device->get_chip_select();
    m_simulator = device->get_simulator();
    // Positions count from 1. Zero has to be refused here because the subtraction below would wrap
    // it to 4294967295.
    if (m_device_index == 0) {
        post(new_epgmtcl_invalid_device_index(m_device_index));
        return false;
    }
    // With two devices on the chain, index 2 passes and becomes element 1, while index 3 is
    // refused.
    if (m_device_index > m_device_chain->size()) {
        post(new_epgmtcl_chain_is_smaller(m_device_index));
        return false;
    }
    MSG_POST* failure = nullptr;
    if (!m_programmer->unified_custom_engine_init(*m_device_chain, m_device_index - 1, PGMALGO_ENGINE_SDM_UTIL,
                                                  m_simulator != nullptr, &failure)) {
        post(failure);
        return false;
    }
    m_engine = m_programmer->get_unified_custom_engine();
    // Null here means the programmer has no engine or one of another type; init then reports
    // false.
    PGMALGO_DO_SDM_UTIL* sdm = start_call();
    if (sdm) {
        // The programmer was told just whether a simulator exists; the object itself is handed
        // over here, before any request is made.
        if (m_simulator) {
            sdm->set_simulator(m_simulator);
        }
        sdm->m_flash_detect_mode = false;
    }
    return sdm != nullptr;
}

// Succeeds even with no engine running, so it can be repeated.
bool PGMTCL_DEVICE_API_SDM::terminate()
{
    end_own_engine();
    return true;
}

void PGMTCL_DEVICE_API_SDM::end_own_engine()
{
    // The programmer is shared by every session: another session's engine is left alone.
    if (m_programmer && m_engine && m_programmer->get_unified_custom_engine() == m_engine) {
        m_programmer->unified_custom_engine_terminate();
    }
    // Cleared in both cases, so an engine that was replaced is not mistaken for a current one
    // later.
    m_engine = nullptr;
}

PGMALGO_DO_SDM_UTIL* PGMTCL_DEVICE_API_SDM::util() const
{
    // The identity test has to precede the cast: once another session has replaced the engine,
    // m_engine may point to a destroyed object, and dynamic_cast would read it.
    if (!m_programmer || !m_engine || m_programmer->get_unified_custom_engine() != m_engine) {
        return nullptr;
    }
    return dynamic_cast<PGMALGO_DO_SDM_UTIL*>(m_engine);
}

// Entry point for a request. Deleting the leftover message ensures that a failure posted
// afterwards belongs to this request and not to an earlier one whose message was not collected.
PGMALGO_DO_SDM_UTIL* PGMTCL_DEVICE_API_SDM::start_call()
{
    PGMALGO_DO_SDM_UTIL* sdm = util();
    if (sdm) {
        delete sdm->m_pending_message;
        sdm->m_pending_message = nullptr;
    }
    return sdm;
}

void PGMTCL_DEVICE_API_SDM::post(MSG_POST* message)
{
    pgmtcl_post_message(message, m_tcl_interp);
}

// Moves the pending message out of the engine before posting. Were the pointer left in place, the
// next start_call would delete a message already handed on.
void PGMTCL_DEVICE_API_SDM::post_util_failure()
{
    PGMALGO_DO_SDM_UTIL* sdm = util();
    if (!sdm) {
        return;
    }
    MSG_POST* message = sdm->m_pending_message;
    sdm->m_pending_message = nullptr;
    post(message);
}

// Wraps a yes-or-no request: a false from the call posts the engine's message, while a missing
// engine gives false with nothing posted.
bool PGMTCL_DEVICE_API_SDM::call_util(const std::function<bool(PGMALGO_DO_SDM_UTIL&)>& call)
{
    PGMALGO_DO_SDM_UTIL* sdm = start_call();
    if (!sdm) {
        return false;
    }
    if (!call(*sdm)) {
        post_util_failure();
        return false;
    }
    return true;
}

// The same wrapper for requests that return a status. Any nonzero status posts the message and is
// passed on unchanged; a missing engine gives NOT_ALLOWED, so the caller does not see 0.
uint32_t PGMTCL_DEVICE_API_SDM::call_util_status(const std::function<uint32_t(PGMALGO_DO_SDM_UTIL&)>& call)
{
    PGMALGO_DO_SDM_UTIL* sdm = start_call();
    if (!sdm) {
        return sdm_mbox::NOT_ALLOWED;
    }
    const uint32_t status = call(*sdm);
    if (status != 0) {
        post_util_failure();
    }
    return status;
}

void PGMTCL_DEVICE_API_SDM::post_argument_error(const std::string& text)
{
    auto* message = new MSG_E;
    message->fill_args("%1!s!/EPGMTCL_INVALID_ARGUMENT", text);
    post(message);
}

// Checks the range again although init did, because the chain belongs to the session and may have
// shrunk since.
PGM_CHAIN_ELEMENT* PGMTCL_DEVICE_API_SDM::selected_element() const
{
    if (!m_device_chain || m_device_index == 0 || m_device_index > m_device_chain->size()) {
        return nullptr;
    }
    return (*m_device_chain)[m_device_index - 1];
}

// ---- Mailbox ----------------------------------------------------------------------------------

std::vector<uint32_t> PGMTCL_DEVICE_API_SDM::build_command(uint32_t code, const uint32_t* params, uint32_t n_params)
{
    // Refusals post their own message and return an empty vector. That cannot be confused with a
    // command, which has at least its header word.
    if (n_params > MAX_COMMAND_PARAMS) {
        post_argument_error(safe_format("A mailbox command carries at most %u parameter words, not %u.",
                                        MAX_COMMAND_PARAMS, n_params));
        return {};
    }
    if (n_params && !params) {
        post_argument_error("The parameter words of the mailbox command are missing.");
        return {};
    }
    std::vector<uint32_t> words;
    words.reserve(n_params + 1);
    words.push_back(PGMALGO_DO_SDM_UTIL::build_command_header(code, n_params, 0, 0));
    // With no parameters the pointer may be null; the range is then empty and the command is the
    // header alone. Two parameters give three words.
    words.insert(words.end(), params, params + n_params);
    return words;
}

bool PGMTCL_DEVICE_API_SDM::send_command(uint32_t code, const uint32_t* params, uint32_t n_params,
                                         uint32_t** response, uint32_t* n_response, uint32_t** command,
                                         uint32_t* n_command)
{
    // Cleared before anything can fail, so a caller that gets false without a response finds null
    // and 0 instead of stale values.
    if (response) {
        *response = nullptr;
    }
    if (n_response) {
        *n_response = 0;
    }
    const std::vector<uint32_t> words = build_command(code, params, n_params);
    PGMALGO_DO_SDM_UTIL* sdm = start_call();
    // An empty command has already been reported by build_command, so nothing more is posted.
    if (words.empty() || !sdm) {
        return false;
    }
    const auto n = static_cast<uint32_t>(words.size());
    const bool ok = sdm->send_command(words.data(), n, response, n_response, nullptr);
    // The sent words are copied out whether or not the device accepted them, which lets the caller
    // show a failed command too. The count includes the header.
    if (command) {
        *command = new uint32_t[n];
        std::copy(words.begin(), words.end(), *command);
    }
    if (n_command) {
        *n_command = n;
    }
    return ok;
}

bool PGMTCL_DEVICE_API_SDM::send_command(uint32_t code, const uint32_t* params, uint32_t n_params, std::string& text)
{
    const std::vector<uint32_t> words = build_command(code, params, n_params);
    PGMALGO_DO_SDM_UTIL* sdm = start_call();
    if (words.empty() || !sdm) {
        return false;
    }
    const auto n = static_cast<uint32_t>(words.size());
    uint32_t* response = nullptr;
    uint32_t n_response = 0;
    const bool ok = sdm->send_command(words.data(), n, &response, &n_response, nullptr);
    // Takes ownership at once, so the response is freed on both outcomes and if decoding throws.
    // The array form matches delete[].
    const std::unique_ptr<uint32_t[]> owned(response);
    if (ok) {
        // The built header and the whole word array are passed here, whereas decode_command below
        // passes the bare code and parameters; the last argument differs accordingly.
        text = sdm->decode_command(words[0], words.data(), n, false) + sdm->decode_response(response, n_response, false);
    } else if (response && n_response > 0) {
        // The error code is the low 11 bits of the first response word: 0x1005 gives 5. With no
        // response at all, text keeps what the caller had in it.
        text = sdm->decode_response_error_code(response[0] & 0x7FF);
    }
    return ok;
}

std::string PGMTCL_DEVICE_API_SDM::decode_command(uint32_t code, const uint32_t* params, uint32_t n_params)
{
    // Decoding is the engine's work, so it needs a running engine even though the words come from
    // the caller. Without one the result is an empty string.
    PGMALGO_DO_SDM_UTIL* sdm = start_call();
    return sdm ? sdm->decode_command(code, params, n_params, true) : std::string();
}

std::string PGMTCL_DEVICE_API_SDM::decode_response(const uint32_t* words, uint32_t n_words)
{
    PGMALGO_DO_SDM_UTIL* sdm = start_call();
    return sdm ? sdm->decode_response(words, n_words, true) : std::string();
}

std::string PGMTCL_DEVICE_API_SDM::decode_response_error_code(uint32_t code)
{
    PGMALGO_DO_SDM_UTIL* sdm = start_call();
    return sdm ? sdm->decode_response_error_code(code) : std::string();
}

// ---- Status -----------------------------------------------------------------------------------

bool PGMTCL_DEVICE_API_SDM::get_device_info(PGMTCL_DEVICE_INFO& info)
{
    // Boot status and configuration status must both be read for success; the chip ID is optional
    // and is asked for last.
    PGMALGO_DO_SDM_UTIL* sdm = start_call();
    if (!sdm) {
        return false;
    }
    uint32_t* words = nullptr;
    uint32_t count = 0;
    if (!sdm->get_boot_status(&words, &count)) {
        post_util_failure();
        return false;
    }
    info[PGMTCL_DEVICE_INFO_BOOT_STATUS] = pgmtcl_words_to_hex_string(words, count);
    delete[] words;

    PGMALGO_CONFIG_STATUS status;
    if (!sdm->get_config_status(status)) {
        post_util_failure();
        return false;
    }
    info[PGMTCL_DEVICE_INFO_STATE] = status.state;
    // A brief status leaves version, flags, pins and chip ID out of the map, so readers must look
    // these keys up rather than assume them.
    if (!status.brief) {
        info[PGMTCL_DEVICE_INFO_VERSION] = status.version;
        for (size_t i = 0; i < status.soft_status.size(); ++i) {
            info[PGMTCL_DEVICE_INFO_PARAM(PGMTCL_DEVICE_INFO_SOFT_STATUS_FIRST + i)] = flag_text(status.soft_status[i]);
        }
        info[PGMTCL_DEVICE_INFO_NSTATUS] = flag_text(status.nstatus);
        info[PGMTCL_DEVICE_INFO_NCONFIG] = flag_text(status.nconfig);
        info[PGMTCL_DEVICE_INFO_PIN_STATUS] = status.pin_status;
        if (status.has_error) {
            put_error_texts(status, info);
        }
        uint32_t* chip_id = nullptr;
        uint32_t n_chip_id = 0;
        // A failed chip ID read does not fail the request: the key is left out, and the next
        // start_call drops any message it left.
        if (sdm->get_chip_id(&chip_id, &n_chip_id) && chip_id && n_chip_id > 0) {
            // The count is in 32-bit words and the converter wants bytes: two words make 8 bytes.
            info[PGMTCL_DEVICE_INFO_CHIP_ID] = DER_URARIV::convert_byte_array_to_hex_string(
                reinterpret_cast<const unsigned char*>(chip_id), size_t(n_chip_id) * 4, true, true);
        }
        delete[] chip_id;
    } else if (status.has_error) {
        info[PGMTCL_DEVICE_INFO_ERROR_TEXT] = status.errors[6];
        info[PGMTCL_DEVICE_INFO_ERROR_TEXT2] = status.error_text2;
    }
    return true;
}

// ---- HPS reset --------------------------------------------------------------------------------

std::string PGMTCL_DEVICE_API_SDM::hps_reset(std::string hps_file, bool warm)
{
    const char* kind = warm ? "warm reset" : "cold reset";
    const uint32_t warm_flag = 1;
    std::string decoded;
    // A warm reset sends one parameter word of value 1, a cold reset none, so the commands are two
    // words and one word long. On failure the decoded error, if any, follows the sentence.
    if (!send_command(HPS_RESET_COMMAND, warm ? &warm_flag : nullptr, warm ? 1 : 0, decoded)) {
        return safe_format("Failed to instruct device to perform %s on HPS.\n", kind) + decoded;
    }
    std::string result;
    // Without a file the reset is the whole job, and the empty string reports success.
    if (hps_file.empty()) {
        return result;
    }
    bool ok = send_hps_image(hps_file, result);
    // Handing over the image does not prove it was accepted, so the configuration status decides.
    // No answer, still configuring and a reported error are tested in that order, and each adds
    // its reason before the closing sentence.
    PGMALGO_DO_SDM_UTIL* sdm = start_call();
    if (ok && sdm) {
        PGMALGO_CONFIG_STATUS status;
        if (!sdm->get_config_status(status)) {
            result += "The device is not responding or returned invalid response. ";
            ok = false;
        } else if (status.in_config) {
            result += "The device is in configuration state. ";
            ok = false;
        } else if (status.has_error) {
            result += status.errors[6] + status.error_text2;
            ok = false;
        }
    }
    if (!ok) {
        result += "The device failed to configure hps image.";
    }
    return result;
}

bool PGMTCL_DEVICE_API_SDM::send_hps_image(const std::string& hps_file, std::string& result)
{
    PGM_CHAIN_ELEMENT* element = selected_element();
    if (!element) {
        result = "Failed to read programming file. ";
        return false;
    }
    // The element stands for the device in the session: its own path and data come back afterwards.
    const FIO_PATH saved_path = element->get_path();
    // Restores the element on every return below, including the early failures. It keeps a
    // reference to saved_path, which is declared earlier and therefore outlives it; the bit vector
    // is declared later and is gone before the element's data is reset.
    struct RESTORE {
        PGM_CHAIN_ELEMENT* element;
        const FIO_PATH& path;
        ~RESTORE()
        {
            element->set_bitfield(nullptr);
            element->set_path(path);
        }
    } restore{element, saved_path};

    element->set_path(FIO_PATH(hps_file));
    bool ok = PGM_CHAIN_ELEMENT::create_chain_element(element, true, nullptr, true, PGMIO_SCHEME_DEFAULT, false,
                                                      false, false);
    if (!ok) {
        result = "Failed to read programming file. ";
        return false;
    }
    // An element without a device entry uses 0 as its configuration value.
    const uint32_t config_value = element->get_device() ? element->get_device()->get_config_value() : 0;
    const std::unique_ptr<const PGMIO_BIT_VECTOR> bits(PGMIO_F2P::create_concatenated_bitstream(
        element, &ok, true, true, config_value, PGMIO_SCHEME_DEFAULT, false, nullptr));
    // Success needs both the flag and a vector, since either can signal failure.
    if (!ok || !bits) {
        result = "Failed to read_programming file. ";
        return false;
    }
    // The size is passed on in bytes: 80000 bits become 10000 bytes. A remainder would be lost in
    // that division, hence the check.
    if (bits->get_bit_size() % 8) {
        MSG_INTERNAL_ERROR::report("!(bit_vector->get_bit_size() % 8)", SDM_API_MODULE, SDM_API_SOURCE, __LINE__);
    }
    PGMALGO_DO_SDM_UTIL* sdm = start_call();
    if (!sdm) {
        return false;
    }
    // The returned text goes to the caller unjudged. True means the data was handed over;
    // hps_reset finds out whether it worked.
    result = sdm->send_program_data(bits->get_base_address(), bits->get_bit_size() / 8, HPS_PROGRAM_TIMEOUT);
    return true;
}

// ---- Trace capture ----------------------------------------------------------------------------

bool PGMTCL_DEVICE_API_SDM::capture_debug_trace_log(std::string path, uint32_t level)
{
    // Both pointers come from init, so a capture needs an earlier init even though it starts its
    // own engine.
    if (!m_programmer || !m_device_chain) {
        return false;
    }
    // The utility engine has to go first, while m_engine still identifies it; below, that member
    // is reused for the trace engine.
    end_own_engine();
    if (!m_programmer->unified_custom_engine_init(*m_device_chain, m_device_index - 1, PGMALGO_ENGINE_DEBUG_TRACE,
                                                  m_simulator != nullptr)) {
        return false;
    }
    // Recorded as this object's engine so that end_own_engine recognises it after the run.
    m_engine = m_programmer->get_unified_custom_engine();
    bool ok = false;
    PGME_UNIFIED_CUSTOM_ALGORITHM* holder = m_programmer->get_unified_custom_programmer();
    std::vector<PGMALGO_ELEMENT*>* elements = holder ? holder->get_pgmalgo_elements() : nullptr;
    // The element list is indexed like the chain, from 0: device 3 needs at least three elements.
    // If the check fails, ok stays false and the engine is still ended.
    if (m_engine && elements && m_device_index - 1 < elements->size()) {
        if (m_simulator) {
            m_engine->set_simulator(m_simulator);
        }
        PGMALGO_ELEMENT* element = (*elements)[m_device_index - 1];
        // The output path and level travel on the selected device's element, so they must be set
        // before execute.
        element->set_path(path);
        element->set_debug_trace_level(level);
        // The capture's result is the run's own: a trace that could not be read or written fails.
        ok = m_engine->execute();
    }
    // Runs after failed captures as well. From here util returns null, and mailbox and status
    // requests fail until init starts a new utility engine.
    end_own_engine();
    return ok;
}
