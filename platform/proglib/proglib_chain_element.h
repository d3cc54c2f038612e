// PGM_CHAIN_ELEMENT: one device position of a JTAG chain, as the programmer sees it: the device
// record, its instruction table, the programming file and its data, the operations asked for, the
// children (flash blocks behind the device) and the element's PCF information. A plain record:
// algorithms read and write it through small accessors; scan buffers are public.
#pragma once

#include "platform/corelib/corelib_fileio.h"
#include "platform/devdb/devdb_families.h"
#include "platform/proglib/proglib_bit_array.h"
#include "platform/proglib/proglib_bitfield.h"
#include "platform/proglib/proglib_fuse.h"
#include "platform/proglib/proglib_instr.h"
#include "platform/proglib/proglib_io_types.h"
#include "platform/proglib/proglib_jtag_bsr.h"
#include "platform/proglib/proglib_pcf_info.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class ZOZ_EZIICE;

// Which flash behind a loader each flash block is for: only a parallel flash loader works more than
// one flash by the block's flash; a block for a further flash of any other loader or device would
// land on its first flash, or on none. An image is the parallel loader's when a block is for a CFI
// flash and it is neither a NAND image (it states its reserved area) nor a quad-SPI image.
bool pgmio_blocks_may_name_further_flashes(bool parallel_flash_block, bool nand_image, bool quad_spi_image);
// The rule as a run's refusal and the report give it.
constexpr const char* PGMIO_FURTHER_FLASHES_RULE =
    "only a parallel flash loader's image has blocks for a flash other than 0";

// What an SDM device's run asks for beyond the programming file: a helper image, a partial-
// reconfiguration bitstream and a fuse, key or certificate file, each with its operation mask, and
// the device options handed to the SDM.
// The helper image, the partial-reconfiguration bitstream, the volatile options and the chip select
// come from the chain description (PGM_ELEMENT_SETUP).
struct PGM_SDM_REQUEST
{
    std::string user_entropy;
    unsigned debug_trace_level = 0;
    bool pmf_diag_request = false;               // report the PMF status after configuration
    bool skip_conf_done_check = false;
};

// Where one part of an examined flash image lies in the flash: the image holds the parts back to
// back, each `n_bits` long, to go to `start_address`.
struct PGMIO_LOGICAL_ADDR_DATA
{
    std::string name;
    std::uint32_t start_address = 0;
    std::uint64_t n_bits = 0;
};

// The PUF kinds of an SDM device (ZOZ_EZIICE_PUF_TYPE_NONE: none, or one the library does not know).
enum ZOZ_EZIICE_PUF_TYPE_ENUM : unsigned
{
    ZOZ_EZIICE_PUF_TYPE_NONE = 0,
    ZOZ_EZIICE_PUF_TYPE_USER_IID = 1,
    ZOZ_EZIICE_PUF_TYPE_UDS_IID = 2,
    ZOZ_EZIICE_PUF_TYPE_USER_INTEL = 3,
    ZOZ_EZIICE_PUF_TYPE_UDS_INTEL = 4,
};

// A compact certificate an element's run makes or examines against: its type and subtype, and the
// file that holds one (empty: the certificate is generated from type and subtype).
struct PGM_COMPACT_CERT
{
    struct INFO
    {
        unsigned type = 0;
        unsigned subtype = 0;
        std::string file_name;
    };
};

// Option bits of an element's programming data (each one bit wide).
enum PGM_OPTION_BIT : unsigned
{
    NPCF_OB_DATA_DISABLE_COL_BITS_UPDATED = 70,
    PGM_OPTION_BIT_COUNT = 128,
};

// A child of an element: a block of the programming file that goes to a part of the device or to
// a secondary device behind it (kind PGM_POF_BLOCK_FLASH).
struct PGM_CHILD
{
    PGM_POF_BLOCK kind = PGM_POF_BLOCK_FLASH;
    unsigned operation_mask = 0;
    int flash_map_type = 0;
    const ZOZ_EZIICE* sec_device = nullptr;
    std::string file_name;
    std::uint32_t start_address = 0;   // bytes, in the secondary device
    std::uint64_t bitstream_bits = 0;
    unsigned flash_index = 0;          // which flash behind the device the block belongs to
    std::string display_name;          // as users name the flash ("" : the secondary device's name)
    std::uint32_t option_address = 0;  // the loader's option address recorded for the flash
    bool cfi = false;                  // a CFI flash reached through a parallel flash loader
};

// What a chain description gives an element beside its programming file: further files and the
// operation masks that go with them, and requests to the algorithms.
struct PGM_ELEMENT_SETUP
{
    FIO_PATH helper_path;                 // the flash loader's helper image
    FIO_PATH pr_path;                     // the partial-reconfiguration bitstream
    unsigned pr_operation_mask = 0;
    std::vector<FIO_PATH> fuse_paths;     // key and fuse files, in order
    unsigned fuse_operation_mask = 0;
    FIO_PATH ips_path;                    // the I/O pin states kept during in-system programming
    bool initiate_config = false;         // start configuration once the flash is programmed
    bool volatile_security_key = false;   // key files program the volatile key
    bool key_status_no_check_bit = false; // the device's key-status register has no leading check bit
    bool volatile_program = false;        // the configuration goes to volatile memory only
    int chip_select = -1;                 // the flash chip select asked for; -1: none
    bool use_gfpdb = false;               // flash names come from the part database
    bool read_device_info = false;        // read the device's information records
    bool attestation = false;             // an attestation request goes with the fuse file
    unsigned attestation_flow = 0;        // 0 create and reload, 1 examine, 2 service URLs
    std::vector<unsigned> attestation_certs;   // certificate types asked for
    ZOZ_EZIICE_PUF_TYPE_ENUM puf_type = ZOZ_EZIICE_PUF_TYPE_NONE; // the device's PUF kind
    bool puf_exam_from_flash = false;     // an examined PUF comes from the flash, not the device
    PGM_COMPACT_CERT::INFO compact_cert;  // the certificate a run makes or examines against
    std::array<std::uint8_t, 4> key_options{}; // key-programming options, handed to the library as they are
    bool quad_spi_loader = false;         // the flash image is for the quad-SPI flash loader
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
    // device and fills the bitfield; the whole file's CRC (get_file_crc) is taken when `file_crc`
    // asks for it, and is 0 otherwise. Defined with the device file reader.
    static bool create_chain_element(PGM_CHAIN_ELEMENT* element, bool use_file_device, const FIO_PATH* second_file,
                                     bool keep_device, PGMIO_CONFIG_SCHEME scheme, bool sensitivity,
                                     bool partial_reconfiguration, bool region, bool file_crc = false);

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
    // The device's boundary-scan description; null when the database has none.
    const PGM_JTAG_BSR* get_jtag_bsr() const { return m_bsr ? &*m_bsr : nullptr; }
    // Reads an I/O pin-state file into the description's pin states; false (posted) when the file
    // is refused or the device has no boundary-scan description.
    bool read_ips_file(const FIO_PATH& path);
    // The boundary-scan register an ISP clamp captured and holds (3 bits per cell, packed).
    void set_isp_clamp_bsr_data(const std::uint8_t* bytes, std::size_t n_bytes)
    {
        m_isp_clamp_data.assign(bytes, bytes + n_bytes);
    }
    std::size_t get_isp_clamp_bsr_n_bytes() const { return m_isp_clamp_data.size(); }
    std::uint8_t* get_isp_clamp_bsr_data() { return m_isp_clamp_data.data(); }
    bool get_real_time_isp() const { return m_real_time_isp; }
    void set_real_time_isp(bool on) { m_real_time_isp = on; }
    bool get_older_silicon() const { return m_older_silicon; }
    void set_older_silicon(bool on) { m_older_silicon = on; }
    bool get_older_silicon_data() const { return m_older_silicon_data; }
    void set_older_silicon_data(bool on) { m_older_silicon_data = on; }
    std::uint8_t get_loader_marks() const { return m_loader_marks; }
    void set_loader_marks(std::uint8_t marks) { m_loader_marks = marks; }
    // The reserved-block start (byte address) a NAND programming file gives; false when it gives none.
    bool get_nrb_info(std::uint32_t* start) const
    {
        if (m_nrb_start < 0)
            return false;
        *start = static_cast<std::uint32_t>(m_nrb_start);
        return true;
    }
    void set_nrb_info(std::int64_t start) { m_nrb_start = start; }
    // What an examine of a NAND flash learnt: its reserved block area and last byte address.
    struct NAND_INFO
    {
        std::uint32_t rba_start = 0;
        std::uint32_t rba_end = 0;
        std::uint32_t last_byte = 0;
    };
    const NAND_INFO& get_nand_info() const { return m_nand_info; }
    void set_nand_info(const NAND_INFO& info) { m_nand_info = info; }
    // Active-serial mode word of a serial configuration flash (mode in bits 4..0, wide-bus flag in
    // bit 5, address-width code in bits 8..6, dummy-clock code in bits 12..9).
    unsigned get_asc_mode_info() const { return m_asc_mode_info; }
    void set_asc_mode_info(unsigned value) { m_asc_mode_info = value; }
    // Identical flashes cascaded behind the device that the flash image was made for (1..3).
    unsigned get_asc_cascaded_count() const { return m_asc_cascaded_count; }
    void set_asc_cascaded_count(unsigned count) { m_asc_cascaded_count = count; }
    // Erase every sector of the flash behind the device, blank in the image or not.
    bool get_force_erase() const { return m_force_erase; }
    void set_force_erase(bool on) { m_force_erase = on; }

    // Children. Taking them to change counts as a change (see children_version).
    std::vector<PGM_CHILD>& children()
    {
        children_changed();
        return m_children;
    }
    PGM_SDM_REQUEST& sdm() { return m_sdm; }
    const PGM_SDM_REQUEST& sdm() const { return m_sdm; }
    const std::vector<PGM_CHILD>& children() const { return m_children; }
    // A value that changes whenever the children may have changed, never the same for two states of
    // any element's children in the process: what was learnt of them (an index) holds while it is
    // unchanged.
    std::uint64_t children_version() const { return m_children_version; }
    unsigned get_n_children(PGM_POF_BLOCK kind) const;
    unsigned get_child_operation_mask(unsigned index) const;
    // Every operation some child asks for.
    unsigned get_children_operation_mask() const;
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

    // Programming data; the element owns what it is given. Elements that read one file, and copies
    // of an element, share one image, read-only: whatever writes to the data (an examine, an
    // algorithm's read-back) takes it by get_writable_bitfield, which gives the element a copy of
    // its own first when another holds the image.
    const PGMIO_BITFIELD* get_bitfield() const { return m_bitfield.get(); }
    PGMIO_BITFIELD* get_writable_bitfield();
    void set_bitfield(PGMIO_BITFIELD* bitfield) { m_bitfield.reset(bitfield); }
    // The same data, shared: it outlives the element's replacing it (a bitstream that views it).
    std::shared_ptr<const PGMIO_BITFIELD> share_bitfield() const { return m_bitfield; }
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
    // The programming file was built for verified-authority boot.
    bool is_support_vab() const { return m_bitfield && m_bitfield->is_support_vab(); }
    bool has_ufp_child() const { return false; }

    // ---- Flash children (kind PGM_POF_BLOCK_FLASH unless another kind is given) ----
    // The index-th child of the kind: where its data starts (bytes), its size in bits, and its size
    // in bytes rounded up to whole 64-bit words; 0 for no such child.
    std::uint32_t get_child_start_addr(unsigned index, PGM_POF_BLOCK kind = PGM_POF_BLOCK_FLASH) const;
    std::uint64_t get_child_bitstream_size(unsigned index, PGM_POF_BLOCK kind = PGM_POF_BLOCK_FLASH) const;
    std::uint64_t get_child_qword_bitstream_size(unsigned index, PGM_POF_BLOCK kind = PGM_POF_BLOCK_FLASH) const;
    // The child's name as users see it: the chain description's, else its secondary device's.
    std::string get_child_user_display_name(unsigned index) const;
    // Records the loader's option address of a flash (cfi: reached through a parallel loader).
    void set_child_option_address(unsigned index, std::uint32_t address, bool cfi, unsigned flash_index);
    std::uint32_t get_child_option_address(unsigned index) const;
    // The flash a child belongs to; several flashes behind one device, the children of one flash,
    // and how many children the flashes before a flash hold.
    unsigned get_actual_flash_page_index(unsigned index) const;
    bool is_multiple_flash() const;
    // Replaces the children with `count` temporary CFI flash children (flash 0 .. count-1) of the
    // largest flash density class, shown as `name`: what a flash-name query identifies against.
    void setup_cfi_child_devices(const std::string& name, unsigned count);
    // Hands the element the data examined from flash `flash_index` (its blocks of that flash are
    // replaced by one block from address 0), and marks the element's data as examined.
    void init_sec_bitfield(MEM_BYTES data, unsigned flash_index);
    // Hands the element the data examined over one child's block: the block keeps its start address
    // and takes the data's size, and the element's data are marked as examined.
    void init_sec_block(unsigned child, MEM_BYTES data);
    // Drops the flash blocks of flash `flash_index` whose child has no examine bit: after an examine
    // by blocks they still hold the file's data, which a saved file would pass off as the flash's.
    void drop_blocks_not_examined(unsigned flash_index);
    // The same for an image whose parts lie at the addresses of `parts`: flash `flash_index` gets one
    // block per part, cut from `data` in order (a part past the end of the data gets what is left).
    void init_sec_bitfield(const std::vector<std::uint8_t>& data, const std::vector<PGMIO_LOGICAL_ADDR_DATA>& parts,
                           unsigned flash_index);
    static void add_logical_addr_data_to_list(std::vector<PGMIO_LOGICAL_ADDR_DATA>& list, const std::string& name,
                                              std::uint32_t start_address, std::uint64_t n_bits);
    // The internal-flash block a child's flash map type stands for (0: none).
    static unsigned convert_map_data_type_to_block_type(int flash_map_type);
    bool holds_examined_data() const { return m_examined; }
    unsigned get_n_children_in_one_flash(unsigned flash_index) const;
    unsigned get_n_page_before_flash_index(unsigned flash_index) const;
    // Loader marks: a flash loader found on the device, the element served by a serial loader.
    bool get_pfl_ip_present() const { return m_pfl_ip_present; }
    void set_pfl_ip_present(bool present) { m_pfl_ip_present = present; }
    bool get_sfl_ip_present() const { return m_sfl_ip_present; }
    void set_sfl(bool on) { m_sfl_ip_present = on; }
    bool has_sfl_child() const { return has_flash_child_of_family(DEV_FAMILY_KSC); }
    // A partial-reconfiguration IP found on the device.
    bool get_pr_ip_present() const { return m_pr_ip_present; }
    void set_pr_ip_present(bool present) { m_pr_ip_present = present; }

    // ---- I/O configuration data of the programming file (empty when it has none) ----
    std::uint32_t get_iocsr_size() const;
    const std::uint8_t* get_cff_base_address() const;

    // Whether the device needs a kind of special treatment (PGMDEV_SPECIAL_TREAT).
    bool pemkoves_special_treat(unsigned kind) const;

    // ---- Further files and requests of the chain description ----
    PGM_ELEMENT_SETUP& setup() { return m_setup; }
    const PGM_ELEMENT_SETUP& setup() const { return m_setup; }
    const FIO_PATH& get_helper_path() const { return m_setup.helper_path; }
    const FIO_PATH& get_pr_path() const { return m_setup.pr_path; }
    unsigned get_pr_operation_mask() const { return m_setup.pr_operation_mask; }
    // The index-th key or fuse file; an empty path past the list.
    FIO_PATH get_fuse_path(unsigned index) const;
    unsigned get_n_fuse_paths() const { return static_cast<unsigned>(m_setup.fuse_paths.size()); }
    unsigned get_fuse_operation_mask() const { return m_setup.fuse_operation_mask; }
    const FIO_PATH& get_ips_path() const { return m_setup.ips_path; }
    bool get_initiate_config() const { return m_setup.initiate_config; }
    // Whether a security key goes to volatile storage (configured) rather than being programmed.
    bool get_configure_volatile_security_key() const { return m_setup.volatile_security_key; }
    void set_configure_volatile_security_key(bool on) { m_setup.volatile_security_key = on; }
    // Whether the device's key-status register lacks the leading check bit its family has.
    bool get_key_status_no_check_bit() const { return m_setup.key_status_no_check_bit; }
    void set_key_status_no_check_bit(bool on) { m_setup.key_status_no_check_bit = on; }
    bool get_volatile_program() const { return m_setup.volatile_program; }
    bool is_use_chip_select() const { return m_setup.chip_select >= 0; }
    int get_chip_select() const { return m_setup.chip_select; }
    bool get_use_gfpdb() const { return m_setup.use_gfpdb; }
    bool is_read_device_info() const { return m_setup.read_device_info; }
    bool get_attestation_request() const { return m_setup.attestation; }
    unsigned get_attestation_flow() const { return m_setup.attestation_flow; }
    const std::vector<unsigned>& get_attestation_certs() const { return m_setup.attestation_certs; }
    ZOZ_EZIICE_PUF_TYPE_ENUM get_device_puf_type() const { return m_setup.puf_type; }
    bool get_puf_exam_from_flash() const { return m_setup.puf_exam_from_flash; }
    const PGM_COMPACT_CERT::INFO& get_compact_cert_info() const { return m_setup.compact_cert; }
    const std::array<std::uint8_t, 4>& get_key_options() const { return m_setup.key_options; }
    // The device's fuses: initialised from the device by whoever runs the element's fuse
    // operations, then filled from a fuse file or an examine.
    PGMIO_FUSE* get_fuse_info() { return &m_fuse; }
    const PGMIO_FUSE* get_fuse_info() const { return &m_fuse; }

    // The element of the partial-reconfiguration bitstream (null when none is linked).
    PGM_CHAIN_ELEMENT* get_pr_element() const { return m_pr_element.get(); }
    void set_pr_element(std::shared_ptr<PGM_CHAIN_ELEMENT> element) { m_pr_element = std::move(element); }

    // Option bits: value is n_bytes bytes, non-zero to set the bit; *n_bits (when given) receives the
    // bits the option covers. False for an option bit the element does not have or no value.
    bool modify_option_bit(unsigned option_bit, const std::uint8_t* value, unsigned n_bytes, unsigned* n_bits);
    bool get_option_bit(unsigned option_bit) const
    {
        return option_bit < PGM_OPTION_BIT_COUNT && m_option_bits[option_bit];
    }

    // The device configures with its I/O held (halt on chip configuration).
    bool get_halt_on_chip_cc() const { return m_halt_on_chip_cc; }
    void set_halt_on_chip_cc(bool on) { m_halt_on_chip_cc = on; }

    // Flash FPGAs: the second programming file (empty: none); whether the image carries a backup
    // ICB, and the sector that holds it (CFM0; INVALID without a backup).
    const FIO_PATH& get_secondary_path() const { return m_secondary_path; }
    void set_secondary_path(const FIO_PATH& path) { m_secondary_path = path; }
    bool get_icb_backup() const { return m_bitfield && m_bitfield->has_icb_backup(); }
    PGM_FLASH_BLOCK get_icb_backup_block(void*, void*, void*) const
    {
        return get_icb_backup() ? PGM_FLASH_BLOCK_CFM0 : PGM_FLASH_BLOCK_INVALID;
    }
    // A backup ICB is 16 bytes: its 8 bytes of data in the odd bytes, each even byte the complement
    // of the byte after it. True when `bytes` hold an intact one.
    static bool check_icb_backup_integrity(const std::uint8_t* bytes);
    // The speed-mode image of a flash FPGA (a configuration file whose design carries the flash-
    // programming node): "speedmode/<device name in lower case>.sof" in the settings folder. False
    // when there is none.
    static bool get_pof_speedmode_image(const ZOZ_EZIICE* device, std::string& path);

    // Whether an identifier read from a flash FPGA's configuration flash belongs to the element's
    // device: its IDCODE without the version nibble, all 28 bits when exact, else the part number
    // (bits 12-27) only.
    bool check_vq_fid(std::uint32_t id, bool exact) const;

    // Scan buffers: bits shifted in, bits captured, compare mask, and the IDCODE capture.
    PGM_BIT_ARRAY pdata;
    PGM_BIT_ARRAY vdata;
    PGM_BIT_ARRAY mdata;
    PGM_BIT_ARRAY capture;

private:
    // Takes child c and its flash block out of the element.
    void erase_child(std::size_t c);
    // The data an examine writes into: the element's own, made when it has none.
    PGMIO_BITFIELD& examined_data();
    const ZOZ_EZIICE* m_device = nullptr;
    std::string m_display_name;
    unsigned m_position = 0;
    unsigned m_op_mask = 0;
    PGM_ELEMENT_FILE m_file;
    std::uint8_t m_option_byte = 0;
    std::uint8_t m_flags = 0;
    std::uint8_t m_loader_marks = 0;
    std::int64_t m_nrb_start = -1;      // none
    NAND_INFO m_nand_info;
    std::optional<PGM_JTAG_BSR> m_bsr;
    std::vector<std::uint8_t> m_isp_clamp_data;
    bool m_real_time_isp = false;
    bool m_older_silicon = false;
    bool m_older_silicon_data = false;
    unsigned m_asc_mode_info = 0;
    unsigned m_asc_cascaded_count = 1;
    bool m_force_erase = false;
    std::vector<PGM_CHILD> m_children;
    std::uint64_t m_children_version = 0;
    PGM_SDM_REQUEST m_sdm;
    PGMIO_PCF_INFO m_pcf;
    std::vector<PGM_BIT_ARRAY> m_instructions;
    std::shared_ptr<PGMIO_BITFIELD> m_bitfield;
    std::array<bool, PGM_OPTION_BIT_COUNT> m_option_bits{};
    bool m_halt_on_chip_cc = false;
    bool m_pfl_ip_present = false;
    bool m_sfl_ip_present = false;
    bool m_pr_ip_present = false;
    bool m_examined = false;
    PGM_ELEMENT_SETUP m_setup;
    FIO_PATH m_secondary_path;
    PGMIO_FUSE m_fuse;
    std::shared_ptr<PGM_CHAIN_ELEMENT> m_pr_element;

    const PGM_CHILD* child_of_kind(unsigned index, PGM_POF_BLOCK kind) const;
    void children_changed();
    // Marks the element for the loader of its image and names its flash children that have no name
    // yet after the loader's flash kind ("NAND_FLASH_128MBIT").
    void mark_loader_image(std::uint8_t mark, const char* flash_kind, const PGMIO_BITFIELD& bitfield);

    void build_instruction_table();
    bool has_flash_child_of_family(int family) const;
};
