// A simulated serial configuration flash on a cable's active-serial header.
//
// It answers the single-I/O serial-flash commands a programmer sends through the active-serial
// port and keeps its state: the memory array (erased bytes 0xFF, programming ANDs new data into
// old; only the pages holding written bytes take memory), the status register (bit 0 busy, bit 1 write enable, block-protect bits), the flag-status
// register (bit 7 ready, bit 1 protection error), a configuration register and a 16-bit
// non-volatile configuration register where the part has them, and the address mode (3 or 4
// address bytes, entered by 0xB7 / left by 0xE9, or by bit 7 of the bank register 0x17).
//
// Commands (byte 0 the opcode, address bytes most significant first):
//   0x06 write enable, 0x04 write disable (also ends an auto-increment sequence)
//   0x05 status, 0x70 flag status, 0x35 configuration register, 0xB5 non-volatile configuration
//   0x01 status [configuration], 0xB1 non-volatile configuration (low byte, high byte)
//   0x9F JEDEC identification (manufacturer, memory type, capacity, and two more bytes where the
//        part has them), 0xAB + 3 bytes silicon ID
//   0x02 page program (within one page, wrapping), 0xAD word program (with an address: a new
//        auto-increment sequence; without: the next two bytes of the sequence)
//   0xD8 sector erase, 0xC7 bulk erase, 0x03 read, 0x0B fast read (one dummy byte)
//   0xB7 / 0xE9 enter / leave four-byte mode, 0x17 bank register
// Where the part has them (quad-SPI parts):
//   0x20 4 KB subsector erase, 0x60 bulk erase
//   0x12 / 0x13 / 0xDC page program, read and sector erase with four address bytes in either mode
//   0x3F / 0x3E configuration register read / write of parts that keep it apart from the status
//        register (the others read it with 0x35 and write it as the second byte of 0x01)
// Writes need write enable. Program and erase are refused inside the area the block-protect bits
// name (see SIM_SERIAL_FLASH_PART), a program by the page, an erase by the sector or subsector it
// erases; a bulk erase is refused while any block-protect bit is set.
// After a write the part reports busy for a few status reads (or for ever, when told to stay busy).
// A part of stacked dies ignores write enable after a program or erase until its flag-status
// register has been read.
//
// "Stuck in quad/dual protocol": while the non-volatile configuration register has its quad
// (bit 3) or dual (bit 2) protocol bit at 0, the part does not understand single-I/O data
// commands: reads answer 0xFF and program and erase do nothing. Writing the register takes
// effect at once in this model.
//
// "Left in a multi-I/O protocol": a part whose volatile protocol is dual or quad (protocol width 2
// or 4) ignores single-line commands altogether; it takes commands only over its own number of
// lines (multi_io_command), and an enhanced volatile configuration write (0x61) with its quad and
// dual disable bits (7, 6) set brings it back to single-line commands.
//
// In the hardware description file, after the cable line:
//   active_serial flash=KRNQ256 [size=BYTES] [status=0x1C] [config=0x82] [nvcr=0xFFF7] [stays_busy=1]
//                 [stuck_quad=1] [busy_reads=N]
#pragma once

#include "platform/sim/sim_sparse_memory.h"
#include "platform/sim/sim_state_changes.h"
#include "platform/sim/sim_world.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

// A flash part as the model knows it (its own table, independent of the programmer's). A row names
// what differs from a plain single-I/O part; a field it leaves out takes the value given here.
struct SIM_SERIAL_FLASH_PART
{
    const char* name;
    // Identification: the JEDEC answer to 0x9F (maker, memory type, capacity; all three 0xFF for a
    // part without one), its fourth and fifth bytes (0xFF: none; the fifth tells some parts' sector
    // layout apart), and the answer to 0xAB (-1: none, 0xFF).
    uint8_t maker = 0xFF;
    uint8_t memory_type = 0xFF;
    uint8_t capacity = 0xFF;
    uint8_t id4 = 0xFF;
    uint8_t id5 = 0xFF;
    int silicon_id = -1;
    uint32_t size_bytes = 0;
    uint32_t sector_bytes = 0;
    uint32_t subsector_bytes = 0;      // erased by 0x20; 0: the part has no such command
    uint32_t page_bytes = 256;
    // Block protection, as the parts' data sheets give it: the block-protect bits of the status
    // register, read from the lowest up, make a level; level 0 protects nothing, level 1 the top
    // 1/2^protect_unit_log2 of the array, each level above twice as much, up to the whole array.
    // With the top/bottom bit set the area starts at the bottom of the array instead.
    uint8_t protect_bits = 0;
    uint8_t top_bottom_bit = 0;        // 0: the part protects from the top only
    // A top/bottom bit kept in the configuration register instead; it is one-time programmable: a
    // write sets it and never clears it.
    uint8_t config_top_bottom_bit = 0;
    uint8_t protect_unit_log2 = 0;     // 0: any level protects the whole array
    uint8_t power_up_status = 0;
    bool nv_config = false;            // 0xB5 / 0xB1 and the flag-status register
    bool config_register = false;      // 0x35, and 0x01 with a second byte; bank register 0x17
    bool word_program = false;         // 0xAD auto-increment
    bool four_byte = false;            // has a four-byte address mode
    bool chip_erase_60 = false;        // 0x60 erases the whole part as 0xC7 does
    bool four_byte_opcodes = false;    // 0x12, 0x13, 0xDC
    bool own_config_command = false;   // configuration register read by 0x3F and written by 0x3E
    bool flag_read_after_write = false; // stacked dies: the flag-status register is read after each write
};

const SIM_SERIAL_FLASH_PART* sim_serial_flash_part(const std::string& name);
// Every part the model knows.
std::span<const SIM_SERIAL_FLASH_PART> sim_serial_flash_parts();
// The first part whose identification starts with the bytes given (3 or 5 of them).
const SIM_SERIAL_FLASH_PART* sim_serial_flash_part_by_id(const std::vector<uint8_t>& id);

class SIM_SERIAL_FLASH : public SIM_ACTIVE_SERIAL_TARGET
{
public:
    // From the keys of a description; null with the error filled for an unknown part or bad value.
    static std::unique_ptr<SIM_SERIAL_FLASH> create(const std::map<std::string, std::string>& options,
                                                    std::string& error);
    explicit SIM_SERIAL_FLASH(const SIM_SERIAL_FLASH_PART& part, uint32_t size_bytes = 0);

    void as_command(const unsigned char* command, unsigned command_bits, unsigned char* answer,
                    unsigned answer_bits) override;
    std::string as_description() const override;
    // A command clocked over `width` data lines (2 or 4); heard only in that protocol.
    void multi_io_command(const unsigned char* command, unsigned command_bits, unsigned width);

    const SIM_SERIAL_FLASH_PART& part() const { return m_part; }
    void visit_state(SIM_STATE_VISITOR& state) override;
    // The array's size, a byte of it, and its bytes from an address (an empty vector when the range
    // reaches past the end) or whole.
    uint32_t size() const { return m_size; }
    uint8_t byte(uint32_t address) const { return m_memory.get(address); }
    std::vector<uint8_t> bytes(uint64_t address, uint64_t n) const;
    std::vector<uint8_t> bytes() const { return bytes(0, m_size); }
    // The array as it is kept: a test compares what a large flash holds by its written pages.
    const SIM_SPARSE_MEMORY& memory() const { return m_memory; }
    // Direct writes for tests and preloads, the bytes taken as they are (no erase needed); a range
    // that reaches past the end changes nothing.
    void load(uint64_t address, const std::vector<uint8_t>& data);
    void set_byte(uint32_t address, uint8_t value) { load(address, {value}); }
    uint8_t status() const { return m_status; }
    uint8_t flag_status() const { return m_flag_status; }
    uint8_t config_register() const { return m_config; }
    uint16_t nv_config() const { return m_nv_config; }
    bool four_byte_mode() const { return m_four_byte; }
    bool stuck_in_quad_protocol() const { return (m_nv_config & 0x0C) != 0x0C; }

    // Commands received, by opcode.
    unsigned command_count(uint8_t opcode) const;
    // Program and erase commands that changed nothing (no write enable, protected, stuck, or an
    // address-less word outside a sequence).
    unsigned refused_writes() const { return m_refused; }

    void set_status(uint8_t value) { m_status = value; }
    void set_config_register(uint8_t value) { m_config = value; }
    void set_nv_config(uint16_t value) { m_nv_config = value; }
    void set_stays_busy(bool on) { m_stays_busy = on; }
    void set_busy_reads(unsigned reads) { m_busy_after_write = reads; }
    // 1: single-line commands; 2 or 4: left in dual or quad protocol.
    void set_protocol_width(unsigned width) { sim_keep(m_protocol_width, width); }
    unsigned protocol_width() const { return m_protocol_width; }

private:
    struct COMMAND
    {
        const unsigned char* bytes;
        unsigned n_bytes;
        unsigned char* answer;
        unsigned answer_bytes;
    };
    using HANDLER = void (SIM_SERIAL_FLASH::*)(const COMMAND&);
    struct OPCODE
    {
        uint8_t opcode;
        HANDLER handler;
    };
    static const OPCODE OPCODES[];

    bool in_range(uint64_t address, uint64_t n) const { return address <= m_size && n <= m_size - address; }
    unsigned address_bytes() const { return m_four_byte ? 4u : 3u; }
    uint32_t address_at(const COMMAND& command, unsigned first, unsigned n_address_bytes) const;
    uint8_t config_read_opcode() const { return m_part.own_config_command ? 0x3F : 0x35; }
    // The bytes [start, end) the block-protect bits guard (empty at level 0).
    struct AREA
    {
        uint64_t start;
        uint64_t end;
    };
    unsigned protect_level() const;
    AREA protected_area() const;
    bool touches_protected_area(uint64_t address, uint64_t n) const;
    bool writable(bool refused_as_protected, bool stuck);
    bool register_writable();
    bool array_writable(uint64_t address, uint64_t n);
    void start_busy();
    void start_array_write();
    void answer_bytes(const COMMAND& command, uint8_t value);

    void write_enable(const COMMAND&);
    void write_disable(const COMMAND&);
    void read_status(const COMMAND&);
    void read_flag_status(const COMMAND&);
    void read_config(const COMMAND&);
    void write_own_config(const COMMAND&);
    uint8_t written_config(uint8_t value) const;
    void read_nv_config(const COMMAND&);
    void write_status(const COMMAND&);
    void write_nv_config(const COMMAND&);
    void read_jedec(const COMMAND&);
    void read_silicon_id(const COMMAND&);
    void page_program(const COMMAND&);
    void page_program_4(const COMMAND&);
    void word_program(const COMMAND&);
    void sector_erase(const COMMAND&);
    void sector_erase_4(const COMMAND&);
    void subsector_erase(const COMMAND&);
    void bulk_erase(const COMMAND&);
    void bulk_erase_60(const COMMAND&);
    void read(const COMMAND&);
    void read_4(const COMMAND&);
    void fast_read(const COMMAND&);
    void enter_four_byte(const COMMAND&);
    void exit_four_byte(const COMMAND&);
    void write_bank_register(const COMMAND&);
    void program_page(const COMMAND& command, unsigned n_address_bytes);
    void erase_block(const COMMAND& command, unsigned n_address_bytes, uint32_t block_bytes);
    void read_from(const COMMAND& command, unsigned n_address_bytes, unsigned dummy_bytes);
    void run(const COMMAND& command);
    void program_byte(uint32_t address, uint8_t value);
    void program_bytes(uint32_t address, const uint8_t* values, unsigned count);

    const SIM_SERIAL_FLASH_PART& m_part;
    uint32_t m_size;
    SIM_SPARSE_MEMORY m_memory;
    uint8_t m_status;
    uint8_t m_flag_status = 0x80;
    uint8_t m_config = 0x00;
    uint16_t m_nv_config = 0xFFFF;
    bool m_four_byte = false;
    bool m_word_sequence = false;
    uint32_t m_word_address = 0;
    unsigned m_busy_reads = 0;
    unsigned m_busy_after_write = 2;
    bool m_stays_busy = false;
    bool m_busy_for_ever = false;
    bool m_flag_read_owed = false;
    unsigned m_refused = 0;
    unsigned m_protocol_width = 1;
    std::array<unsigned, 256> m_counts{};   // by opcode
};
