/*
 * Exports a three-device chain as SVF and as Jam text, reads each file back and checks what was
 * written. The SVF test runs the text through parse_svf, which splits it into statements and stops
 * at the first one that breaks a format rule, then picks out single scans by command, field or
 * length. The Jam test works on the raw text, counting blocks and matching actions to procedures.
 * Both build their chain with SMALL_CHAIN, whose bytes and bit count are the reference for the
 * configuration data. Refusals are checked by the false result and by one recorded message.
 */
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/proglib/proglib_jam.h"
#include "platform/proglib/proglib_svf.h"
#include "support/message_recorder.h"
#include "support/proglib_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <set>
#include <sstream>

namespace
{
// A small SVF reader: every statement is checked against the commands, states and field rules of
// the format; scans keep their length and fields so a test can look at them.
struct SVF_STATEMENT
{
    std::string command;
    std::vector<std::string> words;              // words after the command, outside parentheses
    // Digits are stored without whitespace, so a value wrapped over several lines compares as one
    // string. A key given twice in a statement keeps the later value.
    std::map<std::string, std::string> fields;   // TDI/TDO/MASK/SMASK -> hex digits
};

// Fewer digits than the scan needs are accepted, since the missing high bits read as zero; more
// are not. For 290 bits the limit is (290 + 3) / 4 = 73 digits, and a 73-digit value has only 290
// % 4 = 2 usable bits in its first digit, so that digit must be 0 to 3.
bool hex_fits(const std::string& hex, unsigned long bits)
{
    // The lower limit of one digit lets a zero-length scan still carry a single digit.
    if (hex.empty() || hex.size() > std::max<unsigned long>(1, (bits + 3) / 4) ||
        !std::all_of(hex.begin(), hex.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
        return false;
    // With a whole number of digits, or with a short value, the first digit lies fully inside the
    // scan and needs no further check.
    if (bits % 4 == 0 || hex.size() < (bits + 3) / 4)
        return true;
    const int top = std::stoi(hex.substr(0, 1), nullptr, 16);
    return (top >> (bits % 4)) == 0;
}

// Statements are appended to out as they are accepted, so after a failure it still holds those
// before the bad one. The error text describes the first fault only.
bool parse_svf(const std::string& text, std::vector<SVF_STATEMENT>* out, std::string* error)
{
    std::string clean;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
    {
        // find returns npos, the largest value, for a marker that is absent. The minimum is
        // therefore the earlier marker, or npos when there is none, and then substr keeps the
        // whole line.
        const std::size_t comment = std::min(line.find('!'), line.find("//"));
        // The added space stands in for the line break, so the last word of one line does not run
        // into the first word of the next.
        clean += line.substr(0, comment) + " ";
    }
    static const std::set<std::string> states = {"RESET", "IDLE", "DRPAUSE", "IRPAUSE"};
    static const std::set<std::string> scans = {"SIR", "SDR", "HIR", "TIR", "HDR", "TDR"};
    std::size_t start = 0;
    // Comments are already gone, so a semicolon inside one cannot end a statement. When the loop
    // stops, start is just past the last semicolon, which the check at the end relies on.
    for (std::size_t semi; (semi = clean.find(';', start)) != std::string::npos; start = semi + 1)
    {
        std::string body = clean.substr(start, semi - start);
        SVF_STATEMENT st;
        std::size_t i = 0;
        // Holds the field name whose parenthesised value is expected next; a value with no name
        // before it is an error.
        std::string pending_key;
        while (i < body.size())
        {
            if (std::isspace(static_cast<unsigned char>(body[i])))
            {
                ++i;
                continue;
            }
            if (body[i] == '(')
            {
                const std::size_t close = body.find(')', i);
                // The comma operator stores the message first and then yields false as the return
                // value. The later error returns use the same form.
                if (close == std::string::npos || pending_key.empty())
                    return *error = "bad parentheses in: " + body, false;
                std::string hex;
                for (char c : body.substr(i + 1, close - i - 1))
                    if (!std::isspace(static_cast<unsigned char>(c)))
                        hex += c;
                st.fields[pending_key] = hex;
                pending_key.clear();
                i = close + 1;
                continue;
            }
            // A word also ends at an opening parenthesis, so TDI(FF) is read like TDI (FF). The
            // character at i is neither space nor parenthesis here, so the word has at least one
            // character and the outer loop moves on.
            std::size_t j = i;
            while (j < body.size() && !std::isspace(static_cast<unsigned char>(body[j])) && body[j] != '(')
                ++j;
            const std::string word = body.substr(i, j - i);
            if (st.command.empty())
                st.command = word;
            else if (word == "TDI" || word == "TDO" || word == "MASK" || word == "SMASK")
                pending_key = word;
            else
                st.words.push_back(word);
            i = j;
        }
        // Two semicolons with nothing but spaces between them end up here.
        if (st.command.empty())
            return *error = "empty statement", false;
        if (scans.count(st.command))
        {
            if (st.words.size() != 1)
                return *error = "scan without one length: " + body, false;
            const unsigned long bits = std::stoul(st.words[0]);
            // The field rule also covers header and trailer scans, not just SIR and SDR.
            for (const auto& [key, hex] : st.fields)
                if (!hex_fits(hex, bits))
                    return *error = key + " does not fit " + st.words[0] + " bits: " + body, false;
            // Only SIR and SDR of non-zero length must bring TDI; the header and trailer commands
            // pass without it.
            if ((st.command == "SIR" || st.command == "SDR") && bits > 0 && !st.fields.count("TDI"))
                return *error = "scan without TDI: " + body, false;
        }
        else if (st.command == "FREQUENCY")
        {
            if (st.words.size() != 2 || st.words[1] != "HZ" || std::stod(st.words[0]) <= 0)
                return *error = "bad FREQUENCY: " + body, false;
        }
        else if (st.command == "STATE" || st.command == "ENDIR" || st.command == "ENDDR")
        {
            // STATE may list a path of several states, each of which has to be one of the four
            // stable ones. The set is static, so the lambda can use it without a capture.
            if (st.words.empty() || !std::all_of(st.words.begin(), st.words.end(), [](const std::string& s) { return states.count(s); }))
                return *error = "bad state: " + body, false;
        }
        else if (st.command == "TRST")
        {
            if (st.words.size() != 1 || !std::set<std::string>{"ON", "OFF", "Z", "ABSENT"}.count(st.words[0]))
                return *error = "bad TRST: " + body, false;
        }
        else if (st.command == "RUNTEST")
        {
            // Only the short form with a count and a unit is accepted; a run state or a maximum
            // time would add words and fail. Zero is a valid count.
            if (st.words.size() != 2 || (st.words[1] != "TCK" && st.words[1] != "SEC") || std::stod(st.words[0]) < 0)
                return *error = "bad RUNTEST: " + body, false;
        }
        else
            return *error = "unknown command " + st.command, false;
        out->push_back(st);
    }
    // Each line left a trailing space in clean, so spaces are ignored; other characters mean a
    // statement without its semicolon.
    if (clean.find_first_not_of(' ', start) != std::string::npos)
        return *error = "text after the last statement", false;
    return true;
}

// Chain of three devices in which only the last has a file. The elements belong to owned, and
// chain holds plain pointers to them in the same order, in the form the writers take.
struct SMALL_CHAIN
{
    PGMTEST_TEMP_DIR dir;
    std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>> owned;
    std::vector<PGM_CHAIN_ELEMENT*> chain;
    // 37 bytes are 296 bits, enough for the 290 configuration bits; the last byte supplies just
    // two of them.
    std::vector<std::uint8_t> config = pgmtest_pattern_bytes(37, 3);

    SMALL_CHAIN()
    {
        // The file is written before the last add, which passes its path to create_chain_element.
        PGMTEST_PROGRAMMING_FILE sof = PGMTEST_PROGRAMMING_FILE::make(PGMIO_CONTAINER_SOF, "cw7a50", 0);
        sof.config = config;
        sof.config_bits = 290;
        sof.write(dir.file("top.sof"));
        add("ar5c10", PGM_OP_EXAMINE, "");
        add("PGM_DUMMY_PART", 0, "");
        add("cw7a50", PGM_OP_PROGRAM, dir.file("top.sof"));
    }

    // The position is the number of elements added so far, so it counts from zero, while the
    // exported text numbers devices from one. An element without a file skips
    // create_chain_element. A failed creation is reported but the element still joins the chain.
    void add(const char* device, unsigned ops, const std::string& file)
    {
        auto element = std::make_unique<PGM_CHAIN_ELEMENT>(ZOZ_EZIICE_INDEX::lookup_device(device));
        element->set_position(static_cast<unsigned>(owned.size()));
        element->set_operation_mask(ops);
        if (!file.empty())
        {
            element->set_path(FIO_PATH(file));
            EXPECT_TRUE(PGM_CHAIN_ELEMENT::create_chain_element(element.get(), false, nullptr, true,
                                                                PGMIO_SCHEME_DEFAULT, false, false, false));
        }
        // The raw pointer has to be taken before the move, which leaves element null. It stays
        // valid because moving a unique_ptr does not move the object it owns.
        chain.push_back(element.get());
        owned.push_back(std::move(element));
    }
};
}

TEST(PgmioSvf, WrittenFileParsesAsSvfAndCarriesTheChain)
{
    SMALL_CHAIN c;
    const PGMIO_SVF writer(5, true, 10000000, 2, false);
    ASSERT_TRUE(writer.create_output_file(&c.chain, "chain test\nsecond line", FIO_PATH(c.dir.file("out.svf"))));
    MEM_BYTES bytes;
    ASSERT_TRUE(fio_read_file(c.dir.file("out.svf"), &bytes));
    const std::string text(bytes.begin(), bytes.end());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The line break in the comment must give a second line with its own marker, or the rest would
    // be read as SVF statements.
    EXPECT_EQ(text.rfind("! chain test\n! second line\n", 0), 0u);

    std::vector<SVF_STATEMENT> statements;
    std::string error;
    ASSERT_TRUE(parse_svf(text, &statements, &error)) << error;
    // Checked in the raw text because the parser accepts any positive frequency.
    EXPECT_NE(text.find("FREQUENCY 1.00E+07 HZ;"), std::string::npos);

    // Device 1 (nearest TDI): two TAPs after it form the header; its IDCODE is checked under its mask.
    const auto first_hir = std::find_if(statements.begin(), statements.end(), [](const SVF_STATEMENT& s) { return s.command == "HIR"; });
    ASSERT_NE(first_hir, statements.end());
    // Twenty bits cover the instruction registers of the two other devices. Five F digits are
    // twenty ones, and an instruction of all ones is BYPASS in JTAG.
    EXPECT_EQ(first_hir->words[0], "20");
    EXPECT_EQ(first_hir->fields.at("TDI"), "FFFFF");
    const auto idcheck = std::find_if(statements.begin(), statements.end(),
                                      [](const SVF_STATEMENT& s) { return s.command == "SDR" && s.fields.count("TDO"); });
    ASSERT_NE(idcheck, statements.end());
    EXPECT_EQ(idcheck->fields.at("TDO"), "020B10DD");
    // The zero top digit leaves the four version bits of the IDCODE uncompared, so a different
    // silicon revision still matches.
    EXPECT_EQ(idcheck->fields.at("MASK"), "0FFFFFFF");

    // Device 3: the configuration data goes out whole, last bit first in the text.
    const auto config = std::find_if(statements.begin(), statements.end(),
                                     [](const SVF_STATEMENT& s) { return s.command == "SDR" && s.words[0] == "290"; });
    ASSERT_NE(config, statements.end());
    std::string expected;
    // Builds the 73 hex digits from the top down, taking bit n from byte n / 8 with the lowest bit
    // first. The first digit covers bits 288 to 291; 290 and 291 are past the end and count as
    // zero, so it holds bits 289 and 288 in its low half.
    for (int bit = 288; bit >= 0; bit -= 4)
    {
        unsigned digit = 0;
        for (int k = 3; k >= 0; --k)
            if (bit + k < 290)
                digit = digit << 1 | ((c.config[(bit + k) / 8] >> ((bit + k) % 8)) & 1u);
            else
                digit <<= 1;
        expected += "0123456789ABCDEF"[digit];
    }
    EXPECT_EQ(config->fields.at("TDI"), expected);
    EXPECT_NE(text.find("RUNTEST 2.00E-03 SEC;"), std::string::npos);
}

// The writer must refuse an empty chain with exactly one message. The recorder is created before
// the call so that it is in place when the message comes.
TEST(PgmioSvf, EmptyChainIsRefused)
{
    PGMTEST_TEMP_DIR dir;
    std::vector<PGM_CHAIN_ELEMENT*> chain;
    PGMTEST_MESSAGE_RECORDER messages;
    EXPECT_FALSE(PGMIO_SVF(0, false, 1000000, 0, false).create_output_file(&chain, "", FIO_PATH(dir.file("x.svf"))));
    EXPECT_EQ(messages.records.size(), 1u);
}

TEST(PgmioJam, WrittenProgramIsWellFormedStapl)
{
    SMALL_CHAIN c;
    const PGMIO_JAM writer;
    ASSERT_TRUE(writer.create_output_file(&c.chain, FIO_PATH(c.dir.file("out.jam")), false));
    MEM_BYTES bytes;
    ASSERT_TRUE(fio_read_file(c.dir.file("out.jam"), &bytes));
    const std::string text(bytes.begin(), bytes.end());

    // Statements end with ';', blocks are balanced, actions name procedures that exist.
    int procedures = 0, data_blocks = 0;
    // Filled over the whole text before the actions are looked at, so an action may stand ahead of
    // the procedure it names.
    std::set<std::string> defined;
    std::istringstream statements(text);
    std::string statement;
    while (std::getline(statements, statement, ';'))
    {
        std::istringstream words(statement);
        std::string first, second;
        words >> first >> second;
        if (first == "PROCEDURE")
            ++procedures, defined.insert(second);
        if (first == "ENDPROC")
            --procedures;
        if (first == "DATA")
            ++data_blocks;
        if (first == "ENDDATA")
            --data_blocks;
        // Checked after each statement, so a nested PROCEDURE or an ENDPROC without a start fails
        // where it occurs. DATA blocks are only compared as a total at the end.
        EXPECT_TRUE(procedures == 0 || procedures == 1) << statement;
    }
    EXPECT_EQ(procedures, 0);
    EXPECT_EQ(data_blocks, 0);
    EXPECT_EQ(text.find_last_not_of(" \n"), text.rfind(';'));
    int actions = 0;
    for (std::size_t at = text.find("ACTION "); at != std::string::npos; at = text.find("ACTION ", at + 1), ++actions)
    {
        const std::size_t eq = text.find(" = ", at);
        const std::size_t semi = text.find(';', at);
        // An action without an equals sign gives npos or a position in a later statement, and both
        // fail here. This keeps the length passed to substr below from wrapping around.
        ASSERT_TRUE(eq < semi) << text.substr(at, 40);
        // The name starts three characters after eq, past the separator, and runs up to the
        // semicolon.
        EXPECT_TRUE(defined.count(text.substr(eq + 3, semi - eq - 3))) << text.substr(at, semi - at);
    }
    EXPECT_EQ(actions, 2);
    // The suffix 3 is the one-based place in the chain. The array has 290 elements, so the full
    // scan runs from index 289 down to 0.
    EXPECT_NE(text.find("BOOLEAN CONFIG_DATA_3[290] = $"), std::string::npos);
    EXPECT_NE(text.find("DRSCAN 290, CONFIG_DATA_3[289..0];"), std::string::npos);

    PGMTEST_MESSAGE_RECORDER messages;
    // The same chain that was just written is refused when the last argument is true, so the
    // refusal comes from that argument or the new file name and not from the devices.
    EXPECT_FALSE(writer.create_output_file(&c.chain, FIO_PATH(c.dir.file("out.jbc")), true));
    EXPECT_EQ(messages.records.size(), 1u);
}
