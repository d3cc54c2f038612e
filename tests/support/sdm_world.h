#pragma once
// A simulated world for SDM tests: one cable whose chain holds a generic device, the SDM FPGA and
// another generic device, so the SDM is device 2 of 3 (position 1).

#include "platform/jtaglink/jtaglink_client.h"
#include "platform/sim/sdm/sim_sdm_device.h"
#include "support/sdm_builders.h"

constexpr const char* SDM_TEST_CABLE = "USB-Zapline [USB-0]";
constexpr uint32_t SDM_TEST_IDCODE = 0x0341A0DD;
constexpr uint32_t SDM_TEST_NEIGHBOUR_IDCODES[2] = {0x020F30DD, 0x02B150DD};
// JEDEC identifier of the flash on chip select 0.
constexpr uint32_t SDM_TEST_FLASH_ID = 0x0019BA20;

// Installs the world and returns its SDM (owned by the world). The flash on chip select 0 is
// qspi_bytes long.
SIM_SDM_DEVICE& sdm_install_test_world(uint64_t qspi_bytes = 256 * 1024);
// A client session on the test cable (the chain of hwl_find_hardware), null when it is missing.
HWL_CHAIN* sdm_open_test_chain();

// The test world on the virtual clock, with what the algorithm library works on: an element list
// that mirrors the chain, and the cable's chain, through which the library reaches the SDM's
// mailbox instructions. Test algorithms registered meanwhile are dropped at the end.
class SDM_CHAIN_FIXTURE {
public:
    explicit SDM_CHAIN_FIXTURE(uint64_t qspi_bytes = 256 * 1024);
    ~SDM_CHAIN_FIXTURE();
    SDM_CHAIN_FIXTURE(const SDM_CHAIN_FIXTURE&) = delete;
    SDM_CHAIN_FIXTURE& operator=(const SDM_CHAIN_FIXTURE&) = delete;

    SIM_SDM_DEVICE& sdm;
    SIM_SDM_STATE& state;
    SIM_SDM_MAILBOX& mailbox;
    SDM_ELEMENTS elements;
    HWL_CHAIN* chain = nullptr;
};
