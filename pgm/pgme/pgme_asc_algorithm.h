// PGME_ASC_ALGORITHM: programs one serial configuration flash directly through the download cable's
// active-serial port. The cable takes the flash's serial pins and the algorithm sends raw
// serial-flash commands (opcode, address bytes most significant first, data) through the JTAG
// client's active-serial calls. It always works on the first element of its chain and on the first
// opened handle; every message it posts names device 1.
//
// The flash receives each byte most significant bit first while the programming file's bytes are
// stored in file bit order, so the data is bit-reversed before it is programmed or compared.
#pragma once

#include "pgm/pgme/pgme_algorithm.h"
#include "pgm/pgme/pgme_asc_child_spans.h"

#include <cstdint>
#include <memory>
#include <vector>

class PGMDEV_FLASH_MANAGER;
struct PGMDEV_FLASH_RECORD;
class PGMIO_PCF_FILE_INFO;

// What a Micron flash's 16-bit non-volatile configuration register must hold for active-serial
// configuration, from the design's active-serial mode word (or the settings that override it). The
// value is written as two bytes, `value >> 8` first (register bits 7..0), then `value & 0xFF`
// (bits 15..8); only the bits of `mask` are compared with what the flash holds. The active-serial
// port and the serial flash loader both use it.
struct PGME_MICRON_NV_CONFIG
{
    std::uint16_t value = 0;
    std::uint16_t mask = 0;
    bool keeps_read_bits = false;   // a write keeps the flash's own bits 4..8 of the value

    bool matches(std::uint16_t read) const { return (read & mask) == (value & mask); }
    std::uint16_t to_write(std::uint16_t read) const;
};
PGME_MICRON_NV_CONFIG pgme_micron_nv_config(unsigned mode_word, bool four_byte);

class PGME_ASC_ALGORITHM final : public PGME_ALGORITHM
{
public:
    PGME_ASC_ALGORITHM(PGME_PROGRAMMER* programmer, std::vector<PGM_CHAIN_ELEMENT*>* chain, HWL_CHAIN* hwl_chain);
    ~PGME_ASC_ALGORITHM();

    // Opens the whole chain as an active-serial handle, locks it, takes the pins and identifies the
    // flash. On failure the handle is unlocked (the caller closes it).
    bool init();
    // Reads the flash's identity, looks it up, checks it against the programming file and loads the
    // members from its record.
    bool identify_flash();
    bool write_enable();
    bool write_disable();
    // Opcode in byte 0, then the low n_bits_to_copy bits of value, most significant byte first.
    void pack_command(std::uint8_t opcode, std::uint8_t* write_ptr, unsigned n_bits_to_copy, std::uint32_t value);
    // Brings the flash's (non-volatile) configuration register to the value programming needs.
    bool configure_flash_registers();
    // Before erase: lifts or checks the block protection; false when protected sectors would block it.
    bool check_block_protection();

    // Stages: true with the handle still locked; false after unlocking it.
    bool erase();
    bool program();
    bool exam();
    bool blank_check();
    bool verify();
    // Identifies again, gives the pins back to the target, unlocks and closes.
    bool end();

    // The stages a driver runs after init, each only when a device asks for its operation: a file
    // whose flash blocks the run's erase would take with it refused, four-byte mode entered, then
    // (active-serial mode) the register configuration and the protection check before erase, erase,
    // examine, blank-check, program and verify, then four-byte mode left.
    bool run_stages(bool active_serial_mode);
    // The operations the stages take, all of them.
    static unsigned operations();
    // The erase stage: in active-serial mode, the protection check first.
    bool erase_stage();
    // After a failed step: leaves four-byte mode and gives the pins back where they were taken,
    // then unlocks and closes everything.
    void release_after_failure();
    // Four-byte address mode: write enable, then 0xB7 / 0xE9, or the bank register 0x17 0x80 / 0x00.
    bool enter_four_byte_mode();
    bool leave_four_byte_mode();

    // Whether at least one element takes part in the operation on a byte of the n_bytes from the
    // flash byte address; marks the active elements.
    bool select_address(std::uint32_t address, std::uint64_t n_bytes, unsigned op_mask, int device_index);
    static void bit_reverse_copy(const std::uint8_t* src_ptr, std::uint8_t* dst_ptr, std::size_t n_bytes);

    bool four_byte_addressing() const { return m_four_byte_addressing; }
    bool config_register() const { return m_config_register; }

private:
    enum class READ_STAGE
    {
        EXAMINE,
        BLANK_CHECK,
        VERIFY,
    };

    HWL_OPEN* handle() const;
    PGM_CHAIN_ELEMENT* element() const;
    const PGMIO_PCF_FILE_INFO* file_info() const;
    // The named device's bit count, which sizes every stage, and the bits of the file's data.
    std::uint64_t file_bit_count() const;
    std::uint64_t data_bit_count() const;
    // Bytes of the file the flash holds: half of a 16-Mbit file on a half-size flash.
    std::uint64_t used_bytes(bool trace) const;
    bool user_stop() const;
    void unlock();

    // One command; the client's result.
    int send(const std::uint8_t* command, unsigned command_bits, std::uint8_t* answer = nullptr,
             unsigned answer_bits = 0);
    // The repeated status read until (status & mask) == (expected & mask): 0, 2 never, else an error.
    // A one-byte command; a client error is reported.
    bool send_opcode(std::uint8_t opcode);
    int poll(std::uint8_t mask, std::uint8_t expected, unsigned long limit);
    int poll_ready(unsigned long limit);
    // After a program or erase command: the busy poll, then the flag-status read a flag-status
    // flash needs.
    int finish_write(unsigned long limit);
    // Opcode and the address in 3 or 4 bytes; the number of bytes written.
    unsigned put_address(std::uint8_t* buffer, std::uint8_t opcode, std::uint32_t address) const;
    // Client result of a failed step: reported unless it is "never ready"; the handle unlocked.
    bool fail_with(int result);
    bool bulk_erase();
    bool sector_erase();
    bool check_identified_record(const PGMDEV_FLASH_RECORD& record);
    bool configure_nv_config_register();
    bool configure_config_register();
    // The bit-reversed file data, built once.
    void build_rev_data();
    int program_page(std::uint32_t pos, unsigned n, bool& first_word, bool& failed);
    bool read_back(READ_STAGE stage);
    bool switch_four_byte_mode(bool on);
    int read_chunk(std::uint32_t address, std::uint8_t* out, unsigned n_bytes);
    bool check_chunk(READ_STAGE stage, std::uint32_t address, unsigned chunk, std::uint64_t total, int& error);
    void store_examined(const std::vector<std::uint8_t>& image);
    bool erases_by_sector() const;
    bool blocks_erase_apart() const;
    bool works_by_blocks(const PGME_ASC_CHILD_SPANS& spans, unsigned op_mask, unsigned own) const;
    // The bytes of the n_bytes from `address` that the first element asks op_mask for: all of them,
    // or the parts its flash blocks taking part hold. Each as (offset from address, count).
    template <typename EACH>
    void each_asked_part(std::uint32_t address, std::uint64_t n_bytes, unsigned op_mask, EACH each);
    // Where the flash children of the element at `position` lie, made again when they changed.
    PGME_ASC_CHILD_SPANS& child_spans(std::size_t position, const PGM_CHAIN_ELEMENT& element);

    std::unique_ptr<PGMDEV_FLASH_MANAGER> m_flash_manager;
    std::vector<std::uint8_t> m_rev_data;   // empty until program or verify builds it
    std::vector<std::uint8_t> m_page;       // the bytes of one page program
    std::vector<PGME_ASC_CHILD_SPANS> m_child_spans;   // by position in the chain
    std::uint8_t m_status_value = 0;
    const std::uint8_t m_busy_mask = 0x01;
    std::uint8_t m_protect_mask = 0;
    const std::uint8_t m_poll_aux_value = 0;
    const std::uint8_t m_poll_aux_mask = 0;
    bool m_four_byte_addressing = false;
    bool m_write_status_at_init = false;
    bool m_word_program = false;
    bool m_half_size_special = false;
    bool m_nv_config_register = false;
    bool m_config_register = false;
    bool m_flag_status_after_write = false;
    std::uint32_t m_sector_size = 0;
    unsigned m_bulk_erase_poll_factor = 0;
    // What the failure path must undo.
    bool m_pins_taken = false;
    bool m_in_four_byte_mode = false;
    bool m_active_serial_mode = false;
    bool m_sector_mode = true;   // an element with flash blocks works by them (read once a run)
};
