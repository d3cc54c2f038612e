// PGM_CHAIN_ELEMENT: one device position of a JTAG chain, as the programmer sees it: the device
// record, its instruction table, the programming file and its data, the operations asked for, the
// children (flash blocks behind the device) and the element's PCF information. A plain record:
// algorithms read and write it through small accessors; scan buffers are public.
#pragma once

#include "platform/corelib/corelib_fileio.h"
#include "platform/proglib/proglib_bit_array.h"
#include "platform/proglib/proglib_bitfield.h"
#include "platform/proglib/proglib_instr.h"
#include "platform/proglib/proglib_io_types.h"
#include "platform/proglib/proglib_pcf_info.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class ZOZ_EZIICE;

// A child of an element: a block of the programming file that goes to a part of the device or to
// a secondary device behind it (kind PGM_POF_BLOCK_FLASH).
struct PGM_CHILD
{
    PGM_POF_BLOCK kind = PGM_POF_BLOCK_FLASH;
    unsigned operation_mask = 0;
    int flash_map_type = 0;
    const ZOZ_EZIICE* sec_device = nullptr;
    std::string file_name;
};

// The element's programming file.
struct PGM_ELEMENT_FILE
{
    FIO_PATH path;                     // as given (may be relative or empty)
    std::string extension;             // lower case, without the dot
    std::uint64_t size = 0;            // bytes read from it
    PGMIO_FILE_INFO info;              // its descriptive fields, kept when the data is not
};

class PGM_CHAIN_ELEMENT
{
public:
    explicit PGM_CHAIN_ELEMENT(const ZOZ_EZIICE* device = nullptr);
    PGM_CHAIN_ELEMENT(const PGM_CHAIN_ELEMENT& other);
    PGM_CHAIN_ELEMENT& operator=(const PGM_CHAIN_ELEMENT& other);
    ~PGM_CHAIN_ELEMENT();

    // Reads the element's programming file (and the second file when one is given), finds its
    // device and fills the bitfield. Defined with the device file reader.
    static bool create_chain_element(PGM_CHAIN_ELEMENT* element, bool use_file_device, const FIO_PATH* second_file,
                                     bool keep_device, PGMIO_CONFIG_SCHEME scheme, bool sensitivity,
                                     bool partial_reconfiguration, bool region);

    // Device; setting it rebuilds the instruction table and the PCF information.
    const ZOZ_EZIICE* get_device() const { return m_device; }
    void set_device(const ZOZ_EZIICE* device);

    const std::string& get_user_display_name() const { return m_display_name; }
    void set_user_display_name(const std::string& name) { m_display_name = name; }

    unsigned get_position() const { return m_position; }
    void set_position(unsigned position) { m_position = position; }

    unsigned get_operation_mask() const { return m_op_mask; }
    void set_operation_mask(unsigned mask) { m_op_mask = mask; }

    // Programming file.
    const FIO_PATH& get_path() const { return m_file.path; }
    void set_path(const FIO_PATH& path);
    const std::string& get_extension() const { return m_file.extension; }
    // Descriptive fields of the file last read into the element.
    const std::string& get_file_creator() const { return m_file.info.creator; }
    const std::string& get_file_comment() const { return m_file.info.comment; }
    std::uint32_t get_usercode() const { return m_file.info.usercode; }
    // from_file: the checksum the file states (the data's byte sum when it states none); otherwise
    // always the byte sum of the configuration data.
    std::uint32_t get_checksum(bool from_file) const
    {
        return from_file && m_file.info.has_checksum ? m_file.info.checksum : m_file.info.data_sum;
    }
    std::uint16_t get_file_crc() const { return m_file.info.file_crc; }
    PGM_ELEMENT_FILE& file() { return m_file; }
    const PGM_ELEMENT_FILE& file() const { return m_file; }

    // Option byte and flag byte (PGM_ELEMENT_FLAG_*), loader marks (PGM_LOADER_MARK_*).
    std::uint8_t get_option_byte() const { return m_option_byte; }
    void set_option_byte(std::uint8_t value) { m_option_byte = value; }
    std::uint8_t get_flag_byte() const { return m_flags; }
    void set_flag_byte(std::uint8_t value) { m_flags = value; }
    bool test_flag(std::uint8_t bit) const { return (m_flags & bit) != 0; }
    void set_flag(std::uint8_t bit, bool on) { m_flags = static_cast<std::uint8_t>(on ? (m_flags | bit) : (m_flags & ~bit)); }
    bool is_handled_by_sdm() const { return test_flag(PGM_ELEMENT_FLAG_HANDLED_BY_SDM); }
    void set_handled_by_sdm(bool on) { set_flag(PGM_ELEMENT_FLAG_HANDLED_BY_SDM, on); }
    // Flash CPLDs: programming while the device keeps running (real-time ISP); the older-silicon
    // mark the silicon-ID check leaves; and the flag that lets older silicon be worked on, which
    // examine copies from the mark.
    bool get_real_time_isp() const { return m_real_time_isp; }
    void set_real_time_isp(bool on) { m_real_time_isp = on; }
    bool get_older_silicon() const { return m_older_silicon; }
    void set_older_silicon(bool on) { m_older_silicon = on; }
    bool get_older_silicon_data() const { return m_older_silicon_data; }
    void set_older_silicon_data(bool on) { m_older_silicon_data = on; }
    std::uint8_t get_loader_marks() const { return m_loader_marks; }
    void set_loader_marks(std::uint8_t marks) { m_loader_marks = marks; }

    // Children.
    std::vector<PGM_CHILD>& children() { return m_children; }
    const std::vector<PGM_CHILD>& children() const { return m_children; }
    unsigned get_n_children(PGM_POF_BLOCK kind) const;
    unsigned get_child_operation_mask(unsigned index) const;
    void set_child_operation_mask(unsigned mask, unsigned index);
    int get_child_flash_map_type(unsigned index) const;
    const ZOZ_EZIICE* get_sec_device(unsigned index) const;
    bool get_child_filename(unsigned index, std::string& path) const;

    // PCF information, built from the device by create_pcf_tree (which starts at entry 0). With
    // `in_socket` it succeeds only for a device that is programmed in a socket adapter; without,
    // whenever the element has a device.
    PGMIO_PCF_INFO* get_pcf_info() { return &m_pcf; }
    const PGMIO_PCF_INFO* get_pcf_info() const { return &m_pcf; }
    bool create_pcf_tree(bool in_socket = false);

    // Instruction table entry of the device (BYPASS for an undefined index).
    const PGM_BIT_ARRAY& instr(int name) const;

    // Programming data; the element owns what it is given.
    PGMIO_BITFIELD* get_bitfield() { return m_bitfield.get(); }
    const PGMIO_BITFIELD* get_bitfield() const { return m_bitfield.get(); }
    void set_bitfield(PGMIO_BITFIELD* bitfield) { m_bitfield.reset(bitfield); }
    // Bits of the device's configuration data (the arguments select nothing else in this model).
    std::uint64_t get_bitstream_size(bool secondary = false, unsigned index = 0) const;

    // Kinds of elements the algorithms claim.
    bool is_sfl() const;
    bool is_pfl() const;
    bool is_ekp(bool include_frettle) const;
    bool is_frettle(bool sram_only) const;
    bool is_sram_frettle(const std::string* extension) const;
    bool is_ekp_frettle(const std::string* extension) const;
    bool is_sram_drx() const { return false; }
    bool has_ufp_child() const { return false; }

    // Scan buffers: bits shifted in, bits captured, compare mask, and the IDCODE capture.
    PGM_BIT_ARRAY pdata;
    PGM_BIT_ARRAY vdata;
    PGM_BIT_ARRAY mdata;
    PGM_BIT_ARRAY capture;

private:
    const ZOZ_EZIICE* m_device = nullptr;
    std::string m_display_name;
    unsigned m_position = 0;
    unsigned m_op_mask = 0;
    PGM_ELEMENT_FILE m_file;
    std::uint8_t m_option_byte = 0;
    std::uint8_t m_flags = 0;
    std::uint8_t m_loader_marks = 0;
    bool m_real_time_isp = false;
    bool m_older_silicon = false;
    bool m_older_silicon_data = false;
    std::vector<PGM_CHILD> m_children;
    PGMIO_PCF_INFO m_pcf;
    std::vector<PGM_BIT_ARRAY> m_instructions;
    std::unique_ptr<PGMIO_BITFIELD> m_bitfield;

    void build_instruction_table();
    bool has_flash_child_of_family(int family) const;
};
