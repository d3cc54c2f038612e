// pgmrun on a state folder whose file holds a record that does not fit its device, with a check
// sum that holds: the whole file is refused with 290002 naming the file, the line and why, the run
// fails, and no model takes any of it. The files are a real saved state of the default world with
// one record edited and the check sum made again.
#include "app/pgmrun_roads/pgmrun_default_world.h"
#include "app/pgmrun_roads/pgmrun_in_process.h"

#include "platform/corelib/corelib_general.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/sim/sdm/sim_sdm_device.h"
#include "platform/sim/sim_state.h"
#include "platform/sim/sim_world.h"
#include "support/proglib_files.h"
#include "support/sim_state_seal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>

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
    // The record's name ("d2.programmed_keys") and the device it belongs to ("device 2 (ts1s40)").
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
        return "device " + index + " (" + m_saved.substr(kind + 1, end - kind - 1) + ")";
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
        {"a fuse bank of another size", field(".fuse_banks", "0c000000" "00000000" "0000000000000000"),
         fault(".fuse_banks", "bank 0 of 2 words, the device's has 10")},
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
