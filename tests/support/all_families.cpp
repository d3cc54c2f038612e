/*
 * Builds a simulated cable with one device for each device family, writes the programming files
 * for those devices, builds the chain elements that ask for work on them, and checks what the
 * simulated devices hold afterwards. The constructor writes the files from image data kept in
 * members; an install method must then parse and install a world before a device can be read.
 * Building a chain reads the files back through a chain description and patches in what a
 * description does not carry. The checks compare the devices with the same members, so the data of
 * the latest chain is what they expect. The family enum doubles as the index into the position
 * table, the operation table and the chain, so all of these must keep one order.
 */
#include "support/all_families.h"

#include "platform/devdb/devdb_devices.h"
#include "platform/proglib/proglib_bitfield.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/proglib/proglib_ekp_file.h"
#include "platform/sim/models/sim_cfi_flash.h"
#include "platform/sim/models/sim_debug_hub.h"
#include "platform/sim/models/sim_flash_fpga.h"
#include "platform/sim/models/sim_fpga.h"
#include "platform/sim/models/sim_key_fpga.h"
#include "platform/sim/models/sim_kq1_cpld.h"
#include "platform/sim/models/sim_kq2_cpld.h"
#include "platform/sim/models/sim_kq2_socket.h"
#include "platform/sim/models/sim_krn2.h"
#include "platform/sim/models/sim_nand_flash.h"
#include "platform/sim/models/sim_npfl_node.h"
#include "platform/sim/models/sim_oskin.h"
#include "platform/sim/models/sim_pfl_node.h"
#include "platform/sim/models/sim_pr_ip_node.h"
#include "platform/sim/models/sim_qpfl_node.h"
#include "platform/sim/models/sim_serial_flash.h"
#include "platform/sim/models/sim_sfl_node.h"
#include "platform/sim/models/sim_zebii_cpld.h"
#include "platform/sim/sdm/sim_sdm_device.h"
#include "platform/sim/sim_hardware_file.h"
#include "support/fault_sweep.h"
#include "support/loader_elements.h"
#include "support/pr_bitstream_builder.h"
#include "support/proglib_cdf_builder.h"
#include "support/proglib_files.h"
#include "support/sdm_builders.h"
#include "support/sim_worlds.h"

#include <algorithm>
#include <array>
#include <sstream>
#include <stdexcept>

namespace
{
using F = PGMTEST_FAMILY;

// One position of the chain: its family's name, the device line and the hub's node line (if any).
struct POSITION
{
    // Used in error texts and in the list that left_in_isp() returns.
    const char* name;
    const char* device;
    // Null for a device without a hub node; hardware_text() then puts a fault on the device line
    // instead.
    const char* node;
};

// clang-format off
constexpr POSITION k_positions[] = {
    {"SDM FPGA",                 "device sdm name=ts1s40 idcode=0x0341A0DD ir=10", nullptr},
    {"KQ2 CPLD",                 "device kq2_cpld name=kq2b64 idcode=0x01710B65 ir=10", nullptr},
    {"SRAM FPGA",                "device sram_fpga name=ar5c10 idcode=0x020B10DD ir=10", nullptr},
    {"KQ1 CPLD",                 "device kq1_cpld name=kq1b64 idcode=0x01700B65 ir=10", nullptr},
    {"flash CPLD",               "device zebii_cpld name=zb2c240 idcode=0x020A10DD ir=10", nullptr},
    {"KRN2 configuration device","device krn2 name=KRN2 idcode=0x0E0030DD ir=10", nullptr},
    {"enhanced configuration device", "device oskin name=kce1 idcode=0x0100A0DD ir=10", nullptr},
    {"flash FPGA key",           "device flash_fpga name=zb10m08 idcode=0x031820DD ir=10", nullptr},
    {"flash FPGA",               "device flash_fpga name=zb10m08 idcode=0x031820DD ir=10", nullptr},
    {"serial flash loader",      "device sram_fpga name=ar5c10 idcode=0x020B10DD ir=10",
                                 "node sfl type=4 version=3 flash=KRNS1 chip_selects=1 flashes=1"},
    {"quad-SPI flash loader",    "device sram_fpga name=ar5c10 idcode=0x020B10DD ir=10",
                                 "node qpfl type=11 count=1 mbit=128"},
    {"NAND flash loader",        "device sram_fpga name=ar5c10 idcode=0x020B10DD ir=10",
                                 "node npfl type=12 version=1 part=VN128S08 rba=8 grant=1"},
    {"CFI flash loader",         "device sram_fpga name=ar5c10 idcode=0x020B10DD ir=10",
                                 "node pfl type=5 version=6 part=10"},
    {"PR IP",                    "device sram_fpga name=ar5c10 idcode=0x020B10DD ir=10",
                                 "node pr_ip type=113 version=2"},
    {"key FPGA",                 "device key_fpga name=gt3k30 idcode=0x02D330DD ir=10", nullptr},
};
// clang-format on
static_assert(std::size(k_positions) == PGMTEST_ALL_FAMILIES::FAMILIES);

// The IR lengths of the hidden TAPs, in turn.
constexpr unsigned HIDDEN_IR_LENGTHS[] = {4, 7, 2};

// Turns a family into its index, which is also its place in the chain as long as no hidden TAPs
// are between the devices.
constexpr std::size_t at(F family)
{
    return static_cast<std::size_t>(family);
}

// Shapes of the parts, as the device database gives them.
constexpr unsigned KQ1_BLOCKS = 8, KQ1_EXTRA_BITS = 4, KQ1_ROWS = 10;
// The done bit is counted through the image bytes from bit 0 of byte 0: 21 = 2 * 8 + 5, so it is
// bit 5 of byte 2.
constexpr unsigned ZEBII_CFM_WORDS = 1000, ZEBII_UFM_WORDS = 512, ZEBII_DONE_BIT = 21;
// Counted like the done bit: bit 2 of byte 0 and bit 2 of byte 6.
constexpr unsigned ZEBII_SECURITY_BITS[] = {2, 50};
constexpr std::size_t KRN2_BYTES = SIM_KRN2_DEVICE::WORDS * 8;
// Bit 30 is bit 6 of byte 3, as words lie low byte first in the image.
constexpr std::uint8_t KRN2_DONE_BIT = 0x40;    // bit 30 of word 0
constexpr std::size_t OSKIN_BYTES = 131072;
// Words here are two bytes: word 0x8000 starts at byte 0x10000, and its bit 13 is bit 5 of the
// byte after that, hence the mask 0x20.
constexpr std::size_t OSKIN_DONE_BYTE = 0x10001; // bit 13 of word 0x8000
constexpr std::uint8_t OSKIN_DONE_BIT = 0x20;
constexpr std::uint32_t FRETTLE_BYTES = 0x20000;
constexpr std::size_t NAND_PAGE_BYTES = 512;

constexpr unsigned PROGRAM_VERIFY = PGM_OP_PROGRAM | PGM_OP_VERIFY;

// Bits count from the low end of each byte: position 21 changes mask 0x20 of byte 2. The vector
// must already reach that byte, as nothing is grown here.
void set_bit(std::vector<std::uint8_t>& bytes, unsigned position, bool value)
{
    const auto bit = static_cast<std::uint8_t>(1u << (position % 8));
    bytes[position / 8] = static_cast<std::uint8_t>(value ? bytes[position / 8] | bit : bytes[position / 8] & ~bit);
}

// Same bit numbering as set_bit().
bool bit_of(const std::vector<std::uint8_t>& bytes, std::size_t p)
{
    return (bytes[p / 8] >> (p % 8)) & 1u;
}

// Mirrors the bits of a byte, bit i going to bit 7 - i: 0x12 becomes 0x48. Doing it twice gives
// the byte back.
std::uint8_t reversed(std::uint8_t byte)
{
    std::uint8_t out = 0;
    for (int i = 0; i < 8; ++i)
        out = static_cast<std::uint8_t>(out | (((byte >> i) & 1) << (7 - i)));
    return out;
}

// A failed write throws, so a test cannot go on with a file that is not there. The bit count
// matters for an image that ends inside a byte, as the KQ1 one does; the other callers leave it at
// 0.
void write_container(PGMIO_CONTAINER_KIND kind, const std::string& device, std::vector<std::uint8_t> config,
                     const std::string& path, std::uint64_t config_bits = 0, std::vector<std::uint8_t> user_flash = {})
{
    PGMTEST_PROGRAMMING_FILE file;
    file.kind = kind;
    file.device = device;
    file.config = std::move(config);
    file.config_bits = config_bits;
    file.user_flash = std::move(user_flash);
    if (!file.write(path))
        throw std::runtime_error("cannot write " + path);
}

// The length is given, so zero bytes stay in the text and do not end it.
std::string bytes_of(const void* data, std::size_t n)
{
    return std::string(static_cast<const char*>(data), n);
}

// Bit 0 comes first, so the text reads in index order and not as a binary number.
std::string bits_text(const SIM_BITS& bits)
{
    std::string text;
    for (std::size_t i = 0; i < bits.size(); ++i)
        text += bits.get(i) ? '1' : '0';
    return text;
}

// An empty text means equal, which lets callers join or pass on results as they are. The sizes are
// compared first, since the loop indexes both vectors by the length of one; after that only the
// first differing byte is told.
std::string compare(const std::vector<std::uint8_t>& held, const std::vector<std::uint8_t>& expected,
                    const char* what)
{
    if (held.size() != expected.size())
        return std::string(what) + ": " + std::to_string(held.size()) + " bytes, expected " +
               std::to_string(expected.size());
    for (std::size_t i = 0; i < held.size(); ++i)
        if (held[i] != expected[i])
            return std::string(what) + " differs at byte " + std::to_string(i) + ": " + std::to_string(held[i]) +
                   " held, " + std::to_string(expected[i]) + " expected";
    return "";
}
} // namespace

// The files exist from here on, so chains can be built at once, but anything that reads a device
// needs an install call first.
PGMTEST_ALL_FAMILIES::PGMTEST_ALL_FAMILIES(std::string folder) : m_folder(std::move(folder))
{
    write_files();
}

PGMTEST_ALL_FAMILIES::~PGMTEST_ALL_FAMILIES() = default;

const char* PGMTEST_ALL_FAMILIES::name(PGMTEST_FAMILY family)
{
    return k_positions[at(family)].name;
}

namespace
{
// The line with the option key=value: in place of the key's value when the line gives one (a key
// may come only once on a line), else added.
std::string with_option(const std::string& line, const std::string& option)
{
    // The key keeps its '=' and is searched with a space before it, so it cannot match the tail of
    // a longer key. With version=7, "node pfl type=5 version=6 part=10" becomes "node pfl type=5
    // version=7 part=10". The option must hold an '='.
    const std::string key = option.substr(0, option.find('=') + 1);
    const std::size_t at = line.find(" " + key);
    if (at == std::string::npos)
        return line + " " + option;
    // The last option on a line has no space after it; find then gives npos, and the minimum turns
    // that into the end of the line, from where substr gives an empty rest.
    const std::size_t end = std::min(line.find(' ', at + 1), line.size());
    return line.substr(0, at + 1) + option + line.substr(end);
}
} // namespace

// Writes the cable line and then the positions in family order. The fault option goes on the node
// line where the family has one, since there the flash or region under test belongs to the node,
// and on the device line otherwise. An empty fault changes nothing, whatever family is named.
std::string PGMTEST_ALL_FAMILIES::hardware_text(PGMTEST_FAMILY faulty, const std::string& fault)
{
    std::string text = "cable \"USB-Zapline [USB-0]\" pid=0x6001 features=0x3 JtagClock=24000000\n";
    for (std::size_t i = 0; i < FAMILIES; ++i)
    {
        const POSITION& position = k_positions[i];
        const bool faulty_here = i == at(faulty) && !fault.empty();
        text += (faulty_here && !position.node ? with_option(position.device, fault) : position.device) + "\n";
        if (position.node)
            text += (faulty_here ? with_option(position.node, fault) : position.node) + "\n";
    }
    return text;
}

SIM_WORLD& PGMTEST_ALL_FAMILIES::install(PGMTEST_FAMILY faulty, const std::string& fault)
{
    // Must be set before install_text(), which already looks devices up by their chain position.
    m_hidden_taps = false;
    return install_text(hardware_text(faulty, fault));
}

// Puts a dummy TAP before each device and one after the last: 15 families give 16 dummies and a
// chain of 31, with family i at position 2 * i + 1. device() and with_hidden_taps() rely on this
// same layout.
SIM_WORLD& PGMTEST_ALL_FAMILIES::install_behind_hidden_taps()
{
    std::istringstream lines(hardware_text());
    std::string text, line;
    // Numbers the dummies and so fixes name, IDCODE and IR length. Number 1 is DAP1 with IDCODE
    // 0x4BA01477 and an IR of 7 bits; the lengths repeat after three, the IDCODEs do not.
    unsigned hidden = 0;
    // A device's node line stays right after it.
    const auto hide_tap = [&text, &hidden] {
        // Each its own IDCODE: the JTAG server knows a TAP's IR length by it.
        text += "device dummy name=DAP" + std::to_string(hidden) + " idcode=" + std::to_string(0x4BA00477u + (hidden << 12)) +
                " ir=" + std::to_string(HIDDEN_IR_LENGTHS[hidden % std::size(HIDDEN_IR_LENGTHS)]) +
                " idcode_instruction=0x1\n";
        ++hidden;
    };
    while (std::getline(lines, line))
    {
        // The cable line and the node lines pass through without a dummy before them.
        if (line.rfind("device ", 0) == 0)
            hide_tap();
        text += line + "\n";
    }
    hide_tap();
    // Set before install_text(), so that its device lookups use the odd positions.
    m_hidden_taps = true;
    return install_text(text);
}

// Parses the text, configures the FPGAs that carry a loader or PR node, and hands the world over.
// A text the parser refuses throws with the parser's line and message, and leaves the world
// installed before in place.
SIM_WORLD& PGMTEST_ALL_FAMILIES::install_text(const std::string& text)
{
    SIM_HARDWARE_FILE_ERROR error;
    std::unique_ptr<SIM_WORLD> world = sim_parse_hardware_text(text, error);
    if (!world)
        throw std::runtime_error("line " + std::to_string(error.line) + ": " + error.message);
    // A plain pointer that owns nothing. It is set before the loop because device() reads it, and
    // it still points at the same world after the move below, since moving a unique_ptr does not
    // move its object. It is good only as long as the installed world lives.
    m_world = world.get();
    // The loaders' FPGAs run the design that holds them.
    for (F family : {F::SFL, F::QPFL, F::NPFL, F::PFL, F::PR})
        sim_configure_fpga(dynamic_cast<SIM_SRAM_FPGA&>(device(family)));
    sim_install_world(std::move(world));
    return *m_world;
}

namespace
{
// What a chain asks each family for when every family takes part.
// clang-format off
constexpr std::array<unsigned, PGMTEST_ALL_FAMILIES::FAMILIES> k_every_family_ops = {
    PGM_OP_PROGRAM, PROGRAM_VERIFY, PGM_OP_PROGRAM, PROGRAM_VERIFY, PROGRAM_VERIFY, PGM_OP_ERASE | PROGRAM_VERIFY,
    PROGRAM_VERIFY, PGM_OP_PROGRAM, PROGRAM_VERIFY, PROGRAM_VERIFY, PROGRAM_VERIFY, PROGRAM_VERIFY, PROGRAM_VERIFY,
    PGM_OP_PROGRAM, PGM_OP_PROGRAM};
// clang-format on

// The file of each family that has one, and the part it names.
struct FAMILY_FILE
{
    F family;
    const char* part;
    const char* file;
};
// The loaders and the PR IP have no row: they sit in ar5c10 parts and get their work after the
// description is read. Both flash FPGA rows name one file, whose contents build_chain() replaces
// with a key or an image.
constexpr FAMILY_FILE k_family_files[] = {
    {F::SDM, "ts1s40", "sdm.sof"},   {F::KQ2, "kq2b64", "kq2.pof"},     {F::SRAM, "ar5c10", "sram.sof"},
    {F::KQ1, "kq1b64", "kq1.pof"},   {F::ZEBII, "zb2c240", "zebii.pof"}, {F::KRN2, "KRN2", "krn2.pof"},
    {F::OSKIN, "kce1", "oskin.pof"}, {F::FLASH_FPGA_KEY, "zb10m08", "frettle.pof"},
    {F::FLASH_FPGA, "zb10m08", "frettle.pof"}, {F::EKP, "gt3k30", "key.ekp"},
};

// Null for a family without a file, which build_chain() takes as the sign to use the ar5c10 part.
const FAMILY_FILE* file_of(F family)
{
    for (const FAMILY_FILE& row : k_family_files)
        if (row.family == family)
            return &row;
    return nullptr;
}

// The size of the image written at construction; it fills only part of the 11760 bytes that the
// array holds.
constexpr std::size_t KQ2_BYTES = 1024;
constexpr std::size_t KQ2_ARRAY_BYTES = 147 * 80; // kq2b64: 147 rows of 80 column words of 8 bits
constexpr std::size_t SDM_FLASH_BYTES = 131072; // ksc1, as SDM_FLASH_OPTION sizes the model's flash
// 7 rows of 80 * 8 + 4 = 644 bits make 4508 bits, which is 563 bytes and a half. The seven rows
// are rows 2 to 8, those mismatch() walks.
constexpr std::size_t KQ1_BITS = std::size_t{KQ1_ROWS - 3} * (80 * KQ1_BLOCKS + KQ1_EXTRA_BITS);
constexpr std::size_t SFL_BYTES = 4096;       // the serial flash image is named for 4 KiB
constexpr std::uint64_t SFL_BITS = SFL_BYTES * 8;

// The flash behind each loader: the data it is asked to hold by default, the flash device its
// image names, and how the image routes to the loader.
struct LOADER
{
    F family;
    const char* density;      // null: the made-up serial flash of SFL_BITS
    std::size_t bytes;        // what that device holds
    // Passed on to the loader's chain element; 0 for the loaders that need no mark.
    unsigned marks;
    const char* display_name; // as a programming file names the flash
};
// One megabit in bytes, so 128 * MBIT is 16 MiB and 16 * MBIT is 2 MiB.
constexpr std::size_t MBIT = std::size_t{1} << 17;
// The rows must stay in the order of loader_data in build_chain(), which pairs data and loader by
// index.
constexpr LOADER k_loaders[] = {
    {F::SFL, nullptr, SFL_BYTES, 0, ""},
    {F::QPFL, "FLASH_128MBIT", 128 * MBIT, PGM_LOADER_MARK_QPFL_1, "QSPI_128Mb"},
    {F::NPFL, "FLASH_128MBIT", 128 * MBIT, PGM_LOADER_MARK_NPFL_2, "NAND_128Mb"},
    {F::PFL, "FLASH_16MBIT", 16 * MBIT, 0, ""},
};

// Null for a family that is no flash loader; other methods use this as the test for one.
const LOADER* loader_of(F family)
{
    for (const LOADER& row : k_loaders)
        if (row.family == family)
            return &row;
    return nullptr;
}

const ZOZ_EZIICE* flash_device(const LOADER& loader)
{
    return loader.density ? ZOZ_EZIICE_INDEX::lookup_device(std::string(loader.density))
                          : pgmtest_serial_flash_device(SFL_BITS);
}
} // namespace

// The bytes a full image of the family takes, or 0 for a family that has no such size here. KQ1
// rounds up to whole bytes: 4508 bits need 564.
std::size_t PGMTEST_ALL_FAMILIES::capacity(PGMTEST_FAMILY family)
{
    switch (family)
    {
    case F::SDM: return SDM_FLASH_BYTES;
    case F::KQ2: return KQ2_ARRAY_BYTES;
    case F::KQ1: return (KQ1_BITS + 7) / 8;
    case F::ZEBII: return ZEBII_CFM_WORDS * 2;
    case F::KRN2: return KRN2_BYTES;
    case F::OSKIN: return OSKIN_BYTES;
    case F::FLASH_FPGA: return FRETTLE_BYTES;
    default: break;
    }
    const LOADER* loader = loader_of(family);
    return loader ? loader->bytes : 0;
}

// True where the image goes to a flash beside the FPGA and not into the device itself; these are
// the families contents() can read.
bool PGMTEST_ALL_FAMILIES::flash_image(PGMTEST_FAMILY family)
{
    return family == F::SDM || loader_of(family) != nullptr;
}

// A pattern of n bytes in which the done and security bits are 1. mismatch() expects the done bit
// at 1 before the end stage and at 0 after it, so a pattern that happened to hold a 0 there would
// blur the two. A ZEBII image needs at least 7 bytes, as bit 50 is in byte 6; the other two
// families skip the bit when the image is too short to hold it.
std::vector<std::uint8_t> PGMTEST_ALL_FAMILIES::image(PGMTEST_FAMILY family, unsigned seed, std::size_t n)
{
    std::vector<std::uint8_t> data = pgmtest_pattern_bytes(n, seed);
    if (family == F::ZEBII)
        for (unsigned position : {ZEBII_DONE_BIT, ZEBII_SECURITY_BITS[0], ZEBII_SECURITY_BITS[1]})
            set_bit(data, position, true);
    if (family == F::KRN2 && n > 3)
        data[3] |= KRN2_DONE_BIT;
    if (family == F::OSKIN && n > OSKIN_DONE_BYTE)
        data[OSKIN_DONE_BYTE] |= OSKIN_DONE_BIT;
    return data;
}

// Writes the family's file again from the member data, so it must run after that data changes.
// Families whose data goes straight into chain elements fall to the default and write nothing.
void PGMTEST_ALL_FAMILIES::write_file(PGMTEST_FAMILY family)
{
    const FAMILY_FILE* row = file_of(family);
    switch (family)
    {
    case F::SDM:
    {
        // The flash image gets a file of its own beside sdm.sof, so the design that configures the
        // FPGA directly stays available.
        PGMTEST_PROGRAMMING_FILE flash;
        flash.kind = PGMIO_CONTAINER_POF;
        flash.device = row->part;
        flash.flash_blocks = {{m_sdm_flash_start, "ksc1", m_sdm_flash_data}};
        if (!flash.write(file("sdm_flash.pof")))
            throw std::runtime_error("cannot write the SDM FPGA's flash image");
        break;
    }
    case F::KQ2: write_container(PGMIO_CONTAINER_POF, row->part, m_kq2_data, file(row->file)); break;
    // The bit count is passed here because the last byte of a full image is only half used.
    case F::KQ1: write_container(PGMIO_CONTAINER_POF, row->part, m_kq1_data, file(row->file), m_kq1_bits); break;
    case F::ZEBII: write_container(PGMIO_CONTAINER_POF, row->part, m_zebii_cfm, file(row->file), 0, m_zebii_ufm); break;
    case F::KRN2: write_container(PGMIO_CONTAINER_POF, row->part, m_krn2_data, file(row->file)); break;
    case F::OSKIN: write_container(PGMIO_CONTAINER_POF, row->part, m_oskin_data, file(row->file)); break;
    default: break;
    }
}

// Fills the image members and writes the files made from them. The members stay as the expected
// contents for mismatch(), so data written to a file must be the data kept.
void PGMTEST_ALL_FAMILIES::write_files()
{
    PGMTEST_PROGRAMMING_FILE sdm;
    sdm.kind = PGMIO_CONTAINER_SOF;
    sdm.device = "ts1s40";
    sdm.config = sdm_build_design(256);
    sdm.write(file("sdm.sof"));

    // The size comes from the part's database record. The pattern is made SIM_FPGA_IMAGE_OVERHEAD
    // bytes shorter than that, so the part must be found and be larger than the overhead.
    std::size_t sram_bytes = 0;
    for (const DEV_PART_RECORD& row : devdb_get_part_records())
        if (std::string(row.name) == "ar5c10")
            sram_bytes = std::size_t(row.config_bits / 8);
    write_container(PGMIO_CONTAINER_SOF, "ar5c10",
                    sim_fpga_configuration_image(pgmtest_pattern_bytes(sram_bytes - SIM_FPGA_IMAGE_OVERHEAD, 3)),
                    file("sram.sof"));

    m_kq2_data = pgmtest_pattern_bytes(KQ2_BYTES, 2);
    m_kq1_data = pgmtest_pattern_bytes(capacity(F::KQ1), 4);
    m_kq1_bits = KQ1_BITS;
    m_zebii_cfm = image(F::ZEBII, 5, capacity(F::ZEBII));
    m_zebii_ufm = pgmtest_pattern_bytes(ZEBII_UFM_WORDS * 2, 6);
    m_krn2_data = image(F::KRN2, 7, KRN2_BYTES);

    // The memory starts as all ones with two copies of the pattern, at 0x2000 to 0x4FFF and at
    // 0x10000 to 0x12FFF, leaving stretches of 0xFF before, between and after them.
    m_oskin_data.assign(OSKIN_BYTES, 0xFF);
    const std::vector<std::uint8_t> pattern = pgmtest_pattern_bytes(0x3000, 8);
    std::copy(pattern.begin(), pattern.end(), m_oskin_data.begin() + 0x2000);
    std::copy(pattern.begin(), pattern.end(), m_oskin_data.begin() + 0x10000);
    // Has to come after the copies, since the second one covers byte 0x10001 and would overwrite
    // the bit.
    m_oskin_data[OSKIN_DONE_BYTE] |= OSKIN_DONE_BIT;
    for (F family : {F::KQ2, F::KQ1, F::ZEBII, F::KRN2, F::OSKIN})
        write_file(family);

    // Only gives the chain description a file to name: build_chain() replaces the contents with
    // m_frettle_data or with the key.
    write_container(PGMIO_CONTAINER_POF, "zb10m08", pgmtest_pattern_bytes(64, 9), file("frettle.pof"));
    m_frettle_data = pgmtest_pattern_bytes(FRETTLE_BYTES, 10);
    m_key_words = pgmtest_pattern_bytes(16, 11);

    m_sfl_data = pgmtest_pattern_bytes(600, 12);
    m_qpfl_data = pgmtest_pattern_bytes(700, 13);
    // Four whole pages, the same four whose contents state() puts in its text.
    m_npfl_data = pgmtest_pattern_bytes(4 * NAND_PAGE_BYTES, 14);
    m_pfl_data = pgmtest_pattern_bytes(0x300, 15);

    // The persona is kept apart from the frame built around it, since mismatch() compares the
    // region with the persona alone.
    m_pr_persona = pgmtest_pr_persona(16, 200);
    PGMTEST_PR_FRAME frame;
    frame.persona = m_pr_persona;
    pgmtest_write_bytes(file("region.rbf"), pgmtest_pr_bytes(pgmtest_pr_frame(frame)));

    PGMIO_KEY_DATA key;
    m_ekp_key = pgmtest_pattern_bytes(32, 17);
    // 32 bytes for the 256 bits of the key. The key is kept for mismatch(); the fuse bytes are
    // not, so they are not checked.
    key.key.bytes = m_ekp_key;
    key.key.n_bits = 256;
    key.fuse.bytes = pgmtest_pattern_bytes(4, 18);
    key.fuse.n_bits = 32;
    pgmtest_write_bytes(file("key.ekp"), pgmio_write_ekp(key));
}

std::vector<PGM_CHAIN_ELEMENT*> PGMTEST_ALL_FAMILIES::chain()
{
    return build_chain(k_every_family_ops);
}

// The other devices stay in the chain with no operation, so the family is still reached through
// all of them.
std::vector<PGM_CHAIN_ELEMENT*> PGMTEST_ALL_FAMILIES::chain_alone(PGMTEST_FAMILY family)
{
    std::array<unsigned, FAMILIES> asked{};
    asked[at(family)] = k_every_family_ops[at(family)];
    return build_chain(asked);
}

// Asks one family for the given operations with the caller's data. The data replaces the family's
// image for good: its file is written again, and later chains and mismatch() use the new data
// until it is changed once more. A family with no image data throws before anything is changed.
std::vector<PGM_CHAIN_ELEMENT*> PGMTEST_ALL_FAMILIES::chain_of(PGMTEST_FAMILY family, unsigned ops,
                                                               std::vector<std::uint8_t> data, std::uint32_t start)
{
    std::vector<std::uint8_t>* held = nullptr;
    switch (family)
    {
    case F::SDM: held = &m_sdm_flash_data; break;
    case F::KQ2: held = &m_kq2_data; break;
    case F::KQ1: held = &m_kq1_data; break;
    case F::ZEBII: held = &m_zebii_cfm; break;
    case F::KRN2: held = &m_krn2_data; break;
    case F::OSKIN: held = &m_oskin_data; break;
    case F::FLASH_FPGA: held = &m_frettle_data; break;
    case F::SFL: held = &m_sfl_data; break;
    case F::QPFL: held = &m_qpfl_data; break;
    case F::NPFL: held = &m_npfl_data; break;
    case F::PFL: held = &m_pfl_data; break;
    default: throw std::invalid_argument(std::string("no image data for the ") + name(family));
    }
    *held = std::move(data);
    m_sdm_flash_start = start;
    // A full KQ1 image of 564 bytes counts 4508 bits and not 4512, so the unused half byte at its
    // end is not taken as data. A shorter one counts all bits of its bytes.
    m_kq1_bits = family == F::KQ1 && m_kq1_data.size() == capacity(F::KQ1) ? KQ1_BITS : m_kq1_data.size() * 8;
    write_file(family);
    std::array<unsigned, FAMILIES> asked{};
    asked[at(family)] = ops;
    return build_chain(asked, start);
}

// Reads a description that names each family's part, then adds what it cannot express: work on
// flash children, keys and images for the flash FPGAs, loader elements, the PR region and the
// volatile key. An operation mask of 0 leaves a device in the chain without work.
std::vector<PGM_CHAIN_ELEMENT*> PGMTEST_ALL_FAMILIES::build_chain(const std::array<unsigned, FAMILIES>& ops,
                                                                  std::uint32_t start)
{
    // The elements of the chain before are destroyed here, so pointers returned by an earlier call
    // must no longer be used.
    m_elements.clear();
    PGMTEST_CDF cdf;
    for (std::size_t i = 0; i < FAMILIES; ++i)
    {
        const FAMILY_FILE* row = file_of(F(i));
        const bool asked = ops[i] != 0 && row && !loader_of(F(i)) && F(i) != F::PR;
        // With a flash image the FPGA itself is asked for nothing; its flash children get the
        // operations further down, once the file has been read.
        if (asked && sdm_flash(F(i)))
            cdf.add(row->part, 0, file("sdm_flash.pof"));
        else
            cdf.add(row ? row->part : "ar5c10", asked ? ops[i] : 0, asked ? file(row->file) : "");
    }
    std::vector<PGM_CHAIN_ELEMENT*> elements = pgmtest_read_chain(cdf.text(), m_elements);
    // The parts are addressed by family index from here on, so a chain of any other length cannot
    // be used.
    if (elements.size() != FAMILIES)
        throw std::runtime_error("the chain description is refused");
    if (ops[at(F::SDM)] && sdm_flash(F::SDM))
    {
        PGM_CHAIN_ELEMENT& sdm = *elements[at(F::SDM)];
        for (unsigned c = 0; c < sdm.get_n_children(PGM_POF_BLOCK_FLASH); ++c)
            sdm.set_child_operation_mask(ops[at(F::SDM)], c);
    }

    // The flash FPGAs: a key for one, a flash image for the other.
    if (ops[at(F::FLASH_FPGA_KEY)])
    {
        PGM_CHAIN_ELEMENT& key_element = *elements[at(F::FLASH_FPGA_KEY)];
        PGMIO_FLASH_KEY_DATA key;
        // The 23-bit address goes in with its top bit first, while bytes fill from their low bit:
        // address bit 22 lands in bit 0 of byte 0, and address bit 0 in bit 6 of byte 2.
        for (unsigned bit = 0; bit < 23; ++bit)
            if (SIM_FLASH_FPGA::KEY_ADDRESS & (1u << (22 - bit)))
                key.address[bit / 8] = std::uint8_t(key.address[bit / 8] | (1u << (bit % 8)));
        std::copy(m_key_words.begin(), m_key_words.end(), key.words.begin());
        const std::vector<std::uint8_t> icb = pgmtest_pattern_bytes(key.icb_words.size(), 19);
        std::copy(icb.begin(), icb.end(), key.icb_words.begin());
        // The element was read with a .pof file; the extension is changed to agree with the key
        // data it now carries.
        key_element.file().extension = "ekp";
        // Nothing here deletes the object once set_bitfield() has been given it.
        auto* key_bits = new PGMIO_BITFIELD("key");
        key_bits->set_flash_key_data(key);
        key_element.set_bitfield(key_bits);
    }
    if (ops[at(F::FLASH_FPGA)])
    {
        PGM_CHAIN_ELEMENT& image_element = *elements[at(F::FLASH_FPGA)];
        image_element.file().extension = "pof";
        auto* image = new PGMIO_BITFIELD("image");
        image->primary().bytes.assign(m_frettle_data.begin(), m_frettle_data.end());
        image->primary().n_bits = std::uint64_t(m_frettle_data.size()) * 8;
        image_element.set_bitfield(image);
    }

    // The loaders' FPGAs: only their flash children ask for work.
    const std::vector<std::uint8_t>* loader_data[] = {&m_sfl_data, &m_qpfl_data, &m_npfl_data, &m_pfl_data};
    // Index l picks both the loader and its data, which is why the two tables share one order.
    for (std::size_t l = 0; l < std::size(k_loaders); ++l)
    {
        const LOADER& loader = k_loaders[l];
        if (!ops[at(loader.family)])
            continue;
        m_elements.push_back(pgmtest_loader_element(*loader_data[l], flash_device(loader), ops[at(loader.family)],
                                                    loader.marks, loader.display_name));
        // The start address is kept both in the image's block and in the flash child, and the two
        // have to agree.
        m_elements.back()->get_writable_bitfield()->sec_blocks()[0].start_address = start;
        m_elements.back()->children()[0].start_address = start;
        // Takes the place of the plain ar5c10 element from the description. The pointer stays good
        // when m_elements grows, because the vector moves only the owning pointers and not the
        // elements.
        elements[at(loader.family)] = m_elements.back().get();
    }

    if (ops[at(F::PR)])
    {
        PGM_CHAIN_ELEMENT& pr = *elements[at(F::PR)];
        pr.setup().pr_path = FIO_PATH(file("region.rbf"));
        // The PR operations go into the element's setup; its own operation mask stays 0 from the
        // description.
        pr.setup().pr_operation_mask = ops[at(F::PR)];
    }

    // The key goes to the volatile store, the one mismatch() looks at.
    if (ops[at(F::EKP)])
        elements[at(F::EKP)]->set_configure_volatile_security_key(true);
    // Done after the loader elements are in place, so they get a position too, and before dummies
    // are put between, so the number is the family's index. examined() finds elements by it.
    for (std::size_t i = 0; i < elements.size(); ++i)
        elements[i]->set_position(unsigned(i));
    return m_hidden_taps ? with_hidden_taps(elements) : elements;
}

// Lays the dummies out as install_behind_hidden_taps() does: dummy i before device i and the last
// one at the end. They are added to m_elements and so live as long as the devices' elements.
std::vector<PGM_CHAIN_ELEMENT*> PGMTEST_ALL_FAMILIES::with_hidden_taps(const std::vector<PGM_CHAIN_ELEMENT*>& devices)
{
    PGMTEST_CDF cdf;
    // The <= gives one dummy more than there are devices, for the end of the chain.
    for (std::size_t i = 0; i <= devices.size(); ++i)
        cdf.add("PGM_DUMMY_PART", 0);
    const std::vector<PGM_CHAIN_ELEMENT*> dummies = pgmtest_read_chain(cdf.text(), m_elements);
    std::vector<PGM_CHAIN_ELEMENT*> chain;
    for (std::size_t i = 0; i < devices.size(); ++i)
    {
        chain.push_back(dummies.at(i));
        chain.push_back(devices[i]);
    }
    chain.push_back(dummies.at(devices.size()));
    return chain;
}

// Gives the first data block of the element at the family's position, or nothing if there is none.
// The position alone is not enough, since m_elements still owns the elements that loader elements
// replaced; the test for a bitfield with blocks passes over those.
std::vector<std::uint8_t> PGMTEST_ALL_FAMILIES::examined(PGMTEST_FAMILY family) const
{
    for (const std::unique_ptr<PGM_CHAIN_ELEMENT>& element : m_elements)
        if (element->get_position() == at(family) && element->get_bitfield() &&
            !element->get_bitfield()->sec_blocks().empty())
            return pgmtest_as_vector(element->get_bitfield()->sec_blocks()[0].data.bytes);
    return {};
}

// Gives the first n bytes behind the family's FPGA in the order a programming file has them, fewer
// if the flash is smaller. It can thus be compared directly with the image members.
std::vector<std::uint8_t> PGMTEST_ALL_FAMILIES::contents(PGMTEST_FAMILY family, std::size_t n) const
{
    SIM_TAP_DEVICE& d = device(family);
    auto hub_node = [&]() -> SIM_HUB_NODE& { return d.debug_hub()->node(0); };
    std::vector<std::uint8_t> held;
    switch (family)
    {
    case F::SDM:
        // This flash and that of the SFL hold each byte with its bits mirrored against the image,
        // so they are turned back; the other flashes are taken as they are.
        for (std::uint8_t byte : dynamic_cast<SIM_SDM_DEVICE&>(device(family)).state().qspi[0]->bytes())
            held.push_back(reversed(byte));
        break;
    case F::SFL:
    {
        const SIM_SERIAL_FLASH& flash = *dynamic_cast<SIM_SFL_NODE&>(hub_node()).flash(0);
        for (std::uint8_t byte : flash.bytes(0, std::min<std::size_t>(n, flash.size())))
            held.push_back(reversed(byte));
        break;
    }
    case F::QPFL:
    {
        const SIM_SERIAL_FLASH& flash = dynamic_cast<SIM_QPFL_NODE&>(hub_node()).flash(0);
        held = flash.bytes(0, std::min<std::size_t>(n, flash.size()));
        break;
    }
    case F::NPFL:
    {
        SIM_NAND_FLASH& nand = dynamic_cast<SIM_NPFL_NODE&>(hub_node()).flash();
        // Walks whole pages, counting on into the next block when one is used up. Only the first
        // page_bytes() of a page are data. For n = 600 two pages of 512 are read, and the resize
        // at the end cuts the 1024 bytes to 600.
        for (std::uint32_t page = 0; held.size() < n; ++page)
        {
            const std::vector<std::uint8_t>& bytes = nand.page(page / nand.part().pages_per_block, page % nand.part().pages_per_block);
            held.insert(held.end(), bytes.begin(), bytes.begin() + nand.page_bytes());
        }
        break;
    }
    case F::PFL:
    {
        const SIM_CFI_FLASH& flash = dynamic_cast<SIM_PFL_NODE&>(hub_node()).flash(0);
        held = flash.bytes(0, n);
        break;
    }
    default: throw std::invalid_argument(std::string("no flash behind the ") + name(family));
    }
    held.resize(std::min(held.size(), n));
    return held;
}

// Needs an installed world. Family 0 is at position 0 without hidden TAPs and at 1 with them,
// family 14 at 14 or 29.
SIM_TAP_DEVICE& PGMTEST_ALL_FAMILIES::device(PGMTEST_FAMILY family) const
{
    // Behind hidden TAPs every device follows one.
    return m_world->cable(0).chain().device(m_hidden_taps ? 2 * at(family) + 1 : at(family));
}

// Puts what a device holds into one text, so that two moments or two runs can be compared for
// equality. It may contain raw bytes and is not meant for reading.
std::string PGMTEST_ALL_FAMILIES::state(PGMTEST_FAMILY family) const
{
    SIM_TAP_DEVICE& d = device(family);
    auto hub_node = [&]() -> SIM_HUB_NODE& { return d.debug_hub()->node(0); };
    switch (family)
    {
    case F::SDM:
    {
        const SIM_SDM_STATE& sdm = dynamic_cast<SIM_SDM_DEVICE&>(d).state();
        const std::vector<std::uint8_t> flash = sdm.qspi[0] ? sdm.qspi[0]->bytes() : std::vector<std::uint8_t>{};
        return std::to_string(sdm.conf_done()) + bytes_of(flash.data(), flash.size());
    }
    case F::KQ2:
    {
        // Counts of erases and programmed rows instead of the array's contents: another erase
        // shows even when the cells end up the same.
        const SIM_KQ2_SOCKET_DEVICE& array = *dynamic_cast<SIM_KQ2_CPLD&>(d).array();
        return std::to_string(array.erases()) + "/" + std::to_string(array.programmed_rows());
    }
    case F::SRAM: return std::to_string(dynamic_cast<SIM_SRAM_FPGA&>(d).configuration().conf_done());
    case F::KQ1:
    {
        std::string rows;
        // All ten rows go in, also those outside the image that mismatch() leaves out.
        for (unsigned r = 0; r < KQ1_ROWS; ++r)
            rows += bits_text(dynamic_cast<SIM_KQ1_CPLD&>(d).row(r)) + "\n";
        return rows;
    }
    case F::ZEBII:
    {
        auto& cpld = dynamic_cast<SIM_ZEBII_CPLD&>(d);
        std::ostringstream out;
        for (auto word : cpld.cfm())
            out << word << ",";
        for (auto word : cpld.ufm())
            out << word << ",";
        out << cpld.done() << cpld.secured();
        return out.str();
    }
    case F::KRN2:
    {
        // Must stay the bare memory bytes, here and for OSKIN: mismatch() compares this text byte
        // by byte with the image.
        const SIM_MEMORY_ARRAY& memory = dynamic_cast<SIM_KRN2_DEVICE&>(d).memory();
        return bytes_of(memory.data(), memory.size());
    }
    case F::OSKIN:
    {
        const SIM_MEMORY_ARRAY& memory = dynamic_cast<SIM_OSKIN_DEVICE&>(d).logic().memory();
        return bytes_of(memory.data(), memory.size());
    }
    case F::FLASH_FPGA_KEY:
    case F::FLASH_FPGA:
    {
        const std::vector<std::uint8_t> flash = dynamic_cast<SIM_FLASH_FPGA&>(d).flash_bytes(0, FRETTLE_BYTES);
        const std::vector<std::uint32_t> key = dynamic_cast<SIM_FLASH_FPGA&>(d).key_words();
        return bytes_of(flash.data(), flash.size()) + bytes_of(key.data(), key.size() * 4);
    }
    case F::SFL: return sim_written_pages_text(dynamic_cast<SIM_SFL_NODE&>(hub_node()).flash(0)->memory());
    case F::QPFL: return sim_written_pages_text(dynamic_cast<SIM_QPFL_NODE&>(hub_node()).flash(0).memory());
    case F::NPFL:
    {
        SIM_NAND_FLASH& nand = dynamic_cast<SIM_NPFL_NODE&>(hub_node()).flash();
        // The erase count of block 0 comes before its first four pages, so erasing and writing the
        // same data again still changes the text. The pages are taken whole, with any bytes beyond
        // the data that contents() returns.
        std::string pages = std::to_string(nand.erases(0)) + ":";
        for (std::uint32_t page = 0; page < 4; ++page)
            pages += bytes_of(nand.page(0, page).data(), nand.page(0, page).size());
        return pages;
    }
    case F::PFL:
    {
        // Only the first 64 KiB of the flash; a change above that does not show in the text.
        const std::vector<std::uint8_t> bytes = dynamic_cast<SIM_PFL_NODE&>(hub_node()).flash(0).bytes(0, 0x10000);
        return bytes_of(bytes.data(), bytes.size());
    }
    case F::PR:
    {
        const std::vector<std::uint16_t> region = dynamic_cast<SIM_PR_IP_NODE&>(hub_node()).region(0);
        return bytes_of(region.data(), region.size() * 2);
    }
    case F::EKP:
    {
        auto& fpga = dynamic_cast<SIM_KEY_FPGA&>(d);
        // Both stores are listed, so a key that went into the wrong one shows.
        return bits_text(fpga.volatile_key()) + "/" + bits_text(fpga.nonvolatile_key());
    }
    case F::COUNT: break;
    }
    return "";
}

// Empty when the device holds what its chain asked for, else what differs. The flag `ended` tells
// whether the end stage has run, which decides the done bit expected for ZEBII and KRN2. Where the
// whole memory is compared, the image must be full size, since a shorter one already differs in
// length.
std::string PGMTEST_ALL_FAMILIES::mismatch(PGMTEST_FAMILY family, bool ended) const
{
    SIM_TAP_DEVICE& d = device(family);
    auto hub_node = [&]() -> SIM_HUB_NODE& { return d.debug_hub()->node(0); };
    switch (family)
    {
    case F::SDM:
        // A flash image is checked by its bytes, read from address 0, so it must have been placed
        // there; without one, it is enough that the FPGA is configured.
        if (sdm_flash(family))
            return compare(contents(family, m_sdm_flash_data.size()), m_sdm_flash_data, "flash");
        return dynamic_cast<SIM_SDM_DEVICE&>(d).state().conf_done() ? "" : "not configured";
    case F::KQ2:
    {
        const SIM_KQ2_SOCKET_DEVICE& array = *dynamic_cast<SIM_KQ2_CPLD&>(d).array();
        // Exactly one erase is accepted, so a device programmed twice in one world is reported.
        return array.erases() == 1 && array.programmed_rows() != 0 ? "" : "not erased and programmed";
    }
    case F::SRAM: return dynamic_cast<SIM_SRAM_FPGA&>(d).configuration().conf_done() ? "" : "not configured";
    case F::KQ1:
    {
        auto& cpld = dynamic_cast<SIM_KQ1_CPLD&>(d);
        // Runs through the image bits beside the rows. Each row takes 640 data bits, and the outer
        // loop then steps over its 4 extra bits, which are not compared: row 2 starts at bit 0,
        // row 3 at bit 644.
        std::size_t p = 0;
        for (unsigned r = 2; r + 1 < KQ1_ROWS; ++r, p += KQ1_EXTRA_BITS)
            for (unsigned j = 0; j < 80; ++j)
                for (unsigned b = 0; b < KQ1_BLOCKS; ++b, ++p)
                    if (cpld.row(r).get(cpld.image_bit(j, b)) != bit_of(m_kq1_data, p))
                        return "row " + std::to_string(r) + " differs";
        return "";
    }
    case F::ZEBII:
    {
        auto& cpld = dynamic_cast<SIM_ZEBII_CPLD&>(d);
        std::vector<std::uint8_t> cfm = m_zebii_cfm;
        // The image holds a 1 here. The device is expected to keep it until the end stage and to
        // read 0 afterwards.
        set_bit(cfm, ZEBII_DONE_BIT, !ended); // programmed by the end stage
        std::vector<std::uint8_t> held_cfm, held_ufm;
        // Words are split low byte first, as the image has them: 0x1234 gives 0x34, 0x12.
        for (auto word : cpld.cfm())
            held_cfm.insert(held_cfm.end(), {std::uint8_t(word), std::uint8_t(word >> 8)});
        for (auto word : cpld.ufm())
            held_ufm.insert(held_ufm.end(), {std::uint8_t(word), std::uint8_t(word >> 8)});
        const std::string differs = compare(held_cfm, cfm, "configuration flash") + compare(held_ufm, m_zebii_ufm, "user flash");
        // A difference in the data is told first; the done flag is looked at only when both
        // memories match.
        return !differs.empty() ? differs : cpld.done() == ended ? "" : "done bit not as the end stage leaves it";
    }
    case F::KRN2:
    {
        std::vector<std::uint8_t> expected = m_krn2_data;
        if (ended)
            expected[3] &= std::uint8_t(~KRN2_DONE_BIT);
        const std::string held = state(family);
        return compare(std::vector<std::uint8_t>(held.begin(), held.end()), expected, "memory");
    }
    case F::OSKIN:
    {
        std::vector<std::uint8_t> expected = m_oskin_data;
        // Unlike KRN2, the bit is expected to be cleared whether or not the end stage has run.
        expected[OSKIN_DONE_BYTE] &= std::uint8_t(~OSKIN_DONE_BIT);
        const std::string held = state(family);
        return compare(std::vector<std::uint8_t>(held.begin(), held.end()), expected, "memory");
    }
    case F::FLASH_FPGA_KEY:
    {
        const std::vector<std::uint32_t> words = dynamic_cast<SIM_FLASH_FPGA&>(d).key_words();
        // Views the 32-bit words as bytes in the host's order, which has to be the order in which
        // the key bytes were given.
        const auto* first = reinterpret_cast<const std::uint8_t*>(words.data());
        return compare(std::vector<std::uint8_t>(first, first + words.size() * 4), m_key_words, "key area");
    }
    case F::FLASH_FPGA:
    {
        // The ICB and the sectors (user flash 1, 2, configuration flash 3..5) of zb10m08.
        constexpr std::pair<std::uint32_t, std::uint32_t> areas[] = {
            {0, 0x800}, {0x10000, 0x2000}, {0x12000, 0x2000}, {0x14000, 0x4000}, {0x18000, 0x4000}, {0x1C000, 0x4000}};
        // Addresses between the areas, such as 0x800 to 0xFFFF, are not compared. The last area
        // ends at 0x20000, so the image has to be FRETTLE_BYTES long.
        for (const auto& [start, size] : areas)
        {
            const std::string differs =
                compare(dynamic_cast<SIM_FLASH_FPGA&>(d).flash_bytes(start, size),
                        std::vector<std::uint8_t>(m_frettle_data.begin() + start, m_frettle_data.begin() + start + size),
                        "flash area");
            if (!differs.empty())
                return differs + " (area at " + std::to_string(start) + ")";
        }
        return "";
    }
    // For the loaders just as many bytes are read as the image has, from address 0, so this fits
    // an image placed at the start of the flash.
    case F::SFL: return compare(contents(family, m_sfl_data.size()), m_sfl_data, "flash");
    case F::QPFL: return compare(contents(family, m_qpfl_data.size()), m_qpfl_data, "flash");
    case F::NPFL: return compare(contents(family, m_npfl_data.size()), m_npfl_data, "flash");
    case F::PFL: return compare(contents(family, m_pfl_data.size()), m_pfl_data, "flash");
    case F::PR:
        return dynamic_cast<SIM_PR_IP_NODE&>(hub_node()).region(0) == m_pr_persona ? "" : "region 0 not reconfigured";
    case F::EKP:
    {
        const SIM_BITS expected = SIM_BITS::from_bytes(m_ekp_key.data(), m_ekp_key.size() * 8);
        return bits_text(dynamic_cast<SIM_KEY_FPGA&>(d).volatile_key()) == bits_text(expected) ? "" : "no volatile key";
    }
    case F::COUNT: break;
    }
    // Not empty, so a value that is no family counts as a failure and cannot pass unnoticed.
    return "unknown family";
}

// Names the devices that the helper finds still in programming state; an empty list means none.
// Chain positions are used directly as family numbers, as in the layout of install(), where the
// two are the same.
std::vector<std::string> PGMTEST_ALL_FAMILIES::left_in_isp() const
{
    std::vector<std::string> names;
    for (const std::size_t position : pgmtest_devices_in_programming_state(m_world->cable(0)))
        names.emplace_back(name(F(position)));
    return names;
}
