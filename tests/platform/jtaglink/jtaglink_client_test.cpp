/*
 * Exercises the JTAG client calls end to end against simulated cables and devices. Most tests
 * build a cable, look it up to get a chain handle, open device handles by position, load an
 * instruction and then scan data, checking both the returned bits and the state the simulated TAPs
 * end in. The instruction each TAP holds is the state that ties the calls together, since it
 * decides how many padding bits a data scan needs. Other tests cover locks between sessions,
 * passive and active serial ports, progress callbacks, delays, injected errors and bad arguments.
 */
#include "platform/jtaglink/jtaglink_client.h"

#include "platform/corelib/corelib_general.h"
#include "support/sim_worlds.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Indexed by chain position. Position 2 is nearest TDO, so in a raw scan its bits come out first.
constexpr uint32_t IDCODES[3] = {0x020B10DD, 0x020A10DD, 0x0341A0DD};
// A plain instruction value for the lock, claim and logging tests. Code that needs a device's real
// IDCODE asks idcode_instruction(), because the value belongs to the device description.
constexpr unsigned long IDCODE_INSTRUCTION = 0x059;
// Selects a device's user register, which captures the value last written to it. The user_length
// option of a simulated device sets how long that register is.
constexpr unsigned long USER_INSTRUCTION = 0x00E;

class JtaglinkTest : public SIM_WORLD_TEST
{
protected:
    // Opens without claims and without taking a lock. A failed open marks the test as failed but
    // does not stop it, and the caller owns the handle that comes back.
    HWL_OPEN* open(const HWL_HARDWARE& cable, unsigned long position, const char* client = "test")
    {
        HWL_OPEN* handle = nullptr;
        EXPECT_EQ(HWL_OK, hwl_open_device(cable.chain, position, &handle, nullptr, 0, client));
        return handle;
    }

    // Here tap counts every TAP in the simulated chain, hidden ones too, while the position given
    // to open() skips dummies. With a dummy in third place, open position 2 goes with tap 3.
    unsigned long idcode_instruction(std::size_t tap) { return world().cable(0).chain().device(tap).description().idcode_instruction; }

    // Loading the instruction first matters: it selects the ID register and leaves the other TAPs
    // in BYPASS. The data scan then writes nothing (length 0, no buffer) and reads all 32 bits.
    uint32_t read_idcode(HWL_OPEN* handle, unsigned long instruction)
    {
        uint32_t value = 0;
        EXPECT_EQ(HWL_OK, hwl_access_ir(handle, instruction, nullptr, 0));
        EXPECT_EQ(HWL_OK, hwl_access_dr(handle, 32, 0, 0, 0, nullptr, 0, 32, reinterpret_cast<unsigned char*>(&value)));
        return value;
    }
};

TEST_F(JtaglinkTest, TwoCallScanOfThreeDeviceChainRefusesASmallBuffer)
{
    sim_add_three_device_cable(world());
    HWL_HARDWARE cable = find_cable();
    EXPECT_EQ(0x6001ul, cable.pid);
    EXPECT_STREQ("USB-Zapline [USB-0]", cable.name);

    unsigned long count = 0;
    // A count of 0 with no buffer asks for the size: the call reports HWL_ERR_NEED_BUFFER and
    // stores the number of devices in count.
    ASSERT_EQ(HWL_ERR_NEED_BUFFER, hwl_read_device_chain(cable.chain, &count, nullptr, true));
    ASSERT_EQ(3ul, count);

    std::vector<HWL_DEVICE> records(3);
    // One record too few. The refused call raises count to 3 again, so the third call below can
    // use it as it stands.
    count = 2;
    EXPECT_EQ(HWL_ERR_NEED_BUFFER, hwl_read_device_chain(cable.chain, &count, records.data(), true));
    EXPECT_EQ(3ul, count);
    EXPECT_EQ(0u, records[2].idcode) << "a refused read writes nothing";

    ASSERT_EQ(HWL_OK, hwl_read_device_chain(cable.chain, &count, records.data(), true));
    const unsigned ir_lengths[3] = {10, 8, 6};
    const char* names[3] = {"ar5c10", "zb2c240", "ts1s40"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(IDCODES[i], records[i].idcode);
        EXPECT_EQ(ir_lengths[i], records[i].ir_length);
        EXPECT_STREQ(names[i], records[i].name);
    }
    // Pins the size of the record, which the caller allocates and the client fills, so a changed
    // field shows at compile time.
    static_assert(sizeof(HWL_DEVICE) == 24);
}

TEST_F(JtaglinkTest, ChainThatGrewBetweenTheTwoCallsIsRefusedAgain)
{
    SIM_CABLE& sim_cable = sim_add_three_device_cable(world());
    HWL_HARDWARE cable = find_cable();
    unsigned long count = 0;
    ASSERT_EQ(HWL_ERR_NEED_BUFFER, hwl_read_device_chain(cable.chain, &count, nullptr, true));
    // The buffer below is sized from the old count of 3, but the second call scans again and finds
    // 4. It must refuse and report the new count and not write past the buffer.
    sim_add_device(sim_cable, sim_spec("generic", "extra", 0x0E0010DD, 10));
    std::vector<HWL_DEVICE> records(count);
    EXPECT_EQ(HWL_ERR_NEED_BUFFER, hwl_read_device_chain(cable.chain, &count, records.data(), true));
    EXPECT_EQ(4ul, count);
}

TEST_F(JtaglinkTest, DeviceWithoutIdcodeHasNoIrLengthUntilDefined)
{
    SIM_CABLE& sim_cable = world().add_cable("USB-Zapline [USB-0]", 0x6001, HWL_FEATURE_JTAG);
    sim_add_device(sim_cable, sim_spec("generic", "first", IDCODES[0], 10));
    sim_add_device(sim_cable, sim_spec("generic", "noid", 0, 8));
    sim_add_device(sim_cable, sim_spec("generic", "last", IDCODES[2], 6));
    HWL_HARDWARE cable = find_cable();

    HWL_DEVICE records[3] = {};
    unsigned long count = 3;
    // With the last argument false the call reports the known chain without scanning, and before a
    // first scan there is none.
    ASSERT_EQ(HWL_ERR_NO_DEVICE, hwl_read_device_chain(cable.chain, &count, records, false)) << "not scanned yet";
    ASSERT_EQ(HWL_OK, hwl_read_device_chain(cable.chain, &count, records, true));
    // A TAP without an IDCODE is still found and takes a position, but its instruction register
    // length stays 0, meaning unknown.
    EXPECT_EQ(0u, records[1].idcode);
    EXPECT_EQ(0u, records[1].ir_length);
    HWL_OPEN* unusable = nullptr;
    // Without a length the client cannot address this device, so opening it is refused until it is
    // defined.
    EXPECT_EQ(HWL_ERR_NO_DEVICE, hwl_open_device(cable.chain, 1, &unusable, nullptr, 0, "test"));

    // Supplies what the scan could not find out: an instruction register of 8 bits and a name. The
    // ID stays 0.
    HWL_DEVICE definition{0, 0, 8, 0, "NOID_PART"};
    ASSERT_EQ(HWL_OK, hwl_define_device(cable.chain, 1, &definition));
    count = 3;
    // Reads without a new scan, which shows that the definition went into the known chain at once.
    ASSERT_EQ(HWL_OK, hwl_read_device_chain(cable.chain, &count, records, false));
    EXPECT_EQ(8u, records[1].ir_length);
    EXPECT_STREQ("NOID_PART", records[1].name);
    EXPECT_EQ(uint32_t(HWL_DEVICE_FEATURE_DEFINED), records[1].features);

    // With the length known the client pads over the device correctly.
    EXPECT_EQ(IDCODES[2], read_idcode(open(cable, 2), idcode_instruction(2)));
}

// The measured total counts every TAP (the hidden one, the ID-less one the client knows no length
// of) and leaves each instruction register all ones, its BYPASS, never zeros; the server, which knows
// every length once the ID-less device is defined, pads over them as BYPASS.
TEST_F(JtaglinkTest, MeasuredIrLengthCountsEveryTapAndLeavesThemAllInBypass)
{
    SIM_CABLE& sim_cable = world().add_cable("USB-Zapline [USB-0]", 0x6001, HWL_FEATURE_JTAG);
    sim_add_device(sim_cable, sim_spec("generic", "first", IDCODES[0], 10));
    sim_add_device(sim_cable, sim_spec("generic", "noid", 0, 8));
    SIM_DEVICE_DESCRIPTION hidden = sim_spec("dummy", "DAP", 0x4BA00477, 4);
    // The dummy has four instruction bits, so its IDCODE instruction must fit in them.
    hidden.idcode_instruction = 0xE;
    sim_add_device(sim_cable, hidden);
    sim_add_device(sim_cable, sim_spec("generic", "last", IDCODES[2], 6));
    HWL_HARDWARE cable = find_cable();
    // Works for register lengths below 32, since the shift is done on a 32-bit unsigned value. Ten
    // bits give 0x3FF.
    const auto all_ones = [](unsigned bits) { return (1u << bits) - 1; };

    unsigned long total = 0;
    ASSERT_EQ(HWL_OK, hwl_measure_ir_length(cable.chain, &total));
    // 10 + 8 + 4 + 6 bits, so both the undefined TAP and the dummy are in the sum.
    EXPECT_EQ(28ul, total);
    for (std::size_t tap = 0; tap < 4; ++tap)
        EXPECT_EQ(all_ones(sim_cable.chain().device(tap).description().ir_length),
                  sim_cable.chain().device(tap).instruction())
            << "TAP " << tap;

    HWL_DEVICE definition{0, 0, 8, 0, "NOID_PART"};
    ASSERT_EQ(HWL_OK, hwl_define_device(cable.chain, 1, &definition));
    // Measured again after the definition, so that the server now knows every length and can take
    // all TAPs as being in BYPASS.
    ASSERT_EQ(HWL_OK, hwl_measure_ir_length(cable.chain, &total));
    uint32_t value = 0;
    // Position 2 is the fourth TAP, because the dummy takes no position.
    HWL_OPEN* last = open(cable, 2);
    // Scans data without loading an instruction first, so the result depends on what the
    // measurement left in the device.
    ASSERT_EQ(HWL_OK, hwl_access_dr(last, 32, 0, 0, 0, nullptr, 0, 32, reinterpret_cast<unsigned char*>(&value)));
    EXPECT_EQ(0u, value & 1) << "the last device holds BYPASS, a one-bit register that captures 0";
    EXPECT_EQ(IDCODES[2], read_idcode(last, idcode_instruction(3)));

    EXPECT_EQ(HWL_ERR_INVALID_ARGUMENT, hwl_measure_ir_length(cable.chain, nullptr));
}

TEST_F(JtaglinkTest, IdcodesReadAlikeThroughRawSingleAndMultipleAccess)
{
    sim_add_three_device_cable(world());
    HWL_HARDWARE cable = find_cable();
    unsigned long count = 0;
    hwl_read_device_chain(cable.chain, &count, nullptr, true);

    // Raw: reset, walk to Shift-DR, shift 96 bits; the TAP nearest TDO answers first.
    HWL_OPEN* whole = nullptr;
    ASSERT_EQ(HWL_OK, hwl_open_entire_device_chain(cable.chain, &whole, 1, "raw"));
    // Five cycles with TMS high reach reset from any state, four more lead to Shift-DR, and 96
    // shift the three IDs: 105 cycles, which take 14 bytes.
    const unsigned cycles = 5 + 4 + 96;
    std::vector<unsigned char> tms((cycles + 7) / 8), tdo((cycles + 7) / 8);
    for (unsigned i = 0; i < 5; ++i)
        tms[i / 8] |= 1 << (i % 8);
    tms[6 / 8] |= 1 << 6;  // Idle -> Select-DR (then Capture, Shift with TMS 0)
    ASSERT_EQ(HWL_OK, hwl_any_sequence(whole, cycles, nullptr, tms.data(), tdo.data()));
    SIM_BITS raw = SIM_BITS::from_bytes(tdo.data(), cycles);
    uint32_t raw_ids[3];
    // The first data bit appears at cycle 9. Bits 9 to 40 belong to the last device, 41 to 72 to
    // the middle one and 73 to 104 to the first, so the index runs backwards.
    for (int i = 0; i < 3; ++i)
        raw_ids[2 - i] = uint32_t(raw.get_bits(9 + 32 * i, 32));

    // These handles are used after raw cycles, when the server no longer knows what the TAPs hold.
    // That is no problem here, because read_idcode() loads an instruction before it scans data.
    HWL_OPEN* handles[3] = {open(cable, 0), open(cable, 1), open(cable, 2)};
    uint32_t single_ids[3];
    for (int i = 0; i < 3; ++i)
        single_ids[i] = read_idcode(handles[i], idcode_instruction(i));

    const unsigned long instructions[3] = {idcode_instruction(0), idcode_instruction(1), idcode_instruction(2)};
    // One instruction scan gives all three devices their own instruction, so the single data scan
    // below finds three ID registers in the chain.
    ASSERT_EQ(HWL_OK, hwl_access_ir_multiple(3, handles, instructions, nullptr));
    uint32_t multiple_ids[3] = {};
    unsigned lengths[3] = {32, 32, 32}, offsets[3] = {0, 0, 0};
    unsigned char* reads[3] = {reinterpret_cast<unsigned char*>(&multiple_ids[0]),
                               reinterpret_cast<unsigned char*>(&multiple_ids[1]),
                               reinterpret_cast<unsigned char*>(&multiple_ids[2])};
    // The lengths array serves twice, as register length and as read length. Null write arrays
    // mean that the scan sends no caller data.
    ASSERT_EQ(HWL_OK, hwl_access_dr_multiple(3, 0, handles, lengths, nullptr, nullptr, nullptr, offsets, lengths, reads));

    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(IDCODES[i], raw_ids[i]) << i;
        EXPECT_EQ(IDCODES[i], single_ids[i]) << i;
        EXPECT_EQ(IDCODES[i], multiple_ids[i]) << i;
    }
}

TEST_F(JtaglinkTest, InstructionLoadingLeavesTheOthersInBypassAndCapturesTheIr)
{
    SIM_CABLE& sim_cable = sim_add_three_device_cable(world());
    HWL_HARDWARE cable = find_cable();
    HWL_OPEN* middle = open(cable, 1);
    unsigned long captured = 0;
    ASSERT_EQ(HWL_OK, hwl_access_ir(middle, USER_INSTRUCTION, &captured, 0));
    EXPECT_EQ(1ul, captured & 3) << "IEEE 1149.1 IR capture";
    // The neighbours got all ones in their own lengths: ten bits give 0x3FF and six give 0x3F.
    EXPECT_EQ(0x3FFu, sim_cable.chain().device(0).instruction());
    EXPECT_EQ(USER_INSTRUCTION, sim_cable.chain().device(1).instruction());
    EXPECT_EQ(0x3Fu, sim_cable.chain().device(2).instruction());
    // A finished scan parks the chain in the idle state.
    EXPECT_EQ(SIM_TAP_IDLE, sim_cable.chain().state());
}

// The server knows what each TAP holds from what it loaded itself (or a reset selected), never from
// the devices: after a reset the others pad in IDCODE, a raw instruction scan of the whole chain
// loads what it shifted, and after raw cycles a device access waits for an instruction to be loaded.
TEST_F(JtaglinkTest, ServerKeepsTheInstructionsItLoaded)
{
    SIM_CABLE& sim_cable = sim_add_three_device_cable(world());
    HWL_HARDWARE cable = find_cable();
    HWL_OPEN* middle = open(cable, 1);
    ASSERT_EQ(HWL_OK, hwl_test_logic_reset(middle));
    uint32_t value = 0;
    // No instruction is loaded after the reset, which itself selects IDCODE in these devices. The
    // padding is therefore 32 bits for each neighbour and not the single bit of BYPASS.
    ASSERT_EQ(HWL_OK, hwl_access_dr(middle, 32, 0, 0, 0, nullptr, 0, 32, reinterpret_cast<unsigned char*>(&value)));
    EXPECT_EQ(IDCODES[1], value);
    EXPECT_EQ(idcode_instruction(0), sim_cable.chain().device(0).instruction()) << "no instruction loaded";

    // Whole chain, TDO end first: 6 bits of BYPASS, USER in the middle device's 8 bits, 10 of BYPASS.
    HWL_OPEN* whole = nullptr;
    ASSERT_EQ(HWL_OK, hwl_open_entire_device_chain(cable.chain, &whole, 1, "raw"));
    // The fields start at bit 0, at bit 6 and at bit 6 + 8 = 14. With USER as 0x00E the word is
    // 0xFFC3BF, 24 bits long.
    const uint32_t raw_ir = 0x3Fu | uint32_t(USER_INSTRUCTION) << 6 | 0x3FFu << 14;
    ASSERT_EQ(HWL_OK, hwl_access_ir(whole, 24, reinterpret_cast<const unsigned char*>(&raw_ir), nullptr, 0));
    const uint32_t written = 0x5AA5C33C;
    // Goes through the device handle, although the instruction was loaded through the handle of
    // the whole chain. This works only if the server followed the raw instruction scan.
    ASSERT_EQ(HWL_OK, hwl_access_dr(middle, 32, 0, 0, 32, reinterpret_cast<const unsigned char*>(&written), 0, 0,
                                    nullptr));
    value = 0;
    ASSERT_EQ(HWL_OK, hwl_access_dr(middle, 32, 0, 0, 0, nullptr, 0, 32, reinterpret_cast<unsigned char*>(&value)));
    EXPECT_EQ(written, value) << "the USER register the raw scan selected";

    // Five ones on TMS do reset the chain, but they are raw cycles, which the server does not
    // interpret. It forgets the held instructions, so the data scan is refused instead of being
    // padded by guesswork.
    const unsigned char reset_tms = 0x1F;
    ASSERT_EQ(HWL_OK, hwl_any_sequence(whole, 5, nullptr, &reset_tms, nullptr));
    EXPECT_EQ(HWL_ERR_INVALID_ARGUMENT,
              hwl_access_dr(middle, 32, 0, 0, 0, nullptr, 0, 32, reinterpret_cast<unsigned char*>(&value)));
    // Loading an instruction makes the held state known again, and the same handle works without
    // being reopened.
    EXPECT_EQ(IDCODES[1], read_idcode(middle, idcode_instruction(1)));
}

// A load that keeps a held instruction shifts nothing only while the chain holds exactly what the
// load would leave: the device that instruction, every other TAP BYPASS, all loaded by the client.
TEST_F(JtaglinkTest, KeepHeldLoadShiftsOnlyWhenTheChainHoldsSomethingElse)
{
    SIM_CABLE& sim_cable = sim_add_three_device_cable(world());
    SIM_CHAIN& chain = sim_cable.chain();
    HWL_HARDWARE cable = find_cable();
    HWL_OPEN* middle = open(cable, 1);
    HWL_OPEN* first = open(cable, 0);
    auto keep_held_load_shifts = [&] {
        // The simulated chain counts every TCK cycle, so an unchanged count proves that the load
        // was skipped. The registers are checked in both cases, since a skipped load must leave
        // the same result as a real one.
        const unsigned long long before = chain.cycles();
        EXPECT_EQ(HWL_OK, hwl_access_ir(middle, USER_INSTRUCTION, nullptr, HWL_ACCESS_KEEP_HELD));
        EXPECT_EQ(USER_INSTRUCTION, chain.device(1).instruction());
        EXPECT_EQ(0x3FFu, chain.device(0).instruction());
        return chain.cycles() != before;
    };
    EXPECT_TRUE(keep_held_load_shifts()) << "after the chain scan every TAP holds IDCODE or BYPASS by reset";
    EXPECT_FALSE(keep_held_load_shifts());
    // Neither writes nor reads caller data, but still runs a 32-bit data scan between the two
    // loads.
    ASSERT_EQ(HWL_OK, hwl_access_dr(middle, 32, 0, 0, 0, nullptr, 0, 0, nullptr));
    EXPECT_FALSE(keep_held_load_shifts()) << "data scans keep the instructions";

    // Whatever changes what the chain holds makes the next load shift again.
    const struct
    {
        // The text goes into the trace of a failure. The action runs just before two loads, of
        // which the first must shift and the second must not.
        const char* change;
        std::function<void()> make;
    } changes[] = {
        {"another instruction in the device", [&] { hwl_access_ir(middle, IDCODE_INSTRUCTION, nullptr, 0); }},
        {"an instruction in another device", [&] { hwl_access_ir(first, idcode_instruction(0), nullptr, 0); }},
        {"a reset", [&] { hwl_test_logic_reset(middle); }},
        {"raw cycles", [&] {
             HWL_OPEN* whole = nullptr;
             ASSERT_EQ(HWL_OK, hwl_open_entire_device_chain(cable.chain, &whole, 1, "raw"));
             // A single cycle with TMS 0 keeps an idle chain idle, so no instruction really
             // changes. The next load must shift all the same, because raw cycles make the server
             // drop what it knows.
             const unsigned char tms = 0;
             hwl_any_sequence(whole, 1, nullptr, &tms, nullptr);
             hwl_close_device(whole);
         }},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.change);
        change.make();
        EXPECT_TRUE(keep_held_load_shifts());
        // The second load shows that the first one restored the full state, which also readies the
        // chain for the next change.
        EXPECT_FALSE(keep_held_load_shifts());
    }

    unsigned long captured = 0;
    const unsigned long long before = chain.cycles();
    // Nothing has changed since the loop, so this load could have been skipped. A capture value
    // exists only if bits are really shifted, so asking for one forces the scan.
    ASSERT_EQ(HWL_OK, hwl_access_ir(middle, USER_INSTRUCTION, &captured, HWL_ACCESS_KEEP_HELD));
    EXPECT_NE(before, chain.cycles()) << "a load that captures always shifts";
    EXPECT_EQ(1ul, captured & 3);
}

// A device's data scans repeat by the thousand alike; each still pads over what the other TAPs hold
// at that moment, and loads BYPASS where one holds another instruction.
TEST_F(JtaglinkTest, RepeatedScansOfADeviceFollowWhatTheOtherTapsHold)
{
    SIM_CABLE& sim_cable = sim_add_three_device_cable(world());
    HWL_HARDWARE cable = find_cable();
    HWL_OPEN* first = open(cable, 0);
    HWL_OPEN* middle = open(cable, 1);
    // Writes a value and returns what the register captured at the start of the same scan. In USER
    // that is the value of the call before, so results lag by one call.
    auto exchange = [&](uint32_t in) {
        uint32_t out = 0;
        EXPECT_EQ(HWL_OK, hwl_access_dr(middle, 32, 0, 0, 32, reinterpret_cast<const unsigned char*>(&in), 0, 32,
                                        reinterpret_cast<unsigned char*>(&out)));
        return out;
    };
    ASSERT_EQ(HWL_OK, hwl_access_ir(middle, USER_INSTRUCTION, nullptr, 0));
    // The result is ignored, as this call only puts a known value in the register.
    exchange(0x11111111);
    EXPECT_EQ(0x11111111u, exchange(0x22222222));

    HWL_OPEN* both[] = {first, middle};
    // Leaves the first device on IDCODE, whose 32 bits would stand where the next scan of the
    // middle device wants one BYPASS bit.
    const unsigned long instructions[] = {idcode_instruction(0), USER_INSTRUCTION};
    ASSERT_EQ(HWL_OK, hwl_access_ir_multiple(2, both, instructions, nullptr));
    EXPECT_EQ(0x22222222u, exchange(0x33333333)) << "the first device was given BYPASS again";
    EXPECT_EQ(0x3FFu, sim_cable.chain().device(0).instruction());

    ASSERT_EQ(HWL_OK, hwl_test_logic_reset(middle));
    // The middle device also went back to IDCODE, so the exchange returns its ID and not the
    // 0x33333333 written before.
    EXPECT_EQ(IDCODES[1], exchange(0)) << "after a reset the others pad in IDCODE";
}

// On a chain of many TAPs the server follows each instruction scan of one device to what every TAP
// holds, wherever its bits lie: a device's IDCODE reads through the others padded as BYPASS, in any
// order of the devices, and a load that keeps the held instruction shifts nothing.
TEST_F(JtaglinkTest, ScansOfOneDeviceAfterAnotherOnALongChainPadOverWhatTheOthersHold)
{
    // Seven TAPs of 10 bits and six of 6 make an instruction scan of 106 bits, more than one
    // 64-bit word holds.
    constexpr std::size_t TAPS = 13;
    SIM_CABLE& sim_cable = world().add_cable("USB-Zapline [USB-0]", 0x6001, HWL_FEATURE_JTAG);
    for (std::size_t tap = 0; tap < TAPS; ++tap)
        sim_add_device(sim_cable, sim_spec("generic", "g" + std::to_string(tap), 0x0E0010DDu + uint32_t(tap << 12),
                                           tap % 2 ? 6 : 10));
    HWL_HARDWARE cable = find_cable();
    std::vector<HWL_OPEN*> handles;
    for (std::size_t tap = 0; tap < TAPS; ++tap)
        handles.push_back(open(cable, tap));
    // Visits both ends, neighbours and the middle, and tap 12 twice in a row. Tap 12 sits at bit 0
    // of the instruction scan and tap 0 at bits 96 to 105.
    for (const std::size_t tap : {0, 12, 1, 11, 6, 0, 7, 3, 12, 12, 5, 0}) {
        SCOPED_TRACE(tap);
        EXPECT_EQ(0x0E0010DDu + uint32_t(tap << 12), read_idcode(handles[tap], idcode_instruction(tap)));
        // Taken after the ID was read, so the count covers just the load that should be skipped.
        const unsigned long long before = sim_cable.chain().cycles();
        EXPECT_EQ(HWL_OK, hwl_access_ir(handles[tap], idcode_instruction(tap), nullptr, HWL_ACCESS_KEEP_HELD));
        EXPECT_EQ(before, sim_cable.chain().cycles());
    }
}

TEST_F(JtaglinkTest, MultipleAccessWindowsAndContinuationFlags)
{
    SIM_CABLE& sim_cable = world().add_cable("USB-Zapline [USB-0]", 0x6001, HWL_FEATURE_JTAG);
    sim_add_device(sim_cable, sim_spec("generic", "a", IDCODES[0], 10, {{"user_length", "64"}}));
    sim_add_device(sim_cable, sim_spec("generic", "b", IDCODES[1], 10));
    sim_add_device(sim_cable, sim_spec("generic", "c", IDCODES[2], 10, {{"user_length", "16"}}));
    HWL_HARDWARE cable = find_cable();
    // The device between the two is not opened. The joint instruction load leaves it in BYPASS, so
    // it adds one padding bit to each data scan.
    HWL_OPEN* handles[2] = {open(cable, 0), open(cable, 2)};
    const unsigned long user[2] = {USER_INSTRUCTION, USER_INSTRUCTION};
    ASSERT_EQ(HWL_OK, hwl_access_ir_multiple(2, handles, user, nullptr));

    // Writes: device 0 takes 0xA5 at register bits 8..15 (the rest 0), device 2 all 16 bits.
    const unsigned char byte_a5 = 0xA5, word[2] = {0x34, 0x12};
    const unsigned char* writes[2] = {&byte_a5, word};
    // The write window is set per device, and its offset counts register bits. Device 0 gets 8
    // bits at offset 8 of 64, device 2 its full 16.
    unsigned lengths[2] = {64, 16}, write_offsets[2] = {8, 0}, write_lengths[2] = {8, 16};
    ASSERT_EQ(HWL_OK, hwl_access_dr_multiple(2, 0, handles, lengths, write_offsets, write_lengths, writes, nullptr,
                                             nullptr, nullptr));
    // Reads: device 0's bits 4..19 and device 2's bits 4..11 (the user register captures its last value).
    unsigned char read0[2] = {0xFF, 0xFF}, read2[2] = {0, 0xEE};
    unsigned char* reads[2] = {read0, read2};
    unsigned read_offsets[2] = {4, 4}, read_lengths[2] = {16, 8};
    ASSERT_EQ(HWL_OK, hwl_access_dr_multiple(2, 0, handles, lengths, nullptr, nullptr, nullptr, read_offsets,
                                             read_lengths, reads));
    // Register 0 holds 0xA500, and its bits 4 to 19 are 0x0A50, lowest byte first. Register 2
    // holds 0x1234, whose bits 4 to 11 are 0x23.
    EXPECT_EQ(0x50, read0[0]);
    EXPECT_EQ(0x0A, read0[1]);
    EXPECT_EQ(0x23, read2[0]);
    EXPECT_EQ(0xEE, read2[1]) << "bits past the read length stay";

    // One 64-bit register written in two pieces: the first ends in Pause-DR without an update.
    const uint32_t halves[2] = {0x89ABCDEF, 0x01234567};
    unsigned piece_length = 32, zero = 0;
    const unsigned char* first_half = reinterpret_cast<const unsigned char*>(&halves[0]);
    const unsigned char* second_half = reinterpret_cast<const unsigned char*>(&halves[1]);
    // Each call covers 32 bits of the 64-bit register. The two flags have to be used as a pair:
    // this one holds back the update, and the next call goes on from the paused state and finishes
    // the scan.
    ASSERT_EQ(HWL_OK, hwl_access_dr_multiple(1, HWL_ACCESS_MORE_FOLLOWS, handles, &piece_length, &zero, &piece_length,
                                             &first_half, nullptr, nullptr, nullptr));
    EXPECT_EQ(SIM_TAP_DRPAUSE, sim_cable.chain().state());
    ASSERT_EQ(HWL_OK, hwl_access_dr_multiple(1, HWL_ACCESS_CONTINUES, handles, &piece_length, &zero, &piece_length,
                                             &second_half, nullptr, nullptr, nullptr));
    uint64_t back = 0;
    ASSERT_EQ(HWL_OK, hwl_access_dr(handles[0], 64, 0, 0, 0, nullptr, 0, 64, reinterpret_cast<unsigned char*>(&back)));
    EXPECT_EQ(0x0123456789ABCDEFull, back);
}

// Windows at any bit offset, short scans and long ones, through a device between two others in BYPASS:
// the register holds the written window and zeros, and a read window gives those bits, leaving the
// bits past it in its last byte.
TEST_F(JtaglinkTest, WindowsAtAnyBitOffsetReachTheirBits)
{
    struct WINDOWS
    {
        // All in bits. Each window must end within length.
        unsigned length, write_offset, write_length, read_offset, read_length;
    };
    const WINDOWS cases[] = {
        {9, 0, 9, 0, 9}, {64, 3, 57, 1, 62}, {200, 13, 150, 7, 190}, {1000, 61, 900, 5, 990}, {1000, 0, 1000, 0, 1000},
    };
    for (const WINDOWS& w : cases) {
        SCOPED_TRACE(testing::Message() << w.length << " bits, write " << w.write_offset << "+" << w.write_length
                                        << ", read " << w.read_offset << "+" << w.read_length);
        // A new cable for each case, named after the number of cables so far, because the user
        // register length is fixed when the device is created.
        const std::string name = "USB-Zapline [USB-" + std::to_string(world().cable_count()) + "]";
        SIM_CABLE& sim_cable = world().add_cable(name, 0x6001, HWL_FEATURE_JTAG);
        sim_add_device(sim_cable, sim_spec("generic", "a", IDCODES[0], 10));
        const std::string length = std::to_string(w.length);
        sim_add_device(sim_cable, sim_spec("generic", "b", IDCODES[1], 10, {{"user_length", length}}));
        sim_add_device(sim_cable, sim_spec("generic", "c", IDCODES[2], 10));
        HWL_OPEN* handle = open(find_cable(sim_cable.id()), 1);
        ASSERT_EQ(HWL_OK, hwl_access_ir(handle, USER_INSTRUCTION, nullptr, 0));

        std::vector<unsigned char> data((w.write_length + 7) / 8);
        for (std::size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<unsigned char>(i * 37 + 11);
        // Bits outside the write window are sent as zeros, so the whole register has a known value
        // afterwards.
        ASSERT_EQ(HWL_OK,
                  hwl_access_dr(handle, w.length, 0, w.write_offset, w.write_length, data.data(), 0, 0, nullptr));
        // Starts as all ones, so bits past the window in the last byte can be seen to stay. A
        // 62-bit read takes 8 bytes and leaves the top two bits of the last one.
        std::vector<unsigned char> back((w.read_length + 7) / 8, 0xFF);
        ASSERT_EQ(HWL_OK, hwl_access_dr(handle, w.length, 0, 0, 0, nullptr, w.read_offset, w.read_length, back.data()));

        auto data_bit = [&](std::size_t i) { return (data[i / 8] >> (i % 8)) & 1; };
        // Models the register after the write. With write 3+57, bits 3 to 59 hold data bits 0 to
        // 56, and all others are 0.
        auto register_bit = [&](std::size_t i) {
            return i >= w.write_offset && i < w.write_offset + w.write_length ? data_bit(i - w.write_offset) : 0;
        };
        // Built the same way as the read buffer: all ones, with just the zero bits inside the
        // window cleared. For read 1+62, result bits 0 and 1 are register bits 1 and 2, both zero.
        std::vector<unsigned char> expected(back.size(), 0xFF);
        for (std::size_t j = 0; j < w.read_length; ++j)
            if (!register_bit(w.read_offset + j))
                expected[j / 8] = static_cast<unsigned char>(expected[j / 8] & ~(1u << (j % 8)));
        EXPECT_EQ(expected, back);
    }
}

// A device whose status register (instruction 0x010) is busy for a time after each update.
class BUSY_DEVICE : public SIM_TAP_DEVICE
{
public:
    explicit BUSY_DEVICE(const SIM_DEVICE_DESCRIPTION& description) : SIM_TAP_DEVICE(description)
    {
        // Runs at the end of each scan. The scan's data counts as accepted only if the status
        // captured at its start was not busy, and accepting it makes the device busy again for 20
        // us. The lambda holds this, so the object must stay at its address.
        m_status.on_update = [this](const SIM_BITS&) {
            ++m_updates;
            if (!m_status.captured_busy()) {
                ++m_accepted;
                m_status.set_busy_for_us(20);
            }
        };
        add_register(0x010, m_status);
    }
    SIM_STATUS_REGISTER m_status{16, 1, 0};
    // Counts every update, busy or not, which gives the number of scans the repeat call made.
    int m_updates = 0;
    int m_accepted = 0;
};

TEST_F(JtaglinkTest, RepeatMultipleRetriesUntilTheStatusReportsReady)
{
    SIM_CABLE& sim_cable = world().add_cable("USB-Zapline [USB-0]", 0x6001, HWL_FEATURE_JTAG);
    // The chain takes ownership, and the reference stays usable for as long as the chain keeps the
    // device. The cast is valid because the object was created on the next line as this very type.
    auto& busy = static_cast<BUSY_DEVICE&>(
        sim_cable.chain().add(std::make_unique<BUSY_DEVICE>(sim_spec("busy", "busy", IDCODES[0], 10))));
    HWL_HARDWARE cable = find_cable();
    HWL_OPEN* handle = open(cable, 0);
    ASSERT_EQ(HWL_OK, hwl_access_ir(handle, 0x010, nullptr, 0));
    // Makes the first scan find the device busy, so that the call cannot succeed without
    // repeating.
    busy.m_status.set_busy_for_us(20);

    // Ready means that bit 1 is set and bit 0 clear: the status masked with 3 must equal 2.
    const unsigned short ready_mask = 3, ready = 2;
    const unsigned char data[2] = {0x55, 0x55};
    const unsigned char* writes[1] = {data};
    // The last argument, 30, limits the number of scans. Every retry sends the data again, so it
    // is the device that must ignore what arrives while it is busy.
    ASSERT_EQ(HWL_OK, hwl_access_dr_repeat_multiple(1, 15, &handle, 16, 0, 16, writes, 0, 2, nullptr, &ready_mask,
                                                    &ready, nullptr, nullptr, 30));
    EXPECT_GT(busy.m_updates, 1) << "the first scans found the device busy";
    EXPECT_LT(busy.m_updates, 30);
    EXPECT_EQ(1, busy.m_accepted) << "the scan that saw ready was the one accepted";

    // A device that stays busy uses up all 30 scans, and the call then gives up with
    // HWL_ERR_NOT_RESPONDING.
    busy.m_status.set_stuck_busy(true);
    busy.m_updates = 0;
    EXPECT_EQ(HWL_ERR_NOT_RESPONDING, hwl_access_dr_repeat_multiple(1, 15, &handle, 16, 0, 16, writes, 0, 2, nullptr,
                                                                    &ready_mask, &ready, nullptr, nullptr, 30));
    EXPECT_EQ(30, busy.m_updates);

    // The second mask and value describe a status that ends the repeats as a failure. The stuck
    // device matches it, so the result is HWL_ERR_FAILED and not the error for running out of
    // tries.
    const unsigned short busy_mask = 1, busy_value = 1;
    EXPECT_EQ(HWL_ERR_FAILED, hwl_access_dr_repeat_multiple(1, 15, &handle, 16, 0, 16, writes, 0, 2, nullptr,
                                                            &ready_mask, &ready, &busy_mask, &busy_value, 30));
}

TEST_F(JtaglinkTest, LocksOfAnotherSessionAreRefusedAfterTheTimeout)
{
    sim_add_three_device_cable(world());
    // Each lookup gives its own chain handle for the same cable, and locks are held per session,
    // so these two act as separate programs.
    HWL_HARDWARE alpha = find_cable(), beta = find_cable();
    ASSERT_NE(alpha.chain, beta.chain);

    ASSERT_EQ(HWL_OK, hwl_lock_chain(alpha.chain, 10000));
    unsigned long long before = gen_clock_now_us();
    EXPECT_EQ(HWL_ERR_CHAIN_IN_USE, hwl_lock_chain(beta.chain, 3000));
    // The timeout is given in milliseconds and the clock counts microseconds, so 3000 must take at
    // least 3,000,000.
    EXPECT_GE(gen_clock_now_us() - before, 3000000ull);
    HWL_OPEN* beta_device = nullptr;
    EXPECT_EQ(HWL_ERR_CHAIN_IN_USE, hwl_open_device(beta.chain, 1, &beta_device, nullptr, 0, "Beta"));
    // Claims one instruction of a device for one holder. The claim is tied to the device, which is
    // why the same claim later succeeds on position 1.
    const HWL_CLAIM claim{HWL_CLAIM_EXCLUSIVE, IDCODE_INSTRUCTION};
    HWL_OPEN* alpha_device = nullptr;
    // The holder of the chain lock can still open devices. The lock is then released, so that
    // Beta's next refusal comes from the claim and not from the chain.
    ASSERT_EQ(HWL_OK, hwl_open_device(alpha.chain, 0, &alpha_device, &claim, 1, "Alpha"));
    ASSERT_EQ(HWL_OK, hwl_unlock_chain(alpha.chain));

    // The same instruction of the same device is refused; another device opens.
    EXPECT_EQ(HWL_ERR_DEVICE_IN_USE, hwl_open_device(beta.chain, 0, &beta_device, &claim, 1, "Beta"));
    // After a refusal the error text is the client name of the session that stands in the way.
    EXPECT_STREQ("Alpha", hwl_get_error_info());
    ASSERT_EQ(HWL_OK, hwl_open_device(beta.chain, 1, &beta_device, &claim, 1, "Beta"));

    ASSERT_EQ(HWL_OK, hwl_lock(alpha_device, 10000, HWL_PACK_SINGLE));
    // Beta's device is a different one, but a lock on any device holds the whole chain, so
    // locking, scanning and locking the chain are all refused, each with its own code.
    EXPECT_EQ(HWL_ERR_DEVICE_LOCKED, hwl_lock(beta_device, 1000, HWL_PACK_SINGLE));
    EXPECT_STREQ("Alpha", hwl_get_error_info());
    EXPECT_EQ(HWL_ERR_NOT_LOCKED, hwl_access_ir(beta_device, IDCODE_INSTRUCTION, nullptr, 0));
    EXPECT_EQ(HWL_ERR_CHAIN_IN_USE, hwl_lock_chain(beta.chain, 0));

    ASSERT_EQ(HWL_OK, hwl_close_device(alpha_device)) << "closing drops the lock";
    // Beta's handle stayed valid through the refusals, and with a timeout of 0 the lock must be
    // free at once.
    EXPECT_EQ(HWL_OK, hwl_lock(beta_device, 0, HWL_PACK_SINGLE));
    EXPECT_EQ(HWL_OK, hwl_unlock(beta_device));
}

struct PROGRESS_LOG
{
    std::vector<unsigned long> counts;
    // The callback is a plain function with a context pointer, hence a static member. The context
    // must be a log that stays alive while the callback is registered.
    static void record(void* context, unsigned long count) { static_cast<PROGRESS_LOG*>(context)->counts.push_back(count); }
};

class PassiveSerialTest : public JtaglinkTest
{
protected:
    void SetUp() override
    {
        JtaglinkTest::SetUp();
        SIM_CABLE& sim_cable = world().add_cable("USB-Zapline [USB-0]", 0x6001, HWL_FEATURE_JTAG | HWL_FEATURE_PASSIVE_SERIAL);
        // Sizes in bits, in chain order. They add up to 6000, the length of the data below, so
        // device boundaries fall at bits 1000 and 3000.
        const char* sizes[3] = {"1000", "2000", "3000"};
        for (int i = 0; i < 3; ++i)
            devices[i] = dynamic_cast<SIM_PS_CONFIGURATION*>(
                &sim_add_device(sim_cable, sim_spec("generic", "ps", IDCODES[i], 10, {{"ps_bits", sizes[i]}})));
        data.resize(6000 / 8);
        for (std::size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<unsigned char>(i * 7 + 3);
        cable = find_cable();
        // Port type 2 is passive serial, which the cable's second feature bit allows. The same
        // cable can also be opened as type 1, JTAG.
        ASSERT_EQ(HWL_OK, hwl_open_entire_device_chain(cable.chain, &handle, 2, "Pellwin Programmer"));
        ASSERT_EQ(HWL_OK, hwl_register_progress_callback(handle, &PROGRESS_LOG::record, &progress));
    }

    SIM_PS_CONFIGURATION* devices[3] = {};
    std::vector<unsigned char> data;
    HWL_HARDWARE cable{};
    HWL_OPEN* handle = nullptr;
    // A member, so that the pointer given to the callback stays valid through the whole test.
    PROGRESS_LOG progress;
};

TEST_F(PassiveSerialTest, DownloadConfiguresEachDeviceWithItsPart)
{
    unsigned long sent = 0;
    ASSERT_EQ(HWL_OK, hwl_passive_serial_download(handle, data.data(), 6000, &sent));
    EXPECT_EQ(6000ul, sent);
    SIM_BITS all = SIM_BITS::from_bytes(data.data(), 6000);
    // One stream feeds the devices in turn: bits 0 to 999, then 1000 to 2999, then 3000 to 5999.
    EXPECT_EQ(all.slice(0, 1000), devices[0]->received());
    EXPECT_EQ(all.slice(1000, 2000), devices[1]->received());
    EXPECT_EQ(all.slice(3000, 3000), devices[2]->received());
    ASSERT_FALSE(progress.counts.empty());
    EXPECT_EQ(6000ul, progress.counts.back());

    // 5000 bits leave the third device 1000 short. All bits do go out, so sent is 5000, yet the
    // download fails because configuration never completes.
    EXPECT_EQ(HWL_ERR_NOT_RESPONDING, hwl_passive_serial_download(handle, data.data(), 5000, &sent))
        << "CONF_DONE stays low";
    EXPECT_EQ(5000ul, sent);
}

// Bits meant for a device the port does not hold: the cable stops once CONF_DONE is high, and the
// download is refused with the bits the port took.
TEST_F(PassiveSerialTest, DownloadPastTheLastDeviceStopsWhereConfDoneWentHigh)
{
    // One bit too many, 1000 too many, and 65536 too many, so the excess is tried both tiny and
    // large.
    for (const unsigned long length : {6001ul, 7000ul, 6000ul + (1ul << 16)})
    {
        SCOPED_TRACE(length);
        std::vector<unsigned char> longer(data);
        // The first 750 bytes stay as they were and the rest is filler. 6001 bits round up to 751
        // bytes.
        longer.resize((length + 7) / 8, 0x5A);
        unsigned long sent = 0;
        EXPECT_EQ(HWL_ERR_FAILED, hwl_passive_serial_download(handle, longer.data(), length, &sent));
        EXPECT_EQ(6000ul, sent);
        EXPECT_EQ(6000ul, progress.counts.back());
        SIM_BITS all = SIM_BITS::from_bytes(data.data(), 6000);
        EXPECT_EQ(all.slice(3000, 3000), devices[2]->received());
        EXPECT_TRUE(devices[2]->ps_conf_done());
    }
}

TEST_F(PassiveSerialTest, DownloadFailingAtBit2500ReportsTheBitsSent)
{
    world().cable(0).fail_passive_serial_after(2500);
    unsigned long sent = 0;
    EXPECT_EQ(HWL_ERR_FAILED, hwl_passive_serial_download(handle, data.data(), 6000, &sent));
    // The count is exact even when the cable fails in the middle of a device: 1000 bits for the
    // first and 1500 for the second. The last progress report agrees with it.
    EXPECT_EQ(2500ul, sent);
    ASSERT_FALSE(progress.counts.empty());
    EXPECT_EQ(2500ul, progress.counts.back());

    // A device that refuses its data stops the download where it did.
    world().cable(0).fail_passive_serial_after(SIZE_MAX);
    // This limit counts the device's own bits. The second device stops after 700, and with the
    // 1000 of the first that makes 1700.
    devices[1]->fail_after(700);
    EXPECT_EQ(HWL_ERR_FAILED, hwl_passive_serial_download(handle, data.data(), 6000, &sent));
    EXPECT_EQ(1700ul, sent);

    HWL_OPEN* jtag = nullptr;
    ASSERT_EQ(HWL_OK, hwl_open_entire_device_chain(cable.chain, &jtag, 1, "jtag"));
    // The port belongs to the handle, so a JTAG handle cannot download even though the cable
    // supports passive serial.
    EXPECT_EQ(HWL_ERR_NOT_SUPPORTED, hwl_passive_serial_download(jtag, data.data(), 6000, &sent));
}

TEST_F(JtaglinkTest, LongScanReportsProgressAndKeepsItsBits)
{
    SIM_CABLE& sim_cable = world().add_cable("USB-Zapline [USB-0]", 0x6001, HWL_FEATURE_JTAG);
    sim_add_device(sim_cable, sim_spec("generic", "a", IDCODES[0], 10));
    sim_add_device(sim_cable, sim_spec("generic", "b", IDCODES[1], 10, {{"user_length", "200000"}}));
    HWL_HARDWARE cable = find_cable();
    HWL_OPEN* handle = open(cable, 1);
    ASSERT_EQ(HWL_OK, hwl_access_ir(handle, USER_INSTRUCTION, nullptr, 0));
    std::vector<unsigned char> data(25000), back(25000);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 13 + 1);
    PROGRESS_LOG progress;
    ASSERT_EQ(HWL_OK, hwl_register_progress_callback(handle, &PROGRESS_LOG::record, &progress));
    ASSERT_EQ(HWL_OK, hwl_access_dr(handle, 200000, 0, 0, 200000, data.data(), 0, 0, nullptr));
    // Reports come after each 65536 bits and once at the end: 3 x 65536 is 196608, and the
    // remaining 3392 bits reach 200000.
    EXPECT_EQ((std::vector<unsigned long>{65536, 131072, 196608, 200000}), progress.counts);
    // A null callback ends the reports. The read below is just as long, but the log keeps its four
    // entries.
    ASSERT_EQ(HWL_OK, hwl_register_progress_callback(handle, nullptr, nullptr));
    ASSERT_EQ(HWL_OK, hwl_access_dr(handle, 200000, 0, 0, 0, nullptr, 0, 200000, back.data()));
    EXPECT_EQ(data, back);
    EXPECT_EQ(4u, progress.counts.size());
}

// A device whose USER instruction selects a one-bit stream port that keeps every bit it is handed.
class STREAM_PORT_DEVICE : public SIM_TAP_DEVICE
{
public:
    explicit STREAM_PORT_DEVICE(const SIM_DEVICE_DESCRIPTION& description) : SIM_TAP_DEVICE(description)
    {
        // The register hands over its bits in runs, and appending them gives one stream in arrival
        // order whatever the sizes of the runs.
        add_register(USER_INSTRUCTION, std::make_unique<SIM_STREAM_REGISTER>(
                                           [this](const SIM_BITS_VIEW& bits) { received.append(bits); }));
    }
    // Grows with every scan, so a test must clear it before the scan it wants to look at.
    SIM_BITS received;
};

// A long scan that keeps no TDO is shifted in pieces that start on the caller's bits, whatever the
// devices nearer TDO; the device still sees the scan of the definition: the padding bits of the
// devices before it, then the caller's bits, in as many TCK cycles as a scan that reads its TDO.
TEST_F(JtaglinkTest, ALongScanWithoutTdoKeepsItsBitsAndCycles)
{
    // The bit count is no multiple of 8, so the scan ends inside a byte: 100003 bits take 12501
    // bytes.
    constexpr std::size_t DEVICES = 5, BITS = 100003;
    SIM_CABLE& sim_cable = world().add_cable("USB-Zapline [USB-0]", 0x6001, HWL_FEATURE_JTAG);
    std::vector<STREAM_PORT_DEVICE*> ports;
    for (std::size_t i = 0; i < DEVICES; ++i)
        ports.push_back(&static_cast<STREAM_PORT_DEVICE&>(
            sim_cable.chain().add(std::make_unique<STREAM_PORT_DEVICE>(sim_spec("port", "port", IDCODES[i % 3], 10)))));
    std::vector<unsigned char> data((BITS + 7) / 8), back(data.size());
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 29 + 7);
    // The same four zeros hold for every position. At position 1, one comes out of the BYPASS bit
    // of the device before it and three are padding for the devices after it.
    SIM_BITS expected(DEVICES - 1);  // the padding, zeros
    expected.append(SIM_BITS::from_bytes(data.data(), BITS));
    HWL_HARDWARE cable = find_cable();
    for (std::size_t position = 0; position < DEVICES; ++position) {
        SCOPED_TRACE(position);
        HWL_OPEN* handle = open(cable, position);
        ASSERT_EQ(HWL_OK, hwl_access_ir(handle, USER_INSTRUCTION, nullptr, 0));
        STREAM_PORT_DEVICE& port = *ports[position];
        // Indexed by the read flag: entry 0 is the scan without TDO, entry 1 the one that reads
        // it.
        unsigned long long cycles[2] = {};
        for (const bool read : {false, true}) {
            port.received.clear();
            const unsigned long long before = sim_cable.chain().cycles();
            // Both rounds send the same data. Only the read length and the buffer differ, which
            // decides whether TDO is kept.
            ASSERT_EQ(HWL_OK, hwl_access_dr(handle, BITS, 0, 0, BITS, data.data(), 0, read ? BITS : 0,
                                            read ? back.data() : nullptr));
            cycles[read] = sim_cable.chain().cycles() - before;
            EXPECT_TRUE(expected == port.received) << "read " << read << ": " << port.received.size() << " bits";
        }
        EXPECT_EQ(cycles[0], cycles[1]);
        ASSERT_EQ(HWL_OK, hwl_close_device(handle));
    }
}

// A serial flash on the active-serial header that answers its status (command 0x05) busy for a
// number of reads, and records every command.
class STATUS_FLASH : public SIM_ACTIVE_SERIAL_TARGET
{
public:
    // Records the command before answering, so refused or unanswered commands can be told apart by
    // the log. A command without an answer must not touch answer, which may be null.
    void as_command(const unsigned char* command, unsigned command_bits, unsigned char* answer,
                    unsigned answer_bits) override
    {
        commands.emplace_back(command, command + command_bits / 8);
        // Each status read uses up one busy_reads and answers 0x01. When none are left, or for
        // another command, the answer is 0x00.
        if (answer_bits >= 8)
            answer[0] = (command[0] == 0x05 && busy_reads > 0) ? (--busy_reads, 0x01) : 0x00;
    }
    std::vector<std::vector<unsigned char>> commands;
    int busy_reads = 0;
};

TEST_F(JtaglinkTest, ActiveSerialCommandsNeedThePinsAndRepeatUntilTheStatusMatches)
{
    SIM_CABLE& sim_cable =
        world().add_cable("USB-Zapline [USB-0]", 0x6001, HWL_FEATURE_JTAG | HWL_FEATURE_ACTIVE_SERIAL);
    auto flash = std::make_unique<STATUS_FLASH>();
    // Taken before the move, since the cable owns the flash afterwards and the unique_ptr is
    // empty.
    STATUS_FLASH& target = *flash;
    sim_cable.set_active_serial_target(std::move(flash));
    HWL_HARDWARE cable = find_cable();
    HWL_OPEN* handle = nullptr;
    // Port type 3 is active serial. Opening it does not yet take the pins from the target.
    ASSERT_EQ(HWL_OK, hwl_open_entire_device_chain(cable.chain, &handle, 3, "Pellwin Programmer"));

    const unsigned char write_enable = 0x06, read_status = 0x05, busy_mask = 0x01, idle = 0x00;
    unsigned char status = 0xFF;
    EXPECT_EQ(HWL_ERR_NOT_SUPPORTED, hwl_active_serial_command(handle, &write_enable, 8, nullptr, 0))
        << "the target still owns the pins";
    unsigned long pins = 0;
    // The first value selects the pin to change and the second gives its new level, here low. The
    // resulting pins come back in the last argument, and from here on commands are accepted.
    ASSERT_EQ(HWL_OK, hwl_direct_pin_control(handle, HWL_PIN_AS_TARGET, 0, &pins));
    EXPECT_EQ(0ul, pins & HWL_PIN_AS_TARGET);

    const unsigned char page_program[5] = {0x02, 0x00, 0x01, 0x00, 0xA5};
    ASSERT_EQ(HWL_OK, hwl_active_serial_command(handle, page_program, 40, nullptr, 0));
    EXPECT_EQ(std::vector<unsigned char>(page_program, page_program + 5), target.commands.back());

    target.busy_reads = 3;
    // Repeats the read until the status masked with 0x01 equals 0x00. The 1000 is the time limit,
    // and the two null arguments leave out a failure pattern.
    ASSERT_EQ(HWL_OK, hwl_active_serial_command_repeat(handle, &read_status, 8, 8, &status, &busy_mask, &idle,
                                                       nullptr, nullptr, 1000));
    EXPECT_EQ(0x00, status);
    // One page program, then three busy reads and the idle one. The write enable refused earlier
    // did not reach the flash.
    EXPECT_EQ(1u + 4u, target.commands.size());
    target.busy_reads = 5;
    EXPECT_EQ(HWL_ERR_NOT_RESPONDING, hwl_active_serial_command_repeat(handle, &read_status, 8, 8, &status, &busy_mask,
                                                                       &idle, nullptr, nullptr, 0))
        << "a limit of 0 reads once";
    // A single read took the count from 5 to 4.
    EXPECT_EQ(4, target.busy_reads);
}

TEST_F(JtaglinkTest, BadCallsGetTheirCodes)
{
    sim_add_three_device_cable(world());
    world().add_cable("USB-Zapline [USB-1]", 0x6001, HWL_FEATURE_JTAG);
    HWL_HARDWARE record{};
    // Cables can be looked up by number or by name. Numbers start at 1 in the order the cables
    // were added, so the second cable is 2 and 7 is unknown.
    EXPECT_EQ(HWL_ERR_UNKNOWN_HARDWARE, hwl_find_hardware(7ul, &record, 0));
    EXPECT_EQ(HWL_ERR_UNKNOWN_HARDWARE, hwl_find_hardware("ByteBlaster", &record, 0));
    // The start of a name is enough, in any letter case, but it has to fit a single cable. The
    // full name below settles it.
    EXPECT_EQ(HWL_ERR_FAILED, hwl_find_hardware("usb-zapline", &record, 0)) << "two cables share the start";
    ASSERT_EQ(HWL_OK, hwl_find_hardware("USB-Zapline [USB-1]", &record, 0));
    EXPECT_EQ(2ul, record.id);

    HWL_HARDWARE cable = find_cable();
    HWL_OPEN* handle = nullptr;
    // Three devices have positions 0 to 2, so 3 is the first one past the end.
    EXPECT_EQ(HWL_ERR_NO_DEVICE, hwl_open_device(cable.chain, 3, &handle, nullptr, 0, "test"));
    EXPECT_EQ(nullptr, handle);
    handle = open(cable, 0);
    unsigned char bits[4] = {};
    // Offset 30 plus 8 bits ends at 38, past the 32 bits of the register.
    EXPECT_EQ(HWL_ERR_INVALID_ARGUMENT, hwl_access_dr(handle, 32, 0, 30, 8, bits, 0, 0, nullptr)) << "window past the register";
    // A write length without data is refused, unlike a length of 0, which goes with a null
    // pointer.
    EXPECT_EQ(HWL_ERR_INVALID_ARGUMENT, hwl_access_dr(handle, 32, 0, 0, 8, nullptr, 0, 0, nullptr));
    ASSERT_EQ(HWL_OK, hwl_close_device(handle));
    // A closed handle is recognised and refused, also by a second close, and null gets the same
    // code.
    EXPECT_EQ(HWL_ERR_INVALID_HANDLE, hwl_access_dr(handle, 32, 0, 0, 0, nullptr, 0, 32, bits));
    EXPECT_EQ(HWL_ERR_INVALID_HANDLE, hwl_close_device(handle));
    EXPECT_EQ(HWL_ERR_INVALID_HANDLE, hwl_close_device(nullptr));
    // The pointer is a live handle of the wrong kind, so the client must check the kind as well as
    // the validity.
    EXPECT_EQ(HWL_ERR_INVALID_HANDLE, hwl_lock(reinterpret_cast<HWL_OPEN*>(cable.chain), 0, 0)) << "a chain is no device";

    // Replacing the world ends the handles that came from the old one, while cable.chain still
    // holds the old value.
    sim_install_world(std::make_unique<SIM_WORLD>());
    unsigned long count = 0;
    EXPECT_EQ(HWL_ERR_INVALID_HANDLE, hwl_read_device_chain(cable.chain, &count, nullptr, true)) << "world replaced";
}

TEST_F(JtaglinkTest, DelaysAndIdleClocksAdvanceThePlatformClock)
{
    sim_add_three_device_cable(world());
    HWL_HARDWARE cable = find_cable();
    HWL_OPEN* handle = open(cable, 0);
    // The clock is set in Hz and decides how long the idle clocks below take.
    ASSERT_EQ(HWL_OK, hwl_set_parameter(cable.chain, "JtagClock", 6000000));
    unsigned long clock = 0;
    ASSERT_EQ(HWL_OK, hwl_get_parameter(cable.chain, "JtagClock", &clock));
    EXPECT_EQ(6000000ul, clock);

    unsigned long long start = gen_clock_now_us();
    ASSERT_EQ(HWL_OK, hwl_delay(handle, 250000));
    EXPECT_EQ(250000ull, gen_clock_now_us() - start);
    start = gen_clock_now_us();
    ASSERT_EQ(HWL_OK, hwl_run_test_idle(handle, 6000000));
    // 6,000,000 clocks at 6 MHz last one second, or 1,000,000 us. The tolerance of 2 us leaves
    // room for rounding.
    EXPECT_NEAR(double(gen_clock_now_us() - start), 1000000.0, 2.0);
    EXPECT_EQ(HWL_ERR_NOT_SUPPORTED, hwl_get_parameter(cable.chain, "NoSuchParameter", &clock));

    // A cable that adjusts its clock settles during a scan.
    world().cable(0).set_parameter("JtagClockAutoAdjust", 1);
    // The rate the cable will settle at. It takes effect with the scan below, after which the
    // parameter reads 16 MHz in place of the 6 MHz set before.
    world().cable(0).set_parameter("JtagClockAdjusted", 16000000);
    ASSERT_EQ(HWL_OK, hwl_scan_device_chain(cable.chain));
    ASSERT_EQ(HWL_OK, hwl_get_parameter(cable.chain, "JtagClock", &clock));
    EXPECT_EQ(16000000ul, clock);
}

TEST_F(JtaglinkTest, InjectedErrorHitsTheNthCallAndTheLogShowsTheCalls)
{
    sim_add_three_device_cable(world());
    HWL_HARDWARE cable = find_cable();
    HWL_OPEN* handle = open(cable, 0);
    // The 2 picks the second call from now on. The error strikes once, and the third call works
    // again.
    world().inject_error("hwl_access_ir", 2, HWL_ERR_HARDWARE_UNAVAILABLE);
    // Switched on after the open, so the log holds just the three loads, including the one that
    // fails.
    world().set_call_log(true);
    EXPECT_EQ(HWL_OK, hwl_access_ir(handle, IDCODE_INSTRUCTION, nullptr, 0));
    EXPECT_EQ(HWL_ERR_HARDWARE_UNAVAILABLE, hwl_access_ir(handle, IDCODE_INSTRUCTION, nullptr, 0));
    EXPECT_EQ(HWL_OK, hwl_access_ir(handle, IDCODE_INSTRUCTION, nullptr, 0));
    ASSERT_EQ(3u, world().call_log().size());
    // The log prints the instruction in decimal: 0x059 is 89.
    EXPECT_EQ("hwl_access_ir(89)", world().call_log()[0]);
}

} // namespace

// A cable offers only the ports of its feature bits: the JTAG server refuses the others.
TEST_F(JtaglinkTest, ACableRefusesThePortsItsFeaturesLack)
{
    struct CASE
    {
        unsigned long features;
        unsigned long chain_type;  // 1 JTAG, 2 passive serial, 3 active serial
        // Opening a port and scanning the chain are judged apart, because a scan needs the JTAG
        // feature whatever port was opened.
        HWL_ERROR open_result;
        HWL_ERROR scan_result;
    };
    const CASE cases[] = {
        {HWL_FEATURE_PASSIVE_SERIAL, 1, HWL_ERR_NOT_SUPPORTED, HWL_ERR_NOT_SUPPORTED},
        {HWL_FEATURE_PASSIVE_SERIAL, 2, HWL_OK, HWL_ERR_NOT_SUPPORTED},
        {HWL_FEATURE_JTAG, 2, HWL_ERR_NOT_SUPPORTED, HWL_OK},
        {HWL_FEATURE_JTAG, 3, HWL_ERR_NOT_SUPPORTED, HWL_OK},
        {HWL_FEATURE_JTAG | HWL_FEATURE_ACTIVE_SERIAL, 3, HWL_OK, HWL_OK},
    };
    for (const CASE& c : cases) {
        // Each row gets a world of its own with a single cable, which is why the lookup by number
        // 1 below finds it.
        auto fresh = std::make_unique<SIM_WORLD>();
        fresh->add_cable("Lab [USB-1]", 0x6001, c.features)
            .chain()
            .add(sim_create_device({"generic", "ar5c10", IDCODES[0], 10, 0x059, {}}));
        sim_install_world(std::move(fresh));
        HWL_HARDWARE cable{};
        ASSERT_EQ(HWL_OK, hwl_find_hardware(1ul, &cable, 0));
        HWL_OPEN* handle = nullptr;
        EXPECT_EQ(c.open_result, hwl_open_entire_device_chain(cable.chain, &handle, c.chain_type, "test"))
            << c.features << " " << c.chain_type;
        EXPECT_EQ(c.scan_result, hwl_scan_device_chain(cable.chain)) << c.features;
        HWL_OPEN* device = nullptr;
        // Opening a device goes through JTAG as well, so it succeeds for the same cables as the
        // scan, even where the port asked for above was refused.
        EXPECT_EQ(c.scan_result == HWL_OK ? HWL_OK : HWL_ERR_NOT_SUPPORTED,
                  hwl_open_device(cable.chain, 0, &device, nullptr, 0, "test"))
            << c.features;
    }
}
