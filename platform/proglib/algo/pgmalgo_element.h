#pragma once
// One device of the chain as the SDM algorithm library sees it: its JTAG view, its registered
// algorithms (operation keys), and the data a run hands over or reads back.

#include "platform/proglib/algo/pgmalgo_records.h"
#include "platform/proglib/algo/pgmalgo_types.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

class PGMALGO_ELEMENT {
public:
    PGMALGO_ELEMENT(unsigned long family, unsigned long device, const PGMALGO_JTAG_INFO& jtag_info,
                    unsigned index, unsigned long reserved, void* user_data);
    // A placeholder element that carries only a name and an index.
    PGMALGO_ELEMENT(std::string name, unsigned long family, unsigned long device, unsigned long index);
    ~PGMALGO_ELEMENT();
    PGMALGO_ELEMENT(const PGMALGO_ELEMENT&) = delete;
    PGMALGO_ELEMENT& operator=(const PGMALGO_ELEMENT&) = delete;

    // Registered algorithms: operation key -> engine type.
    std::map<std::string, PGMALGO_ENGINE_TYPE> operation_keys;

    // Fills in the device data of an element that the library made or changed (partial init).
    void build(unsigned long family, unsigned long device, const PGMALGO_JTAG_INFO& jtag_info);

    unsigned long get_family() const { return m_family; }
    unsigned long get_device() const { return m_device; }
    unsigned get_index() const { return m_index; }
    PGMALGO_JTAG_INFO& get_jtag_info() { return m_jtag_info; }
    const PGMALGO_JTAG_INFO& get_jtag_info() const { return m_jtag_info; }

    // Set by the library for an element it inserted after a configuration changed the chain.
    bool get_partial_init() const { return m_partial_init; }
    void set_partial_init(bool on) { m_partial_init = on; }
    const std::string& get_dev_name() const { return m_dev_name; }
    void set_dev_name(const std::string& name) { m_dev_name = name; }
    uint32_t get_idcode() const { return m_idcode ? m_idcode : m_jtag_info.get_idcode(); }
    void set_idcode(uint32_t idcode) { m_idcode = idcode; }
    uint32_t get_ir_length() const { return m_jtag_info.ir_length; }

    void set_path(const std::string& path) { m_path = path; }
    const std::string& get_path() const { return m_path; }
    void set_base_name(const std::string& name) { m_base_name = name; }
    const std::string& get_base_name() const { return m_base_name; }
    void set_flags(uint32_t flags) { m_flags = flags; }
    uint32_t get_flags() const { return m_flags; }
    void set_chip_select(unsigned cs) { m_chip_select = cs; }
    unsigned get_chip_select() const { return m_chip_select; }

    // The bitstream stays the caller's buffer. Key data and the PUF information's input data belong
    // to the element once handed over: it releases them (array delete) when replaced or destroyed.
    void set_bv(const uint8_t* data) { m_bv = data; }
    void set_bv_size(uint64_t n) { m_bv_size = n; }
    const uint8_t* get_bv() const { return m_bv; }
    uint64_t get_bv_size() const { return m_bv_size; }
    void set_key_bv_and_size(uint8_t* data, uint64_t n);
    const uint8_t* get_key_bv() const { return m_key_bv; }
    uint64_t get_key_bv_size() const { return m_key_bv_size; }
    void set_key_file_count(unsigned n) { m_key_file_count = n; }
    unsigned get_key_file_count() const { return m_key_file_count; }
    void set_max_key_file_count(unsigned n) { m_max_key_file_count = n; }
    void set_key_options(const std::array<uint8_t, 4>& options) { m_key_options = options; }
    const std::array<uint8_t, 4>& get_key_options() const { return m_key_options; }
    void set_ccert_type(unsigned type) { m_ccert_type = type; }
    unsigned get_ccert_type() const { return m_ccert_type; }

    void set_volatile_program(bool on) { m_volatile_program = on; }
    bool get_volatile_program() const { return m_volatile_program; }
    void set_user_entropy(const std::string& entropy) { m_user_entropy = entropy; }
    const std::string& get_user_entropy() const { return m_user_entropy; }
    void set_debug_trace_level(unsigned level) { m_debug_trace_level = level; }
    unsigned get_debug_trace_level() const { return m_debug_trace_level; }

    // Flash descriptions, owned once added.
    void add_flash_info(PGMALGO_FLASH_INFO* info);
    PGMALGO_FLASH_INFO* get_flash_info(unsigned i) const;
    unsigned get_flash_info_count() const { return unsigned(m_flash_infos.size()); }
    void clear_flash_info() { m_flash_infos.clear(); }

    // Fuse banks (owned once added) and the summary of the fuse file.
    void add_fuse_bank_info(PGMALGO_FUSE_BANK_INFO* bank);
    unsigned get_fuse_bank_count() const { return unsigned(m_fuse_banks.size()); }
    PGMALGO_FUSE_BANK_INFO* get_fuse_bank_info(unsigned i) const;
    void clear_fuse_bank_info() { m_fuse_banks.clear(); }
    void set_fuse_details(const PGMALGO_FUSE_DETAILS& details) { m_fuse_details = details; }
    const PGMALGO_FUSE_DETAILS& get_fuse_details() const { return m_fuse_details; }

    void set_puf_info(const PGMALGO_PUF_INFO& info);
    PGMALGO_PUF_INFO& get_puf_info() { return m_puf_info; }
    PGMALGO_ATTESTATION_INFO& get_attestation_info() { return m_attestation_info; }
    std::vector<PGMALGO_TRACE_LOG_PACKET>& get_trace_log_packets() { return m_trace_log_packets; }

private:
    std::string m_dev_name;
    unsigned long m_family = 0;
    unsigned long m_device = 0;
    PGMALGO_JTAG_INFO m_jtag_info;
    unsigned m_index = 0;
    bool m_partial_init = false;
    uint32_t m_idcode = 0;

    std::string m_path;
    std::string m_base_name;
    uint32_t m_flags = 0;
    unsigned m_chip_select = 0;
    const uint8_t* m_bv = nullptr;
    uint64_t m_bv_size = 0;
    uint8_t* m_key_bv = nullptr;
    uint64_t m_key_bv_size = 0;
    unsigned m_key_file_count = 0;
    unsigned m_max_key_file_count = 0;
    std::array<uint8_t, 4> m_key_options{};
    unsigned m_ccert_type = 0;
    bool m_volatile_program = false;
    std::string m_user_entropy;
    unsigned m_debug_trace_level = 0;

    std::vector<std::unique_ptr<PGMALGO_FLASH_INFO>> m_flash_infos;
    std::vector<std::unique_ptr<PGMALGO_FUSE_BANK_INFO>> m_fuse_banks;
    PGMALGO_FUSE_DETAILS m_fuse_details;
    PGMALGO_PUF_INFO m_puf_info;
    PGMALGO_ATTESTATION_INFO m_attestation_info;
    std::vector<PGMALGO_TRACE_LOG_PACKET> m_trace_log_packets;
};
