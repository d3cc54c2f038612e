// The byte-code form of PGMIO_JAM: a listing for the byte-code assembler that works the rows of
// the chain's KQ2 CPLDs through their JTAG array instructions.
//
// A device's row is 80 column words of 8 bits, 640 register bits (bit 8w + b is bit b of word w).
// Per device n the listing holds three arrays of its rows with data, 640 bits a row in row order:
// D<n> the image (words the row lacks stay 1: not programmed), V<n> the bits verify compares and
// B<n> the bits that read 1 when blank; a device whose element asks for a secure has a fourth, S<n>,
// the rows its security word lines program. Each device's work is a subroutine per stage (ID,
// ERASE, BLANK, PROGRAM, VERIFY, SECURE, READ), called by the action procedures in chain order; a
// subroutine first sets the BYPASS padding of its device. READ exports every row it reads (the
// Boolean-array EXPORT, bits 0..639 of R) under the key ROW_<row number>.
//
// A run's pass plays one action for the operations of all its devices; each device takes only the
// stages its own element asks for (STAGE_ASKED_BY). A file written for every step (a file a line
// plays later with a mask of its own) calls every stage of every device.
#include "platform/devdb/devdb_families.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/proglib/proglib_jam.h"
#include "platform/proglib/proglib_jtag_info.h"
#include "platform/proglib/proglib_pcf_info.h"
#include "platform/proglib/proglib_scan_plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <string_view>

namespace
{
// The array instructions of the KQ2 families and their register lengths.
constexpr unsigned KQ2_ADDRESS = 0x2A3;
constexpr unsigned KQ2_READ = 0x2A5;
constexpr unsigned KQ2_PROGRAM = 0x2A6;
constexpr unsigned KQ2_ERASE = 0x2B2;
constexpr unsigned ADDRESS_BITS = 8;
constexpr unsigned ROW_WORDS = 80;
constexpr unsigned ROW_BITS = ROW_WORDS * 8;
constexpr unsigned SHORT_ROW_WORDS = 16;
// Pulse times in microseconds.
constexpr unsigned ERASE_US = 100000;
constexpr unsigned PROGRAM_US = 1000;
// Exit codes, as the byte code numbers them (the player reads 2 IDCODE, 5 blank-check and, from
// code 11, 6 verify).
constexpr int EXIT_IDCODE = 2;
constexpr int EXIT_BLANK_CHECK = 5;
constexpr int EXIT_VERIFY = 11;

// The operation bits of an element that call a device's stage within an action: the erase is the
// first step of a program, and of an erase.
struct STAGE_ASKED
{
    std::string_view stage;
    unsigned asked_by;
};
constexpr STAGE_ASKED STAGE_ASKED_BY[] = {
    {"ERASE", PGM_OP_PROGRAM | PGM_OP_ERASE},
    {"BLANK", PGM_OP_BLANK_CHECK},
    {"PROGRAM", PGM_OP_PROGRAM},
    {"VERIFY", PGM_OP_VERIFY},
    {"SECURE", PGM_OP_SECURE},
};

bool is_kq2(const PGM_CHAIN_ELEMENT& element)
{
    const ZOZ_EZIICE* device = element.get_device();
    return device && (device->get_user_family_type() == DEV_FAMILY_KQ2_A ||
                      device->get_user_family_type() == DEV_FAMILY_KQ2_B);
}

// The rows with data of the element's PCF entry in use, as the three arrays' bytes; and, when the
// element asks for a secure, its security word lines as rows to program.
struct ROW_IMAGE
{
    std::vector<unsigned> rows;
    std::vector<std::uint8_t> data, verify_mask, blank_mask;
    std::vector<unsigned> security_rows;
    std::vector<std::uint8_t> security;

    bool load(const PGM_CHAIN_ELEMENT& element)
    {
        const PGMIO_PCF_FILE_INFO* entry = element.get_pcf_info()->get_current_entry();
        if (!entry)
            return false;
        if ((element.get_operation_mask() & PGM_OP_SECURE) && !load_security(entry->isp.security_lines))
            return false;
        for (std::size_t r = 0; r < entry->isp.rows.size(); ++r)
        {
            const PGMIO_PCF_ROW& row = entry->isp.rows[r];
            if (row.expected.empty())
                continue;
            if (row.word_count != ROW_WORDS && row.word_count != SHORT_ROW_WORDS)
                return false;
            rows.push_back(unsigned(r));
            for (unsigned w = 0; w < ROW_WORDS; ++w)
            {
                const bool held = w < row.word_count;
                data.push_back(held && w < row.expected.size() ? std::uint8_t(row.expected[w]) : 0xFF);
                verify_mask.push_back(held && w < row.mask_a.size() ? std::uint8_t(row.mask_a[w]) : 0);
                blank_mask.push_back(held && w < row.mask_b.size() ? std::uint8_t(row.mask_b[w]) : 0);
            }
        }
        return !rows.empty();
    }

    // The lines as the socket's secure writes them: each line programs the bits of its own mask and
    // of every earlier line's (the others stay 1), a 16-word line on every fifth column word.
    bool load_security(const std::vector<PGMIO_PCF_WORD_LINE>& lines)
    {
        std::vector<std::uint32_t> table(ROW_WORDS, 0);
        for (const PGMIO_PCF_WORD_LINE& line : lines)
        {
            const unsigned step = line.word_count == SHORT_ROW_WORDS ? ROW_WORDS / SHORT_ROW_WORDS : 1;
            if ((line.word_count != ROW_WORDS && line.word_count != SHORT_ROW_WORDS) || line.mask.size() < line.word_count)
                return false;
            std::vector<std::uint8_t> row(ROW_WORDS, 0xFF);
            for (unsigned i = 0; i < line.word_count; ++i)
            {
                table[i] |= ~line.mask[i];
                row[i * step] = std::uint8_t(table[i]);
            }
            security_rows.push_back(line.row);
            security.insert(security.end(), row.begin(), row.end());
        }
        return !security_rows.empty();
    }
};

// An array's initial bits as the listing writes them: hexadecimal, the last digit bits 0..3.
std::string hex_of(const std::vector<std::uint8_t>& bytes)
{
    std::string hex = "0x";
    for (auto byte = bytes.rbegin(); byte != bytes.rend(); ++byte)
        hex += fmt::format("{:02X}", *byte);
    return hex;
}

std::string push(long long value) { return fmt::format("  PSHL {}\n", value); }

// A row's slice of an array, as the listing's format (2) names it: its left (highest) index, then
// its right (lowest) one.
std::string row_slice(std::size_t first)
{
    return push(static_cast<long long>(first + ROW_BITS - 1)) + push(static_cast<long long>(first));
}

class LISTING
{
public:
    LISTING(const PGMIO_SCAN_TARGET& target, unsigned n, const ROW_IMAGE& image)
        : m_target(target), m_n(n), m_image(image)
    {
    }

    std::string arrays() const
    {
        const std::size_t bits = m_image.data.size() * 8;
        std::string out = fmt::format("BOOLEAN D{0}[{1}] COMPRESSED = {2}\nBOOLEAN V{0}[{1}] COMPRESSED = {3}\n"
                                      "BOOLEAN B{0}[{1}] COMPRESSED = {4}\n",
                                      m_n, bits, hex_of(m_image.data), hex_of(m_image.verify_mask),
                                      hex_of(m_image.blank_mask));
        if (secures())
            out += fmt::format("BOOLEAN S{}[{}] = {}\n", m_n, m_image.security.size() * 8, hex_of(m_image.security));
        return out;
    }
    bool secures() const { return !m_image.security_rows.empty(); }

    std::string subroutines() const
    {
        std::string out = label("ID") + padding() + instruction(m_target.element->instr(PGM_INSTR_IDCODE).to_hex());
        const PGM_IDCODE id = m_target.device->get_jtag_info()->idcode(0);
        out += push(32) + push(0) + "  DSSC\n" + push(std::int32_t(id.mask)) + "  AND\n" +
               push(std::int32_t(id.value & id.mask)) + "  EQU\n" + fail_unless(EXIT_IDCODE) + "  RET\n";

        out += label("ERASE") + padding() + instruction(KQ2_ERASE) + wait(ERASE_US) + "  RET\n";

        out += label("PROGRAM") + padding();
        for (std::size_t i = 0; i < m_image.rows.size(); ++i)
            out += address(m_image.rows[i]) + instruction(KQ2_PROGRAM) + row_slice(i * ROW_BITS) +
                   fmt::format("  DS D{}\n", m_n) + wait(PROGRAM_US);
        out += "  RET\n";

        if (secures())
        {
            out += label("SECURE") + padding();
            for (std::size_t i = 0; i < m_image.security_rows.size(); ++i)
                out += address(m_image.security_rows[i]) + instruction(KQ2_PROGRAM) + row_slice(i * ROW_BITS) +
                       fmt::format("  DS S{}\n", m_n) + wait(PROGRAM_US);
            out += "  RET\n";
        }

        out += label("VERIFY") + padding();
        for (std::size_t i = 0; i < m_image.rows.size(); ++i)
            out += read(m_image.rows[i]) + compare(fmt::format("D{}", m_n), i * ROW_BITS, fmt::format("V{}", m_n), i * ROW_BITS) +
                   fail_unless(EXIT_VERIFY);
        out += "  RET\n";

        out += label("BLANK") + padding();
        for (std::size_t i = 0; i < m_image.rows.size(); ++i)
            out += read(m_image.rows[i]) + compare("ONES", 0, fmt::format("B{}", m_n), i * ROW_BITS) +
                   fail_unless(EXIT_BLANK_CHECK);
        out += "  RET\n";

        // Each row read is handed to the player's export callback under the key ROW_<row>.
        out += label("READ") + padding();
        for (const unsigned row : m_image.rows)
            out += read(row) + push(ROW_BITS - 1) + push(0) + "  PSHL R\n" +
                   fmt::format("  EXPV \"{}{}\"\n", PGMIO_JAM::EXAMINED_ROW_KEY, row);
        return out + "  RET\n";
    }

    std::string call(std::string_view stage) const { return fmt::format("  CALL {}{}\n", stage, m_n); }
    // The call of a stage when the device takes it: with `every_stage` every stage it has (a
    // secure only when its element asks for one), else those its element's operations ask for.
    std::string call_if_asked(std::string_view stage, bool every_stage) const
    {
        const unsigned asked = every_stage ? ~0u : m_target.element->get_operation_mask();
        const auto row = std::find_if(std::begin(STAGE_ASKED_BY), std::end(STAGE_ASKED_BY),
                                      [stage](const STAGE_ASKED& r) { return stage == r.stage; });
        const bool taken = row == std::end(STAGE_ASKED_BY) || (asked & row->asked_by) != 0;
        return taken && (stage != "SECURE" || secures()) ? call(stage) : "";
    }

private:
    std::string label(const char* stage) const { return fmt::format("{}{}:\n", stage, m_n); }
    std::string padding() const
    {
        const PGMIO_SCAN_PADDING& p = m_target.padding;
        return push(p.header_ir_bits) + "  IPR\n" + push(p.trailer_ir_bits) + "  IPO\n" + push(p.header_devices) +
               "  DPR\n" + push(p.trailer_devices) + "  DPO\n";
    }
    std::string instruction(const std::string& hex) const
    {
        return push(m_target.ir_length) + "  PSHL 0x" + hex + "\n  ISS\n";
    }
    std::string instruction(unsigned code) const { return instruction(fmt::format("{:X}", code)); }
    std::string address(unsigned row) const
    {
        return instruction(KQ2_ADDRESS) + push(ADDRESS_BITS) + push(row) + "  DSS\n";
    }
    // The row into R.
    std::string read(unsigned row) const
    {
        return address(row) + instruction(KQ2_READ) + push(ROW_BITS) + row_slice(0) + row_slice(0) + "  DSC ONES R\n";
    }
    // R against a slice of an array, under a slice of a mask; 1 on the stack when equal.
    static std::string compare(const std::string& expected, std::size_t expected_at, const std::string& mask,
                               std::size_t mask_at)
    {
        return row_slice(mask_at) + row_slice(expected_at) + row_slice(0) + fmt::format("  CMPA R {} {}\n", expected, mask);
    }
    static std::string fail_unless(int code) { return fmt::format("  JMPZ FAIL{}\n", code); }
    static std::string wait(unsigned microseconds)
    {
        return push(microseconds) + push(0) + "  WAIT IDLE IDLE\n";
    }

    const PGMIO_SCAN_TARGET& m_target;
    unsigned m_n;
    const ROW_IMAGE& m_image;
};
} // namespace

bool PGMIO_JAM::byte_code_listing(const std::vector<PGM_CHAIN_ELEMENT*>& chain, std::string* listing) const
{
    const PGMIO_SCAN_PLAN plan(chain, m_hidden);
    const std::vector<PGMIO_SCAN_TARGET> targets = plan.targets();
    std::vector<ROW_IMAGE> images(targets.size());
    std::string arrays = fmt::format("BOOLEAN R[{0}]\nBOOLEAN ONES[{0}] = 0x{1}\n", ROW_BITS, std::string(ROW_BITS / 4, 'F'));
    std::string subroutines;
    std::string identify, erase, blank_check_after, program, verify_after, secure, verify, blank_check, examine;
    for (std::size_t i = 0; i < targets.size(); ++i)
    {
        const PGMIO_SCAN_TARGET& target = targets[i];
        if (!is_kq2(*target.element) || !target.reads_idcode || !images[i].load(*target.element))
            return false;
        const LISTING device(target, unsigned(i + 1), images[i]);
        const auto stage = [&](const char* name) { return device.call_if_asked(name, m_every_stage); };
        arrays += device.arrays();
        subroutines += device.subroutines();
        identify += device.call("ID");
        erase += stage("ERASE");
        blank_check_after += stage("BLANK");
        program += stage("PROGRAM");
        verify_after += stage("VERIFY");
        secure += stage("SECURE");
        if (m_every_stage)
        {
            verify += device.call("ID") + device.call("VERIFY");
            blank_check += device.call("ID") + device.call("BLANK");
        }
        // A pass plays one reading action for all its devices: each reads as its own element asks
        // (a blank-check, then a verify), whichever of the two actions the pass plays.
        else if (const std::string reads = stage("BLANK") + stage("VERIFY"); !reads.empty())
        {
            verify += device.call("ID") + reads;
            blank_check += device.call("ID") + reads;
        }
        if (target.element->get_position() == m_examine_position)
            examine += device.call("ID") + device.call("READ");
    }
    if (targets.empty() || (m_examine && examine.empty()))
        return false;

    std::string out = "FORMAT 2\nNOTE CREATOR \"Programmer chain writer\"\n" + arrays;
    const std::string done = push(0) + "  EXIT\n";
    if (m_blank_pass)
        out += "ACTION BLANKCHECK P_BLANKCHECK\nPROCEDURE P_BLANKCHECK\n" + blank_check + done;
    else if (m_examine)
        out += "ACTION EXAMINE P_EXAMINE\nPROCEDURE P_EXAMINE\n" + examine + done;
    else
        // The program action checks every IDCODE before it touches a device; its steps are then
        // procedures named after the player's init-list variables: the erase runs unless DO_ERASE
        // turns it off, the blank-check, verify and secure when DO_BLANKCHECK, DO_VERIFY and
        // DO_SECURE turn them on (a secure only where a device asks for one); each procedure returns
        // to the next.
        out += "ACTION PROGRAM P_ID DO_ERASE DO_BLANKCHECK P_PROGRAM DO_VERIFY" +
               std::string(secure.empty() ? "" : " DO_SECURE") +
               "\nACTION VERIFY P_VERIFY\nACTION BLANKCHECK P_BLANKCHECK\nPROCEDURE P_ID\n" + identify +
               "  RET\nPROCEDURE DO_ERASE RECOMMENDED\n" + erase + "  RET\nPROCEDURE DO_BLANKCHECK OPTIONAL\n" + blank_check_after + "  RET\nPROCEDURE P_PROGRAM\n" +
               program + "  RET\nPROCEDURE DO_VERIFY OPTIONAL\n" + verify_after + "  RET\n" +
               (secure.empty() ? "" : "PROCEDURE DO_SECURE OPTIONAL\n" + secure + "  RET\n") + "PROCEDURE P_VERIFY\n" +
               verify + done + "PROCEDURE P_BLANKCHECK\n" + blank_check + done;
    // Subroutines and the failure exits follow the last procedure's end: only calls reach them.
    out += subroutines;
    for (const int code : {EXIT_IDCODE, EXIT_BLANK_CHECK, EXIT_VERIFY})
        out += fmt::format("FAIL{}:\n", code) + push(code) + "  EXIT\n";
    *listing = std::move(out);
    return true;
}
