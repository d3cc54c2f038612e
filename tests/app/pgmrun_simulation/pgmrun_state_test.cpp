// pgmrun with the simulated devices' state kept between runs (--sim-state): a flash programmed in
// one run is verified and read back in the next through the loader FPGA the first run configured; a
// power cycle takes the configured design but not the flash; a damaged or changed state is refused
// with a message naming the file and the device; a cable another process holds is refused while
// the other cables go on.
#include "pgmrun_world.h"
#include "platform/corelib/corelib_fileio.h"
#include "platform/sim/sim_hardware_file.h"
#include "support/proglib_files.h"
#include "support/sim_worlds.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
using RESULT = PGMTEST_PROCESS_RESULT;

// The default world's chain with its serial-flash loader's FPGA configured again and its flash
// verified: whether the flash kept its image through what came between.
std::string reconfigure_and_verify(const PGMTEST_TEMP_DIR& dir)
{
    const std::vector<std::string> parts = sim_default_world_parts();
    constexpr std::size_t SERIAL_FLASH_LOADER = 9;
    std::string text = "PGMCDF 1\nmode JTAG\n";
    for (std::size_t p = 0; p < parts.size(); ++p)
        text += "device " + parts[p] +
                (p == SERIAL_FLASH_LOADER ? " ops=0x1 child0=0x2 file=\"" + pgmrun_example("serial_flash.pof") + "\"\n"
                                          : " ops=0x0\n");
    pgmrun_write_text(dir.file("verify.cdf"), text);
    return dir.file("verify.cdf");
}

void expect_success(const RESULT& run)
{
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_TRUE(pgmrun_says(run, "(209011)")) << run.output;
    EXPECT_FALSE(pgmrun_says(run, "Error (")) << run.output;
}
} // namespace

TEST(PgmrunState, ProgramInOneRunThenVerifyAndExamineInTheNext)
{
    PGMTEST_TEMP_DIR state;
    expect_success(pgmrun_on("", {"engage", pgmrun_example("flash_loaders.cdf")}, state.path()));
    EXPECT_EQ(pgmrun_read_text(state.file("cable-1.state")).rfind("PGMSIMSTATE 1\ncable USB-Zapline [USB-0]\n", 0), 0u);

    // The loader FPGA is still configured: the second run only verifies and reads the flash back.
    expect_success(pgmrun_on("", {"engage", pgmrun_example("serial_flash_verify.cdf")}, state.path()));

    // Without the state the same run finds no loader and a blank board.
    EXPECT_EQ(pgmrun_on("", {"engage", pgmrun_example("serial_flash_verify.cdf")}).exit_code, 1);
}

TEST(PgmrunState, APowerCycleTakesTheDesignAndKeepsTheFlash)
{
    PGMTEST_TEMP_DIR state;
    ASSERT_EQ(pgmrun_on("", {"engage", pgmrun_example("flash_loaders.cdf")}, state.path()).exit_code, 0);
    const RESULT cycle = pgmrun_on("", {"power-cycle", "--cable", "usb-zap"}, state.path());
    EXPECT_EQ(cycle.exit_code, 0) << cycle.output;
    EXPECT_TRUE(pgmrun_says(cycle, "Power cycled cable USB-Zapline [USB-0]")) << cycle.output;

    EXPECT_EQ(pgmrun_on("", {"engage", pgmrun_example("serial_flash_verify.cdf")}, state.path()).exit_code, 1);
    // Configured again, the loader finds the flash as the first run left it.
    expect_success(pgmrun_on("", {"engage", reconfigure_and_verify(state)}, state.path()));

    // Without a state folder there is nothing to power-cycle.
    EXPECT_EQ(pgmrun_on("", {"power-cycle"}).exit_code, 1);
}

TEST(PgmrunState, ADamagedOrChangedStateIsRefusedWholeWithItsFileAndDevice)
{
    PGMTEST_TEMP_DIR state;
    ASSERT_EQ(pgmrun_on("", {"engage", pgmrun_example("flash_loaders.cdf")}, state.path()).exit_code, 0);
    const std::string path = state.file("cable-1.state");
    const std::string saved = pgmrun_read_text(path);

    struct CASE
    {
        const char* what;
        std::string hardware;
        std::string message;
    };
    // The default world with the serial flash loader's flash four times as large.
    std::string larger_flash = sim_default_hardware_text();
    larger_flash.replace(larger_flash.find("flash=KRNS1\n"), 12, "flash=KRNS4\n");
    const CASE cases[] = {
        {"another device at a position",
         "cable \"USB-Zapline [USB-0]\" features=0x1\ndevice sram_fpga name=ar5c10 idcode=0x020B10DD ir=10\n",
         "Error (290002): Simulated state file " + path + ": device 0 (ar5c10): the state holds ar5c10 (ps_fpga)"},
        {"another size", larger_flash,
         "Error (290002): Simulated state file " + path + ": device 9 (ar5c10): its memory is 131072 bytes in the "
         "state, 524288 in the device"},
    };
    for (const CASE& c : cases)
    {
        pgmrun_write_text(state.file("other.hw"), c.hardware);
        const RESULT refused = pgmrun_on(state.file("other.hw"), {"cables"}, state.path());
        EXPECT_TRUE(pgmrun_says(refused, c.message)) << c.what << "\n" << refused.output;
        // Nothing half loaded: the run has no cable at all, and the file stays as it was.
        EXPECT_FALSE(pgmrun_says(refused, "USB-Zapline")) << c.what << "\n" << refused.output;
        EXPECT_EQ(pgmrun_read_text(path), saved) << c.what;
    }

    // A byte changed anywhere.
    std::string damaged = saved;
    damaged[damaged.size() / 2] = damaged[damaged.size() / 2] == '0' ? '1' : '0';
    pgmrun_write_text(path, damaged);
    const RESULT refused = pgmrun_on("", {"engage", pgmrun_example("serial_flash_verify.cdf")}, state.path());
    EXPECT_EQ(refused.exit_code, 1) << refused.output;
    EXPECT_TRUE(pgmrun_says(refused, "Simulated state file " + path + ": it is damaged")) << refused.output;
    EXPECT_EQ(pgmrun_read_text(path), damaged);
}

TEST(PgmrunState, ACableAnotherProcessHoldsIsInUseAndTheOthersGoOn)
{
    PGMTEST_TEMP_DIR state;
    FIO_PROCESS_LOCK other;
    std::string holder;
    ASSERT_TRUE(other.try_take(state.file("cable-1.state.lock"), "pgmrun (process 4242)", &holder)) << holder;
    const RESULT busy = pgmrun_on("", {"engage", pgmrun_example("default_world.cdf")}, state.path());
    EXPECT_EQ(busy.exit_code, 1) << busy.output;
    EXPECT_TRUE(pgmrun_says(busy, "Error (209035): Device chain in use")) << busy.output;
    const RESULT cycle = pgmrun_on("", {"power-cycle", "--cable", "usb-zap"}, state.path());
    EXPECT_EQ(cycle.exit_code, 1) << cycle.output;
    EXPECT_TRUE(pgmrun_says(cycle, "in use by pgmrun (process 4242); its power stays on")) << cycle.output;

    const RESULT other_cable =
        pgmrun_on("", {"engage", pgmrun_example("krn1_socket.cdf"), "--cable", "socket-c"}, state.path());
    EXPECT_EQ(other_cable.exit_code, 0) << other_cable.output;
}
