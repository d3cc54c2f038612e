#pragma once
// Records of the SDM algorithm library that travel with an element: JTAG view, flash descriptions,
// fuse banks, PUF and attestation data, trace-log packets, and the status records of the utility.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct PGMALGO_IDCODE {
    uint32_t idcode = 0;
    uint32_t mask = 0xFFFFFFFF;
    bool extra = false; // an identifier taken from a programming file rather than the device record
};

class PGMALGO_JTAG_INFO {
public:
    uint32_t ir_length = 0;

    void add_idcode(uint32_t idcode, uint32_t mask, bool extra) { m_idcodes.push_back({idcode, mask, extra}); }
    const std::vector<PGMALGO_IDCODE>& get_idcodes() const { return m_idcodes; }
    // The device's own IDCODE: the first one that is not extra, 0 without one.
    uint32_t get_idcode() const;
    bool matches(uint32_t idcode) const;
    void set_confdone_index(int index) { m_confdone_index = index; }
    int get_confdone_index() const { return m_confdone_index; }

private:
    std::vector<PGMALGO_IDCODE> m_idcodes;
    int m_confdone_index = -1;
};

// ---- Flash descriptions -------------------------------------------------------------------------

struct PGMALGO_FLASH_PARTITION_INFO {
    uint8_t* data = nullptr;
    uint64_t start_address = 0;
    uint64_t size = 0;
    // The operations (PGMALGO_FLAG_*) this partition takes part in: each partition of a card comes
    // from a block of its own, which the user can ask for on its own.
    uint32_t operation_flags = ~uint32_t(0);
};

struct PGMALGO_INTERNAL_CONFIG_PARTITION_INFO {
    uint32_t block_type = 0;
    uint32_t operation_flags = 0;
    uint32_t start_address = 0;
    uint32_t size = 0;
};

// A flash behind the SDM as an algorithm sees it. The image to write is the caller's buffer; data
// read back from the device is kept by the description itself and becomes its image.
class PGMALGO_FLASH_INFO {
public:
    PGMALGO_FLASH_INFO(std::string name, uint64_t size, uint8_t* data, uint64_t data_bytes);
    virtual ~PGMALGO_FLASH_INFO() = default;

    virtual uint8_t* get_bv_from_address(uint64_t address) const;
    virtual uint64_t get_bv_n_bytes() const { return m_data_bytes; }
    virtual uint64_t get_qword_bv_n_bytes() const { return m_data_bytes; }
    virtual uint64_t get_start_address() const { return 0; }
    virtual uint64_t get_end_address() const { return m_size ? m_size - 1 : 0; }
    virtual unsigned get_partition_count() const { return 0; }
    virtual uint32_t get_partition_type(unsigned) const { return 0; }
    virtual uint64_t get_partition_address(unsigned) const { return 0; }
    virtual uint64_t get_partition_size(unsigned) const { return 0; }
    virtual uint8_t* get_partition_bv(unsigned) const { return nullptr; }
    virtual uint32_t get_address_step_size() const { return 1; }
    virtual uint32_t get_data_count_size() const { return 4; }
    virtual uint64_t get_data_count() const { return m_data_bytes / 4; }

    const std::string& get_name() const { return m_name; }
    uint64_t get_size() const { return m_size; }
    uint8_t* get_bv() const { return m_data; }
    void set_bv(uint8_t* data) { m_data = data; }
    void set_bv_n_bytes(uint64_t n) { m_data_bytes = n; }
    // Keeps bytes read from the device and makes them the image.
    void set_readback(std::vector<uint8_t> bytes);

private:
    std::string m_name;
    uint64_t m_size;
    uint8_t* m_data;
    uint64_t m_data_bytes;
    std::vector<uint8_t> m_readback;
};

class PGMALGO_FLASH_INFO_QSPI : public PGMALGO_FLASH_INFO {
public:
    PGMALGO_FLASH_INFO_QSPI(std::string name, uint64_t size, uint8_t* data, uint64_t data_bytes,
                            uint64_t start_address, uint32_t flash_count);
    uint64_t get_start_address() const override { return m_start_address; }
    void set_chip_select(unsigned cs) { m_chip_select = cs; }
    unsigned get_chip_select() const { return m_chip_select; }
    void set_user_min_erase_size(unsigned n) { m_min_erase_size = n; }
    unsigned get_user_min_erase_size() const { return m_min_erase_size; }

private:
    uint64_t m_start_address;
    [[maybe_unused]] uint32_t m_flash_count;
    unsigned m_chip_select = 0;
    unsigned m_min_erase_size = 4096;
};

class PGMALGO_FLASH_INFO_SDMMC : public PGMALGO_FLASH_INFO {
public:
    PGMALGO_FLASH_INFO_SDMMC(std::string name, uint64_t size, uint8_t* data, uint64_t data_bytes);
    void add_flash_partition_info(const PGMALGO_FLASH_PARTITION_INFO& p) { m_partitions.push_back(p); }
    const PGMALGO_FLASH_PARTITION_INFO* get_flash_partition_info(unsigned i) const;
    uint64_t get_total_data_bytes() const;
    unsigned get_partition_count() const override { return unsigned(m_partitions.size()); }
    uint64_t get_partition_address(unsigned i) const override;
    uint64_t get_partition_size(unsigned i) const override;
    uint8_t* get_partition_bv(unsigned i) const override;

private:
    std::vector<PGMALGO_FLASH_PARTITION_INFO> m_partitions;
};

class PGMALGO_FLASH_INFO_INTERNAL_CONFIG : public PGMALGO_FLASH_INFO {
public:
    using PGMALGO_FLASH_INFO::PGMALGO_FLASH_INFO;
    void add_internal_config_partition_info(const PGMALGO_INTERNAL_CONFIG_PARTITION_INFO& p) { m_partitions.push_back(p); }
    unsigned get_partition_count() const override { return unsigned(m_partitions.size()); }
    uint32_t get_partition_type(unsigned i) const override;
    uint64_t get_partition_address(unsigned i) const override;
    uint64_t get_partition_size(unsigned i) const override;

private:
    std::vector<PGMALGO_INTERNAL_CONFIG_PARTITION_INFO> m_partitions;
};

// ---- Fuses ---------------------------------------------------------------------------------------

struct PGMALGO_FUSE_INFO {
    uint32_t bank = 0;
    uint32_t start_row = 0;
    uint32_t row_count = 0;
    bool hidden = false;
};

// One fuse bank: rows of 32 bits. The content is copied in, so the bank owns it. The second buffer,
// when there is one, marks the rows a fuse file lists (rows x 4 bytes, a row listed when its word is
// not 0); it is copied in as well.
class PGMALGO_FUSE_BANK_INFO {
public:
    PGMALGO_FUSE_BANK_INFO(uint32_t first, uint32_t second, uint32_t rows, const uint8_t* data,
                           const uint8_t* buffer2, const uint8_t* buffer3);

    uint32_t get_first() const { return m_first; }
    uint32_t get_second() const { return m_second; }
    uint32_t get_rows() const { return m_rows; }
    uint8_t* get_data() { return m_data.empty() ? nullptr : m_data.data(); }
    const std::vector<uint8_t>& get_content() const { return m_data; }
    void set_content(const std::vector<uint8_t>& bytes);
    const uint8_t* get_buffer2() const { return m_buffer2.empty() ? nullptr : m_buffer2.data(); }
    // Whether the file lists the row (see the second buffer).
    bool row_listed(uint32_t row) const;
    const uint8_t* get_buffer3() const { return m_buffer3; }

    void add_fuse_info(const PGMALGO_FUSE_INFO& info) { m_fuses.push_back(info); }
    void clear_fuse_info() { m_fuses.clear(); }
    const std::vector<PGMALGO_FUSE_INFO>& get_fuse_info_list() const { return m_fuses; }

private:
    uint32_t m_first;
    uint32_t m_second;
    uint32_t m_rows;
    std::vector<uint8_t> m_data;
    std::vector<uint8_t> m_buffer2;
    const uint8_t* m_buffer3;
    std::vector<PGMALGO_FUSE_INFO> m_fuses;
};

class PGMALGO_FUSE_DETAILS {
public:
    void set_security_options(uint32_t v) { m_security_options = v; }
    void set_vab_counters(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, uint32_t f)
    {
        m_vab_counters = {a, b, c, d, e, f};
    }
    void set_fp_counters(uint32_t v) { m_fp_counters = v; }
    void set_user_fuses_info(const PGMALGO_FUSE_INFO& info) { m_user_fuses = info; }
    void set_gdr_sp0_access(bool v) { m_gdr_sp0_access = v; }
    void set_full_seu(bool v) { m_full_seu = v; }
    void set_basic_fuse_info(uint32_t count, uint32_t a, uint32_t b, uint32_t c, const std::string& name)
    {
        m_basic_count = count;
        m_basic = {a, b, c};
        m_basic_name = name;
    }

    uint32_t get_security_options() const { return m_security_options; }
    const std::array<uint32_t, 6>& get_vab_counters() const { return m_vab_counters; }
    const std::string& get_basic_fuse_name() const { return m_basic_name; }

private:
    uint32_t m_security_options = 0;
    std::array<uint32_t, 6> m_vab_counters{};
    uint32_t m_fp_counters = 0;
    PGMALGO_FUSE_INFO m_user_fuses;
    bool m_gdr_sp0_access = false;
    bool m_full_seu = false;
    uint32_t m_basic_count = 0;
    std::array<uint32_t, 3> m_basic{};
    std::string m_basic_name;
};

// ---- PUF, attestation, trace-log packets ---------------------------------------------------------

// PUF file: u32 tag "PUFD", u32 byte count n, u32 layout (1 or 2), n bytes of PUF data.
// Wrapped-key file: u32 tag "WKEY", u32 byte count n, n bytes. Little-endian.
class PGMALGO_PUF_INFO {
public:
    static constexpr uint32_t PUF_TAG = 0x44465550;  // "PUFD"
    static constexpr uint32_t WKEY_TAG = 0x59454B57; // "WKEY"
    static constexpr uint64_t PUF_HEADER_SIZE = 12;
    static constexpr uint64_t WKEY_HEADER_SIZE = 8;

    PGMALGO_PUF_INFO(unsigned puf_type = 0, bool exam_from_flash = false)
        : m_puf_type(puf_type), m_exam_from_flash(exam_from_flash) {}

    // Whether the size bytes at data are a whole PUF or wrapped-key file with at least one data byte.
    static bool check_puf_content(const uint8_t* data, uint64_t size);
    static bool check_wkey_content(const uint8_t* data, uint64_t size);

    unsigned get_puf_type() const { return m_puf_type; }
    bool get_exam_from_flash() const { return m_exam_from_flash; }
    void set_bv(uint8_t* data) { m_data = data; }
    void set_bv_size(uint64_t n) { m_size = n; }
    uint8_t* get_bv() const { return m_data; }
    uint64_t get_bv_size() const { return m_size; }
    void set_readback(std::vector<uint8_t> bytes) { m_readback = std::move(bytes); }
    uint8_t* get_readback_bv() { return m_readback.empty() ? nullptr : m_readback.data(); }
    uint64_t get_readback_bv_size() const { return m_readback.size(); }

    // Overwrites the input and read-back data (the caller releases the input buffer).
    void wipe();

private:
    unsigned m_puf_type;
    bool m_exam_from_flash;
    uint8_t* m_data = nullptr;
    uint64_t m_size = 0;
    std::vector<uint8_t> m_readback;
};

struct PGMALGO_CERT_DATA {
    const uint8_t* data = nullptr;
    uint32_t size = 0;
};

class PGMALGO_ATTESTATION_INFO {
public:
    void set_attestation_flow(int flow) { m_flow = flow; }
    int get_attestation_flow() const { return m_flow; }
    void add_attestation_cert(uint32_t type) { m_certs.push_back(type); }
    const std::vector<uint32_t>& get_attestation_certs() const { return m_certs; }
    // Null when the device gave no certificate of that type.
    const PGMALGO_CERT_DATA* get_cert_data(uint32_t type) const;
    void set_cert_data(uint32_t type, std::vector<uint8_t> bytes);
    const std::vector<std::string>& get_vpcs_urls() const { return m_urls; }
    void add_vpcs_url(const std::string& url) { m_urls.push_back(url); }

private:
    int m_flow = 0;
    std::vector<uint32_t> m_certs;
    std::map<uint32_t, std::vector<uint8_t>> m_cert_bytes;
    std::map<uint32_t, PGMALGO_CERT_DATA> m_views;
    std::vector<std::string> m_urls;
};

// One packet of the SDM's trace log: its type (11 chip ID, 12 security challenge, ...) and bytes.
struct PGMALGO_TRACE_LOG_PACKET {
    uint32_t type = 0;
    std::vector<uint8_t> data;
};

class PGMALGO_TRACE_LOG_MGR {
public:
    void set_packet_list(const std::vector<PGMALGO_TRACE_LOG_PACKET>& packets) { m_packets = packets; }
    // The bytes of the first packet of that type and their count, or null.
    const uint8_t* get_packet(uint32_t type, uint32_t& size, bool last) const;

private:
    std::vector<PGMALGO_TRACE_LOG_PACKET> m_packets;
};

// ---- Status records of the SDM utility -----------------------------------------------------------

struct PGMALGO_CONFIG_STATUS {
    bool brief = false;            // only the state could be read; no details below
    bool has_error = false;        // the error texts below are set
    bool in_config = false;        // the device is taking a configuration
    std::string state;             // state word
    std::string version;           // firmware version
    bool nstatus = false;
    bool nconfig = false;
    std::string pin_status;
    std::array<bool, 11> soft_status{}; // user mode, CONF_DONE, INIT_DONE, then reserved bits
    std::array<std::string, 7> errors;  // error location, details and texts; [6] is the first error text
    std::string error_text2;            // the second error text
};

enum PGMALGO_RSU_STATUS_TEXT {
    PGMALGO_RSU_CURRENT_IMAGE = 0,
    PGMALGO_RSU_FAILING_IMAGE,
    PGMALGO_RSU_STATE,
    PGMALGO_RSU_VERSION,
    PGMALGO_RSU_ERROR_LOCATION,
    PGMALGO_RSU_ERROR_DETAILS,
    PGMALGO_RSU_RETRY_COUNTER,
    PGMALGO_RSU_TEXT_COUNT = 15
};

struct PGMALGO_RSU_STATUS {
    std::array<std::string, PGMALGO_RSU_TEXT_COUNT> texts;
    bool valid = false;
    bool has_extended = false; // texts 6..14 are present
};

// Section tags of the BOS partition's data block: four characters, little-endian.
enum PGMALGO_BOS_PARTITION_DATA_BLOCK_SECTIONS : uint32_t {
    PGMALGO_BOS_SECTION_NONE = 0,
    PGMALGO_BOS_SECTION_IID = 0x00444949,
    PGMALGO_BOS_SECTION_IID_AT = 0x40444949,
    PGMALGO_BOS_SECTION_PHD = 0x00444850,
};
