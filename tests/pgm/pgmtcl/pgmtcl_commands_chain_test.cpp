// Tcl sessions on chains the SDM's mailbox cannot be reached through: a chain with a device that
// has no IDCODE, whose IR length a session has no way to learn, and an SDM device that stops
// answering. Each command fails saying why, and a mailbox that does not answer is named with the
// command the script sent.
#include "pgm/pgmtcl/pgmtcl_init.h"
#include "platform/corelib/corelib_general.h"
#include "platform/jtaglink/jtaglink_client.h"
#include "platform/sim/sdm/sim_sdm_device.h"
#include "platform/sim/sim_world.h"
#include "support/pgmtcl/tcl_test_interp.h"
#include "support/sim_worlds.h"
#include "support/text_search.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <string>

// Named, not anonymous: the folder's sources are built as one unit.
namespace pgmtcl_commands_chain {

constexpr const char* CABLE = "cable \"USB-Zapline [USB-0]\" pid=0x6001 features=0x1\n";
constexpr const char* AR5C10 = "device sram_fpga name=ar5c10 idcode=0x020B10DD ir=10\n";
constexpr const char* NOID = "device generic name=NOID ir=8\n";
constexpr const char* DAP = "device dummy name=DAP idcode=0x4BA00477 ir=4 idcode_instruction=0xE\n";
constexpr const char* TS1S40 = "device sdm name=ts1s40 idcode=0x0341A0DD ir=10";

class PgmtclCommandsChain : public ::testing::Test {
protected:
    void SetUp() override { gen_clock_set_virtual(true); }
    void TearDown() override
    {
        m_interp.reset();
        sim_install_world(std::make_unique<SIM_WORLD>());
    }

    // A new interpreter with the package, on a world of the cable and the lines; true when the
    // session on the device at the index (from 1) started.
    bool start(const std::string& lines, unsigned index)
    {
        m_interp.reset();
        sim_install_world_text(CABLE + lines);
        m_interp = std::make_unique<TCL_TEST_INTERP>();
        Pgmtcl_Init(m_interp->get());
        return eval(fmt::format("::pellwin::pgmtcl::pgmtcl_start_pct -cable USB-Zapline -device_index {}", index));
    }
    bool send(unsigned code) { return eval(fmt::format("::pellwin::pgmtcl::pgmtcl_send_command -cmd_code {:#x}", code)); }
    bool eval(const std::string& script) { return m_interp->eval(script) == TCL_OK; }
    std::string result() const { return m_interp->result(); }
    std::string error_code() const
    {
        const char* code = Tcl_GetVar(m_interp->get(), "errorCode", TCL_GLOBAL_ONLY);
        return code ? code : "";
    }
    static SIM_SDM_DEVICE& sdm(std::size_t place)
    {
        return dynamic_cast<SIM_SDM_DEVICE&>(sim_world().cable(0).chain().device(place));
    }

    std::unique_ptr<TCL_TEST_INTERP> m_interp;
};

// The session starts; every command then fails before the engine starts, naming the ID-less
// positions and that a session cannot give their ir=, and the SDM hears nothing.
TEST_F(PgmtclCommandsChain, EveryCommandOnAChainWithAnUnsizedIdlessDeviceNamesItsPosition)
{
    struct CASE {
        std::string lines;
        unsigned index;          // the SDM device's, as the session counts
        std::size_t sdm_place;   // in the model's chain, hidden TAPs counted
        const char* named;
    };
    const CASE cases[] = {
        {std::string(AR5C10) + NOID + DAP + TS1S40 + "\n", 3, 3, "the ID-less device at position 2 in the JTAG chain"},
        {std::string(TS1S40) + "\n" + NOID, 1, 0, "the ID-less device at position 2 in the JTAG chain"},
        {std::string(NOID) + NOID + TS1S40 + "\n", 3, 2,
         "the ID-less device at position 1 in the JTAG chain is unknown (so is that of the ID-less device at position 2)"},
    };
    for (const CASE& c : cases) {
        ASSERT_TRUE(start(c.lines, c.index)) << c.lines << result();
        for (const unsigned code : {0x12u, 0x10u}) {
            EXPECT_FALSE(send(code)) << c.lines;
            EXPECT_TRUE(contains(result(), c.named)) << c.lines << result();
            EXPECT_TRUE(contains(result(), "A Tcl session scans the chain with no chain description, so it cannot give"))
                << result();
            EXPECT_TRUE(contains(result(), fmt::format("no instruction reaches device {}; pgmrun engage", c.index)))
                << result();
            EXPECT_EQ(error_code(), "PGMTCL 209066");
        }
        EXPECT_TRUE(sdm(c.sdm_place).mailbox().command_log().empty()) << c.lines;
    }
}

// Once the JTAG client knows the ID-less device's length (a run in this process told it), a
// session started afterwards reaches the SDM past it.
TEST_F(PgmtclCommandsChain, ASessionReachesTheSdmOnceTheClientKnowsTheIdlessLength)
{
    ASSERT_TRUE(start(std::string(AR5C10) + NOID + DAP + TS1S40 + "\n", 3));
    HWL_HARDWARE cable{};
    ASSERT_EQ(hwl_find_hardware("USB-Zapline", &cable, 1000), HWL_OK);
    HWL_DEVICE definition{};
    definition.ir_length = 8;
    definition.name = "";
    ASSERT_EQ(hwl_define_device(cable.chain, 1, &definition), HWL_OK);
    ASSERT_TRUE(eval("::pellwin::pgmtcl::pgmtcl_start_pct -cable USB-Zapline -device_index 3")) << result();
    EXPECT_TRUE(send(0x12)) << result();
    EXPECT_TRUE(contains(result(), "{COMMAND 00000012}")) << result();
    EXPECT_EQ(sdm(3).mailbox().command_log(), std::vector<uint32_t>{0x12});
}

// A device that stops answering: the message names the command the script sent, whatever it is.
TEST_F(PgmtclCommandsChain, AnUnansweredCommandIsNamedByItsOwnCode)
{
    ASSERT_TRUE(start(std::string(TS1S40) + " stops_answering=2\n", 1)) << result();
    for (const unsigned code : {0x12u, 0x10u, 0x47u}) {
        EXPECT_FALSE(send(code));
        EXPECT_TRUE(contains(result(), fmt::format("Device did not respond to mailbox command {:#05x}", code)))
            << result();
    }
}

}  // namespace pgmtcl_commands_chain
