// pgmrun on a state folder whose file holds a record that does not fit its device, with a check
// sum that holds: the whole file is refused with 290002 naming the file, the line and why, the run
// fails, and no model takes any of it. The files are a real saved state of the default world with
// one record edited and the check sum made again. Every number field of every model is checked
// against the range it declares.
#include "app/pgmrun_roads/pgmrun_default_world.h"
#include "app/pgmrun_roads/pgmrun_in_process.h"

#include "platform/corelib/corelib_fileio.h"
#include "platform/corelib/corelib_general.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/sim/models/sim_fpga.h"
#include "platform/sim/sdm/sim_sdm_device.h"
#include "platform/sim/sim_hardware_file.h"
#include "platform/sim/sim_state.h"
#include "platform/sim/sim_world.h"
#include "support/process_memory.h"
#include "support/proglib_files.h"
#include "support/sim_state_seal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <unistd.h>

namespace
{
class PGMRUN_STATE_READS_TEST : public PGMTEST_ROAD_TEST<>
{
protected:
    static constexpr std::size_t SDM = 2;

    void SetUp() override
    {
        PGMTEST_ROAD_TEST::SetUp();
        gen_set_sim_state_folder(m_dir.path());
        next_process();
        m_saved = sim_state_text(sim_world().cable(0), true);
    }
    void TearDown() override
    {
        PGMTEST_ROAD_TEST::TearDown();
        gen_set_sim_state_folder("");
    }

    // The world built again from the state folder, as the next process builds it.
    static void next_process() { sim_install_world(nullptr); }
    static SIM_SDM_DEVICE& sdm() { return dynamic_cast<SIM_SDM_DEVICE&>(sim_world().cable(0).chain().device(SDM)); }

    std::string path() const { return m_dir.file("cable-1.state"); }
    void write_state(const std::string& text) const { std::ofstream(path(), std::ios::binary) << text; }

    // The line number of the saved state's record whose name ends with suffix (".nonvolatile_key").
    int line_of(const std::string& text, const std::string& suffix) const
    {
        int line = 1;
        for (std::size_t at = 0; at < text.size(); at = text.find('\n', at) + 1, ++line) {
            const std::string_view here(text.data() + at, text.find('\n', at) - at);
            const std::size_t name_end = here.find(' ', here.find(' ') + 1);
            if (name_end != std::string_view::npos && here.substr(0, name_end).ends_with(suffix))
                return line;
        }
        ADD_FAILURE() << "no record " << suffix;
        return 0;
    }
    // The text with that record's line replaced by the lines given.
    std::string with_line(const std::string& text, const std::string& suffix, const std::string& lines) const
    {
        std::size_t at = 0;
        for (int line = line_of(text, suffix); line > 1; --line)
            at = text.find('\n', at) + 1;
        return text.substr(0, at) + lines + text.substr(text.find('\n', at) + 1);
    }
    // The record's name ("d2.programmed_keys") and the device it belongs to ("device 3 (ts1s40)",
    // counted from 1 as pgmrun cables counts, where the state file's own lines count from 0).
    std::string name_of(const std::string& suffix) const
    {
        std::size_t at = 0;
        for (int line = line_of(m_saved, suffix); line > 1; --line)
            at = m_saved.find('\n', at) + 1;
        const std::size_t start = m_saved.find(' ', at) + 1;
        return m_saved.substr(start, m_saved.find(' ', start) - start);
    }
    // A memory record's size as the saved state has it.
    std::string size_of(const std::string& suffix) const
    {
        const std::size_t name = m_saved.find(name_of(suffix) + " ");
        const std::size_t size = m_saved.find(' ', name) + 1;
        return m_saved.substr(size, m_saved.find('\n', size) - size);
    }
    std::string device_of(const std::string& suffix) const
    {
        const std::string name = name_of(suffix);
        const std::string index = name.substr(1, name.find('.') - 1);
        const std::size_t line = m_saved.find("\ndevice " + index + " ");
        const std::size_t kind = m_saved.find(' ', line + 9 + index.size());
        const std::size_t end = m_saved.find(' ', kind + 1);
        return "device " + std::to_string(std::stoi(index) + 1) + " (" + m_saved.substr(kind + 1, end - kind - 1) + ")";
    }

    PGMTEST_TEMP_DIR m_dir;
    std::string m_saved;
};

bool run_printed(const PGMTEST_PGMRUN_RESULT& run, const std::string& text)
{
    return run.output.find(text) != std::string::npos || run.errors.find(text) != std::string::npos;
}

// A page of the default world's NAND part (512 data bytes and 16 spare, 32768 pages), keyed by its
// row (64 bits, least significant byte first), as an entry of the NAND's list of pages.
std::string nand_page_entry(const char* row)
{
    return "18020000" + std::string(row) + std::string(2 * 528, '0');
}
const char* const ROW_PAST_THE_PART = "0080000000000000";

} // namespace

TEST_F(PGMRUN_STATE_READS_TEST, ARecordThatDoesNotFitItsDeviceRefusesTheWholeFileNamingItsLine)
{
    const int flash_line = line_of(m_saved, ".qspi0.array");
    const std::string flash_size = size_of(".qspi0.array");
    std::string three_hundred_fills;
    for (int i = 0; i < 300; ++i)
        three_hundred_fills += "fill 0x0 " + flash_size + " 00\n";
    const auto field = [this](const char* suffix, const std::string& hex) {
        return with_line(m_saved, suffix, "field " + name_of(suffix) + " " + hex + "\n");
    };
    const auto fault = [this](const char* suffix, const std::string& why) {
        return device_of(suffix) + ": its " + std::string(suffix + 1) + ": " + why + " (line " +
               std::to_string(line_of(m_saved, suffix)) + ")";
    };
    struct CASE
    {
        const char* what;
        std::string state;
        std::string message;
    };
    const CASE cases[] = {
        {"a key of 2^64-1 bits in no bytes", field(".nonvolatile_key", "ffffffffffffffff"),
         fault(".nonvolatile_key", "18446744073709551615 bits in 0 bytes")},
        {"a flash of 16 GiB filled whole",
         with_line(m_saved, ".qspi0.array",
                   "memory " + name_of(".qspi0.array") + " 0x400000000\nfill 0x0 0x400000000 00\n"),
         device_of(".qspi0.array") + ": its array is 17179869184 bytes in the state, " + std::to_string(std::stoull(flash_size)) +
             " in the device (line " + std::to_string(flash_line) + ")"},
        {"300 fills of the whole flash",
         with_line(m_saved, ".qspi0.array", "memory " + name_of(".qspi0.array") + " " + flash_size + "\n" +
                                                three_hundred_fills),
         "line " + std::to_string(flash_line + 2) + " overlaps line " + std::to_string(flash_line + 1)},
        {"NAND pages whose first length runs past them", field(".pages", "ffffffff" + nand_page_entry("0000000000000000")),
         fault(".pages", "a length that runs past the end of the list")},
        {"a NAND page keyed past the part", field(".pages", nand_page_entry(ROW_PAST_THE_PART)),
         fault(".pages", "a page for row 32768, the part has 32768")},
        {"a list of keys cut short", field(".programmed_keys", "ffffffff00"),
         fault(".programmed_keys", "a length that runs past the end of the list")},
        {"a list of certificates cut short", field(".programmed_certificates", "0400000001"),
         fault(".programmed_certificates", "a length that runs past the end of the list")},
        {"a list of fuse banks cut short", field(".fuse_banks", "0c000000000000000000"),
         fault(".fuse_banks", "a length that runs past the end of the list")},
        // A wrapped key comes in one command, of at most 8184 bytes.
        {"a wrapped key longer than a command carries", field(".wrapped_key", std::string(2 * 8185, 'a')),
         device_of(".wrapped_key") + ": its wrapped_key holds 8185 bytes in the state, at most 8184 in the device (line " +
             std::to_string(line_of(m_saved, ".wrapped_key")) + ")"},
        {"a fuse bank of another size", field(".fuse_banks", "0c000000" "00000000" "0000000000000000"),
         fault(".fuse_banks", "bank 0 of 2 words, the device's has 10")},
        // An SDM device is unconfigured, receiving, configured or failed; a TAP has at most 32 bits of
        // instruction register (0: the default of 10).
        {"a configuration state the device never has", field(".config_state", "0700000000000000"),
         fault(".config_state", "7, which the device does not take (it takes 0 to 3)")},
        {"a design's TAP of 2^32 + 5 instruction bits", field(".extra_tap_ir", "0500000001000000"),
         fault(".extra_tap_ir", "4294967301, which the device does not take (it takes 0 to 32)")},
    };
    for (const CASE& c : cases)
    {
        write_state(pgmtest_sealed_state(c.state));
        next_process();
        const PGMTEST_PGMRUN_RESULT run = pgmtest_pgmrun({"cables"});
        EXPECT_EQ(run.exit_code, 1) << c.what << "\n" << run.output << run.errors;
        EXPECT_TRUE(run_printed(run, "Error (290002): Simulated state file " + path() + ": " + c.message))
            << c.what << "\n" << run.output << run.errors;
        EXPECT_FALSE(run_printed(run, "USB-Zapline")) << c.what << ": no cable of a refused state";
    }

    // Text after the end line, check sum and all.
    write_state(pgmtest_sealed_state(m_saved) + "field d0.extra 00\n");
    next_process();
    const PGMTEST_PGMRUN_RESULT run = pgmtest_pgmrun({"cables"});
    EXPECT_EQ(run.exit_code, 1) << run.output << run.errors;
    const int lines = static_cast<int>(std::count(m_saved.begin(), m_saved.end(), '\n'));
    EXPECT_TRUE(run_printed(run, "Simulated state file " + path() + ": line " + std::to_string(lines + 1) +
                                 " follows the end line"))
        << run.output << run.errors;
}

// Another process saved the cable since this one read it, with a record that does not fit after
// one that would: the models keep what they held before the file was read again.
TEST_F(PGMRUN_STATE_READS_TEST, AStateReadAgainThatDoesNotFitLeavesTheModelsAsTheyWere)
{
    const auto flash_filled_with = [this](const char* value) {
        return with_line(m_saved, ".qspi0.array",
                         "memory " + name_of(".qspi0.array") + " " + size_of(".qspi0.array") + "\nfill 0x0 0x100 " +
                             value + "\n");
    };
    write_state(pgmtest_sealed_state(flash_filled_with("a5")));
    next_process();
    ASSERT_EQ(sdm().state().qspi[0]->bytes(0, 0x100), std::vector<std::uint8_t>(0x100, 0xA5));

    const std::string other = flash_filled_with("5a");
    write_state(pgmtest_sealed_state(with_line(other, ".pages", "field " + name_of(".pages") + " " +
                                                                   nand_page_entry(ROW_PAST_THE_PART) + "\n")));
    const PGMTEST_PGMRUN_RESULT run = pgmtest_pgmrun({"engage", std::string(PGM_EXAMPLES_DIR) + "/flash_cpld.cdf"});
    EXPECT_EQ(run.exit_code, 1) << run.output << run.errors;
    EXPECT_TRUE(run_printed(run, "Error (290002): Simulated state file " + path() + ": " + device_of(".pages") +
                                 ": its pages: a page for row 32768, the part has 32768"))
        << run.output << run.errors;
    EXPECT_EQ(sdm().state().qspi[0]->bytes(0, 0x100), std::vector<std::uint8_t>(0x100, 0xA5));
}

namespace
{
// Every number field (flags too) the cable's devices keep, by its name in a state file, with the
// range the field declares.
class NUMBER_FIELDS : public SIM_STATE_VISITOR
{
public:
    std::map<std::string, SIM_NUMBER_RANGE> fields;

    bool checked_number(const char* name, uint64_t&, SIM_NUMBER_RANGE range, SIM_KEPT) override
    {
        fields[path(name)] = range;
        return false;
    }
    void bytes(const char*, std::vector<uint8_t>&, uint64_t, SIM_KEPT) override {}
    void fixed_bytes(const char*, void*, std::size_t, SIM_KEPT) override {}
    void buffer(const char*, uint8_t*, uint64_t, uint8_t, SIM_KEPT) override {}
    void sparse(const char*, SIM_SPARSE_MEMORY&, uint64_t, SIM_KEPT) override {}
    void extent(const char*, uint64_t) override {}
    void lazy_memory(const char*, std::vector<uint8_t>&, uint64_t, uint8_t, SIM_KEPT) override {}
    void enter(const std::string& prefix) override { m_scopes.push_back(path(prefix.c_str())); }
    void leave() override { m_scopes.pop_back(); }

private:
    std::string path(const char* name) const { return m_scopes.empty() ? name : m_scopes.back() + "." + name; }
    std::vector<std::string> m_scopes;
};

// A field's name without its positions ("d9.node0.cs0.status" is "d.node.cs.status"): the same
// field of every device, node and chip select of its kind.
std::string field_kind(const std::string& name)
{
    std::string kind;
    for (std::size_t at = 0; at < name.size(); ++at)
        if (!std::isdigit(static_cast<unsigned char>(name[at])) || name.find('.', at) == std::string::npos)
            kind += name[at];
    return kind;
}

// The device a field belongs to ("d9.node0.cs0.status": device 9), or null for a port's target.
SIM_TAP_DEVICE* device_of_field(SIM_CABLE& cable, const std::string& name)
{
    if (name[0] != 'd' || !std::isdigit(static_cast<unsigned char>(name[1])))
        return nullptr;
    return &cable.chain().device(std::stoul(name.substr(1)));
}

// The configuration image's length of the FPGA whose field it is.
uint64_t fpga_image_bits(SIM_CABLE& cable, const std::string& field)
{
    SIM_TAP_DEVICE* device = device_of_field(cable, field);
    auto* fpga = dynamic_cast<SIM_SRAM_FPGA*>(device);
    EXPECT_TRUE(fpga) << field << " of " << (device ? device->description().kind : "no device");
    return fpga ? fpga->configuration().image_bits() : 0;
}

constexpr uint64_t U8 = 0xFF, U16 = 0xFFFF, U32 = 0xFFFFFFFF, U64 = ~uint64_t(0);
// Not a number of the rows: the image's length in bits, for the bits received of it.
constexpr uint64_t IMAGE_BITS = U64 - 1;

// What each field takes, from what the models are: registers of their width, counters, and the
// states, modes and lengths the hardware has.
struct NUMBER_ROW
{
    const char* field;
    uint64_t least;
    uint64_t most;  // IMAGE_BITS: the configuration image's length in bits
};
const NUMBER_ROW NUMBER_ROWS[] = {
    // An SRAM FPGA's configuration memory as it hunts for the sync word and takes the image.
    {"d.synced", 0, 1},
    {"d.window", 0, U32},            // the last 32 bits hunted
    {"d.hunted", 0, U64},            // bits looked at
    {"d.startup_seen", 0, U64},      // start-up clocks
    {"d.received_bits", 0, IMAGE_BITS},
    {"d.partial", 0, U8},            // the bits of a byte not yet whole
    {"d.data_crc", 0, U32},          // a CRC-32
    {"d.conf_done", 0, 1},
    {"d.user_mode", 0, 1},
    {"d.configurations", 0, U32},    // of an FPGA and an SDM device alike
    {"d.blocked", 0, 1},
    {"d.oscillator_bypassed", 0, 1},
    // A key FPGA's 32-bit key-status register and its non-volatile key's clock.
    {"d.status", 0, U32},
    {"d.volatile_status", 0, U32},
    {"d.nonvolatile_tck_hz", 0, U64},
    {"d.nonvolatile_allowed", 0, 1},
    {"d.tamper_allowed", 0, 1},
    // ISP of the CPLDs, the flash FPGA and the configuration devices; a configuration device's two
    // ISP mode bits.
    {"d.isp", 0, 1},
    {"d.background", 0, 1},
    {"d.in_isp", 0, 1},
    {"d.background_isp", 0, 1},
    {"d.clamp_isp", 0, 1},
    {"d.isp_mode", 0, 3},
    // An SDM device: unconfigured, receiving, configured or failed; a design's TAP (IR at most 32
    // bits, 0 for the default of 10); 32-bit words and 64-bit image addresses of the remote update.
    {"d.config_state", 0, 3},
    {"d.usercode", 0, U32},
    {"d.extra_tap", 0, 1},
    {"d.extra_tap_idcode", 0, U32},
    {"d.extra_tap_ir", 0, 32},
    {"d.rsu_current_image", 0, U64},
    {"d.rsu_failing_image", 0, U64},
    {"d.rsu_state", 0, U32},
    {"d.rsu_retry_counter", 0, U32},
    {"d.rsu_error_location", 0, U32},
    {"d.rsu_error_details", 0, U32},
    {"d.qspi.status", 0, U8},        // a quad-SPI flash's status register
    // A passive-serial device's error.
    {"d.ps_error", 0, 1},
};
// A serial flash, behind a loader's chip select or flash number or on the active-serial header:
// 8-bit status and configuration registers, a 16-bit non-volatile configuration, 1, 2 or 4 data
// lines.
const char* const SERIAL_FLASHES[] = {"d.node.cs.", "d.node.flash.", "as."};
const NUMBER_ROW SERIAL_FLASH_ROWS[] = {
    {"status", 0, U8}, {"nv_config", 0, U16}, {"config", 0, U8}, {"four_byte", 0, 1}, {"protocol_width", 1, 4},
};

const NUMBER_ROW* number_row(const std::string& kind)
{
    for (const NUMBER_ROW& row : NUMBER_ROWS)
        if (kind == row.field)
            return &row;
    for (const std::string flash : SERIAL_FLASHES)
        for (const NUMBER_ROW& row : SERIAL_FLASH_ROWS)
            if (kind == flash + row.field)
                return &row;
    return nullptr;
}

// The state text with the field's value replaced by the 64-bit word given.
std::string with_number(const std::string& text, const std::string& field, uint64_t value)
{
    const std::string line = "\nfield " + field + " ";
    const std::size_t at = text.find(line) + line.size();
    char hex[17];
    for (int i = 0; i < 8; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", unsigned(value >> (8 * i) & 0xFF));
    return pgmtest_sealed_state(text.substr(0, at) + hex + text.substr(text.find('\n', at)));
}
} // namespace

// Every number a state holds, on every cable of the default world (a device of each family, the
// loaders' flashes, the active-serial header, the sockets) and on a passive-serial device, is
// checked against the range its field declares: one past either end refuses the state, naming the
// field and the value; the ends load. A field without a row here fails: its range is to be written
// down.
TEST(PgmrunStateReads, EveryNumberOfAStateIsCheckedAgainstItsField)
{
    // The default world and a device that takes its design by passive serial alone. The fields are
    // looked at in one world, the states restored into another.
    const std::string hardware = sim_default_hardware_text() +
                                 "cable \"PS [USB-9]\" features=0x3\n"
                                 "device generic name=ar5c10 idcode=0x020B10DD ir=10 ps_bits=64\n";
    SIM_HARDWARE_FILE_ERROR error;
    const std::unique_ptr<SIM_WORLD> world = sim_parse_hardware_text(hardware, error);
    const std::unique_ptr<SIM_WORLD> restored = sim_parse_hardware_text(hardware, error);
    ASSERT_TRUE(world && restored) << error.message;
    std::set<std::string> seen;
    for (std::size_t c = 0; c < world->cable_count(); ++c)
    {
        SIM_CABLE& cable = world->cable(c);
        NUMBER_FIELDS numbers;
        sim_state_visit(cable, numbers);
        const std::string text = sim_state_text(cable, true);
        for (const auto& [field, range] : numbers.fields)
        {
            SCOPED_TRACE(field);
            const std::string kind = field_kind(field);
            const NUMBER_ROW* row = number_row(kind);
            seen.insert(row ? row->field : "");
            ASSERT_TRUE(row) << "a number field without a row: write down what " << kind << " takes";
            uint64_t most = row->most;
            if (most == IMAGE_BITS)
                most = fpga_image_bits(cable, field);
            EXPECT_EQ(range.least, row->least);
            EXPECT_EQ(range.most, most);

            const std::string leaf = field.substr(field.rfind('.') + 1);
            std::vector<uint64_t> refused, taken = {most};
            if (most != U64)
                refused.push_back(most + 1);
            if (row->least > 0)
            {
                refused.push_back(row->least - 1);
                taken.push_back(row->least);
            }
            std::string fault;
            for (const uint64_t value : refused)
            {
                EXPECT_FALSE(sim_state_restore(restored->cable(c), with_number(text, field, value), fault)) << value;
                EXPECT_NE(fault.find("its " + leaf + ": " + std::to_string(value) + ", which the device does not take"),
                          std::string::npos)
                    << fault;
            }
            for (const uint64_t value : taken)
                EXPECT_TRUE(sim_state_restore(restored->cable(c), with_number(text, field, value), fault))
                    << value << ": " << fault;
        }
    }
    using ROWS = std::span<const NUMBER_ROW>;
    for (const ROWS rows : {ROWS(NUMBER_ROWS), ROWS(SERIAL_FLASH_ROWS)})
        for (const NUMBER_ROW& row : rows)
            EXPECT_TRUE(seen.count(row.field)) << row.field << ": a row without its field";
}

// A large file given where pgmrun expects a programming file, a key file or the simulated state is
// judged by what its first bytes and headers tell before it is read whole: one of 1 GiB that is
// none is refused with its fault, and the process's peak memory does not grow by the file's size.
// The files are sparse (they take no disk), a few real bytes at their start.
TEST_F(PGMRUN_STATE_READS_TEST, AFileOfAGibibyteThatIsNoneIsRefusedByItsHeadersUnread)
{
    const auto write_large = [](const std::string& at, const std::vector<std::uint8_t>& start) {
        pgmtest_write_bytes(at, start);
        ASSERT_EQ(::truncate(at.c_str(), FIO_READ_FILE_LIMIT), 0);
    };
    const auto bytes_of = [](const std::string& at) {
        std::ifstream in(at, std::ios::binary);
        return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
    };
    // An example description with one file name replaced by a large file's.
    const auto write_description = [this](const std::string& example_name, const std::string& file,
                                          const std::string& large) {
        std::ifstream in(std::string(PGM_EXAMPLES_DIR) + "/" + example_name);
        std::string text(std::istreambuf_iterator<char>(in), {});
        const std::size_t at = text.find("\"" + file + "\"");
        ASSERT_NE(at, std::string::npos) << example_name;
        text.replace(at + 1, file.size(), large);
        std::ofstream(m_dir.file("board.cdf"), std::ios::trunc) << text;
    };
    const std::vector<std::uint8_t> design = bytes_of(std::string(PGM_EXAMPLES_DIR) + "/blinky.sof");
    struct CASE
    {
        const char* what;
        const char* description;  // an example's, with `file` replaced by the large file
        const char* file;
        const char* large;
        std::vector<std::uint8_t> start;
        const char* fault;
    };
    const CASE cases[] = {
        {"zeros named .sof", "blinky.cdf", "blinky.sof", "large.sof", {},
         "the file does not begin with a programming-file header"},
        {"a design with zeros after it", "blinky.cdf", "blinky.sof", "large.sof", design,
         "unexpected bytes follow the last section"},
        {"a design named .pof", "flash_cpld.cdf", "flash_cpld.pof", "large.pof", design,
         "unexpected bytes follow the last section"},
        {"a key file stating a gibibyte", "flash_fpga_key.cdf", "flash_fpga_key.ekp", "large.ekp",
         {'E', 'K', 'P', '1', 0x00, 0x00, 0x00, 0x40}, "the stated length 1073741824 is more than a key file holds (1048)"},
    };
    const long peak_before_kb = pgmtest_status_kb("VmHWM");
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(c.what);
        write_large(m_dir.file(c.large), c.start);
        write_description(c.description, c.file, c.large);
        const PGMTEST_PGMRUN_RESULT run = pgmtest_pgmrun({"engage", m_dir.file("board.cdf")});
        EXPECT_EQ(run.exit_code, 1) << run.output << run.errors;
        EXPECT_TRUE(run_printed(run, c.fault)) << run.output << run.errors;
        EXPECT_TRUE(run_printed(run, c.large)) << run.output << run.errors;
        std::filesystem::remove(m_dir.file(c.large));
    }

    // The simulated state: its first line is no state file's.
    write_large(path(), {});
    next_process();
    const PGMTEST_PGMRUN_RESULT run = pgmtest_pgmrun({"cables"});
    EXPECT_EQ(run.exit_code, 1) << run.output << run.errors;
    EXPECT_TRUE(run_printed(run, "Simulated state file " + path() +
                                     ": it is no state file of this program: its first line is not \"PGMSIMSTATE 1\""))
        << run.output << run.errors;

    // Any of them read whole would have added its gibibyte.
    EXPECT_LT(pgmtest_status_kb("VmHWM") - peak_before_kb, 64 * 1024);
}

namespace
{
// Fills every memory of the cable's devices with bytes other than erased ones, and every field of a
// varying length that is plain bytes to the most its model declares: the longest state the writer
// writes of them.
class FILL_TO_MOST : public SIM_STATE_VISITOR
{
public:
    void bytes(const char*, std::vector<uint8_t>& value, uint64_t most, SIM_KEPT) override
    {
        value = pgmtest_pattern_bytes(static_cast<std::size_t>(most), 7);
    }
    void fixed_bytes(const char*, void*, std::size_t, SIM_KEPT) override {}
    void buffer(const char*, uint8_t* data, uint64_t size, uint8_t, SIM_KEPT) override
    {
        const std::vector<std::uint8_t> bytes = pgmtest_pattern_bytes(static_cast<std::size_t>(size), 5);
        std::copy(bytes.begin(), bytes.end(), data);
    }
    void sparse(const char*, SIM_SPARSE_MEMORY& memory, uint64_t size, SIM_KEPT) override
    {
        const std::vector<std::uint8_t> bytes = pgmtest_pattern_bytes(static_cast<std::size_t>(size), 9);
        memory.write(0, bytes.data(), bytes.size());
    }
    void extent(const char*, uint64_t) override {}
    void lazy_memory(const char*, std::vector<uint8_t>& data, uint64_t size, uint8_t, SIM_KEPT) override
    {
        data = pgmtest_pattern_bytes(static_cast<std::size_t>(size), 3);
    }
    void enter(const std::string&) override {}
    void leave() override {}
};
} // namespace

// A state file whose first line is a state file's and whose devices are the cable's, but larger than
// the state writer writes for those devices with every field at its longest, is refused unread,
// naming its size and that most, and no model takes any of it; one of other hardware keeps its
// device's message whatever its size. The longest state of the default world's devices (every
// memory written, every field of bytes at its most) is within the most and is read back.
TEST_F(PGMRUN_STATE_READS_TEST, AStateFileLargerThanItsDevicesCanTakeIsRefusedUnreadAndTheLongestIsReadBack)
{
    const std::uint64_t most = sim_state_most(sim_world().cable(0));
    ASSERT_LT(most, std::uint64_t(FIO_READ_FILE_LIMIT));
    const auto grown_to = [this](const std::string& text, std::uint64_t size) {
        write_state(text);
        ASSERT_EQ(::truncate(path().c_str(), off_t(size)), 0);
    };
    const long peak_before_kb = pgmtest_status_kb("VmHWM");
    for (const std::uint64_t size : {most + 1, std::uint64_t(FIO_READ_FILE_LIMIT)}) {
        SCOPED_TRACE(size);
        grown_to(m_saved, size);
        next_process();
        const PGMTEST_PGMRUN_RESULT run = pgmtest_pgmrun({"cables"});
        EXPECT_EQ(run.exit_code, 1) << run.output << run.errors;
        EXPECT_TRUE(run_printed(run, "Error (290002): Simulated state file " + path() + ": it is " +
                                         std::to_string(size) + " bytes, more than the state of the cable's "
                                         "devices can take (" + std::to_string(most) + ")"))
            << run.output << run.errors;
        EXPECT_EQ(std::filesystem::file_size(path()), size) << "the refused file changed";
    }
    EXPECT_LT(pgmtest_status_kb("VmHWM") - peak_before_kb, 64 * 1024) << "the file was read";

    std::string elsewhere = m_saved;
    const std::size_t device = elsewhere.find("\ndevice 2 ");
    elsewhere.insert(elsewhere.find(' ', device + 10) + 1, "x");  // the device's name
    grown_to(elsewhere, FIO_READ_FILE_LIMIT);
    next_process();
    const PGMTEST_PGMRUN_RESULT run = pgmtest_pgmrun({"cables"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(run_printed(run, ": the state holds x")) << run.output << run.errors;
    EXPECT_FALSE(run_printed(run, "more than the state of")) << run.output << run.errors;
    std::filesystem::remove(path());

    next_process();
    FILL_TO_MOST fill;
    sim_state_visit(sim_world().cable(0), fill);
    const std::string longest = sim_state_text(sim_world().cable(0), true);
    write_state(longest);
    EXPECT_LE(longest.size(), most);
    next_process();
    EXPECT_EQ(sim_state_text(sim_world().cable(0), true), longest) << "the longest state was not read back";
    EXPECT_EQ(pgmtest_pgmrun({"cables"}).exit_code, 0);
}
