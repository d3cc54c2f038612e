#include "platform/proglib/algo/pgmalgo_do_sdm_util.h"

#include "platform/corelib/corelib_messages.h"
#include "platform/proglib/algo/pgmalgo_messages.h"
#include "platform/proglib/algo/pgmalgo_sdm_protocol.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr uint32_t MAX_WORDS_PER_TRANSFER = 1024;
constexpr uint64_t ADDRESS_SPACE = uint64_t(1) << 32;
constexpr uint32_t PUF_AREA_BYTES = 0x10000;
constexpr uint32_t PUF_SECTOR_BYTES = 0x1000;

std::string hex32(uint32_t v)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

std::string hex64(uint64_t v)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%016llX", static_cast<unsigned long long>(v));
    return text;
}

std::string word_list(const uint32_t* words, uint32_t count)
{
    std::string text;
    for (uint32_t i = 0; i < count; ++i) {
        text += i ? " " : "";
        char w[12];
        std::snprintf(w, sizeof w, "%08X", words[i]);
        text += w;
    }
    return text;
}

} // namespace

PGMALGO_DO_SDM_UTIL::PGMALGO_DO_SDM_UTIL(const PGMALGO_CREATE_ARGS& args) : PGMALGO(args) {}

PGMALGO_DO_SDM_UTIL::PGMALGO_DO_SDM_UTIL(std::vector<PGMALGO_ELEMENT*>* elements, unsigned device_index,
                                         HWL_CHAIN* chain, PGMALGO_ENGINE_TYPE engine_type, int api_type,
                                         PGMALGO_PROGRESS_FUNC progress, bool* user_stop, long reserved,
                                         std::ostream* out)
    : PGMALGO(PGMALGO_CREATE_ARGS{"CUSTOM:SDM_UTIL", elements, device_index, chain, engine_type, api_type, progress,
                                  user_stop, reserved, out})
{
}

PGMALGO_DO_SDM_UTIL::~PGMALGO_DO_SDM_UTIL() { delete m_pending_message; }

void PGMALGO_DO_SDM_UTIL::report_failure(MSG_POST* message)
{
    if (!message)
        return;
    delete m_pending_message;
    m_pending_message = message;
}

template <typename T>
T* PGMALGO_DO_SDM_UTIL::copy_out(const std::vector<T>& values, uint32_t* count)
{
    if (count)
        *count = uint32_t(values.size());
    if (values.empty())
        return nullptr;
    T* out = new T[values.size()];
    std::copy(values.begin(), values.end(), out);
    return out;
}

bool PGMALGO_DO_SDM_UTIL::init() { return open_mailbox(); }

bool PGMALGO_DO_SDM_UTIL::mailbox_answers() { return mailbox(sdm_mbox::NOOP, {}); }

// ---- Mailbox ----------------------------------------------------------------------------------------

uint32_t PGMALGO_DO_SDM_UTIL::build_command_header(uint32_t code, uint32_t count, uint32_t job_id, uint32_t client_id)
{
    return sdm_mbox::header(code, count, job_id, client_id);
}

bool PGMALGO_DO_SDM_UTIL::exchange_raw(const uint32_t* words, uint32_t count, uint32_t** response,
                                       uint32_t* response_count, std::string* error_text)
{
    if (response)
        *response = nullptr;
    if (response_count)
        *response_count = 0;
    if (!words || count == 0) {
        report_failure(pgmalgo_new_error(pgmalgo_msg::INVALID_ARGUMENT, {"empty mailbox command"}));
        return false;
    }
    const uint32_t code = sdm_mbox::code_of(words[0]);
    if (sdm_mbox::length_of(words[0]) != count - 1) {
        report_failure(pgmalgo_new_error(pgmalgo_msg::INVALID_ARGUMENT, {"command length does not match its header"}));
        return false;
    }
    std::vector<uint32_t> reply;
    if (!transfer(std::vector<uint32_t>(words, words + count), reply)) {
        report_failure(pgmalgo_new_error_n(pgmalgo_msg::NO_RESPONSE, {code}));
        if (error_text)
            *error_text = "No response";
        return false;
    }
    if (response)
        *response = copy_out(reply, response_count);
    const uint32_t length = sdm_mbox::length_of(reply[0]);
    const uint32_t error = reply[0] & 0x7FF;
    if (error_text)
        *error_text = sdm_mbox::error_text(error);
    if (reply.size() - 1 < length) {
        report_failure(pgmalgo_new_error_n(pgmalgo_msg::SHORT_RESPONSE,
                                           {code, static_cast<long long>(reply.size() - 1), length}));
        return false;
    }
    if (error != sdm_mbox::OK) {
        report_failure(pgmalgo_new_error_n(pgmalgo_msg::MAILBOX_ERROR, {code, error}, sdm_mbox::error_text(error)));
        return false;
    }
    return true;
}

bool PGMALGO_DO_SDM_UTIL::send_command(const uint32_t* words, uint32_t count, uint32_t** response,
                                       uint32_t* response_count, std::string* error_text)
{
    return exchange_raw(words, count, response, response_count, error_text);
}

bool PGMALGO_DO_SDM_UTIL::send_packet(const uint32_t* words, uint32_t count, uint32_t** reply, uint32_t* reply_count,
                                      std::string* error_text)
{
    return exchange_raw(words, count, reply, reply_count, error_text);
}

std::string PGMALGO_DO_SDM_UTIL::decode_command(uint32_t code, const uint32_t* words, uint32_t count,
                                                bool verbose) const
{
    const uint32_t command = sdm_mbox::code_of(code);
    const std::string name = sdm_mbox::command_name(command);
    char head[96];
    std::snprintf(head, sizeof head, "Command 0x%03X (%s), %u argument word(s)", command,
                  name.empty() ? "unknown" : name.c_str(), count ? count - 1 : 0);
    std::string text = head;
    if (verbose && words && count > 1)
        text += ": " + word_list(words + 1, count - 1);
    return text + "\n";
}

std::string PGMALGO_DO_SDM_UTIL::decode_response(const uint32_t* words, uint32_t count, bool verbose) const
{
    if (!words || count == 0)
        return "";
    const uint32_t error = words[0] & 0x7FF;
    char head[128];
    std::snprintf(head, sizeof head, "Response error code 0x%03X (%s), %u data word(s)", error,
                  sdm_mbox::error_text(error), sdm_mbox::length_of(words[0]));
    std::string text = head;
    if (verbose && count > 1)
        text += ": " + word_list(words + 1, count - 1);
    return text + "\n";
}

std::string PGMALGO_DO_SDM_UTIL::decode_response_error_code(uint32_t code) const
{
    char text[96];
    std::snprintf(text, sizeof text, "Error code 0x%03X: %s", code & 0x7FF, sdm_mbox::error_text(code & 0x7FF));
    return text;
}

// ---- Status -----------------------------------------------------------------------------------------

bool PGMALGO_DO_SDM_UTIL::query_words(uint32_t code, uint32_t** words, uint32_t* count)
{
    std::vector<uint32_t> data;
    if (words)
        *words = nullptr;
    if (!mailbox(code, {}, &data))
        return false;
    if (words)
        *words = copy_out(data, count);
    return true;
}

bool PGMALGO_DO_SDM_UTIL::get_boot_status(uint32_t** words, uint32_t* count)
{
    return query_words(sdm_mbox::GET_BOOT_STATUS, words, count);
}

bool PGMALGO_DO_SDM_UTIL::get_chip_id(uint32_t** words, uint32_t* count)
{
    return query_words(sdm_mbox::GET_CHIPID, words, count);
}

bool PGMALGO_DO_SDM_UTIL::get_config_status(PGMALGO_CONFIG_STATUS& status)
{
    std::vector<uint32_t> w;
    if (!mailbox(sdm_mbox::CONFIG_STATUS, {}, &w) || w.empty())
        return false;
    status = PGMALGO_CONFIG_STATUS();
    status.state = hex32(w[0]);
    status.in_config = w[0] == 1;
    status.has_error = w[0] == 3;
    status.brief = w.size() < 6;
    if (status.brief)
        return true;
    status.version = hex32(w[1]);
    status.nstatus = (w[2] & 0x1) != 0;
    status.nconfig = true;
    status.pin_status = hex32(w[2]);
    for (unsigned i = 0; i < status.soft_status.size(); ++i)
        status.soft_status[i] = (w[3] >> i) & 0x1;
    status.errors[0] = hex32(w[4]);
    status.errors[1] = hex32(w[5]);
    if (status.has_error) {
        status.errors[6] = "Configuration failed at error location " + hex32(w[4]);
        status.error_text2 = "Error details " + hex32(w[5]);
    }
    return true;
}

bool PGMALGO_DO_SDM_UTIL::get_pmf_diag_status(std::string& text)
{
    std::vector<uint32_t> w;
    if (!mailbox(sdm_mbox::PMF_DIAG_STATUS, {}, &w) || w.empty())
        return false;
    const std::vector<uint8_t> bytes = sdm_mbox::unpack_bytes(w.data() + 1, w.size() - 1, w[0]);
    text.assign(bytes.begin(), bytes.end());
    return true;
}

std::string PGMALGO_DO_SDM_UTIL::send_program_data(const uint8_t* data, uint64_t n_bytes, uint32_t timeout_ms)
{
    if (stream_configuration(data, n_bytes, uint64_t(timeout_ms) * 1000, false))
        return "";
    return m_pending_message ? std::string(m_pending_message->get_text()) + " " : "Failed to send program data. ";
}

// ---- RSU ----------------------------------------------------------------------------------------------

bool PGMALGO_DO_SDM_UTIL::rsu_get_status(PGMALGO_RSU_STATUS& status)
{
    std::vector<uint32_t> w;
    status = PGMALGO_RSU_STATUS();
    if (!mailbox(sdm_mbox::RSU_STATUS, {}, &w) || w.size() < 8)
        return false;
    status.texts[PGMALGO_RSU_CURRENT_IMAGE] = hex64(w[0] | uint64_t(w[1]) << 32);
    status.texts[PGMALGO_RSU_FAILING_IMAGE] = hex64(w[2] | uint64_t(w[3]) << 32);
    status.texts[PGMALGO_RSU_STATE] = hex32(w[4]);
    status.texts[PGMALGO_RSU_VERSION] = hex32(w[5]);
    status.texts[PGMALGO_RSU_ERROR_LOCATION] = hex32(w[6]);
    status.texts[PGMALGO_RSU_ERROR_DETAILS] = hex32(w[7]);
    status.valid = true;
    if (w.size() >= 9) {
        status.has_extended = true;
        status.texts[PGMALGO_RSU_RETRY_COUNTER] = hex32(w[8]);
    }
    return true;
}

bool PGMALGO_DO_SDM_UTIL::rsu_image_update(uint64_t address)
{
    return mailbox(sdm_mbox::RSU_UPDATE, {uint32_t(address), uint32_t(address >> 32)});
}

bool PGMALGO_DO_SDM_UTIL::rsu_stage_notify(bool reset_retry_counter, bool clean_log, bool, uint32_t stage)
{
    const uint32_t flags = (reset_retry_counter ? 0x1u : 0u) | (clean_log ? 0x2u : 0u) | (stage << 16);
    return mailbox(sdm_mbox::HPS_STAGE_NOTIFY, {flags});
}

// ---- QSPI ---------------------------------------------------------------------------------------------

bool PGMALGO_DO_SDM_UTIL::qspi_open() { return mailbox(sdm_mbox::QSPI_OPEN, {}); }
bool PGMALGO_DO_SDM_UTIL::qspi_close() { return mailbox(sdm_mbox::QSPI_CLOSE, {}); }
bool PGMALGO_DO_SDM_UTIL::qspi_init(uint32_t chip_select) { return mailbox(sdm_mbox::QSPI_SET_CS, {chip_select}); }

bool PGMALGO_DO_SDM_UTIL::qspi_read_register(uint32_t opcode, uint32_t n_bytes, uint8_t** bytes)
{
    if (bytes)
        *bytes = nullptr;
    std::vector<uint32_t> w;
    if (!mailbox(sdm_mbox::QSPI_READ_DEVICE_REG, {opcode, n_bytes}, &w))
        return false;
    if (bytes) {
        uint32_t n = 0;
        *bytes = copy_out(sdm_mbox::unpack_bytes(w.data(), w.size(), n_bytes), &n);
    }
    return true;
}

bool PGMALGO_DO_SDM_UTIL::range_ok(uint32_t address, uint32_t n_words)
{
    if (uint64_t(address) + uint64_t(n_words) * 4 <= ADDRESS_SPACE)
        return true;
    report_failure(pgmalgo_new_error(pgmalgo_msg::INVALID_ARGUMENT, {"flash range beyond 4 GB"}));
    return false;
}

bool PGMALGO_DO_SDM_UTIL::qspi_read(uint32_t address, uint32_t n_words, uint32_t** words)
{
    if (words)
        *words = nullptr;
    if (!range_ok(address, n_words))
        return false;
    std::vector<uint32_t> all;
    for (uint32_t done = 0; done < n_words;) {
        const uint32_t n = std::min(MAX_WORDS_PER_TRANSFER, n_words - done);
        std::vector<uint32_t> part;
        if (!mailbox(sdm_mbox::QSPI_READ, {address + done * 4, n}, &part))
            return false;
        all.insert(all.end(), part.begin(), part.end());
        done += n;
    }
    if (words) {
        uint32_t count = 0;
        *words = copy_out(all, &count);
    }
    return true;
}

bool PGMALGO_DO_SDM_UTIL::qspi_write(uint32_t address, uint32_t n_words, const uint32_t* words)
{
    if (!words && n_words) {
        report_failure(pgmalgo_new_error(pgmalgo_msg::INVALID_ARGUMENT, {"no words to write"}));
        return false;
    }
    if (!range_ok(address, n_words))
        return false;
    for (uint32_t done = 0; done < n_words;) {
        const uint32_t n = std::min(MAX_WORDS_PER_TRANSFER, n_words - done);
        std::vector<uint32_t> args{address + done * 4, n};
        args.insert(args.end(), words + done, words + done + n);
        if (!mailbox(sdm_mbox::QSPI_WRITE, args))
            return false;
        done += n;
    }
    return true;
}

bool PGMALGO_DO_SDM_UTIL::qspi_erase(uint32_t address, uint32_t n_bytes)
{
    return mailbox(sdm_mbox::QSPI_ERASE, {address, n_bytes});
}

bool PGMALGO_DO_SDM_UTIL::qspi_verify(uint32_t address, uint32_t n_words, const uint32_t* words)
{
    if (!words && n_words) {
        report_failure(pgmalgo_new_error(pgmalgo_msg::INVALID_ARGUMENT, {"no words to verify"}));
        return false;
    }
    uint32_t* read = nullptr;
    if (!qspi_read(address, n_words, &read))
        return false;
    bool same = true;
    for (uint32_t i = 0; i < n_words && same; ++i) {
        if (read[i] != words[i]) {
            report_failure(pgmalgo_new_error_n(pgmalgo_msg::VERIFY_FAILED, {address + i * 4, words[i], read[i]}));
            same = false;
        }
    }
    delete[] read;
    return same;
}

uint32_t PGMALGO_DO_SDM_UTIL::qspi_read_register_advance(uint32_t opcode, uint32_t n_bytes, uint32_t, uint32_t,
                                                         uint32_t, uint8_t** bytes)
{
    if (bytes)
        *bytes = nullptr;
    std::vector<uint32_t> w;
    uint32_t error = 0;
    if (!mailbox(sdm_mbox::QSPI_READ_DEVICE_REG, {opcode, n_bytes}, &w, &error))
        return error ? error : sdm_mbox::DEVICE_BUSY;
    if (bytes) {
        uint32_t n = 0;
        *bytes = copy_out(sdm_mbox::unpack_bytes(w.data(), w.size(), n_bytes), &n);
    }
    return 0;
}

uint32_t PGMALGO_DO_SDM_UTIL::qspi_read_config_sfdp(uint32_t** words)
{
    if (words)
        *words = nullptr;
    std::vector<uint32_t> w;
    uint32_t error = 0;
    if (!mailbox(sdm_mbox::QSPI_READ_DEVICE_REG, {0x5A, 8}, &w, &error))
        return error ? error : sdm_mbox::DEVICE_BUSY;
    if (words) {
        uint32_t n = 0;
        *words = copy_out(w, &n);
    }
    return 0;
}

uint32_t PGMALGO_DO_SDM_UTIL::qspi_write_config(const uint32_t* words)
{
    if (!words) {
        report_failure(pgmalgo_new_error(pgmalgo_msg::INVALID_ARGUMENT, {"no configuration words"}));
        return sdm_mbox::INVALID_PARAM;
    }
    uint32_t error = 0;
    if (!mailbox(sdm_mbox::QSPI_WRITE_DEVICE_REG, {0x01, 1, words[0] & 0xFF}, nullptr, &error))
        return error ? error : sdm_mbox::DEVICE_BUSY;
    return 0;
}

uint32_t PGMALGO_DO_SDM_UTIL::qspi_reset(bool full)
{
    uint32_t error = 0;
    if (!mailbox(sdm_mbox::QSPI_SEND_DEVICE_OP, {0x66}, nullptr, &error) ||
        (full && !mailbox(sdm_mbox::QSPI_SEND_DEVICE_OP, {0x99}, nullptr, &error)))
        return error ? error : sdm_mbox::DEVICE_BUSY;
    return 0;
}

// ---- PUF data in flash --------------------------------------------------------------------------

bool PGMALGO_DO_SDM_UTIL::write_flash_block(uint32_t sector_index, uint32_t tag, uint32_t flag, const uint32_t* words,
                                            uint32_t count)
{
    if (!words || count == 0 || count > PUF_SECTOR_BYTES / 4 - 3 || sector_index >= PUF_AREA_BYTES / PUF_SECTOR_BYTES) {
        report_failure(pgmalgo_new_error(pgmalgo_msg::INVALID_ARGUMENT, {"PUF data block"}));
        return false;
    }
    if (!qspi_open())
        return false;
    std::vector<uint32_t> info;
    bool ok = qspi_init(0) && mailbox(sdm_mbox::QSPI_GET_DEVICE_INFO, {}, &info) && info.size() >= 2;
    if (ok && info[0] < PUF_AREA_BYTES && info[1] == 0) {
        report_failure(pgmalgo_new_error(pgmalgo_msg::INVALID_ARGUMENT, {"flash too small for PUF data"}));
        ok = false;
    }
    if (ok) {
        const uint64_t size = info[0] | uint64_t(info[1]) << 32;
        const uint32_t address = uint32_t(size - PUF_AREA_BYTES + uint64_t(sector_index) * PUF_SECTOR_BYTES);
        std::vector<uint32_t> block{tag, flag, count};
        block.insert(block.end(), words, words + count);
        ok = qspi_erase(address, PUF_SECTOR_BYTES) && qspi_write(address, uint32_t(block.size()), block.data());
    }
    const bool closed = qspi_close();
    return ok && closed;
}

bool PGMALGO_DO_SDM_UTIL::qspi_write_bos_partition(const uint32_t* words, uint32_t count, uint32_t section_tag)
{
    uint32_t sector = 0;
    switch (section_tag) {
    case PGMALGO_BOS_SECTION_IID: sector = 0; break;
    case PGMALGO_BOS_SECTION_IID_AT: sector = 2; break;
    case PGMALGO_BOS_SECTION_PHD: sector = 3; break;
    default:
        report_failure(pgmalgo_new_error(pgmalgo_msg::INVALID_ARGUMENT, {"BOS section tag"}));
        return false;
    }
    return write_flash_block(8 + sector, section_tag, 0, words, count);
}

bool PGMALGO_DO_SDM_UTIL::qspi_write_puf_data_block(const uint32_t* words, uint32_t count, uint32_t section, bool flag)
{
    if (section == 0) {
        report_failure(pgmalgo_new_error(pgmalgo_msg::INVALID_ARGUMENT, {"PUF section"}));
        return false;
    }
    return write_flash_block(section - 1, section, flag ? 1 : 0, words, count);
}
