/*
 * Implements the lookups, copies and checks of the records that algorithms exchange with their
 * elements. Some records only point at the caller's buffers, while others copy or take over the
 * bytes, so lifetimes differ from one to the next. Partition getters answer an index out of range
 * with null or 0, which callers can't tell from a stored 0. Data read back from a device is moved
 * in, and the pointers handed out refer to that storage.
 */
#include "platform/proglib/algo/pgmalgo_records.h"

#include "platform/proglib/proglib_common.h"

#include <algorithm>
#include <cstring>

uint32_t PGMALGO_JTAG_INFO::get_idcode() const
{
    for (const PGMALGO_IDCODE& id : m_idcodes)
        if (!id.extra)
            return id.idcode;
    return 0;
}

// Bits clear in an entry's mask are ignored: with mask 0x0FFFFFFF, 0x1234ABCD and 0x0234ABCD
// match. Extra entries never count.
bool PGMALGO_JTAG_INFO::matches(uint32_t idcode) const
{
    for (const PGMALGO_IDCODE& id : m_idcodes)
        if (!id.extra && (idcode & id.mask) == (id.idcode & id.mask))
            return true;
    return false;
}

PGMALGO_FLASH_INFO::PGMALGO_FLASH_INFO(std::string name, uint64_t size, uint8_t* data, uint64_t data_bytes)
    : m_name(std::move(name)), m_size(size), m_data(data), m_data_bytes(data_bytes)
{
}

uint8_t* PGMALGO_FLASH_INFO::get_bv_from_address(uint64_t address) const
{
    return m_data && address < m_data_bytes ? m_data + address : nullptr;
}

void PGMALGO_FLASH_INFO::set_readback(std::vector<uint8_t> bytes)
{
    m_readback = std::move(bytes);
    // The image now points into m_readback, so the move must come first. A buffer set earlier is
    // dropped, not freed, and the next read-back invalidates pointers to this one.
    m_data = m_readback.empty() ? nullptr : m_readback.data();
    m_data_bytes = m_readback.size();
}

PGMALGO_FLASH_INFO_QSPI::PGMALGO_FLASH_INFO_QSPI(std::string name, uint64_t size, uint8_t* data,
                                                 uint64_t data_bytes, uint64_t start_address,
                                                 uint32_t flash_count)
    : PGMALGO_FLASH_INFO(std::move(name), size, data, data_bytes), m_start_address(start_address),
      m_flash_count(flash_count)
{
}

PGMALGO_FLASH_INFO_SDMMC::PGMALGO_FLASH_INFO_SDMMC(std::string name, uint64_t size, uint8_t* data, uint64_t data_bytes)
    : PGMALGO_FLASH_INFO(std::move(name), size, data, data_bytes)
{
}

const PGMALGO_FLASH_PARTITION_INFO* PGMALGO_FLASH_INFO_SDMMC::get_flash_partition_info(unsigned i) const
{
    return i < m_partitions.size() ? &m_partitions[i] : nullptr;
}

uint64_t PGMALGO_FLASH_INFO_SDMMC::get_total_data_bytes() const
{
    uint64_t total = 0;
    for (const auto& p : m_partitions)
        total += p.size;
    return total;
}

uint64_t PGMALGO_FLASH_INFO_SDMMC::get_partition_address(unsigned i) const
{
    return i < m_partitions.size() ? m_partitions[i].start_address : 0;
}

uint64_t PGMALGO_FLASH_INFO_SDMMC::get_partition_size(unsigned i) const
{
    return i < m_partitions.size() ? m_partitions[i].size : 0;
}

uint8_t* PGMALGO_FLASH_INFO_SDMMC::get_partition_bv(unsigned i) const
{
    return i < m_partitions.size() ? m_partitions[i].data : nullptr;
}

uint32_t PGMALGO_FLASH_INFO_INTERNAL_CONFIG::get_partition_type(unsigned i) const
{
    return i < m_partitions.size() ? m_partitions[i].block_type : 0;
}

uint64_t PGMALGO_FLASH_INFO_INTERNAL_CONFIG::get_partition_address(unsigned i) const
{
    return i < m_partitions.size() ? m_partitions[i].start_address : 0;
}

uint64_t PGMALGO_FLASH_INFO_INTERNAL_CONFIG::get_partition_size(unsigned i) const
{
    return i < m_partitions.size() ? m_partitions[i].size : 0;
}

// data and buffer2 must each hold rows x 4 bytes when not null, as that many are copied. buffer3
// is kept as a bare pointer, so the caller must keep it alive.
PGMALGO_FUSE_BANK_INFO::PGMALGO_FUSE_BANK_INFO(uint32_t first, uint32_t second, uint32_t rows, const uint8_t* data,
                                               const uint8_t* buffer2, const uint8_t* buffer3)
    : m_first(first), m_second(second), m_rows(rows), m_buffer3(buffer3)
{
    if (data)
        m_data.assign(data, data + size_t(rows) * 4);
    if (buffer2)
        m_buffer2.assign(buffer2, buffer2 + size_t(rows) * 4);
}

bool PGMALGO_FUSE_BANK_INFO::row_listed(uint32_t row) const
{
    // Without a second buffer no row counts as listed. Row 3 is judged by bytes 12 to 15.
    return row < m_rows && !m_buffer2.empty() && DER_URARIV::get_dword(m_buffer2.data() + size_t(row) * 4) != 0;
}

void PGMALGO_FUSE_BANK_INFO::set_content(const std::vector<uint8_t>& bytes)
{
    // Zeroing first fixes the size at the bank's rows: for 4 rows, 10 bytes given leave the last 6
    // at 0, and anything past 16 is cut off.
    m_data.assign(size_t(m_rows) * 4, 0);
    std::memcpy(m_data.data(), bytes.data(), std::min(bytes.size(), m_data.size()));
}

bool PGMALGO_PUF_INFO::check_puf_content(const uint8_t* data, uint64_t size)
{
    // The size test comes first so that the header reads stay inside the buffer and the
    // subtraction below can't wrap. A 44-byte file must announce 32 bytes.
    if (!data || size <= PUF_HEADER_SIZE || DER_URARIV::get_dword(data) != PUF_TAG)
        return false;
    const uint32_t layout = DER_URARIV::get_dword(data + 8);
    return DER_URARIV::get_dword(data + 4) == size - PUF_HEADER_SIZE && (layout == 1 || layout == 2);
}

bool PGMALGO_PUF_INFO::check_wkey_content(const uint8_t* data, uint64_t size)
{
    return data && size > WKEY_HEADER_SIZE && DER_URARIV::get_dword(data) == WKEY_TAG &&
           DER_URARIV::get_dword(data + 4) == size - WKEY_HEADER_SIZE;
}

// Clears the bytes but leaves pointers and sizes as they are, so it must run before the input
// buffer is released. explicit_bzero is used because a plain memset may be optimized away.
void PGMALGO_PUF_INFO::wipe()
{
    if (m_data && m_size)
        explicit_bzero(m_data, m_size);
    if (!m_readback.empty())
        explicit_bzero(m_readback.data(), m_readback.size());
}

const PGMALGO_CERT_DATA* PGMALGO_ATTESTATION_INFO::get_cert_data(uint32_t type) const
{
    const auto it = m_views.find(type);
    return it == m_views.end() ? nullptr : &it->second;
}

void PGMALGO_ATTESTATION_INFO::set_cert_data(uint32_t type, std::vector<uint8_t> bytes)
{
    std::vector<uint8_t>& kept = m_cert_bytes[type];
    kept = std::move(bytes);
    // The view points into the vector kept in the map, whose nodes don't move when other types are
    // added. Setting the same type again replaces the bytes and invalidates pointers taken before.
    m_views[type] = {kept.data(), uint32_t(kept.size())};
}

const uint8_t* PGMALGO_TRACE_LOG_MGR::get_packet(uint32_t type, uint32_t& size, bool last) const
{
    const PGMALGO_TRACE_LOG_PACKET* found = nullptr;
    for (const auto& p : m_packets) {
        if (p.type != type)
            continue;
        // With last set the scan runs on and later matches replace earlier ones: for types 11, 12,
        // 11 it yields the third packet, otherwise the first.
        found = &p;
        if (!last)
            break;
    }
    size = found ? uint32_t(found->data.size()) : 0;
    // An empty packet gives null and size 0, just like a missing one.
    return found && !found->data.empty() ? found->data.data() : nullptr;
}
