// Writes the example files of the README's runs into a folder: programming files for the devices of
// the simulated default world (images each device accepts, small enough for a quick run) and the
// chain descriptions that use them.
//
//   pgm_make_example FOLDER   writes, among others, FOLDER/blinky.sof, FOLDER/sdm_design.sof,
//                             FOLDER/default_world.cdf (the JTAG chain's quick devices),
//                             FOLDER/every_device.cdf (all of them), FOLDER/default_world_ps.cdf
//                             (the passive-serial port), FOLDER/default_world_as.cdf (the flash
//                             on the active-serial header) and FOLDER/kq2_board.jbc (a byte-code
//                             file made by the engine's writer, played by byte_code.cdf)
//
// The chain descriptions name their files relative to their own folder, so the folder can move.
#include "platform/corelib/corelib_fileio.h"
#include "platform/proglib/proglib_cdf.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_container.h"
#include "platform/proglib/proglib_ekp_file.h"
#include "platform/proglib/proglib_jam.h"
#include "platform/sim/models/sim_flash_fpga.h"
#include "platform/sim/models/sim_fpga.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace
{
using BYTES = std::vector<std::uint8_t>;

BYTES pattern_bytes(std::size_t n_bytes, std::uint32_t seed)
{
    BYTES payload(n_bytes);
    std::uint32_t state = 0x2545F491u ^ (seed * 0x9E3779B9u);
    for (std::uint8_t& byte : payload)
    {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    return payload;
}

bool write_bytes(const std::string& path, const BYTES& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// A configuration image the simulated ar5c10 accepts: its 4096 configuration bits.
BYTES fpga_image(std::uint32_t seed)
{
    return sim_fpga_configuration_image(pattern_bytes(512 - SIM_FPGA_IMAGE_OVERHEAD, seed));
}

// One programming file: the device it is for, its configuration data (bits, when not whole bytes),
// user flash, flash blocks and integer header values.
struct PROGRAMMING_FILE
{
    struct FLASH_BLOCK
    {
        std::uint32_t address;
        std::string device;
        BYTES data;
    };

    PGMIO_CONTAINER_KIND kind = PGMIO_CONTAINER_POF;
    std::string device;
    BYTES config;
    std::uint64_t config_bits = 0;
    BYTES user_flash;
    std::vector<FLASH_BLOCK> flash_blocks;
    std::vector<std::pair<std::string, std::int32_t>> integers;
    std::vector<std::string> flags;   // named flags that are set
    bool automotive = false;          // the grade tag of an automotive-grade part

    bool write(const std::string& path) const
    {
        PGMIO_CONTAINER_WRITER writer(kind);
        writer.add_text(PGMIO_TAG_DEVICE, device);
        writer.add_text(PGMIO_TAG_CREATOR, "pgm_make_example");
        writer.add_text(PGMIO_TAG_COMMENT, "example for the simulated default world");
        writer.add_u32(PGMIO_TAG_USERCODE, 0);
        writer.add_u32(PGMIO_TAG_CHECKSUM, 0);
        if (automotive)
            writer.add_u32(PGMIO_TAG_GRADE, 1);
        if (!config.empty())
            writer.add_bits(PGMIO_TAG_CONFIG_DATA, config.data(), config_bits != 0 ? config_bits : config.size() * 8);
        if (!user_flash.empty())
            writer.add_bits(PGMIO_TAG_USER_FLASH, user_flash.data(), user_flash.size() * 8);
        for (const FLASH_BLOCK& block : flash_blocks)
            writer.add_flash_block(block.address, block.device, block.data.data(), block.data.size() * 8);
        for (const auto& [name, value] : integers)
            writer.add_raw(PGMIO_TAG_NAMED_VALUE, named_integer(name, value));
        for (const std::string& flag : flags)
            writer.add_named_flag(flag, true);
        return writer.write_file(path);
    }

    static BYTES named_integer(const std::string& name, std::int32_t value)
    {
        BYTES payload = {PGMIO_NAMED_INTEGER, static_cast<std::uint8_t>(name.size())};
        payload.insert(payload.end(), name.begin(), name.end());
        const auto word = static_cast<std::uint32_t>(value);
        for (unsigned shift = 0; shift < 32; shift += 8)
            payload.push_back(static_cast<std::uint8_t>(word >> shift));
        return payload;
    }
};

PROGRAMMING_FILE configuration(PGMIO_CONTAINER_KIND kind, const std::string& device, BYTES config)
{
    PROGRAMMING_FILE file;
    file.kind = kind;
    file.device = device;
    file.config = std::move(config);
    return file;
}

// An FPGA design carrying a flash loader, with the image for the flash behind it.
PROGRAMMING_FILE loader_design(const std::string& flash, BYTES image, std::uint32_t seed)
{
    PROGRAMMING_FILE file = configuration(PGMIO_CONTAINER_POF, "ar5c10", fpga_image(seed));
    file.flash_blocks.push_back({0, flash, std::move(image)});
    return file;
}

// A design for two cascaded 128-Mbit serial flashes behind one loader: its image is for the whole
// cascade (256 Mbit, the least a cascade takes) and each flash takes its half. The design's data
// lie at the start of each flash, the rest is blank.
PROGRAMMING_FILE serial_flash_cascade_design()
{
    constexpr std::size_t FLASH_BYTES = 0x1000000;
    BYTES image(2 * FLASH_BYTES, 0xFF);
    for (std::size_t flash = 0; flash < 2; ++flash)
    {
        const BYTES design = pattern_bytes(0x3000, 23 + static_cast<std::uint32_t>(flash));
        std::copy(design.begin(), design.end(), image.begin() + static_cast<std::ptrdiff_t>(flash * FLASH_BYTES));
    }
    PROGRAMMING_FILE file = loader_design("ksc256", std::move(image), 22);
    file.integers.push_back({"asc_cascaded_count", 2});
    return file;
}

// The board the cascade example runs on: one loader FPGA with a 128-Mbit flash on each of its two
// chip selects.
constexpr const char* k_serial_flash_cascade_board =
    "# pgmrun engage serial_flash_cascade.cdf with PGM_SIM_HARDWARE naming this file\n"
    "cable \"USB-Zapline [USB-0]\" pid=0x6001 features=0x1\n"
    "device sram_fpga name=ar5c10 idcode=0x020B10DD ir=10\n"
    "node sfl type=4 version=3 flash=KRNS128 chip_selects=2 flashes=2\n";

// The flash CPLD's image: its first words keep the done and security bits erased.
PROGRAMMING_FILE flash_cpld_design()
{
    PROGRAMMING_FILE file = configuration(PGMIO_CONTAINER_POF, "zb2c240", pattern_bytes(2000, 5));
    std::fill(file.config.begin(), file.config.begin() + 8, 0xFF);
    file.user_flash = pattern_bytes(1024, 6);
    return file;
}

// The same design for an automotive-grade part: its grade tag makes a run with the setting
// pgme_zebii_es_stringent_verify verify it with the margin reads as well.
PROGRAMMING_FILE automotive_flash_cpld_design()
{
    PROGRAMMING_FILE file = flash_cpld_design();
    file.automotive = true;
    return file;
}

// The speed-mode design of zb10m08: a configuration of its 4096 bytes whose design carries the
// flash-programming node, marked as a speed-mode image. A run finds it as speedmode/zb10m08.sof
// in the settings folder.
bool write_flash_fpga_speed_design(const std::string& folder)
{
    constexpr std::size_t ZB10M08_CONFIG_BYTES = 4096;
    PROGRAMMING_FILE file = configuration(PGMIO_CONTAINER_SOF, "zb10m08",
                                          sim_fpga_configuration_image(SIM_FLASH_FPGA::speed_design_payload(
                                              pattern_bytes(ZB10M08_CONFIG_BYTES - SIM_FPGA_IMAGE_OVERHEAD, 22))));
    file.flags.push_back("SPEEDMODE_IMAGE");
    std::error_code error;
    std::filesystem::create_directories(folder + "/speedmode", error);
    return !error && file.write(folder + "/speedmode/zb10m08.sof");
}

// kq1b64: 10 rows, of which rows 2 .. 8 hold 80 bits per block (8 blocks) and 4 extra bits.
PROGRAMMING_FILE product_term_design()
{
    const std::uint64_t bits = 7 * (80 * 8 + 4);
    PROGRAMMING_FILE file = configuration(PGMIO_CONTAINER_POF, "kq1b64", pattern_bytes((bits + 7) / 8, 7));
    file.config_bits = bits;
    return file;
}

// An enhanced configuration device's image: data in its boot area and the done bit (bit 13 of word
// 0x8000) set, the end step clears it. The rest of the device stays erased.
PROGRAMMING_FILE enhanced_configuration_image()
{
    BYTES data(0x10002, 0xFF);
    const BYTES design = pattern_bytes(0x3000, 8);
    std::copy(design.begin(), design.end(), data.begin() + 0x1000);
    data[0x10001] = static_cast<std::uint8_t>(data[0x10001] | 0x20);
    return configuration(PGMIO_CONTAINER_POF, "kce1", std::move(data));
}

// The serial configuration device's image, its done bit (bit 30 of word 0) set.
PROGRAMMING_FILE serial_configuration_image()
{
    BYTES data = pattern_bytes(0x1000, 9);
    data[3] = static_cast<std::uint8_t>(data[3] | 0x40);
    return configuration(PGMIO_CONTAINER_POF, "KRN2", std::move(data));
}

// A first-generation configuration device's image: four blocks, the first-block bit of word 1 set.
PROGRAMMING_FILE socket_configuration_image()
{
    BYTES data = pattern_bytes(1024, 18);
    data[3] = static_cast<std::uint8_t>(data[3] | 0x08);
    return configuration(PGMIO_CONTAINER_POF, "krn1c4", std::move(data));
}

// SDM bitstream sections as platform/proglib/bitstream/bitasm_sdm_bitstream.h lays them out: 8192
// bytes each (header and option block, then signature data), little-endian.
constexpr std::uint32_t SDM_SECTION_BYTES = 8192;

void put_u32(BYTES& bytes, std::size_t offset, std::uint32_t value)
{
    for (unsigned i = 0; i < 4; ++i)
        bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A firmware section ("CMF", of a firmware version) or an option section of the name.
BYTES sdm_section(const std::string& name, std::uint32_t firmware_version = 0)
{
    BYTES section(SDM_SECTION_BYTES, 0);
    const std::size_t header = name == "CMF" ? 1024 : 0;
    if (header != 0)
    {
        put_u32(section, 0, 0x62294895);
        put_u32(section, 1056, firmware_version);
    }
    put_u32(section, header, 0x97566593);
    put_u32(section, header + 8, SDM_SECTION_BYTES);
    std::copy(name.begin(), name.end(), section.begin() + std::ptrdiff_t(header + 12));
    return section;
}

// An option section that opens a bitstream: its identity record names ts1s40 (user code 0, the
// scheme "Active Serial x4").
BYTES sdm_first_section(const std::string& name)
{
    BYTES section = sdm_section(name);
    put_u32(section, 3968, 0x44495344);  // "SDID"
    put_u32(section, 3972, 0x0341A0DD);
    put_u32(section, 3980, 13);
    return section;
}

// The quad-SPI flash image of the SDM FPGA ts1s40: upgraded firmware, a second firmware and the
// design's DCIO section, then the factory design and, after erased padding up to 64 KB, the
// application design.
BYTES sdm_flash_image()
{
    BYTES image;
    for (const BYTES& section : {sdm_section("CMF", 0x14030100), sdm_section("CMF", 0x15000000), sdm_first_section("DCIO"),
                                 sdm_first_section("IO")})
        image.insert(image.end(), section.begin(), section.end());
    image.resize(0x10000, 0xFF);
    const BYTES application = sdm_first_section("IO");
    image.insert(image.end(), application.begin(), application.end());
    return image;
}

// A POF of ts1s40 whose flash block holds the image for its quad-SPI flash.
PROGRAMMING_FILE sdm_flash_design()
{
    PROGRAMMING_FILE file = configuration(PGMIO_CONTAINER_POF, "ts1s40", {});
    file.flash_blocks.push_back({0, "ksc64", sdm_flash_image()});
    file.integers.push_back({"prog_mode", 13});
    return file;
}

// A key file of the flash FPGA: a container holding the address register value of its key area (the
// word address most significant bit first: register bit 0 is address bit 22), the four key words and
// the 32 ICB words of key mode.
bool write_flash_fpga_key(const std::string& path)
{
    BYTES key(3, 0);
    for (unsigned bit = 0; bit < 23; ++bit)
        if (SIM_FLASH_FPGA::KEY_ADDRESS & (1u << (22 - bit)))
            key[bit / 8] = static_cast<std::uint8_t>(key[bit / 8] | (1u << (bit % 8)));
    const BYTES words = pattern_bytes(16 + 128, 19);
    key.insert(key.end(), words.begin(), words.end());
    PGMIO_CONTAINER_WRITER writer(PGMIO_CONTAINER_POF);
    writer.add_text(PGMIO_TAG_DEVICE, "zb10m08");
    writer.add_text(PGMIO_TAG_CREATOR, "pgm_make_example");
    writer.add_raw(PGMIO_TAG_KEY_DATA, key);
    return writer.write_file(path);
}

// A volatile design-security key of 256 bits.
bool write_key(const std::string& path)
{
    PGMIO_KEY_DATA key;
    key.key.bytes = pattern_bytes(32, 10);
    key.key.n_bits = 256;
    return write_bytes(path, pgmio_write_ekp(key));
}

// A persona for region 1 of the PR IP of the default world's first FPGA, in one PR cycle: header,
// the base design's identifier, the region, the persona, the CRC-32 of those words (low word first)
// and the PR_DONE instruction; every word least significant byte first.
bool write_region(const std::string& path)
{
    constexpr std::uint16_t BASE_DESIGN = 0x5A17;
    std::vector<std::uint16_t> words = {0x5052, 0x0003, BASE_DESIGN, 1};
    for (std::size_t i = 0; i < 200; ++i)
        words.push_back(static_cast<std::uint16_t>(0x1000 + i * 7));
    auto bytes_of = [](const std::vector<std::uint16_t>& ws) {
        BYTES bytes;
        for (std::uint16_t w : ws)
        {
            bytes.push_back(static_cast<std::uint8_t>(w));
            bytes.push_back(static_cast<std::uint8_t>(w >> 8));
        }
        return bytes;
    };
    const BYTES framed = bytes_of(words);
    const auto crc = static_cast<std::uint32_t>(crc32(crc32(0L, Z_NULL, 0), framed.data(), uInt(framed.size())));
    words.push_back(static_cast<std::uint16_t>(crc));
    words.push_back(static_cast<std::uint16_t>(crc >> 16));
    const std::uint16_t pr_done[] = {0xFBAE, 0, 0, 0, 0, 0x4460, 0, 0, 0, 0, 0, 0, 0, 0};
    words.insert(words.end(), std::begin(pr_done), std::end(pr_done));
    return write_bytes(path, bytes_of(words));
}

bool write_text(const std::string& path, const std::string& text)
{
    return write_bytes(path, BYTES(text.begin(), text.end()));
}

// The default world's JTAG chain from TDI: each device and the work it takes in the examples.
struct POSITION
{
    const char* device;
    const char* work;  // the rest of its chain-description line when it takes part
};

constexpr POSITION k_jtag_chain[] = {
    {"ar5c10", "ops=0x1 file=\"blinky.sof\" pr_file=\"region.rbf\" pr_ops=0x1"},
    {"zb2c240", "ops=0x3 file=\"flash_cpld.pof\""},
    {"ts1s40", "ops=0x1 file=\"sdm_design.sof\""},
    {"zb10m08", "ops=0x3 file=\"flash_fpga.pof\""},
    {"kq1b64", "ops=0x3 file=\"product_term.pof\""},
    {"kq2b64", "ops=0x3 file=\"product_term_kq2.pof\""},
    {"kce1", "ops=0x83 file=\"enhanced_config.pof\""},
    {"KRN2", "ops=0x83 file=\"serial_config.pof\""},
    {"ls3e20", "ops=0x1 file=\"security_key.ekp\" volatile_key=1"},
    {"ar5c10", "ops=0x1 child0=0x3 file=\"serial_flash.pof\""},
    {"ar5c10", "ops=0x1 child0=0x3 file=\"cfi_flash.pof\""},
    {"ar5c10", "ops=0x1 child0=0x3 file=\"nand_flash.pof\""},
};

// A JTAG chain description in which the positions of `working` (indexes into k_jtag_chain) take their
// work, or the work given, and the others stand by.
std::string jtag_description(std::initializer_list<std::size_t> working, const char* work = nullptr)
{
    std::string text = "PGMCDF 1\nmode JTAG\n";
    for (std::size_t p = 0; p < std::size(k_jtag_chain); ++p)
    {
        const bool works = std::find(working.begin(), working.end(), p) != working.end();
        const char* line = !works ? "ops=0x0" : work != nullptr ? work : k_jtag_chain[p].work;
        text += std::string("device ") + k_jtag_chain[p].device + " " + line + "\n";
    }
    return text;
}

// The chain descriptions. The main one takes the devices of the families most runs serve; the
// flash loaders, the flash CPLD, the flash FPGA and each configuration device have a description of
// their own, and one takes every device. The socket adapters' devices are programmed in socket mode
// on their own cables.
struct DESCRIPTION
{
    const char* name;
    std::string text;
};

std::vector<DESCRIPTION> descriptions()
{
    return {
        {"default_world.cdf", jtag_description({0, 2, 4, 5, 8, 9})},
        {"default_world_ps.cdf", "PGMCDF 1\nmode PS\ndevice ar5c10 ops=0x1 file=\"blinky.sof\"\n"},
        {"default_world_as.cdf", "PGMCDF 1\nmode AS\ndevice ksc1 ops=0x3 file=\"active_serial.pof\"\n"},
        {"flash_loaders.cdf", jtag_description({9, 10, 11})},
        {"flash_cpld.cdf", jtag_description({1})},
        // The flash CPLD's design for an automotive-grade part (its grade tag set): with the setting
        // pgme_zebii_es_stringent_verify (the settings folder stringent/) the verify adds margin reads.
        {"flash_cpld_automotive.cdf", jtag_description({1}, "ops=0x3 file=\"flash_cpld_automotive.pof\"")},
        {"flash_fpga.cdf", jtag_description({3})},
        {"flash_fpga_key.cdf", jtag_description({3}, "ops=0x1 file=\"flash_fpga_key.ekp\"")},
        {"enhanced_config.cdf", jtag_description({6})},
        {"serial_config.cdf", jtag_description({7})},
        {"every_device.cdf", jtag_description({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11})},
        // The second run of a two-run session (--sim-state): the loader FPGA flash_loaders.cdf
        // configured still runs, so its flash is verified and read back without configuring it again.
        {"serial_flash_verify.cdf", jtag_description({9}, "ops=0x0 child0=0xA file=\"serial_flash.pof\"")},
        // The quad-SPI flash behind the SDM device, programmed and verified from a POF's flash block.
        {"sdm_flash.cdf", jtag_description({2}, "ops=0x0 child0=0x3 file=\"sdm_flash.pof\"")},
        // The two cascaded flashes of serial_flash_cascade.hw: the loader FPGA configured, then the
        // image programmed and verified over both flashes.
        {"serial_flash_cascade.cdf",
         "PGMCDF 1\nmode JTAG\ndevice ar5c10 ops=0x1 child0=0x3 file=\"serial_flash_cascade.pof\"\n"},
        {"serial_flash_cascade.hw", k_serial_flash_cascade_board},
        // The byte-code file the engine's writer made for the KQ2 CPLD (write_byte_code), played alone.
        {"byte_code.cdf", "PGMCDF 1\nmode JTAG\ndevice MULTIPLE ops=0x3 file=\"kq2_board.jbc\"\n"},
        {"krn1_socket.cdf", "PGMCDF 1\nmode JTAG_SOCKET\ndevice krn1c4 ops=0x3 file=\"krn1.pof\"\n"},
        {"kq2_socket.cdf", "PGMCDF 1\nmode JTAG_SOCKET\ndevice kq2b64 ops=0x3 file=\"product_term_kq2.pof\"\n"},
        // The quad-SPI loader's cable: its FPGA configured with the loader design, then the image
        // programmed and verified over both flashes, or read back (examined) from them.
        {"qspi_loader.cdf", "PGMCDF 1\nmode JTAG\ndevice ar5c10 ops=0x1 child0=0x3 loader=qpfl file=\"qspi_flash.pof\"\n"},
        {"qspi_examine.cdf", "PGMCDF 1\nmode JTAG\ndevice ar5c10 ops=0x1 child0=0x8 loader=qpfl file=\"qspi_flash.pof\"\n"},
        // The chain description the README shows: the first FPGA configured, the others standing by.
        {"blinky.cdf", jtag_description({0}, "ops=0x1 file=\"blinky.sof\" display=\"U1\"")},
    };
}

bool write_descriptions(const std::string& folder)
{
    for (const DESCRIPTION& description : descriptions())
        if (!write_text(folder + "/" + description.name, description.text))
            return false;
    return true;
}

// A settings folder for the automotive example's run: the stringent verify turned on.
bool write_stringent_settings(const std::string& folder)
{
    std::error_code error;
    std::filesystem::create_directories(folder + "/stringent", error);
    return !error && write_text(folder + "/stringent/pgm_settings.ini", "pgme_zebii_es_stringent_verify=1\n");
}

// A STAPL byte-code file for the whole default chain, made by the engine's own byte-code writer as
// its KQ2 runs make theirs: kq2b64 programmed and verified from its example file, every other device
// standing by in BYPASS. The writer works from the chain as a chain description reads it.
bool write_byte_code(const std::string& folder)
{
    const std::string source = folder + "/kq2_board.cdf";
    if (!write_text(source, jtag_description({5})))
        return false;
    PGM_PROGRAMMING_MODE mode = PGM_MODE_JTAG;
    std::vector<PGM_CHAIN_ELEMENT*> read;
    unsigned long value = 0;
    const bool ok = PGMIO_CDF::read(FIO_PATH(source), mode, read, value, nullptr, true);
    std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>> chain(read.begin(), read.end());
    std::remove(source.c_str());
    // A line plays the file with a mask of its own: each action works the device in every stage.
    PGMIO_JAM writer;
    writer.set_every_stage(true);
    return ok && writer.create_output_file(&read, FIO_PATH(folder + "/kq2_board.jbc"), true);
}

bool write_examples(const std::string& folder)
{
    auto in = [&folder](const char* name) { return folder + "/" + name; };
    PROGRAMMING_FILE nand = loader_design("FLASH_128MBIT", pattern_bytes(3000, 13), 14);
    nand.integers.push_back({"nand_reserved_block_start", 0x100000});  // the loader's rba=8
    // The flag makes the file a quad-SPI loader image on every road, chain description or not.
    PROGRAMMING_FILE qspi = loader_design("FLASH_128MBIT", pattern_bytes(3000, 20), 21);
    qspi.flags.push_back("quad_spi_loader");
    return configuration(PGMIO_CONTAINER_SOF, "ar5c10", fpga_image(0)).write(in("blinky.sof")) &&
           configuration(PGMIO_CONTAINER_SOF, "ts1s40", pattern_bytes(4096, 1)).write(in("sdm_design.sof")) &&
           write_region(in("region.rbf")) && flash_cpld_design().write(in("flash_cpld.pof")) &&
           configuration(PGMIO_CONTAINER_POF, "zb10m08", pattern_bytes(0x20000, 2)).write(in("flash_fpga.pof")) &&
           product_term_design().write(in("product_term.pof")) &&
           configuration(PGMIO_CONTAINER_POF, "kq2b64", pattern_bytes(1024, 3)).write(in("product_term_kq2.pof")) &&
           enhanced_configuration_image().write(in("enhanced_config.pof")) &&
           serial_configuration_image().write(in("serial_config.pof")) && write_key(in("security_key.ekp")) &&
           loader_design("ksc1", pattern_bytes(3000, 11), 12).write(in("serial_flash.pof")) &&
           loader_design("FLASH_16MBIT", pattern_bytes(0x800, 15), 16).write(in("cfi_flash.pof")) &&
           nand.write(in("nand_flash.pof")) &&
           configuration(PGMIO_CONTAINER_POF, "ksc1", pattern_bytes(4096, 17)).write(in("active_serial.pof")) &&
           socket_configuration_image().write(in("krn1.pof")) && write_flash_fpga_key(in("flash_fpga_key.ekp")) &&
           sdm_flash_design().write(in("sdm_flash.pof")) &&
           qspi.write(in("qspi_flash.pof")) &&
           serial_flash_cascade_design().write(in("serial_flash_cascade.pof")) &&
           automotive_flash_cpld_design().write(in("flash_cpld_automotive.pof")) &&
           write_flash_fpga_speed_design(folder) && write_stringent_settings(folder) && write_descriptions(folder) &&
           write_byte_code(folder);
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fputs("usage: pgm_make_example FOLDER\n", stderr);
        return 2;
    }
    const std::string folder = FIO_PATH(argv[1]).fullpath();
    if (!write_examples(folder))
    {
        std::fprintf(stderr, "pgm_make_example: cannot write the example files into %s\n", folder.c_str());
        return 1;
    }
    return 0;
}
