#pragma once
// A serial NOR flash behind the simulated SDM: JEDEC identification, a byte array that erases to
// 0xFF in whole sectors and programs by clearing bits, and bounds checks on every access.

#include "platform/sim/sim_sparse_memory.h"

#include <cstddef>
#include <cstdint>
#include <vector>

class SIM_STATE_VISITOR;

class SIM_SDM_QSPI_FLASH {
public:
    // jedec_id packs the identification bytes little-endian: manufacturer in bits 0..7, memory
    // type in bits 8..15, capacity in bits 16..23.
    SIM_SDM_QSPI_FLASH(uint32_t jedec_id, uint64_t size_bytes, uint32_t sector_bytes = 4096);

    uint32_t jedec_id() const { return m_jedec_id; }
    uint64_t size() const { return m_size; }
    uint32_t sector_size() const { return m_sector_bytes; }

    // Register reads by opcode: 0x9F and 0xAF give the identification bytes, 0x05 the status
    // register, 0x70 the flag status register; an unknown opcode reads 0xFF bytes like an idle bus.
    std::vector<uint8_t> read_register(uint8_t opcode, unsigned n_bytes) const;
    // Register writes: 0x01 writes the status register. Returns false for an opcode we do not model.
    bool write_register(uint8_t opcode, const std::vector<uint8_t>& data);
    // A bare operation: 0x66/0x99 reset, 0x06/0x04 write enable/disable. False when unknown.
    bool send_operation(uint8_t opcode);

    // Each access is refused (false, nothing changed) when it reaches past the end of the array.
    bool read(uint64_t address, uint8_t* out, uint64_t n) const;
    bool program(uint64_t address, const uint8_t* data, uint64_t n);
    // Erase needs sector-aligned bounds.
    bool erase(uint64_t address, uint64_t n);

    // Direct access for tests and for preloading an image: the bytes from address (an empty
    // vector when the range reaches past the end), the whole array, and a load of new contents.
    std::vector<uint8_t> bytes(uint64_t address, uint64_t n) const;
    std::vector<uint8_t> bytes() const { return bytes(0, m_size); }
    void load(uint64_t address, const std::vector<uint8_t>& data);
    unsigned reset_count() const { return m_reset_count; }
    void visit_state(SIM_STATE_VISITOR& state);

private:
    bool in_range(uint64_t address, uint64_t n) const;

    uint32_t m_jedec_id;
    uint32_t m_sector_bytes;
    uint64_t m_size;
    SIM_SPARSE_MEMORY m_array;
    uint8_t m_status_register = 0;
    unsigned m_reset_count = 0;
};
