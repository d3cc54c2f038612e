#include "platform/sim/sdm/sim_sdm_mailbox.h"

#include "platform/sim/sdm/sim_sdm_commands.h"

#include <algorithm>

namespace {

using HANDLER = SIM_SDM_REPLY (*)(SIM_SDM_STATE&, const SIM_SDM_ARGS&);

struct COMMAND_ROW {
    uint32_t code;
    unsigned min_args;
    HANDLER handler;
};

namespace c = sim_sdm_commands;
constexpr COMMAND_ROW COMMANDS[] = {
    {sim_mbox::NOOP, 0, c::noop},
    {sim_mbox::CONFIG_STATUS, 0, c::config_status},
    {sim_mbox::RECONFIG, 2, c::reconfig},
    {sim_mbox::RECONFIG_DATA, 1, c::reconfig_data},
    {sim_mbox::RECONFIG_STATUS, 0, c::config_status},
    {sim_mbox::GET_IDCODE, 0, c::get_idcode},
    {sim_mbox::GET_CHIPID, 0, c::get_chipid},
    {sim_mbox::GET_USERCODE, 0, c::get_usercode},
    {sim_mbox::QSPI_OPEN, 0, c::qspi_open},
    {sim_mbox::QSPI_CLOSE, 0, c::qspi_close},
    {sim_mbox::QSPI_SET_CS, 1, c::qspi_set_cs},
    {sim_mbox::QSPI_READ_DEVICE_REG, 2, c::qspi_read_device_reg},
    {sim_mbox::QSPI_WRITE_DEVICE_REG, 2, c::qspi_write_device_reg},
    {sim_mbox::QSPI_SEND_DEVICE_OP, 1, c::qspi_send_device_op},
    {sim_mbox::QSPI_ERASE, 2, c::qspi_erase},
    {sim_mbox::QSPI_WRITE, 2, c::qspi_write},
    {sim_mbox::QSPI_READ, 2, c::qspi_read},
    {sim_mbox::REBOOT_HPS, 0, c::reboot_hps},
    {sim_mbox::RSU_STATUS, 0, c::rsu_status},
    {sim_mbox::RSU_UPDATE, 2, c::rsu_update},
    {sim_mbox::HPS_STAGE_NOTIFY, 1, c::hps_stage_notify},
    {sim_mbox::GET_ATTESTATION_CERT, 1, c::get_attestation_cert},
    {sim_mbox::GET_BOOT_STATUS, 0, c::get_boot_status},
    {sim_mbox::QSPI_GET_DEVICE_INFO, 0, c::qspi_get_device_info},
    {sim_mbox::TRACE_SET_LEVEL, 1, c::trace_set_level},
    {sim_mbox::TRACE_READ, 0, c::trace_read},
    {sim_mbox::PMF_DIAG_STATUS, 0, c::pmf_diag_status},
    {sim_mbox::FUSE_READ, 1, c::fuse_read},
    {sim_mbox::FUSE_WRITE, 1, c::fuse_write},
    {sim_mbox::KEY_PROGRAM, 2, c::key_program},
    {sim_mbox::VOLATILE_OPTIONS, 2, c::volatile_options},
    {sim_mbox::PUF_WRITE, 1, c::puf_write},
    {sim_mbox::PUF_READ, 0, c::puf_read},
    {sim_mbox::WRAPPED_KEY_WRITE, 1, c::wrapped_key_write},
    {sim_mbox::WRAPPED_KEY_READ, 0, c::wrapped_key_read},
    {sim_mbox::SDMMC_READ, 2, c::sdmmc_read},
    {sim_mbox::SDMMC_WRITE, 2, c::sdmmc_write},
    {sim_mbox::SDMMC_GET_SIZE, 0, c::sdmmc_get_size},
    {sim_mbox::INTERNAL_FLASH_READ, 2, c::internal_flash_read},
    {sim_mbox::INTERNAL_FLASH_WRITE, 2, c::internal_flash_write},
    {sim_mbox::INTERNAL_FLASH_ERASE, 0, c::internal_flash_erase},
    {sim_mbox::CERTIFICATE_PROGRAM, 2, c::certificate_program},
};

} // namespace

std::optional<SIM_SDM_FAULT> SIM_SDM_MAILBOX::take_fault(uint32_t code)
{
    for (auto it = m_faults.begin(); it != m_faults.end(); ++it) {
        if (it->code != code)
            continue;
        if (it->skip > 0) {
            --it->skip;
            continue;
        }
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
    return row->handler(m_state, args);
}

std::vector<uint32_t> SIM_SDM_MAILBOX::execute(const std::vector<uint32_t>& command)
{
    if (command.empty())
        return {};
    const uint32_t head = command[0];
    const uint32_t code = sim_mbox::code_of(head);
    m_log.push_back(code);
    const uint32_t ids = head & 0xFF000000u;

    REPLY reply;
    const std::optional<SIM_SDM_FAULT> fault = take_fault(code);
    if (fault && fault->no_response)
        return {};
    if (fault && fault->error != sim_mbox::OK) {
        reply.error = fault->error;
    } else if (sim_mbox::length_of(head) != command.size() - 1) {
        reply.error = sim_mbox::INVALID_LENGTH;
    } else {
        reply = dispatch(code, std::vector<uint32_t>(command.begin() + 1, command.end()));
    }
    if (reply.data.size() > 0x7FF)
        reply = {sim_mbox::INVALID_LENGTH, {}};
    if (m_state.trace_level > 0 && code != sim_mbox::TRACE_READ)
        m_state.trace_buffer.push_back((code << 16) | (reply.error & 0x7FF));

    std::vector<uint32_t> response;
    response.reserve(1 + reply.data.size());
    response.push_back(ids | (reply.error & 0x7FF) | ((uint32_t(reply.data.size()) & 0x7FF) << 12));
    response.insert(response.end(), reply.data.begin(), reply.data.end());
    if (fault && fault->truncate && response.size() > 1)
        response.resize(response.size() - 1);
    else if (fault && fault->truncate)
        response[0] |= 1u << 12; // claims a data word that never comes
    return response;
}
