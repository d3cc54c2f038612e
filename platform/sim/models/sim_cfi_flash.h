// A CFI parallel NOR flash as a loader design sees it on its bus: a sparse array (erased bytes read
// 0xFF and cost no memory), erase blocks by region, the CFI query table with its primary extended
// table, autoselect identifiers and the two command sets (Vokra-style status register, and the
// AMD-style unlock cycles with data polling).
//
// Addresses at the bus are in the flash's own words (bytes for an x8 flash, 16-bit words for x16,
// 32-bit words for x32); data are the word's bits. Commands travel in the low byte.
#pragma once

#include "platform/sim/sim_sparse_memory.h"

#include <array>
#include <cstdint>
#include <vector>

// The parts the model knows, by number (the hardware description file names them by number).
struct SIM_CFI_PART
{
    const char* name;
    unsigned width;              // 8, 16 or 32
    uint8_t command_set_a;       // CFI bytes 0x13, 0x14
    uint8_t command_set_b;
    uint16_t manufacturer;
    uint16_t device;
    uint16_t extended_1;         // autoselect words 14, 15 (AMD-style parts)
    uint16_t extended_2;
    uint8_t size_exponent;       // CFI 0x27: one die holds 2^n bytes
    uint8_t buffer_exponent;     // CFI 0x2A
    uint8_t interface_code;      // CFI 0x28
    std::vector<std::array<uint32_t, 2>> regions;   // (blocks, block bytes) in query order
    bool top_boot;               // the regions lie in reverse order on the die
    bool dual_die;
    bool unlock_blocks;          // extended table byte P+5 bit 5
    char pri_major;
    char pri_minor;
};

// The part table; null for a number past it.
const SIM_CFI_PART* sim_cfi_part(unsigned number);
unsigned sim_cfi_part_count();

class SIM_STATE_VISITOR;

class SIM_CFI_FLASH
{
public:
    explicit SIM_CFI_FLASH(const SIM_CFI_PART& part);

    const SIM_CFI_PART& part() const { return m_part; }
    unsigned width() const { return m_part.width; }
    // Bytes of the whole flash (both dies).
    uint64_t size_bytes() const { return die_bytes() * (m_part.dual_die ? 2 : 1); }
    // Its array, kept sparse.
    void visit_state(SIM_STATE_VISITOR& state);

    uint32_t read(uint32_t word_address);
    void write(uint32_t word_address, uint32_t data);

    // The array: a byte, or n bytes from an address (for tests).
    uint8_t byte(uint64_t address) const;
    std::vector<uint8_t> bytes(uint64_t address, uint64_t n) const { return m_array.bytes(address, n); }
    void set_byte(uint64_t address, uint8_t value);
    // The CFI query bytes (index = CFI address); tests patch them to make bad tables.
    std::vector<uint8_t>& cfi() { return m_cfi; }

    // Faults: the next n program operations report a program error; the next n erases an erase error.
    void fail_programs(unsigned n) { m_failing_programs = n; }
    void fail_erases(unsigned n) { m_failing_erases = n; }
    // Whether a program failed since the last call (and forget it).
    bool take_program_error()
    {
        const bool failed = m_program_failed;
        m_program_failed = false;
        return failed;
    }
    // Counters of finished operations.
    unsigned long programs() const { return m_programs; }
    unsigned long erases() const { return m_erases; }
    // Bus reads while in read-array mode, and whether the flash is in read-array mode now.
    bool in_read_array_mode() const { return m_mode == MODE::ARRAY; }

private:
    enum class MODE { ARRAY, QUERY, IDS, STATUS };
    enum class PENDING { NONE, PROGRAM, BUFFER_COUNT, BUFFER_DATA, ERASE_CONFIRM, UNLOCK_CONFIRM };

    void build_cfi();
    bool amd() const { return m_part.command_set_a == 0x02 || m_part.command_set_a == 0x04; }
    void write_vokra(uint32_t word_address, uint32_t data);
    void write_amd(uint32_t word_address, uint32_t data);
    uint32_t read_array(uint32_t word_address) const;
    uint32_t read_ids(uint32_t word_address) const;
    void program_word(uint32_t word_address, uint32_t data);
    bool finish_program();
    void erase_block_at(uint32_t word_address);
    uint64_t die_bytes() const { return uint64_t(1) << m_part.size_exponent; }
    // The erase block holding a byte address: its start and size.
    bool block_of(uint64_t address, uint64_t& start, uint64_t& size) const;

    SIM_CFI_PART m_part;
    std::vector<uint8_t> m_cfi;
    SIM_SPARSE_MEMORY m_array;
    MODE m_mode = MODE::ARRAY;
    PENDING m_pending = PENDING::NONE;
    unsigned m_amd_cycle = 0;       // unlock cycles seen
    bool m_amd_erase_setup = false;
    bool m_unlock_bypass = false;
    uint8_t m_status = 0x80;
    uint32_t m_buffer_left = 0;
    bool m_program_error = false;
    unsigned m_failing_programs = 0;
    unsigned m_failing_erases = 0;
    unsigned long m_programs = 0;
    bool m_program_failed = false;
    bool m_amd_erase_failed = false;
    unsigned long m_erases = 0;
};
