// pgmrun with the simulated devices' state kept between runs (--sim-state): a flash programmed in
// one run is verified and read back in the next through the loader FPGA the first run configured; a
// power cycle takes the configured design but not the flash; a damaged or changed state is refused
// with a message naming the file and the device; a cable another process holds is refused, naming
// the holder, while the other cables go on; a folder that cannot hold the state, or a state that
// cannot be saved, fails the run with the reason, while a journal that keeps the run's work lets it
// succeed when the state cannot be folded whole as the process ends.
#include "pgmrun_world.h"
#include "platform/corelib/corelib_fileio.h"
#include "platform/sim/sim_hardware_file.h"
#include "support/proglib_files.h"
#include "support/sim_worlds.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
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
    // The default world with the serial flash loader's flash four times as large, and with another
    // NAND part behind the NAND loader: a larger one of the same pages, and one of other pages.
    std::string larger_flash = sim_default_hardware_text();
    larger_flash.replace(larger_flash.find("flash=KRNS1\n"), 12, "flash=KRNS4\n");
    const auto with_nand = [](const std::string& part) {
        std::string text = sim_default_hardware_text();
        return text.replace(text.find("part=VN128S08"), 13, "part=" + part);
    };
    const CASE cases[] = {
        {"another device at a position",
         "cable \"USB-Zapline [USB-0]\" features=0x1\ndevice sram_fpga name=ar5c10 idcode=0x020B10DD ir=10\n",
         "Error (290002): Simulated state file " + path + ": device 1 (ar5c10): the state holds ar5c10 (ps_fpga)"},
        {"another size", larger_flash,
         "Error (290002): Simulated state file " + path + ": device 10 (ar5c10): its memory is 131072 bytes in the "
         "state, 524288 in the device"},
        {"a larger NAND", with_nand("VN256S08"),
         "Error (290002): Simulated state file " + path + ": device 12 (ar5c10): its array is 17301504 bytes in "
         "the state, 34603008 in the device"},
        {"a NAND of other pages", with_nand("VN01GL08"),
         "Error (290002): Simulated state file " + path + ": device 12 (ar5c10): its array is 17301504 bytes in "
         "the state, 138412032 in the device"},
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
    // Each command that the cable's lock stops names the holder.
    const std::string held = "cable USB-Zapline [USB-0] is in use by pgmrun (process 4242)";
    const RESULT busy = pgmrun_on("", {"engage", pgmrun_example("default_world.cdf")}, state.path());
    EXPECT_EQ(busy.exit_code, 1) << busy.output;
    EXPECT_TRUE(pgmrun_says(busy, "Error (209035): Device chain in use")) << busy.output;
    EXPECT_TRUE(pgmrun_says(busy, "pgmrun: " + held + "\n")) << busy.output;
    const RESULT program = pgmrun_on("", {"program-device", "1", state.file("design.sof")}, state.path());
    EXPECT_EQ(program.exit_code, 1) << program.output;
    EXPECT_TRUE(pgmrun_says(program, "Error (209029): Can't invoke Programmer to configure device")) << program.output;
    EXPECT_TRUE(pgmrun_says(program, "pgmrun: " + held + "\n")) << program.output;
    // Through one pipe, the held cable's fault follows its header, and the listing fails.
    const RESULT listing = pgmrun_on("", {"cables"}, state.path());
    EXPECT_EQ(listing.exit_code, 1) << listing.output;
    const std::size_t fault = listing.output.find("  Unable to read the device chain: " + held + "\n");
    ASSERT_NE(fault, std::string::npos) << listing.output;
    EXPECT_LT(listing.output.find("1) USB-Zapline [USB-0]"), fault) << listing.output;
    const RESULT cycle = pgmrun_on("", {"power-cycle", "--cable", "usb-zap"}, state.path());
    EXPECT_EQ(cycle.exit_code, 1) << cycle.output;
    EXPECT_TRUE(pgmrun_says(cycle, "in use by pgmrun (process 4242); its power stays on")) << cycle.output;

    const RESULT other_cable =
        pgmrun_on("", {"engage", pgmrun_example("krn1_socket.cdf"), "--cable", "socket-c"}, state.path());
    EXPECT_EQ(other_cable.exit_code, 0) << other_cable.output;
}

TEST(PgmrunState, AFolderThatCannotHoldTheStateIsRefusedBeforeTheRun)
{
    PGMTEST_TEMP_DIR dir;
    pgmrun_write_text(dir.file("a_file"), "");
    struct CASE
    {
        const char* what;
        std::string folder;
        mode_t mode;  // 0: not a folder
        const char* reason;
    };
    const CASE cases[] = {
        {"a file", dir.file("a_file"), 0, "Not a directory"},
        {"read-only", dir.file("read_only"), 0555, "Permission denied"},
        {"not searchable", dir.file("closed"), 0600, "Permission denied"},
    };
    for (const CASE& c : cases)
    {
        // The superuser passes the folder's permissions.
        if (c.mode != 0 && ::geteuid() == 0)
            continue;
        if (c.mode != 0) {
            ASSERT_EQ(::mkdir(c.folder.c_str(), c.mode), 0) << c.what;
        }
        const RESULT run = pgmrun_on("", {"engage", pgmrun_example("default_world.cdf")}, c.folder);
        EXPECT_EQ(run.exit_code, 1) << c.what << "\n" << run.output;
        EXPECT_TRUE(pgmrun_says(run, "Error (290002): Simulated state folder " + c.folder +
                                         " cannot hold the devices' state: " + c.reason))
            << c.what << "\n" << run.output;
        EXPECT_FALSE(pgmrun_says(run, "(209035)")) << c.what << "\n" << run.output;
        ::chmod(c.folder.c_str(), 0700);
    }

    // A new folder where none can be made (the superuser too is refused one in /sys): the reason is
    // why it cannot be made, as the system gives it.
    const std::string unmade = "/sys/pgm_state_" + std::to_string(::getpid());
    if (::mkdir(unmade.c_str(), 0700) == 0) {
        ::rmdir(unmade.c_str());
        return;
    }
    const std::string reason = std::strerror(errno);
    const RESULT run = pgmrun_on("", {"cables"}, unmade);
    EXPECT_EQ(run.exit_code, 1) << run.output;
    EXPECT_TRUE(pgmrun_says(run, "Error (290002): Simulated state folder " + unmade +
                                     " cannot hold the devices' state: " + reason + "\n"))
        << run.output;
}

TEST(PgmrunState, AStateThatCannotBeSavedFailsTheRunWithTheReason)
{
    PGMTEST_TEMP_DIR state;
    const std::string path = state.file("cable-1.state");
    // A limit on the size of the files pgmrun writes stands in for a full disk: a write past it
    // fails as one on a full disk does (the process is not ended by the signal the limit raises).
    const RESULT full = pgmtest_run_process("sh", {"-c", "ulimit -f 1; exec \"$0\" \"$@\"", PGMRUN_PATH, "--sim-state",
                                                   state.path(), "engage", pgmrun_example("flash_loaders.cdf")});
    EXPECT_EQ(full.exit_code, 1) << full.output;
    EXPECT_TRUE(pgmrun_says(full, "Error (290002): Simulated state file " + path + ": it cannot be written: File too large"))
        << full.output;
    EXPECT_FALSE(pgmrun_says(full, "(209011)")) << full.output;
    EXPECT_FALSE(FIO_FILE_SYSTEM::exists(path));

    // What a process killed in the middle of a save left is removed by the next save; a user's
    // own file beside the state, however named, stays.
    const std::string left = state.file(".cable-1.state.partial-k1LL3d");
    const std::string users = state.file("cable-1.state.backup");
    pgmrun_write_text(left, "PGMSIMSTATE 1\n");
    pgmrun_write_text(users, "kept by the user");
    expect_success(pgmrun_on("", {"engage", pgmrun_example("flash_loaders.cdf")}, state.path()));
    EXPECT_FALSE(FIO_FILE_SYSTEM::exists(left));
    EXPECT_TRUE(FIO_FILE_SYSTEM::exists(path));
    EXPECT_EQ(pgmrun_read_text(users), "kept by the user");
}

namespace
{
// pgmrun with the files it writes limited to a size no state fits in, as on a full disk.
RESULT pgmrun_on_a_full_disk(const std::string& hardware, const std::string& state, const std::vector<std::string>& args)
{
    std::vector<std::string> words = {"-c", "ulimit -f 1; exec \"$0\" \"$@\"", PGMRUN_PATH, "--sim-state", state};
    words.insert(words.end(), args.begin(), args.end());
    return pgmtest_run_on_world("sh", hardware, words);
}

std::size_t times_said(const RESULT& run, const std::string& text)
{
    std::size_t count = 0;
    for (std::size_t at = run.output.find(text); at != std::string::npos; at = run.output.find(text, at + 1))
        ++count;
    return count;
}
} // namespace

// Devices that did what a run asked, on a disk too full for their state: on every road the run says
// once that the state could not be kept, naming the file and the reason, tells no success before it
// and names no device as failed, and fails.
TEST(PgmrunState, AStateThatCannotBeKeptIsSaidOnceOnEveryRoad)
{
    struct ROAD
    {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> before;  // a run that keeps a state first ({}: none)
        const char* success = "(209011)";  // the road's message of success at its end
    };
    const ROAD roads[] = {
        {"the flash loaders", {"engage", pgmrun_example("flash_loaders.cdf")}, {}},
        {"a flash CPLD's verify", {"engage", pgmrun_example("flash_cpld.cdf")}, {}},
        {"byte code", {"engage", pgmrun_example("byte_code.cdf")}, {}},
        {"passive serial", {"engage", pgmrun_example("default_world_ps.cdf")}, {}, "(209007)"},
        {"active serial", {"engage", pgmrun_example("default_world_as.cdf")}, {}},
        {"program-device", {"program-device", "1", pgmrun_example("blinky.sof")}, {}},
        {"power-cycle", {"power-cycle"}, {"engage", pgmrun_example("blinky.cdf")}},
    };
    for (const ROAD& road : roads)
    {
        SCOPED_TRACE(road.what);
        PGMTEST_TEMP_DIR state;
        if (!road.before.empty()) {
            ASSERT_EQ(pgmrun_on("", road.before, state.path()).exit_code, 0);
        }
        const RESULT run = pgmrun_on_a_full_disk("", state.path(), road.args);
        EXPECT_EQ(run.exit_code, 1) << run.output;
        EXPECT_EQ(times_said(run, "Error (290002)"), 1u) << run.output;
        EXPECT_TRUE(pgmrun_says(run, "Error (290002): Simulated state file " + state.file("cable-1.state") +
                                         ": it cannot be written: File too large"))
            << run.output;
        for (const char* success_or_failure : {road.success, "(209011)", "(209012)", "failed while", "could not program",
                                               "Device 1 of ", "Power cycled"})
            EXPECT_FALSE(pgmrun_says(run, success_or_failure)) << success_or_failure << "\n" << run.output;
    }

    // A run that failed on its own (after it configured an FPGA) says so as ever, and that its state
    // could not be kept besides.
    PGMTEST_TEMP_DIR lab;
    pgmrun_write_text(lab.file("board.hw"), "cable \"Lab [USB-9]\" features=0x1\n"
                                            "device sram_fpga name=ar5c10 idcode=0x020B10DD ir=10\n"
                                            "device zebii_cpld name=zb2c240 idcode=0x020A10DD ir=10 fail_program=1\n");
    pgmrun_write_text(lab.file("board.cdf"), "PGMCDF 1\nmode JTAG\ndevice ar5c10 ops=0x1 file=\"" +
                                                 pgmrun_example("blinky.sof") + "\"\ndevice zb2c240 ops=0x3 file=\"" +
                                                 pgmrun_example("flash_cpld.pof") + "\"\n");
    const RESULT failed = pgmrun_on_a_full_disk(lab.file("board.hw"), lab.file("state"), {"engage", lab.file("board.cdf")});
    EXPECT_EQ(failed.exit_code, 1) << failed.output;
    EXPECT_TRUE(pgmrun_says(failed, "Error (209048): Verify failure on device number 2")) << failed.output;
    EXPECT_TRUE(pgmrun_says(failed, "pgmrun: device 2 (zb2c240) failed while verifying\n")) << failed.output;
    EXPECT_EQ(times_said(failed, "Error (290002): Simulated state file " + lab.file("state/cable-1.state")), 1u)
        << failed.output;
}

// The journal took the run's save, and the disk is too full for the state folded whole as the
// process ends: the run has kept its work (the next process reads the journal), so it succeeds with
// a warning at most; no signal ends it and no half-written file stays.
TEST(PgmrunState, AFoldThatCannotBeWrittenLeavesTheRunsWorkInTheJournal)
{
    PGMTEST_TEMP_DIR state;
    ASSERT_EQ(pgmrun_on("", {"engage", pgmrun_example("blinky.cdf")}, state.path()).exit_code, 0);
    // Files of 4 KB at most (8 KB where the shell counts blocks of 1 KB): the record of the CPLD's
    // program fits in the journal (about 3 KB), the state folded whole (about 12 KB) does not.
    const RESULT run = pgmtest_run_process("sh", {"-c", "ulimit -f 8; exec \"$0\" \"$@\"", PGMRUN_PATH, "--sim-state",
                                                  state.path(), "engage", pgmrun_example("flash_cpld.cdf")});
    expect_success(run);
    EXPECT_TRUE(pgmrun_says(run, "Warning (290003): Simulated state file " + state.file("cable-1.state") +
                                     ": it could not be written whole as the process ended (File too large)"))
        << run.output;
    for (const auto& entry : std::filesystem::directory_iterator(state.path()))
        EXPECT_EQ(entry.path().filename().string().find(".partial-"), std::string::npos) << entry.path();

    // The next process finds the CPLD programmed: it verifies against the file.
    std::string verify = pgmrun_read_text(pgmrun_example("flash_cpld.cdf"));
    const std::string program = "ops=0x3 file=\"flash_cpld.pof\"";
    verify.replace(verify.find(program), program.size(), "ops=0x2 file=\"" + pgmrun_example("flash_cpld.pof") + "\"");
    pgmrun_write_text(state.file("verify.cdf"), verify);
    expect_success(pgmrun_on("", {"engage", state.file("verify.cdf")}, state.path()));
    EXPECT_EQ(pgmrun_on("", {"engage", state.file("verify.cdf")}).exit_code, 1) << "a blank CPLD fails its verify";
}

// A state file that is a symbolic link (a save renames a new file over it, which would replace the
// link) and a lock file that is a FIFO or a device node (no lock, a holder's name read from anything)
// are refused before the run touches a device.
TEST(PgmrunState, AStateThatIsALinkOrALockThatIsNoFileIsRefusedBeforeTheRun)
{
    PGMTEST_TEMP_DIR saved;
    ASSERT_EQ(pgmrun_on("", {"engage", pgmrun_example("flash_cpld.cdf")}, saved.path()).exit_code, 0);
    struct CASE
    {
        const char* what;
        std::string name;
        std::function<int(const std::string&)> make;
        std::string message;
    };
    const CASE cases[] = {
        {"a link to a saved state", "cable-1.state",
         [&](const std::string& at) { return ::symlink(saved.file("cable-1.state").c_str(), at.c_str()); },
         ": it is a symbolic link, and the state is not written through one"},
        {"a FIFO lock", "cable-1.state.lock", [](const std::string& at) { return ::mkfifo(at.c_str(), 0600); },
         "cannot hold the devices' state: the lock file "},
        // Only the superuser makes device nodes: a null device where the lock belongs.
        {"a device lock", "cable-1.state.lock",
         [](const std::string& at) { return ::geteuid() == 0 ? ::mknod(at.c_str(), S_IFCHR | 0600, makedev(1, 3)) : -1; },
         "cannot hold the devices' state: the lock file "},
    };
    for (const CASE& c : cases)
    {
        PGMTEST_TEMP_DIR state;
        const std::string at = state.file(c.name);
        if (c.make(at) != 0)
            continue;
        const RESULT run = pgmrun_on("", {"engage", pgmrun_example("flash_cpld.cdf")}, state.path());
        EXPECT_EQ(run.exit_code, 1) << c.what << "\n" << run.output;
        EXPECT_TRUE(pgmrun_says(run, "Error (290002): Simulated state ")) << c.what << "\n" << run.output;
        EXPECT_TRUE(pgmrun_says(run, c.message)) << c.what << "\n" << run.output;
        EXPECT_FALSE(pgmrun_says(run, "(209011)")) << c.what << "\n" << run.output;
        struct stat left{};
        EXPECT_EQ(::lstat(at.c_str(), &left), 0) << c.what;
        EXPECT_FALSE(S_ISREG(left.st_mode)) << c.what << ": replaced by a file";
    }
}

TEST(PgmrunState, AKrn1InItsSocketKeepsWhatOneRunProgrammedForTheNext)
{
    PGMTEST_TEMP_DIR state;
    const auto engage = [](const std::string& description, const std::string& folder) {
        return pgmrun_on("", {"engage", description, "--cable", "socket-c"}, folder);
    };
    pgmrun_write_text(state.file("verify.cdf"),
                      "PGMCDF 1\nmode JTAG_SOCKET\ndevice krn1c4 ops=0x2 file=\"" + pgmrun_example("krn1.pof") + "\"\n");
    // Before any run the device is blank: there is nothing to verify.
    EXPECT_EQ(engage(state.file("verify.cdf"), state.path()).exit_code, 1);
    expect_success(engage(pgmrun_example("krn1_socket.cdf"), state.path()));
    expect_success(engage(state.file("verify.cdf"), state.path()));
    EXPECT_EQ(engage(state.file("verify.cdf"), "").exit_code, 1);
}
