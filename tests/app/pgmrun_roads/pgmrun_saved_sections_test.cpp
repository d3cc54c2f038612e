// pgmrun engage --save keeps every section of a programming file that the device file reader acts
// on. The table has a row for each section of the reader's own list (pgmio_file_sections) and, for
// the named header values, for each value the reader keeps (pgmio_header_values): one without a row
// fails. A row's design holds its section; it is programmed on the row's board and examined with
// --save. Then the design and the saved file each run on a fresh board: the two runs must end alike
// (exit status, errors and warnings) and leave the device alike. A row whose section acts on the
// device shows that it does: the design without the section runs otherwise. A row whose section acts
// on no device on its road says why, runs the same without it, and the saved file states the section
// as the design did. In-process, on the virtual clock.
#include "platform/corelib/corelib_settings.h"
#include "platform/proglib/proglib_bitfield.h"
#include "platform/proglib/proglib_file_sections.h"
#include "platform/proglib/proglib_header_values.h"
#include "platform/sim/models/sim_flash_fpga.h"
#include "platform/sim/models/sim_fpga.h"
#include "platform/sim/models/sim_nand_flash.h"
#include "platform/sim/models/sim_npfl_node.h"
#include "platform/sim/models/sim_pfl_node.h"
#include "platform/sim/models/sim_qpfl_node.h"
#include "platform/sim/models/sim_serial_flash.h"
#include "platform/sim/models/sim_sfl_node.h"
#include "platform/sim/models/sim_zebii_cpld.h"
#include "platform/sim/sdm/sim_sdm_device.h"
#include "app/pgmrun_roads/pgmrun_default_world.h"
#include "app/pgmrun_roads/pgmrun_in_process.h"
#include "support/proglib_files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <string_view>

namespace
{
using BYTES = std::vector<std::uint8_t>;

constexpr const char* CABLE = "cable \"USB-Zapline [USB-0]\" pid=0x6001 features=0x1\n";
constexpr const char* LOADER_FPGA = "device sram_fpga name=ar5c10 idcode=0x020B10DD ir=10\n";

// ---- What a device holds ----

std::string digest_of(const BYTES& bytes)
{
    return std::to_string(std::hash<std::string_view>{}(
               std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) + "/";
}

template <typename MODEL>
MODEL& device_of(SIM_WORLD& world)
{
    return dynamic_cast<MODEL&>(world.cable(0).chain().device(0));
}

template <typename NODE>
NODE& loader_node_of(SIM_WORLD& world)
{
    return dynamic_cast<NODE&>(device_of<SIM_SRAM_FPGA>(world).debug_hub()->node(0));
}

std::string words_digest(const std::vector<std::uint16_t>& words)
{
    BYTES bytes(words.size() * 2);
    std::memcpy(bytes.data(), words.data(), bytes.size());
    return digest_of(bytes);
}

std::string flash_cpld_state(SIM_WORLD& w)
{
    const SIM_ZEBII_CPLD& cpld = device_of<SIM_ZEBII_CPLD>(w);
    return words_digest(cpld.cfm()) + words_digest(cpld.ufm());
}

// Examine does not read the ICB (the flash's first 2 KB) back: the saved file's ICB is the one its
// backup describes. The erases tell a full-chip update from one of the sectors asked for.
std::string flash_fpga_state(SIM_WORLD& w)
{
    const SIM_FLASH_FPGA& fpga = device_of<SIM_FLASH_FPGA>(w);
    return digest_of(fpga.flash_bytes(0x800, 0x20000 - 0x800)) + " clears " + std::to_string(fpga.clears()) +
           " sector erases " + std::to_string(fpga.sector_erases());
}

std::string sdm_quad_spi_state(SIM_WORLD& w) { return digest_of(device_of<SIM_SDM_DEVICE>(w).state().qspi[0]->bytes()); }
std::string sdm_internal_flash_state(SIM_WORLD& w) { return digest_of(device_of<SIM_SDM_DEVICE>(w).state().internal_flash); }

// A serial flash's array and the registers a design sets.
std::string serial_flash_state(const SIM_SERIAL_FLASH& flash)
{
    return digest_of(flash.bytes()) + std::to_string(flash.status()) + "," + std::to_string(flash.config_register()) +
           "," + std::to_string(flash.nv_config()) + "|";
}
std::string serial_flashes_state(SIM_WORLD& w)
{
    auto& node = loader_node_of<SIM_SFL_NODE>(w);
    std::string state;
    for (unsigned chip_select = 0; node.flash(chip_select) != nullptr; ++chip_select)
        state += serial_flash_state(*node.flash(chip_select));
    return state;
}
std::string quad_spi_state(SIM_WORLD& w)
{
    auto& node = loader_node_of<SIM_QPFL_NODE>(w);
    std::string state;
    for (std::size_t f = 0; f < node.flash_count(); ++f)
        state += serial_flash_state(node.flash(f));
    return state;
}
std::string cfi_flashes_state(SIM_WORLD& w)
{
    auto& node = loader_node_of<SIM_PFL_NODE>(w);
    std::string state;
    for (unsigned f = 0; f < node.flash_count(); ++f)
        state += digest_of(node.flash(f).bytes(0, node.flash(f).size_bytes()));
    return state;
}
std::string nand_state(SIM_WORLD& w)
{
    SIM_NAND_FLASH& flash = loader_node_of<SIM_NPFL_NODE>(w).flash();
    std::string state;
    for (std::uint32_t block = 0; block < flash.part().block_count; ++block)
        for (std::uint32_t page = 0; page < flash.part().pages_per_block; ++page)
            state += digest_of(flash.page(block, page));
    return state;
}

// ---- The designs of the roads, without the rows' sections ----

// The flash CPLD's image: its first words keep the done and security bits erased.
void flash_cpld_design(PGMTEST_PROGRAMMING_FILE& file)
{
    file.config = pgmtest_pattern_bytes(2000, 5);
    std::fill(file.config.begin(), file.config.begin() + 8, 0xFF);
    file.user_flash = pgmtest_pattern_bytes(1024, 6);
}

// The flash FPGA's whole flash, with an intact backup of its ICB at the start of CFM0: data in the
// odd bytes, each even byte their complement.
void flash_fpga_design(PGMTEST_PROGRAMMING_FILE& file)
{
    constexpr std::size_t CFM0 = 0x1C000;
    file.config = pgmtest_pattern_bytes(0x20000, 2);
    for (std::size_t j = 0; j < 8; ++j)
    {
        file.config[CFM0 + 2 * j + 1] = static_cast<std::uint8_t>(0x30 + j);
        file.config[CFM0 + 2 * j] = static_cast<std::uint8_t>(~(0x30 + j));
    }
}

void sdm_quad_spi_design(PGMTEST_PROGRAMMING_FILE& file)
{
    file.flash_blocks = {{0, "ksc1", pgmtest_pattern_bytes(100000, 3)}};
}

void sdm_internal_flash_design(PGMTEST_PROGRAMMING_FILE& file) { file.config = pgmtest_pattern_bytes(10000, 4); }

// A loader FPGA's design with the image of the flash behind its loader.
void loader_design(PGMTEST_PROGRAMMING_FILE& file, const char* flash, BYTES image)
{
    file.config = sim_fpga_configuration_image(pgmtest_pattern_bytes(512 - SIM_FPGA_IMAGE_OVERHEAD, 3));
    file.flash_blocks.push_back({0, flash, std::move(image)});
}

void serial_flash_design(PGMTEST_PROGRAMMING_FILE& file) { loader_design(file, "ksc1", pgmtest_pattern_bytes(0x100, 8)); }

constexpr std::uint32_t CASCADE_FLASH_BYTES = 0x1000000;   // a 128-Mbit flash on each chip select

// An image for two 128-Mbit flashes cascaded, each flash taking its half.
void cascade_design(PGMTEST_PROGRAMMING_FILE& file)
{
    BYTES image(CASCADE_FLASH_BYTES + 0x1000, 0xFF);
    for (const std::uint32_t at : {0u, CASCADE_FLASH_BYTES})
    {
        const BYTES piece = pgmtest_pattern_bytes(0x1000, at + 1);
        std::copy(piece.begin(), piece.end(), image.begin() + at);
    }
    loader_design(file, "ksc256", std::move(image));
}

// A block for each of two CFI flashes, at the same address of each.
void two_cfi_flashes_design(PGMTEST_PROGRAMMING_FILE& file)
{
    loader_design(file, "FLASH_16MBIT", pgmtest_pattern_bytes(0x100, 14));
    file.flash_blocks.push_back({0x10000, "FLASH_16MBIT", pgmtest_pattern_bytes(0x100, 15), 0, 1});
    file.flash_blocks.front().address = 0x10000;
}

void nand_design(PGMTEST_PROGRAMMING_FILE& file) { loader_design(file, "FLASH_128MBIT", pgmtest_pattern_bytes(0x2C0, 9)); }
void quad_spi_design(PGMTEST_PROGRAMMING_FILE& file) { loader_design(file, "FLASH_128MBIT", pgmtest_pattern_bytes(0x2C0, 10)); }

// A board, the device a design is for, and how a design is programmed, examined and run again.
struct ROAD
{
    const char* board;                      // the hardware description after the cable line
    const char* part;                       // the chain description's device
    void (*design)(PGMTEST_PROGRAMMING_FILE& file);
    const char* program;                    // the masks that program a design
    const char* examine;                    // and that examine it
    const char* verify;                     // that verify the saved file on the device it came from (null: none)
    std::string (*state)(SIM_WORLD& world);
    const char* setting = nullptr;          // an on setting while a file runs on a fresh board
    const char* update = nullptr;           // a --child-ops mask that updates the device from the file next
};

// zb2c240 with a CFM word whose margin reads fail: only an automotive part's verify reads margins,
// with the stringent verify on.
const ROAD FLASH_CPLD = {"device zebii_cpld name=zb2c240 idcode=0x020A10DD ir=10 weak_word=5\n", "zb2c240",
                         &flash_cpld_design, "ops=0x3", "ops=0x8", "ops=0x2", &flash_cpld_state,
                         "pgme_zebii_es_stringent_verify"};
// zb10m08, programmed whole, then updated in its flash children alone (its CFM and UFM, not its ICB).
const ROAD FLASH_FPGA = {"device flash_fpga name=zb10m08 idcode=0x031820DD ir=10\n", "zb10m08", &flash_fpga_design,
                         "ops=0x3", "ops=0x8", nullptr, &flash_fpga_state, nullptr, "0x80000001"};
const ROAD SDM_QUAD_SPI = {"device sdm name=ts1s40 idcode=0x0341A0DD ir=10 qspi0_size=131072\n", "ts1s40",
                           &sdm_quad_spi_design, "ops=0x0 child0=0x3", "ops=0x0 child0=0x8", "ops=0x0 child0=0x2",
                           &sdm_quad_spi_state};
const ROAD SDM_INTERNAL_FLASH = {"device sdm name=ts1e02 idcode=0x0344C0DD ir=10\n", "ts1e02",
                                 &sdm_internal_flash_design, "ops=0x1", "ops=0x8", nullptr, &sdm_internal_flash_state};
// A Micron flash, whose non-volatile configuration register a design's mode word sets.
const ROAD SERIAL_FLASH = {"node sfl type=4 version=3 flash=KRNQ128 nvcr=0xFFFF\n", "ar5c10", &serial_flash_design,
                           "ops=0x1 child0=0x3", "ops=0x1 child0=0x8", "ops=0x1 child0=0x2", &serial_flashes_state};
const ROAD SERIAL_FLASH_CASCADE = {"node sfl type=4 version=3 flash=KRNS128 chip_selects=2 flashes=2\n", "ar5c10",
                                   &cascade_design, "ops=0x1 child0=0x3", "ops=0x1 child0=0x8", "ops=0x1 child0=0x2",
                                   &serial_flashes_state};
const ROAD TWO_CFI_FLASHES = {"node pfl type=5 version=6 part=10 flashes=2\n", "ar5c10", &two_cfi_flashes_design,
                              "ops=0x1 child0=0x3 child1=0x3", "ops=0x1 child0=0x8 child1=0x8",
                              "ops=0x1 child0=0x2 child1=0x2", &cfi_flashes_state};
const ROAD NAND_FLASH = {"node npfl type=12 version=1 part=VN128S08 rba=8 grant=1\n", "ar5c10", &nand_design,
                         "ops=0x1 child0=0x3", "ops=0x1 child0=0x8", "ops=0x1 child0=0x2", &nand_state};
const ROAD QUAD_SPI_FLASH = {"node qpfl type=11 count=1 mbit=128\n", "ar5c10", &quad_spi_design, "ops=0x1 child0=0x3",
                             "ops=0x1 child0=0x8", "ops=0x1 child0=0x2", &quad_spi_state};

bool is_loader_road(const ROAD& road) { return std::strncmp(road.board, "node ", 5) == 0; }

// ---- The rows ----

struct SECTION_ROW
{
    PGMIO_SECTION_TAG tag;
    const char* value;                             // a header value's name (PGMIO_TAG_NAMED_VALUE), else null
    const ROAD* road;
    void (*add)(PGMTEST_PROGRAMMING_FILE& file);   // the section into the road's design (null: it has it)
    const char* acts_on_no_device;                 // why, on this road; null: the section acts on the device
    // The serial flash's non-volatile configuration register as the data sheet has the design's mode
    // word set it (0: the row sets none).
    std::uint16_t nv_config = 0;
};

const SECTION_ROW SECTION_ROWS[] = {
    {PGMIO_TAG_DEVICE, nullptr, &FLASH_CPLD, nullptr, nullptr},
    {PGMIO_TAG_CREATOR, nullptr, &FLASH_CPLD, nullptr, "the reports alone read it"},
    {PGMIO_TAG_COMMENT, nullptr, &FLASH_CPLD, [](PGMTEST_PROGRAMMING_FILE& f) { f.comment = "board rev. B"; },
     "the reports alone read it"},
    {PGMIO_TAG_USERCODE, nullptr, &FLASH_CPLD, [](PGMTEST_PROGRAMMING_FILE& f) { f.usercode = 0x1234ABCD; },
     "the reports alone read it"},
    {PGMIO_TAG_CHECKSUM, nullptr, &FLASH_CPLD, [](PGMTEST_PROGRAMMING_FILE& f) { f.checksum = 0x00C0FFEE; },
     "the reports alone read it"},
    {PGMIO_TAG_GRADE, nullptr, &FLASH_CPLD, [](PGMTEST_PROGRAMMING_FILE& f) { f.automotive = true; }, nullptr},
    {PGMIO_TAG_CONFIG_DATA, nullptr, &FLASH_CPLD, nullptr, nullptr},
    {PGMIO_TAG_USER_FLASH, nullptr, &FLASH_CPLD, nullptr, nullptr},
    {PGMIO_TAG_FLASH_BLOCK, nullptr, &SERIAL_FLASH, nullptr, nullptr},
    {PGMIO_TAG_BLOCK_FLASHES, nullptr, &TWO_CFI_FLASHES, nullptr, nullptr},
    {PGMIO_TAG_PR_MASK, nullptr, &SERIAL_FLASH, [](PGMTEST_PROGRAMMING_FILE& f) { f.pr_mask = pgmtest_pattern_bytes(64, 11); },
     "no run takes a mask to a device"},
    {PGMIO_TAG_IOCSR_DATA, nullptr, &SERIAL_FLASH,
     [](PGMTEST_PROGRAMMING_FILE& f) { f.iocsr = pgmtest_pattern_bytes(48, 12); },
     "no run shifts a file's I/O configuration into a device"},
    {PGMIO_TAG_KEY_DATA, nullptr, &SERIAL_FLASH,
     [](PGMTEST_PROGRAMMING_FILE& f) { f.key_data = pgmtest_pattern_bytes(PGMIO_FLASH_KEY_DATA::SIZE, 13); },
     "a flash FPGA's key is programmed from a key file (.ekp) alone, and the saved file is a .pof"},
    {PGMIO_TAG_OPTIONS, nullptr, &FLASH_CPLD, [](PGMTEST_PROGRAMMING_FILE& f) { f.options = {0x0A, 0x02, 0x08, 0x01}; },
     "the reports alone read it"},
    {PGMIO_TAG_NAMED_VALUE, "asc_cascaded_count", &SERIAL_FLASH_CASCADE,
     [](PGMTEST_PROGRAMMING_FILE& f) { f.named_int("asc_cascaded_count", 2); }, nullptr},
    // Mode 7 with dummy-clock code 2.
    {PGMIO_TAG_NAMED_VALUE, "asc_mode_info", &SERIAL_FLASH,
     [](PGMTEST_PROGRAMMING_FILE& f) { f.named_int("asc_mode_info", 7 | 2 << 9); }, nullptr, 0x2FEF},
    {PGMIO_TAG_NAMED_VALUE, "qspi_chip_select_mask", &SDM_QUAD_SPI,
     [](PGMTEST_PROGRAMMING_FILE& f) { f.named_int("qspi_chip_select_mask", 0x2); },
     "it shares an image among the flashes of a part made of several, which takes no examine"},
    {PGMIO_TAG_NAMED_VALUE, "qspi_min_erase_size", &SDM_QUAD_SPI,
     [](PGMTEST_PROGRAMMING_FILE& f) { f.named_int("qspi_min_erase_size", 0x10000); },
     "a design programs a blank flash, and the saved file holds the whole flash from address 0: every erase size "
     "leaves the same"},
    {PGMIO_TAG_NAMED_VALUE, "vab_supported", &SDM_INTERNAL_FLASH,
     [](PGMTEST_PROGRAMMING_FILE& f) { f.named_flag("vab_supported", true); },
     "the run hands the flag to the algorithm library, and no device model takes it"},
    {PGMIO_TAG_NAMED_VALUE, "ICB_BACKUP", &FLASH_FPGA, [](PGMTEST_PROGRAMMING_FILE& f) { f.named_flag("ICB_BACKUP", true); },
     nullptr},
    {PGMIO_TAG_NAMED_VALUE, "nand_reserved_block_start", &NAND_FLASH,
     [](PGMTEST_PROGRAMMING_FILE& f) { f.named_int("nand_reserved_block_start", 0x100000); },   // the loader's rba=8
     nullptr},
    {PGMIO_TAG_NAMED_VALUE, "quad_spi_loader", &QUAD_SPI_FLASH,
     [](PGMTEST_PROGRAMMING_FILE& f) { f.named_flag("quad_spi_loader", true); }, nullptr},
    {PGMIO_TAG_NAMED_VALUE, "prog_mode", &FLASH_CPLD, [](PGMTEST_PROGRAMMING_FILE& f) { f.named_int("prog_mode", 13); },
     "the reports alone read it"},
};

std::string row_name(const SECTION_ROW& row)
{
    if (row.value != nullptr)
        return row.value;
    for (const PGMIO_FILE_SECTION& section : pgmio_file_sections())
        if (section.tag == row.tag)
            return std::regex_replace(section.name, std::regex("[^A-Za-z0-9]"), "_");
    return "tag_" + std::to_string(row.tag);
}

void PrintTo(const SECTION_ROW& row, std::ostream* out)
{
    *out << row_name(row);
}

// ---- The sections of a file ----

bool is_rows_section(const PGMIO_SECTION& section, const SECTION_ROW& row)
{
    if (section.tag != row.tag)
        return false;
    PGMIO_NAMED_VALUE value;
    return row.value == nullptr || (PGMIO_CONTAINER_READER::decode_named_value(section, &value) && value.name == row.value);
}

BYTES file_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return BYTES(std::istreambuf_iterator<char>(in), {});
}

// The payloads of the file's sections of the row.
std::vector<BYTES> sections_of(const std::string& path, const SECTION_ROW& row)
{
    PGMIO_CONTAINER_READER reader;
    EXPECT_TRUE(reader.parse(pgmtest_as_block(file_bytes(path)))) << path << ": " << reader.get_error();
    std::vector<BYTES> payloads;
    for (const PGMIO_SECTION& section : reader.get_sections())
        if (is_rows_section(section, row))
            payloads.push_back(pgmtest_as_vector(section.payload));
    return payloads;
}

// The file with the row's sections left out.
BYTES without_rows_sections(const BYTES& file, const SECTION_ROW& row)
{
    PGMIO_CONTAINER_READER reader;
    EXPECT_TRUE(reader.parse_view(file));
    PGMIO_CONTAINER_WRITER writer(reader.get_kind());
    for (const PGMIO_SECTION& section : reader.get_sections())
        if (!is_rows_section(section, row))
            writer.add_raw(section.tag, section.payload);
    return writer.bytes();
}

// The numbers of the errors and warnings a run posted, in order.
std::string errors_and_warnings(const PGMTEST_PGMRUN_RESULT& run)
{
    static const std::regex posted(R"((Error|Warning) \((\d+)\))");
    std::string numbers;
    const std::string text = run.output + run.errors;
    for (std::sregex_iterator it(text.begin(), text.end(), posted), end; it != end; ++it)
        numbers += (*it)[1].str() + " " + (*it)[2].str() + ", ";
    return numbers;
}

class SAVED_SECTION_TEST : public PGMTEST_ROAD_TEST<::testing::TestWithParam<SECTION_ROW>>
{
protected:
    const ROAD& road() const { return *GetParam().road; }

    SIM_WORLD& fresh_board()
    {
        return sim_install_world_text(std::string(CABLE) + (is_loader_road(road()) ? LOADER_FPGA : "") + road().board);
    }

    // The road's design with the row's section, as a file and its bytes.
    std::string design(BYTES& bytes)
    {
        PGMTEST_PROGRAMMING_FILE file;
        file.kind = PGMIO_CONTAINER_POF;
        file.device = road().part;
        road().design(file);
        if (GetParam().add)
            GetParam().add(file);
        bytes = file.bytes();
        EXPECT_TRUE(pgmtest_write_bytes(m_dir.file("design.pof"), bytes));
        return m_dir.file("design.pof");
    }

    PGMTEST_PGMRUN_RESULT engage(const std::string& file, const char* masks, std::vector<std::string> more = {})
    {
        std::ofstream(m_dir.file("run.cdf")) << "PGMCDF 1\nmode JTAG\ndevice " << road().part << " " << masks
                                             << " file=\"" << file << "\"\n";
        std::vector<std::string> args = {"engage", m_dir.file("run.cdf")};
        args.insert(args.end(), more.begin(), more.end());
        return pgmtest_pgmrun(args);
    }

    // Whether a run on a fresh board is the one that programs a design: without a setting and an
    // update, the run that programs the design shows what it does.
    bool programming_shows_the_run() const { return !road().setting && !road().update; }

    // What a run of the file does on the board: how it ends, and what the device then holds; `run`
    // receives the run's result.
    std::string run_on(SIM_WORLD& board, const std::string& file, PGMTEST_PGMRUN_RESULT& run)
    {
        if (road().setting)
            cfg_set_on(road().setting, true);
        run = engage(file, road().program);
        std::string done = "exit " + std::to_string(run.exit_code) + ": " + errors_and_warnings(run);
        if (road().update)
        {
            const PGMTEST_PGMRUN_RESULT update =
                pgmtest_pgmrun({"program-device", "1", file, "--child-ops", road().update});
            done += "; update exit " + std::to_string(update.exit_code) + ": " + errors_and_warnings(update);
        }
        cfg_clear_all();
        return done + "; device " + road().state(board);
    }

    std::string run_on_fresh_board(const std::string& file)
    {
        PGMTEST_PGMRUN_RESULT run;
        return run_on(fresh_board(), file, run);
    }

    PGMTEST_TEMP_DIR m_dir;
};
} // namespace

TEST(SAVED_SECTIONS, EachSectionAndHeaderValueTheReaderActsOnHasARow)
{
    std::vector<std::string> wanted;
    for (const PGMIO_FILE_SECTION& section : pgmio_file_sections())
        if (section.tag != PGMIO_TAG_NAMED_VALUE)
            wanted.push_back(section.name);
    for (const PGMIO_HEADER_VALUE& value : pgmio_header_values())
        wanted.push_back(value.name);
    for (const std::string& name : wanted)
    {
        const auto row = std::find_if(std::begin(SECTION_ROWS), std::end(SECTION_ROWS), [&name](const SECTION_ROW& r) {
            for (const PGMIO_FILE_SECTION& section : pgmio_file_sections())
                if (section.tag == r.tag && (r.value ? name == r.value : name == section.name))
                    return true;
            return false;
        });
        EXPECT_NE(row, std::end(SECTION_ROWS)) << "no row for \"" << name << "\": add one to SECTION_ROWS";
    }
    EXPECT_EQ(std::size(SECTION_ROWS), wanted.size()) << "a row names a section or value the reader does not act on";
}

TEST_P(SAVED_SECTION_TEST, TheSavedFileDoesToADeviceWhatTheDesignDoes)
{
    const SECTION_ROW& row = GetParam();
    BYTES design_bytes;
    const std::string original = design(design_bytes);

    SIM_WORLD& board = fresh_board();
    const std::string blank = road().state(board);
    PGMTEST_PGMRUN_RESULT program;
    std::string by_design;
    if (programming_shows_the_run())
        by_design = run_on(board, original, program);
    else
        program = engage(original, road().program);
    ASSERT_EQ(program.exit_code, 0) << program.output << program.errors;
    const std::string programmed = road().state(board);
    ASSERT_NE(programmed, blank) << "the design programmed nothing";

    PGMTEST_TEMP_DIR saved_dir;
    const PGMTEST_PGMRUN_RESULT examine = engage(original, road().examine, {"--save", saved_dir.path()});
    ASSERT_EQ(examine.exit_code, 0) << examine.output << examine.errors;
    const std::string saved = pgmtest_saved_path(examine.output);
    ASSERT_FALSE(saved.empty()) << examine.output;
    if (road().verify)
    {
        const PGMTEST_PGMRUN_RESULT verify = engage(saved, road().verify);
        EXPECT_EQ(verify.exit_code, 0) << "the saved file does not verify\n" << verify.output << verify.errors;
        EXPECT_EQ(road().state(board), programmed) << "the examine or the verify changed the device";
    }

    if (by_design.empty())
        by_design = run_on_fresh_board(original);
    EXPECT_EQ(run_on_fresh_board(saved), by_design);
    if (row.nv_config != 0)
    {
        EXPECT_EQ(loader_node_of<SIM_SFL_NODE>(sim_world()).flash(0)->nv_config(), row.nv_config)
            << "the register of the design's mode";
    }
    const BYTES without_bytes = without_rows_sections(design_bytes, row);
    ASSERT_NE(without_bytes.size(), design_bytes.size()) << "the design lacks the row's section";
    ASSERT_TRUE(pgmtest_write_bytes(m_dir.file("without.pof"), without_bytes));
    const std::string without = run_on_fresh_board(m_dir.file("without.pof"));
    if (row.acts_on_no_device)
    {
        EXPECT_EQ(without, by_design) << "said to act on no device: " << row.acts_on_no_device;
        EXPECT_EQ(sections_of(saved, row), sections_of(original, row)) << "the saved file states it otherwise";
    }
    else
    {
        EXPECT_NE(without, by_design) << "the row does not show the section acting on the device";
    }
}

INSTANTIATE_TEST_SUITE_P(ReadersSections, SAVED_SECTION_TEST, ::testing::ValuesIn(SECTION_ROWS),
                         [](const ::testing::TestParamInfo<SECTION_ROW>& param) { return row_name(param.param); });
