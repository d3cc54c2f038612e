// The journal beside a cable's state file, as the next process reads it: a record cut short at its
// end (a process killed as it appended) is left out; a whole record whose check fails or whose
// stated length disagrees with its lines, a record out of turn, a record that holds a state file's
// own lines and a header that does not check are damage, and refuse the state with the journal
// named; a journal that follows another state file is left out; a journal larger than the state's
// journal grows is refused unread.
#include "platform/corelib/corelib_general.h"
#include "platform/sim/models/sim_krn2.h"
#include "platform/sim/sim_hardware_file.h"
#include "platform/sim/sim_state.h"
#include "platform/sim/sim_state_journal.h"
#include "support/proglib_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

// A namespace of its own: the sources of a test program are compiled in batches.
namespace sim_state_journal_test
{
namespace
{
const char* const BOARD = "cable \"Lab [USB-1]\" features=0x1\n"
                          "device krn2 name=KRN2 idcode=0x0E0030DD ir=10\n";
constexpr std::size_t WRITES = 4;  // the first saves the state whole, the others a record each
constexpr std::size_t WRITE_BYTES = 16;

std::unique_ptr<SIM_WORLD> board()
{
    SIM_HARDWARE_FILE_ERROR error;
    std::unique_ptr<SIM_WORLD> world = sim_parse_hardware_text(BOARD, error);
    EXPECT_TRUE(world) << error.message;
    return world;
}

SIM_KRN2_DEVICE& krn2(SIM_WORLD& world) { return dynamic_cast<SIM_KRN2_DEVICE&>(world.cable(0).chain().device(0)); }

std::vector<unsigned char> write_bytes(std::size_t n) { return std::vector<unsigned char>(WRITE_BYTES, 0x10 + n); }

// What a process that made the first `writes` writes holds at each write's place.
std::vector<unsigned char> written(std::size_t writes)
{
    std::vector<unsigned char> flash(WRITES * WRITE_BYTES, 0xFF);
    for (std::size_t n = 0; n < writes; ++n)
        std::fill_n(flash.begin() + std::ptrdiff_t(n * WRITE_BYTES), WRITE_BYTES, 0x10 + n);
    return flash;
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class SIM_STATE_JOURNAL_TEST : public ::testing::Test
{
protected:
    void SetUp() override
    {
        gen_clock_set_virtual(true);
        gen_set_sim_state_folder(m_dir.path());
        // A process that saves after each write, left without folding its journal.
        std::unique_ptr<SIM_WORLD> world = board();
        std::string error;
        ASSERT_TRUE(sim_state_load(*world, error)) << error;
        sim_install_world(std::move(world));
        SIM_CABLE& cable = sim_world().cable(0);
        std::string holder;
        ASSERT_EQ(sim_state_claim(cable, holder), SIM_CLAIM::TAKEN) << holder;
        for (std::size_t n = 0; n < WRITES; ++n)
        {
            const SIM_STATE_CHANGES_GO_TO changes(cable);
            const std::vector<unsigned char> bytes = write_bytes(n);
            ASSERT_TRUE(krn2(sim_world()).memory().program(n * WRITE_BYTES, bytes.data(), bytes.size()));
            ASSERT_TRUE(sim_state_save());
        }
        m_saved = read_file(journal());
        ASSERT_NE(m_saved.find("\nrecord " + std::to_string(WRITES - 1) + " "), std::string::npos) << m_saved;
    }
    void TearDown() override
    {
        sim_install_world(std::make_unique<SIM_WORLD>());
        gen_set_sim_state_folder("");
    }

    std::string journal() const { return m_dir.file("cable-1.journal"); }
    void write_journal(const std::string& text) const { std::ofstream(journal(), std::ios::binary) << text; }

    // Where record `number` of the saved journal begins, and where it ends (its end line's end).
    std::size_t record_at(unsigned number) const
    {
        return m_saved.find("\nrecord " + std::to_string(number) + " ") + 1;
    }
    std::size_t record_end(unsigned number) const
    {
        return m_saved.find('\n', m_saved.find("\nend ", record_at(number)) + 1) + 1;
    }

    // The next process: whether it takes the state, why not, and what the KRN2 then holds.
    bool next_process(std::string& error, std::vector<unsigned char>& flash) const
    {
        std::unique_ptr<SIM_WORLD> world = board();
        const bool loaded = sim_state_load(*world, error);
        flash.assign(WRITES * WRITE_BYTES, 0);
        krn2(*world).memory().read(0, flash.data(), flash.size());
        return loaded;
    }

    PGMTEST_TEMP_DIR m_dir;
    std::string m_saved;
};
} // namespace

TEST_F(SIM_STATE_JOURNAL_TEST, ARecordCutShortIsLeftOutAndAWholeRecordThatDoesNotCheckIsDamage)
{
    // A byte flipped in the lines of the record, its end line whole.
    const auto flipped = [this](unsigned number) {
        std::string text = m_saved;
        text[m_saved.find('\n', record_at(number)) + 2] ^= 0x20;
        return text;
    };
    // The record with other lines, numbered as given, its length and check sum made to hold.
    const auto replaced = [this](unsigned number, unsigned numbered, const std::string& lines) {
        return m_saved.substr(0, record_at(number)) + sim_journal_record(numbered, lines) +
               m_saved.substr(record_end(number));
    };
    // The record with the length its first line states moved by delta, its lines and end line as
    // they were.
    const auto with_length = [this](unsigned number, long long delta) {
        const std::size_t at = m_saved.find(' ', record_at(number) + std::string("record ").size()) + 1;
        const std::size_t stop = m_saved.find('\n', at);
        const unsigned long long length = std::stoull(m_saved.substr(at, stop - at), nullptr, 16);
        return m_saved.substr(0, at) + sim_hex(length + delta) + m_saved.substr(stop);
    };
    // The state file's size with a digit changed: the header's own check no longer holds.
    std::string other_header = m_saved;
    other_header[std::string("PGMSIMJOURNAL 2 0x").size()] ^= 0x01;
    const std::string memory_line = "memory d0.memory " + std::to_string(krn2(sim_world()).memory().size()) + "\n";
    struct CASE
    {
        const char* what;
        std::string journal;
        std::string fault;  // "": the state loads
        std::size_t writes; // what it then holds
    };
    const CASE cases[] = {
        {"the last record cut short in its end line", m_saved.substr(0, m_saved.size() - 3), "", WRITES - 1},
        {"the last record cut short in its lines", m_saved.substr(0, record_at(WRITES - 1) + 30), "", WRITES - 1},
        {"the last record cut short after its first line",
         m_saved.substr(0, m_saved.find('\n', record_at(WRITES - 1)) + 1), "", WRITES - 1},
        // A length that disagrees with the record's lines and end line, all there: damage, not a tail
        // cut short, even when the length reaches past the journal's end.
        {"the last record's length raised past the journal", with_length(WRITES - 1, 0x100),
         "its journal's record 3 (line ", 0},
        {"the last record's length lowered", with_length(WRITES - 1, -1), "its journal's record 3 (line ", 0},
        {"an earlier record's length raised", with_length(1, 0x100), "its journal's record 1 (line ", 0},
        {"the last record with a byte flipped", flipped(WRITES - 1), "its journal's record 3 (line ", 0},
        {"an earlier record with a byte flipped", flipped(1), "its journal's record 1 (line ", 0},
        {"a record out of turn", replaced(2, 5, memory_line + "fill 0x20 0x10 12\n"),
         "its journal's record 2 (line ", 0},
        {"a cable line in a record", replaced(2, 2, "cable Lab [USB-1]\n"),
         "is a cable line, which only the state file holds", 0},
        {"a device line in a record", replaced(3, 3, "device 0 krn2 KRN2 0xE0030DD\n"),
         "is a device line, which only the state file holds", 0},
        {"a header with a digit changed", other_header, "its journal's header (line 1) is damaged", 0},
    };
    for (const CASE& c : cases)
    {
        SCOPED_TRACE(c.what);
        write_journal(c.journal);
        std::string error;
        std::vector<unsigned char> flash;
        const bool loaded = next_process(error, flash);
        if (c.fault.empty())
        {
            EXPECT_TRUE(loaded) << error;
            EXPECT_EQ(flash, written(c.writes));
            continue;
        }
        EXPECT_FALSE(loaded);
        EXPECT_EQ(error.rfind("Simulated state file " + journal() + ": ", 0), 0u) << error;
        EXPECT_NE(error.find(c.fault), std::string::npos) << error;
        EXPECT_EQ(flash, written(0)) << "the devices take nothing of a refused state";
    }
    // Each damaged record says why.
    std::string error;
    std::vector<unsigned char> flash;
    write_journal(flipped(WRITES - 1));
    next_process(error, flash);
    EXPECT_NE(error.find(") is damaged (its check sum does not hold)"), std::string::npos) << error;
    write_journal(replaced(2, 5, memory_line + "fill 0x20 0x10 12\n"));
    next_process(error, flash);
    EXPECT_NE(error.find(") is numbered 5"), std::string::npos) << error;
    write_journal(with_length(WRITES - 1, 0x100));
    next_process(error, flash);
    EXPECT_NE(error.find(") states a length of its lines that reaches past its end line"), std::string::npos) << error;
}

// Raw bytes that hold line ends take the file's lines as a reader of the file counts them: a record
// after them is named by the line the file holds it on, whether it is damaged or does not fit.
TEST_F(SIM_STATE_JOURNAL_TEST, ARecordIsNamedByTheLineTheFileHoldsItOn)
{
    SIM_CABLE& cable = sim_world().cable(0);
    for (const unsigned char byte : {'\n', ' '})
    {
        const SIM_STATE_CHANGES_GO_TO changes(cable);
        const std::vector<unsigned char> bytes(WRITE_BYTES, byte);
        const std::size_t at = (byte == '\n' ? WRITES : WRITES + 1) * WRITE_BYTES;
        ASSERT_TRUE(krn2(sim_world()).memory().program(at, bytes.data(), bytes.size()));
        ASSERT_TRUE(sim_state_save());
    }
    const std::string saved = read_file(journal());
    const std::size_t last = saved.find("\nrecord 5 ") + 1;
    ASSERT_NE(last, 0u) << saved;
    const std::string line = std::to_string(std::count(saved.begin(), saved.begin() + std::ptrdiff_t(last), '\n') + 1);

    std::string flipped = saved;
    flipped[saved.find('\n', last) + 2] ^= 0x20;
    const std::string memory_line = "memory d0.memory 5\n";
    const std::string other_size = saved.substr(0, last) + sim_journal_record(5, memory_line);
    const std::pair<std::string, std::string> cases[] = {
        {flipped, "its journal's record 5 (line " + line + ") is damaged"},
        {other_size, "record 5: device 1 (KRN2): its memory is 5 bytes in the state, " +
                         std::to_string(krn2(sim_world()).memory().size()) + " in the device (line " +
                         std::to_string(std::stoi(line) + 1) + ")"},
    };
    for (const auto& [text, fault] : cases)
    {
        write_journal(text);
        std::string error;
        std::vector<unsigned char> flash;
        EXPECT_FALSE(next_process(error, flash));
        EXPECT_NE(error.find(fault), std::string::npos) << error;
    }
}

// A journal left beside a newer state (the process that wrote the state whole was killed before it
// removed the journal) names another state file, with a header that checks: it is left out whole.
TEST_F(SIM_STATE_JOURNAL_TEST, AJournalOfAnotherStateIsLeftOutAndOneTooLargeIsRefusedUnread)
{
    const std::string other = m_dir.file("other.journal");
    std::string reason;
    ASSERT_TRUE(sim_journal_append(other, SIM_JOURNAL_BASE{12345, 0xABCDEF}, 0, "", reason)) << reason;
    write_journal(read_file(other) + m_saved.substr(m_saved.find('\n') + 1));
    std::string error;
    std::vector<unsigned char> flash;
    EXPECT_TRUE(next_process(error, flash)) << error;
    EXPECT_EQ(flash, written(1)) << "the state file alone";

    // Past what a journal of this state holds: refused before it is read.
    write_journal(m_saved);
    std::filesystem::resize_file(journal(), (std::uintmax_t(1) << 20) + 1);
    EXPECT_FALSE(next_process(error, flash));
    EXPECT_NE(error.find(journal() + ": it is 1048577 bytes, more than the journal of its state file holds (1048576)"),
              std::string::npos)
        << error;
}

} // namespace sim_state_journal_test
