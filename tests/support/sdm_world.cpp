/*
 * Sets up a simulated cable with three devices, installs it as the current world and opens a
 * client chain on it. The fixture's constructor depends on the order: the world has to be
 * installed before the chain is looked up by cable name. Its destructor drops only the test
 * algorithms and leaves the world installed.
 */
#include "support/sdm_world.h"

#include "platform/corelib/corelib_general.h"
#include "platform/proglib/algo/pgmalgo.h"
#include "platform/sim/sim_world.h"

namespace {

SIM_DEVICE_DESCRIPTION description(const char* kind, const char* name, uint32_t idcode)
{
    SIM_DEVICE_DESCRIPTION s;
    s.kind = kind;
    s.name = name;
    s.idcode = idcode;
    s.ir_length = 10;
    return s;
}

} // namespace

SIM_SDM_DEVICE& sdm_install_test_world(uint64_t qspi_bytes)
{
    auto world = std::make_unique<SIM_WORLD>();
    SIM_CABLE& cable = world->add_cable(SDM_TEST_CABLE, 0x6001, HWL_FEATURE_JTAG);
    SIM_DEVICE_DESCRIPTION sdm_spec = description("sdm", "ts1s40", SDM_TEST_IDCODE);
    sdm_spec.options["qspi0_size"] = std::to_string(qspi_bytes);
    sdm_spec.options["qspi0_id"] = std::to_string(SDM_TEST_FLASH_ID);
    // The order of the add calls fixes the chain positions; the fixture's element list repeats it
    // and has to change with it.
    cable.chain().add(sim_create_device(description("generic", "ar5c10", SDM_TEST_NEIGHBOUR_IDCODES[0])));
    // The reference outlives the move below, which passes on ownership of the world without
    // relocating its devices.
    auto& sdm = static_cast<SIM_SDM_DEVICE&>(cable.chain().add(sim_create_device(sdm_spec)));
    cable.chain().add(sim_create_device(description("generic", "kq1a32", SDM_TEST_NEIGHBOUR_IDCODES[1])));
    sim_install_world(std::move(world));
    return sdm;
}

HWL_CHAIN* sdm_open_test_chain()
{
    HWL_HARDWARE hardware{};
    return hwl_find_hardware(SDM_TEST_CABLE, &hardware, 1000) == HWL_OK ? hardware.chain : nullptr;
}

// sdm is declared first and so initialised first, which state and mailbox rely on.
SDM_CHAIN_FIXTURE::SDM_CHAIN_FIXTURE(uint64_t qspi_bytes)
    : sdm(sdm_install_test_world(qspi_bytes)), state(sdm.state()), mailbox(sdm.mailbox()),
      elements({SDM_TEST_NEIGHBOUR_IDCODES[0], SDM_TEST_IDCODE, SDM_TEST_NEIGHBOUR_IDCODES[1]})
{
    gen_clock_set_virtual(true);
    chain = sdm_open_test_chain();
}

SDM_CHAIN_FIXTURE::~SDM_CHAIN_FIXTURE()
{
    PGMALGO::clear_test_algorithms();
}
