// PGME_QPFL_ALGORITHM: writes a flash image into identical quad-SPI flashes side by side behind an
// FPGA, through the quad-SPI loader node of the FPGA's debug hub. The image is spread over the
// flashes in page rows of 256 bytes per flash; the flash address is the image offset divided by the
// flash count. One object serves every claimed device, one device index at a time.
#pragma once

#include "pgm/pgme/pgme_algorithm.h"
#include "platform/corelib/corelib_bytes.h"
#include "platform/debughub/debughub_api.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// One row of the quad-SPI flash table (a field a row leaves out is 0).
struct QSPI_FLASH_INFO
{
    const char* manufacturer = "";
    const char* name = "";
    int32_t mfc_mask = 0;
    uint32_t manufacturer_id = 0;
    uint32_t device_id = 0;
    uint32_t extra_id = 0;
    uint32_t density = 0;               // bits of one flash
    uint32_t sector_size = 0;           // bytes
    uint32_t page_program_time = 0;     // microseconds
    uint32_t program_opcode = 0;
    uint32_t die_count = 0;
    uint8_t flag_status = 0;
    uint8_t bulk_opcode_c7 = 0;
    uint32_t bulk_erase_timeout = 0;    // seconds
    uint32_t sector_erase_timeout = 0;  // seconds
    uint32_t sector_erase_opcode = 0;
    uint32_t addressing_bit = 0;
    uint32_t read_opcode = 0;
    uint32_t read_status_size = 0;
    uint32_t status_value = 0;
    uint32_t status_mask = 0;
    uint32_t write_status_size = 0;
    uint32_t write_status_value = 0;
    uint8_t cfg_check = 0;
    uint8_t cfg_own_command = 0;
    uint32_t read_cfg_opcode = 0;
    uint32_t read_cfg_size = 0;
    uint32_t quad_enable_mask = 0;
    uint32_t write_cfg_size = 0;
    uint32_t write_cfg_value = 0;
};

// The table, closed by a row of zeros.
extern const QSPI_FLASH_INFO pgme_qpfl_flash_table[];

// One child of the image: its operations and byte range, and what an erase took from it by accident.
struct QPFL_CHILD_INFO
{
    struct RANGE
    {
        bool erased = false;
        uint32_t start = 0;
        uint32_t end = 0;
    };
    uint32_t op_mask = 0;
    uint32_t start = 0;
    uint32_t end = 0;
    RANGE front_erased;
    RANGE middle_erased;
    RANGE end_erased;
};

class PGME_QPFL_ALGORITHM final : public PGME_ALGORITHM
{
public:
    static constexpr uint32_t QPFL_PROGRAM_PAGE_SIZE = 256;

    PGME_QPFL_ALGORITHM(PGME_PROGRAMMER* programmer, std::vector<PGM_CHAIN_ELEMENT*>* chain, HWL_CHAIN* hwl_chain);
    ~PGME_QPFL_ALGORITHM();

    bool init(int device_index) override;
    unsigned read_silicon_id(int device_index) override;
    bool erase(int device_index) override;
    unsigned program(int device_index) override;
    unsigned blank_check(int device_index) override;
    unsigned verify(int device_index) override;
    unsigned exam(int device_index) override;
    bool end(int device_index) override;

    using PGME_ALGORITHM::set_active_device;
    // The gate: whether the position takes part for the operation at an offset (DEFAULT_STATE: at all).
    bool set_active_device(int offset, int device_index, unsigned op, uint32_t length);
    // The flash behind a device ("" when none answers); opens and closes the node itself.
    std::string read_flash_device_name(int tap);
    unsigned get_total_active(bool no_flash_check = false) const;
    // Frees the child table (the end of a device).
    void free_child_table() { m_children.clear(); }

    const QSPI_FLASH_INFO* flash() const { return M_FLASH; }
    unsigned device_count() const { return m_device_count; }

private:
    // Node access; false on a failed access.
    bool ir(unsigned instruction, unsigned long* captured = nullptr);
    bool dr(unsigned bits, const unsigned char* tdi, unsigned char* tdo = nullptr);
    bool flush();
    bool delay(unsigned long microseconds);
    bool run_word(uint64_t word, unsigned instruction, unsigned char* captured = nullptr);

    // Primitive flash commands.
    bool select_flash(unsigned selection);
    bool write_enable();
    bool send_power_command(bool release);
    bool read_flash_register(unsigned opcode, unsigned bits, uint32_t& value);
    bool write_flash_register(unsigned opcode, unsigned bits, uint32_t value);
    bool read_status_register(bool& rewrite);
    bool write_status_register();
    bool recheck_status(bool& rewrite);
    bool read_cfg_register(bool& quad_on);
    bool wait_flash_ready(uint32_t timeout_s, bool with_progress, bool flag_status_read);
    bool write_register_multi_io(unsigned opcode, unsigned bits, uint32_t value, unsigned mode);
    bool reset_ip();
    bool stopped() const;

    // Identification.
    void reset();
    bool read_ip_info(int index);
    bool read_flash_id(unsigned selection, bool compare);
    std::string detect_flash(int index);
    bool prepare_flash();
    bool check_numonyx_registers(bool fix);
    bool check_unknown_device_chain() const;
    bool open_node(int index, bool lock);
    void close_node();

    // Stages.
    void build_child_table(int index);
    bool set_op_flags(unsigned position, unsigned requested, unsigned child_mask);
    bool takes_part_in(PGM_CHAIN_ELEMENT* element, unsigned position, int offset, unsigned op, uint32_t length);
    bool stage_start(int index);
    void track_erased(uint32_t offset, uint32_t length, int index);
    bool restore_erased(uint32_t offset, uint32_t length);
    bool erase_sector(uint32_t offset);
    bool program_page(uint32_t offset);
    bool read_back(int index, unsigned op);
    bool read_page(int index, uint32_t offset, unsigned op, MEM_BYTES* examined);
    // The loader's verdict on the rows from image offset `first` to `end` compared on chip since
    // the comparison began; a difference is posted with the flash addresses of those rows.
    bool check_on_chip_status(int index, unsigned op, uint64_t first, uint64_t end);
    // 209048 for a byte a verify or blank-check found different, with where it lies.
    void post_read_back_difference(int index, unsigned op, const std::string& where) const;
    bool load_image(int index);
    bool image_fits_flashes() const;
    void put_command_bytes(unsigned char* chunk, unsigned opcode, uint32_t address) const;
    void report_progress(uint64_t done, uint64_t total);
    void check_index(int index) const;
    PGM_CHAIN_ELEMENT* element_at(int index) const;

    uint32_t m_manufacturer_id = 0;
    uint32_t m_device_id = 0;
    uint32_t m_extra_id = 0;
    bool m_bulk_erase = false;
    bool m_on_chip = true;
    unsigned m_device_count = 0;
    unsigned m_io_mode = 1;
    bool m_multi_io_recovery = false;
    uint32_t m_shift_count = 0;
    uint32_t m_last_byte_count = 0;
    std::vector<QPFL_CHILD_INFO> m_children;
    bool m_node_open = false;
    DHUB_HUB m_hub = 0;
    DHUB_NODE m_node = 0;
    const QSPI_FLASH_INFO* M_FLASH = nullptr;
    // The image (bytes N): a view of the element's data, which holds it until an examine, the last
    // stage of a device, hands the element what it read. A row that reaches past its end is padded
    // with 0xFF where it is sent.
    std::span<const uint8_t> m_image;
    uint64_t m_image_bytes = 0;
    uint64_t m_image_bits = 0;
};
