// The debug-hub client against the simulated hub of an SRAM FPGA: discovery, node information, the
// loop-back node through the USER instructions, locks between two sessions, and bad handles.
#include "platform/debughub/debughub_api.h"
#include "platform/corelib/corelib_general.h"
#include "platform/jtagapi/jtagapi_rudu.h"
#include "platform/jtaglink/jtaglink_client.h"
#include "platform/sim/models/sim_fpga.h"
#include "support/sim_worlds.h"

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* CABLE = "USB-Zapline [USB-0]";
constexpr unsigned long USER0 = 0x04C;
constexpr unsigned long USER1 = 0x04E;

class DebugHubTest : public SIM_WORLD_TEST
{
protected:
    SIM_SRAM_FPGA& add_hub_cable(unsigned nodes) { return sim_add_hub_cable(world(), nodes); }
    // The cable with its FPGA configured, so that its hub answers.
    SIM_SRAM_FPGA& configured_hub_cable(unsigned nodes)
    {
        SIM_SRAM_FPGA& fpga = add_hub_cable(nodes);
        sim_configure_fpga(fpga);
        return fpga;
    }

    // The name dhub_get_device gives the device at a position.
    std::string device(unsigned position)
    {
        unsigned count = 0;
        const char* const* names = nullptr;
        EXPECT_EQ(DHUB_OK, dhub_get_device(CABLE, &count, &names));
        return position < count ? names[position] : "";
    }

    DHUB_HUB open_hub(unsigned position = 1)
    {
        DHUB_HUB hub = 0;
        EXPECT_EQ(DHUB_OK, dhub_hub_open(CABLE, device(position).c_str(), &hub));
        return hub;
    }

    DHUB_NODE open_node(DHUB_HUB hub, unsigned index)
    {
        DHUB_NODE node = 0;
        EXPECT_EQ(DHUB_OK, dhub_node_open(hub, index, &node));
        return node;
    }
};

std::vector<unsigned char> pattern(unsigned bits, unsigned seed)
{
    std::vector<unsigned char> bytes((bits + 7) / 8);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = (unsigned char)(i * 37 + seed * 11 + 1);
    if (bits % 8)
        bytes.back() &= (unsigned char)((1u << (bits % 8)) - 1);
    return bytes;
}

TEST_F(DebugHubTest, DeviceListNamesEveryDeviceInChainOrder)
{
    add_hub_cable(0);
    unsigned count = 0;
    const char* const* names = nullptr;
    ASSERT_EQ(DHUB_OK, dhub_get_device(CABLE, &count, &names));
    ASSERT_EQ(2u, count);
    EXPECT_STREQ("@2: ar5c10 (0x020B10DD)", names[1]);
    const char* name = nullptr;
    EXPECT_EQ(DHUB_OK, dhub_get_hardware_name(1, &name));
    EXPECT_STREQ(CABLE, name);

    EXPECT_EQ(DHUB_ERR_UNKNOWN_HARDWARE, dhub_get_hardware_name(7, &name));
    EXPECT_EQ(DHUB_ERR_UNKNOWN_HARDWARE, dhub_get_device("No such cable", &count, &names));
    DHUB_HUB hub = 0;
    EXPECT_EQ(DHUB_ERR_UNKNOWN_HARDWARE, dhub_hub_open("No such cable", "@1: x", &hub));
    EXPECT_EQ(DHUB_ERR_NO_DEVICE, dhub_hub_open(CABLE, "@9: nothing", &hub));
    EXPECT_EQ(0u, hub);
}

// A caller may keep the names it was given: a later call, after the chain changed or not, leaves
// them readable, and a chain that comes back gets the list it had.
TEST_F(DebugHubTest, ADeviceListHandedOutOutlivesLaterCalls)
{
    add_hub_cable(0);
    unsigned count = 0;
    const char* const* first = nullptr;
    ASSERT_EQ(DHUB_OK, dhub_get_device(CABLE, &count, &first));
    ASSERT_EQ(2u, count);

    const char* const* again = nullptr;
    ASSERT_EQ(DHUB_OK, dhub_get_device(CABLE, &count, &again));
    EXPECT_EQ(first, again);

    std::unique_ptr<SIM_TAP_DEVICE> removed = world().cable(0).chain().remove(0);
    ASSERT_EQ(DHUB_OK, dhub_refresh_device(CABLE));
    const char* const* shorter = nullptr;
    ASSERT_EQ(DHUB_OK, dhub_get_device(CABLE, &count, &shorter));
    ASSERT_EQ(1u, count);
    EXPECT_STREQ("@1: ar5c10 (0x020B10DD)", shorter[0]);
    EXPECT_STREQ("@1: zb2c240 (0x020A10DD)", first[0]);
    EXPECT_STREQ("@2: ar5c10 (0x020B10DD)", first[1]);

    world().cable(0).chain().insert(0, std::move(removed));
    ASSERT_EQ(DHUB_OK, dhub_refresh_device(CABLE));
    ASSERT_EQ(DHUB_OK, dhub_get_device(CABLE, &count, &again));
    EXPECT_EQ(first, again);
    EXPECT_STREQ("@1: ar5c10 (0x020B10DD)", shorter[0]);
}

TEST_F(DebugHubTest, OnlyAConfiguredFpgaShowsItsHubAndNodes)
{
    SIM_SRAM_FPGA& fpga = add_hub_cable(3);
    DHUB_HUB hub = 0;
    // Not configured yet, and a device with no USER instructions of its own: no hub.
    EXPECT_EQ(DHUB_ERR_NO_HUB, dhub_hub_open(CABLE, device(1).c_str(), &hub));
    EXPECT_EQ(DHUB_ERR_NO_HUB, dhub_hub_open(CABLE, device(0).c_str(), &hub));

    sim_configure_fpga(fpga);
    hub = open_hub();
    unsigned count = 0;
    ASSERT_EQ(DHUB_OK, dhub_hub_get_number_of_nodes(hub, &count));
    ASSERT_EQ(3u, count);
    for (unsigned n = 0; n < count; ++n) {
        DHUB_NODE_INFO info{};
        ASSERT_EQ(DHUB_OK, dhub_hub_get_node_info(hub, n, &info));
        EXPECT_EQ(110u, info.manufacturer);
        EXPECT_EQ(5u + n, info.node_type);
        EXPECT_EQ(3u, info.version);
        EXPECT_EQ(n, info.instance);
    }
    DHUB_NODE_INFO info{};
    EXPECT_EQ(DHUB_ERR_NO_NODE, dhub_hub_get_node_info(hub, 3, &info));
    EXPECT_EQ(DHUB_OK, dhub_hub_close(hub));
}

TEST_F(DebugHubTest, LoopBackNodeRoundTripsInstructionsAndRegistersOfAnyLength)
{
    SIM_SRAM_FPGA& fpga = configured_hub_cable(2);
    DHUB_HUB hub = open_hub();
    DHUB_NODE node = open_node(hub, 1);
    ASSERT_EQ(DHUB_OK, dhub_node_lock_manual(node, 1000));

    unsigned long captured = 99;
    ASSERT_EQ(DHUB_OK, dhub_node_access_ir(node, 0x1A, &captured, 0));
    EXPECT_EQ(0x1Au, fpga.debug_hub()->node(1).instruction());
    ASSERT_EQ(DHUB_OK, dhub_node_access_ir(node, 0x05, &captured, 0));
    EXPECT_EQ(0x1Au, captured);

    // The loop-back register's length is set through the node's length register (instruction 1).
    for (unsigned bits : {1u, 7u, 32u, 33u, 64u, 1000u, 4099u}) {
        SCOPED_TRACE(bits);
        const unsigned char length[2] = {(unsigned char)bits, (unsigned char)(bits >> 8)};
        ASSERT_EQ(DHUB_OK, dhub_node_access_ir(node, 1, nullptr, 0));
        ASSERT_EQ(DHUB_OK, dhub_node_access_dr(node, 16, length, nullptr));
        ASSERT_EQ(DHUB_OK, dhub_node_access_ir(node, 0, nullptr, 0));
        const std::vector<unsigned char> written = pattern(bits, bits);
        std::vector<unsigned char> read(written.size());
        ASSERT_EQ(DHUB_OK, dhub_node_access_dr(node, bits, written.data(), nullptr));
        ASSERT_EQ(DHUB_OK, dhub_node_access_dr(node, bits, nullptr, read.data()));
        EXPECT_EQ(written, read);
    }
    EXPECT_EQ(DHUB_OK, dhub_node_rti(node, 10));
    EXPECT_EQ(DHUB_OK, dhub_node_delay(node, 50));
    EXPECT_EQ(DHUB_OK, dhub_node_flush(node));
    EXPECT_EQ(DHUB_OK, dhub_node_unlock(node));
    EXPECT_EQ(DHUB_OK, dhub_node_close(node));
    EXPECT_EQ(DHUB_OK, dhub_hub_close(hub));
}

TEST_F(DebugHubTest, NodeAccessReachesTheDeviceOnlyThroughItsUserInstructions)
{
    configured_hub_cable(1);
    DHUB_HUB hub = open_hub();
    DHUB_NODE node = open_node(hub, 0);
    world().set_call_log(true);
    ASSERT_EQ(DHUB_OK, dhub_node_access_ir(node, 3, nullptr, 0));
    const unsigned char value[2] = {0xA5, 0x01};
    ASSERT_EQ(DHUB_OK, dhub_node_access_dr(node, 9, value, nullptr));
    const std::string handle = std::to_string(node);
    const std::vector<std::string> expected = {"dhub_node_access_ir(" + handle + ")",
                                               "hwl_access_ir(" + std::to_string(USER1) + ")", "hwl_access_dr(" + std::to_string(1 + 4) + " bits)",
                                               "dhub_node_access_dr(" + handle + ")",
                                               "hwl_access_ir(" + std::to_string(USER0) + ")", "hwl_access_dr(9 bits)"};
    EXPECT_EQ(expected, world().call_log());
}

// A node access is a run of JTAG calls; each is its own call to the test bench and the cable, as
// when the JTAG client is called directly: a fault injected into one step fails the access there,
// the steps before it reach the device and none after it runs, and the next access starts afresh.
TEST_F(DebugHubTest, EachJtagCallOfANodeAccessTakesItsOwnFaultAndCableCall)
{
    SIM_SRAM_FPGA& fpga = configured_hub_cable(1);
    DHUB_HUB hub = open_hub();
    DHUB_NODE node = open_node(hub, 0);
    const SIM_HUB_NODE& model = fpga.debug_hub()->node(0);
    world().set_call_log(true);
    // Loading a node instruction: USER1 into the device, then the node's selection through it.
    struct CASE
    {
        const char* fails;  // the JTAG call that fails
        unsigned nth;       // which of the access's calls of that name
        unsigned long calls_before_gone;  // or the cable goes away after this many calls (0: it stays)
        unsigned long instruction_after;  // what the node holds after the failed access
        std::string last_call;  // the last line of the call log
    } cases[] = {
        {"hwl_access_ir", 1, 0, 0x3, "hwl_access_ir(" + std::to_string(USER1) + ")"},
        {"hwl_access_dr", 1, 0, 0x3, "hwl_access_dr(5 bits)"},
        {"", 0, 1, 0x3, "hwl_access_dr(5 bits)"},
    };
    ASSERT_EQ(DHUB_OK, dhub_node_access_ir(node, 0x3, nullptr, 0));
    unsigned long next = 0x4;
    for (const CASE& c : cases) {
        SCOPED_TRACE(std::string(c.fails) + " " + std::to_string(c.nth) + " " + std::to_string(c.calls_before_gone));
        if (*c.fails)
            world().inject_error(c.fails, c.nth, HWL_ERR_HARDWARE_UNAVAILABLE);
        world().cable(0).set_calls_before_gone(c.calls_before_gone);
        EXPECT_EQ(DHUB_ERR_JTAG, dhub_node_access_ir(node, next, nullptr, 0));
        EXPECT_EQ(c.instruction_after, model.instruction());
        EXPECT_EQ(c.last_call, world().call_log().back());

        world().cable(0).set_calls_before_gone(0);
        ASSERT_EQ(DHUB_OK, dhub_node_access_ir(node, next, nullptr, 0));
        EXPECT_EQ(next, model.instruction());
        ASSERT_EQ(DHUB_OK, dhub_node_access_ir(node, 0x3, nullptr, 0));
        ++next;
    }

    // The idle clocks of a node are a call of their own too.
    world().inject_error("hwl_run_test_idle", 1, HWL_ERR_HARDWARE_UNAVAILABLE);
    const unsigned long long cycles = world().cable(0).chain().cycles();
    EXPECT_EQ(DHUB_ERR_JTAG, dhub_node_rti(node, 100));
    EXPECT_EQ(cycles, world().cable(0).chain().cycles());
    EXPECT_EQ(DHUB_OK, dhub_node_rti(node, 100));
    EXPECT_EQ(cycles + 100, world().cable(0).chain().cycles());
}

// The node and the device's USER0 stay selected across data accesses: each costs its data scan alone
// (Capture, the bits, Update and back to Run-Test/Idle), until another client's instruction in the
// device has to be replaced.
TEST_F(DebugHubTest, RepeatedDataAccessesCostOnlyTheirDataScans)
{
    SIM_SRAM_FPGA& fpga = configured_hub_cable(1);
    SIM_CHAIN& chain = world().cable(0).chain();
    DHUB_HUB hub = open_hub();
    DHUB_NODE node = open_node(hub, 0);
    const unsigned char length[2] = {13, 0};
    ASSERT_EQ(DHUB_OK, dhub_node_access_ir(node, 1, nullptr, 0));
    ASSERT_EQ(DHUB_OK, dhub_node_access_dr(node, 16, length, nullptr));
    ASSERT_EQ(DHUB_OK, dhub_node_access_ir(node, 0, nullptr, 0));
    const std::vector<unsigned char> written = pattern(13, 3);
    std::vector<unsigned char> read(written.size());
    ASSERT_EQ(DHUB_OK, dhub_node_access_dr(node, 13, written.data(), nullptr));
    const unsigned long long before = chain.cycles();
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(DHUB_OK, dhub_node_access_dr(node, 13, written.data(), read.data()));
    EXPECT_EQ(4u * (13 + 1 + 5), chain.cycles() - before) << "the other device pads with its BYPASS bit";
    EXPECT_EQ(written, read);

    // Another program loads IDCODE into the hub's device: the next access selects USER0 again.
    HWL_HARDWARE other{};
    ASSERT_EQ(HWL_OK, hwl_find_hardware(CABLE, &other, 0));
    HWL_OPEN* handle = nullptr;
    ASSERT_EQ(HWL_OK, hwl_open_device(other.chain, 1, &handle, nullptr, 0, "other"));
    ASSERT_EQ(HWL_OK, hwl_access_ir(handle, fpga.description().idcode_instruction, nullptr, 0));
    std::fill(read.begin(), read.end(), 0);
    ASSERT_EQ(DHUB_OK, dhub_node_access_dr(node, 13, nullptr, read.data()));
    EXPECT_EQ(written, read);
    EXPECT_EQ(USER0, fpga.instruction());
    EXPECT_EQ(HWL_OK, hwl_close_device(handle));
    EXPECT_EQ(DHUB_OK, dhub_hub_close(hub));
}

// With no hook waiting (no log, no fault), a data access whose instruction is held still makes two
// cable calls, the instruction's and the data scan's: a cable that goes after the first refuses the
// scan before the chain moves.
TEST_F(DebugHubTest, AQuietDataAccessCountsTheCableCallsOfBothItsSteps)
{
    configured_hub_cable(1);
    SIM_CHAIN& chain = world().cable(0).chain();
    DHUB_HUB hub = open_hub();
    DHUB_NODE node = open_node(hub, 0);
    const unsigned char length[2] = {13, 0};
    const std::vector<unsigned char> written = pattern(13, 3);
    ASSERT_EQ(DHUB_OK, dhub_node_access_ir(node, 1, nullptr, 0));
    ASSERT_EQ(DHUB_OK, dhub_node_access_dr(node, 16, length, nullptr));
    ASSERT_EQ(DHUB_OK, dhub_node_access_ir(node, 0, nullptr, 0));
    ASSERT_EQ(DHUB_OK, dhub_node_access_dr(node, 13, written.data(), nullptr));
    const struct
    {
        unsigned long calls_before_gone;
        DHUB_ERROR result;
        unsigned long long cycles;
    } cases[] = {{1, DHUB_ERR_JTAG, 0}, {2, DHUB_OK, 13 + 1 + 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.calls_before_gone);
        world().cable(0).set_calls_before_gone(c.calls_before_gone);
        std::vector<unsigned char> read(written.size());
        const unsigned long long before = chain.cycles();
        EXPECT_EQ(c.result, dhub_node_access_dr(node, 13, written.data(), read.data()));
        EXPECT_EQ(c.cycles, chain.cycles() - before);
        EXPECT_EQ(c.result == DHUB_OK ? written : std::vector<unsigned char>(written.size()), read);
        world().cable(0).set_calls_before_gone(0);
    }
    EXPECT_EQ(DHUB_OK, dhub_hub_close(hub));
}

TEST_F(DebugHubTest, TwoSessionsContendForANodeLock)
{
    configured_hub_cable(2);
    DHUB_HUB first_hub = open_hub();
    DHUB_HUB second_hub = open_hub();
    DHUB_NODE first = open_node(first_hub, 0);
    DHUB_NODE second = open_node(second_hub, 0);
    // The same node opened twice on one hub is a second handle of its own.
    DHUB_NODE again = open_node(first_hub, 0);
    EXPECT_NE(first, again);

    ASSERT_EQ(DHUB_OK, dhub_node_lock_manual(first, 0));
    EXPECT_EQ(DHUB_ERR_ALREADY_LOCKED, dhub_node_lock_manual(first, 0));
    EXPECT_EQ(DHUB_ERR_IN_USE, dhub_node_lock_manual(second, 100));
    EXPECT_EQ(DHUB_ERR_IN_USE, dhub_node_lock_manual(again, 100));
    const unsigned char bits[1] = {1};
    EXPECT_EQ(DHUB_ERR_IN_USE, dhub_node_access_dr(second, 8, bits, nullptr));
    EXPECT_EQ(DHUB_OK, dhub_node_access_dr(first, 8, bits, nullptr));

    ASSERT_EQ(DHUB_OK, dhub_node_unlock(first));
    EXPECT_EQ(DHUB_OK, dhub_node_lock_manual(second, 0));
    // Closing the holder's hub frees the node for the other session.
    EXPECT_EQ(DHUB_OK, dhub_hub_close(second_hub));
    EXPECT_EQ(DHUB_OK, dhub_node_lock_manual(first, 0));
}

// Node accesses on one thread, some in batches, while another opens, uses and closes the other node
// through a second hub on the same device: each access is whole (the loop-back data come back as written), and the
// threads share the device's selection of a node without mixing their scans.
TEST_F(DebugHubTest, NodeAccessesOnTwoThreadsStayWhole)
{
    configured_hub_cable(2);
    DHUB_HUB first_hub = open_hub();
    DHUB_HUB second_hub = open_hub();
    // Two handles of one node, used in turn, so that each access looks its node up afresh.
    const DHUB_NODE steady[2] = {open_node(first_hub, 1), open_node(first_hub, 1)};
    // A loop-back register of 24 bits on each node the threads use.
    auto round_trip = [](DHUB_NODE node, unsigned seed) {
        const unsigned char length[2] = {24, 0};
        const std::vector<unsigned char> written = pattern(24, seed);
        std::vector<unsigned char> read(written.size());
        const bool ok = dhub_node_access_ir(node, 1, nullptr, 0) == DHUB_OK &&
                        dhub_node_access_dr(node, 16, length, nullptr) == DHUB_OK &&
                        dhub_node_access_ir(node, 0, nullptr, 0) == DHUB_OK &&
                        dhub_node_access_dr(node, 24, written.data(), nullptr) == DHUB_OK &&
                        dhub_node_rti(node, 2) == DHUB_OK &&
                        dhub_node_access_dr(node, 24, nullptr, read.data()) == DHUB_OK;
        return ok && read == written;
    };
    constexpr unsigned ROUNDS = 200;
    // Every other pair of the steady thread's rounds is one batch, held across its accesses.
    auto steady_round = [&](unsigned round) {
        const bool batched = round % 4 < 2 && dhub_batch_begin() == DHUB_OK;
        const bool ok = round_trip(steady[round % 2], round + 7);
        if (batched)
            dhub_batch_end();
        return ok;
    };
    unsigned other_failures = 0;
    std::thread other([&] {
        for (unsigned round = 0; round < ROUNDS; ++round) {
            DHUB_NODE node = 0;
            const bool ok = dhub_node_open(second_hub, 0, &node) == DHUB_OK && round_trip(node, round) &&
                            dhub_node_close(node) == DHUB_OK;
            other_failures += ok ? 0 : 1;
        }
    });
    unsigned steady_failures = 0;
    for (unsigned round = 0; round < ROUNDS; ++round)
        steady_failures += steady_round(round) ? 0 : 1;
    other.join();
    EXPECT_EQ(0u, steady_failures);
    EXPECT_EQ(0u, other_failures);
}

// A batch changes only how often the world is taken: the calls in it log the same lines, take the same
// injected faults, clock the chain as often, pass the same virtual time and read the same data as
// the same calls made one by one, the node's lock and a delay among them.
TEST_F(DebugHubTest, CallsInABatchDoWhatTheyDoAlone)
{
    SIM_SRAM_FPGA& fpga = configured_hub_cable(1);
    SIM_CHAIN& chain = world().cable(0).chain();
    DHUB_HUB hub = open_hub();
    DHUB_NODE node = open_node(hub, 0);
    struct RUN
    {
        std::vector<std::string> log;
        std::vector<DHUB_ERROR> results;
        std::vector<unsigned char> read;
        unsigned long long cycles = 0;
        unsigned long long microseconds = 0;
    };
    // The calls a loader makes for a buffer: select, write, idle, wait, read back, flush; its lock
    // taken and given back in the middle.
    auto calls = [&](bool batched, const char* fault, unsigned nth) {
        RUN run;
        const unsigned char length[2] = {24, 0};
        const std::vector<unsigned char> written = pattern(24, 5);
        run.read.assign(written.size(), 0);
        world().clear_call_log();
        if (*fault)
            world().inject_error(fault, nth, HWL_ERR_HARDWARE_UNAVAILABLE);
        const unsigned long long cycles = chain.cycles();
        const unsigned long long start = gen_clock_now_us();
        if (batched) {
            EXPECT_EQ(DHUB_OK, dhub_batch_begin());
        }
        run.results = {dhub_node_access_ir(node, 1, nullptr, 0),
                       dhub_node_access_dr(node, 16, length, nullptr),
                       dhub_node_access_ir(node, 0, nullptr, 0),
                       dhub_node_access_dr(node, 24, written.data(), nullptr),
                       dhub_node_rti(node, 7),
                       dhub_node_lock_manual(node, 0),
                       dhub_node_delay(node, 250),
                       dhub_node_access_dr(node, 24, nullptr, run.read.data()),
                       dhub_node_unlock(node),
                       dhub_node_rti(node, 3),
                       dhub_node_flush(node)};
        if (batched) {
            EXPECT_EQ(DHUB_OK, dhub_batch_end());
        }
        run.log = world().call_log();
        run.cycles = chain.cycles() - cycles;
        run.microseconds = gen_clock_now_us() - start;
        return run;
    };
    world().set_call_log(true);
    const struct
    {
        const char* fault;
        unsigned nth;
    } cases[] = {{"", 0}, {"hwl_access_dr", 3}, {"hwl_run_test_idle", 2}, {"dhub_node_access_dr", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fault) + " " + std::to_string(c.nth));
        const RUN alone = calls(false, c.fault, c.nth);
        const RUN batched = calls(true, c.fault, c.nth);
        EXPECT_EQ(alone.log, batched.log);
        EXPECT_EQ(alone.results, batched.results);
        EXPECT_EQ(alone.read, batched.read);
        EXPECT_EQ(alone.cycles, batched.cycles);
        // The chain passes time in nanoseconds and the clock is read in microseconds: the two runs
        // start at different fractions of one.
        EXPECT_NEAR(double(alone.microseconds), double(batched.microseconds), 1.0);
    }
    const RUN clean = calls(true, "", 0);
    EXPECT_EQ(pattern(24, 5), clean.read);
    EXPECT_EQ(DHUB_OK, clean.results.back());
    EXPECT_EQ(USER0, fpga.instruction());

    // Nested batches end with the outermost.
    ASSERT_EQ(DHUB_OK, dhub_batch_begin());
    ASSERT_EQ(DHUB_OK, dhub_batch_begin());
    EXPECT_EQ(DHUB_OK, dhub_batch_end());
    EXPECT_EQ(DHUB_OK, dhub_node_rti(node, 1));
    EXPECT_EQ(DHUB_OK, dhub_batch_end());
    EXPECT_EQ(DHUB_OK, dhub_batch_end()) << "an end with no batch open does nothing";
    EXPECT_EQ(DHUB_OK, dhub_hub_close(hub));
}

TEST_F(DebugHubTest, ClosedForeignAndNullHandlesAreErrors)
{
    configured_hub_cable(1);
    DHUB_HUB hub = open_hub();
    DHUB_NODE node = open_node(hub, 0);
    ASSERT_EQ(DHUB_OK, dhub_node_close(node));

    unsigned count = 0;
    DHUB_NODE other = 0;
    for (DHUB_NODE bad : {node, DHUB_NODE(0), DHUB_NODE(hub), DHUB_NODE(0xDEADBEEF)}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(DHUB_ERR_INVALID_HANDLE, dhub_node_access_ir(bad, 0, nullptr, 0));
        EXPECT_EQ(DHUB_ERR_INVALID_HANDLE, dhub_node_access_dr(bad, 8, nullptr, nullptr));
        EXPECT_EQ(DHUB_ERR_INVALID_HANDLE, dhub_node_lock_manual(bad, 0));
        EXPECT_EQ(DHUB_ERR_INVALID_HANDLE, dhub_node_unlock(bad));
        EXPECT_EQ(DHUB_ERR_INVALID_HANDLE, dhub_node_close(bad));
        EXPECT_EQ(DHUB_ERR_INVALID_HANDLE, dhub_node_rti(bad, 1));
    }
    EXPECT_EQ(DHUB_ERR_INVALID_HANDLE, dhub_hub_get_number_of_nodes(0, &count));
    EXPECT_EQ(DHUB_ERR_INVALID_HANDLE, dhub_hub_close(node));

    // A hub's close ends its nodes; its handle is not reused.
    node = open_node(hub, 0);
    ASSERT_EQ(DHUB_OK, dhub_hub_close(hub));
    EXPECT_EQ(DHUB_ERR_INVALID_HANDLE, dhub_node_flush(node));
    EXPECT_EQ(DHUB_ERR_INVALID_HANDLE, dhub_node_open(hub, 0, &other));
    EXPECT_EQ(DHUB_ERR_INVALID_HANDLE, dhub_hub_close(hub));
    DHUB_HUB reopened = open_hub();
    EXPECT_NE(hub, reopened);
    EXPECT_STRNE("", dhub_error_text(DHUB_ERR_NO_HUB));
}

// A device that answers on its USER instructions with hub records no hub can have (the hub word,
// a nibble per capture).
class FORGED_HUB_DEVICE : public SIM_TAP_DEVICE
{
public:
    explicit FORGED_HUB_DEVICE(uint32_t hub_word) : SIM_TAP_DEVICE(sim_spec("generic", "ar5c10", 0x020B10DD, 10))
    {
        add_register(USER1, std::make_unique<SIM_REGISTER>(8));
        add_register(USER0, std::make_unique<SIM_REGISTER>(4, [this, hub_word] {
                         return SIM_BITS::from_value(hub_word >> (4 * (m_nibble++ % 8)) & 0xF, 4);
                     }));
    }

private:
    unsigned m_nibble = 0;
};

TEST_F(DebugHubTest, HubRecordsFromTheDeviceAreChecked)
{
    struct CASE
    {
        uint32_t hub_word;
        DHUB_ERROR expected;
    } cases[] = {
        {2u << 19 | 110u << 8 | 200u, DHUB_ERR_BAD_HUB_INFO},  // node instructions of 200 bits
        {2u << 19 | 110u << 8, DHUB_ERR_BAD_HUB_INFO},         // node instructions of 0 bits
        {0x00000000u, DHUB_ERR_NO_HUB},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.hub_word);
        auto fresh = std::make_unique<SIM_WORLD>();
        fresh->add_cable(CABLE, 0x6001, HWL_FEATURE_JTAG).chain().add(std::make_unique<FORGED_HUB_DEVICE>(c.hub_word));
        sim_install_world(std::move(fresh));
        DHUB_HUB hub = 0;
        EXPECT_EQ(c.expected, dhub_hub_open(CABLE, "@1: ar5c10 (0x020B10DD)", &hub));
        EXPECT_EQ(0u, hub);
    }
}

// A new world may name its cable as the old one did: the old one's device list and the lock on a
// node of its device hold nothing in the new one, and the old hub is gone with its world.
TEST_F(DebugHubTest, ANewWorldWithTheSameCableNameIsMetAfresh)
{
    configured_hub_cable(1);
    DHUB_HUB old_hub = open_hub(1);
    DHUB_NODE old_node = open_node(old_hub, 0);
    ASSERT_EQ(DHUB_OK, dhub_node_lock_manual(old_node, 0));

    // Hub FPGAs at both positions: the old chain had a device without a hub first.
    const std::string fpga = "device sram_fpga name=ar5c10 idcode=0x020B10DD ir=10\nnode loopback type=5 ir=4 length=16\n";
    SIM_WORLD& fresh = sim_install_world_text(std::string("cable \"") + CABLE + "\" pid=0x6001 features=0x1\n" + fpga + fpga);
    for (std::size_t position = 0; position < 2; ++position)
        sim_configure_fpga(dynamic_cast<SIM_SRAM_FPGA&>(fresh.cable(0).chain().device(position)));
    DHUB_HUB first = 0, second = 0;
    EXPECT_EQ(DHUB_OK, dhub_hub_open(CABLE, "@1: ar5c10 (0x020B10DD)", &first));
    ASSERT_EQ(DHUB_OK, dhub_hub_open(CABLE, "@2: ar5c10 (0x020B10DD)", &second));
    DHUB_NODE node = open_node(second, 0);
    EXPECT_EQ(DHUB_OK, dhub_node_lock_manual(node, 0));
    const unsigned char written[2] = {0x3C, 0xA5};
    unsigned char read[2] = {};
    EXPECT_EQ(DHUB_OK, dhub_node_access_dr(node, 16, written, nullptr));
    EXPECT_EQ(DHUB_OK, dhub_node_access_dr(node, 16, nullptr, read));
    EXPECT_EQ(std::vector<unsigned char>(read, read + 2), std::vector<unsigned char>(written, written + 2));
    EXPECT_EQ(DHUB_ERR_INVALID_HANDLE, dhub_hub_close(old_hub));
    EXPECT_EQ(DHUB_OK, dhub_hub_close(first));
    EXPECT_EQ(DHUB_OK, dhub_hub_close(second));
}

TEST_F(DebugHubTest, NodeOpenerFindsANodeByTypeAndLeavesNothingOpenWhenItCannot)
{
    configured_hub_cable(2);
    HWL_HARDWARE cable = find_cable();
    DHUB_HUB hub = 0;
    DHUB_NODE node = 0;
    DHUB_NODE_INFO info{};
    ASSERT_EQ(DHUB_OK, RUDU::open_dhub_node(cable.chain, &hub, &node, 1, 2, 6, true, true, &info));
    EXPECT_EQ(1u, info.instance);
    // The node is locked: a second opener with a lock waits and gives up.
    DHUB_HUB other_hub = 0;
    DHUB_NODE other_node = 0;
    EXPECT_EQ(DHUB_ERR_IN_USE, RUDU::open_dhub_node(cable.chain, &other_hub, &other_node, 1, 2, 6, false, true));
    EXPECT_EQ(0u, other_hub);
    EXPECT_EQ(DHUB_OK, dhub_node_unlock(node));
    EXPECT_EQ(DHUB_OK, dhub_node_close(node));
    EXPECT_EQ(DHUB_OK, dhub_hub_close(hub));

    EXPECT_EQ(DHUB_ERR_NO_NODE, RUDU::open_dhub_node(cable.chain, &hub, &node, 1, 2, 11, false, true));
    EXPECT_EQ(DHUB_ERR_NO_DEVICE, RUDU::open_dhub_node(cable.chain, &hub, &node, 1, 3, 6, false, true));
    EXPECT_EQ(DHUB_ERR_NO_HUB, RUDU::open_dhub_node(cable.chain, &hub, &node, 0, 2, 6, false, false));
    EXPECT_EQ(0u, hub);
    EXPECT_EQ(0u, node);
}

} // namespace

TEST_F(DebugHubTest, AnInjectedFaultAnswersBeforeTheCallDoesAnythingAndCallsAreLogged)
{
    configured_hub_cable(1);
    world().set_call_log(true);
    world().inject_error("dhub_hub_open", 2, DHUB_ERR_IN_USE);
    DHUB_HUB hub = open_hub();
    DHUB_HUB refused = 7;
    EXPECT_EQ(DHUB_ERR_IN_USE, dhub_hub_open(CABLE, device(1).c_str(), &refused));
    EXPECT_EQ(refused, 7u) << "the failed open touched its output";

    DHUB_NODE node = open_node(hub, 0);
    world().inject_error("dhub_node_access_dr", 1, DHUB_ERR_JTAG);
    const std::size_t logged = world().call_log().size();
    const unsigned char bits[1] = {0x5A};
    EXPECT_EQ(DHUB_ERR_JTAG, dhub_node_access_dr(node, 8, bits, nullptr));
    EXPECT_EQ(world().call_log().size(), logged + 1) << "the failed access made JTAG calls";
    EXPECT_EQ(DHUB_OK, dhub_node_access_dr(node, 8, bits, nullptr));

    // A failed close leaves the hub open; the next close closes it.
    world().inject_error("dhub_hub_close", 1, DHUB_ERR_JTAG);
    EXPECT_EQ(DHUB_ERR_JTAG, dhub_hub_close(hub));
    EXPECT_EQ(DHUB_OK, dhub_hub_close(hub));

    std::vector<std::string> hub_calls;
    for (const std::string& line : world().call_log())
        if (line.rfind("dhub_", 0) == 0)
            hub_calls.push_back(line.substr(0, line.find('(')));
    EXPECT_EQ(std::count(hub_calls.begin(), hub_calls.end(), "dhub_hub_open"), 2);
    EXPECT_EQ(std::count(hub_calls.begin(), hub_calls.end(), "dhub_node_access_dr"), 2);
    EXPECT_EQ(std::count(hub_calls.begin(), hub_calls.end(), "dhub_hub_close"), 2);
}
