// Simulated worlds for tests: a fixture that installs a fresh world on the virtual clock, and small
// builders for the chains tests use most.
#pragma once

#include "platform/debughub/debughub_api.h"
#include "platform/jtaglink/jtaglink_client.h"
#include "platform/sim/sim_world.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// A device description in one expression: sim_spec("generic", "PART_A", 0x020B10DD, 10, {{"ps_bits", "1000"}}).
// Its IDCODE instruction is 0x059 (the device database's), or 0x006 for an IR shorter than 7 bits.
SIM_DEVICE_DESCRIPTION sim_spec(const std::string& kind, const std::string& name, uint32_t idcode, unsigned ir_length,
                         std::map<std::string, std::string> options = {});

// Adds a device of a registered kind to the cable's chain (TDI side first).
SIM_TAP_DEVICE& sim_add_device(SIM_CABLE& cable, const SIM_DEVICE_DESCRIPTION& description);

// The cable "USB-Zapline [USB-0]" (identifier 1) with three generic devices of IR lengths 10, 8, 6
// and IDCODEs 0x020B10DD, 0x020A10DD, 0x0341A0DD.
SIM_CABLE& sim_add_three_device_cable(SIM_WORLD& world);

// The device names of the embedded default world's first cable, from TDI (what a chain description
// of that world lists).
std::vector<std::string> sim_default_world_parts();

// Installs the world of a hardware description (the embedded default world's text, or a test's) and
// returns it; fails the test when the text is refused.
SIM_WORLD& sim_install_world_text(const std::string& text);

// What a test of runs on the simulated world sets up and takes down: the virtual clock and no
// settings before it; after it, no world (whichever the test installed) and no settings.
void sim_run_test_set_up();
void sim_run_test_tear_down();

// The fixture of such tests: BASE is ::testing::Test, or ::testing::TestWithParam<ROW> for a table.
// A test that installs its world, or sets more up, does so after this SetUp and takes its own down
// before this TearDown.
template <typename BASE = ::testing::Test>
class SIM_RUN_TEST : public BASE
{
protected:
    void SetUp() override { sim_run_test_set_up(); }
    void TearDown() override { sim_run_test_tear_down(); }
};

// Installs a new empty world on the virtual clock for each test and takes it down afterwards.
class SIM_WORLD_TEST : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    SIM_WORLD& world() { return *m_world; }
    // A session on cable 1 (fails the test when there is none).
    HWL_HARDWARE find_cable(unsigned long id = 1);

private:
    SIM_WORLD* m_world = nullptr;
};

class SIM_SRAM_FPGA;
// Configures a simulated SRAM FPGA with a good image of its length and starts it up, as a finished
// JTAG configuration would (its debug hub then answers).
void sim_configure_fpga(SIM_SRAM_FPGA& fpga);
// The cable "USB-Zapline [USB-0]" (identifier 1) with a generic device (0x020A10DD, IR 8) and the SRAM
// FPGA ar5c10 behind it, whose hub carries the given loop-back nodes (types 5, 6, ...: node n has
// type 5 + n, version 3, instance n). The FPGA is not configured.
SIM_SRAM_FPGA& sim_add_hub_cable(SIM_WORLD& world, unsigned loopback_nodes);

class SIM_HUB_NODE;
// Installs the world of "USB-Zapline [USB-0]" with the SRAM FPGA ar5c10 whose debug hub carries the
// node of `node_line` (a hardware description line), configures the FPGA so that its hub answers,
// and opens the hub and that node through the debug-hub client (the caller closes the hub). The
// node's model; the test fails when the line is refused.
SIM_HUB_NODE& sim_install_hub_node(const std::string& node_line, DHUB_HUB& hub, DHUB_NODE& node);

class SIM_SPARSE_MEMORY;
// What a memory kept sparse holds, for comparing it whole: the address and bytes of each written
// page that is not blank. Equal texts, equal contents; a 16 MiB flash costs the pages an image
// landed in, not 16 MiB.
std::string sim_written_pages_text(const SIM_SPARSE_MEMORY& memory);
