// A Tcl session writing the SDM's quad-SPI flash in 1 KB commands with the devices' state kept in a
// folder: after the first, each command's save writes what it changed (a journal beside the
// state), not the whole state; a process that ends without its clean-up (the world
// built again from the folder) finds every byte; a journal cut short in the middle of a record (a
// process killed as it wrote) gives the state before that record; a record that does not fit the
// devices refuses the state, naming the journal; a record whose length disagrees with its lines is
// damage too, and is refused without the files being touched.
#include "pgm/pgmtcl/pgmtcl_init.h"
#include "platform/corelib/corelib_general.h"
#include "platform/sim/sdm/sim_sdm_device.h"
#include "platform/sim/sim_hardware_file.h"
#include "platform/sim/sim_state.h"
#include "platform/sim/sim_state_journal.h"
#include "platform/sim/sim_world.h"
#include "support/pgmtcl/sdm_state_session.h"
#include "support/proglib_files.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr unsigned QSPI_OPEN = 0x032;
constexpr unsigned QSPI_SET_CS = 0x034;
constexpr unsigned QSPI_WRITE = 0x039;
constexpr std::size_t SDM = 2;  // the default world's SDM device, by chain position
constexpr std::size_t WRITE_BYTES = 1024;
constexpr std::size_t WRITES = 40;

// The bytes of the n-th write: no two writes alike, no byte erased; one of them is text that looks
// like a journal's own lines.
std::vector<uint8_t> write_bytes(std::size_t n)
{
    std::vector<uint8_t> bytes(WRITE_BYTES);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>((n * 31 + i * 7) % 255);
    if (n == 3) {
        const std::string lines = "\nend 12345678\nrecord 5 10\nbytes 0 4\n";
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<uint8_t>(lines[i % lines.size()]);
    }
    return bytes;
}

// The session with its first quad-SPI flash selected.
class QSPI_SESSION : public SDM_STATE_SESSION {
public:
    explicit QSPI_SESSION(const std::string& folder) : SDM_STATE_SESSION(folder)
    {
        m_selected = SDM_STATE_SESSION::started() && !send(QSPI_OPEN).empty() && !send(QSPI_SET_CS, "0").empty();
    }

    bool started() const { return m_selected; }
    bool write(std::size_t n)
    {
        const std::vector<uint8_t> bytes = write_bytes(n);
        std::string params = fmt::format("{:#x} {}", n * WRITE_BYTES, bytes.size() / 4);
        for (std::size_t i = 0; i < bytes.size(); i += 4)
            params += fmt::format(" {:#x}", bytes[i] | bytes[i + 1] << 8 | bytes[i + 2] << 16 | uint32_t(bytes[i + 3]) << 24);
        return !send(QSPI_WRITE, params).empty();
    }

private:
    bool m_selected = false;
};

// The flash of the SDM in a world built from the folder, as the next process finds it.
std::vector<uint8_t> flash_in_next_process(const std::string& folder)
{
    gen_set_sim_state_folder(folder);
    sim_install_world(nullptr);
    SIM_SDM_DEVICE& sdm = dynamic_cast<SIM_SDM_DEVICE&>(sim_world().cable(0).chain().device(SDM));
    std::vector<uint8_t> flash = sdm.state().qspi[0]->bytes(0, WRITES * WRITE_BYTES);
    sim_install_world(std::make_unique<SIM_WORLD>());
    gen_set_sim_state_folder("");
    return flash;
}

std::vector<uint8_t> written(std::size_t writes)
{
    std::vector<uint8_t> flash(WRITES * WRITE_BYTES, 0xFF);
    for (std::size_t n = 0; n < writes; ++n) {
        const std::vector<uint8_t> bytes = write_bytes(n);
        std::copy(bytes.begin(), bytes.end(), flash.begin() + std::ptrdiff_t(n * WRITE_BYTES));
    }
    return flash;
}

// A session of WRITES writes in the folder, left without its clean-up; the bytes each save wrote.
std::vector<unsigned long long> write_session(const std::string& folder)
{
    QSPI_SESSION session(folder);
    EXPECT_TRUE(session.started());
    std::vector<unsigned long long> saved;
    for (std::size_t n = 0; n < WRITES; ++n) {
        const unsigned long long before = sim_state_bytes_written();
        EXPECT_TRUE(session.write(n)) << n;
        saved.push_back(sim_state_bytes_written() - before);
    }
    return saved;
}

std::size_t file_size(const std::string& path) { return std::filesystem::file_size(path); }

} // namespace

TEST(PgmtclCommandsStateJournal, EachWriteSavesWhatItChangedAndTheNextProcessFindsEveryByte)
{
    PGMTEST_TEMP_DIR state;
    const std::vector<unsigned long long> saved = write_session(state.path());
    // The first save writes the state whole, for the journal to follow.
    EXPECT_GT(saved[0], 0u);
    const std::size_t whole = file_size(state.file("cable-1.state"));
    for (std::size_t n = 1; n < saved.size(); ++n) {
        // The 1 KB the write changed as it is, and a record's lines; the first save after the
        // state was written whole writes the page of 4 KB it changed whole.
        EXPECT_LE(saved[n], (n == 1 ? 4096 : WRITE_BYTES) + 256u) << "write " << n;
        EXPECT_GE(saved[n], WRITE_BYTES) << "write " << n;
    }
    EXPECT_EQ(file_size(state.file("cable-1.state")), whole) << "the state file is written once";
    EXPECT_TRUE(written(WRITES) == flash_in_next_process(state.path()));
}

TEST(PgmtclCommandsStateJournal, AJournalCutShortInARecordGivesTheStateBeforeIt)
{
    PGMTEST_TEMP_DIR state;
    write_session(state.path());
    const std::string journal = state.file("cable-1.journal");
    std::filesystem::resize_file(journal, file_size(journal) - 100);
    EXPECT_TRUE(written(WRITES - 1) == flash_in_next_process(state.path()));

    // The next save cuts the torn tail off before it appends.
    {
        QSPI_SESSION session(state.path());
        ASSERT_TRUE(session.started());
        ASSERT_TRUE(session.write(WRITES - 1));
    }
    EXPECT_TRUE(written(WRITES) == flash_in_next_process(state.path()));
}

TEST(PgmtclCommandsStateJournal, ARecordThatDoesNotFitTheDevicesRefusesTheStateNamingTheJournal)
{
    struct CASE {
        const char* lines;
        const char* fault;
    };
    const CASE cases[] = {
        {"memory d2.qspi0.array 16\nrun 0 00\n", "record 40: device 3 (ts1s40): its array is 16 bytes in the state"},
        {"field d2.nothing 00\n", "record 40: the state holds d2.nothing, which the hardware description's devices"},
        {"run 0 00\n", "line "},
        // Raw bytes said to reach past the record.
        {"memory d2.qspi0.array 16\nbytes 0 20\n0123456789abcdef\n", "line "},
    };
    for (const CASE& c : cases) {
        PGMTEST_TEMP_DIR state;
        write_session(state.path());
        const std::string journal = state.file("cable-1.journal");
        std::ofstream(journal, std::ios::app) << sim_journal_record(WRITES, c.lines);

        SIM_HARDWARE_FILE_ERROR parse_error;
        std::unique_ptr<SIM_WORLD> world = sim_parse_hardware_text(sim_default_hardware_text(), parse_error);
        ASSERT_TRUE(world);
        gen_set_sim_state_folder(state.path());
        std::string error;
        EXPECT_FALSE(sim_state_load(*world, error)) << c.lines;
        gen_set_sim_state_folder("");
        EXPECT_EQ(error.rfind("Simulated state file " + journal + ": ", 0), 0u) << error;
        EXPECT_NE(error.find(c.fault), std::string::npos) << error;
    }
}

TEST(PgmtclCommandsStateJournal, ARecordOfTheFirstJournalsWithoutItsLengthIsRead)
{
    PGMTEST_TEMP_DIR state;
    write_session(state.path());
    std::ifstream in(state.file("cable-1.state"));
    std::string line, array_line;
    while (std::getline(in, line))
        if (line.rfind("memory d2.qspi0.array ", 0) == 0)
            array_line = line;
    ASSERT_FALSE(array_line.empty());
    // "record <n>" alone, its lines in hex, as journals were first written.
    std::string record = "record " + std::to_string(WRITES) + "\n" + array_line + "\nrun 0 a55a\n";
    record += "end " + sim_hex(crc32(0, reinterpret_cast<const Bytef*>(record.data()), uInt(record.size()))) + "\n";
    std::ofstream(state.file("cable-1.journal"), std::ios::app) << record;

    std::vector<uint8_t> expected = written(WRITES);
    expected[0] = 0xA5;
    expected[1] = 0x5A;
    EXPECT_TRUE(expected == flash_in_next_process(state.path()));
}

namespace {

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The journal with the length the last record's first line states moved by delta; its lines and end
// line stay whole.
std::string last_length_moved(const std::string& journal, long long delta)
{
    const std::size_t record = journal.rfind("\nrecord ") + 1;
    const std::size_t at = journal.find(' ', record + std::string("record ").size()) + 1;
    const std::size_t stop = journal.find('\n', at);
    const unsigned long long length = std::stoull(journal.substr(at, stop - at), nullptr, 16);
    return journal.substr(0, at) + sim_hex(length + delta) + journal.substr(stop);
}

// Why the next process refuses the folder's state ("" when it takes it).
std::string refusal_of(const std::string& folder)
{
    SIM_HARDWARE_FILE_ERROR parse_error;
    std::unique_ptr<SIM_WORLD> world = sim_parse_hardware_text(sim_default_hardware_text(), parse_error);
    EXPECT_TRUE(world) << parse_error.message;
    gen_set_sim_state_folder(folder);
    std::string error;
    const bool loaded = world && sim_state_load(*world, error);
    gen_set_sim_state_folder("");
    return loaded ? "" : error;
}

// A process on the folder that ends as tclsh ends, its savers folding the journals at its exit.
[[noreturn]] void start_a_session_and_exit(const std::string& folder)
{
    SDM_STATE_SESSION session(folder);
    std::exit(0);
}

} // namespace

// The session's last record with its length changed, its lines and end line whole, is damage: the
// state is refused naming the journal, and the process that meets it leaves both files as they
// were. A journal that ends inside the last record, even right after raw bytes that look like an end
// line, is a record cut short: the state is the one before it.
TEST(PgmtclCommandsStateJournal, ALengthThatDisagreesWithItsRecordIsDamageAndATornTailIsCutShort)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    PGMTEST_TEMP_DIR session;
    write_session(session.path());
    const std::string saved = read_file(session.file("cable-1.journal"));
    // Record 3 holds the write whose bytes look like a journal's lines; cut right after an end line
    // in them.
    const std::string looks_like_end = "\nend 12345678\n";
    const std::size_t torn_at = saved.find(looks_like_end, saved.find("\nrecord 3 ")) + looks_like_end.size();
    ASSERT_LT(torn_at, saved.find("\nrecord 4 "));
    struct CASE {
        const char* what;
        std::string journal;
        std::string fault;   // "": the state of the first `writes` writes loads
        std::size_t writes;
    };
    const CASE cases[] = {
        {"the last length raised past the journal", last_length_moved(saved, 0x100),
         "its journal's record 39 (line ", 0},
        {"the last length lowered", last_length_moved(saved, -0x100), "its journal's record 39 (line ", 0},
        {"torn after raw bytes that look like an end line", saved.substr(0, torn_at), "", 3},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        PGMTEST_TEMP_DIR state;
        for (const char* name : {"cable-1.state", "cable-1.journal"})
            std::filesystem::copy_file(session.file(name), state.file(name));
        const std::string journal = state.file("cable-1.journal");
        write_file(journal, c.journal);
        if (c.fault.empty()) {
            EXPECT_EQ(refusal_of(state.path()), "");
            EXPECT_TRUE(written(c.writes) == flash_in_next_process(state.path()));
            continue;
        }
        const std::string whole_state = read_file(state.file("cable-1.state"));
        const std::string error = refusal_of(state.path());
        EXPECT_EQ(error.rfind("Simulated state file " + journal + ": ", 0), 0u) << error;
        EXPECT_NE(error.find(c.fault), std::string::npos) << error;

        EXPECT_EXIT(start_a_session_and_exit(state.path()), ::testing::ExitedWithCode(0), "");
        EXPECT_EQ(read_file(journal), c.journal) << "the journal is not folded away";
        EXPECT_EQ(read_file(state.file("cable-1.state")), whole_state);
        EXPECT_EQ(refusal_of(state.path()), error);
    }
}
