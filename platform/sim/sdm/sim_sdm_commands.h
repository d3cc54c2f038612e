#pragma once
// Handlers of the simulated SDM's mailbox commands, one per command code; the mailbox picks them
// from its table. Each gets the argument words (header removed) and answers an error and data.

#include "platform/sim/sdm/sim_sdm_mailbox.h"

using SIM_SDM_ARGS = std::vector<uint32_t>;
using SIM_SDM_REPLY = SIM_SDM_MAILBOX::REPLY;

namespace sim_sdm_commands {

inline SIM_SDM_REPLY ok(std::vector<uint32_t> data = {}) { return {sim_mbox::OK, std::move(data)}; }
inline SIM_SDM_REPLY fail(uint32_t error) { return {error, {}}; }

// Identity, configuration, HPS, RSU, security data and traces
SIM_SDM_REPLY noop(SIM_SDM_STATE&, const SIM_SDM_ARGS&);
SIM_SDM_REPLY config_status(SIM_SDM_STATE&, const SIM_SDM_ARGS&);
SIM_SDM_REPLY reconfig(SIM_SDM_STATE&, const SIM_SDM_ARGS&);
SIM_SDM_REPLY reconfig_data(SIM_SDM_STATE&, const SIM_SDM_ARGS&);
SIM_SDM_REPLY get_idcode(SIM_SDM_STATE&, const SIM_SDM_ARGS&);
SIM_SDM_REPLY get_chipid(SIM_SDM_STATE&, const SIM_SDM_ARGS&);
SIM_SDM_REPLY get_usercode(SIM_SDM_STATE&, const SIM_SDM_ARGS&);
SIM_SDM_REPLY get_boot_status(SIM_SDM_STATE&, const SIM_SDM_ARGS&);
SIM_SDM_REPLY reboot_hps(SIM_SDM_STATE&, const SIM_SDM_ARGS&);
SIM_SDM_REPLY rsu_status(SIM_SDM_STATE&, const SIM_SDM_ARGS&);
SIM_SDM_REPLY rsu_update(SIM_SDM_STATE&, const SIM_SDM_ARGS&);
SIM_SDM_REPLY hps_stage_notify(SIM_SDM_STATE&, const SIM_SDM_ARGS&);
SIM_SDM_REPLY trace_set_level(SIM_SDM_STATE&, const SIM_SDM_ARGS&);
SIM_SDM_REPLY trace_read(SIM_SDM_STATE&, const SIM_SDM_ARGS&);
SIM_SDM_REPLY pmf_diag_status(SIM_SDM_STATE&, const SIM_SDM_ARGS&);
SIM_SDM_REPLY fuse_read(SIM_SDM_STATE&, const SIM_SDM_ARGS&);
SIM_SDM_REPLY fuse_write(SIM_SDM_STATE&, const SIM_SDM_ARGS&);
SIM_SDM_REPLY key_program(SIM_SDM_STATE&, const SIM_SDM_ARGS&);
SIM_SDM_REPLY volatile_options(SIM_SDM_STATE&, const SIM_SDM_ARGS&);
SIM_SDM_REPLY puf_write(SIM_SDM_STATE&, const SIM_SDM_ARGS&);
SIM_SDM_REPLY puf_read(SIM_SDM_STATE&, const SIM_SDM_ARGS&);
SIM_SDM_REPLY wrapped_key_write(SIM_SDM_STATE&, const SIM_SDM_ARGS&);
SIM_SDM_REPLY wrapped_key_read(SIM_SDM_STATE&, const SIM_SDM_ARGS&);
SIM_SDM_REPLY get_attestation_cert(SIM_SDM_STATE&, const SIM_SDM_ARGS&);
SIM_SDM_REPLY certificate_program(SIM_SDM_STATE&, const SIM_SDM_ARGS&); // sim_sdm_security_commands.cpp

// Quad-SPI, SD/MMC and internal configuration flash
SIM_SDM_REPLY qspi_open(SIM_SDM_STATE&, const SIM_SDM_ARGS&);
SIM_SDM_REPLY qspi_close(SIM_SDM_STATE&, const SIM_SDM_ARGS&);
SIM_SDM_REPLY qspi_set_cs(SIM_SDM_STATE&, const SIM_SDM_ARGS&);
SIM_SDM_REPLY qspi_read_device_reg(SIM_SDM_STATE&, const SIM_SDM_ARGS&);
SIM_SDM_REPLY qspi_write_device_reg(SIM_SDM_STATE&, const SIM_SDM_ARGS&);
SIM_SDM_REPLY qspi_send_device_op(SIM_SDM_STATE&, const SIM_SDM_ARGS&);
SIM_SDM_REPLY qspi_erase(SIM_SDM_STATE&, const SIM_SDM_ARGS&);
SIM_SDM_REPLY qspi_write(SIM_SDM_STATE&, const SIM_SDM_ARGS&);
SIM_SDM_REPLY qspi_read(SIM_SDM_STATE&, const SIM_SDM_ARGS&);
SIM_SDM_REPLY qspi_get_device_info(SIM_SDM_STATE&, const SIM_SDM_ARGS&);
SIM_SDM_REPLY sdmmc_read(SIM_SDM_STATE&, const SIM_SDM_ARGS&);
SIM_SDM_REPLY sdmmc_write(SIM_SDM_STATE&, const SIM_SDM_ARGS&);
SIM_SDM_REPLY sdmmc_get_size(SIM_SDM_STATE&, const SIM_SDM_ARGS&);
SIM_SDM_REPLY internal_flash_read(SIM_SDM_STATE&, const SIM_SDM_ARGS&);
SIM_SDM_REPLY internal_flash_write(SIM_SDM_STATE&, const SIM_SDM_ARGS&);
SIM_SDM_REPLY internal_flash_erase(SIM_SDM_STATE&, const SIM_SDM_ARGS&);

// Blows the owner root key hash fuses with a key programmed into fuses (sim_sdm_security_commands.cpp).
void blow_owner_fuses(SIM_SDM_STATE& s, const std::vector<uint8_t>& key);

// Word access to a byte memory, shared by the flash kinds: address and word count in args.
SIM_SDM_REPLY read_words(const std::vector<uint8_t>& memory, const SIM_SDM_ARGS& args);
SIM_SDM_REPLY write_words(std::vector<uint8_t>& memory, const SIM_SDM_ARGS& args);

} // namespace sim_sdm_commands
