// PGMIO_FUSE: the fuses of an SDM device as a chain element holds them: the device's fuse banks
// (rows of 32 bits), the named fuses in each bank, and the values a fuse file asks for or an examine
// read back.
//
// Every SDM device has two banks:
//   bank 0, 10 rows: row 0 security options, rows 1-6 the six VAB counters, row 7 the FP counter,
//                    row 8 the user fuses ("Decommission FIPS"), row 9 device options (bit 0 GDR
//                    SP0 access, bit 1 full SEU)
//   bank 1, 12 rows: the owner root key hash (hidden)
//
// Fuse file (text, one statement a line, '#' starts a comment):
//   PGMFUSE 1
//   row <bank> <row> <value>        a row's 32-bit value (decimal or 0x hexadecimal)
// A bank or row the device does not have, a row given twice, a value that is not a 32-bit number
// or any other line refuses the whole file, and so does a file larger than PGMIO_FUSE_FILE_MOST,
// before it is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class ZOZ_EZIICE;

class PGMIO_FUSE_INFO
{
public:
    PGMIO_FUSE_INFO(uint32_t bank, uint32_t start_row, uint32_t row_count, bool hidden, std::string name)
        : m_bank(bank), m_start_row(start_row), m_row_count(row_count), m_hidden(hidden), m_name(std::move(name))
    {
    }
    uint32_t get_bank() const { return m_bank; }
    uint32_t get_start_row() const { return m_start_row; }
    uint32_t get_row_count() const { return m_row_count; }
    bool get_row_hidden() const { return m_hidden; }
    const std::string& get_name() const { return m_name; }

private:
    uint32_t m_bank;
    uint32_t m_start_row;
    uint32_t m_row_count;
    bool m_hidden;
    std::string m_name;
};

// One fuse as a user names it: bank, start row, row count, its name, a description and whether it
// is hidden and read-only.
struct FUSE_INFO
{
    uint32_t bank = 0;
    uint32_t start_row = 0;
    uint32_t row_count = 0;
    std::string name;
    std::string text;
    bool hidden = false;
    bool read_only = false;
};

// One row of a bank and its value.
struct PGMIO_FUSE_ROW
{
    uint32_t bank = 0;
    uint32_t row = 0;
    uint32_t value = 0;
};

// A fuse file holds a line for each of the device's 22 rows and the user's comments: 64 KiB is room
// for a page of comments on every row.
constexpr std::size_t PGMIO_FUSE_FILE_MOST = std::size_t(64) << 10;

// The text of a fuse file that sets these rows, one "row" line each: read_fuse_file reads it back.
std::string pgmio_fuse_file_text(const std::vector<PGMIO_FUSE_ROW>& rows);

class PGMIO_FUSE
{
public:
    // The device's banks, every row 0; a device without fuses has no banks.
    void init(const ZOZ_EZIICE* device);

    // Reads a fuse file into the banks (see above). allow_empty: a file that sets no row is
    // accepted (an examine needs only the layout). False, with a message and the banks unchanged,
    // when the file cannot be read or is refused.
    bool read_fuse_file(const std::string& path, bool allow_empty);

    unsigned get_fuse_bank_count() const { return static_cast<unsigned>(m_banks.size()); }
    // A bank's numbers (bank number and reserved), row count and content (rows x 4 bytes,
    // little-endian); the second buffer marks the rows the last fuse file read lists (rows x 4
    // bytes, a listed row's word 0xFFFFFFFF, the others 0; null before a file is read); this model
    // has no third buffer (null). False past the banks.
    bool get_fuse_bank_info(unsigned index, uint32_t& first, uint32_t& second, uint32_t& rows, unsigned char** data,
                            unsigned char** buffer2, unsigned char** buffer3);
    // Takes over a buffer of rows x 4 bytes (allocated with new[]) as the content of the bank
    // (first, second); 0 when there is no such bank or the rows differ (the buffer is released).
    int set_fuse_bank_info(uint32_t first, uint32_t second, uint32_t rows, unsigned char* data);
    const std::vector<PGMIO_FUSE_INFO>& get_fuse_info_list(unsigned bank) const;

    // Values of bank 0 (0 without banks).
    uint32_t get_fuse_security_options() const { return row(0, 0); }
    void get_fuse_vab_counters(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t& e, uint32_t& f) const;
    void get_fuse_fp_counters(uint32_t& value) const { value = row(0, 7); }
    // Where the user fuses lie: bank, start row, row count.
    void get_user_fuses_info(uint32_t& bank, uint32_t& start_row, uint32_t& row_count) const;
    bool get_fuse_gdr_sp0_access() const { return (row(0, 9) & 0x1) != 0; }
    bool get_fuse_full_seu() const { return (row(0, 9) & 0x2) != 0; }

    // The fuse of that user name: record filled and count 1; false (both unchanged) when the
    // device has no such fuse.
    bool get_fuse_info_based_on_user_name(FUSE_INFO& record, uint32_t& count, const std::string& name) const;

    // A row's value; 0 outside the banks.
    uint32_t row(unsigned bank, unsigned row) const;
    // Whether the last fuse file read lists the row.
    bool row_listed(unsigned bank, unsigned row) const;
    // This object's rows that listing lists, bank by bank; every row when listing lists none.
    std::vector<PGMIO_FUSE_ROW> rows_listed_by(const PGMIO_FUSE& listing) const;

private:
    struct BANK
    {
        uint32_t rows = 0;
        std::vector<unsigned char> content;
        std::vector<PGMIO_FUSE_INFO> fuses;
        std::vector<unsigned char> listed;
    };
    std::vector<BANK> m_banks;
};
