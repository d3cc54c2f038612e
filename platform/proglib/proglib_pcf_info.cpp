#include "platform/proglib/proglib_pcf_info.h"

#include <fmt/format.h>
#include <strings.h>

std::vector<const PGMIO_PCF_FILE_INFO*> PGM_PCF_CONTAINER::get_pcf_file_info(const std::string& name) const
{
    std::vector<const PGMIO_PCF_FILE_INFO*> found;
    for (const PGMIO_PCF_FILE_INFO& entry : m_entries)
        if (strcasecmp(entry.name.c_str(), name.c_str()) == 0)
            found.push_back(&entry);
    return found;
}

const PGMIO_INTERNAL_FLASH_CONSTANTS::BLOCK* PGMIO_INTERNAL_FLASH_CONSTANTS::find(unsigned block) const
{
    for (const BLOCK& row : blocks)
        if (row.block == block)
            return &row;
    return nullptr;
}

std::string PGMIO_INTERNAL_FLASH_CONSTANTS::get_flash_mapping_text() const
{
    std::string text;
    for (const BLOCK& row : blocks)
        text += fmt::format("b{} {:08X} {:08X};", row.block, row.start, std::uint64_t(row.size) * 8);
    return text;
}

const std::array<std::size_t, 4>* PGMIO_PIN_TIMING::group_offsets(unsigned group)
{
    // The groups are not laid out in order: groups 3..12 run down the record from its end.
    static constexpr std::array<std::size_t, 4> k_groups[GROUP_COUNT - 1] = {
        {10, 12, 14, 16},    {18, 20, 22, 24},   {128, 130, 134, 136}, {120, 122, 124, 126},
        {112, 114, 116, 118}, {104, 106, 108, 110}, {96, 98, 100, 102},  {88, 90, 92, 94},
        {80, 82, 84, 86},    {72, 74, 76, 78},   {64, 66, 68, 70},     {56, 58, 60, 62},
        {46, 48, 52, 54},    {26, 28, 32, 34},   {36, 38, 42, 44},
    };
    return group >= 1 && group < GROUP_COUNT ? &k_groups[group - 1] : nullptr;
}

namespace
{
// Visits the image bits of the rows with data: (row, word, bit) in image order.
template <class VISIT>
void for_each_image_bit(const std::vector<PGMIO_PCF_ROW>& rows, VISIT visit)
{
    for (std::size_t r = 0; r < rows.size(); ++r)
    {
        if (rows[r].expected.empty())
            continue;
        for (std::size_t w = 0; w < rows[r].mask_a.size() && w < rows[r].expected.size(); ++w)
            for (unsigned b = 0; b < 32; ++b)
                if ((rows[r].mask_a[w] >> b) & 1u)
                    visit(r, w, b);
    }
}
} // namespace

void PGMIO_PCF_INFO::load_rows(const std::uint8_t* bytes, std::uint64_t n_bits)
{
    for (PGMIO_PCF_FILE_INFO& entry : entries)
    {
        std::uint64_t p = 0;
        for_each_image_bit(entry.isp.rows, [&](std::size_t r, std::size_t w, unsigned b) {
            // Bits past the file's data stay erased.
            const bool value = p >= n_bits || ((bytes[p / 8] >> (p % 8)) & 1u);
            std::uint32_t& word = entry.isp.rows[r].expected[w];
            word = value ? (word | (1u << b)) : (word & ~(1u << b));
            ++p;
        });
    }
}

std::vector<std::uint8_t> PGMIO_PCF_INFO::svf_update_tree(unsigned index, std::uint64_t& n_bits) const
{
    std::vector<std::uint8_t> image;
    n_bits = 0;
    if (index >= entries.size())
        return image;
    for_each_image_bit(entries[index].isp.rows, [&](std::size_t r, std::size_t w, unsigned b) {
        if (n_bits % 8 == 0)
            image.push_back(0);
        if ((entries[index].isp.rows[r].expected[w] >> b) & 1u)
            image.back() = static_cast<std::uint8_t>(image.back() | (1u << (n_bits % 8)));
        ++n_bits;
    });
    return image;
}

bool PGMIO_INTERNAL_FLASH_CONSTANTS::get_block_info(unsigned block, unsigned* width, std::uint32_t* size) const
{
    for (const BLOCK& row : blocks)
        if (row.block == block)
        {
            if (width)
                *width = row.width;
            if (size)
                *size = row.size;
            return true;
        }
    return false;
}

std::vector<PGMIO_CFI_CONSTANTS> PGMIO_PCF_FILE_INFO::get_cfi_constants_list() const
{
    if (!cfi_density_class)
        return {};
    return pgmdev_cfi_constants_list(static_cast<unsigned>(device_bit_count >> 20));
}

std::vector<DEV_NAND_PART> PGMIO_PCF_FILE_INFO::get_nand_parts() const
{
    if (!cfi_density_class)
        return {};
    return devdb_nand_parts(static_cast<unsigned>(device_bit_count >> 20));
}
