// pgmrun with the simulated devices' state kept between runs (--sim-state): a flash programmed in
// one run is verified and read back in the next through the loader FPGA the first run configured; a
// power cycle takes the configured design but not the flash; a damaged or changed state is refused
// with a message naming the file and the device; a cable another process holds is refused while
// the other cables go on. Then the cable, chain and device faults of the hardware description file,
// each ending its run in the engine's message for it.
#include "platform/corelib/corelib_fileio.h"
#include "support/process_run.h"
#include "support/proglib_files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace
{
using RESULT = PGMTEST_PROCESS_RESULT;

std::string example(const std::string& name) { return std::string(PGM_EXAMPLES_DIR) + "/" + name; }

// pgmrun with the state in `state` on the default world (or the hardware description given).
RESULT run_with_state(const std::string& state, std::vector<std::string> args, const std::string& hardware = "")
{
    args.insert(args.begin(), {"--sim-state", state});
    return pgmtest_run_on_world(PGMRUN_PATH, hardware, args);
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

void write_text(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string read_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The serial-flash loader's position of the default world verifies its flash (0x2) after the FPGA
// is configured again: whether the flash kept its image through what came between.
std::string reconfigure_and_verify(const PGMTEST_TEMP_DIR& dir)
{
    std::string text = "PGMCDF 1\nmode JTAG\n";
    const char* parts[] = {"ar5c10", "zb2c240", "ts1s40", "zb10m08", "kq1b64", "kq2b64",
                           "kce1",   "KRN2",    "ls3e20", "ar5c10",  "ar5c10", "ar5c10"};
    for (std::size_t p = 0; p < std::size(parts); ++p)
        text += std::string("device ") + parts[p] +
                (p == 9 ? " ops=0x1 child0=0x2 file=\"" + example("serial_flash.pof") + "\"\n" : " ops=0x0\n");
    write_text(dir.file("verify.cdf"), text);
    return dir.file("verify.cdf");
}
} // namespace

TEST(PgmrunState, ProgramInOneRunThenVerifyAndExamineInTheNext)
{
    PGMTEST_TEMP_DIR state;
    const RESULT program = run_with_state(state.path(), {"engage", example("flash_loaders.cdf")});
    ASSERT_EQ(program.exit_code, 0) << program.output;
    EXPECT_TRUE(contains(read_text(state.file("cable-1.state")), "PGMSIMSTATE 1\ncable USB-Zapline [USB-0]\n"));

    // The loader FPGA is still configured: the second run only verifies and reads the flash back.
    const RESULT verify = run_with_state(state.path(), {"engage", example("serial_flash_verify.cdf")});
    EXPECT_EQ(verify.exit_code, 0) << verify.output;
    EXPECT_TRUE(contains(verify.output, "(209011)")) << verify.output;
    EXPECT_FALSE(contains(verify.output, "Error (")) << verify.output;

    // Without the state the same run finds no loader and a blank board.
    const RESULT fresh = pgmtest_run_on_world(PGMRUN_PATH, "", {"engage", example("serial_flash_verify.cdf")});
    EXPECT_EQ(fresh.exit_code, 1) << fresh.output;
}

TEST(PgmrunState, APowerCycleTakesTheDesignAndKeepsTheFlash)
{
    PGMTEST_TEMP_DIR state;
    ASSERT_EQ(run_with_state(state.path(), {"engage", example("flash_loaders.cdf")}).exit_code, 0);
    const RESULT cycle = run_with_state(state.path(), {"power-cycle"});
    EXPECT_EQ(cycle.exit_code, 0) << cycle.output;
    EXPECT_TRUE(contains(cycle.output, "Power cycled cable USB-Zapline [USB-0]")) << cycle.output;

    const RESULT unpowered = run_with_state(state.path(), {"engage", example("serial_flash_verify.cdf")});
    EXPECT_EQ(unpowered.exit_code, 1) << unpowered.output;
    // Configured again, the loader finds the flash as the first run left it.
    const RESULT verify = run_with_state(state.path(), {"engage", reconfigure_and_verify(state)});
    EXPECT_EQ(verify.exit_code, 0) << verify.output;

    // Without a state folder there is nothing to power-cycle.
    EXPECT_EQ(pgmtest_run_on_world(PGMRUN_PATH, "", {"power-cycle"}).exit_code, 1);
}

TEST(PgmrunState, ADamagedOrChangedStateIsRefusedWholeWithItsFileAndDevice)
{
    PGMTEST_TEMP_DIR state;
    ASSERT_EQ(run_with_state(state.path(), {"engage", example("flash_loaders.cdf")}).exit_code, 0);
    const std::string path = state.file("cable-1.state");
    const std::string saved = read_text(path);

    // Another device at a position of the hardware description.
    write_text(state.file("other.hw"), "cable \"USB-Zapline [USB-0]\" features=0x1\n"
                                       "device sram_fpga name=ar5c10 idcode=0x020B10DD ir=10\n"
                                       "device generic name=zb2c240 idcode=0x020A10DD ir=10\n");
    const RESULT changed = run_with_state(state.path(), {"cables"}, state.file("other.hw"));
    EXPECT_TRUE(contains(changed.output, "Error (290002): Simulated state file " + path + ": device 0 (ar5c10)"))
        << changed.output;
    EXPECT_EQ(read_text(path), saved);

    // A byte changed anywhere.
    std::string damaged = saved;
    damaged[damaged.size() / 2] = damaged[damaged.size() / 2] == '0' ? '1' : '0';
    write_text(path, damaged);
    const RESULT refused = run_with_state(state.path(), {"engage", example("serial_flash_verify.cdf")});
    EXPECT_EQ(refused.exit_code, 1) << refused.output;
    EXPECT_TRUE(contains(refused.output, "Simulated state file " + path + ": it is damaged")) << refused.output;
    EXPECT_EQ(read_text(path), damaged);
}

TEST(PgmrunState, ACableAnotherProcessHoldsIsInUseAndTheOthersGoOn)
{
    PGMTEST_TEMP_DIR state;
    FIO_PROCESS_LOCK other;
    std::string holder;
    ASSERT_TRUE(other.try_take(state.file("cable-1.state.lock"), "pgmrun (process 4242)", &holder)) << holder;
    const RESULT busy = run_with_state(state.path(), {"engage", example("default_world.cdf")});
    EXPECT_EQ(busy.exit_code, 1) << busy.output;
    EXPECT_TRUE(contains(busy.output, "Error (209035): Device chain in use")) << busy.output;

    const RESULT other_cable =
        run_with_state(state.path(), {"engage", example("krn1_socket.cdf"), "--cable", "socket-c"});
    EXPECT_EQ(other_cable.exit_code, 0) << other_cable.output;
}

// Each fault of a hardware description file ends its run in the engine's message for it.
TEST(PgmrunState, CableChainAndDeviceFaultsEndInTheirMessages)
{
    PGMTEST_TEMP_DIR dir;
    struct CASE
    {
        const char* cable_keys;
        const char* device_keys;
        const char* message;
    };
    const CASE cases[] = {
        {"in_use_by=\"Logic Probe\"", "", "Error (209035): Device chain in use"},
        {"gone_after=1", "", "Error (209037): JTAG Server can't access selected programming hardware"},
        {"broken=1", "", "Error (209040): Can't access JTAG chain"},
        {"", "stops_answering=4", "Error (209052): Device not responding"},
    };
    write_text(dir.file("board.cdf"), "PGMCDF 1\nmode JTAG\ndevice KRN2 ops=0x83 file=\"" + example("serial_config.pof") + "\"\n");
    for (const CASE& c : cases)
    {
        write_text(dir.file("board.hw"), std::string("cable \"Lab [USB-1]\" features=0x1 ") + c.cable_keys +
                                             "\ndevice krn2 name=KRN2 idcode=0x0E0030DD ir=10 " + c.device_keys + "\n");
        const RESULT run = pgmtest_run_on_world(PGMRUN_PATH, dir.file("board.hw"), {"engage", dir.file("board.cdf")});
        EXPECT_EQ(run.exit_code, 1) << c.message << "\n" << run.output;
        EXPECT_TRUE(contains(run.output, c.message)) << c.message << "\n" << run.output;
    }
}
