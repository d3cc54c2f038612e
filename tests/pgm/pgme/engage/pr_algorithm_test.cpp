// Partial reconfiguration through engage: a running ar5c10 whose debug hub carries the simulated PR
// IP takes a partial bitstream into one of its regions; the IP's answers (CRC and PR errors, an
// incompatible bitstream, a stale IP that needs resets, a node another client holds) reach the user
// as messages, and the node is always given back.
#include "engage_fixture.h"

#include "pgm/pgme/pgme_jtag.h"
#include "pgm/pgme/pgme_pr_algorithm.h"
#include "platform/debughub/debughub_api.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/sim/models/sim_pr_ip_node.h"
#include "platform/sim/sdm/sim_sdm_device.h"
#include "support/pr_bitstream_builder.h"
#include "support/sdm_builders.h"
#include "support/sim_worlds.h"

namespace
{
constexpr unsigned PR_STARTED = 12898;
constexpr unsigned PR_STATUS = 12895;
constexpr unsigned PR_ERROR = 12897;
constexpr unsigned PR_NOT_IN_CHAIN = 12896;
constexpr unsigned PR_TIMEOUT = 12872;
constexpr unsigned CHAIN_IN_USE = 209035;
constexpr unsigned UNKNOWN_HARDWARE = 209036;
// The messages number devices from 1 while pr_element numbers positions from 0, so an element at
// position 0 is reported as device index 1.
const std::string PR_FAILED_TEXT = "Failed to perform Partial Reconfiguration operation at device index 1";
const std::string PR_SUCCEEDED_TEXT = "Successfully performed Partial Reconfiguration operation at device index 1";

// Fixture for runs against a simulated PR IP. A test first calls running_fpga to build the world
// and get the node, then pr_element to add a chain element for it, then engage. The node shows
// what arrived in hardware, and m_posted shows what the user was told.
class PrAlgorithmTest : public ENGAGE_TEST
{
protected:
    // A configured ar5c10 whose hub carries a PR IP with these options; a chain of one element for
    // it that asks for partial reconfiguration from `file` (ops: its own operation mask).
    SIM_PR_IP_NODE& running_fpga(std::map<std::string, std::string> options = {}, unsigned version = 2)
    {
        // The device has to be configured before the node is added, because the tests stand for a
        // design already running with the PR IP inside it. The returned reference belongs to this
        // world's hub, so it must not be used after another install or a TearDown.
        install({"ar5c10"});
        sim_configure_fpga(fpga(0));
        SIM_HUB_NODE_DESCRIPTION node;
        node.kind = "pr_ip";
        node.type = SIM_PR_IP_NODE::TYPE;
        node.version = version;
        node.options = std::move(options);
        EXPECT_TRUE(fpga(0).debug_hub()->add_node(sim_create_hub_node(node)));
        return static_cast<SIM_PR_IP_NODE&>(fpga(0).debug_hub()->node(0));
    }

    // The chain holds plain pointers and m_elements owns the objects, so clearing m_chain between
    // runs frees nothing. The returned reference stays valid as m_elements grows, since each
    // element has its own allocation.
    PGM_CHAIN_ELEMENT& pr_element(const std::string& file, unsigned pr_ops = PGM_OP_PROGRAM)
    {
        auto element = std::make_unique<PGM_CHAIN_ELEMENT>(ZOZ_EZIICE_INDEX::lookup_device(std::string("ar5c10")));
        // The position is the chain length before the push: 0 for the first element, 1 for the
        // second. Clearing m_chain therefore starts the numbering again.
        element->set_position(unsigned(m_chain.size()));
        // Only the PR path and PR mask are set here, so the element asks for a region and names no
        // full design to program first.
        element->setup().pr_path = FIO_PATH(file);
        element->setup().pr_operation_mask = pr_ops;
        m_chain.push_back(element.get());
        m_elements.push_back(std::move(element));
        return *m_elements.back();
    }

    std::string pr_file(const std::vector<uint16_t>& words, std::vector<uint8_t> tail = {})
    {
        // The tail lets a test end the file in the middle of a 16-bit word, which whole words
        // alone can't do. The counter gives each call its own file name, so a later stream doesn't
        // overwrite an earlier one.
        std::vector<uint8_t> bytes = pgmtest_pr_bytes(words);
        bytes.insert(bytes.end(), tail.begin(), tail.end());
        const std::string path = m_dir.file("region" + std::to_string(++m_files) + ".rbf");
        EXPECT_TRUE(pgmtest_write_bytes(path, bytes));
        return path;
    }

    // Searches for part of the text as well as the id, because many different messages go out
    // under PR_STATUS and PR_ERROR and the id alone would not tell them apart.
    bool posted(unsigned id, const std::string& text) const
    {
        return std::any_of(m_posted.begin(), m_posted.end(),
                           [&](const MSG_RECORD& r) { return r.id == id && r.text.find(text) != std::string::npos; });
    }

    // Another client of the debug hub opens the device's hub and takes the PR IP's lock; the error of
    // the lock call.
    int lock_as_another_client(DHUB_HUB& hub)
    {
        // Goes through the public debug hub calls, from cable name to device to hub to node, as a
        // separate program would. The hub is left open on return so that the lock lasts; the
        // caller must close it.
        const char* name = nullptr;
        unsigned count = 0;
        const char* const* names = nullptr;
        DHUB_NODE node = 0;
        EXPECT_EQ(dhub_get_hardware_name(int(m_cable_id), &name), 0);
        EXPECT_EQ(dhub_get_device(name, &count, &names), 0);
        EXPECT_EQ(dhub_hub_open(name, names[0], &hub), 0);
        EXPECT_EQ(dhub_node_open(hub, 0, &node), 0);
        return dhub_node_lock_manual(node, 0);
    }

    // Another client can lock the node: the run gave it back.
    void expect_node_free()
    {
        // Getting the lock proves that the run released it. The test's own hub is closed before
        // expect_nothing_held, so that its own lock is not mistaken for something the run left
        // behind.
        DHUB_HUB hub = 0;
        EXPECT_EQ(lock_as_another_client(hub), 0) << "the PR IP is still locked";
        dhub_hub_close(hub);
        expect_nothing_held();
    }

    unsigned m_files = 0;
};

// Builds a frame whose persona depends on the seed, so frames with different seeds can be told
// apart in the regions. Tests change the other fields, such as corrupt or base, on the returned
// copy.
PGMTEST_PR_FRAME frame(unsigned seed, std::size_t words = 200, uint16_t region = 0)
{
    PGMTEST_PR_FRAME f;
    f.persona = pgmtest_pr_persona(seed, words);
    f.region = region;
    return f;
}

TEST_F(PrAlgorithmTest, ReconfiguresARegionThroughThePrIp)
{
    SIM_PR_IP_NODE& ip = running_fpga();
    const PGMTEST_PR_FRAME f = frame(7, 500);
    const std::vector<uint16_t> words = pgmtest_pr_frame(f);
    pr_element(pr_file(words));

    EXPECT_TRUE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(text_of(PR_STARTED), "Performing Partial Reconfiguration at device index 1");
    EXPECT_TRUE(posted(PR_STATUS, "Detected PR IP is configured as External Host"));
    EXPECT_TRUE(posted(PR_STATUS, "Detected PR_DONE goes high during operation"));
    EXPECT_TRUE(posted(PR_STATUS, PR_SUCCEEDED_TEXT));
    EXPECT_EQ(count(PR_ERROR), 0u);
    // The region holds only the persona, while received_words is compared with the whole stream
    // including its framing. Together they show that nothing was lost, added or reordered on the
    // way and that the IP accepted it.
    EXPECT_EQ(ip.region(0), f.persona);
    EXPECT_EQ(ip.received_words(), words);
    EXPECT_FALSE(ip.double_cycle());
    EXPECT_EQ(ip.reset_attempts(), 0u);
    EXPECT_TRUE(m_elements[0]->get_pr_ip_present());
    EXPECT_EQ(s_progress.back(), 100u);
    expect_node_free();
}

TEST_F(PrAlgorithmTest, AnInternalHostIsNamed)
{
    running_fpga({{"internal_host", "1"}}, 1);
    pr_element(pr_file(pgmtest_pr_frame(frame(1))));
    EXPECT_TRUE(engage(PGM_MODE_JTAG));
    EXPECT_TRUE(posted(PR_STATUS, "Detected PR IP is configured as Internal Host"));
}

TEST_F(PrAlgorithmTest, APaddedLastWordReadsAsZero)
{
    SIM_PR_IP_NODE& ip = running_fpga();
    std::vector<uint16_t> words = pgmtest_pr_frame(frame(3, 40));
    // The extra byte makes the file an odd number of bytes. It becomes the low half of one more
    // word and the missing high half reads as zero, so 0xA5 arrives as 0x00A5 after the complete
    // frame.
    pr_element(pr_file(words, {0xA5}));
    EXPECT_TRUE(engage(PGM_MODE_JTAG));
    words.push_back(0x00A5);
    EXPECT_EQ(ip.received_words(), words);
}

TEST_F(PrAlgorithmTest, FailedFramesReportWhatTheIpSaw)
{
    struct CASE
    {
        const char* name;
        PGMTEST_PR_FRAME frame;
        const char* message;
    };
    // Each frame differs from a good one in a single respect: a damaged CRC, a base other than the
    // running design's, or region 3, which the IP with default options does not have. Each must
    // lead to its own message.
    PGMTEST_PR_FRAME corrupt = frame(4), foreign = frame(5), no_region = frame(6, 200, 3);
    corrupt.corrupt = true;
    foreign.base = 0x1111;
    const CASE cases[] = {
        {"crc", corrupt, "Detected CRC_ERROR goes high during operation"},
        {"incompatible", foreign, "Detected incompatible PR bitstream during operation"},
        {"pr error", no_region, "Detected PR_ERROR goes high during operation"},
    };
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(c.name);
        TearDown();
        // Every case needs a new world, since the reset count and region contents are checked from
        // zero. The node reference of the previous round is dead after this.
        SetUp();
        // An element left over from the previous round would put the new one at position 1, and
        // the chain would then be longer than the cable's one device.
        m_chain.clear();
        SIM_PR_IP_NODE& ip = running_fpga();
        pr_element(pr_file(pgmtest_pr_frame(c.frame)));
        EXPECT_FALSE(engage(PGM_MODE_JTAG));
        EXPECT_TRUE(posted(PR_ERROR, c.message));
        EXPECT_TRUE(posted(PR_ERROR, PR_FAILED_TEXT));
        EXPECT_TRUE(ip.region(c.frame.region).empty());
        // The failed IP was reset and is idle again.
        EXPECT_EQ(ip.reset_attempts(), 1u);
        EXPECT_TRUE(pgme_pr_status::is_idle(ip.status()));
        expect_node_free();
    }
}

TEST_F(PrAlgorithmTest, AnErrorSeenAtAStatusPointStopsTheStream)
{
    // Two regions are needed so that the second frame is valid by itself. If region 1 stays empty,
    // it is because the stream stopped and not because the frame was refused.
    SIM_PR_IP_NODE& ip = running_fpga({{"regions", "2"}});
    PGMTEST_PR_FRAME bad = frame(20, 300, 0);
    bad.corrupt = true;
    const std::vector<uint16_t> words = pgmtest_pr_frames({bad, frame(21, 300, 1)});
    pr_element(pr_file(words));
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    // The status points fall every tenth of the stream: the second frame is cut short.
    EXPECT_GT(ip.received_words().size(), pgmtest_pr_frame(bad).size());
    // The error appears once the first frame is through, and the next status point is at most a
    // tenth of the stream later. With two frames of equal length that is a fifth of a frame, so at
    // least four fifths of the second is never sent.
    EXPECT_LE(ip.received_words().size(), pgmtest_pr_frame(bad).size() + words.size() / 10);
    EXPECT_TRUE(posted(PR_ERROR, "Detected CRC_ERROR goes high during operation"));
    EXPECT_TRUE(posted(PR_ERROR, PR_FAILED_TEXT));
    EXPECT_TRUE(ip.region(1).empty());
}

TEST_F(PrAlgorithmTest, TwoPrDoneInstructionsMakeADoubleCycle)
{
    for (const bool compressed_done : {false, true})
    {
        SCOPED_TRACE(compressed_done ? "compressed PR_DONE" : "plain PR_DONE");
        TearDown();
        SetUp();
        m_chain.clear();
        SIM_PR_IP_NODE& ip = running_fpga({{"regions", "2"}});
        PGMTEST_PR_FRAME first = frame(8, 300, 0), second = frame(9, 300, 1);
        // Both frames use the same form of PR_DONE in each round, because the form decides how far
        // behind the instruction the pause is placed.
        first.compressed_pr_done = second.compressed_pr_done = compressed_done;
        pr_element(pr_file(pgmtest_pr_frames({first, second})));

        EXPECT_TRUE(engage(PGM_MODE_JTAG));
        EXPECT_TRUE(posted(PR_STATUS, "Found 2 PR_DONE instructions in the specified bitstream"));
        EXPECT_TRUE(posted(PR_STATUS, "Configuring Partial Reconfiguration IP to handle double PR cycle"));
        EXPECT_TRUE(ip.double_cycle());
        EXPECT_EQ(ip.pr_done_count(), 2u);
        // The pause comes 15 (plain) or 8 (compressed) words after the first PR_DONE's start.
        const long first_done = long(pgmtest_pr_frame(first).size()) - (compressed_done ? 7 : 14);
        // The plain instruction is 14 words long and the compressed one 7, each ending its frame.
        // The sums are size - 14 + 15 and size - 7 + 8, so in both forms the pause is reported at
        // the first frame's word count plus one.
        EXPECT_EQ(ip.gap_after_word(), first_done + (compressed_done ? 8 : 15));
        EXPECT_EQ(ip.region(0), first.persona);
        EXPECT_EQ(ip.region(1), second.persona);
    }
}

TEST_F(PrAlgorithmTest, ThreePrDoneInstructionsGetNoDoubleCycle)
{
    SIM_PR_IP_NODE& ip = running_fpga({{"regions", "3"}});
    pr_element(pr_file(pgmtest_pr_frames({frame(1, 50, 0), frame(2, 50, 1), frame(3, 50, 2)})));
    // The result of the run is left unchecked on purpose of scope: only the choice of a single or
    // double cycle matters here. The counter accepts exactly two instructions, so three are
    // treated like one.
    engage(PGM_MODE_JTAG);
    EXPECT_FALSE(ip.double_cycle());
    EXPECT_FALSE(posted(PR_STATUS, "Configuring Partial Reconfiguration IP to handle double PR cycle"));
}

TEST_F(PrAlgorithmTest, TheDoubleCycleSettingPausesAfterWordZeroAndWaitsForASecondPrDone)
{
    // The setting forces the double cycle even though the stream has a single PR_DONE. The IP sees
    // that one, as the count below shows, but the run waits for a second that never comes and so
    // fails.
    cfg_set_on("pgme_pr_double_cycle", true);
    SIM_PR_IP_NODE& ip = running_fpga();
    const PGMTEST_PR_FRAME only = frame(10, 100);
    pr_element(pr_file(pgmtest_pr_frame(only)));
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_TRUE(ip.double_cycle());
    EXPECT_EQ(ip.pr_done_count(), 1u);
    EXPECT_TRUE(posted(PR_ERROR, "Timed out waiting for PR_DONE."));
    EXPECT_TRUE(posted(PR_ERROR, "PR_DONE did not go high at the end of the PR operation"));
    EXPECT_TRUE(posted(PR_ERROR, PR_FAILED_TEXT));
    expect_node_free();
}

TEST_F(PrAlgorithmTest, EnhancedCompressedStreamsNeedTheIpsDecompression)
{
    PGMTEST_PR_FRAME compressed = frame(11, 200);
    compressed.enhanced_compressed = true;
    const std::vector<uint16_t> words = pgmtest_pr_frame(compressed);

    // Version 1: refused before any data, then the end of data, the final status and a reset.
    SIM_PR_IP_NODE& old_ip = running_fpga({{"enhanced", "1"}}, 1);
    // The IP has its decompression option set, yet its version 1 still gets the bitstream refused.
    // The received words stay empty because the check comes before the first data word.
    pr_element(pr_file(words));
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_TRUE(posted(PR_ERROR, "This bitstream is enhanced compressed, but enhanced decompression isn't enabled in the PR IP."));
    EXPECT_TRUE(posted(PR_ERROR, "PR_DONE did not go high at the end of the PR operation"));
    EXPECT_TRUE(posted(PR_ERROR, PR_FAILED_TEXT));
    EXPECT_TRUE(old_ip.received_words().empty());
    EXPECT_EQ(old_ip.reset_attempts(), 1u);

    // A later IP with decompression and a slow FIFO takes it.
    TearDown();
    SetUp();
    m_chain.clear();
    SIM_PR_IP_NODE& ip = running_fpga({{"enhanced", "1"}, {"fifo_clocks", "1500"}});
    // The same words that were refused above are sent again, so only the IP differs between the
    // two halves. The region must end up with the persona in its uncompressed form.
    pr_element(pr_file(words));
    EXPECT_TRUE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(ip.region(0), compressed.persona);
}

TEST_F(PrAlgorithmTest, AStaleIpIsResetBeforeTheTransfer)
{
    SIM_PR_IP_NODE& ip = running_fpga({{"stale", "1"}, {"resets_needed", "3"}, {"ready_clocks", "12000"}});
    const PGMTEST_PR_FRAME f = frame(12);
    pr_element(pr_file(pgmtest_pr_frame(f)));
    EXPECT_TRUE(engage(PGM_MODE_JTAG));
    // Three attempts are within the limit of eight. The exact count also shows that resetting
    // stops as soon as it works and that a successful transfer adds no further reset at the end.
    EXPECT_EQ(ip.reset_attempts(), 3u);
    EXPECT_EQ(ip.region(0), f.persona);
}

TEST_F(PrAlgorithmTest, AnIpThatCannotBeResetFailsAfterEightAttempts)
{
    // A hundred needed resets is far beyond what a run tries, so every attempt fails and the limit
    // itself is what ends each series.
    SIM_PR_IP_NODE& ip = running_fpga({{"stale", "1"}, {"resets_needed", "100"}});
    pr_element(pr_file(pgmtest_pr_frame(frame(13))));
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_TRUE(posted(PR_ERROR, "Can't reset the PR IP. This issue occured because the design was corrupted by an "
                                 "incompatible PR bitstream in the previous PR operation. You must reconfigure the "
                                 "device with a good design."));
    EXPECT_TRUE(posted(PR_ERROR, PR_FAILED_TEXT));
    EXPECT_TRUE(ip.received_words().empty());
    // Eight before the transfer, eight more after the end of data.
    EXPECT_EQ(ip.reset_attempts(), 16u);
    expect_node_free();
}

TEST_F(PrAlgorithmTest, AnIpThatNeverGetsReadyTimesOut)
{
    SIM_PR_IP_NODE& ip = running_fpga({{"never_ready", "1"}});
    m_world->cable(0).set_parameter("JtagClock", 100000);
    pr_element(pr_file(pgmtest_pr_frame(frame(14))));
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(count(PR_TIMEOUT), 1u);
    EXPECT_TRUE(posted(PR_ERROR, PR_FAILED_TEXT));
    EXPECT_TRUE(ip.received_words().empty());
}

TEST_F(PrAlgorithmTest, ARequestThatCannotBeLoadedStillResetsTheIp)
{
    SIM_PR_IP_NODE& ip = running_fpga();
    pr_element(pr_file(pgmtest_pr_frame(frame(19))));
    // Node instructions loaded on a fresh IP: status (init), first status, status, begin, request.
    constexpr unsigned REQUEST_LOAD = 5;
    // The number picks out the fifth instruction load, so it depends on the order listed above. If
    // a load is added or removed before the request, REQUEST_LOAD must change with it, or the
    // error hits another step.
    m_world->inject_error("dhub_node_access_ir", REQUEST_LOAD, DHUB_ERR_JTAG);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_TRUE(posted(PR_ERROR, PR_FAILED_TEXT));
    EXPECT_EQ(ip.requests(), 0u);
    EXPECT_TRUE(ip.received_words().empty());
    // Only a lower bound is checked, since the point is that the IP is reset at all after a
    // request that never reached it.
    EXPECT_GE(ip.reset_attempts(), 1u);
    expect_node_free();
}

TEST_F(PrAlgorithmTest, ANodeAnotherClientHoldsFailsInitWithTheHubsMessage)
{
    SIM_PR_IP_NODE& ip = running_fpga();
    pr_element(pr_file(pgmtest_pr_frame(frame(15))));
    DHUB_HUB hub = 0;
    // This must be an ASSERT: without the other client's lock the run would simply succeed and the
    // checks below would mean nothing.
    ASSERT_EQ(lock_as_another_client(hub), 0);

    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(count(CHAIN_IN_USE), 1u);
    EXPECT_EQ(count(PR_STARTED), 0u);
    EXPECT_EQ(ip.requests(), 0u);
    // The other client has to let go first, because expect_node_free takes the same lock itself.
    dhub_hub_close(hub);
    expect_node_free();
}

TEST_F(PrAlgorithmTest, UnreadableOrEmptyFilesAreReportedAsCorrupted)
{
    running_fpga();
    const std::string empty = m_dir.file("empty.rbf");
    ASSERT_TRUE(pgmtest_write_bytes(empty, {}));
    // Both files fail under the same message, whether the file can't be opened or has no bytes.
    // The loop reuses one world, so the second round also depends on the first having given the
    // node back.
    for (const std::string& path : {m_dir.file("missing.rbf"), empty})
    {
        SCOPED_TRACE(path);
        m_chain.clear();
        pr_element(path);
        EXPECT_FALSE(engage(PGM_MODE_JTAG));
        EXPECT_EQ(text_of(CORRUPTED_FILE), "File " + path + " is corrupted.");
        EXPECT_TRUE(posted(PR_ERROR, PR_FAILED_TEXT));
    }
    expect_node_free();
}

TEST_F(PrAlgorithmTest, OnlyExactPrRequestsInModeTwoAreRun)
{
    SIM_PR_IP_NODE& ip = running_fpga();
    const std::string file = pr_file(pgmtest_pr_frame(frame(16)));
    // Verifying a region is not served: the run says so rather than succeed.
    pr_element(file, PGM_OP_PROGRAM | PGM_OP_VERIFY);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(count(PR_STARTED), 0u);
    EXPECT_EQ(count(24306), 1u);

    m_chain.clear();
    // The same file with the plain program mask would run in JTAG mode. Here only the mode
    // differs, so the absence of a request to the IP is due to the mode.
    pr_element(file);
    engage(PGM_MODE_JTAG_SOCKET);
    EXPECT_EQ(count(PR_STARTED), 0u);
    EXPECT_EQ(ip.requests(), 0u);
}

TEST_F(PrAlgorithmTest, InitReportsAnUnknownCableAndAChainThatDoesNotMatch)
{
    running_fpga();
    PGM_CHAIN_ELEMENT& element = pr_element(pr_file(pgmtest_pr_frame(frame(17))));
    auto jtag_chain = std::make_unique<PGME_JTAG_CHAIN>(&m_chain, nullptr);

    // The algorithm is built and called directly, without engage, so that init's own checks are
    // reached. 4711 is an id that no installed cable has.
    PGME_PR_ALGORITHM unknown(m_programmer.get(), jtag_chain.get(), m_programmer->get_chain_id(), 4711);
    EXPECT_FALSE(unknown.init(0));
    EXPECT_EQ(count(UNKNOWN_HARDWARE), 1u);

    // Two elements for a cable of one device.
    m_posted.clear();
    // Reuses the first element's file for a second one at position 1. A new PGME_JTAG_CHAIN is
    // then built over the longer chain.
    pr_element(element.get_pr_path().text());
    auto longer = std::make_unique<PGME_JTAG_CHAIN>(&m_chain, nullptr);
    PGME_PR_ALGORITHM mismatch(m_programmer.get(), longer.get(), m_programmer->get_chain_id(), int(m_cable_id));
    EXPECT_FALSE(mismatch.init(0));
    EXPECT_EQ(count(PR_NOT_IN_CHAIN), 1u);
    mismatch.end(0);
}

// A run that asks only for regions has had no other algorithm compare the chain: the PR collector
// does, so a chain of another length ends the run as a failed one before any PR IP is looked for.
TEST_F(PrAlgorithmTest, AChainOfAnotherLengthFailsTheRunBeforeThePrIpIsLookedFor)
{
    running_fpga();
    const std::string file = pr_file(pgmtest_pr_frame(frame(19)));
    pr_element(file);
    pr_element(file);
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(count(209031), 1u);
    // In contrast to calling init directly, the mismatch is found here before the algorithm
    // starts, so its own PR_NOT_IN_CHAIN message must not appear as well.
    EXPECT_EQ(count(PR_NOT_IN_CHAIN), 0u);
    EXPECT_EQ(count(PR_STARTED), 0u);
    EXPECT_EQ(count(209012), 1u);
    EXPECT_EQ(count(24306), 0u);
    expect_nothing_held();
}

TEST_F(PrAlgorithmTest, ADeviceWithoutThePrIpIsRefused)
{
    // The device is configured as in running_fpga, but no node is added to its hub. The missing IP
    // is reported under the same id as a chain that doesn't match. With no node to lock, the end
    // checks only that nothing is held.
    install({"ar5c10"});
    sim_configure_fpga(fpga(0));
    pr_element(pr_file(pgmtest_pr_frame(frame(18))));
    EXPECT_FALSE(engage(PGM_MODE_JTAG));
    EXPECT_EQ(count(PR_NOT_IN_CHAIN), 1u);
    EXPECT_EQ(count(PR_STARTED), 0u);
    expect_nothing_held();
}

TEST_F(PrAlgorithmTest, AnSdmDevicesRegionGoesThroughTheSdmAndIsNotCollected)
{
    install_kinds({{"ts1s40", "sdm"}});
    PGMTEST_PROGRAMMING_FILE design;
    design.kind = PGMIO_CONTAINER_SOF;
    design.device = "ts1s40";
    // The design id 0x5A17 and region 0 are repeated in the partial bitstream below, which ties
    // the two together; the design declares one region for it.
    design.config = sdm_build_design(8192, {.design_id = 0x5A17, .regions = 1});
    ASSERT_TRUE(design.write(m_dir.file("sdm.sof")));
    const std::vector<uint8_t> persona = {0x19, 0x1A, 0x1B};
    const std::string region = m_dir.file("sdm_region.rbf");
    ASSERT_TRUE(pgmtest_write_bytes(region, sdm_build_partial(0x5A17, 0, persona)));
    // As a chain description gives it.
    std::vector<PGM_CHAIN_ELEMENT*> read;
    PGM_PROGRAMMING_MODE mode = PGM_MODE_JTAG;
    unsigned long value = 0;
    ASSERT_TRUE(PGMIO_CDF::parse_text("PGMCDF 1\nmode JTAG\ndevice ts1s40 ops=0x1 file=\"" + m_dir.file("sdm.sof") +
                                          "\" pr_file=\"" + region + "\" pr_ops=0x1\n",
                                      "test.cdf", mode, read, value, nullptr, true));
    // The parser hands back plain pointers, so the element is put into m_elements to be owned and
    // freed. m_chain then refers to the same object.
    m_elements.emplace_back(read.at(0));
    m_chain = read;

    EXPECT_TRUE(engage(PGM_MODE_JTAG));
    // The design, then the region's bitstream, each streamed to the SDM.
    const SIM_SDM_STATE& sdm = dynamic_cast<SIM_SDM_DEVICE&>(m_world->cable(0).chain().device(0)).state();
    // One configuration means that the region's bitstream was not counted as a second full design.
    // PR_STARTED stays at zero because the PR IP algorithm has no part in this run.
    EXPECT_EQ(sdm.configurations, 1u);
    EXPECT_EQ(sdm.regions.at(0), persona);
    EXPECT_EQ(count(PR_STARTED), 0u);
}

TEST(PrBitstreamTest, PrDoneInstructionsAreCounted)
{
    const std::vector<uint16_t> plain = {0xFBAE, 0, 0, 0, 0, 0x4460, 0, 0, 0, 0, 0, 0, 0, 0};
    const std::vector<uint16_t> compressed = {0xB43C, 0xBAEF, 0x000F, 0x46E0, 0x0004, 0x0000, 0x000E};
    auto join = [](std::initializer_list<std::vector<uint16_t>> parts) {
        std::vector<uint16_t> all;
        for (const auto& part : parts)
            all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    const std::vector<uint16_t> data(10, 0x1234);
    struct CASE
    {
        const char* name;
        std::vector<uint16_t> words;
        bool two;
        int first;
        bool compressed;
    };
    // The result is true only for exactly two instructions, and first is the word index of the
    // earliest. In "two plain" the instructions start at 10 and at 10 + 14 + 10 = 34. In "plain
    // then compressed" the flag is true although the first one is plain, so it does not describe
    // the first alone.
    const CASE cases[] = {
        {"none", data, false, 0, false},
        {"one plain", join({data, plain}), false, 10, false},
        {"two plain", join({data, plain, data, plain}), true, 10, false},
        {"plain then compressed", join({plain, data, compressed}), true, 0, true},
        {"three", join({plain, plain, plain}), false, 0, false},
        // A plain PR_DONE cut short at the end meets the 0xFFFF padding, not zeros.
        {"cut short", join({data, plain, std::vector<uint16_t>(plain.begin(), plain.end() - 1)}), false, 10, false},
        // The compressed form needs only its first seven words.
        {"compressed at the end", join({data, compressed, compressed}), true, 10, true},
    };
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Starting from -1 shows that the function writes the index even when it finds nothing,
        // since the "none" case expects 0.
        int first = -1;
        bool was_compressed = false;
        EXPECT_EQ(PGME_PR_ALGORITHM::count_pr_done_instructions(c.words, first, was_compressed), c.two);
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(was_compressed, c.compressed);
    }
}

TEST(PrBitstreamTest, WordsCoverTheBitstreamAndPadWithZero)
{
    // bits -> words: one more word when the bits end 9..15 into a word.
    const std::pair<uint64_t, std::size_t> sizes[] = {{16, 1}, {24, 2}, {32, 2}, {40, 3}, {25, 3}, {31, 3}, {8, 1}};
    // For example, 24 bits end 8 into the second word and give 2, while 25 bits end 9 into it and
    // give 3, one more than needed to hold them. At 32 bits the count is 2 again.
    for (const auto& [bits, words] : sizes)
        EXPECT_EQ(pgme_pr_word_count(bits), words) << bits;
    const uint8_t bytes[] = {0x34, 0x12, 0x78};
    // The low byte comes first, so 0x34, 0x12 reads as 0x1234. Word 1 has only 0x78 and gets a
    // zero high byte. Word 2 would start at byte 4, past the three bytes, and must read as zero
    // without touching the buffer.
    EXPECT_EQ(pgme_pr_data_word(bytes, 3, 0), 0x1234);
    EXPECT_EQ(pgme_pr_data_word(bytes, 3, 1), 0x0078);
    EXPECT_EQ(pgme_pr_data_word(bytes, 3, 2), 0x0000);
}

} // namespace
