// A cable's state as a text and back: what was written to the devices comes back in a fresh world
// built from the same description, kept sparse, a state without power keeps only the non-volatile
// part, and a state that does not fit the world (another device, another size) or is damaged is
// refused with the device named and nothing restored. A cable another process holds refuses this
// process's locks, naming the holder, while the other cables go on.
#include "platform/corelib/corelib_fileio.h"
#include "platform/corelib/corelib_general.h"
#include "platform/jtaglink/jtaglink_client.h"
#include "platform/sim/models/sim_fpga.h"
#include "platform/sim/models/sim_kq1_cpld.h"
#include "platform/sim/models/sim_krn2.h"
#include "platform/sim/models/sim_zebii_cpld.h"
#include "platform/sim/sim_hardware_file.h"
#include "platform/sim/sim_state.h"
#include "support/proglib_files.h"
#include "support/sim_state_seal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

namespace
{
const char* const BOARD = "cable \"Lab [USB-1]\" features=0x1\n"
                          "device sram_fpga name=ar5c10 idcode=0x020B10DD ir=10\n"
                          "device krn2 name=KRN2 idcode=0x0E0030DD ir=10\n";

std::unique_ptr<SIM_WORLD> board(const std::string& text = BOARD)
{
    SIM_HARDWARE_FILE_ERROR error;
    std::unique_ptr<SIM_WORLD> world = sim_parse_hardware_text(text, error);
    EXPECT_TRUE(world) << error.message;
    return world;
}

SIM_KRN2_DEVICE& krn2(SIM_WORLD& world) { return dynamic_cast<SIM_KRN2_DEVICE&>(world.cable(0).chain().device(1)); }
SIM_SRAM_FPGA& fpga(SIM_WORLD& world) { return dynamic_cast<SIM_SRAM_FPGA&>(world.cable(0).chain().device(0)); }

// A board whose KRN2 holds a few programmed bytes and whose FPGA is configured.
std::unique_ptr<SIM_WORLD> used_board()
{
    std::unique_ptr<SIM_WORLD> world = board();
    const unsigned char bytes[] = {0x12, 0x34, 0x56};
    EXPECT_TRUE(krn2(*world).memory().program(1000, bytes, sizeof bytes));
    SIM_FPGA_CONFIGURATION& configuration = fpga(*world).configuration();
    configuration.begin();
    const std::vector<std::uint8_t> image = sim_fpga_configuration_image(
        std::vector<std::uint8_t>(configuration.image_bits() / 8 - SIM_FPGA_IMAGE_OVERHEAD, 0xA5));
    configuration.take(SIM_BITS::from_bytes(image.data(), image.size() * 8));
    return world;
}
} // namespace

TEST(SimState, WhatWasWrittenComesBackAndAPowerCycleKeepsOnlyTheFlash)
{
    std::unique_ptr<SIM_WORLD> used = used_board();
    ASSERT_TRUE(fpga(*used).configuration().conf_done());
    for (const bool powered : {true, false})
    {
        const std::string text = sim_state_text(used->cable(0), powered);
        // Sparse: one run of the flash, not its 200 KB.
        EXPECT_LT(text.size(), 4000u) << text;
        std::unique_ptr<SIM_WORLD> fresh = board();
        std::string fault;
        ASSERT_TRUE(sim_state_restore(fresh->cable(0), text, fault)) << fault;
        unsigned char back[3] = {};
        krn2(*fresh).memory().read(1000, back, 3);
        EXPECT_EQ(back[0], 0x12);
        EXPECT_EQ(back[2], 0x56);
        EXPECT_TRUE(krn2(*fresh).memory().is_blank(0, 1000));
        EXPECT_EQ(fpga(*fresh).configuration().conf_done(), powered);
    }
}

// A flash image pads with one byte for megabytes: such a stretch is kept as its value and length,
// and it comes back byte for byte beside the runs of other data around it.
TEST(SimState, AStretchOfOneValueIsKeptAsItsValueAndComesBackWhole)
{
    std::unique_ptr<SIM_WORLD> used = board();
    const std::vector<unsigned char> zeros(0x10000, 0x00);
    std::vector<unsigned char> mixed(0x300);
    for (std::size_t i = 0; i < mixed.size(); ++i)
        mixed[i] = static_cast<unsigned char>(i * 7 + 1);
    ASSERT_TRUE(krn2(*used).memory().program(0x8000, zeros.data(), zeros.size()));
    ASSERT_TRUE(krn2(*used).memory().program(0x8000 + zeros.size() + 0x80, mixed.data(), mixed.size()));
    const std::string text = sim_state_text(used->cable(0), true);
    EXPECT_LT(text.size(), 4000u) << "64 KB of one value and a few runs";

    std::unique_ptr<SIM_WORLD> fresh = board();
    std::string fault;
    ASSERT_TRUE(sim_state_restore(fresh->cable(0), text, fault)) << fault;
    const std::size_t size = 0x20000;
    std::vector<unsigned char> before(size), after(size);
    krn2(*used).memory().read(0, before.data(), size);
    krn2(*fresh).memory().read(0, after.data(), size);
    EXPECT_TRUE(before == after);
}

namespace
{
// The line of text at which `what` begins (from 1).
int line_of(const std::string& text, const std::string& what)
{
    return int(std::count(text.begin(), text.begin() + std::ptrdiff_t(text.find(what)), '\n')) + 1;
}
} // namespace

TEST(SimState, AStateThatDoesNotFitOrIsDamagedIsRefusedWhole)
{
    std::unique_ptr<SIM_WORLD> used = used_board();
    const std::string text = sim_state_text(used->cable(0), true);
    struct CASE
    {
        const char* what;
        std::string world;
        std::string state;
        std::string fault;
    };
    // The text with `line` put before the first line that begins with `before`, sealed again.
    const auto with_line_before = [&text](const std::string& before, const std::string& line) {
        std::string edited = text;
        return pgmtest_sealed_state(edited.insert(edited.find("\n" + before) + 1, line));
    };
    std::string damaged = text;
    damaged[text.find("memory") + 2] = 'X';
    const std::string half = text.substr(0, text.size() / 2);
    const int run = line_of(text, "\nrun ") + 1;
    const CASE cases[] = {
        {"another device", "cable \"Lab [USB-1]\" features=0x1\ndevice sram_fpga name=ar5c10 idcode=0x020B10DD ir=10\n"
         "device generic name=KRN2 idcode=0x0E0030DD ir=10\n",
         text, "device 2 (KRN2): the state holds KRN2 (krn2) at this position"},
        {"a device fewer", "cable \"Lab [USB-1]\" features=0x1\ndevice sram_fpga name=ar5c10 idcode=0x020B10DD ir=10\n",
         text, "device 2 is KRN2 (krn2) in the state, the hardware description has none"},
        {"another cable", "cable \"Other [USB-2]\" features=0x1\n", text, "it was saved for cable \"Lab [USB-1]\""},
        {"a keyword changed", BOARD, damaged,
         "it is damaged (its check sum does not hold), and line " + std::to_string(line_of(text, "memory")) +
             " is damaged: it is no line of a state file"},
        {"cut short", BOARD, half,
         "it was cut short: it ends in line " + std::to_string(int(std::count(half.begin(), half.end(), '\n')) + 1) +
             " without its end line"},
        {"another version", BOARD, pgmtest_sealed_state("PGMSIMSTATE 2" + text.substr(text.find('\n'))),
         "it is a state file of version 2, and this program reads version 1"},
        {"no state file", BOARD, "PGMSIMJOURNAL 2\n" + text.substr(text.find('\n') + 1),
         "it is no state file of this program: its first line is not \"PGMSIMSTATE 1\""},
        {"a run before the one before it", BOARD, with_line_before("end ", "run 0x100 00\n"),
         "line " + std::to_string(run + 1) + " gives a stretch before that of line " + std::to_string(run) +
             " (d1.memory), and a memory's stretches go in order"},
        {"a run over the one before it", BOARD, with_line_before("end ", "run 0x3ff 00\n"),
         "line " + std::to_string(run + 1) + " overlaps line " + std::to_string(run) + " (d1.memory)"},
        {"a field of no hex", BOARD, with_line_before("memory", "field d0.extra 0x12\n"),
         "line " + std::to_string(line_of(text, "memory")) + " is damaged: field d0.extra holds no bytes in hex "
         "digits, two a byte"},
    };
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::unique_ptr<SIM_WORLD> world = board(c.world);
        std::string fault;
        EXPECT_FALSE(sim_state_restore(world->cable(0), c.state, fault));
        EXPECT_EQ(fault.rfind(c.fault, 0), 0u) << fault;
        if (world->cable(0).chain().size() == 2)
        {
            EXPECT_FALSE(fpga(*world).configuration().conf_done());
        }
    }
}

// The arrays of the product-term and flash CPLDs and the bits a passive-serial device took come
// back; a product-term CPLD's signature row is the factory's, so it comes from the description.
TEST(SimState, EachFamilysArraysComeBackAndOnlyWhatWasWrittenIsKept)
{
    const auto devices = [](unsigned tprogram) {
        return board("cable \"Lab [USB-1]\" features=0x1\n"
                     "device kq1_cpld name=kq1b64 idcode=0x01700B65 ir=10 tprogram=" + std::to_string(tprogram) + "\n"
                     "device zebii_cpld name=zb2c240 idcode=0x020A10DD ir=10\n"
                     "device generic name=ps idcode=0x020B10DD ir=10 ps_bits=64\n");
    };
    const auto kq1 = [](SIM_WORLD& world) -> SIM_KQ1_CPLD& { return dynamic_cast<SIM_KQ1_CPLD&>(world.cable(0).chain().device(0)); };
    const auto cpld = [](SIM_WORLD& world) -> SIM_ZEBII_CPLD& { return dynamic_cast<SIM_ZEBII_CPLD&>(world.cable(0).chain().device(1)); };
    const auto port = [](SIM_WORLD& world) -> SIM_PS_CONFIGURATION& { return dynamic_cast<SIM_PS_CONFIGURATION&>(world.cable(0).chain().device(2)); };

    std::unique_ptr<SIM_WORLD> used = devices(31);
    kq1(*used).row(2).set(5, false);
    cpld(*used).cfm()[100] = 0x1234;
    port(*used).ps_receive(SIM_BITS::from_value(0xA5A5A5A5A5A5A5A5ull, 64));
    ASSERT_TRUE(port(*used).ps_conf_done());

    for (const bool powered : {true, false})
    {
        const std::string text = sim_state_text(used->cable(0), powered);
        EXPECT_LT(text.size(), 2000u) << text;
        std::unique_ptr<SIM_WORLD> fresh = devices(7);
        std::string fault;
        ASSERT_TRUE(sim_state_restore(fresh->cable(0), text, fault)) << fault;
        EXPECT_EQ(kq1(*fresh).row(2), kq1(*used).row(2));
        EXPECT_EQ(kq1(*fresh).row(9), kq1(*devices(7)).row(9)) << "the signature row of the description";
        EXPECT_EQ(cpld(*fresh).cfm(), cpld(*used).cfm());
        EXPECT_EQ(port(*fresh).ps_conf_done(), powered);
    }
}

TEST(SimState, ACableAnotherProcessHoldsRefusesItsLocksNamingTheHolder)
{
    PGMTEST_TEMP_DIR dir;
    gen_clock_set_virtual(true);
    gen_set_sim_state_folder(dir.path());
    std::unique_ptr<SIM_WORLD> world = board(std::string(BOARD) + "cable \"Other [USB-2]\" features=0x1\n"
                                                                  "device krn2 name=KRN2 idcode=0x0E0030DD ir=10\n");
    std::string error;
    ASSERT_TRUE(sim_state_load(*world, error)) << error;
    sim_install_world(std::move(world));

    FIO_PROCESS_LOCK other;
    std::string holder;
    ASSERT_TRUE(other.try_take(dir.file("cable-1.state.lock"), "Logic Probe (process 7)", &holder)) << holder;
    HWL_HARDWARE lab{}, spare{};
    ASSERT_EQ(hwl_find_hardware(1, &lab, 0), HWL_OK);
    ASSERT_EQ(hwl_find_hardware(2, &spare, 0), HWL_OK);
    HWL_OPEN* device = nullptr;
    ASSERT_EQ(hwl_open_device(lab.chain, 1, &device, nullptr, 0, "test"), HWL_OK);
    // The other process keeps the cable until it ends: no wait on the clock ends the refusal, which
    // comes at once.
    const unsigned long long before = gen_clock_now_us();
    EXPECT_EQ(hwl_lock(device, 10000, HWL_PACK_NONE), HWL_ERR_DEVICE_LOCKED);
    EXPECT_STREQ(hwl_get_error_info(), "Logic Probe (process 7)");
    EXPECT_EQ(hwl_lock_chain(lab.chain, 10000), HWL_ERR_CHAIN_IN_USE);
    EXPECT_STREQ(hwl_get_error_info(), "Logic Probe (process 7)");
    EXPECT_EQ(gen_clock_now_us(), before) << "the locks waited for the other process";
    EXPECT_EQ(hwl_lock_chain(spare.chain, 100), HWL_OK);

    // Once the other process is done, this one takes the cable.
    other.release();
    EXPECT_EQ(hwl_lock_chain(lab.chain, 100), HWL_OK);
    EXPECT_EQ(hwl_unlock_chain(lab.chain), HWL_OK);
    EXPECT_EQ(hwl_unlock_chain(spare.chain), HWL_OK);
    EXPECT_EQ(hwl_close_device(device), HWL_OK);
    // Another world: nothing of this one is saved as the process ends.
    sim_install_world(std::make_unique<SIM_WORLD>());
    gen_set_sim_state_folder("");
}
