#pragma once
// A simulated world for SDM tests: one cable whose chain holds a generic device, the SDM FPGA and
// another generic device, so the SDM is device 2 of 3 (position 1).

#include "platform/jtaglink/jtaglink_client.h"
#include "platform/sim/sdm/sim_sdm_device.h"

constexpr const char* SDM_TEST_CABLE = "USB-Zapline [USB-0]";
constexpr uint32_t SDM_TEST_IDCODE = 0x0341A0DD;
constexpr uint32_t SDM_TEST_NEIGHBOUR_IDCODES[2] = {0x020F30DD, 0x02B150DD};

// Installs the world and returns its SDM (owned by the world). The flash on chip select 0 is
// qspi_bytes long.
SIM_SDM_DEVICE& sdm_install_test_world(uint64_t qspi_bytes = 256 * 1024);
// A client session on the test cable (the chain of hwl_find_hardware), null when it is missing.
HWL_CHAIN* sdm_open_test_chain();
