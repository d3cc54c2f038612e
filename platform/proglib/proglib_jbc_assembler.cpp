/*
 * Turns a text listing into a binary byte-code file in two steps: a pass over the lines that
 * collects declarations, labels and instructions, then a layout that resolves operands and joins
 * the sections behind a header. Labels can be used before they are defined because an
 * instruction's length depends on its code alone, so addresses are known before operands are
 * looked up. Names, notes and quoted operands share one string table, which is placed only after
 * every other section has added its text. The finished file gets its CRC from seal, which also
 * works on a file built elsewhere. Errors travel as exceptions, and one form of assemble turns
 * them into a message.
 */
#include "platform/proglib/proglib_jbc_assembler.h"

#include "platform/proglib/proglib_jbi.h"

#include <cctype>
#include <map>
#include <sstream>
#include <stdexcept>

namespace pgmio_jbc
{
namespace
{
// The top two bits of a code are its operand count, and each operand takes four bytes: DSS 0x15
// has none, PSHL 0x40 one, DSC 0x82 two and CMPA 0xC0 three. The assembler relies on this for
// checking operands and for sizes, so a new entry must keep to it.
struct MNEMONIC
{
    const char* name;
    unsigned char code;
};

// The byte-code form's instruction numbers.
constexpr MNEMONIC MNEMONICS[] = {
    {"NOP", 0x00},  {"DUP", 0x01},  {"SWP", 0x02},  {"ADD", 0x03},  {"SUB", 0x04},  {"MULT", 0x05},
    {"DIV", 0x06},  {"MOD", 0x07},  {"SHL", 0x08},  {"SHR", 0x09},  {"NOT", 0x0A},  {"AND", 0x0B},
    {"OR", 0x0C},   {"XOR", 0x0D},  {"INV", 0x0E},  {"GT", 0x0F},   {"LT", 0x10},   {"RET", 0x11},
    {"CMPS", 0x12}, {"PINT", 0x13}, {"PRNT", 0x14}, {"DSS", 0x15},  {"DSSC", 0x16}, {"ISS", 0x17},
    {"ISSC", 0x18}, {"DPR", 0x1C},  {"DPRL", 0x1D}, {"DPO", 0x1E},  {"DPOL", 0x1F}, {"IPR", 0x20},
    {"IPRL", 0x21}, {"IPO", 0x22},  {"IPOL", 0x23}, {"PCHR", 0x24}, {"EXIT", 0x25}, {"EQU", 0x26},
    {"POPT", 0x27}, {"ABS", 0x2C},  {"BCH0", 0x2D}, {"PSH0", 0x2F}, {"PSHL", 0x40}, {"PSHV", 0x41},
    {"JMP", 0x42},  {"CALL", 0x43}, {"NEXT", 0x44}, {"PSTR", 0x45}, {"SINT", 0x47}, {"ST", 0x48},
    {"ISTP", 0x49}, {"DSTP", 0x4A}, {"SWPN", 0x4B}, {"DUPN", 0x4C}, {"POPV", 0x4D}, {"POPE", 0x4E},
    {"POPA", 0x4F}, {"JMPZ", 0x50}, {"DS", 0x51},   {"IS", 0x52},   {"DPRA", 0x53}, {"DPOA", 0x54},
    {"IPRA", 0x55}, {"IPOA", 0x56}, {"EXPT", 0x57}, {"PSHE", 0x58}, {"PSHA", 0x59}, {"DYNA", 0x5A},
    {"EXPV", 0x5C}, {"COPY", 0x80}, {"REVA", 0x81}, {"DSC", 0x82},  {"ISC", 0x83},  {"WAIT", 0x84},
    {"CMPA", 0xC0},
};

// IEEE 1149.1 TAP states in the byte code's numbering.
constexpr const char* STATES[] = {"RESET",  "IDLE",    "DRSELECT", "DRCAPTURE", "DRSHIFT", "DREXIT1",
                                  "DRPAUSE", "DREXIT2", "DRUPDATE", "IRSELECT",  "IRCAPTURE", "IRSHIFT",
                                  "IREXIT1", "IRPAUSE", "IREXIT2",  "IRUPDATE"};

// Being noreturn, it lets value-returning callers such as operand end in a call of it without a
// return statement.
[[noreturn]] void fail(unsigned line, const std::string& what)
{
    throw std::runtime_error("listing line " + std::to_string(line) + ": " + what);
}

// Splits a line into words; a "quoted string" is one word, kept with its quotes.
std::vector<std::string> words_of(const std::string& line, unsigned number)
{
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < line.size())
    {
        // A comma separates like a blank, so "= 1, 2" and "= 1 2" give the same words.
        if (std::isspace(static_cast<unsigned char>(line[i])) || line[i] == ',')
        {
            ++i;
            continue;
        }
        // A semicolon starts a comment that runs to the end of the line, also when it directly
        // follows a word; within quotes it is ordinary text.
        if (line[i] == ';')
            break;
        std::size_t end = i + 1;
        if (line[i] == '"')
        {
            end = line.find('"', i + 1);
            if (end == std::string::npos)
                fail(number, "unterminated string");
            // Steps past the closing quote so that the word keeps both quotes; unquote and operand
            // recognise a string by them.
            ++end;
        }
        else
        {
            while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end])) && line[end] != ',' &&
                   line[end] != ';')
                ++end;
        }
        words.push_back(line.substr(i, end - i));
        i = end;
    }
    return words;
}

// Base 0 lets the prefix choose the base: "0x10" is 16, "010" is 8 and "-1" is negative. Returns
// false for text that is no number, has trailing characters or overflows 64 bits. The value may
// already be written when trailing characters make it return false, so callers use it only on
// success.
bool parse_number(const std::string& text, std::int64_t* value)
{
    if (text.empty())
        return false;
    std::size_t used = 0;
    try
    {
        *value = std::stoll(text, &used, 0);
    }
    catch (const std::exception&)
    {
        return false;
    }
    // Without this test "12ab" would pass as 12.
    return used == text.size();
}

// "0x..." as bits of an n-bit Boolean array: the last digit holds bits 0..3.
std::vector<unsigned char> hex_bits(const std::string& text, std::uint64_t n_bits, unsigned line)
{
    if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
        fail(line, "Boolean data must be hexadecimal: " + text);
    // Rounded up to whole bytes; digits the text leaves out stay 0 bits.
    std::vector<unsigned char> bytes((n_bits + 7) / 8, 0);
    std::uint64_t bit = 0;
    // Walks from the last digit back to the one after "0x". For a 5-bit array "0x1F" gives bits
    // 0..3 from F and bit 4 from 1, so the byte is 0x1F.
    for (std::size_t i = text.size(); i-- > 2;)
    {
        const char c = text[i];
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            fail(line, "not a hexadecimal digit: " + text);
        const unsigned digit = static_cast<unsigned>(std::stoul(std::string(1, c), nullptr, 16));
        for (unsigned k = 0; k < 4; ++k, ++bit)
            if ((digit >> k) & 1u)
            {
                // Only a set bit beyond the end is an error, so leading zeros may pad the text:
                // "0x2F" fails for 5 bits, "0x0F" does not.
                if (bit >= n_bits)
                    fail(line, "data longer than the array");
                bytes[bit / 8] |= static_cast<unsigned char>(1u << (bit % 8));
            }
    }
    return bytes;
}

// A scalar or array as its record in the symbol section will hold it. An operand naming it becomes
// its index in declaration order.
struct SYMBOL
{
    std::string name;
    // Bit flags: 0x02 data is compressed, 0x04 has an initial value, 0x08 is an array, 0x10 has
    // integer elements.
    unsigned char attribute = 0;
    // A scalar's initial value; for an array with data, layout replaces it with the offset of that
    // data in the data section.
    std::uint32_t value = 0;
    // Counts elements, so bits for a Boolean array, and stays the uncompressed size when the data
    // is compressed; 0 for a scalar.
    std::uint32_t size = 0;
    std::vector<unsigned char> data;   // initial array data as stored
};

// The attribute is 0 for a plain procedure, 1 for OPTIONAL and 2 for RECOMMENDED.
struct PROCEDURE
{
    std::string name;
    unsigned char attribute = 0;
    std::string label;   // the label of its first instruction
};

// Procedures are kept by name and looked up in layout, so an action may stand before the
// procedures it lists.
struct ACTION
{
    std::string name;
    std::vector<std::string> procedures;
};

// Either literal bytes or a mnemonic's code with its operands still as text. A non-empty raw
// decides, and code and operands are then ignored.
struct INSTRUCTION
{
    unsigned line;
    std::vector<unsigned char> raw;       // BYTES
    unsigned char code = 0;
    std::vector<std::string> operands;
};

// Collects state for one listing and never clears it, so each listing needs a fresh object, as
// both assemble functions create.
class ASSEMBLER
{
public:
    std::vector<unsigned char> run(const std::string& listing)
    {
        std::istringstream in(listing);
        std::string text;
        unsigned number = 0;
        while (std::getline(in, text))
        {
            ++number;
            statement(words_of(text, number), number);
        }
        return layout();
    }

private:
    // A directive with the wrong number of words can miss its branch and reach instruction, where
    // its name is rejected as an unknown mnemonic.
    void statement(const std::vector<std::string>& w, unsigned line)
    {
        if (w.empty())
            return;
        const std::string& head = w[0];
        if (head.back() == ':' && w.size() == 1)
        {
            // A label is the offset of the next instruction from the start of the code section,
            // not of the file. A repeated label takes the later place.
            m_labels[head.substr(0, head.size() - 1)] = code_size();
            return;
        }
        if (head == "FORMAT" && w.size() == 2)
            m_format = w[1] == "1" ? 1 : 2;
        else if (head == "NOTE" && w.size() == 3)
            m_notes.emplace_back(w[1], unquote(w[2], line));
        else if (head == "SCALAR")
            scalar(w, line);
        else if (head == "BOOLEAN" || head == "INTEGER")
            array(w, line);
        else if (head == "ACTION" && w.size() >= 2)
            m_actions.push_back({w[1], std::vector<std::string>(w.begin() + 2, w.end())});
        else if (head == "PROCEDURE" && (w.size() == 2 || w.size() == 3))
            procedure(w, line);
        else if (head == "BYTES")
            raw_bytes(w, line);
        else
            instruction(w, line);
    }

    static std::string unquote(const std::string& word, unsigned line)
    {
        if (word.size() < 2 || word.front() != '"' || word.back() != '"')
            fail(line, "expected a quoted string: " + word);
        return word.substr(1, word.size() - 2);
    }

    void scalar(const std::vector<std::string>& w, unsigned line)
    {
        SYMBOL s;
        s.name = w.at(1);
        if (w.size() == 4 && w[2] == "=")
        {
            std::int64_t value = 0;
            if (!parse_number(w[3], &value))
                fail(line, "bad value " + w[3]);
            s.value = static_cast<std::uint32_t>(value);
            // Marks the value as given; "SCALAR X" alone keeps 0 for both the value and this flag.
            s.attribute = 0x04;
        }
        else if (w.size() != 2)
        {
            fail(line, "SCALAR name [= value]");
        }
        add_symbol(s);
    }

    void array(const std::vector<std::string>& w, unsigned line)
    {
        const bool integers = w[0] == "INTEGER";
        if (w.size() < 2)
            fail(line, "array without a name");
        const std::string& declared = w[1];
        const std::size_t open = declared.find('[');
        std::int64_t size = 0;
        // In "D1[640]" the bracket is at 2 and the word has 7 characters, so the 3 characters from
        // 3 on, "640", are the size. The declaration must be one word, without blanks inside the
        // brackets.
        if (open == std::string::npos || declared.back() != ']' ||
            !parse_number(declared.substr(open + 1, declared.size() - open - 2), &size))
            fail(line, "expected NAME[size]");
        SYMBOL s;
        s.name = declared.substr(0, open);
        s.size = static_cast<std::uint32_t>(size);
        s.attribute = static_cast<unsigned char>(0x08 | (integers ? 0x10 : 0));
        std::size_t next = 2;
        const bool compressed = next < w.size() && w[next] == "COMPRESSED";
        if (compressed)
            ++next;
        // An array without data keeps flag 0x04 clear and adds nothing to the data section.
        if (next < w.size())
        {
            if (w[next] != "=" || next + 1 >= w.size())
                fail(line, "expected = data");
            s.attribute |= 0x04;
            if (integers)
            {
                for (std::size_t i = next + 1; i < w.size(); ++i)
                {
                    std::int64_t value = 0;
                    if (!parse_number(w[i], &value))
                        fail(line, "bad value " + w[i]);
                    // Each integer is stored as four bytes, high byte first: 258 becomes 00 01 02
                    // with another 00 in front.
                    for (int k = 3; k >= 0; --k)
                        s.data.push_back(static_cast<unsigned char>(static_cast<std::uint32_t>(value) >> (8 * k)));
                }
                // There is no filling up: the listing must give exactly as many integers as the
                // array declares.
                if (s.data.size() != 4 * std::size_t(s.size))
                    fail(line, "wrong number of integers");
            }
            else
            {
                s.data = hex_bits(w.at(next + 1), s.size, line);
                if (compressed)
                {
                    // Packing into bits comes first, since compression works on whole bytes; a
                    // reader needs flag 0x02 to know that it must expand them.
                    s.data = compress(s.data);
                    s.attribute |= 0x02;
                }
            }
        }
        add_symbol(s);
    }

    void add_symbol(const SYMBOL& s)
    {
        // The index is taken before the push, so it is the new symbol's position. When a name is
        // declared twice both records stay, and operands refer to the later one.
        m_symbol_index[s.name] = static_cast<std::uint32_t>(m_symbols.size());
        m_symbols.push_back(s);
    }

    void procedure(const std::vector<std::string>& w, unsigned line)
    {
        PROCEDURE p;
        p.name = w[1];
        if (w.size() == 3)
        {
            if (w[2] == "OPTIONAL")
                p.attribute = 1;
            else if (w[2] == "RECOMMENDED")
                p.attribute = 2;
            else
                fail(line, "procedure kind " + w[2]);
        }
        // The blank in this key keeps it apart from the listing's own labels, which are single
        // words and cannot contain one. A label and a procedure can thus share a name.
        p.label = "procedure " + p.name;
        m_labels[p.label] = code_size();
        m_procedure_index[p.name] = static_cast<std::uint32_t>(m_procedures.size());
        m_procedures.push_back(p);
    }

    void raw_bytes(const std::vector<std::string>& w, unsigned line)
    {
        INSTRUCTION i{line, {}, 0, {}};
        for (std::size_t k = 1; k < w.size(); ++k)
        {
            std::int64_t value = 0;
            if (!parse_number(w[k], &value) || value < 0 || value > 255)
                fail(line, "bad byte " + w[k]);
            i.raw.push_back(static_cast<unsigned char>(value));
        }
        m_code.push_back(i);
    }

    void instruction(const std::vector<std::string>& w, unsigned line)
    {
        INSTRUCTION i{line, {}, opcode(w[0]), std::vector<std::string>(w.begin() + 1, w.end())};
        // For example PSHL, 0x40, gives 1 and must have one operand. Checking here keeps the bytes
        // layout writes equal to what code_size counted.
        if (i.operands.size() != unsigned(i.code >> 6))
            fail(line, w[0] + " takes " + std::to_string(i.code >> 6) + " operands");
        m_code.push_back(i);
    }

    // Adds up everything collected so far: one byte for a code plus four per operand, so CMPA
    // takes 13. It must match what layout emits byte for byte, or every later label would point to
    // the wrong place.
    std::uint32_t code_size() const
    {
        std::uint32_t size = 0;
        for (const INSTRUCTION& i : m_code)
            size += static_cast<std::uint32_t>(i.raw.empty() ? 1 + 4 * (i.code >> 6) : i.raw.size());
        return size;
    }

    // Equal texts share one entry, ended by a zero byte. The result is an offset from the start of
    // the string table, so it stays valid wherever the table is placed.
    std::uint32_t string_offset(const std::string& text)
    {
        auto found = m_string_offsets.find(text);
        if (found != m_string_offsets.end())
            return found->second;
        const auto offset = static_cast<std::uint32_t>(m_strings.size());
        m_strings.insert(m_strings.end(), text.begin(), text.end());
        m_strings.push_back(0);
        m_string_offsets[text] = offset;
        return offset;
    }

    // The order of the tests settles clashes: a symbol hides a label of the same name, and both
    // hide a TAP state. A symbol gives its index, a label its code offset, a string its table
    // offset and a state its number, such as 1 for IDLE.
    std::uint32_t operand(const std::string& word, unsigned line)
    {
        std::int64_t value = 0;
        if (parse_number(word, &value))
            return static_cast<std::uint32_t>(value);
        if (word.front() == '"')
            return string_offset(unquote(word, line));
        if (auto s = m_symbol_index.find(word); s != m_symbol_index.end())
            return s->second;
        if (auto l = m_labels.find(word); l != m_labels.end())
            return l->second;
        for (std::uint32_t i = 0; i < 16; ++i)
            if (word == STATES[i])
                return i;
        fail(line, "unknown operand " + word);
    }

    std::uint32_t procedure_index(const std::string& name) const
    {
        auto found = m_procedure_index.find(name);
        if (found == m_procedure_index.end())
            throw std::runtime_error("unknown procedure " + name);
        return found->second;
    }

    // Resolves and writes out everything the statements collected. It also stores data offsets in
    // the symbols and adds strings, so it is meant to run once, after the last line.
    std::vector<unsigned char> layout()
    {
        // Code first, so that its strings join the table.
        std::vector<unsigned char> code;
        for (const INSTRUCTION& i : m_code)
        {
            if (!i.raw.empty())
            {
                code.insert(code.end(), i.raw.begin(), i.raw.end());
                continue;
            }
            code.push_back(i.code);
            for (const std::string& word : i.operands)
                append_word(code, operand(word, i.line));
        }
        // Every procedure's next link follows the order of the first action that names it.
        std::vector<std::uint32_t> next(m_procedures.size(), 0xFFFFFFFF);
        // For "ACTION A P Q" this sets P's link to Q's index. The last procedure of an action sets
        // none, so 0xFFFFFFFF remains unless another action continues from it. When actions give a
        // procedure different successors, the later action's link stands.
        for (const ACTION& a : m_actions)
            for (std::size_t k = 0; k + 1 < a.procedures.size(); ++k)
                next[procedure_index(a.procedures[k])] = procedure_index(a.procedures[k + 1]);

        std::vector<unsigned char> notes, actions, procedures, symbols, data;
        for (const auto& [key, value] : m_notes)
        {
            append_word(notes, string_offset(key));
            append_word(notes, string_offset(value));
        }
        for (const ACTION& a : m_actions)
        {
            append_word(actions, string_offset(a.name));
            append_word(actions, 0);
            // An action stores only its first procedure; the rest are reached through the next
            // links.
            append_word(actions, a.procedures.empty() ? 0xFFFFFFFF : procedure_index(a.procedures.front()));
        }
        for (std::size_t k = 0; k < m_procedures.size(); ++k)
        {
            append_word(procedures, string_offset(m_procedures[k].name));
            append_word(procedures, next[k]);
            procedures.push_back(m_procedures[k].attribute);
            append_word(procedures, m_labels.at(m_procedures[k].label));
        }
        for (SYMBOL& s : m_symbols)
        {
            // The offset is taken before the bytes are appended, so it points at this array's
            // first byte. Scalars have no data and keep their own value.
            if (!s.data.empty())
            {
                s.value = static_cast<std::uint32_t>(data.size());
                data.insert(data.end(), s.data.begin(), s.data.end());
            }
            symbols.push_back(s.attribute);
            const std::uint32_t name = string_offset(s.name);
            // The name offset has two bytes in format 1 and four in format 2, which makes a symbol
            // record 11 or 13 bytes long.
            if (m_format == 1)
            {
                symbols.push_back(static_cast<unsigned char>(name >> 8));
                symbols.push_back(static_cast<unsigned char>(name));
            }
            else
            {
                append_word(symbols, name);
            }
            append_word(symbols, s.value);
            append_word(symbols, s.size);
        }

        // The format 2 header has two more words in front, hence 8 * v, and two more among the
        // counts, hence 16 * v. The symbol offset is thus at 16 or 24 and the symbol count at 48
        // or 64.
        const unsigned v = m_format - 1;
        std::vector<unsigned char> file(m_format == 1 ? 52 : 68, 0);
        put_word(file, 0, m_format == 1 ? 0x4A414D00 : 0x4A414D01);
        // Appends a section and returns where it starts in the file. It may reallocate the vector,
        // which is harmless because put_word gets the vector itself and indexes it only after the
        // section is in.
        const auto place = [&file](const std::vector<unsigned char>& part) {
            const auto offset = static_cast<std::uint32_t>(file.size());
            file.insert(file.end(), part.begin(), part.end());
            return offset;
        };
        // Placed only now, when code, notes, actions, procedures and symbols have all added their
        // strings; text added after this would be missing from the file.
        put_word(file, 4 + 8 * v, place(m_strings));
        put_word(file, 8 + 8 * v, place(notes));
        // Only format 2 has these sections and their header words.
        if (m_format == 2)
        {
            put_word(file, 4, place(actions));
            put_word(file, 8, place(procedures));
            put_word(file, 40 + 8 * v, static_cast<std::uint32_t>(m_actions.size()));
            put_word(file, 44 + 8 * v, static_cast<std::uint32_t>(m_procedures.size()));
        }
        put_word(file, 16 + 8 * v, place(symbols));
        put_word(file, 20 + 8 * v, place(data));
        put_word(file, 24 + 8 * v, place(code));
        // The end of the code, where the CRC belongs; no bytes exist there yet.
        put_word(file, 28 + 8 * v, static_cast<std::uint32_t>(file.size()));
        put_word(file, 44 + 16 * v, static_cast<std::uint32_t>(m_notes.size()));
        put_word(file, 48 + 16 * v, static_cast<std::uint32_t>(m_symbols.size()));
        // Must come last, because the CRC depends on the finished header and sections.
        seal(file);
        return file;
    }

    static void append_word(std::vector<unsigned char>& out, std::uint32_t value)
    {
        for (int k = 3; k >= 0; --k)
            out.push_back(static_cast<unsigned char>(value >> (8 * k)));
    }

    unsigned m_format = 2;
    std::vector<std::pair<std::string, std::string>> m_notes;
    std::vector<SYMBOL> m_symbols;
    std::map<std::string, std::uint32_t> m_symbol_index;
    std::vector<ACTION> m_actions;
    std::vector<PROCEDURE> m_procedures;
    std::map<std::string, std::uint32_t> m_procedure_index;
    std::map<std::string, std::uint32_t> m_labels;
    std::vector<INSTRUCTION> m_code;
    std::vector<unsigned char> m_strings;
    std::map<std::string, std::uint32_t> m_string_offsets;
};

// Writes a bit stream least significant bit first.
class BIT_WRITER
{
public:
    void put(std::uint64_t value, unsigned bits)
    {
        // The bit position runs on across calls, so fields are packed without gaps and may
        // straddle bytes. A new zero byte starts at each multiple of 8, which leaves the unused
        // high bits of the last byte 0.
        for (unsigned i = 0; i < bits; ++i, ++m_bit)
        {
            if (m_bit % 8 == 0)
                m_bytes.push_back(0);
            if ((value >> i) & 1u)
                m_bytes.back() |= static_cast<unsigned char>(1u << (m_bit % 8));
        }
    }
    std::vector<unsigned char>& bytes() { return m_bytes; }

private:
    std::vector<unsigned char> m_bytes;
    std::uint64_t m_bit = 0;
};

// The width of n in binary, at least 1: 0 and 1 give 1, 255 gives 8, 256 gives 9. The limit of 64
// prevents a shift by the full width, which C++ leaves undefined.
unsigned bits_required(std::uint64_t n)
{
    unsigned bits = 1;
    while (bits < 64 && (n >> bits) != 0)
        ++bits;
    return bits;
}
} // namespace

// Lets a fault in the listing reach the caller as an exception.
std::vector<unsigned char> assemble(const std::string& listing) { return ASSEMBLER().run(listing); }

// On failure the file is left as it was and fault gets the message; on success fault is not
// touched. Catching std::exception also covers the out_of_range that the at() calls throw.
bool assemble(const std::string& listing, std::vector<unsigned char>* file, std::string* fault)
{
    try
    {
        *file = ASSEMBLER().run(listing);
        return true;
    }
    catch (const std::exception& error)
    {
        *fault = error.what();
        return false;
    }
}

// Data whose format is not recognised is left unchanged.
void seal(std::vector<unsigned char>& file)
{
    using JBI = PGMIO_JBI_JTAG;
    const unsigned format = JBI::jbi_format(file.data(), file.size());
    if (format == 0)
        return;
    const unsigned word = JBI::crc_word_offset(format);
    std::uint64_t crc_at = get_word(file, word);
    // A CRC position inside the header, or without two bytes left behind it, is replaced by the
    // end of the file, and two bytes are added there. A usable position is kept, so sealing an
    // edited file again overwrites its CRC and does not make it longer.
    if (crc_at < JBI::header_size(format) || crc_at + 2 > file.size())
    {
        crc_at = file.size();
        // The header word and the new length are settled before the CRC is computed, so that it is
        // taken over the final file.
        put_word(file, word, static_cast<std::uint32_t>(crc_at));
        file.resize(file.size() + 2);
    }
    const std::uint16_t crc = JBI::jbi_file_crc(file.data(), file.size(), crc_at);
    file[crc_at] = static_cast<unsigned char>(crc >> 8);
    file[crc_at + 1] = static_cast<unsigned char>(crc);
}

// The result is the original length in four bytes, high byte first, then a bit stream. Ten bytes
// of 0xFF become a literal (9 bits) and a match of offset 1 and length 9 (1 + 1 + 8 bits): 19 bits
// in 3 bytes, 7 with the length.
std::vector<unsigned char> compress(const std::vector<unsigned char>& bytes)
{
    // Greedy: the longest earlier match within a small window, else a literal.
    constexpr std::size_t WINDOW = 256;
    BIT_WRITER out;
    std::size_t i = 0;
    while (i < bytes.size())
    {
        std::size_t best_length = 0;
        std::size_t best_offset = 0;
        for (std::size_t offset = 1; offset <= i && offset <= WINDOW; ++offset)
        {
            std::size_t length = 0;
            // The match may run past i into bytes it produces itself, which is how offset 1
            // repeats a single byte. The limit of 255 keeps the length within its 8 bits.
            while (length < 255 && i + length < bytes.size() && bytes[i + length] == bytes[i + length - offset])
                ++length;
            // Strictly greater, so among equal lengths the nearest match wins.
            if (length > best_length)
            {
                best_length = length;
                best_offset = offset;
            }
        }
        // A literal costs 9 bits and a match 9 plus the offset's width, so a match of one or two
        // bytes would gain little or nothing.
        if (best_length >= 3)
        {
            out.put(1, 1);
            // The offset's width follows from the number of bytes already produced, which a reader
            // knows too, so it is not stored. Offsets never exceed i and therefore fit: at i = 300
            // the field has 9 bits.
            out.put(best_offset, bits_required(i));
            out.put(best_length, 8);
            i += best_length;
        }
        else
        {
            out.put(0, 1);
            out.put(bytes[i], 8);
            ++i;
        }
    }
    std::vector<unsigned char> result(4);
    for (int k = 0; k < 4; ++k)
        result[std::size_t(k)] = static_cast<unsigned char>(bytes.size() >> (8 * (3 - k)));
    result.insert(result.end(), out.bytes().begin(), out.bytes().end());
    return result;
}

// The match is exact, including case. The exception carries no line number, unlike those from
// fail.
unsigned char opcode(const std::string& mnemonic)
{
    for (const MNEMONIC& m : MNEMONICS)
        if (mnemonic == m.name)
            return m.code;
    throw std::runtime_error("unknown mnemonic " + mnemonic);
}

// Words are stored high byte first: 00 00 01 02 reads as 258. Access through at() makes an offset
// past the end throw.
std::uint32_t get_word(const std::vector<unsigned char>& file, std::size_t offset)
{
    return std::uint32_t(file.at(offset)) << 24 | std::uint32_t(file.at(offset + 1)) << 16 |
           std::uint32_t(file.at(offset + 2)) << 8 | file.at(offset + 3);
}

// Overwrites four existing bytes, high byte first, and never extends the file; a word reaching
// past the end throws, possibly after its first bytes are written.
void put_word(std::vector<unsigned char>& file, std::size_t offset, std::uint32_t value)
{
    for (int k = 0; k < 4; ++k)
        file.at(offset + std::size_t(k)) = static_cast<unsigned char>(value >> (8 * (3 - k)));
}
} // namespace pgmio_jbc
