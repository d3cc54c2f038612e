/*
 * Takes one command as words, header first, and returns the response words. On the way a command
 * is logged, may meet an injected fault, has its length checked against its header and is then
 * dispatched through a constant table to its handler. The reply is traced if tracing is on and
 * packed behind a header that repeats the command's top byte. Handlers work on the SDM state
 * shared with the device, while log and faults belong to the mailbox.
 */
#include "platform/sim/sdm/sim_sdm_mailbox.h"

#include "platform/sim/sdm/sim_sdm_commands.h"
#include "platform/sim/sim_state_changes.h"

#include <algorithm>

namespace {

using HANDLER = SIM_SDM_REPLY (*)(SIM_SDM_STATE&, const SIM_SDM_ARGS&);

// Whether a command may change what the SDM keeps from one process to the next (its design, keys,
// fuses, flashes, RSU state): only those mark the state changed (sim_state.h), so a session that
// only reads saves nothing.
constexpr bool WRITES = true;
constexpr bool READS = false;

// min_args is what lets a handler index its arguments unchecked, so raise it along with the
// highest index a handler reads. It is a minimum: extra arguments reach the handler.
struct COMMAND_ROW {
    uint32_t code;
    unsigned min_args;
    HANDLER handler;
    bool writes;
};

namespace c = sim_sdm_commands;
// QSPI_OPEN, QSPI_CLOSE and QSPI_SET_CS count as reads although they change the session, because
// the device's saved state holds neither the open flag nor the chip select.
constexpr COMMAND_ROW COMMANDS[] = {
    {sim_mbox::NOOP, 0, c::noop, READS},
    {sim_mbox::CONFIG_STATUS, 0, c::config_status, READS},
    {sim_mbox::RECONFIG, 2, c::reconfig, WRITES},
    {sim_mbox::RECONFIG_DATA, 1, c::reconfig_data, WRITES},
    {sim_mbox::RECONFIG_STATUS, 0, c::config_status, READS},
    {sim_mbox::GET_IDCODE, 0, c::get_idcode, READS},
    {sim_mbox::GET_CHIPID, 0, c::get_chipid, READS},
    {sim_mbox::GET_USERCODE, 0, c::get_usercode, READS},
    {sim_mbox::QSPI_OPEN, 0, c::qspi_open, READS},
    {sim_mbox::QSPI_CLOSE, 0, c::qspi_close, READS},
    {sim_mbox::QSPI_SET_CS, 1, c::qspi_set_cs, READS},
    {sim_mbox::QSPI_READ_DEVICE_REG, 2, c::qspi_read_device_reg, READS},
    {sim_mbox::QSPI_WRITE_DEVICE_REG, 2, c::qspi_write_device_reg, WRITES},
    {sim_mbox::QSPI_SEND_DEVICE_OP, 1, c::qspi_send_device_op, WRITES},
    {sim_mbox::QSPI_ERASE, 2, c::qspi_erase, WRITES},
    {sim_mbox::QSPI_WRITE, 2, c::qspi_write, WRITES},
    {sim_mbox::QSPI_READ, 2, c::qspi_read, READS},
    {sim_mbox::REBOOT_HPS, 0, c::reboot_hps, READS},
    {sim_mbox::RSU_STATUS, 0, c::rsu_status, READS},
    {sim_mbox::RSU_UPDATE, 2, c::rsu_update, WRITES},
    {sim_mbox::HPS_STAGE_NOTIFY, 1, c::hps_stage_notify, WRITES},
    {sim_mbox::GET_ATTESTATION_CERT, 1, c::get_attestation_cert, READS},
    {sim_mbox::GET_BOOT_STATUS, 0, c::get_boot_status, READS},
    {sim_mbox::QSPI_GET_DEVICE_INFO, 0, c::qspi_get_device_info, READS},
    {sim_mbox::TRACE_SET_LEVEL, 1, c::trace_set_level, READS},
    {sim_mbox::TRACE_READ, 0, c::trace_read, READS},
    {sim_mbox::PMF_DIAG_STATUS, 0, c::pmf_diag_status, READS},
    {sim_mbox::FUSE_READ, 1, c::fuse_read, READS},
    {sim_mbox::FUSE_WRITE, 1, c::fuse_write, WRITES},
    {sim_mbox::KEY_PROGRAM, 2, c::key_program, WRITES},
    {sim_mbox::VOLATILE_OPTIONS, 2, c::volatile_options, WRITES},
    {sim_mbox::PUF_WRITE, 1, c::puf_write, WRITES},
    {sim_mbox::PUF_READ, 0, c::puf_read, READS},
    {sim_mbox::WRAPPED_KEY_WRITE, 1, c::wrapped_key_write, WRITES},
    {sim_mbox::WRAPPED_KEY_READ, 0, c::wrapped_key_read, READS},
    {sim_mbox::SDMMC_READ, 2, c::sdmmc_read, READS},
    {sim_mbox::SDMMC_WRITE, 2, c::sdmmc_write, WRITES},
    {sim_mbox::SDMMC_GET_SIZE, 0, c::sdmmc_get_size, READS},
    {sim_mbox::INTERNAL_FLASH_READ, 2, c::internal_flash_read, READS},
    {sim_mbox::INTERNAL_FLASH_WRITE, 2, c::internal_flash_write, WRITES},
    {sim_mbox::INTERNAL_FLASH_ERASE, 0, c::internal_flash_erase, WRITES},
    {sim_mbox::CERTIFICATE_PROGRAM, 2, c::certificate_program, WRITES},
};

} // namespace

// Finds the first fault due for this code. With skip 2 and times 1, two commands pass, the third
// gets the fault, and then it is gone.
std::optional<SIM_SDM_FAULT> SIM_SDM_MAILBOX::take_fault(uint32_t code)
{
    for (auto it = m_faults.begin(); it != m_faults.end(); ++it) {
        if (it->code != code)
            continue;
        if (it->skip > 0) {
            // The search goes on after a skip, so one command can count down several faults of the
            // same code.
            --it->skip;
            continue;
        }
        // Copied first, because erasing the entry would leave the iterator invalid.
        const SIM_SDM_FAULT fault = *it;
        if (it->times == 1)
            m_faults.erase(it);
        else if (it->times > 1)
            --it->times;
        return fault;
    }
    return std::nullopt;
}

SIM_SDM_MAILBOX::REPLY SIM_SDM_MAILBOX::dispatch(uint32_t code, const std::vector<uint32_t>& args)
{
    const auto row = std::find_if(std::begin(COMMANDS), std::end(COMMANDS),
                                  [code](const COMMAND_ROW& r) { return r.code == code; });
    if (row == std::end(COMMANDS))
        return {sim_mbox::INVALID_COMMAND, {}};
    if (args.size() < row->min_args)
        return {sim_mbox::INVALID_LENGTH, {}};
    // Marked before the handler runs, so a write command that then fails marks the state changed
    // too.
    if (row->writes)
        sim_state_changed();
    return row->handler(m_state, args);
}

std::vector<uint32_t> SIM_SDM_MAILBOX::execute(const std::vector<uint32_t>& command)
{
    if (command.empty())
        return {};
    const uint32_t head = command[0];
    const uint32_t code = sim_mbox::code_of(head);
    // Dropping the older half at once means the log is shifted only once per COMMAND_LOG_KEPT
    // commands, and at least that many recent codes remain.
    if (m_log.size() == 2 * COMMAND_LOG_KEPT)
        m_log.erase(m_log.begin(), m_log.begin() + COMMAND_LOG_KEPT);
    m_log.push_back(code);
    ++m_received;
    if (m_watch)
        m_watch(code);
    // The top byte is returned unchanged, so the host can match a response to its command.
    const uint32_t ids = head & 0xFF000000u;

    REPLY reply;
    const std::optional<SIM_SDM_FAULT> fault = take_fault(code);
    // The command is lost here: it is logged and counted, but neither run nor traced.
    if (fault && fault->no_response)
        return {};
    // An injected error replaces the run, so the handler never sees the command. A fault that only
    // truncates has error OK and lets it run.
    if (fault && fault->error != sim_mbox::OK) {
        reply.error = fault->error;
    } else if (sim_mbox::length_of(head) != command.size() - 1) {
        reply.error = sim_mbox::INVALID_LENGTH;
    } else {
        reply = dispatch(code, std::vector<uint32_t>(command.begin() + 1, command.end()));
    }
    // The length field has 11 bits. The handler has already run by now, so its effects remain
    // although the reply is replaced.
    if (reply.data.size() > 0x7FF)
        reply = {sim_mbox::INVALID_LENGTH, {}};
    // Reading the trace is not traced itself, or each read would add an entry. When the buffer is
    // full the oldest entry goes.
    if (m_state.trace_level > 0 && code != sim_mbox::TRACE_READ) {
        if (m_state.trace_buffer.size() == SIM_SDM_STATE::TRACE_BUFFER_WORDS)
            m_state.trace_buffer.pop_front();
        m_state.trace_buffer.push_back((code << 16) | (reply.error & 0x7FF));
    }

    std::vector<uint32_t> response;
    response.reserve(1 + reply.data.size());
    // Error in bits 0 to 10, data length in bits 12 to 22: top byte 0x12, no error and 3 data
    // words give 0x12003000.
    response.push_back(ids | (reply.error & 0x7FF) | ((uint32_t(reply.data.size()) & 0x7FF) << 12));
    response.insert(response.end(), reply.data.begin(), reply.data.end());
    // The last word is cut after the header was built, so the header still counts it: it announces
    // 3 data words and 2 follow.
    if (fault && fault->truncate && response.size() > 1)
        response.resize(response.size() - 1);
    else if (fault && fault->truncate)
        response[0] |= 1u << 12; // claims a data word that never comes
    return response;
}
