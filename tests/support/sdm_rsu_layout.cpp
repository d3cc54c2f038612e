/*
 * Turns an RSU layout into bytes and programs them into a simulated flash. The two byte builders
 * touch no flash and return one 4096-byte block each; sdm_write_rsu_layout writes the address
 * block first, then the same bytes to both copies of each structure. Each write erases whole
 * sectors, so no two structures may share a sector, or the later one wipes the earlier.
 */
#include "support/sdm_rsu_layout.h"

#include <algorithm>

namespace {

void put32(std::vector<uint8_t>& bytes, size_t at, uint32_t value)
{
    // Indexing is unchecked, so callers keep at + 4 within the vector.
    for (unsigned i = 0; i < 4; ++i)
        bytes[at + i] = uint8_t(value >> (8 * i));
}

void put64(std::vector<uint8_t>& bytes, size_t at, uint64_t value)
{
    put32(bytes, at, uint32_t(value));
    put32(bytes, at + 4, uint32_t(value >> 32));
}

}  // namespace

std::vector<uint8_t> sdm_rsu_cpb_bytes(const SDM_RSU_LAYOUT& layout)
{
    std::vector<uint8_t> block(4096, 0xFF);
    put32(block, 0, layout.cpb_magic);
    put32(block, 4, 24);
    put32(block, 8, 4096);
    put32(block, 12, 0);
    put32(block, 16, layout.offset_to_pointers);
    put32(block, 20, uint32_t(layout.pointer_slots.size()));
    const size_t first = layout.offset_to_pointers & ~3u;
    // Slots start at the offset rounded down to a multiple of 4 (34 becomes 32), while the header
    // keeps the offset as given. From 32, 508 slots fit; further ones are dropped, though the
    // header still counts them.
    for (size_t i = 0; i < layout.pointer_slots.size() && first + 8 * i + 8 <= block.size(); ++i)
        put64(block, first + 8 * i, layout.pointer_slots[i]);
    return block;
}

std::vector<uint8_t> sdm_rsu_spt_bytes(const SDM_RSU_LAYOUT& layout)
{
    std::vector<uint8_t> table(4096, 0xFF);
    put32(table, 0, layout.spt_magic);
    put32(table, 4, layout.spt_version);
    put32(table, 8, uint32_t(layout.partitions.size()));
    put32(table, 12, layout.spt_checksum);
    // After the 32-byte header 127 entries fit. The count at offset 8 is that of the whole list
    // even when entries are left out.
    for (size_t k = 0; k < layout.partitions.size() && 32 + 32 * k + 32 <= table.size(); ++k) {
        const SDM_RSU_PARTITION& p = layout.partitions[k];
        const size_t at = 32 + 32 * k;
        // Clears the erased bytes first, so a name shorter than 16 characters is followed by zeros
        // and not by 0xFF.
        std::fill_n(table.begin() + std::ptrdiff_t(at), 16, uint8_t(0));
        std::copy_n(p.name.begin(), std::min<size_t>(p.name.size(), 16), table.begin() + std::ptrdiff_t(at));
        put64(table, at + 16, p.offset);
        put32(table, at + 24, p.length);
        put32(table, at + 28, p.flags);
    }
    return table;
}

namespace {

bool valid(uint32_t address) { return address != 0 && address != 0xFFFFFFFF; }

void write_sector(SIM_SDM_QSPI_FLASH& flash, uint32_t address, const std::vector<uint8_t>& bytes)
{
    const uint64_t sector = flash.sector_size();
    const uint64_t start = address / sector * sector;
    // Rounds up to a sector end, as programming flash can only clear bits and needs erased cells.
    // With 4096-byte sectors, 256 bytes at 0x1F00 erase 0x1000 to 0x2000.
    const uint64_t end = (address + bytes.size() + sector - 1) / sector * sector;
    flash.erase(start, end - start);
    flash.program(address, bytes.data(), bytes.size());
}

} // namespace

void sdm_write_rsu_layout(SIM_SDM_QSPI_FLASH& flash, const SDM_RSU_LAYOUT& layout)
{
    std::vector<uint8_t> block(256, 0xFF);
    put32(block, 48, layout.cpb_address[0]);
    put32(block, 56, layout.cpb_address[1]);
    put32(block, 80, layout.spt_address[0]);
    put32(block, 88, layout.spt_address[1]);
    write_sector(flash, SDM_RSU_LAYOUT::ADDRESS_BLOCK, block);
    for (uint32_t address : layout.cpb_address)
        if (valid(address))
            write_sector(flash, address, sdm_rsu_cpb_bytes(layout));
    for (uint32_t address : layout.spt_address)
        if (valid(address))
            write_sector(flash, address, sdm_rsu_spt_bytes(layout));
}
