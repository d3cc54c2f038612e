// The partial-reconfiguration IP node through the debug-hub client, from a hardware description:
// its hub record, the status word, and frames driven by hand (request, data, PR_DONE, end of data,
// reset), checked against the region it loads.
#include "platform/debughub/debughub_api.h"
#include "platform/sim/models/sim_fpga.h"
#include "platform/sim/models/sim_pr_ip_node.h"
#include "support/pr_bitstream_builder.h"
#include "support/sim_worlds.h"

#include <gtest/gtest.h>

namespace {

// Status bits, as the IP's users read them.
constexpr uint32_t PR_ERROR = 1u << 1;
constexpr uint32_t PR_DONE = 1u << 2;
// 0x38 is bits 3, 4 and 5, so it already contains FREEZE; a masked comparison with READY also
// demands the freeze.
constexpr uint32_t READY = 0x38;       // PR_READY, FREEZE, READY_FOR_PR_DATA
constexpr uint32_t IDLE = 1u << 6;
constexpr uint32_t FREEZE = 1u << 4;
constexpr uint32_t PR_DONE_REG = 1u << 12;
constexpr uint32_t INTERNAL_HOST = 1u << 13;
constexpr uint32_t ENHANCED = 1u << 15;

class SimPrIpNodeTest : public SIM_WORLD_TEST
{
protected:
    // Fills m_hub and m_node, which the helpers below use, so it has to run before them. A line
    // describing another kind of node makes the reference cast throw std::bad_cast.
    SIM_PR_IP_NODE& install(const std::string& node_line)
    {
        return dynamic_cast<SIM_PR_IP_NODE&>(sim_install_hub_node(node_line, m_hub, m_node));
    }
    void TearDown() override
    {
        // A zero handle means no hub is open, either because nothing was installed or because the
        // test closed it itself.
        if (m_hub)
            dhub_hub_close(m_hub);
        SIM_WORLD_TEST::TearDown();
    }

    void ir(unsigned long instruction) { EXPECT_EQ(DHUB_OK, dhub_node_access_ir(m_node, instruction, nullptr, 0)); }
    // Selects instruction 7 and shifts the status out, lowest bit first. The default 17 bits need
    // three bytes, with bit 16 arriving as bit 0 of tdo[2].
    uint32_t status(unsigned bits = 17)
    {
        ir(7);
        unsigned char tdo[3] = {};
        EXPECT_EQ(DHUB_OK, dhub_node_access_dr(m_node, bits, nullptr, tdo));
        return uint32_t(tdo[0]) | uint32_t(tdo[1]) << 8 | uint32_t(tdo[2]) << 16;
    }
    void send(const std::vector<uint16_t>& words)
    {
        // The instruction is selected once and stays in force while each word goes through its own
        // 16-bit data shift, low byte first: 0x1234 is sent as 0x34, 0x12.
        ir(5);
        for (uint16_t word : words)
        {
            const unsigned char tdi[2] = {static_cast<unsigned char>(word), static_cast<unsigned char>(word >> 8)};
            // A failed assertion here leaves send() only; the calling test carries on.
            ASSERT_EQ(DHUB_OK, dhub_node_access_dr(m_node, 16, tdi, nullptr));
        }
    }
    void idle(unsigned long clocks) { EXPECT_EQ(DHUB_OK, dhub_node_rti(m_node, clocks)); }

    DHUB_HUB m_hub = 0;
    DHUB_NODE m_node = 0;
};

TEST_F(SimPrIpNodeTest, HubRecordAndStatusFollowTheDescription)
{
    install("node pr_ip type=113 version=1 internal_host=1 enhanced=1");
    DHUB_NODE_INFO info{};
    ASSERT_EQ(DHUB_OK, dhub_hub_get_node_info(m_hub, 0, &info));
    EXPECT_EQ(110u, info.manufacturer);
    // The description's type=113 is the character code of 'q'.
    EXPECT_EQ(unsigned('q'), info.node_type);
    EXPECT_EQ(1u, info.version);
    // Version 1 has a 15-bit status: no enhanced-decompression or FIFO bits.
    const uint32_t s = status(15);
    // ENHANCED is in the mask but not in the expected value: the line sets enhanced=1, yet bit 15
    // lies outside a 15-bit shift.
    EXPECT_EQ(IDLE | INTERNAL_HOST, s & (IDLE | FREEZE | INTERNAL_HOST | ENHANCED));
    EXPECT_EQ(0u, s >> 15);
}

TEST_F(SimPrIpNodeTest, AFrameLoadsItsRegionAndEndOfDataUnfreezes)
{
    SIM_PR_IP_NODE& node = install("node pr_ip type=113 version=2 regions=2");
    PGMTEST_PR_FRAME frame;
    frame.region = 1;
    frame.persona = pgmtest_pr_persona(1, 30);

    // Instruction 3 makes the request, which has to come before any data.
    ir(3);
    EXPECT_EQ(READY, status() & (READY | IDLE));
    send(pgmtest_pr_frame(frame));
    // PR_ERROR is in the mask only, so the comparison also proves that no error was raised.
    EXPECT_EQ(PR_DONE | PR_DONE_REG, status() & (PR_DONE | PR_DONE_REG | PR_ERROR));
    // The finished frame leaves the region frozen; it takes the end of data, instruction 6, to
    // release it and return to idle.
    EXPECT_EQ(FREEZE, status() & (FREEZE | IDLE));
    ir(6);
    EXPECT_EQ(IDLE, status() & (FREEZE | IDLE));
    EXPECT_EQ(frame.persona, node.region(1));
    EXPECT_TRUE(node.region(0).empty());
}

TEST_F(SimPrIpNodeTest, DataWithoutARequestIsAPrErrorThatAResetClears)
{
    SIM_PR_IP_NODE& node = install("node pr_ip type=113 version=2 resets_needed=2");
    // No instruction 3 came first, so even a single word raises the error.
    send({0x1234});
    EXPECT_NE(0u, status() & PR_ERROR);
    // Instruction 4 starts a reset and the idle clocks give it time to run. With resets_needed=2
    // the first round still leaves FREEZE set and IDLE clear.
    ir(4);
    idle(5000);
    EXPECT_EQ(FREEZE, status() & (FREEZE | IDLE)) << "the first reset is not enough";
    ir(4);
    idle(5000);
    EXPECT_EQ(IDLE, status() & (FREEZE | IDLE | PR_ERROR));
    EXPECT_EQ(2u, node.reset_attempts());
}

TEST_F(SimPrIpNodeTest, ADoubleCycleNeedsTheIdleGapBetweenItsFrames)
{
    for (const bool gap : {true, false})
    {
        SCOPED_TRACE(gap ? "with the gap" : "without the gap");
        SIM_PR_IP_NODE& node = install("node pr_ip type=113 version=2 regions=2");
        PGMTEST_PR_FRAME first, second;
        first.persona = pgmtest_pr_persona(2, 20);
        second.region = 1;
        second.persona = pgmtest_pr_persona(3, 20);
        // Instruction 2 goes before the request, and the one request then covers both frames.
        ir(2);
        ir(3);
        send(pgmtest_pr_frame(first));
        if (gap)
            idle(5000);
        send(pgmtest_pr_frame(second));
        // Both frames count as done with or without the gap, so this number cannot tell the two
        // cases apart; the status and the contents of region 1 do.
        EXPECT_EQ(2u, node.pr_done_count());
        EXPECT_EQ(gap ? PR_DONE_REG : PR_ERROR, status() & (PR_DONE_REG | PR_ERROR));
        EXPECT_EQ(gap, node.region(1) == second.persona);
        // The next pass overwrites m_hub, so this pass closes its own hub. Zeroing the handle
        // keeps TearDown from closing it a second time.
        dhub_hub_close(m_hub);
        m_hub = 0;
    }
}

} // namespace
