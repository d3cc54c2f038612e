// The serial flash behind a loader FPGA, and on the active-serial port, as a user reaches them:
// pgmrun engage in-process on a board the test describes, from programming files the test writes;
// the flash model shows what the runs left in it.
#include "pgm/pgme/pgme_asc_algorithm.h"
#include "platform/corelib/corelib_general.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/proglib/proglib_container.h"
#include "platform/proglib/proglib_io_types.h"
#include "platform/sim/models/sim_fpga.h"
#include "platform/sim/models/sim_serial_flash.h"
#include "platform/sim/models/sim_sfl_node.h"
#include "platform/sim/sim_hardware_file.h"
#include "platform/sim/sim_sparse_memory.h"
#include "app/pgmrun_roads/pgmrun_default_world.h"
#include "app/pgmrun_roads/pgmrun_in_process.h"
#include "support/proglib_files.h"
#include "support/sim_worlds.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

namespace
{
using BYTES = std::vector<std::uint8_t>;

constexpr std::size_t KSC1_BYTES = 0x20000;   // the 1-Mbit device a ksc1 image names

// The flash receives every byte most significant bit first.
std::uint8_t reversed(std::uint8_t byte)
{
    std::uint8_t out = 0;
    for (unsigned bit = 0; bit < 8; ++bit)
        out = static_cast<std::uint8_t>(out | ((byte >> bit) & 1) << (7 - bit));
    return out;
}

// What a flash holds after it was written with `image`.
BYTES as_held(const BYTES& image)
{
    BYTES held(image.size());
    std::transform(image.begin(), image.end(), held.begin(), reversed);
    return held;
}

BYTES held_bytes(const SIM_SERIAL_FLASH& flash, std::size_t from, std::size_t n)
{
    return flash.bytes(from, n);
}

// The bytes of the flash that are not blank. Only its written pages can hold one, so a flash of
// 512 Mbit is counted without copying it.
std::size_t not_blank_bytes(const SIM_SERIAL_FLASH& flash)
{
    const SIM_SPARSE_MEMORY& memory = flash.memory();
    std::size_t count = 0;
    for (const std::uint64_t address : memory.written_pages())
    {
        if (address >= flash.size())
            continue;
        const std::uint8_t* page = memory.page_bytes(address);
        count += SIM_SPARSE_MEMORY::PAGE - std::size_t(std::count(page, page + SIM_SPARSE_MEMORY::PAGE, memory.blank()));
    }
    return count;
}

// A flash block of an image file.
struct BLOCK
{
    std::uint32_t address;
    const char* device;
    BYTES data;
};

class PGMRUN_SERIAL_FLASH_TEST : public PGMTEST_ROAD_TEST<>
{
protected:

    // One loader FPGA on a JTAG cable, its loader node described by `node` ("node sfl ...").
    void install_loader(const std::string& node)
    {
        m_world = &sim_install_world_text("cable \"USB-Zapline [USB-0]\" pid=0x6001 features=0x1\n"
                                          "device sram_fpga name=ar5c10 idcode=0x020B10DD ir=10\n" +
                                          node + "\n");
    }

    SIM_SERIAL_FLASH& flash(unsigned chip_select = 0)
    {
        auto& fpga = dynamic_cast<SIM_SRAM_FPGA&>(m_world->cable(0).chain().device(0));
        return *dynamic_cast<SIM_SFL_NODE&>(fpga.debug_hub()->node(0)).flash(chip_select);
    }

    // The loader design with its flash blocks and header integers, and a chain description that
    // configures the FPGA and runs the flash operations `ops` on it.
    std::string write_run(const std::string& name, std::vector<BLOCK> blocks, unsigned ops,
                          const std::vector<std::pair<std::string, std::int32_t>>& integers = {})
    {
        PGMTEST_PROGRAMMING_FILE file;
        file.kind = PGMIO_CONTAINER_POF;
        file.device = "ar5c10";
        file.config = sim_fpga_configuration_image(pgmtest_pattern_bytes(512 - SIM_FPGA_IMAGE_OVERHEAD, 3));
        for (BLOCK& block : blocks)
            file.flash_blocks.push_back({block.address, block.device, std::move(block.data)});
        for (const auto& [key, value] : integers)
            file.named_int(key, value);
        EXPECT_TRUE(file.write(m_dir.file(name + ".pof")));
        const std::string cdf = m_dir.file(name + ".cdf");
        pgmtest_write_bytes(cdf, text_bytes("PGMCDF 1\nmode JTAG\ndevice ar5c10 ops=0x1 child0=" + hex(ops) +
                                            " file=\"" + name + ".pof\"\n"));
        return cdf;
    }

    PGMTEST_PGMRUN_RESULT engage(const std::string& cdf, std::vector<std::string> more = {})
    {
        std::vector<std::string> args = {"engage", cdf};
        args.insert(args.end(), more.begin(), more.end());
        return pgmtest_pgmrun(args);
    }

    // engage on a loader whose flash is a 256-Mbit quad-SPI part, with a settings file asking for
    // detection only (setting 97 bit 0x400, beside the other bits of `word`); `settings` gets what
    // the file holds after the run.
    PGMTEST_PGMRUN_RESULT engage_detecting(const std::string& cdf, std::string& settings,
                                           const std::string& word = "0x400")
    {
        install_loader("node sfl type=4 version=1 flash=KRNQ256");
        const std::string path = m_dir.file("pgm_settings.ini");
        pgmtest_write_bytes(path, text_bytes("# detect the flash\nuser.97=" + word + "\n"));
        cfg_set_settings_folder(m_dir.path());
        cfg_read_ini_file();
        const PGMTEST_PGMRUN_RESULT run = engage(cdf);
        cfg_set_settings_folder("");
        std::ifstream written(path);
        settings.assign(std::istreambuf_iterator<char>(written), {});
        return run;
    }

    // The flash image an engage --save kept.
    static BYTES saved_flash_block(const PGMTEST_PGMRUN_RESULT& run)
    {
        PGMIO_CONTAINER_READER reader;
        EXPECT_TRUE(reader.read_file(pgmtest_saved_path(run.output))) << run.output;
        const PGMIO_SECTION* section = reader.find(PGMIO_TAG_FLASH_BLOCK);
        PGMIO_SECTION_FLASH_BLOCK block;
        if (section == nullptr || !PGMIO_CONTAINER_READER::decode_flash_block(*section, &block))
            return {};
        return BYTES(block.data.bytes.begin(), block.data.bytes.end());
    }

    static std::string hex(unsigned value)
    {
        char text[16];
        std::snprintf(text, sizeof text, "0x%X", value);
        return text;
    }
    static BYTES text_bytes(const std::string& text) { return BYTES(text.begin(), text.end()); }

    // A successful run posts no error and one success message.
    static void expect_success(const PGMTEST_PGMRUN_RESULT& run)
    {
        EXPECT_EQ(run.exit_code, 0) << run.output << run.errors;
        EXPECT_EQ(run.errors.find("Error ("), std::string::npos) << run.errors;
        const std::size_t success = run.output.find("(209011)");
        EXPECT_NE(success, std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("(209011)", success + 1), std::string::npos) << run.output;
    }
    static void expect_refusal(const PGMTEST_PGMRUN_RESULT& run, const std::string& message)
    {
        EXPECT_EQ(run.exit_code, 1) << run.output << run.errors;
        EXPECT_NE(run.errors.find(message), std::string::npos) << run.errors;
        EXPECT_EQ(run.output.find("(209011)"), std::string::npos) << "no success message";
    }

    // The 1-Mbit flash on the cable's active-serial port, holding a pattern.
    SIM_SERIAL_FLASH& install_patterned_as_flash()
    {
        m_world = &sim_install_world_text("cable \"USB-Zapline [USB-0]\" pid=0x6001 features=0x9\n"
                                          "active_serial flash=KRNS1\n");
        auto& held = dynamic_cast<SIM_SERIAL_FLASH&>(*m_world->cable(0).active_serial_target());
        held.load(0, pgmtest_pattern_bytes(KSC1_BYTES, 7));
        return held;
    }

    // engage on a description of mode AS with this device line.
    PGMTEST_PGMRUN_RESULT engage_as(const std::string& device_line)
    {
        const std::string run = m_dir.file("as.cdf");
        pgmtest_write_bytes(run, text_bytes("PGMCDF 1\nmode AS\n" + device_line + "\n"));
        return engage(run);
    }

    SIM_WORLD* m_world = nullptr;
    PGMTEST_TEMP_DIR m_dir;
};

// Verify and examine in one run compare the flash with the file and keep what was read apart; with
// program as well, the flash ends up holding the file, which a later verify-only run confirms.
TEST_F(PGMRUN_SERIAL_FLASH_TEST, ExamineNeverTakesThePlaceOfTheFileItsStagesUse)
{
    const BYTES image = pgmtest_pattern_bytes(3000, 11);
    BYTES one_bit = image;
    one_bit[1500] ^= 0x10;
    // A file that fills the flash: the run works on the file's own bytes, not on a padded copy.
    const BYTES whole = pgmtest_pattern_bytes(KSC1_BYTES, 12);
    BYTES whole_one_bit = whole;
    whole_one_bit[KSC1_BYTES - 7] ^= 0x01;
    struct CASE
    {
        const char* name;
        unsigned version;
        const BYTES* file;
        BYTES before;   // what the flash holds first (empty: blank)
        unsigned ops;
        bool succeeds;
    };
    const CASE cases[] = {
        {"verify and examine, blank flash", 1, &image, {}, 0xA, false},
        {"verify and examine, one bit differs", 1, &image, one_bit, 0xA, false},
        {"verify and examine, one bit differs, legacy loader", 0, &image, one_bit, 0xA, false},
        {"verify and examine, one bit differs, speed-mode loader", 3, &image, one_bit, 0xA, false},
        {"verify and examine, the flash holds the file", 1, &image, image, 0xA, true},
        {"program, verify and examine, blank flash", 1, &image, {}, 0xB, true},
        {"program, verify and examine, speed-mode loader", 3, &image, one_bit, 0xB, true},
        {"verify and examine, a file filling the flash, one bit differs, speed-mode loader", 3, &whole, whole_one_bit,
         0xA, false},
        {"program, verify and examine, a file filling the flash, speed-mode loader", 3, &whole, whole_one_bit, 0xB, true},
        {"program, verify and examine, a file filling the flash", 1, &whole, whole_one_bit, 0xB, true},
    };
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(c.name);
        const BYTES& file = *c.file;
        install_loader("node sfl type=4 version=" + std::to_string(c.version) + " flash=KRNS1");
        flash().load(0, as_held(c.before));
        const BYTES flash_before = flash().bytes();

        const std::string run = write_run("image", {{0, "ksc1", file}}, c.ops);
        PGMTEST_TEMP_DIR saved;
        const PGMTEST_PGMRUN_RESULT result = engage(run, {"--save", saved.path()});
        if (!c.succeeds)
        {
            expect_refusal(result, "Error (209027): Verification failed for device number 1");
            EXPECT_EQ(flash().bytes(), flash_before);
            continue;
        }
        expect_success(result);
        EXPECT_EQ(held_bytes(flash(), 0, file.size()), as_held(file));
        // The examine read the flash before anything of this run was programmed into it.
        BYTES examined = c.ops & 0x1 ? BYTES(KSC1_BYTES, 0xFF) : file;
        examined.resize(KSC1_BYTES, 0xFF);
        EXPECT_EQ(saved_flash_block(result), examined);
        expect_success(engage(write_run("verify", {{0, "ksc1", file}}, 0x2)));
    }
}

// A short image leaves the flash as each loader version's erase leaves it: versions 0 and 1 erase
// the whole flash in bulk, a speed-mode loader (2, 3) only the sectors the image has data in, so
// the flash keeps what it held in a blank sector of the image and past the image.
TEST_F(PGMRUN_SERIAL_FLASH_TEST, AShortImageLeavesTheFlashAsEachLoaderVersionErasesIt)
{
    constexpr std::size_t SECTOR = 0x8000;  // of the KRNS1 flash
    // Data in sector 0, a blank sector 1, data ending in a partial page in sector 2, sector 3 past it.
    BYTES image = pgmtest_pattern_bytes(2 * SECTOR + 0x1234, 31);
    std::fill(image.begin() + SECTOR, image.begin() + 2 * SECTOR, 0xFF);
    const BYTES old = as_held(pgmtest_pattern_bytes(KSC1_BYTES, 32));
    BYTES whole_erased = as_held(image);
    whole_erased.resize(KSC1_BYTES, 0xFF);
    BYTES sectors_erased = old;
    for (const std::size_t sector : {0 * SECTOR, 2 * SECTOR})
        std::copy_n(whole_erased.begin() + std::ptrdiff_t(sector), SECTOR, sectors_erased.begin() + std::ptrdiff_t(sector));
    const std::string run = write_run("short", {{0, "ksc1", image}}, 0x3);
    for (const unsigned version : {0u, 1u, 2u, 3u})
    {
        SCOPED_TRACE(version);
        install_loader("node sfl type=4 version=" + std::to_string(version) + " flash=KRNS1");
        flash().load(0, old);
        expect_success(engage(run));
        EXPECT_EQ(flash().bytes(), version < 2 ? whole_erased : sectors_erased);
    }
}

// A speed-mode loader erasing by sector leaves alone a sector the file holds as all 0xFF: after a file
// X filled the flash, a file Y whose second half is blank leaves X's second half in the flash, and the
// run says so once, with the count; so does a verify-only run of Y, which passes over those sectors
// too. A run of X itself, with no blank sector, says nothing of it; a loader that erases the whole
// flash leaves nothing of X behind and says nothing.
TEST_F(PGMRUN_SERIAL_FLASH_TEST, ASpeedModeRunSaysHowManyBlankSectorsOfTheFileItLeftAlone)
{
    constexpr std::size_t HALF = KSC1_BYTES / 2;   // two of the KRNS1 flash's four 32-KB sectors
    const BYTES x = pgmtest_pattern_bytes(KSC1_BYTES, 51);
    BYTES y = pgmtest_pattern_bytes(KSC1_BYTES, 52);
    std::fill(y.begin() + HALF, y.end(), 0xFF);
    const std::string speed_mode = "Info (209005): Programming status: speed-mode ";
    const std::string count = " at device chain position 1: 2 sector(s) of 32 KB that the file leaves blank (all 0xFF) "
                              "were ";
    const std::string erase_told = speed_mode + "erase" + count + "neither erased nor verified, and keep what the flash held";
    const std::string verify_told = speed_mode + "verify" + count + "not verified: the flash may hold anything there";
    struct CASE
    {
        unsigned version;
        bool bulk_erase;   // perform_enhanced_asc_bulk_erase
        bool leaves_x;
        bool crc = false;  // the verify compares the loader's page CRCs (bit 0x100 of user setting 97)
    };
    for (const CASE& c : {CASE{2, false, true}, CASE{3, false, true}, CASE{3, false, true, true}, CASE{1, false, false},
                          CASE{3, true, false}})
    {
        SCOPED_TRACE("version " + std::to_string(c.version) + (c.bulk_erase ? ", bulk erase" : "") +
                     (c.crc ? ", CRC verify" : ""));
        cfg_set_on("perform_enhanced_asc_bulk_erase", c.bulk_erase);
        cfg_set_user_ini_int_value(97, c.crc ? 0x100 : 0);
        install_loader("node sfl type=4 version=" + std::to_string(c.version) + " flash=KRNS1");
        const PGMTEST_PGMRUN_RESULT first = engage(write_run("x", {{0, "ksc1", x}}, 0x3));
        expect_success(first);
        EXPECT_EQ(first.output.find(speed_mode), std::string::npos) << first.output;
        ASSERT_EQ(flash().bytes(), as_held(x));

        const PGMTEST_PGMRUN_RESULT second = engage(write_run("y", {{0, "ksc1", y}}, 0x3));
        expect_success(second);
        BYTES expected = as_held(y);
        if (c.leaves_x)
            std::copy_n(as_held(x).begin() + HALF, HALF, expected.begin() + HALF);
        EXPECT_EQ(flash().bytes(), expected);
        const PGMTEST_PGMRUN_RESULT verified = engage(write_run("y_verify", {{0, "ksc1", y}}, 0x2));
        expect_success(verified);
        EXPECT_EQ(flash().bytes(), expected);
        if (!c.leaves_x)
        {
            EXPECT_EQ(second.output.find(speed_mode), std::string::npos) << second.output;
            EXPECT_EQ(verified.output.find(speed_mode), std::string::npos) << verified.output;
            continue;
        }
        const std::size_t line = second.output.find(erase_told);
        EXPECT_NE(line, std::string::npos) << second.output;
        EXPECT_EQ(second.output.find(speed_mode, line + 1), std::string::npos) << "said once: " << second.output;
        EXPECT_NE(verified.output.find(verify_told), std::string::npos) << verified.output;
    }
}

// An image the flash cannot take whole is refused, naming the file, before the flash is touched:
// a block that starts past address 0, two blocks, data past the end of the device.
TEST_F(PGMRUN_SERIAL_FLASH_TEST, ImagesTheFlashCannotTakeWholeLeaveItAsItWas)
{
    const BYTES image = pgmtest_pattern_bytes(0x1000, 5);
    struct CASE
    {
        const char* name;
        std::vector<BLOCK> blocks;
        std::string message;
    };
    const CASE cases[] = {
        {"a block at 0x1000", {{0x1000, "ksc1", image}}, "Its flash block starts at address 0x00001000"},
        {"a block at the device's end", {{0x1F000, "ksc1", image}}, "Its flash block starts at address 0x0001F000"},
        {"two blocks", {{0, "ksc1", image}, {0x10000, "ksc1", image}}, "It holds 2 flash blocks"},
        {"data past the end", {{0, "ksc1", pgmtest_pattern_bytes(KSC1_BYTES + 0x400000, 6)}},
         "Error (209081): The data at device index 1 (4325376 bytes) are larger than the device ksc1 they are made "
         "for (131072 bytes)"},
    };
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(c.name);
        install_loader("node sfl type=4 version=3 flash=KRNS1");
        const BYTES before = as_held(pgmtest_pattern_bytes(KSC1_BYTES, 9));
        flash().load(0, before);
        const std::string run = write_run("image", c.blocks, 0x3);
        const PGMTEST_PGMRUN_RESULT result = engage(run);
        expect_refusal(result, c.message);
        if (c.blocks.size() > 1 || c.blocks[0].address != 0) {
            EXPECT_NE(result.errors.find("input file '" + m_dir.file("image.pof") + "'"), std::string::npos)
                << result.errors;
        }
        EXPECT_EQ(flash().bytes(), before);
        EXPECT_EQ(flash().command_count(0x02) + flash().command_count(0xD8) + flash().command_count(0xC7), 0u);
    }
    // Reading the chain description is no run: it reports the two-block file without stopping.
    install_loader("node sfl type=4 version=3 flash=KRNS1");
    const std::string two = write_run("two", {{0, "ksc1", image}, {0x10000, "ksc1", image}}, 0x3);
    EXPECT_EQ(pgmtest_pgmrun({"cdf", two}).exit_code, 0);
}

// The programming file says how many flashes its design cascades: a loader with more than one chip
// select takes only an image of at least 256 Mbit that fills its flashes; a loader with one chip
// select takes no cascade.
TEST_F(PGMRUN_SERIAL_FLASH_TEST, TheFileCarriesTheCascadeTheLoaderMustOffer)
{
    const BYTES image = pgmtest_pattern_bytes(0x1000, 7);
    struct CASE
    {
        const char* name;
        const char* node;
        const char* device;
        std::int32_t cascaded;
        std::vector<std::string> messages;
    };
    const CASE cases[] = {
        {"a cascade of two on one chip select", "chip_selects=1 flashes=1 flash=KRNS16", "ksc16", 2,
         {"Error (16284): Device at index 1 does not support multiple flash devices"}},
        {"a 16-Mbit image on two chip selects", "chip_selects=2 flashes=2 flash=KRNS16", "ksc16", 1,
         {"Error (209025)", "Error (16281): Device at index 1 only supports 256 Mb and larger serial flash devices. "
                            "Expected serial flash of 1 16 Mb, but found serial flash devices of 2 16 Mb."}},
    };
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(c.name);
        install_loader(std::string("node sfl type=4 version=3 ") + c.node);
        const std::string run = write_run("image", {{0, c.device, image}}, 0x3, {{"asc_cascaded_count", c.cascaded}});
        const PGMTEST_PGMRUN_RESULT result = engage(run);
        for (const std::string& message : c.messages)
            expect_refusal(result, message);
        EXPECT_EQ(flash().command_count(0x02), 0u);
    }
    // A count no design has is a damaged file.
    install_loader("node sfl type=4 version=3 flash=KRNS16");
    expect_refusal(engage(write_run("image", {{0, "ksc16", image}}, 0x3, {{"asc_cascaded_count", 4}})),
                   "the serial flash cascade count is not 1, 2 or 3");
}

// Images of more than 256 Mbit reach the whole flash behind the loader, one flash of 512 Mbit or a
// cascade whose file names a device of the cascade's whole size; each flash holds its share. The
// images are blank but for patterned pieces at the start, across each boundary and in the middle of
// each flash, so the speed-mode loader writes only those pages. Each flash is checked at
// the pieces, and whole by its count of bytes that are not blank.
TEST_F(PGMRUN_SERIAL_FLASH_TEST, FlashesOfMoreThan256MbitAndCascadesEachHoldTheirShare)
{
    struct CASE
    {
        const char* name;
        const char* flash;
        unsigned flashes;
        const char* device;
        std::size_t flash_bytes;
    };
    const CASE cases[] = {
        {"one 512-Mbit flash", "KRNQ512", 1, "ksc512", 0x4000000},
        {"two 256-Mbit flashes", "KRNQ256", 2, "ksc512", 0x2000000},
        {"three 128-Mbit flashes", "KRNS128", 3, "ksc384", 0x1000000},
    };
    constexpr std::size_t PIECE = 0x1000;
    auto piece_at = [](std::size_t at) { return pgmtest_pattern_bytes(PIECE, unsigned(at)); };
    auto not_blank = [](auto first, auto last) {
        return std::size_t(std::count_if(first, last, [](std::uint8_t byte) { return byte != 0xFF; }));
    };
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<std::size_t> pieces = {0};
        for (unsigned k = 0; k < c.flashes; ++k)
        {
            if (k > 0)
                pieces.push_back(k * c.flash_bytes - PIECE / 2);
            pieces.push_back(k * c.flash_bytes + c.flash_bytes / 2 + 0x345);
        }
        // The data end with the last piece: the device's size, not the data's, sets what each flash takes.
        BYTES image(pieces.back() + PIECE, 0xFF);
        for (std::size_t at : pieces)
        {
            const BYTES piece = piece_at(at);
            std::copy(piece.begin(), piece.end(), image.begin() + std::ptrdiff_t(at));
        }
        install_loader(std::string("node sfl type=4 version=3 flash=") + c.flash + " chip_selects=" +
                       std::to_string(c.flashes) + " flashes=" + std::to_string(c.flashes));
        std::vector<BLOCK> blocks; // the image moved, not copied: it is large
        blocks.push_back({0, c.device, std::move(image)});
        expect_success(
            engage(write_run("large", std::move(blocks), 0x3, {{"asc_cascaded_count", std::int32_t(c.flashes)}})));

        // Each piece where it belongs (one across a boundary ends a flash and begins the next), and
        // nothing else written.
        std::vector<std::size_t> written(c.flashes, 0);
        for (std::size_t at : pieces)
        {
            const BYTES piece = as_held(piece_at(at));
            for (std::size_t from = at, n = 0; from < at + PIECE; from += n)
            {
                const std::size_t offset = from % c.flash_bytes;
                n = std::min(at + PIECE - from, c.flash_bytes - offset);
                const auto expected = piece.begin() + std::ptrdiff_t(from - at);
                EXPECT_EQ(held_bytes(flash(unsigned(from / c.flash_bytes)), offset, n),
                          BYTES(expected, expected + std::ptrdiff_t(n)))
                    << "the image's bytes at 0x" << std::hex << from;
                written[from / c.flash_bytes] += not_blank(expected, expected + std::ptrdiff_t(n));
            }
        }
        for (unsigned chip_select = 0; chip_select < c.flashes; ++chip_select)
        {
            ASSERT_EQ(flash(chip_select).size(), c.flash_bytes);
            EXPECT_EQ(not_blank_bytes(flash(chip_select)), written[chip_select]) << "flash " << chip_select;
        }
    }
}

// The design's active-serial mode word, carried by the file, decides what a Micron flash's
// non-volatile configuration register must hold, on the active-serial port as behind a loader.
// Expected values: the register as the flash holds it, bits 15..8 then 7..0.
TEST_F(PGMRUN_SERIAL_FLASH_TEST, TheModeWordOfTheFileSetsTheMicronRegisterOnBothRoads)
{
    struct CASE
    {
        const char* name;
        const char* flash;
        const char* device;
        std::int32_t mode_word;
        std::uint16_t after;
    };
    const CASE cases[] = {
        // Modes other than 7 and 13 only set the dummy-clock field to 0xE and keep the rest.
        {"mode 3 with dummy clocks", "KRNQ128", "ksc1", 3 | 2 << 9, 0xFFEF},
        {"mode 7 with dummy clocks", "KRNQ128", "ksc1", 7 | 2 << 9, 0x2FEF},
        {"mode 7, wide, four-byte", "KRNQ256", "ksc256", 7 | 1 << 5 | 1 << 6, 0x8FEE},
        {"mode 13, four-byte", "KRNQ256", "ksc256", 13, 0xAFEE},
        // The highest dummy-clock code on a four-byte flash: 0xEEFF.
        {"mode 7, four-byte, dummy code 15", "KRNQ256", "ksc256", 7 | 15 << 9, 0xFFEE},
    };
    const BYTES image = pgmtest_pattern_bytes(0x100, 8);
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(c.name);
        install_loader(std::string("node sfl type=4 version=3 flash=") + c.flash + " nvcr=0xFFFF");
        expect_success(engage(write_run("image", {{0, c.device, image}}, 0x1, {{"asc_mode_info", c.mode_word}})));
        EXPECT_EQ(flash().nv_config(), c.after) << "behind the loader";

        m_world = &sim_install_world_text(std::string("cable \"USB-Zapline [USB-0]\" pid=0x6001 features=0x9\n"
                                                      "active_serial flash=") +
                                          c.flash + " nvcr=0xFFFF\n");
        PGMTEST_PROGRAMMING_FILE file = PGMTEST_PROGRAMMING_FILE::make(PGMIO_CONTAINER_POF, c.device, 0x100, 8);
        file.named_int("asc_mode_info", c.mode_word);
        ASSERT_TRUE(file.write(m_dir.file("as.pof")));
        pgmtest_write_bytes(m_dir.file("as.cdf"),
                            text_bytes(std::string("PGMCDF 1\nmode AS\ndevice ") + c.device + " ops=0x4 file=\"as.pof\"\n"));
        expect_success(engage(m_dir.file("as.cdf")));
        EXPECT_EQ(dynamic_cast<SIM_SERIAL_FLASH&>(*m_world->cable(0).active_serial_target()).nv_config(), c.after) << "on the active-serial port";
    }
}

// The README's cascade example: its board's two flashes each take their half of the image.
TEST_F(PGMRUN_SERIAL_FLASH_TEST, TheCascadeExampleProgramsAndVerifiesBothFlashes)
{
    const std::string folder = PGM_EXAMPLES_DIR;
    std::vector<std::uint8_t> board;
    {
        PGMIO_CONTAINER_READER reader;
        ASSERT_TRUE(reader.read_file(folder + "/serial_flash_cascade.pof"));
        PGMIO_SECTION_FLASH_BLOCK block;
        ASSERT_TRUE(PGMIO_CONTAINER_READER::decode_flash_block(*reader.find(PGMIO_TAG_FLASH_BLOCK), &block));
        ASSERT_EQ(block.data.bytes.size(), 0x2000000u);
        board.assign(block.data.bytes.begin(), block.data.bytes.end());
    }
    SIM_HARDWARE_FILE_ERROR error;
    std::unique_ptr<SIM_WORLD> world = sim_read_hardware_file(folder + "/serial_flash_cascade.hw", error);
    ASSERT_TRUE(world) << error.message;
    m_world = world.get();
    sim_install_world(std::move(world));

    expect_success(engage(folder + "/serial_flash_cascade.cdf"));
    for (unsigned chip_select = 0; chip_select < 2; ++chip_select)
    {
        const BYTES half(board.begin() + std::ptrdiff_t(chip_select * 0x1000000),
                         board.begin() + std::ptrdiff_t((chip_select + 1) * 0x1000000));
        EXPECT_EQ(flash(chip_select).bytes(), as_held(half)) << "flash " << chip_select;
    }
}
} // namespace

// User setting 97 with bit 0x400 asks for detection only: the run identifies the flash, keeps its size
// code in the setting (in the user's hexadecimal) and programs nothing, as before; its success is
// followed by pgmrun's line saying what the setting asked for, what was found and that nothing was
// written.
TEST_F(PGMRUN_SERIAL_FLASH_TEST, ADetectionOnlyRunSaysWhatItFoundAndThatItWroteNothing)
{
    std::string settings;
    const PGMTEST_PGMRUN_RESULT run =
        engage_detecting(write_run("design", {{0, "ksc1", pgmtest_pattern_bytes(3000, 81)}}, 0x3), settings);
    EXPECT_EQ(run.exit_code, 0) << run.output << run.errors;
    EXPECT_NE(run.output.find("Info (209011): Successfully performed operation(s)"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("pgmrun: setting 97 has bit 0x400 (flash size detection only): the run found QSPI256MB "
                              "behind device 1 (ar5c10) and kept its size code 3 in the setting; it wrote nothing to "
                              "the flash (clear the bit to program it)\n"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(not_blank_bytes(flash()), 0u);
    // 0x400 with the 256-Mbit flash's size code 3 in bits 11-13.
    EXPECT_EQ(settings, "# detect the flash\nuser.97=0x1C00\n");

    // A loader line that does not configure its loader: no flash is identified, and the line names none.
    const std::string idle = m_dir.file("idle.cdf");
    pgmtest_write_bytes(idle, text_bytes("PGMCDF 1\nmode JTAG\ndevice ar5c10 ops=0x0 child0=0x1 file=\"design.pof\"\n"));
    const PGMTEST_PGMRUN_RESULT idle_run = engage_detecting(idle, settings);
    EXPECT_EQ(idle_run.exit_code, 0) << idle_run.output << idle_run.errors;
    EXPECT_NE(idle_run.output.find("pgmrun: setting 97 has bit 0x400 (flash size detection only): no line of a loader "
                                   "asks for work, so the run identified no flash"),
              std::string::npos)
        << idle_run.output;
    EXPECT_EQ(settings, "# detect the flash\nuser.97=0x400\n");
}

// The setting's readers take its bits one by one: detection beside the factory-only and CRC bits
// still only detects, and the size code goes in beside them.
TEST_F(PGMRUN_SERIAL_FLASH_TEST, DetectionIsReadAsItsBitBesideTheSettingsOtherBits)
{
    std::string settings;
    const PGMTEST_PGMRUN_RESULT run =
        engage_detecting(write_run("design", {{0, "ksc1", pgmtest_pattern_bytes(3000, 81)}}, 0x3), settings, "0x580");
    EXPECT_EQ(run.exit_code, 0) << run.output << run.errors;
    EXPECT_NE(run.output.find("pgmrun: setting 97 has bit 0x400 (flash size detection only): the run found QSPI256MB"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(not_blank_bytes(flash()), 0u);
    EXPECT_EQ(settings, "# detect the flash\nuser.97=0x1D80\n");
}

// Detection still takes the file: the loader that identifies the flash is the file's design. A line
// without one is refused before the run with that reason, and the setting keeps no size code.
TEST_F(PGMRUN_SERIAL_FLASH_TEST, ADetectionOnlyRunWithoutAFileIsRefusedBeforeTheRun)
{
    const std::string cdf = m_dir.file("detect.cdf");
    pgmtest_write_bytes(cdf, text_bytes("PGMCDF 1\nmode JTAG\ndevice ar5c10 ops=0x0 child0=0x3\n"));
    std::string settings;
    const PGMTEST_PGMRUN_RESULT run = engage_detecting(cdf, settings);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.errors, "pgmrun: position 1 (ar5c10): no file: child0=0x3 (the file's flash blocks) take a "
                          "programming file's data, and the line names none (file= is absent or empty); flash size "
                          "detection (setting 97 bit 0x400) takes the file too: the loader that identifies the flash "
                          "is the file's design\n");
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(not_blank_bytes(flash()), 0u);
    EXPECT_EQ(settings, "# detect the flash\nuser.97=0x400\n");
}

// Block protection as the flashes keep it, behind a loader and on the active-serial port: a run
// whose 256 bytes lie where the flash takes them programs and verifies them, and a run that would
// write where the flash refuses is itself refused (209077) before anything changes, the flash's
// status and configuration registers included. S25FL256S keeps its top/bottom bit in configuration
// bit 5 (status bit 5 is no protection bit), S25FL064 in status bit 5; a Spansion flash is never
// unprotected, and a bulk erase is refused by a flash with any protect bit set.
TEST_F(PGMRUN_SERIAL_FLASH_TEST, ProtectedFlashesRefuseTheRunThatWouldWriteWhereTheyAreProtected)
{
    struct CASE
    {
        const char* name;
        std::string board;        // the line after the cable's: a loader FPGA and its node, or the flash
        const char* device;
        std::uint32_t data_at;    // where the 256 bytes lie; the image is blank before them
        const char* setting;      // a switch, "84" for user setting 84, or nothing
        bool written;
        std::uint8_t config_after;
        // A Spansion flash whose configuration is due a write while it is protected: where the run
        // says it left the registers (and quad mode) as they were.
        const char* registers_kept = nullptr;
    };
    const std::string loader = "device sram_fpga name=ar5c10 idcode=0x020B10DD ir=10\nnode sfl type=4 ";
    const CASE cases[] = {
        {"S25FL256S, the upper 64th: data at 0 written", loader + "version=3 flash=S25FL256S status=0x24 config=0x82",
         "ksc256", 0x0, "", true, 0x82},
        {"S25FL256S, the upper 64th: data in it refused", loader + "version=3 flash=S25FL256S status=0x24 config=0x82",
         "ksc256", 0x1F80000, "", false, 0x82},
        {"S25FL256S, configuration bit 5: the lower 64th, data at 0 refused",
         loader + "version=3 flash=S25FL256S status=0x04 config=0xA2", "ksc256", 0x0, "", false, 0xA2},
        {"S25FL064, status bit 5: the lower 64th, configuration due a write: data in it refused",
         loader + "version=3 flash=S25FL064 status=0x24 config=0x00", "ksc64", 0x1FF00, "", false, 0x00,
         "S25FL064 at device chain position 1"},
        {"S25FL064 unprotected: the configuration is written", loader + "version=3 flash=S25FL064 status=0x00 config=0x00",
         "ksc64", 0x0, "", true, 0x82},
        {"S25FL064, enhanced loader: any protect bit refused", loader + "version=1 flash=S25FL064 status=0x04 config=0x00",
         "ksc64", 0x0, "", false, 0x00, "S25FL064 at device chain position 1"},
        {"S25FL064, user setting 84: never unprotected", loader + "version=3 flash=S25FL064 status=0x24 config=0x82",
         "ksc64", 0x1FF00, "84", false, 0x82},
        {"KRNQ128, legacy loader: the fourth protect bit (status bit 6) refused",
         loader + "version=0 flash=KRNQ128 status=0x40", "ksc128", 0x0, "", false, 0x00},
        {"KRNS16, speed mode with a bulk erase: any protect bit refused", loader + "version=3 flash=KRNS16 status=0x04",
         "ksc16", 0x0, "perform_enhanced_asc_bulk_erase", false, 0x00},
        {"S25FL064 on the active-serial port, configuration due a write: refused",
         "active_serial flash=S25FL064 status=0x24 config=0x00", "ksc64", 0x0, "", false, 0x00,
         "S25FL064 at the active-serial port"},
    };
    const BYTES block = pgmtest_pattern_bytes(0x100, 21);
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(c.name);
        const bool active_serial = c.board.rfind("active_serial", 0) == 0;
        m_world = &sim_install_world_text("cable \"USB-Zapline [USB-0]\" pid=0x6001 features=0x9\n" + c.board + "\n");
        SIM_SERIAL_FLASH& held = active_serial ? dynamic_cast<SIM_SERIAL_FLASH&>(*m_world->cable(0).active_serial_target())
                                               : flash();
        const std::uint8_t status_before = held.status();
        // The flash holds a pattern in the block's sector and the one after it.
        const std::uint32_t sector = held.part().sector_bytes, first = c.data_at / sector * sector;
        held.load(first, pgmtest_pattern_bytes(2 * sector, 7));
        BYTES expected = held.bytes();
        BYTES image(c.data_at, 0xFF);
        image.insert(image.end(), block.begin(), block.end());
        std::string run;
        if (active_serial)
        {
            PGMTEST_PROGRAMMING_FILE file = PGMTEST_PROGRAMMING_FILE::make(PGMIO_CONTAINER_POF, c.device, 0);
            file.config = image;
            ASSERT_TRUE(file.write(m_dir.file("as.pof")));
            run = m_dir.file("as.cdf");
            pgmtest_write_bytes(run, text_bytes(std::string("PGMCDF 1\nmode AS\ndevice ") + c.device +
                                                " ops=0x3 file=\"as.pof\"\n"));
        }
        else
        {
            run = write_run("image", {{0, c.device, image}}, 0x3);
        }
        const std::string setting = c.setting;
        if (setting == "84")
            cfg_set_user_ini_int_value(84, 1);
        else if (!setting.empty())
            cfg_set_on(setting, true);
        const PGMTEST_PGMRUN_RESULT result = engage(run);
        cfg_set_user_ini_int_value(84, 0);
        if (!setting.empty() && setting != "84")
            cfg_remove_value(setting);
        if (c.written)
        {
            expect_success(result);
            std::fill_n(expected.begin() + first, sector, 0xFF);
            const BYTES block_held = as_held(block);
            std::copy(block_held.begin(), block_held.end(), expected.begin() + c.data_at);
        }
        else
        {
            expect_refusal(result, "Error (209077): Can't erase or program protected sectors");
        }
        EXPECT_TRUE(held.bytes() == expected) << "the flash holds what the run reports";
        EXPECT_EQ(held.status(), status_before) << "protection kept, the write-enable latch as it was";
        EXPECT_EQ(held.config_register(), c.config_after);
        const std::string kept = c.registers_kept ? std::string("Info (209005): Programming status: the Spansion flash ") +
                                                        c.registers_kept + " keeps its configuration register 0x00 " +
                                                        "(quad mode off): its status register"
                                                  : "keeps its configuration register";
        EXPECT_EQ(result.output.find(kept) != std::string::npos, c.registers_kept != nullptr) << result.output;
    }
}

namespace
{
// What an operation asked of a flash block does to it, as the flash shows it after the run: the
// flash erases whole sectors, so a block erased or programmed takes its sectors with it.
enum class AS_EFFECT
{
    ERASES,          // its sectors blank
    WRITES,          // its sectors erased, then the block written
    MATCHES_DATA,    // compares: passes where the block already holds the file's data
    MATCHES_BLANK,   // compares: passes where the block is blank
    READS,
};
struct AS_OPERATION
{
    unsigned bit;
    const char* done;   // how the run's last line says it was done
    AS_EFFECT effect;
};
// In the order the run's last line names them.
const AS_OPERATION AS_OPERATIONS[] = {
    {PGM_OP_ERASE, "erased", AS_EFFECT::ERASES},
    {PGM_OP_PROGRAM, "programmed", AS_EFFECT::WRITES},
    {PGM_OP_VERIFY, "verified", AS_EFFECT::MATCHES_DATA},
    {PGM_OP_BLANK_CHECK, "blank-checked", AS_EFFECT::MATCHES_BLANK},
    {PGM_OP_EXAMINE, "examined", AS_EFFECT::READS},
};

const AS_OPERATION* as_operation(unsigned bit)
{
    for (const AS_OPERATION& operation : AS_OPERATIONS)
        if (operation.bit == bit)
            return &operation;
    return nullptr;
}

bool as_mask_has(unsigned mask, AS_EFFECT effect)
{
    for (const AS_OPERATION& operation : AS_OPERATIONS)
        if ((mask & operation.bit) && operation.effect == effect)
            return true;
    return false;
}

// Two flash blocks of a design for the 1-Mbit flash (32 KB sectors).
struct AS_SHAPE
{
    const char* name;
    std::uint32_t at[2];
    std::size_t size[2];
};
const AS_SHAPE AS_SHAPES[] = {
    {"a short block, and an unaligned one across a page", {0x0100, 0x8F0D}, {0x10, 0x123}},
    {"two in one sector, sharing a page", {0x10100, 0x10180}, {0x80, 0x90}},
    {"the second ending at the flash's last byte", {0x4000, KSC1_BYTES - 0x75}, {0x200, 0x75}},
};
constexpr std::uint32_t AS_SECTOR = 0x8000;

// What the description asks of the two blocks: by their childN=, or by the device's ops= alone;
// `device_too` is the device's ops= beside the blocks' own, which it speaks for as well.
struct AS_ASKED
{
    unsigned block[2];
    bool by_the_device;
    unsigned device_too = 0;
};

bool as_changes(unsigned mask)
{
    return as_mask_has(mask, AS_EFFECT::WRITES) || as_mask_has(mask, AS_EFFECT::ERASES);
}

std::string as_mask_words(unsigned mask)
{
    std::string words;
    std::vector<const char*> done;
    for (const AS_OPERATION& operation : AS_OPERATIONS)
        if (mask & operation.bit)
            done.push_back(operation.done);
    for (std::size_t i = 0; i < done.size(); ++i)
        words += std::string(i == 0 ? "" : i + 1 == done.size() ? " and " : ", ") + done[i];
    return words;
}

// A ksc1 design blank but for the shape's two blocks, which hold `data`.
bool write_as_design(const std::string& path, const AS_SHAPE& shape, const BYTES (&data)[2])
{
    PGMTEST_PROGRAMMING_FILE file = PGMTEST_PROGRAMMING_FILE::make(PGMIO_CONTAINER_POF, "ksc1", 0);
    file.config = BYTES(KSC1_BYTES, 0xFF);
    for (std::size_t b = 0; b < 2; ++b)
    {
        std::copy(data[b].begin(), data[b].end(), file.config.begin() + shape.at[b]);
        file.flash_blocks.push_back({shape.at[b], "ksc1", data[b]});
    }
    return file.write(path);
}

std::string last_line(const std::string& text)
{
    std::string trimmed = text;
    while (!trimmed.empty() && trimmed.back() == '\n')
        trimmed.pop_back();
    const std::size_t start = trimmed.rfind('\n');
    return start == std::string::npos ? trimmed : trimmed.substr(start + 1);
}
} // namespace

// On the active-serial port a design's flash blocks say where the run works. A block takes part when
// its own childN= asks or the device's ops= does (which speaks for every block); a block left
// out is left as the flash held it, and so is every byte outside the sectors of the blocks erased or
// programmed. A block the run would erase with a sector it neither erases nor programs refuses the
// run before the flash is touched. The rows are every operation the active-serial stages take, alone
// and two together, asked of either block, both or the device, and blocks asked for different work.
TEST_F(PGMRUN_SERIAL_FLASH_TEST, OnTheActiveSerialPortTheRunWorksWhereItsBlocksAreAsked)
{
    std::vector<unsigned> masks;
    for (unsigned bit = 1; bit != 0; bit <<= 1)
        if (PGME_ASC_ALGORITHM::operations() & bit)
        {
            ASSERT_NE(as_operation(bit), nullptr) << "no row says what operation " << hex(bit) << " does to a block";
            masks.push_back(bit);
        }
    masks.push_back(PGM_OP_PROGRAM | PGM_OP_VERIFY);
    masks.push_back(PGM_OP_ERASE | PGM_OP_BLANK_CHECK);
    std::vector<AS_ASKED> rows;
    for (const unsigned mask : masks)
        for (const AS_ASKED asked : {AS_ASKED{{mask, 0}, false}, AS_ASKED{{0, mask}, false},
                                     AS_ASKED{{mask, mask}, false}, AS_ASKED{{mask, mask}, true}})
            rows.push_back(asked);
    const unsigned program_verify = PGM_OP_PROGRAM | PGM_OP_VERIFY;
    for (const AS_ASKED asked : {AS_ASKED{{program_verify, PGM_OP_ERASE}, false},
                                 AS_ASKED{{PGM_OP_ERASE, program_verify}, false},
                                 AS_ASKED{{program_verify, PGM_OP_VERIFY}, false},
                                 AS_ASKED{{PGM_OP_VERIFY, 0}, false, program_verify},
                                 AS_ASKED{{0, PGM_OP_BLANK_CHECK}, false, PGM_OP_ERASE}})
        rows.push_back(asked);

    for (const AS_SHAPE& shape : AS_SHAPES)
    {
        const BYTES data[2] = {pgmtest_pattern_bytes(shape.size[0], 31), pgmtest_pattern_bytes(shape.size[1], 32)};
        ASSERT_TRUE(write_as_design(m_dir.file("as.pof"), shape, data));
        const bool one_sector = shape.at[0] / AS_SECTOR == (shape.at[1] + shape.size[1] - 1) / AS_SECTOR;

        for (const AS_ASKED& asked : rows)
        {
            const unsigned* named = asked.block;
            std::string line = "device ksc1 ops=" + hex(asked.by_the_device ? named[0] : asked.device_too);
            for (std::size_t b = 0; b < 2 && !asked.by_the_device; ++b)
                if (named[b] != 0)
                    line += " child" + std::to_string(b) + "=" + hex(named[b]);
            // What each block takes part in: its own mask and the device's.
            const unsigned mask[2] = {named[0] | asked.device_too, named[1] | asked.device_too};
            SCOPED_TRACE(std::string(shape.name) + ": " + line);

            SIM_SERIAL_FLASH& held = install_patterned_as_flash();
            ASSERT_EQ(held.part().sector_bytes, AS_SECTOR);
            // A compare alone passes where its block already holds what it looks for.
            for (std::size_t b = 0; b < 2; ++b)
                if (!as_changes(mask[b]) && as_mask_has(mask[b], AS_EFFECT::MATCHES_DATA))
                    held.load(shape.at[b], as_held(data[b]));
                else if (!as_changes(mask[b]) && as_mask_has(mask[b], AS_EFFECT::MATCHES_BLANK))
                    held.load(shape.at[b], BYTES(shape.size[b], 0xFF));
            BYTES expected = held.bytes();

            const PGMTEST_PGMRUN_RESULT result = engage_as(line + " file=\"as.pof\"");

            if (one_sector && as_changes(mask[0]) != as_changes(mask[1]))
            {
                const std::size_t kept = as_changes(mask[0]) ? 1 : 0;
                expect_refusal(result, "Erase block at address 0x00010000 holds bytes of child" + std::to_string(kept) +
                                           ", which is asked for neither program nor erase");
                EXPECT_EQ(last_line(result.errors), "pgmrun: device 1 (ksc1) failed") << result.output << result.errors;
                EXPECT_TRUE(held.bytes() == expected) << "the flash is as it was";
                continue;
            }
            expect_success(result);
            for (std::size_t b = 0; b < 2; ++b)
                if (as_changes(mask[b]))
                {
                    const std::uint32_t first = shape.at[b] / AS_SECTOR * AS_SECTOR;
                    const std::uint32_t end =
                        (shape.at[b] + std::uint32_t(shape.size[b]) + AS_SECTOR - 1) / AS_SECTOR * AS_SECTOR;
                    std::fill(expected.begin() + first, expected.begin() + end, 0xFF);
                }
            for (std::size_t b = 0; b < 2; ++b)
                if (as_mask_has(mask[b], AS_EFFECT::WRITES))
                {
                    const BYTES block_held = as_held(data[b]);
                    std::copy(block_held.begin(), block_held.end(), expected.begin() + shape.at[b]);
                }
            EXPECT_TRUE(held.bytes() == expected) << "the blocks asked hold the file, every other byte as it was";
            // The device's ops= speaks for both blocks; each block named says its own, two given the
            // same work as one row.
            std::string said = asked.by_the_device ? as_mask_words(named[0]) : as_mask_words(asked.device_too);
            const std::string separator = said.empty() ? "" : "; ";
            if (named[0] != 0 && named[0] == named[1])
                said += separator + "flash blocks 0-1 " + as_mask_words(named[0]);
            else
                for (std::size_t b = 0; b < 2; ++b)
                    if (named[b] != 0)
                        said += std::string(said.empty() ? "" : "; ") + "flash block " + std::to_string(b) + " " +
                                as_mask_words(named[b]);
            EXPECT_EQ(last_line(result.output), "pgmrun: device 1 (ksc1): " + said) << result.output;
        }
    }
}

// A bulk erase (sector mode off) takes the whole flash: a run that would bulk-erase it beside a block
// asked for nothing is refused before the flash is touched, and one that asks for every block
// leaves the flash blank but for them.
TEST_F(PGMRUN_SERIAL_FLASH_TEST, OnTheActiveSerialPortABulkEraseTakesEveryBlockWithIt)
{
    const AS_SHAPE& shape = AS_SHAPES[0];
    const BYTES data[2] = {pgmtest_pattern_bytes(shape.size[0], 33), pgmtest_pattern_bytes(shape.size[1], 34)};
    ASSERT_TRUE(write_as_design(m_dir.file("as.pof"), shape, data));
    cfg_set_on("pgme_asc_sector_mode", false);

    SIM_SERIAL_FLASH& refused = install_patterned_as_flash();
    const BYTES before = refused.bytes();
    expect_refusal(engage_as("device ksc1 ops=0x0 child0=0x3 file=\"as.pof\""),
                   "Erase block at address 0x00000000 holds bytes of child1, which is asked for neither program nor "
                   "erase");
    EXPECT_TRUE(refused.bytes() == before) << "the flash is as it was";

    SIM_SERIAL_FLASH& erased = install_patterned_as_flash();
    const PGMTEST_PGMRUN_RESULT both = engage_as("device ksc1 ops=0x0 child0=0x3 child1=0x3 file=\"as.pof\"");
    cfg_remove_value("pgme_asc_sector_mode");
    expect_success(both);
    BYTES expected(KSC1_BYTES, 0xFF);
    for (std::size_t b = 0; b < 2; ++b)
    {
        const BYTES block_held = as_held(data[b]);
        std::copy(block_held.begin(), block_held.end(), expected.begin() + shape.at[b]);
    }
    EXPECT_TRUE(erased.bytes() == expected);
    EXPECT_EQ(last_line(both.output), "pgmrun: device 1 (ksc1): flash blocks 0-1 programmed and verified");
}

// The two S25FL256S answer the same three identification bytes, and the fifth tells their sectors
// apart: every road erases, keeps blocks apart and counts the sectors it leaves alone by the part's
// own. Behind a speed-mode loader a file with data at 0 erases the sector at 0 alone: on the 256 KB
// part that takes bytes another file wrote at 0x10000 (the file holds them blank), and the run says it
// left the other 127 sectors of 256 KB alone; on the 64 KB part those bytes stay, in one of 511
// sectors left alone. On the active-serial port a block asked for nothing in the 256 KB sector of a
// block to be programmed refuses the run (209048), where the 64 KB part keeps them apart. Every run
// leaves the flash's write-enable latch as it was, a run that fails as well.
TEST_F(PGMRUN_SERIAL_FLASH_TEST, EachS25FL256SIsErasedAndCountedByItsOwnSectors)
{
    struct PART
    {
        const char* name;
        unsigned sectors_left;        // of the file with data in its first sector alone
        unsigned sector_kb;
        bool shares_block_sectors;    // blocks at 0 and 0x10000 lie in one sector
    };
    const PART parts[] = {{"S25FL256S_256K", 127, 256, true}, {"S25FL256S", 511, 64, false}};
    const BYTES block = pgmtest_pattern_bytes(0x100, 4), other = pgmtest_pattern_bytes(0x100, 5);
    for (const PART& part : parts)
    {
        SCOPED_TRACE(part.name);
        const std::string left_alone = "Info (209005): Programming status: speed-mode erase at device chain position 1: " +
                                       std::to_string(part.sectors_left) + " sector(s) of " +
                                       std::to_string(part.sector_kb) + " KB that the file leaves blank";
        install_loader(std::string("node sfl type=4 version=3 flash=") + part.name + " config=0x82");
        const std::uint8_t status = flash().status();
        BYTES first(0x10000, 0xFF);
        first.insert(first.end(), block.begin(), block.end());
        for (const BYTES* image : {static_cast<const BYTES*>(&first), &block})
        {
            const unsigned erases_before = flash().command_count(0xD8) + flash().command_count(0xDC);
            const PGMTEST_PGMRUN_RESULT run = engage(write_run("image", {{0, "ksc256", *image}}, 0x3));
            expect_success(run);
            EXPECT_NE(run.output.find(left_alone), std::string::npos) << run.output;
            EXPECT_EQ(flash().command_count(0xD8) + flash().command_count(0xDC) - erases_before, 1u) << "one sector erased";
            EXPECT_EQ(flash().status(), status) << "the write-enable latch as it was";
        }
        EXPECT_EQ(flash().bytes(0, 0x100), as_held(block));
        EXPECT_EQ(flash().bytes(0x10000, 0x100), part.shares_block_sectors ? BYTES(0x100, 0xFF) : as_held(block));

        m_world = &sim_install_world_text(std::string("cable \"USB-Zapline [USB-0]\" pid=0x6001 features=0x9\n"
                                                      "active_serial flash=") + part.name + " config=0x82\n");
        SIM_SERIAL_FLASH& held = dynamic_cast<SIM_SERIAL_FLASH&>(*m_world->cable(0).active_serial_target());
        held.load(0x10000, as_held(other));
        BYTES expected = held.bytes(0, 0x40000);
        PGMTEST_PROGRAMMING_FILE file = PGMTEST_PROGRAMMING_FILE::make(PGMIO_CONTAINER_POF, "ksc256", 0);
        file.flash_blocks = {{0, "ksc256", block}, {0x10000, "ksc256", other}};
        ASSERT_TRUE(file.write(m_dir.file("as.pof")));
        const PGMTEST_PGMRUN_RESULT run = engage_as("device ksc256 ops=0x0 child0=0x3 file=\"as.pof\"");
        if (part.shares_block_sectors)
        {
            expect_refusal(run, "Erase block at address 0x00000000 holds bytes of child1, which is asked for neither "
                                "program nor erase");
        }
        else
        {
            expect_success(run);
            std::fill_n(expected.begin(), 0x10000, 0xFF);
            const BYTES block_held = as_held(block);
            std::copy(block_held.begin(), block_held.end(), expected.begin());
        }
        EXPECT_TRUE(held.bytes(0, 0x40000) == expected) << "the flash holds what the run reports";
        EXPECT_EQ(held.status(), status) << "the write-enable latch as it was";

        // A run that fails in four-byte mode leaves it, and the latch, as they were too.
        held.load(0, {0x00});
        expect_refusal(engage_as("device ksc256 ops=0x0 child0=0x2 file=\"as.pof\""),
                       "Error (209027): Verification failed for device number 1");
        EXPECT_EQ(held.status(), status) << "the write-enable latch as it was after a failed run";
        EXPECT_FALSE(held.four_byte_mode());
    }
}

// A run switches the four-byte flashes of a chain into and out of four-byte addresses with a write
// enable to every loader's flash: each flash, the S25FL256S (whose bank register takes no write enable)
// and the KRNS1 beside it that takes no part in the switch, ends the run with its write-enable latch
// as it began it.
TEST_F(PGMRUN_SERIAL_FLASH_TEST, AnAddressModeSwitchLeavesEveryFlashsWriteEnableAsItWas)
{
    m_world = &sim_install_world_text("cable \"USB-Zapline [USB-0]\" pid=0x6001 features=0x1\n"
                                      "device sram_fpga name=ar5c10 idcode=0x020B10DD ir=10\n"
                                      "node sfl type=4 version=3 flash=S25FL256S config=0x82\n"
                                      "device sram_fpga name=ar5c10 idcode=0x020B10DD ir=10\n"
                                      "node sfl type=4 version=3 flash=KRNS1\n");
    const BYTES large = pgmtest_pattern_bytes(0x100, 6), small = pgmtest_pattern_bytes(0x100, 7);
    std::string description = "PGMCDF 1\nmode JTAG\n";
    for (const auto& [name, device, image] : {std::tuple{"large", "ksc256", &large}, std::tuple{"small", "ksc1", &small}})
    {
        PGMTEST_PROGRAMMING_FILE file;
        file.kind = PGMIO_CONTAINER_POF;
        file.device = "ar5c10";
        file.config = sim_fpga_configuration_image(pgmtest_pattern_bytes(512 - SIM_FPGA_IMAGE_OVERHEAD, 3));
        file.flash_blocks.push_back({0, device, *image});
        ASSERT_TRUE(file.write(m_dir.file(std::string(name) + ".pof")));
        description += std::string("device ar5c10 ops=0x1 child0=0x3 file=\"") + name + ".pof\"\n";
    }
    pgmtest_write_bytes(m_dir.file("two.cdf"), text_bytes(description));
    expect_success(engage(m_dir.file("two.cdf")));
    for (unsigned position = 0; position < 2; ++position)
    {
        auto& fpga = dynamic_cast<SIM_SRAM_FPGA&>(m_world->cable(0).chain().device(position));
        const SIM_SERIAL_FLASH& held = *dynamic_cast<SIM_SFL_NODE&>(fpga.debug_hub()->node(0)).flash(0);
        SCOPED_TRACE(held.part().name);
        EXPECT_EQ(held.bytes(0, 0x100), as_held(position == 0 ? large : small));
        EXPECT_EQ(held.status(), 0x00) << "the write-enable latch as it was";
        EXPECT_FALSE(held.four_byte_mode());
    }
}

// On the active-serial port a flash block is a part of the image, at its address: a file of blocks
// alone is programmed from them and verified against them, and a block the configuration data does
// not repeat, or that lies past it or past the flash, refuses the file as it is read, the flash as it
// was. Files our writers never make.
TEST_F(PGMRUN_SERIAL_FLASH_TEST, OnTheActiveSerialPortEachFlashBlockIsAPartOfTheImage)
{
    constexpr std::uint32_t SECTOR = 0x8000;   // of the 1-Mbit flash
    const BYTES image = pgmtest_pattern_bytes(4096, 17);   // the example's
    const BYTES first = pgmtest_pattern_bytes(0x180, 51), second = pgmtest_pattern_bytes(0x90, 52);
    BYTES repeated(image.begin() + 0x100, image.begin() + 0x180);
    BYTES differing = repeated;
    differing[0x40] ^= 0x01;
    struct ROW
    {
        const char* name;
        const BYTES* config;   // null: the file has no configuration data
        std::vector<BLOCK> blocks;
        const char* refusal;   // null: taken
    };
    const ROW rows[] = {
        {"two blocks alone, in two sectors", nullptr, {{0x100, "ksc1", first}, {0x9000, "ksc1", second}}, nullptr},
        {"a block the configuration data repeats", &image, {{0x100, "ksc1", repeated}}, nullptr},
        {"a block past the configuration data", &image, {{0x2000, "ksc1", second}},
         "flash block 0 (ksc1 at 0x00002000) lies past the end of the configuration data (0x00001000 bytes)"},
        {"a block that differs from the configuration data", &image, {{0x100, "ksc1", differing}},
         "flash block 0 (ksc1 at 0x00000100) differs from the configuration data at 0x00000140"},
        {"a block alone past the flash", nullptr, {{std::uint32_t(KSC1_BYTES - 0x40), "ksc1", second}},
         "flash block 0 (ksc1 at 0x0001FFC0) lies past the end of ksc1 (0x00020000 bytes)"},
        {"two blocks alone that give one byte two values", nullptr,
         {{0x100, "ksc1", first}, {0x200, "ksc1", second}},
         "flash block 0 (ksc1 at 0x00000100) and a later block give the byte at 0x00000200 different values"},
    };
    const auto install_as_flash = [&](bool patterned) -> SIM_SERIAL_FLASH& {
        if (patterned)
            return install_patterned_as_flash();
        m_world = &sim_install_world_text("cable \"USB-Zapline [USB-0]\" pid=0x6001 features=0x9\n"
                                          "active_serial flash=KRNS1\n");
        return dynamic_cast<SIM_SERIAL_FLASH&>(*m_world->cable(0).active_serial_target());
    };
    for (const ROW& row : rows)
    {
        SCOPED_TRACE(row.name);
        PGMTEST_PROGRAMMING_FILE file = PGMTEST_PROGRAMMING_FILE::make(PGMIO_CONTAINER_POF, "ksc1", 0);
        if (row.config)
            file.config = *row.config;
        for (const BLOCK& block : row.blocks)
            file.flash_blocks.push_back({block.address, block.device, block.data});
        ASSERT_TRUE(file.write(m_dir.file("as.pof")));

        SIM_SERIAL_FLASH& held = install_as_flash(true);
        BYTES expected = held.bytes();
        const PGMTEST_PGMRUN_RESULT programmed = engage_as("device ksc1 ops=0x3 file=\"as.pof\"");
        if (row.refusal)
        {
            expect_refusal(programmed, std::string("Error (213002)"));
            EXPECT_NE(programmed.errors.find(row.refusal), std::string::npos) << programmed.errors;
            EXPECT_TRUE(held.bytes() == expected) << "the flash is as it was";
            continue;
        }
        // Each block's sectors erased, then the block written; every other byte as it was.
        for (const BLOCK& block : row.blocks)
            std::fill_n(expected.begin() + block.address / SECTOR * SECTOR, SECTOR, 0xFF);
        for (const BLOCK& block : row.blocks)
        {
            const BYTES block_held = as_held(block.data);
            std::copy(block_held.begin(), block_held.end(), expected.begin() + block.address);
        }
        expect_success(programmed);
        EXPECT_TRUE(held.bytes() == expected) << "the flash holds each block at its address, every other byte as it was";
        expect_success(engage_as("device ksc1 ops=0x2 file=\"as.pof\""));

        SIM_SERIAL_FLASH& blank = install_as_flash(false);
        expect_refusal(engage_as("device ksc1 ops=0x2 file=\"as.pof\""),
                       "Error (209027): Verification failed for device number 1");
        EXPECT_EQ(not_blank_bytes(blank), 0u) << "the verify wrote nothing";
    }
}
