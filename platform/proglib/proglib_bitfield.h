// PGMIO_BITFIELD: the programming data read from a file for one chain element: the device's
// configuration data, its user-flash data, one data block per secondary device (a flash behind
// the device), the file's descriptive fields and its option records (kept as opaque bytes).
#pragma once

#include "platform/corelib/corelib_bytes.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct PGMIO_DATA_BLOCK
{
    MEM_BYTES bytes;                   // bit p is bit p % 8 of byte p / 8 (sized without a value: unset)
    std::uint64_t n_bits = 0;
};

struct PGMIO_SEC_BLOCK
{
    std::string device_name;           // the secondary device ("ksc64", "FLASH_64MBIT")
    std::uint32_t start_address = 0;   // where the data goes in the secondary device
    unsigned flash = 0;                // which of the flashes behind a loader (0: its first)
    PGMIO_DATA_BLOCK data;
    unsigned pfl_ip_version = 0;       // the flash loader version a parallel-flash image was made for
};

// Secret bits (a design-security key): wiped from memory when the block is destroyed or cleared.
struct PGMIO_SECRET_BLOCK
{
    std::vector<std::uint8_t> bytes;   // bit p is bit p % 8 of byte p / 8
    std::uint64_t n_bits = 0;

    PGMIO_SECRET_BLOCK() = default;
    PGMIO_SECRET_BLOCK(const PGMIO_SECRET_BLOCK&) = default;
    PGMIO_SECRET_BLOCK& operator=(const PGMIO_SECRET_BLOCK& other);
    ~PGMIO_SECRET_BLOCK() { clear(); }
    void clear();
};

// Overwrites bytes that held a secret, in a way the compiler keeps.
void pgmio_wipe(std::uint8_t* bytes, std::size_t n);

// What a design-security key programming file holds (see proglib_ekp_file.h).
struct PGMIO_KEY_DATA
{
    PGMIO_SECRET_BLOCK key;
    PGMIO_SECRET_BLOCK fuse;           // fuse bits some families program before the key
    std::uint32_t tck_freq_hz = 0;     // the test clock key programming wants; 0: the cable's own
    std::uint32_t device_type = 0;     // bit 7: the secure step after the key
};

// How the flash image of a file is laid over the quad-SPI flashes behind the device: bit i of the
// chip-select mask for a flash on chip select i, and the smallest erase the image allows (bytes).
struct PGMIO_GENERIC_FLASH_INFO
{
    std::uint32_t chip_select_mask = 1;
    std::uint32_t min_erase_size = 4096;
};

// What a programming file says of its design beside the data: descriptive fields, and the values
// that tell how the data go to the device and its flashes. A chain element keeps them when an examine
// replaces its data, so that a file written back from the element states them too.
struct PGMIO_FILE_INFO
{
    std::string creator;
    std::string comment;
    std::string device_name;
    std::uint32_t usercode = 0;
    std::uint32_t checksum = 0;        // as the file states it (0 when it states none)
    bool has_checksum = false;
    std::uint32_t data_sum = 0;        // 32-bit sum of the configuration data bytes
    std::uint16_t file_crc = 0;        // CRC-16 (CCITT, initial value 0xFFFF) of the whole file, when asked for
    // A NAND flash image: the start (byte address) of the flash's reserved block area that the file
    // was made for, from the integer header value "nand_reserved_block_start"; -1 when none.
    std::int64_t nand_reserved_start = -1;
    // A flash image for the quad-SPI flash loader, from the header flag "quad_spi_loader".
    bool quad_spi_loader = false;
    // A serial configuration flash image: how many identical flashes the design cascades (1..3,
    // integer header value "asc_cascaded_count") and its active-serial mode word ("asc_mode_info").
    unsigned asc_cascaded_count = 1;
    unsigned asc_mode_info = 0;
    // The configuration scheme the file was made for, from the integer header value "prog_mode".
    std::optional<std::int32_t> prog_mode;
    // The file is for an automotive-grade flash CPLD (its grade section says 1).
    bool zebii_automotive = false;
    // The quad-SPI layout the file asks for (the defaults when it names none).
    PGMIO_GENERIC_FLASH_INFO generic_flash;
    // The design was built for verified-authority boot (header flag "vab_supported").
    bool support_vab = false;
    // A flash FPGA's image carries a backup copy of its ICB (header flag "ICB_BACKUP").
    bool icb_backup = false;
    // The file's first option record, serialized, handed on unread.
    std::vector<std::uint8_t> option_records;
};

// An area of the device that an examined image does not hold: the examine could neither read it
// back nor rebuild it, so the image keeps it erased (0xFF) and a device programmed from the image
// gets it erased.
struct PGMIO_AREA_NOT_HELD
{
    std::string name;            // as the device's documentation names it ("ICB")
    std::uint32_t start = 0;     // byte address in the image
    std::uint32_t bytes = 0;
    std::string reason;          // why the examine could not fill it
};

// A flash FPGA's design-security key as its key file carries it: shifted into the device unchanged.
struct PGMIO_FLASH_KEY_DATA
{
    std::array<std::uint8_t, 3> address{};      // address register value of the key words
    std::array<std::uint8_t, 16> words{};       // four 32-bit key words
    std::array<std::uint8_t, 128> icb_words{};  // 32 ICB words of key mode
    static constexpr std::size_t SIZE = 3 + 16 + 128;
};

class PGMIO_BITFIELD
{
public:
    PGMIO_BITFIELD() = default;
    explicit PGMIO_BITFIELD(std::string name) : m_name(std::move(name)) {}

    const std::string& get_name() const { return m_name; }

    // Configuration data of the device itself.
    PGMIO_DATA_BLOCK& primary() { return m_primary; }
    const PGMIO_DATA_BLOCK& primary() const { return m_primary; }
    std::uint8_t* get_base_address() { return m_primary.bytes.data(); }
    const std::uint8_t* get_base_address() const { return m_primary.bytes.data(); }
    std::uint64_t get_bit_count() const { return m_primary.n_bits; }

    // The bytes of a raw file (a byte-code file is kept whole in the configuration data), and the
    // actions a byte-code file offers (PGMIO_JBI_JTAG::jbi_device_type).
    const std::uint8_t* get_jam_buffer() const { return m_primary.bytes.data(); }
    std::uint64_t get_byte_size() const { return m_primary.bytes.size(); }
    // For a key file: its device-type word.
    std::uint32_t get_jam_device_type() const;

    // Design-security key file data (empty for other files).
    bool has_key_data() const { return m_has_key_data; }
    void set_key_data(const PGMIO_KEY_DATA& data)
    {
        m_key_data = data;
        m_has_key_data = true;
    }
    const std::uint8_t* get_key_data_base_address() const { return m_key_data.key.bytes.data(); }
    std::uint64_t get_n_key_bits() const { return m_key_data.key.n_bits; }
    const std::uint8_t* get_fuse_data_base_address() const { return m_key_data.fuse.bytes.data(); }
    std::uint64_t get_n_fuse_bits() const { return m_key_data.fuse.n_bits; }
    std::uint32_t get_tck_freq() const { return m_key_data.tck_freq_hz; }

    // User-flash data (empty when the file has none).
    PGMIO_DATA_BLOCK& user_flash() { return m_user_flash; }
    const PGMIO_DATA_BLOCK& user_flash() const { return m_user_flash; }
    const std::uint8_t* get_unvm_base_address() const { return m_user_flash.bytes.data(); }
    std::uint64_t get_unvm_bit_count() const { return m_user_flash.n_bits; }

    // Secondary devices, one block per child of the element.
    std::vector<PGMIO_SEC_BLOCK>& sec_blocks() { return m_sec; }
    const std::vector<PGMIO_SEC_BLOCK>& sec_blocks() const { return m_sec; }
    unsigned get_n_sec() const { return static_cast<unsigned>(m_sec.size()); }
    // Null / empty for an index past the list.
    const std::uint8_t* get_sec_base_address(unsigned index) const;
    std::uint64_t get_sec_bit_count(unsigned index) const;
    std::string get_sec_device_name(unsigned index) const;
    // The flash loader version the image of a flash was made for (0: any).
    unsigned get_sec_pfl_ip_version(unsigned index) const { return index < m_sec.size() ? m_sec[index].pfl_ip_version : 0; }

    // Partial-reconfiguration mask of a PMSF file (empty otherwise).
    PGMIO_DATA_BLOCK& pr_mask() { return m_pr_mask; }
    const PGMIO_DATA_BLOCK& pr_mask() const { return m_pr_mask; }

    // The file is for an automotive-grade flash CPLD (its margin reads are checked as well).
    bool is_zebii_automotive() const { return m_info.zebii_automotive; }
    void set_zebii_automotive(bool on) { m_info.zebii_automotive = on; }
    // I/O configuration (IOCSR) data of the configuration (empty when the file has none).
    PGMIO_DATA_BLOCK& iocsr() { return m_iocsr; }
    const PGMIO_DATA_BLOCK& iocsr() const { return m_iocsr; }

    PGMIO_FILE_INFO& file_info() { return m_info; }
    const PGMIO_FILE_INFO& file_info() const { return m_info; }

    // Serialized option records of the file, handed on unread.
    std::vector<std::uint8_t>& option_records() { return m_info.option_records; }
    const std::vector<std::uint8_t>& option_records() const { return m_info.option_records; }

    // A flash FPGA's image carries a backup copy of its ICB (at the start of CFM0).
    bool has_icb_backup() const { return m_info.icb_backup; }
    void set_icb_backup(bool on) { m_info.icb_backup = on; }
    // Key data of a flash FPGA's key file; null for a file without.
    const PGMIO_FLASH_KEY_DATA* get_flash_key_data() const { return m_flash_key ? &*m_flash_key : nullptr; }
    void set_flash_key_data(const PGMIO_FLASH_KEY_DATA& key) { m_flash_key = key; }
    // The quad-SPI layout the file asks for (the defaults when it names none).
    PGMIO_GENERIC_FLASH_INFO& generic_flash_info() { return m_info.generic_flash; }
    const PGMIO_GENERIC_FLASH_INFO& get_generic_flash_info() const { return m_info.generic_flash; }
    // The design was built for verified-authority boot (a header flag of the file).
    bool is_support_vab() const { return m_info.support_vab; }
    void set_support_vab(bool on) { m_info.support_vab = on; }

    // Where an examined flash image holds its areas: entries "tag start size;" (empty: no map).
    void set_flash_mapping_text(std::string text) { m_flash_mapping = std::move(text); }
    const std::string& get_flash_mapping_text() const { return m_flash_mapping; }
    // The area an examined image leaves erased, as its examine handed it over (none: it holds all).
    void set_area_not_held(PGMIO_AREA_NOT_HELD area) { m_area_not_held = std::move(area); }
    const std::optional<PGMIO_AREA_NOT_HELD>& area_not_held() const { return m_area_not_held; }

private:
    std::string m_name;
    PGMIO_DATA_BLOCK m_primary;
    PGMIO_DATA_BLOCK m_user_flash;
    std::vector<PGMIO_SEC_BLOCK> m_sec;
    PGMIO_DATA_BLOCK m_pr_mask;
    PGMIO_DATA_BLOCK m_iocsr;
    PGMIO_FILE_INFO m_info;
    std::string m_flash_mapping;
    std::optional<PGMIO_AREA_NOT_HELD> m_area_not_held;
    std::optional<PGMIO_FLASH_KEY_DATA> m_flash_key;
    PGMIO_KEY_DATA m_key_data;
    bool m_has_key_data = false;
};
