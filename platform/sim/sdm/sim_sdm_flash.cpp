/*
 * Models the flash as a sparse byte array of fixed size plus one status register. Array accesses
 * pass in_range before they touch memory, and register accesses and bare operations are picked by
 * opcode.
 */
#include "platform/sim/sdm/sim_sdm_flash.h"
#include "platform/sim/sim_state.h"

SIM_SDM_QSPI_FLASH::SIM_SDM_QSPI_FLASH(uint32_t jedec_id, uint64_t size_bytes, uint32_t sector_bytes)
    : m_jedec_id(jedec_id), m_sector_bytes(sector_bytes ? sector_bytes : 4096), m_size(size_bytes)
{
}

std::vector<uint8_t> SIM_SDM_QSPI_FLASH::read_register(uint8_t opcode, unsigned n_bytes) const
{
    std::vector<uint8_t> out(n_bytes, 0xFF);
    for (unsigned i = 0; i < n_bytes; ++i) {
        switch (opcode) {
        case 0x9F:
        // The lowest byte comes first: 0x0017BA20 reads as 20 BA 17, then zeros for further bytes.
        case 0xAF: out[i] = i < 3 ? uint8_t(m_jedec_id >> (8 * i)) : 0x00; break;
        case 0x05: out[i] = m_status_register; break;
        case 0x70: out[i] = 0x80; break; // ready, no error
        default: break;
        }
    }
    return out;
}

bool SIM_SDM_QSPI_FLASH::write_register(uint8_t opcode, const std::vector<uint8_t>& data)
{
    if (opcode != 0x01 || data.empty())
        return false;
    // Only the first byte is used; further ones are accepted and ignored.
    m_status_register = data[0];
    return true;
}

bool SIM_SDM_QSPI_FLASH::send_operation(uint8_t opcode)
{
    switch (opcode) {
    case 0x66: return true;
    // The reset also clears the write enable bit, 0x02. It takes effect whether or not 0x66 came
    // before.
    case 0x99: ++m_reset_count; m_status_register = 0; return true;
    case 0x06: m_status_register |= 0x02; return true;
    case 0x04: m_status_register &= uint8_t(~0x02); return true;
    default: return false;
    }
}

bool SIM_SDM_QSPI_FLASH::in_range(uint64_t address, uint64_t n) const
{
    // Subtracting instead of adding keeps a huge address plus n from wrapping round to a small
    // sum. With 0x1000 bytes, address 0xFFC takes 4 bytes but not 5, and an empty range at 0x1000
    // passes.
    return address <= m_size && n <= m_size - address;
}

bool SIM_SDM_QSPI_FLASH::read(uint64_t address, uint8_t* out, uint64_t n) const
{
    if (!in_range(address, n))
        return false;
    m_array.read(address, out, n);
    return true;
}

bool SIM_SDM_QSPI_FLASH::program(uint64_t address, const uint8_t* data, uint64_t n)
{
    if (!in_range(address, n))
        return false;
    // NOR cells only go from 1 to 0 when programmed; a 1 needs an erase.
    m_array.program(address, data, n);
    return true;
}

bool SIM_SDM_QSPI_FLASH::erase(uint64_t address, uint64_t n)
{
    // Both the start and the length have to be whole sectors; with 4096-byte sectors, 0x800 bytes
    // at 0x1000 are refused.
    if (!in_range(address, n) || address % m_sector_bytes != 0 || n % m_sector_bytes != 0)
        return false;
    m_array.erase(address, n);
    return true;
}

// Contents that do not fit are dropped without a sign to the caller.
void SIM_SDM_QSPI_FLASH::load(uint64_t address, const std::vector<uint8_t>& data)
{
    if (in_range(address, data.size()))
        m_array.write(address, data.data(), data.size());
}

std::vector<uint8_t> SIM_SDM_QSPI_FLASH::bytes(uint64_t address, uint64_t n) const
{
    return in_range(address, n) ? m_array.bytes(address, n) : std::vector<uint8_t>{};
}

void SIM_SDM_QSPI_FLASH::visit_state(SIM_STATE_VISITOR& state)
{
    state.sparse("array", m_array, m_size);
    state.number("status", m_status_register, SIM_KEPT::NON_VOLATILE);
}
