/*
 * Turns a chain description, a line-based text, into chain elements and back. Reading goes from
 * read or parse_text through parse_text_in to a PARSER, which takes the header line first and then
 * one mode, value or device statement per line; a device line is collected, resolved to a device,
 * and optionally checked against the files it names. The caller receives the elements only after
 * the whole text has parsed. Writing goes through format_text, which emits the same statements,
 * and one table of setup keys serves both directions so that they stay in step.
 */
#include "platform/proglib/proglib_cdf.h"

#include "platform/devdb/devdb_key_registers.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/proglib/proglib_ekp_file.h"
#include "platform/proglib/proglib_messages.h"
#include "platform/proglib/proglib_scan_plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string_view>
#include <strings.h>
#include <system_error>

namespace
{
// The header line is these two words, "PGMCDF 1". format_text writes it, and run refuses a text
// whose first statement differs from it or has another version.
constexpr const char* k_magic = "PGMCDF";
constexpr int k_version = 1;
// The IR lengths a device may be given: the lengths a TAP can have.
constexpr unsigned long k_min_ir_length = PGM_IR_LENGTH_LEAST;
constexpr unsigned long k_max_ir_length = PGM_IR_LENGTH_MOST;
// The most positions a chain may have: the JTAG server scans no more TAPs on a cable.
constexpr std::size_t k_max_positions = 64;
// The operation bit that holds a device's pins at its I/O pin states (the ips= file) while it is
// programmed in system.
constexpr unsigned k_hold_pins_operation = 0x40;
// Every operation bit there is; a mask with another bit asks for an operation that does not exist.
constexpr unsigned long k_operation_bits = 0xFF;
// The operations that read a further file (the others write it, or need none).
constexpr unsigned k_reading_operations = PGM_OP_PROGRAM | PGM_OP_VERIFY;
// An SDM device's debug trace: written to the line's file=.
constexpr unsigned k_debug_trace_operation = 0x1000;

// One row serves both directions: mode_name finds the word to write, and mode_of_name finds the
// mode for a word read. A mode without a row here can be neither written nor read.
struct MODE_ROW
{
    PGM_PROGRAMMING_MODE mode;
    const char* name;
};

constexpr MODE_ROW k_modes[] = {
    {PGM_MODE_PASSIVE_SERIAL, "PS"},
    {PGM_MODE_JTAG_SOCKET, "JTAG_SOCKET"},
    {PGM_MODE_JTAG, "JTAG"},
    {PGM_MODE_ACTIVE_SERIAL, "AS"},
};

// A device the description gives with its ir=: one known to the chain by its IR length alone, and
// the dummy part of a length other than the catalogue's.
bool given_by_ir_length(const ZOZ_EZIICE& device)
{
    // The pointers are compared, not the names: a dummy part of another length carries a name that
    // looks up to a different object, so the name alone would not lead back to this one and its
    // length has to be written too.
    return device.is_user_device() ||
           (device.get_device_enum() == DEV_DEVICE_DUMMY_PART && ZOZ_EZIICE_INDEX::lookup_device(device.get_name()) != &device);
}

// One line split into words; a quoted part of a word keeps its blanks.
bool split_words(std::string_view line, std::vector<std::string>* words, std::string* error)
{
    // Quotes may open anywhere in a word and are dropped from it: file="a b.sof" comes out as the
    // single word file=a b.sof. An empty pair of quotes still makes a word, an empty one, which is
    // why parse_device tests the name for emptiness.
    words->clear();
    std::size_t i = 0;
    while (i < line.size())
    {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
            ++i;
        // A # starts a comment only where a word would begin; inside a word, as in a#b, it is an
        // ordinary character.
        if (i >= line.size() || line[i] == '#')
            break;
        std::string word;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
        {
            if (line[i] != '"')
            {
                word += line[i++];
                continue;
            }
            ++i;
            bool closed = false;
            while (i < line.size())
            {
                const char c = line[i++];
                if (c == '"')
                {
                    closed = true;
                    break;
                }
                if (c == '\\')
                {
                    // A backslash that ends the line leaves closed false, so it is reported as
                    // unterminated text.
                    if (i >= line.size())
                        break;
                    const char e = line[i++];
                    // Only the escapes the writer makes: another one is a typo, not a character.
                    if (e != '"' && e != '\\' && e != 'n')
                    {
                        *error = fmt::format("unknown escape \\{} in the quoted value of {} (\\\", \\\\ and \\n are known)",
                                             e, word.substr(0, word.find('=')));
                        return false;
                    }
                    word += e == 'n' ? '\n' : e;
                    continue;
                }
                word += c;
            }
            if (!closed)
            {
                *error = "unterminated quoted text";
                return false;
            }
        }
        words->push_back(word);
    }
    return true;
}

std::string quoted(const std::string& text)
{
    // The inverse of the quoted part of split_words. A newline must become \n because a statement
    // ends with its line; a raw one would cut the statement in two. Other characters are copied as
    // they are, since the reader keeps them inside quotes.
    std::string out = "\"";
    for (char c : text)
    {
        if (c == '"' || c == '\\')
            out += '\\';
        if (c == '\n')
        {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

bool parse_number(const std::string& text, unsigned long* value)
{
    // strtoul accepts a sign and wraps -1 round to a huge value, so a leading sign is turned away
    // before the call.
    if (text.empty() || text[0] == '-' || text[0] == '+')
        return false;
    // strtoul reports overflow only through errno and does not reset it on success, so an old
    // value left here would refuse a good number.
    errno = 0;
    char* end = nullptr;
    // Base 0 lets the prefix choose: 0x10 is 16, 010 is 8 and 10 is 10. The test on *end below
    // then refuses trailing text such as 12abc.
    const unsigned long parsed = std::strtoul(text.c_str(), &end, 0);
    if (errno != 0 || end == nullptr || *end != '\0')
        return false;
    *value = parsed;
    return true;
}

// The keys of an element's further files and requests (PGM_ELEMENT_SETUP); fuseN= keys name the
// key and fuse files in order.
bool parse_mask(const std::string& text, unsigned& mask)
{
    unsigned long value = 0;
    // unsigned long can be wider than 32 bits, so the range is tested before the value is
    // narrowed; otherwise 0x100000001 would pass as 1. Several keys that are plain numbers and not
    // masks use this function as well.
    if (!parse_number(text, &value) || value > 0xFFFFFFFFul)
        return false;
    mask = static_cast<unsigned>(value);
    return true;
}

bool parse_flag(const std::string& text, bool& flag)
{
    // Just the two digits are taken; words such as yes or true make the line fail.
    if (text != "0" && text != "1")
        return false;
    flag = text == "1";
    return true;
}

// Ties a key name to its reader and its writer. An empty text from format leaves the key out of
// the line, so a default value is restored on reading by the key's absence. parse_device looks
// here after ops, ir, file and display, and before fuseN and childN, so a new key must not repeat
// one of those names.
struct SETUP_KEY
{
    const char* key;
    bool (*parse)(const std::string& text, PGM_ELEMENT_SETUP& setup);
    std::string (*format)(const PGM_ELEMENT_SETUP& setup);   // "" when the value is the default
};

bool parse_chip_select(const std::string& text, int& chip_select)
{
    unsigned long value = 0;
    // 0 is a real chip select, unlike the zero of the mask keys, so a negative number stands for
    // none and 0 is written out by the table's format function.
    if (!parse_number(text, &value) || value > 255)
        return false;
    chip_select = static_cast<int>(value);
    return true;
}

// A list of numbers separated by commas ("1,3").
bool parse_list(const std::string& text, std::vector<unsigned>& list)
{
    list.clear();
    std::size_t start = 0;
    // The <= lets an empty last piece be parsed, and so refused: "1,3" runs with start 0 and 2 and
    // ends at 4, while "1," comes round with start 2 on an empty piece and fails. An empty text
    // fails in the same way.
    while (start <= text.size())
    {
        // The last number has no comma after it; min turns npos into the end of the text.
        const std::size_t comma = std::min(text.find(',', start), text.size());
        unsigned value = 0;
        if (!parse_mask(text.substr(start, comma - start), value))
            return false;
        list.push_back(value);
        start = comma + 1;
    }
    return true;
}

std::string list_text(const std::vector<unsigned>& list)
{
    std::string out;
    for (unsigned value : list)
        out += (out.empty() ? "" : ",") + std::to_string(value);
    return out;
}

std::string path_text(const FIO_PATH& path) { return path.empty() ? "" : quoted(path.text()); }
std::string mask_text(unsigned mask) { return mask ? fmt::format("0x{:X}", mask) : ""; }
std::string flag_text(bool flag) { return flag ? "1" : ""; }

// The order of the rows is the order in which format_setup writes the keys; reading accepts them
// in any order. The lambdas capture nothing, which is what lets them convert to the plain function
// pointers of SETUP_KEY.
const SETUP_KEY k_setup_keys[] = {
    {"helper", [](const std::string& t, PGM_ELEMENT_SETUP& s) { s.helper_path = FIO_PATH(t); return true; },
     [](const PGM_ELEMENT_SETUP& s) { return path_text(s.helper_path); }},
    {"pr_file", [](const std::string& t, PGM_ELEMENT_SETUP& s) { s.pr_path = FIO_PATH(t); return true; },
     [](const PGM_ELEMENT_SETUP& s) { return path_text(s.pr_path); }},
    {"pr_ops", [](const std::string& t, PGM_ELEMENT_SETUP& s) { return parse_mask(t, s.pr_operation_mask); },
     [](const PGM_ELEMENT_SETUP& s) { return mask_text(s.pr_operation_mask); }},
    {"fuse_ops", [](const std::string& t, PGM_ELEMENT_SETUP& s) { return parse_mask(t, s.fuse_operation_mask); },
     [](const PGM_ELEMENT_SETUP& s) { return mask_text(s.fuse_operation_mask); }},
    {"ips", [](const std::string& t, PGM_ELEMENT_SETUP& s) { s.ips_path = FIO_PATH(t); return true; },
     [](const PGM_ELEMENT_SETUP& s) { return path_text(s.ips_path); }},
    {"initiate_config", [](const std::string& t, PGM_ELEMENT_SETUP& s) { return parse_flag(t, s.initiate_config); },
     [](const PGM_ELEMENT_SETUP& s) { return flag_text(s.initiate_config); }},
    {"volatile_key", [](const std::string& t, PGM_ELEMENT_SETUP& s) { return parse_flag(t, s.volatile_security_key); },
     [](const PGM_ELEMENT_SETUP& s) { return flag_text(s.volatile_security_key); }},
    {"no_check_bit", [](const std::string& t, PGM_ELEMENT_SETUP& s) { return parse_flag(t, s.key_status_no_check_bit); },
     [](const PGM_ELEMENT_SETUP& s) { return flag_text(s.key_status_no_check_bit); }},
    {"volatile_program", [](const std::string& t, PGM_ELEMENT_SETUP& s) { return parse_flag(t, s.volatile_program); },
     [](const PGM_ELEMENT_SETUP& s) { return flag_text(s.volatile_program); }},
    {"chip_select", [](const std::string& t, PGM_ELEMENT_SETUP& s) { return parse_chip_select(t, s.chip_select); },
     [](const PGM_ELEMENT_SETUP& s) { return s.chip_select < 0 ? std::string() : std::to_string(s.chip_select); }},
    {"use_gfpdb", [](const std::string& t, PGM_ELEMENT_SETUP& s) { return parse_flag(t, s.use_gfpdb); },
     [](const PGM_ELEMENT_SETUP& s) { return flag_text(s.use_gfpdb); }},
    {"read_device_info", [](const std::string& t, PGM_ELEMENT_SETUP& s) { return parse_flag(t, s.read_device_info); },
     [](const PGM_ELEMENT_SETUP& s) { return flag_text(s.read_device_info); }},
    {"attestation", [](const std::string& t, PGM_ELEMENT_SETUP& s) { return parse_flag(t, s.attestation); },
     [](const PGM_ELEMENT_SETUP& s) { return flag_text(s.attestation); }},
    {"attestation_flow", [](const std::string& t, PGM_ELEMENT_SETUP& s) { return parse_mask(t, s.attestation_flow); },
     [](const PGM_ELEMENT_SETUP& s) { return s.attestation_flow ? std::to_string(s.attestation_flow) : std::string(); }},
    {"attestation_certs", [](const std::string& t, PGM_ELEMENT_SETUP& s) { return parse_list(t, s.attestation_certs); },
     [](const PGM_ELEMENT_SETUP& s) { return list_text(s.attestation_certs); }},
    {"puf_type",
     [](const std::string& t, PGM_ELEMENT_SETUP& s) {
         // Parsed into an unsigned first, because parse_mask cannot write to an enumeration. A bad
         // text leaves 0 in the field, which does no harm as the caller then drops the whole
         // setup.
         unsigned value = 0;
         const bool ok = parse_mask(t, value);
         s.puf_type = static_cast<ZOZ_EZIICE_PUF_TYPE_ENUM>(value);
         return ok;
     },
     [](const PGM_ELEMENT_SETUP& s) { return s.puf_type ? std::to_string(s.puf_type) : std::string(); }},
    {"puf_from_flash", [](const std::string& t, PGM_ELEMENT_SETUP& s) { return parse_flag(t, s.puf_exam_from_flash); },
     [](const PGM_ELEMENT_SETUP& s) { return flag_text(s.puf_exam_from_flash); }},
    {"ccert_type", [](const std::string& t, PGM_ELEMENT_SETUP& s) { return parse_mask(t, s.compact_cert.type); },
     [](const PGM_ELEMENT_SETUP& s) { return s.compact_cert.type ? std::to_string(s.compact_cert.type) : std::string(); }},
    {"ccert_subtype", [](const std::string& t, PGM_ELEMENT_SETUP& s) { return parse_mask(t, s.compact_cert.subtype); },
     [](const PGM_ELEMENT_SETUP& s) {
         return s.compact_cert.subtype ? std::to_string(s.compact_cert.subtype) : std::string();
     }},
    // The flash loader of the element's flash image, when it is not the one its file implies.
    {"loader", [](const std::string& t, PGM_ELEMENT_SETUP& s) { s.quad_spi_loader = t == "qpfl"; return s.quad_spi_loader; },
     [](const PGM_ELEMENT_SETUP& s) { return s.quad_spi_loader ? std::string("qpfl") : std::string(); }},
    {"ccert_file", [](const std::string& t, PGM_ELEMENT_SETUP& s) { s.compact_cert.file_name = t; return true; },
     [](const PGM_ELEMENT_SETUP& s) { return s.compact_cert.file_name.empty() ? "" : quoted(s.compact_cert.file_name); }},
};

const SETUP_KEY* find_setup_key(const std::string& key)
{
    for (const SETUP_KEY& row : k_setup_keys)
        if (key == row.key)
            return &row;
    // Null is no error yet: parse_device goes on to try the numbered keys before it calls the
    // field unknown.
    return nullptr;
}

std::string format_setup(const PGM_ELEMENT_SETUP& setup, const std::vector<std::string>& skip = {})
{
    // skip holds key names as the table spells them; the single name "fuse" stands for all the
    // fuseN keys together.
    const auto skipped = [&skip](const std::string& key) { return std::find(skip.begin(), skip.end(), key) != skip.end(); };
    std::string out;
    // Each field brings its own leading blank, so the result can be appended directly to a device
    // line and is empty when the setup holds nothing to write.
    for (const SETUP_KEY& row : k_setup_keys)
        if (const std::string value = row.format(setup); !value.empty() && !skipped(row.key))
            out += std::string(" ") + row.key + "=" + value;
    // An empty slot is left out, but the others keep their index: with only slot 1 filled, the
    // line gets fuse1= and no fuse0=, and the parser makes slot 0 again as an empty path.
    if (!skipped("fuse"))
        for (std::size_t i = 0; i < setup.fuse_paths.size(); ++i)
            if (!setup.fuse_paths[i].empty())
                out += fmt::format(" fuse{}=", i) + quoted(setup.fuse_paths[i].text());
    return out;
}

// Parses one text and is used once, since the line counter and the elements gathered are never
// reset. The first error is posted with its line and ends the run. The public fields are the
// result and count only when run returned true; until they are released, the elements belong to
// the parser, so a failed run frees them.
class PARSER
{
public:
    PARSER(const std::string& source, const std::string& folder, PGM_UPDATE_DEVICE_FN update, bool read_files)
        : m_source(source), m_folder(folder), m_update(update), m_read_files(read_files)
    {
    }

    bool run(std::string_view text)
    {
        bool seen_header = false;
        for (std::size_t at = 0; at < text.size();)
        {
            // The last line may lack its newline: find then gives npos, min makes that the text's
            // size, and the next start lies past the end, which stops the loop.
            const std::size_t end = std::min(text.find('\n', at), text.size());
            const std::string_view line = text.substr(at, end - at);
            at = end + 1;
            // Counted before any test, so blank and comment lines are included and a message gives
            // the line an editor shows.
            ++m_line;
            std::vector<std::string> words;
            std::string error;
            // A NUL byte would cut the texts that hold it short in every message and path.
            if (line.find('\0') != std::string_view::npos)
                return fail("the line holds a NUL byte");
            if (!split_words(line, &words, &error))
                return fail(error);
            // Blank lines and comment lines are passed over before the header as well as after it.
            if (words.empty())
                continue;
            if (!seen_header)
            {
                if (words.size() != 2 || words[0] != k_magic)
                    return fail("the file is not a chain description");
                unsigned long version = 0;
                if (!parse_number(words[1], &version) || version != k_version)
                    return fail("unsupported chain-description version " + words[1]);
                seen_header = true;
                continue;
            }
            if (!parse_statement(words))
                return false;
        }
        // Reached with no header when the text is empty or holds nothing but blanks and comments.
        if (!seen_header)
            return fail("the file is not a chain description");
        return true;
    }

    // The defaults stand when the text has no mode or value statement; a statement given again
    // replaces the earlier one.
    PGM_PROGRAMMING_MODE mode = PGM_MODE_JTAG;
    unsigned long value = 0;
    std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>> elements;

private:
    std::string m_source;
    std::string m_folder;
    PGM_UPDATE_DEVICE_FN m_update;
    bool m_read_files;
    int m_line = 0;

    // Returns false, so that a check can post its message and leave with one return statement.
    bool fail(const std::string& reason)
    {
        pgmio_post_error(PGMIO_MSG_CDF_SYNTAX, EPGMIO_CDF_SYNTAX, m_source, m_line, reason);
        return false;
    }

    // The first word selects the statement, in lower case only. mode and value take exactly one
    // word more, so surplus words are refused and not ignored.
    bool parse_statement(const std::vector<std::string>& words)
    {
        if (words[0] == "mode")
            return words.size() == 2 ? parse_mode(words[1]) : fail("mode takes one word");
        if (words[0] == "value")
            return words.size() == 2 && parse_number(words[1], &value) ? true : fail("value takes one number");
        if (words[0] == "device")
            return parse_device(words);
        return fail("unknown statement \"" + words[0] + "\"");
    }

    bool parse_mode(const std::string& word)
    {
        return PGMIO_CDF::mode_of_name(word, mode) ? true : fail("unknown mode \"" + word + "\"");
    }

    bool parse_device(const std::vector<std::string>& words)
    {
        // Fields are first collected and checked, and the element is made after the loop: keys
        // come in any order, and which device is meant depends on ir= and possibly on file=.
        if (words.size() < 2 || words[1].empty())
            return fail("device needs a name");
        if (elements.size() == k_max_positions)
            return fail(fmt::format("a chain holds at most {} positions, as the JTAG server scans no more", k_max_positions));
        std::string device_name = words[1];
        std::string file;
        std::string display;
        bool have_ops = false;
        unsigned long ops = 0;
        unsigned long ir_length = 0;
        std::vector<std::pair<unsigned long, unsigned long>> child_masks;
        PGM_ELEMENT_SETUP setup;
        std::set<std::string> keys_given;
        for (std::size_t i = 2; i < words.size(); ++i)
        {
            // Split at the first equals sign, so a value may contain more of them: file=a=b.sof
            // names the file a=b.sof.
            const std::size_t eq = words[i].find('=');
            if (eq == std::string::npos)
                return fail("expected key=value, found \"" + words[i] + "\"");
            const std::string key = words[i].substr(0, eq);
            const std::string text = words[i].substr(eq + 1);
            // Numbered keys are compared by their number, since two spellings would write to the
            // same slot and the later one would silently win.
            unsigned long number = 0;
            // fuse1 and fuse01 (child2 and child0x2) name one file or child: each counts once.
            const std::string given = numbered_key(key, "fuse", &number) ? "fuse" + std::to_string(number)
                                      : numbered_key(key, "child", &number) ? "child" + std::to_string(number)
                                                                             : key;
            if (!keys_given.insert(given).second)
                return fail("key " + given + " is given twice");
            if (key == "ops")
            {
                if (!parse_number(text, &ops) || ops > 0xFFFFFFFFul)
                    return fail("bad operation mask \"" + text + "\"");
                // Tells ops=0, a valid request for nothing, from a line without ops, which is
                // refused below.
                have_ops = true;
            }
            else if (key == "ir")
            {
                // ir_length stays 0 when the key is absent, and the device lookup below relies on
                // that to choose its way.
                if (!parse_number(text, &ir_length) || ir_length < k_min_ir_length || ir_length > k_max_ir_length)
                    return fail(fmt::format("bad IR length \"{}\" ({} to {})", text, k_min_ir_length, k_max_ir_length));
            }
            else if (key == "file")
                file = text;
            else if (key == "display")
                display = text;
            else if (const SETUP_KEY* setup_key = find_setup_key(key))
            {
                if (!setup_key->parse(text, setup))
                    return fail("bad value \"" + text + "\" for " + key);
            }
            else if (numbered_key(key, "fuse", &number) && number < 64)
            {
                // fuse3 alone gives four slots, the first three empty; later steps pass over empty
                // ones. The limit of 64 in the condition bounds this growth, and fuse64 ends up as
                // an unknown field.
                if (setup.fuse_paths.size() <= number)
                    setup.fuse_paths.resize(number + 1);
                setup.fuse_paths[number] = FIO_PATH(text);
            }
            else if (numbered_key(key, "child", &number) && number < 256)
            {
                unsigned long mask = 0;
                if (!parse_number(text, &mask) || mask > 0xFFFFFFFFul)
                    return fail("bad child operation mask \"" + text + "\"");
                // Child masks are held to the eight operation bits, while ops is checked only for
                // fitting in 32 bits: the debug trace bit 0x1000 lies above those eight.
                if (const std::string wrong = PGMIO_CDF::child_mask_fault(mask); !wrong.empty())
                    return fail(key + "=" + text + ": " + wrong);
                // Kept aside because the element that takes the masks does not exist yet.
                child_masks.emplace_back(number, mask);
            }
            else
                return fail("unknown field \"" + key + "\"");
        }
        if (!have_ops)
            return fail("device " + device_name + " has no ops field");

        // With ir= the update callback is not asked, because an unknown name is then added as a
        // user device. Without it, find_device may replace both device_name and file, so both must
        // be read only after this call. Either function has posted the reason when it returns
        // null.
        const ZOZ_EZIICE* device =
            ir_length != 0 ? find_device_by_ir(device_name, unsigned(ir_length)) : find_device(device_name, file);
        if (device == nullptr)
            return false;
        auto element = std::make_unique<PGM_CHAIN_ELEMENT>(device);
        element->set_operation_mask(static_cast<unsigned>(ops));
        // Positions count from 0 in the order of the device lines; the element itself is not in
        // the list yet, so the size is its index.
        element->set_position(static_cast<unsigned>(elements.size()));
        element->set_user_display_name(display);
        element->setup() = setup;
        // A region's bitstream and a pin-state file are found beside the description, like the
        // programming file (an SDM device's run reads the bitstream from the element's setup).
        if (!setup.ips_path.empty())
            element->setup().ips_path = FIO_PATH(in_folder(setup.ips_path.text()));
        if (!setup.pr_path.empty())
            element->setup().pr_path = FIO_PATH(in_folder(setup.pr_path.text()));
        // The file name is used as find_device left it, which may differ from the one on the line.
        if (!file.empty())
            element->set_path(FIO_PATH(in_folder(file)));
        for (const auto& [index, mask] : child_masks)
        {
            // The children list is grown to reach the highest index named, so child2 alone gives
            // at least three children, and those not named get no mask here.
            if (element->children().size() <= index)
                element->children().resize(index + 1);
            element->set_child_operation_mask(static_cast<unsigned>(mask), static_cast<unsigned>(index));
        }
        // Comes last, as it needs the paths and masks set above. The element joins the list only
        // if it passes; otherwise the unique_ptr frees it.
        if (m_read_files && !read_element_files(*element, file, child_masks))
            return false;
        elements.push_back(std::move(element));
        return true;
    }

    // "fuse12" for prefix "fuse": true with the number.
    static bool numbered_key(const std::string& key, const char* prefix, unsigned long* number)
    {
        const std::size_t length = std::char_traits<char>::length(prefix);
        // The rest after the prefix must be a number, so fuse_ops is not taken for a fuseN key,
        // and the bare word fuse is not either. On false, *number keeps its earlier value.
        return key.size() > length && key.compare(0, length, prefix) == 0 && parse_number(key.substr(length), number);
    }

    // Reads the element's programming file and checks what the run will take from it and beside it,
    // so that a description the run cannot carry out is refused before anything runs.
    bool read_element_files(PGM_CHAIN_ELEMENT& element, const std::string& file,
                            const std::vector<std::pair<unsigned long, unsigned long>>& child_masks)
    {
        // Without a file=, or when the file is the trace output, nothing is loaded, and the child
        // and key checks, which look at the loaded data, are passed over; the further files are
        // checked in every case.
        if (!file.empty() && !writes_its_file(element))
        {
            if (!PGM_CHAIN_ELEMENT::create_chain_element(&element, false, nullptr, true, PGMIO_SCHEME_DEFAULT, false,
                                                         false, false))
                return false;   // the reader has posted why
            // These two need the bit field that loading the file has attached to the element, so
            // they cannot come earlier.
            if (!check_children(element, file, child_masks) || !check_key(element, file))
                return false;
        }
        return check_further_files(element);
    }

    // An SDM device asked for its debug trace alone writes the trace to its file=: the file is the
    // run's output, not a programming file to read.
    static bool writes_its_file(const PGM_CHAIN_ELEMENT& element)
    {
        // The trace must be the one operation left once the ignored bits are masked out. With any
        // other operation beside it, file= counts as a programming file and is read.
        return element.get_device()->is_sdm() && (element.get_operation_mask() & ~PGM_OP_IGNORED) == k_debug_trace_operation;
    }

    // A child mask names one of the file's flash blocks: one beyond them would ask for work that
    // nothing does.
    bool check_children(const PGM_CHAIN_ELEMENT& element, const std::string& file,
                        const std::vector<std::pair<unsigned long, unsigned long>>& child_masks)
    {
        // A file that gave no bit field counts as having no blocks, so any childN on the line is
        // refused.
        const unsigned blocks = element.get_bitfield() ? element.get_bitfield()->get_n_sec() : 0;
        // A flash FPGA's or flash CPLD's own flashes are children of its file too, which childN does
        // not reach: only program-device's child mask does.
        const bool own_flash = std::any_of(element.children().begin(), element.children().end(), [](const PGM_CHILD& child) {
            return child.flash_map_type == PGM_FLASH_MAP_CFM || child.flash_map_type == PGM_FLASH_MAP_UFM;
        });
        // Only lengthens the message with the command to use instead; it has no say in whether a
        // mask is accepted.
        const std::string own_flash_road =
            own_flash ? fmt::format("; the configuration flash (child 0) and user flash (child 1) of {} take child "
                                    "operations from pgmrun program-device INDEX FILE --child-ops MASK, not from childN=",
                                    element.get_device()->get_name())
                      : std::string();
        // Indexes start at 0, so with two blocks child1 passes and child2 is refused as beyond
        // child0 to child1.
        for (const auto& [index, mask] : child_masks)
            if (index >= blocks)
                return fail(fmt::format("child{}=0x{:X}: {} holds {}{}", index, mask, file,
                                        blocks == 0 ? std::string("no flash block")
                                        : blocks == 1 ? std::string("one flash block (child0)")
                                                      : fmt::format("{} flash blocks (child0 to child{})", blocks,
                                                                    blocks - 1),
                                        own_flash_road));
        return true;
    }

    // A key programming file's key fills the device's key register exactly.
    bool check_key(const PGM_CHAIN_ELEMENT& element, const std::string& file)
    {
        const PGMIO_BITFIELD* bitfield = element.get_bitfield();
        // Files without key data have nothing to compare and pass.
        if (!bitfield || !bitfield->has_key_data())
            return true;
        const std::string fault =
            pgmio_ekp_key_length_fault(bitfield->get_n_key_bits(),
                                       devdb_get_key_register_bits(element.get_device()->get_device_enum()));
        return fault.empty() || fail("file=" + file + ": " + fault);
    }

    // Every further file a run of the element reads: it must be there and readable now.
    bool check_further_files(const PGM_CHAIN_ELEMENT& element)
    {
        const PGM_ELEMENT_SETUP& setup = element.setup();
        // The helper serves any kind of work, so one bit in any of the four masks makes it needed;
        // the other files each depend on the mask of their own operation.
        const unsigned any_operation = element.get_operation_mask() | setup.pr_operation_mask |
                                       setup.fuse_operation_mask | element.get_children_operation_mask();
        std::vector<std::pair<std::string, FIO_PATH>> needed;
        if (!setup.helper_path.empty() && any_operation != 0)
            needed.emplace_back("helper", setup.helper_path);
        // With neither program nor verify asked for, the file is not read, so it need not exist
        // yet.
        if (!setup.pr_path.empty() && (setup.pr_operation_mask & k_reading_operations))
            needed.emplace_back("pr_file", setup.pr_path);
        if (!setup.ips_path.empty() && (element.get_operation_mask() & k_hold_pins_operation))
            needed.emplace_back("ips", setup.ips_path);
        // Key, fuse and certificate files are read; an attestation writes its certificates where a
        // .der or .txt fuse0= says.
        if (setup.fuse_operation_mask & k_reading_operations)
            for (std::size_t i = 0; i < setup.fuse_paths.size(); ++i)
                if (!setup.fuse_paths[i].empty() && !is_attestation_output(setup, setup.fuse_paths[i]))
                    needed.emplace_back(fmt::format("fuse{}", i), setup.fuse_paths[i]);
        // Tied to the examine bit, unlike the fuse files above, which are needed for program and
        // verify.
        if (!setup.compact_cert.file_name.empty() && (setup.fuse_operation_mask & PGM_OP_EXAMINE))
            needed.emplace_back("ccert_file", FIO_PATH(setup.compact_cert.file_name));
        for (const auto& [key, path] : needed)
        {
            std::string reason;
            // The full path is opened while the message shows the path as the line gave it or as
            // in_folder joined it. The first unreadable file ends the check, so one message is
            // posted per run.
            if (!fio_can_read_file(path.fullpath(), &reason))
                return fail(fmt::format("{}=\"{}\" cannot be read: {}{}", key, path.text(), reason,
                                        taken_from_working_folder(key, path)));
        }
        return true;
    }

    // Key, fuse and certificate paths are the one kind a relative path of which is not taken from the
    // description's folder: a refusal of one says where it was looked for.
    static std::string taken_from_working_folder(const std::string& key, const FIO_PATH& path)
    {
        if (key.rfind("fuse", 0) != 0 && key != "ccert_file")
            return "";
        if (!path.text().empty() && path.text()[0] == '/')
            return "";
        std::error_code failed;
        // The overload with an error code does not throw; if the folder cannot be found, the
        // message simply leaves it out.
        const std::filesystem::path folder = std::filesystem::current_path(failed);
        return fmt::format(" ({}= paths are taken from the working folder{}, not from the chain description's)",
                           key == "ccert_file" ? "ccert_file" : "fuseN", failed ? "" : " " + folder.string());
    }

    static bool is_attestation_output(const PGM_ELEMENT_SETUP& setup, const FIO_PATH& path)
    {
        const std::string extension = path.lower_extension();
        // Both conditions are needed: without attestation, a .der or .txt path is an input and
        // must be readable.
        return setup.attestation && (extension == "der" || extension == "txt");
    }

    // A relative path is relative to the chain description's own folder.
    std::string in_folder(const std::string& file) const
    {
        // Callers pass a non-empty name. An absolute path is kept, and so is every path when there
        // is no folder, as with parse_text; otherwise folder "boards" and "a.sof" give
        // "boards/a.sof".
        if (file[0] == '/' || m_folder.empty())
            return file;
        return m_folder + "/" + file;
    }

    // A device the database knows must have the IR length given, but for the dummy part, which stands
    // for a hidden TAP of any length; any other name stands for a device without an IDCODE, known to
    // the chain by its IR length alone.
    const ZOZ_EZIICE* find_device_by_ir(const std::string& name, unsigned ir_length)
    {
        if (const ZOZ_EZIICE* device = ZOZ_EZIICE_INDEX::lookup_device(name))
        {
            const unsigned known = device->get_jtag_info()->get_ir_length();
            if (known == ir_length)
                return device;
            // Tested only after the lengths differ, so the catalogue's own dummy part is returned
            // when its length is the one asked for.
            if (device->get_device_enum() == DEV_DEVICE_DUMMY_PART)
                return ZOZ_EZIICE_INDEX::lookup_dummy_part(ir_length);
            fail(fmt::format("device {} has an IR length of {}, not {}", name, known, ir_length));
            return nullptr;
        }
        // The IDCODE list is empty, as the IR length is all that is known of such a device.
        const PGM_JTAG_INFO jtag_info(ir_length, std::vector<PGM_IDCODE>{}, true);
        if (const ZOZ_EZIICE* device = ZOZ_EZIICE_INDEX::add_user_device(name, &jtag_info))
            return device;
        fail("device " + name + " cannot be added");
        return nullptr;
    }

    // Both parameters are references because the update callback may replace them, and
    // parse_device goes on with the new values.
    const ZOZ_EZIICE* find_device(std::string& name, std::string& file)
    {
        if (const ZOZ_EZIICE* device = ZOZ_EZIICE_INDEX::lookup_device(name))
            return device;
        if (m_update != nullptr)
        {
            std::string message;
            // Kept because the callback may change name even when it refuses; the message has to
            // show the name from the text.
            const std::string asked = name;
            switch (m_update(&name, &file, &message))
            {
            case PGM_UPDATE_DEVICE_RENAMED:
                // The new name is looked up once and the callback is not asked again. If it is
                // unknown too, the message below names the new one.
                if (const ZOZ_EZIICE* device = ZOZ_EZIICE_INDEX::lookup_device(name))
                    return device;
                break;
            case PGM_UPDATE_DEVICE_REFUSE:
                fail(message.empty() ? "device " + asked + " was refused" : message);
                return nullptr;
            // Keeping an unknown name does not make it known: this also ends in the unknown-device
            // error below.
            case PGM_UPDATE_DEVICE_KEEP:
                break;
            }
        }
        fail("unknown device \"" + name + "\"");
        return nullptr;
    }
};
}

std::string PGMIO_CDF::setup_fields(const PGM_ELEMENT_SETUP& setup, const std::vector<std::string>& skip)
{
    return format_setup(setup, skip);
}

std::string PGMIO_CDF::child_mask_fault(unsigned long mask)
{
    // Empty text means the mask is good. For 0x101 the fault names 0x100, the part outside 0xFF,
    // and not the whole mask.
    if ((mask & ~k_operation_bits) == 0)
        return "";
    return fmt::format("bits 0x{:X} are no operation (the operation bits are 0x1 to 0x80)", mask & ~k_operation_bits);
}

const char* PGMIO_CDF::mode_name(PGM_PROGRAMMING_MODE mode)
{
    for (const MODE_ROW& row : k_modes)
        if (row.mode == mode)
            return row.name;
    // The empty name marks a mode without a row; format_text tests for it before it writes
    // anything.
    return "";
}

bool PGMIO_CDF::mode_of_name(const std::string& name, PGM_PROGRAMMING_MODE& mode)
{
    // Case is ignored, so jtag and JTAG both match, while writing uses the table's spelling. mode
    // is left alone when no row matches.
    for (const MODE_ROW& row : k_modes)
        if (strcasecmp(name.c_str(), row.name) == 0)
        {
            mode = row.mode;
            return true;
        }
    return false;
}

bool PGMIO_CDF::parse_text(const std::string& text, const std::string& source, PGM_PROGRAMMING_MODE& mode,
                           std::vector<PGM_CHAIN_ELEMENT*>& chain, unsigned long& value, PGM_UPDATE_DEVICE_FN update,
                           bool read_files)
{
    // Text from memory has no folder, so relative paths stay as written.
    return parse_text_in(text, source, "", mode, chain, value, update, read_files);
}

bool PGMIO_CDF::parse_text_in(std::string_view text, const std::string& source, const std::string& folder,
                              PGM_PROGRAMMING_MODE& mode, std::vector<PGM_CHAIN_ELEMENT*>& chain, unsigned long& value,
                              PGM_UPDATE_DEVICE_FN update, bool read_files)
{
    PARSER parser(source, folder, update, read_files);
    // mode, value and chain are written only after this succeeds, so a refused text leaves the
    // caller's variables as they were.
    if (!parser.run(text))
        return false;
    mode = parser.mode;
    value = parser.value;
    // The elements are added behind those already in chain, and their ownership passes to the
    // caller with the raw pointers.
    for (auto& element : parser.elements)
        chain.push_back(element.release());
    return true;
}

bool PGMIO_CDF::read(const FIO_PATH& path, PGM_PROGRAMMING_MODE& mode, std::vector<PGM_CHAIN_ELEMENT*>& chain,
                     unsigned long& value, PGM_UPDATE_DEVICE_FN update, bool read_files)
{
    // Read once and parsed in place; a NUL byte ends the reading, so a binary file is refused
    // before it is read whole.
    std::size_t size = 0;
    std::size_t nul_at = std::string::npos;
    std::string reason;
    const std::unique_ptr<char[]> text = fio_read_text_buffer(path.fullpath(), &size, &nul_at, &reason);
    if (!text)
    {
        pgmio_post_error(PGMIO_MSG_CDF_READ, EPGMIO_CDF_READ, path.text(), reason);
        return false;
    }
    // A view into the buffer, not a copy: text must live until the parsing below has returned.
    const std::string_view content(text.get(), size);
    if (nul_at != std::string::npos)
    {
        const auto line = 1 + std::count(content.begin(), content.end(), '\n');
        pgmio_post_error(PGMIO_MSG_CDF_SYNTAX, EPGMIO_CDF_SYNTAX, path.text(), static_cast<int>(line),
                         fmt::format("the line holds a NUL byte (byte {} of the file)", nul_at));
        return false;
    }
    // The description's own directory becomes the base for its relative paths.
    return parse_text_in(content, path.text(), path.directory(), mode, chain, value, update, read_files);
}

bool PGMIO_CDF::format_text(PGM_PROGRAMMING_MODE mode, const std::vector<PGM_CHAIN_ELEMENT*>& chain,
                            unsigned long value, const std::string& target, std::string* text)
{
    // A mode without a name would give a line that parse_mode refuses, so nothing is written.
    // target appears in messages only; this function opens no file.
    if (*mode_name(mode) == '\0')
    {
        pgmio_post_error(PGMIO_MSG_FILE_WRITE, EPGMIO_FILE_WRITE, target);
        return false;
    }
    // Built in a local string and moved to *text at the end, so a failure part way leaves the
    // caller's text unchanged.
    std::string out = fmt::format("{} {}\nmode {}\nvalue 0x{:X}\n", k_magic, k_version, mode_name(mode), value);
    for (std::size_t i = 0; i < chain.size(); ++i)
    {
        const PGM_CHAIN_ELEMENT* element = chain[i];
        if (element == nullptr || element->get_device() == nullptr)
        {
            // Positions in the message count from 1, hence i + 1.
            pgmio_post_error(PGMIO_MSG_ELEMENT_NO_DEVICE, EPGMIO_ELEMENT_NO_DEVICE, static_cast<int>(i + 1), target);
            return false;
        }
        // ops is written even when it is 0, because the reader refuses a device line without it.
        // The name is quoted so that blanks in it do not split the word.
        out += "device " + quoted(element->get_device()->get_name()) +
               fmt::format(" ops=0x{:X}", element->get_operation_mask());
        if (given_by_ir_length(*element->get_device()))
            out += fmt::format(" ir={}", element->get_device()->get_jtag_info()->get_ir_length());
        if (!element->get_path().empty())
            out += " file=" + quoted(element->get_path().text());
        if (!element->get_user_display_name().empty())
            out += " display=" + quoted(element->get_user_display_name());
        out += format_setup(element->setup());
        // Zero masks are left out and the rest keep their index, so a single mask on the third
        // child is written as child2= alone.
        for (std::size_t c = 0; c < element->children().size(); ++c)
            if (element->get_child_operation_mask(static_cast<unsigned>(c)) != 0)
                out += fmt::format(" child{}=0x{:X}", c, element->get_child_operation_mask(static_cast<unsigned>(c)));
        out += "\n";
    }
    *text = std::move(out);
    return true;
}

bool PGMIO_CDF::write(const FIO_PATH& path, PGM_PROGRAMMING_MODE mode, const std::vector<PGM_CHAIN_ELEMENT*>& chain,
                      unsigned long value)
{
    std::string text;
    // The file is touched only if the whole text could be formatted, so a chain that cannot be
    // written leaves an existing file as it is.
    return format_text(mode, chain, value, path.text(), &text) && pgmio_write_text_file(path, text);
}
