// The quad-SPI flash behind an SDM device (one flash, and a part of two flashes that takes the
// image in two shares), through pgmrun engage and program-device, on flashes that already hold other
// data: an erase, a blank-check, a program and a verify asked together run in that order and leave
// the block holding the file; and a user's stop at any step of an erase or a program leaves every
// byte outside the asked block as it was. In-process, on the virtual clock.
#include "app/pgmrun_roads/pgmrun_default_world.h"
#include "app/pgmrun_roads/pgmrun_in_process.h"
#include "platform/sim/sdm/sim_sdm_device.h"
#include "support/proglib_files.h"
#include "support/sdm_flash_image_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>

// Named, not anonymous: the folder's sources are built as one unit.
namespace pgmrun_sdm_flash_runs
{
using BYTES = std::vector<std::uint8_t>;

constexpr std::size_t FLASH_BYTES = 128 * 1024;   // each flash of the boards: 1 Mbit

// A quad-SPI road behind the SDM device: its board, the flash the file names, and the block the
// runs work on (off sector bounds, so that the sectors it lies in hold bytes on both sides of it).
struct QSPI_ROAD
{
    const char* name;
    const char* board;
    const char* flash;
    unsigned flashes;        // on chip selects 0, 1, ...: the image cut in that many shares
    std::uint32_t block_at;
    std::size_t block_bytes;
};
const QSPI_ROAD QSPI_ROADS[] = {
    {"one flash", "device sdm name=ts1s40 idcode=0x0341A0DD ir=10 qspi0_size=131072\n", "ksc1", 1, 0x8001, 0x1800},
    // The block crosses from the first flash's share into the second's.
    {"a part of two flashes",
     "device sdm name=ts1s40 idcode=0x0341A0DD ir=10 qspi0_size=131072 qspi1_size=131072\n", "ZQ25Q001_X2", 2,
     0x1F801, 0x1000},
};

SIM_SDM_DEVICE& sdm_device() { return dynamic_cast<SIM_SDM_DEVICE&>(sim_world().cable(0).chain().device(0)); }

BYTES reversed(BYTES bytes)
{
    for (std::uint8_t& b : bytes)
        b = sdm_reversed_byte(b);
    return bytes;
}

// The flashes of the road one after the other, in the byte order of the file (a flash holds each
// byte with its bits reversed).
BYTES flashes_held(const QSPI_ROAD& road)
{
    BYTES held;
    for (unsigned f = 0; f < road.flashes; ++f)
    {
        const BYTES bytes = sdm_device().state().qspi[f]->bytes();
        held.insert(held.end(), bytes.begin(), bytes.end());
    }
    return reversed(held);
}

void load_flashes(const QSPI_ROAD& road, const BYTES& bytes)
{
    const BYTES flash_order = reversed(bytes);
    for (unsigned f = 0; f < road.flashes; ++f)
        sdm_device().state().qspi[f]->load(0, BYTES(flash_order.begin() + std::ptrdiff_t(f * FLASH_BYTES),
                                                    flash_order.begin() + std::ptrdiff_t((f + 1) * FLASH_BYTES)));
}

// What the block holds after a run: the file's data, erased bytes, or what it held before.
enum class BLOCK
{
    FILE,
    BLANK,
    HELD,
};

class SDM_FLASH_RUNS_TEST : public PGMTEST_ROAD_TEST<>
{
protected:
    // Installs the road's board with its flashes holding a pattern that is neither the file nor
    // blank, and writes the file of the block.
    void set_up_road(const QSPI_ROAD& road)
    {
        sim_install_world_text(std::string("cable \"USB-Zapline [USB-0]\" pid=0x6001 features=0x1\n") + road.board);
        m_held = pgmtest_pattern_bytes(road.flashes * FLASH_BYTES, 61);
        load_flashes(road, m_held);
        m_data = pgmtest_pattern_bytes(road.block_bytes, 62);
        PGMTEST_PROGRAMMING_FILE file;
        file.kind = PGMIO_CONTAINER_POF;
        file.device = "ts1s40";
        file.flash_blocks = {{road.block_at, road.flash, m_data}};
        if (road.flashes > 1)
            file.named_int("qspi_chip_select_mask", (1 << road.flashes) - 1);
        m_file = m_dir.file("block.pof");
        ASSERT_TRUE(file.write(m_file));
    }

    PGMTEST_PGMRUN_RESULT engage(const std::string& masks)
    {
        const std::string path = m_dir.file("run.cdf");
        std::ofstream(path, std::ios::trunc) << "PGMCDF 1\nmode JTAG\ndevice ts1s40 " << masks << " file=\"" << m_file
                                             << "\"\n";
        return pgmtest_pgmrun({"engage", path});
    }

    // The flashes as the run should leave them: the held pattern, with the block's bytes as given.
    BYTES expected(const QSPI_ROAD& road, BLOCK block) const
    {
        BYTES bytes = m_held;
        const auto at = bytes.begin() + std::ptrdiff_t(road.block_at);
        if (block == BLOCK::FILE)
            std::copy(m_data.begin(), m_data.end(), at);
        if (block == BLOCK::BLANK)
            std::fill(at, at + std::ptrdiff_t(road.block_bytes), 0xFF);
        return bytes;
    }

    PGMTEST_TEMP_DIR m_dir;
    BYTES m_held;
    BYTES m_data;
    std::string m_file;
};

std::string shown(const PGMTEST_PGMRUN_RESULT& run) { return run.output + run.errors; }

// Every flash loader erases (for an erase or a program), blank-checks, programs and verifies in
// that order: a blank-check asked with a program checks what the erase left, never what the program
// wrote. Alone, it fails on a block that holds data and changes nothing.
TEST_F(SDM_FLASH_RUNS_TEST, EraseBlankCheckProgramAndVerifyGoInTheOrderOfEveryFlashLoader)
{
    const struct
    {
        const char* masks;
        bool passes;
        BLOCK block;
    } rows[] = {
        {"ops=0x0 child0=0x85", true, BLOCK::FILE},  {"ops=0x0 child0=0x87", true, BLOCK::FILE},
        {"ops=0x0 child0=0x5", true, BLOCK::FILE},   {"ops=0x0 child0=0x84", true, BLOCK::BLANK},
        {"ops=0x0 child0=0x4", false, BLOCK::HELD},
    };
    for (const QSPI_ROAD& road : QSPI_ROADS)
        for (const auto& row : rows)
        {
            SCOPED_TRACE(std::string(road.name) + ", " + row.masks);
            set_up_road(road);
            const PGMTEST_PGMRUN_RESULT run = engage(row.masks);
            EXPECT_EQ(run.exit_code, row.passes ? 0 : 1) << shown(run);
            EXPECT_EQ(shown(run).find("Error (291008)") == std::string::npos, row.passes) << shown(run);
            EXPECT_TRUE(flashes_held(road) == expected(road, row.block)) << shown(run);
        }
}

// program-device gives the mask to the file's block: the same order holds there.
TEST_F(SDM_FLASH_RUNS_TEST, ProgramDeviceTakesTheSameOrder)
{
    for (const QSPI_ROAD& road : QSPI_ROADS)
    {
        SCOPED_TRACE(road.name);
        set_up_road(road);
        const PGMTEST_PGMRUN_RESULT run = pgmtest_pgmrun({"program-device", "1", m_file, "--child-ops", "0x80000087"});
        EXPECT_EQ(run.exit_code, 0) << shown(run);
        EXPECT_NE(run.output.find(": flash block 0 erased, blank-checked, programmed and verified\n"), std::string::npos)
            << shown(run);
        EXPECT_TRUE(flashes_held(road) == expected(road, BLOCK::FILE)) << shown(run);
    }
}

// ---- A stop at every step ----

// Raises SIGINT (a user's Ctrl-C, which engage takes as a stop) as the nth quad-SPI command of the
// run reaches the SDM; counts the commands. n = 0: never.
class STOP_AT_COMMAND
{
public:
    explicit STOP_AT_COMMAND(unsigned n) : m_stop_at(n)
    {
        sdm_device().mailbox().set_command_watch([this](std::uint32_t code) {
            if (!is_quad_spi(code))
                return;
            if (++m_seen == m_stop_at)
                std::raise(SIGINT);
        });
    }
    ~STOP_AT_COMMAND() { sdm_device().mailbox().set_command_watch(nullptr); }
    STOP_AT_COMMAND(const STOP_AT_COMMAND&) = delete;
    STOP_AT_COMMAND& operator=(const STOP_AT_COMMAND&) = delete;
    unsigned seen() const { return m_seen; }

private:
    static bool is_quad_spi(std::uint32_t code)
    {
        constexpr std::uint32_t QUAD_SPI[] = {sim_mbox::QSPI_OPEN, sim_mbox::QSPI_CLOSE, sim_mbox::QSPI_SET_CS,
                                              sim_mbox::QSPI_ERASE, sim_mbox::QSPI_WRITE, sim_mbox::QSPI_READ};
        return std::find(std::begin(QUAD_SPI), std::end(QUAD_SPI), code) != std::end(QUAD_SPI);
    }

    unsigned m_stop_at;
    unsigned m_seen = 0;
};

// A stop is honoured before a sector's erase or after the bytes beside the block are written back
// into it, never between: whichever command it comes at, every byte outside the block is as it
// was, and each byte of the block holds what it held, the erased value or the file's. A run that
// ends with success did all it was asked; one that does not ends cancelled, and says the device may
// hold part of the new data.
TEST_F(SDM_FLASH_RUNS_TEST, AStopAtAnyStepLeavesEveryByteOutsideTheBlockAsItWas)
{
    const struct
    {
        const char* masks;
        BLOCK done;
    } rows[] = {{"ops=0x0 child0=0x80", BLOCK::BLANK}, {"ops=0x0 child0=0x1", BLOCK::FILE}};
    for (const QSPI_ROAD& road : QSPI_ROADS)
        for (const auto& row : rows)
        {
            set_up_road(road);
            unsigned commands = 0;
            {
                const STOP_AT_COMMAND count(0);
                ASSERT_EQ(engage(row.masks).exit_code, 0);
                commands = count.seen();
            }
            for (unsigned n = 1; n <= commands; ++n)
            {
                SCOPED_TRACE(std::string(road.name) + ", " + row.masks + ", stopped at quad-SPI command " +
                             std::to_string(n) + " of " + std::to_string(commands));
                set_up_road(road);
                PGMTEST_PGMRUN_RESULT run;
                {
                    const STOP_AT_COMMAND stop(n);
                    run = engage(row.masks);
                }
                const BYTES after = flashes_held(road);
                const BYTES held = expected(road, BLOCK::HELD);
                const BYTES done = expected(road, row.done);
                const std::size_t block_end = road.block_at + road.block_bytes;
                for (std::size_t i = 0; i < after.size(); ++i)
                {
                    const bool inside = i >= road.block_at && i < block_end;
                    const bool may_hold = after[i] == held[i] || (inside && (after[i] == 0xFF || after[i] == done[i]));
                    if (!may_hold)
                    {
                        ADD_FAILURE() << "byte " << i << (inside ? " of the block" : " outside the block") << " holds "
                                      << int(after[i]) << ", was " << int(held[i]) << "\n"
                                      << shown(run);
                        break;
                    }
                }
                if (run.exit_code == 0)
                {
                    EXPECT_TRUE(after == done) << shown(run);
                    continue;
                }
                EXPECT_NE(run.output.find("Operation canceled"), std::string::npos) << shown(run);
                EXPECT_NE(run.errors.find("pgmrun: the stop came while device 1 (ts1s40) was being written: it may now "
                                          "hold neither its old image nor the new one"),
                          std::string::npos)
                    << shown(run);
            }
        }
}
} // namespace pgmrun_sdm_flash_runs
