#include "pgm/pgme/pgme_loader_algorithm.h"

#include "h/pgm_safe_format.h"
#include "pgm/pgme/pgme_jtag.h"
#include "pgm/pgme/pgme_messages.h"
#include "platform/devdb/devdb_families.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_container.h"
#include "platform/proglib/proglib_device_index.h"

#include <algorithm>
#include <vector>

namespace
{
constexpr unsigned INSTRUCTION_ENTRIES = 78;
constexpr unsigned NO_INSTRUCTION = 0x3FF;
constexpr unsigned INSTRUCTION_BITS = 10;
constexpr unsigned FLASH_FAMILIES[] = {DEV_FAMILY_KSC, DEV_FAMILY_FLASH, DEV_FAMILY_SDMMC};

// A flash child that asks for work and names a known device that is no flash.
bool names_other_than_a_flash(const PGM_CHILD& child)
{
    return child.kind == PGM_POF_BLOCK_FLASH && child.operation_mask != 0 && child.sec_device != nullptr &&
           std::find(std::begin(FLASH_FAMILIES), std::end(FLASH_FAMILIES), pgme_user_family(child.sec_device)) ==
               std::end(FLASH_FAMILIES);
}
} // namespace

bool pgme_flash_children_are_flashes(const std::vector<PGM_CHAIN_ELEMENT*>& chain)
{
    for (std::size_t p = 0; p < chain.size(); ++p)
        for (const PGM_CHILD& child : chain[p]->children())
            if (names_other_than_a_flash(child)) {
                pgme_post_message(pgme_msg::EPGME_INVALID_FLASH_DEVICE, child.sec_device->get_name(), unsigned(p + 1));
                return false;
            }
    return true;
}

std::optional<std::pair<unsigned, unsigned>> pgme_overlapping_flash_blocks(const PGM_CHAIN_ELEMENT& element,
                                                                           unsigned flash_index)
{
    std::vector<PGMIO_FLASH_SPAN> spans;
    std::vector<unsigned> of_child;
    const auto& children = element.children();
    for (unsigned c = 0; c < children.size(); ++c)
    {
        const PGM_CHILD& child = children[c];
        if (child.kind == PGM_POF_BLOCK_FLASH && child.flash_index == flash_index)
        {
            spans.push_back({child.start_address, child.bitstream_bits});
            of_child.push_back(c);
        }
    }
    const auto overlap = pgmio_overlapping_flash_spans(spans);
    if (!overlap)
        return std::nullopt;
    return std::make_pair(of_child[overlap->first], of_child[overlap->second]);
}

bool pgme_flash_blocks_lie_apart(const PGM_CHAIN_ELEMENT& element, unsigned flash_index)
{
    if (!pgme_overlapping_flash_blocks(element, flash_index))
        return true;
    MSG_E* message = new_epgme_corrupted_file(element.get_path().fullpath());
    message->post();
    delete message;
    return false;
}

namespace
{
// The bytes of a child on its flash, and the erase blocks they touch.
struct CHILD_SPAN
{
    unsigned child;
    bool erased;
    uint64_t first_block;   // start of the block of its first byte
    uint64_t blocks_end;    // end of the block of its last byte
};

std::vector<CHILD_SPAN> child_spans(const PGM_CHAIN_ELEMENT& element, unsigned flash_index, unsigned erasing,
                                    const PGME_ERASE_BLOCK_OF& block_of)
{
    std::vector<CHILD_SPAN> spans;
    const auto& children = element.children();
    for (unsigned c = 0; c < children.size(); ++c)
    {
        const PGM_CHILD& child = children[c];
        if (child.kind != PGM_POF_BLOCK_FLASH || child.flash_index != flash_index || child.bitstream_bits == 0)
            continue;
        const uint64_t last = child.start_address + (child.bitstream_bits + 7) / 8 - 1;
        spans.push_back({c, (child.operation_mask & erasing) != 0, block_of(child.start_address).first,
                         block_of(last).second});
    }
    return spans;
}
} // namespace

std::optional<PGME_SHARED_ERASE_BLOCK> pgme_find_shared_erase_block(const PGM_CHAIN_ELEMENT& element,
                                                                    unsigned flash_index, unsigned erasing,
                                                                    const PGME_ERASE_BLOCK_OF& block_of)
{
    const std::vector<CHILD_SPAN> spans = child_spans(element, flash_index, erasing, block_of);
    std::optional<PGME_SHARED_ERASE_BLOCK> lowest;
    // Blocks follow each other without a gap: where two runs of them meet, the later start is the
    // first block of both.
    for (const CHILD_SPAN& kept : spans)
        for (const CHILD_SPAN& erased : spans)
        {
            if (kept.erased || !erased.erased || kept.first_block >= erased.blocks_end ||
                erased.first_block >= kept.blocks_end)
                continue;
            const uint64_t block = std::max(kept.first_block, erased.first_block);
            if (!lowest || block < lowest->block_start)
                lowest = PGME_SHARED_ERASE_BLOCK{block, kept.child};
        }
    return lowest;
}

bool pgme_erase_spares_other_children(const PGM_CHAIN_ELEMENT& element, unsigned flash_index, unsigned erasing,
                                      const PGME_ERASE_BLOCK_OF& block_of)
{
    const std::optional<PGME_SHARED_ERASE_BLOCK> shared =
        pgme_find_shared_erase_block(element, flash_index, erasing, block_of);
    if (!shared)
        return true;
    pgme_post_message(pgme_msg::EPGME_OPERATION_FAILED_FOR_DEVICE,
                      safe_format("Erase block at address 0x%08X holds bytes of child%u, which is asked for neither "
                                  "program nor erase --",
                                  unsigned(shared->block_start), shared->child),
                      element.get_position() + 1);
    return false;
}

PGME_ERASE_BLOCK_OF pgme_uniform_erase_blocks(uint64_t block_bytes)
{
    return [block_bytes](uint64_t address) {
        const uint64_t start = address / block_bytes * block_bytes;
        return std::make_pair(start, start + block_bytes);
    };
}

int PGME_LOADER_ALGORITHM::first_active_position() const
{
    for (std::size_t p = 0; p < m_op_mask.size(); ++p)
        if (m_op_mask[p].active())
            return int(p);
    return -1;
}

bool PGME_LOADER_ALGORITHM::open_first_active_element()
{
    const int position = first_active_position();
    if (position < 0)
        return false;
    const PGM_CHAIN_ELEMENT* element = (*device_chain())[std::size_t(position)];
    std::vector<int> codes;
    for (unsigned entry = 0; entry < INSTRUCTION_ENTRIES; ++entry)
    {
        const unsigned code = element->instr(int(entry)).get_data_in_dword(0, INSTRUCTION_BITS);
        if (code != NO_INSTRUCTION)
            codes.push_back(int(code));
    }
    return open_devices(codes.data(), unsigned(codes.size()), 1);
}

bool PGME_LOADER_ALGORITHM::select_children(const PGM_CHAIN_ELEMENT& element, int address, int op_mask,
                                            int device_index, bool advance, bool reset_flash_index,
                                            unsigned* taking_part)
{
    if (reset_flash_index)
        m_flash_index = 0;
    const unsigned n_children = element.get_n_children(PGM_POF_BLOCK_FLASH);
    for (;;)
    {
        unsigned first = 0, count = n_children;
        if (element.is_multiple_flash())
        {
            first = element.get_n_page_before_flash_index(m_flash_index);
            count = element.get_n_children_in_one_flash(m_flash_index);
        }
        for (unsigned c = first; c < first + count && c < n_children; ++c)
        {
            const unsigned mask = element.get_child_operation_mask(c);
            if (mask == 0)
                continue;
            if (device_index == -1)
                ++*taking_part;
            if ((mask & unsigned(op_mask)) == 0)
                continue;
            if (device_index != -1 && unsigned(device_index) != element.get_position())
                continue;
            if (address != -1)
            {
                const uint64_t start = element.get_child_start_addr(c);
                const uint64_t end = start + (element.get_child_bitstream_size(c) + 7) / 8;
                if (uint64_t(uint32_t(address)) < start || uint64_t(uint32_t(address)) >= end)
                    continue;
            }
            return true;
        }
        if (!advance || !element.is_multiple_flash() ||
            m_flash_index >= element.get_actual_flash_page_index(n_children - 1))
            return false;
        ++m_flash_index;
    }
}

void PGME_LOADER_ALGORITHM::apply_selection(int device_index)
{
    m_jtag_chain->set_padding(device_index == -1 ? unsigned(DEFAULT_STATE) : unsigned(device_index));
    m_jtag_chain->set_mask(m_op_mask.data());
    m_current_device = device_index;
}
