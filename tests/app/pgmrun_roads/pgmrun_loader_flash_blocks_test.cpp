// pgmrun engage on the CFI and NAND flashes behind the loaders of the default world, with files of
// several flash blocks that lie away from address 0: every block is written and verified at its own
// address against its own data, blocks on the same bytes and blocks the flash cannot address are
// refused before the flash is touched, a run leaves the blocks it is not asked for as they were,
// and an examine saves what the flash holds at each address.
#include "platform/corelib/corelib_general.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/proglib/proglib_cdf.h"
#include "platform/sim/models/sim_fpga.h"
#include "platform/sim/models/sim_nand_flash.h"
#include "platform/sim/models/sim_npfl_node.h"
#include "platform/sim/models/sim_pfl_node.h"
#include "platform/sim/sim_hardware_file.h"
#include "app/pgmrun_roads/pgmrun_default_world.h"
#include "app/pgmrun_roads/pgmrun_in_process.h"
#include "pgm/pgme/pgme_family_operations.h"
#include "support/proglib_files.h"
#include "support/sim_worlds.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace
{
using BYTES = std::vector<std::uint8_t>;

template <typename NODE>
NODE& loader_node_at(SIM_WORLD& world, std::size_t position)
{
    auto& fpga = dynamic_cast<SIM_SRAM_FPGA&>(world.cable(0).chain().device(position));
    return dynamic_cast<NODE&>(fpga.debug_hub()->node(0));
}

// n bytes of the flash from a byte address.
BYTES cfi_bytes_at(SIM_WORLD& w, std::uint32_t address, std::size_t n)
{
    BYTES bytes(n);
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = loader_node_at<SIM_PFL_NODE>(w, 10).flash(0).byte(address + i);
    return bytes;
}
BYTES nand_bytes_at(SIM_WORLD& w, std::uint32_t address, std::size_t n)
{
    SIM_NAND_FLASH& flash = loader_node_at<SIM_NPFL_NODE>(w, 11).flash();
    const std::uint32_t page_bytes = flash.page_bytes();
    const std::uint32_t block_bytes = page_bytes * flash.part().pages_per_block;
    BYTES bytes(n);
    for (std::size_t i = 0; i < n; ++i)
    {
        const std::uint32_t a = address + std::uint32_t(i);
        bytes[i] = flash.page(a / block_bytes, a % block_bytes / page_bytes)[a % page_bytes];
    }
    return bytes;
}

struct BLOCKS_FAMILY
{
    const char* name;
    std::size_t line;              // the device's line in the default world's chain
    const char* flash;             // the flash blocks' device
    std::uint32_t first, second;   // where the file's two blocks lie
    std::size_t first_size;
    BYTES (*held)(SIM_WORLD&, std::uint32_t, std::size_t);
    void (*mark)(PGMTEST_PROGRAMMING_FILE&);
    // The saved file's children: one block of the whole flash (CFI), or one per block examined.
    const char* saved_verify;
    const char* saved_program;
};

// CFI: the examine of the issue (8 KB at 0x10000), the second block in another erase block. NAND:
// a block that starts inside the first page, the second in another block of the flash.
const BLOCKS_FAMILY BLOCKS_FAMILIES[] = {
    {"Cfi", 10, "FLASH_16MBIT", 0x10000, 0x40000, 0x2000, &cfi_bytes_at, [](PGMTEST_PROGRAMMING_FILE&) {},
     "child0=0x2", "child0=0x3"},
    {"Nand", 11, "FLASH_128MBIT", 300, 0x8000, 0x800, &nand_bytes_at,
     [](PGMTEST_PROGRAMMING_FILE& f) { f.named_int("nand_reserved_block_start", 0x100000); },
     "child0=0x2 child1=0x2", "child0=0x3 child1=0x3"},
};

void PrintTo(const BLOCKS_FAMILY& family, std::ostream* out)
{
    *out << family.name;
}

constexpr std::size_t SECOND_BLOCK_SIZE = 3000;

class LOADER_FLASH_BLOCKS_TEST : public PGMTEST_ROAD_TEST<::testing::TestWithParam<BLOCKS_FAMILY>>
{
protected:
    void SetUp() override
    {
        PGMTEST_ROAD_TEST::SetUp();
        m_world = &fresh_world();
    }

    static SIM_WORLD& fresh_world() { return sim_install_world_text(sim_default_hardware_text()); }

    // A loader design with these flash blocks (address, data).
    std::string design(const std::string& name, const std::vector<std::pair<std::uint32_t, BYTES>>& blocks)
    {
        PGMTEST_PROGRAMMING_FILE file;
        file.kind = PGMIO_CONTAINER_POF;
        file.device = "ar5c10";
        file.config = sim_fpga_configuration_image(pgmtest_pattern_bytes(512 - SIM_FPGA_IMAGE_OVERHEAD, 5));
        for (const auto& [address, data] : blocks)
            file.flash_blocks.push_back({address, GetParam().flash, data});
        GetParam().mark(file);
        EXPECT_TRUE(file.write(m_dir.file(name)));
        return m_dir.file(name);
    }

    // One run of the file with the children's masks ("child0=0x3 child1=0x3").
    PGMTEST_PGMRUN_RESULT run(const std::string& file, const std::string& masks, std::vector<std::string> more = {})
    {
        const std::vector<std::string> parts = sim_default_world_parts();
        std::string text = "PGMCDF 1\nmode JTAG\n";
        for (std::size_t p = 0; p < parts.size(); ++p)
            text += "device " + parts[p] + " " +
                    (p == GetParam().line ? "ops=0x1 " + masks + " file=\"" + file + "\"" : std::string("ops=0x0")) +
                    "\n";
        std::ofstream(m_dir.file("run.cdf")) << text;
        std::vector<std::string> args = {"engage", m_dir.file("run.cdf"), "--cable", m_world->cable(0).name()};
        args.insert(args.end(), more.begin(), more.end());
        return pgmtest_pgmrun(args);
    }

    BYTES held(std::uint32_t address, std::size_t n) { return GetParam().held(*m_world, address, n); }

    PGMTEST_TEMP_DIR m_dir;
    SIM_WORLD* m_world = nullptr;
};

std::string run_text(const PGMTEST_PGMRUN_RESULT& result)
{
    return result.output + result.errors;
}
} // namespace

TEST_P(LOADER_FLASH_BLOCKS_TEST, EveryBlockIsProgrammedAndVerifiedAtItsOwnAddressAgainstItsOwnData)
{
    const BLOCKS_FAMILY& f = GetParam();
    const BYTES first = pgmtest_pattern_bytes(f.first_size, 31);
    const BYTES second = pgmtest_pattern_bytes(SECOND_BLOCK_SIZE, 32);
    const PGMTEST_PGMRUN_RESULT programmed =
        run(design("both.pof", {{f.first, first}, {f.second, second}}), "child0=0x3 child1=0x3");
    ASSERT_EQ(programmed.exit_code, 0) << run_text(programmed);
    EXPECT_EQ(held(f.first, first.size()), first);
    EXPECT_EQ(held(f.second, second.size()), second);

    // A file whose second block holds other data does not verify, alone or beside the first.
    BYTES other = second;
    other[SECOND_BLOCK_SIZE - 1] ^= 0x01;
    const std::string changed = design("changed.pof", {{f.first, first}, {f.second, other}});
    for (const char* masks : {"child0=0x2 child1=0x2", "child0=0x0 child1=0x2"})
    {
        SCOPED_TRACE(masks);
        const PGMTEST_PGMRUN_RESULT verified = run(changed, masks);
        EXPECT_EQ(verified.exit_code, 1) << run_text(verified);
        EXPECT_NE(run_text(verified).find("Verify (address 0x"), std::string::npos) << run_text(verified);
    }
    EXPECT_EQ(held(f.second, second.size()), second);
}

namespace
{
// The bytes from `start`, `size` of them, as pgmrun shows them: "0x00010000-0x00011FFF".
std::string range(std::uint32_t start, std::size_t size)
{
    char text[32];
    std::snprintf(text, sizeof text, "0x%08X-0x%08X", start, static_cast<unsigned>(start + size - 1));
    return text;
}
} // namespace

TEST_P(LOADER_FLASH_BLOCKS_TEST, BlocksOnTheSameBytesAreRefusedBeforeTheFlashIsTouched)
{
    const BLOCKS_FAMILY& f = GetParam();
    const BYTES before = pgmtest_pattern_bytes(f.first_size, 33);
    const std::string programmed = design("before.pof", {{f.first, before}});
    // The second block starts 0x400 bytes into the first.
    const std::string overlapping = design("overlapping.pof", {{f.first, pgmtest_pattern_bytes(f.first_size, 34)},
                                                               {f.first + 0x400, pgmtest_pattern_bytes(0x800, 35)}});
    for (const char* masks : {"child0=0x3 child1=0x3", "child0=0x2 child1=0x0"})
    {
        SCOPED_TRACE(masks);
        m_world = &fresh_world();
        ASSERT_EQ(run(programmed, "child0=0x3").exit_code, 0);
        const PGMTEST_PGMRUN_RESULT refused = run(overlapping, masks);
        EXPECT_EQ(refused.exit_code, 1) << run_text(refused);
        EXPECT_NE(run_text(refused).find("Error (21837): File " + overlapping + " is corrupted."), std::string::npos)
            << run_text(refused);
        // pgmrun's line names the two blocks and the bytes each covers.
        EXPECT_NE(refused.errors.find("pgmrun: device " + std::to_string(f.line + 1) + " (ar5c10): flash blocks 0 (" +
                                      range(f.first, f.first_size) + ") and 1 (" + range(f.first + 0x400, 0x800) +
                                      ") of " + overlapping + " lie on the same bytes of the flash"),
                  std::string::npos)
            << refused.errors;
        EXPECT_EQ(held(f.first, before.size()), before);
    }
    // The report of the file shows where each block lies.
    const PGMTEST_PGMRUN_RESULT report = pgmtest_pgmrun({"--report", overlapping});
    EXPECT_NE(report.output.find("Flash block 0 addresses: " + range(f.first, f.first_size) + "\n"), std::string::npos)
        << report.output;
    EXPECT_NE(report.output.find("Flash block 1 addresses: " + range(f.first + 0x400, 0x800) + "\n"),
              std::string::npos)
        << report.output;
}

TEST_P(LOADER_FLASH_BLOCKS_TEST, ExamineSavesWhatTheFlashHoldsAtEachAddress)
{
    // The file's second block is never written: the saved file holds the erased flash there.
    const BLOCKS_FAMILY& f = GetParam();
    const BYTES first = pgmtest_pattern_bytes(f.first_size, 36);
    const std::string file = design("design.pof", {{f.first, first}, {f.second, pgmtest_pattern_bytes(SECOND_BLOCK_SIZE, 37)}});
    ASSERT_EQ(run(file, "child0=0x3 child1=0x0").exit_code, 0);
    ASSERT_EQ(held(f.first, first.size()), first);

    const PGMTEST_PGMRUN_RESULT examined = run(file, "child0=0x8 child1=0x8", {"--save", m_dir.path()});
    ASSERT_EQ(examined.exit_code, 0) << run_text(examined);
    const std::string saved = pgmtest_saved_path(examined.output);
    ASSERT_FALSE(saved.empty()) << run_text(examined);

    const PGMTEST_PGMRUN_RESULT verified = run(saved, f.saved_verify);
    EXPECT_EQ(verified.exit_code, 0) << run_text(verified);

    m_world = &fresh_world();
    const PGMTEST_PGMRUN_RESULT again = run(saved, f.saved_program);
    ASSERT_EQ(again.exit_code, 0) << run_text(again);
    EXPECT_EQ(held(f.first, first.size()), first);
    EXPECT_EQ(held(f.second, SECOND_BLOCK_SIZE), BYTES(SECOND_BLOCK_SIZE, 0xFF));
}

namespace
{
// Two children of one file, and what the flash holds of each after a run that asks for some of them.
enum class HOLDS
{
    OLD,     // what the run before wrote
    NEW,     // the run's file
    BLANK,
};
enum class BEFORE
{
    BOTH,          // both children programmed first
    SECOND_ONLY,   // only the second child's bytes programmed first
};
enum class RUN_FILE
{
    NEW,          // both children hold new data
    SAME_FIRST,   // the first child's data as before, the second's new
};
struct MASK_CASE
{
    const char* name;
    BEFORE before;
    bool apart;   // the second child in another erase block than the first
    RUN_FILE file;
    const char* masks;
    int exit_code;
    HOLDS first, second;
    const char* printed;   // a text of the run's output ("" none)
};

// The first child at 0 and the second at 0x1000 share the first erase block of both flashes (8 KB
// on the CFI flash, 16 KB on the NAND flash); at 0x8000 the second lies in a block of its own.
// clang-format off
const MASK_CASE MASK_CASES[] = {
    {"both asked", BEFORE::BOTH, false, RUN_FILE::NEW, "child0=0x3 child1=0x3", 0, HOLDS::NEW, HOLDS::NEW, ""},
    {"the second asked, the first in its erase block", BEFORE::BOTH, false, RUN_FILE::NEW, "child0=0x0 child1=0x3",
     1, HOLDS::OLD, HOLDS::OLD,
     "Erase block at address 0x00000000 holds bytes of child0, which is asked for neither program nor erase -- "
     "failure on device number "},
    {"the first asked, the second in its erase block", BEFORE::BOTH, false, RUN_FILE::NEW, "child0=0x3 child1=0x0",
     1, HOLDS::OLD, HOLDS::OLD, "Erase block at address 0x00000000 holds bytes of child1"},
    {"a verify beside a program in one erase block", BEFORE::BOTH, false, RUN_FILE::NEW, "child0=0x2 child1=0x1",
     1, HOLDS::OLD, HOLDS::OLD, "holds bytes of child0"},
    {"the second asked in an erase block of its own", BEFORE::BOTH, true, RUN_FILE::NEW, "child0=0x0 child1=0x3",
     0, HOLDS::OLD, HOLDS::NEW, ""},
    {"a verify of the first alone", BEFORE::BOTH, false, RUN_FILE::SAME_FIRST, "child0=0x2 child1=0x0",
     0, HOLDS::OLD, HOLDS::OLD, ""},
    {"the child a description leaves out takes no operation", BEFORE::BOTH, false, RUN_FILE::SAME_FIRST, "child0=0x2",
     0, HOLDS::OLD, HOLDS::OLD, ""},
    {"a blank-check of the first beside a programmed second", BEFORE::SECOND_ONLY, false, RUN_FILE::NEW,
     "child0=0x4 child1=0x0", 0, HOLDS::BLANK, HOLDS::OLD, ""},
};
// clang-format on
constexpr std::uint32_t SHARED_SECOND = 0x1000, APART_SECOND = 0x8000;
constexpr std::size_t CHILD_BYTES = 1024;
} // namespace

// A run works on the children its description asks for and on no byte of the others: where an
// erase block holds both, it is refused before anything is erased.
TEST_P(LOADER_FLASH_BLOCKS_TEST, ARunLeavesTheChildrenItIsNotAskedForAsTheyWere)
{
    const BYTES old_first = pgmtest_pattern_bytes(CHILD_BYTES, 51), old_second = pgmtest_pattern_bytes(CHILD_BYTES, 52);
    const BYTES new_first = pgmtest_pattern_bytes(CHILD_BYTES, 53), new_second = pgmtest_pattern_bytes(CHILD_BYTES, 54);
    const BYTES blank(CHILD_BYTES, 0xFF);
    for (const MASK_CASE& c : MASK_CASES)
    {
        SCOPED_TRACE(std::string(c.name) + ": " + c.masks);
        m_world = &fresh_world();
        const std::uint32_t second = c.apart ? APART_SECOND : SHARED_SECOND;
        const PGMTEST_PGMRUN_RESULT before =
            c.before == BEFORE::BOTH
                ? run(design("old.pof", {{0, old_first}, {second, old_second}}), "child0=0x3 child1=0x3")
                : run(design("old.pof", {{second, old_second}}), "child0=0x3");
        ASSERT_EQ(before.exit_code, 0) << run_text(before);

        const BYTES& first_data = c.file == RUN_FILE::NEW ? new_first : old_first;
        const PGMTEST_PGMRUN_RESULT result = run(design("new.pof", {{0, first_data}, {second, new_second}}), c.masks);
        EXPECT_EQ(result.exit_code, c.exit_code) << run_text(result);
        EXPECT_NE(run_text(result).find(c.printed), std::string::npos) << run_text(result);
        const auto wanted = [&](HOLDS holds, const BYTES& old_data, const BYTES& new_data) -> const BYTES& {
            return holds == HOLDS::OLD ? old_data : holds == HOLDS::NEW ? new_data : blank;
        };
        const BYTES& old_first_held = c.before == BEFORE::BOTH ? old_first : blank;
        EXPECT_TRUE(held(0, CHILD_BYTES) == wanted(c.first, old_first_held, new_first)) << "the first child";
        EXPECT_TRUE(held(second, CHILD_BYTES) == wanted(c.second, old_second, new_second)) << "the second child";
    }
}

// Blocks in a row given the same work share one part of pgmrun's line after the run ("flash blocks
// 0-2 programmed and verified"); a block given other work, or none, ends the row. Each block the line
// says was written holds the run's data, the block asked for nothing what it held.
TEST_P(LOADER_FLASH_BLOCKS_TEST, TheLineAfterTheRunNamesBlocksGivenTheSameWorkAsOneRow)
{
    constexpr std::uint32_t BLOCKS = 7, SPACING = 0x10000, SIZE = 0x100;
    std::vector<std::pair<std::uint32_t, BYTES>> old_blocks, new_blocks;
    std::string all;
    for (std::uint32_t b = 0; b < BLOCKS; ++b)
    {
        old_blocks.push_back({(b + 1) * SPACING, pgmtest_pattern_bytes(SIZE, 60 + b)});
        new_blocks.push_back({(b + 1) * SPACING, pgmtest_pattern_bytes(SIZE, 70 + b)});
        all += " child" + std::to_string(b) + "=0x3";
    }
    ASSERT_EQ(run(design("old.pof", old_blocks), all).exit_code, 0);
    const PGMTEST_PGMRUN_RESULT result = run(design("new.pof", new_blocks),
                                             "child0=0x3 child1=0x3 child2=0x3 child3=0x1 child4=0x0 child5=0x3 child6=0x3");
    ASSERT_EQ(result.exit_code, 0) << run_text(result);
    EXPECT_NE(result.output.find("pgmrun: device " + std::to_string(GetParam().line + 1) +
                                 " (ar5c10): configured; flash blocks 0-2 programmed and verified; flash block 3 "
                                 "programmed; flash blocks 5-6 programmed and verified\n"),
              std::string::npos)
        << result.output;
    for (std::uint32_t b = 0; b < BLOCKS; ++b)
        EXPECT_EQ(held((b + 1) * SPACING, SIZE), (b == 4 ? old_blocks : new_blocks)[b].second) << "block " << b;
}

INSTANTIATE_TEST_SUITE_P(Loaders, LOADER_FLASH_BLOCKS_TEST, ::testing::ValuesIn(BLOCKS_FAMILIES),
                         [](const ::testing::TestParamInfo<BLOCKS_FAMILY>& param) { return param.param.name; });

// The loader addresses a 16-bit flash by words: a block at an odd byte cannot be written where the
// file puts it, and is refused before anything is erased.
class CFI_FLASH_BLOCK_TEST : public LOADER_FLASH_BLOCKS_TEST
{
};

TEST_P(CFI_FLASH_BLOCK_TEST, ABlockAtAnOddByteIsRefusedBeforeAnythingIsErased)
{
    const BLOCKS_FAMILY& f = GetParam();
    const BYTES before = pgmtest_pattern_bytes(f.first_size, 38);
    ASSERT_EQ(run(design("before.pof", {{0x12000, before}}), "child0=0x3").exit_code, 0);

    const PGMTEST_PGMRUN_RESULT refused = run(design("odd.pof", {{0x12345, pgmtest_pattern_bytes(0x100, 39)}}), "child0=0x3");
    EXPECT_EQ(refused.exit_code, 1) << run_text(refused);
    EXPECT_NE(run_text(refused).find("Flash block at address 0x00012345 not on a 2-byte boundary -- failure on device "
                                 "number 11"),
              std::string::npos)
        << run_text(refused);
    EXPECT_EQ(run_text(refused).find("erasing flash"), std::string::npos) << run_text(refused);
    EXPECT_EQ(held(0x12000, before.size()), before);

    // The refusal came after the flash was queried: it is back in read mode for the next run.
    const BYTES after = pgmtest_pattern_bytes(f.first_size, 40);
    const PGMTEST_PGMRUN_RESULT next = run(design("after.pof", {{0x12000, after}}), "child0=0x3");
    EXPECT_EQ(next.exit_code, 0) << run_text(next);
    EXPECT_EQ(held(0x12000, after.size()), after);
}

// A verify compares the bytes of the blocks asked for, by either method: the loader's CRC covers
// a whole 2 KB block, so it checks a block only when every byte of it is asked for, and a block that
// also holds other bytes (here the flash's data between the file's blocks) is read back, as the
// run says once.
TEST_P(CFI_FLASH_BLOCK_TEST, BothVerifyMethodsCompareOnlyTheBytesOfTheBlocksAskedFor)
{
    const BYTES held_data = pgmtest_pattern_bytes(0x1200, 41);
    ASSERT_EQ(run(design("whole.pof", {{0, held_data}}), "child0=0x3").exit_code, 0);
    const BYTES first(held_data.begin(), held_data.begin() + 0x100);
    const BYTES second(held_data.begin() + 0x1000, held_data.begin() + 0x1100);
    BYTES wrong = second;
    wrong[0x80] ^= 0x01;
    const std::string matching = design("matching.pof", {{0, first}, {0x1000, second}});
    const std::string mismatching = design("mismatching.pof", {{0, first}, {0x1000, wrong}});
    for (const bool crc : {false, true})
    {
        SCOPED_TRACE(crc ? "loader CRC" : "read-back");
        cfg_set_user_ini_int_value(97, crc ? 0x100 : 0);
        const PGMTEST_PGMRUN_RESULT passed = run(matching, "child0=0x2 child1=0x2");
        EXPECT_EQ(passed.exit_code, 0) << run_text(passed);
        EXPECT_NE(run_text(passed).find(crc ? "Performing CRC verification" : "Performing verification"),
                  std::string::npos)
            << run_text(passed);
        const std::string read_back = "verify by CRC at device chain position 11: 2 block(s) of 2 KB hold bytes "
                                      "outside the flash blocks asked for, and were read back instead";
        EXPECT_EQ(run_text(passed).find(read_back) != std::string::npos, crc) << run_text(passed);

        const PGMTEST_PGMRUN_RESULT failed = run(mismatching, "child0=0x2 child1=0x2");
        EXPECT_EQ(failed.exit_code, 1) << run_text(failed);
        EXPECT_NE(run_text(failed).find("Verify (address 0x00001080)  failure on device number 11"), std::string::npos)
            << run_text(failed);
    }
    EXPECT_EQ(held(0, held_data.size()), held_data);
}

INSTANTIATE_TEST_SUITE_P(Loaders, CFI_FLASH_BLOCK_TEST, ::testing::Values(BLOCKS_FAMILIES[0]),
                         [](const ::testing::TestParamInfo<BLOCKS_FAMILY>& param) { return param.param.name; });

// The NAND flash's reserved block area takes no data of a file: a file whose block holds data there
// is refused before the flash is touched, whatever the block is asked for (the docs' rule). The
// operations are every bit a description's child mask takes, and a blank-check with an examine.
class NAND_FLASH_BLOCK_TEST : public LOADER_FLASH_BLOCKS_TEST
{
};

TEST_P(NAND_FLASH_BLOCK_TEST, DataInTheReservedAreaIsRefusedForEveryOperation)
{
    // The default world's NAND loader (rba=8) reserves the flash from 1 MB; the block reaches 16 KB
    // into it from 16 KB below it.
    constexpr std::uint32_t RESERVED = 0x100000;
    const BYTES before = pgmtest_pattern_bytes(0x800, 42);
    ASSERT_EQ(run(design("before.pof", {{RESERVED - 0x4000, before}}), "child0=0x3").exit_code, 0);
    const std::string reaching = design("reaching.pof", {{RESERVED - 0x4000, pgmtest_pattern_bytes(0x8000, 43)}});
    SIM_NAND_FLASH& flash = loader_node_at<SIM_NPFL_NODE>(*m_world, GetParam().line).flash();
    const unsigned programs = flash.programs();

    std::vector<unsigned> masks = {PGM_OP_BLANK_CHECK | PGM_OP_EXAMINE};
    // The bits a flash block takes (another is refused before the run, pgmrun_road_test.cpp).
    for (unsigned bit = 0; bit < 32; ++bit)
        if (PGMIO_CDF::child_mask_fault(1ul << bit).empty() && ((1u << bit) & PGME_LOADER_CHILD_ROAD))
            masks.push_back(1u << bit);
    for (const unsigned mask : masks)
    {
        char masks_text[32];
        std::snprintf(masks_text, sizeof masks_text, "child0=0x%X", mask);
        SCOPED_TRACE(masks_text);
        const PGMTEST_PGMRUN_RESULT refused = run(reaching, masks_text);
        EXPECT_EQ(refused.exit_code, 1) << run_text(refused);
        EXPECT_NE(run_text(refused).find("Error (209083): The attached Programmer Object File holds data at byte "
                                         "addresses 0x00100000 to 0x00103FFF, inside the reserved block area of the "
                                         "NAND Flash device at device 12, which starts at 0x00100000."),
                  std::string::npos)
            << run_text(refused);
        EXPECT_EQ(flash.programs(), programs);
        EXPECT_EQ(flash.erases((RESERVED - 0x4000) / 0x4000), 1u);
        EXPECT_EQ(held(RESERVED - 0x4000, before.size()), before);
    }
}

INSTANTIATE_TEST_SUITE_P(Loaders, NAND_FLASH_BLOCK_TEST, ::testing::Values(BLOCKS_FAMILIES[1]),
                         [](const ::testing::TestParamInfo<BLOCKS_FAMILY>& param) { return param.param.name; });

namespace
{
// A loader FPGA on its own whose design carries one loader, given a flash image for it or another.
struct LOADER_MISMATCH_CASE
{
    const char* what;
    const char* node;              // the FPGA's loader node
    std::int32_t reserved_start;   // the image's NAND reserved-area start; 0: none (a CFI image)
    const char* flash;             // the flash block's device
    std::vector<std::string> lines;   // the run's error lines, in order
};
} // namespace

// An image the device's loader does not serve, and a flash the loader cannot work, fail with the
// cause in the run's own output (not on the debug channel only).
TEST(LOADER_MISMATCH_TEST, AFlashTheLoaderCannotServeFailsSayingWhy)
{
    const LOADER_MISMATCH_CASE cases[] = {
        {"a CFI image on a NAND loader", "node npfl type=12 part=VN128S08 rba=8", 0, "FLASH_128MBIT",
         {"Error (209062): Flash Loader IP not loaded on device 1",
          "Error (209048): The flash image states no NAND reserved block area (nand_reserved_block_start) and is not "
          "marked for the quad-SPI loader, so it is taken for CFI flash behind a parallel flash loader, but the "
          "device's debug hub carries a NAND flash loader -- failure on device number 1"}},
        {"a NAND image on a parallel flash loader", "node pfl type=5 version=6 part=0", 0x100000, "FLASH_128MBIT",
         {"Error (209048): The flash image states a NAND reserved block area (nand_reserved_block_start), so it is "
          "taken for NAND flash behind a NAND flash loader, but the device's debug hub carries a parallel flash "
          "loader -- failure on device number 1"}},
        {"a NAND flash on a 16-bit bus", "node npfl type=12 part=VN01GL16 rba=16", 0x200000, "FLASH_1024MBIT",
         {"Error (209048): The NAND flash VN01GL16 is on a 16-bit bus, which the NAND loader does not serve -- "
          "failure on device number 1"}},
        {"an image made for another reserved area", "node npfl type=12 part=VN128S08 rba=8", 0x200000,
         "FLASH_128MBIT",
         {"Error (209048): The NAND loader's reserved block area starts at 0x00100000, and the flash image was made "
          "for one that starts at 0x00200000 (nand_reserved_block_start) -- failure on device number 1"}},
    };
    gen_clock_set_virtual(true);
    PGMTEST_TEMP_DIR dir;
    for (const LOADER_MISMATCH_CASE& c : cases)
    {
        SCOPED_TRACE(c.what);
        cfg_clear_all();
        sim_install_world_text(std::string("cable \"Lab [USB-1]\" features=0x1\n"
                                           "device sram_fpga name=ar5c10 idcode=0x020B10DD ir=10\n") +
                               c.node + "\n");
        PGMTEST_PROGRAMMING_FILE file;
        file.kind = PGMIO_CONTAINER_POF;
        file.device = "ar5c10";
        file.config = sim_fpga_configuration_image(pgmtest_pattern_bytes(512 - SIM_FPGA_IMAGE_OVERHEAD, 5));
        file.flash_blocks.push_back({0, c.flash, pgmtest_pattern_bytes(0x800, 44)});
        if (c.reserved_start != 0)
            file.named_int("nand_reserved_block_start", c.reserved_start);
        ASSERT_TRUE(file.write(dir.file("image.pof")));
        std::ofstream(dir.file("run.cdf")) << "PGMCDF 1\nmode JTAG\ndevice ar5c10 ops=0x1 child0=0x3 file=\"" +
                                                  dir.file("image.pof") + "\"\n";
        const PGMTEST_PGMRUN_RESULT run = pgmtest_pgmrun({"engage", dir.file("run.cdf")});
        EXPECT_EQ(run.exit_code, 1) << run_text(run);
        std::size_t at = 0;
        for (const std::string& line : c.lines)
        {
            at = run.errors.find(line + "\n", at);
            EXPECT_NE(at, std::string::npos) << line << "\n" << run.errors;
        }
    }
    sim_install_world(std::make_unique<SIM_WORLD>());
    cfg_clear_all();
}
