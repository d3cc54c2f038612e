/*
 * Keeps the fuse banks of an SDM device in memory and converts them from and to a line-based text.
 * init lays out the banks and has to run first, since the other methods find no bank without it.
 * read_fuse_file replaces all contents and marks the rows the text names; set_fuse_bank_info
 * replaces one bank from a caller's buffer. Contents and marks are parallel byte vectors of four
 * bytes per row. rows_listed_by uses the marks of one object to select rows of another, and
 * pgmio_fuse_file_text prints such rows in the form read_fuse_file accepts.
 */
#include "platform/proglib/proglib_fuse.h"

#include "platform/corelib/corelib_fileio.h"
#include "platform/proglib/proglib_common.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/proglib/proglib_messages.h"
#include "platform/proglib/proglib_security_files.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <sstream>
#include <utility>

namespace
{
constexpr const char* k_fuse_magic = "PGMFUSE";
constexpr int k_fuse_version = 1;

// The fuse layout of SDM devices: one row per named fuse, banks in order.
struct FUSE_ROW
{
    uint32_t bank;
    uint32_t start_row;
    uint32_t row_count;
    bool hidden;
    const char* name;
};

// The position is the bank number, so bank 0 has 10 rows (40 bytes) and bank 1 has 12 (48 bytes).
// init indexes banks by FUSE_ROW::bank unchecked, so a fuse may name only a bank present here.
constexpr uint32_t k_bank_rows[] = {10, 12};
constexpr FUSE_ROW k_sdm_fuses[] = {
    {0, 0, 1, false, "Security options"},
    {0, 1, 6, false, "VAB counters"},
    {0, 7, 1, false, "FP counter"},
    {0, 8, 1, false, "Decommission FIPS"},
    {0, 9, 1, false, "Device options"},
    {1, 0, 12, true, "Owner root key hash"},
};
// Readers of the marks test only for non-zero.
constexpr uint32_t k_listed_row = 0xFFFFFFFF;
constexpr uint32_t k_user_fuse_bank = 0;
constexpr uint32_t k_user_fuse_row = 8;

// Returned by reference for a bank that does not exist, hence an object that outlives the call.
const std::vector<PGMIO_FUSE_INFO> k_no_fuses;

// Base 0 accepts decimal, 0x hexadecimal and leading-zero octal, so "010" is 8. Signs are refused
// because strtoull would wrap a negative number: "-18446744073709551615" would come out as 1. The
// value is untouched on failure.
bool parse_u32(const std::string& text, uint32_t& value)
{
    if (text.empty() || text[0] == '-' || text[0] == '+')
        return false;
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it, so an older error would otherwise
    // look like this one's.
    errno = 0;
    const unsigned long long number = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || number > 0xFFFFFFFFull)
        return false;
    value = static_cast<uint32_t>(number);
    return true;
}

// Stores the low byte first: 0x11223344 in row 2 becomes 44 33 22 11 at bytes 8 to 11. The caller
// must have checked the row.
void put_row(std::vector<unsigned char>& content, uint32_t row, uint32_t value)
{
    for (unsigned i = 0; i < 4; ++i)
        content[row * 4 + i] = static_cast<unsigned char>(value >> (8 * i));
}
} // namespace

void PGMIO_FUSE::init(const ZOZ_EZIICE* device)
{
    // Clearing comes before the device check, so init with null or a non-SDM device drops the
    // previous layout.
    m_banks.clear();
    if (!device || !device->is_sdm())
        return;
    for (uint32_t rows : k_bank_rows)
        m_banks.push_back({rows, std::vector<unsigned char>(rows * 4, 0), {}, {}});
    for (const FUSE_ROW& fuse : k_sdm_fuses)
        m_banks[fuse.bank].fuses.emplace_back(fuse.bank, fuse.start_row, fuse.row_count, fuse.hidden, fuse.name);
}

// Builds the result in a copy of the banks and swaps it in at the end, so a refused file leaves
// the object as it was.
bool PGMIO_FUSE::read_fuse_file(const std::string& path, bool allow_empty)
{
    const auto refuse = [&path](const std::string& reason) {
        pgmio_post_error(PGMIO_MSG_FUSE_FILE, EPGMIO_FUSE_FILE, path, reason);
        return false;
    };
    MEM_BYTES bytes;
    std::string reason;
    if (!pgmio_read_security_file(path, &bytes, &reason, "fuse"))
        return refuse(reason);
    if (m_banks.empty())
        return refuse("the device has no fuses");

    // The file says the whole of what is to be programmed: rows it does not name are 0.
    std::vector<BANK> banks = m_banks;
    for (BANK& bank : banks)
    {
        std::fill(bank.content.begin(), bank.content.end(), 0);
        // Sized like the content from here on; an empty vector means that no file has been read
        // since init.
        bank.listed.assign(bank.content.size(), 0);
    }
    std::set<std::pair<uint32_t, uint32_t>> seen;
    std::istringstream lines(std::string(bytes.begin(), bytes.end()));
    std::string line;
    unsigned number = 0;
    bool seen_header = false;
    while (std::getline(lines, line))
    {
        ++number;
        // parse_u32 works on a C string and would stop at the NUL, taking whatever precedes it as
        // the whole number.
        if (line.find('\0') != std::string::npos)
            return refuse(fmt::format("line {} holds a NUL byte", number));
        const std::size_t hash = line.find('#');
        // A comment may follow a row on its line, and splitting at white space also drops the
        // carriage return of a CRLF ending.
        std::istringstream words(hash == std::string::npos ? line : line.substr(0, hash));
        std::vector<std::string> w;
        for (std::string word; words >> word;)
            w.push_back(word);
        if (w.empty())
            continue;
        if (!seen_header)
        {
            if (w.size() != 2 || w[0] != k_fuse_magic || w[1] != std::to_string(k_fuse_version))
                return refuse("it does not start with \"PGMFUSE 1\"");
            seen_header = true;
            continue;
        }
        uint32_t bank = 0;
        uint32_t row = 0;
        uint32_t value = 0;
        if (w.size() != 4 || w[0] != "row" || !parse_u32(w[1], bank) || !parse_u32(w[2], row) ||
            !parse_u32(w[3], value))
            return refuse(fmt::format("line {} is not \"row <bank> <row> <value>\"", number));
        // The bank is tested before it is used as an index, and the row limit keeps put_row within
        // the vectors.
        if (bank >= banks.size() || row >= banks[bank].rows)
            return refuse(fmt::format("line {}: the device has no row {} in bank {}", number, row, bank));
        // Refused even when both lines give the same value.
        if (!seen.emplace(bank, row).second)
            return refuse(fmt::format("line {}: row {} of bank {} is given twice", number, row, bank));
        put_row(banks[bank].content, row, value);
        put_row(banks[bank].listed, row, k_listed_row);
    }
    if (!seen_header)
        return refuse("it does not start with \"PGMFUSE 1\"");
    if (seen.empty() && !allow_empty)
        return refuse("it sets no fuse");
    m_banks = std::move(banks);
    return true;
}

// The pointers lead into the object's own vectors, so init or another read of a file invalidates
// them, and writing through data changes the fuses. buffer2 gets null until a file has been read.
// On false the outputs are untouched.
bool PGMIO_FUSE::get_fuse_bank_info(unsigned index, uint32_t& first, uint32_t& second, uint32_t& rows,
                                    unsigned char** data, unsigned char** buffer2, unsigned char** buffer3)
{
    if (index >= m_banks.size())
        return false;
    first = index;
    second = 0;
    rows = m_banks[index].rows;
    if (data)
        *data = m_banks[index].content.data();
    if (buffer2)
        *buffer2 = m_banks[index].listed.empty() ? nullptr : m_banks[index].listed.data();
    if (buffer3)
        *buffer3 = nullptr;
    return true;
}

// Takes ownership of data, which must come from new[] and is deleted even when refused; a pointer
// from get_fuse_bank_info must not be passed. The listed marks stay as the last file set them.
int PGMIO_FUSE::set_fuse_bank_info(uint32_t first, uint32_t second, uint32_t rows, unsigned char* data)
{
    const bool fits = data && second == 0 && first < m_banks.size() && m_banks[first].rows == rows;
    if (fits)
        m_banks[first].content.assign(data, data + rows * 4);
    delete[] data;
    return fits ? 1 : 0;
}

const std::vector<PGMIO_FUSE_INFO>& PGMIO_FUSE::get_fuse_info_list(unsigned bank) const
{
    return bank < m_banks.size() ? m_banks[bank].fuses : k_no_fuses;
}

// These are rows 1 to 6 of bank 0, the "VAB counters" row of k_sdm_fuses; each is 0 when there are
// no banks.
void PGMIO_FUSE::get_fuse_vab_counters(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t& e,
                                       uint32_t& f) const
{
    a = row(0, 1);
    b = row(0, 2);
    c = row(0, 3);
    d = row(0, 4);
    e = row(0, 5);
    f = row(0, 6);
}

// The bank and start row are filled in even without banks, so a caller has to test the row count,
// which is then 0.
void PGMIO_FUSE::get_user_fuses_info(uint32_t& bank, uint32_t& start_row, uint32_t& row_count) const
{
    bank = k_user_fuse_bank;
    start_row = k_user_fuse_row;
    row_count = m_banks.empty() ? 0 : 1;
}

// The name must match exactly, including case. When it is not found, record and count keep their
// old values.
bool PGMIO_FUSE::get_fuse_info_based_on_user_name(FUSE_INFO& record, uint32_t& count, const std::string& name) const
{
    for (const BANK& bank : m_banks)
    {
        for (const PGMIO_FUSE_INFO& fuse : bank.fuses)
        {
            if (fuse.get_name() != name)
                continue;
            record.bank = fuse.get_bank();
            record.start_row = fuse.get_start_row();
            record.row_count = fuse.get_row_count();
            record.name = fuse.get_name();
            record.text.clear();
            record.hidden = fuse.get_row_hidden();
            record.read_only = false;
            count = 1;
            return true;
        }
    }
    return false;
}

// Gives 0 for a row that does not exist, which a caller cannot tell from a row holding 0.
uint32_t PGMIO_FUSE::row(unsigned bank, unsigned row) const
{
    if (bank >= m_banks.size() || row >= m_banks[bank].rows)
        return 0;
    return DER_URARIV::get_dword(m_banks[bank].content.data() + row * 4);
}

bool PGMIO_FUSE::row_listed(unsigned bank, unsigned row) const
{
    if (bank >= m_banks.size() || row >= m_banks[bank].rows || m_banks[bank].listed.empty())
        return false;
    return DER_URARIV::get_dword(m_banks[bank].listed.data() + row * 4) != 0;
}

// The values come from this object, only the choice of rows from listing. If listing marks
// nothing, every row is returned: 22 on an SDM device, against one when its file names only "row 0
// 3".
std::vector<PGMIO_FUSE_ROW> PGMIO_FUSE::rows_listed_by(const PGMIO_FUSE& listing) const
{
    bool any_listed = false;
    for (const BANK& bank : listing.m_banks)
        any_listed = any_listed ||
                     std::any_of(bank.listed.begin(), bank.listed.end(), [](unsigned char b) { return b != 0; });
    std::vector<PGMIO_FUSE_ROW> rows;
    for (uint32_t b = 0; b < m_banks.size(); ++b)
        for (uint32_t r = 0; r < m_banks[b].rows; ++r)
            if (!any_listed || listing.row_listed(b, r))
                rows.push_back({b, r, row(b, r)});
    return rows;
}

// The 0x prefix makes the padded value read back as hexadecimal: 16 in row 3 of bank 0 prints as
// "row 0 3 0x00000010". Without rows only the header is written, which read_fuse_file takes only
// with allow_empty.
std::string pgmio_fuse_file_text(const std::vector<PGMIO_FUSE_ROW>& rows)
{
    std::string text = fmt::format("{} {}\n", k_fuse_magic, k_fuse_version);
    for (const PGMIO_FUSE_ROW& row : rows)
        text += fmt::format("row {} {} 0x{:08X}\n", row.bank, row.row, row.value);
    return text;
}
