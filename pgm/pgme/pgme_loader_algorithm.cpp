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
#include <utility>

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
        for (const PGM_CHILD& child : std::as_const(*chain[p]).children())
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
    // The erased runs of blocks by their first block, and the furthest end of each run and those
    // before it: a kept run meets an erased one that starts at or before it exactly when that end
    // lies past its first block. A run is never empty: its blocks hold its bytes.
    std::vector<std::pair<uint64_t, uint64_t>> erased;   // first block, end
    for (const CHILD_SPAN& span : spans)
        if (span.erased)
            erased.emplace_back(span.first_block, span.blocks_end);
    if (erased.empty())
        return std::nullopt;
    std::sort(erased.begin(), erased.end());
    std::vector<uint64_t> furthest_end(erased.size());
    uint64_t furthest = 0;
    for (std::size_t e = 0; e < erased.size(); ++e)
        furthest_end[e] = furthest = std::max(furthest, erased[e].second);
    // Blocks follow each other without a gap: where two runs of them meet, the later start is the
    // first block of both. For each kept run, the lowest such block: its own first block when an
    // erased run from before reaches into it, else the first erased run that starts inside it.
    std::optional<PGME_SHARED_ERASE_BLOCK> lowest;
    for (const CHILD_SPAN& kept : spans)
    {
        if (kept.erased)
            continue;
        const auto later = std::upper_bound(erased.begin(), erased.end(), kept.first_block,
                                            [](uint64_t block, const auto& run) { return block < run.first; });
        const std::size_t before = std::size_t(later - erased.begin());
        uint64_t block = 0;
        if (before > 0 && furthest_end[before - 1] > kept.first_block)
            block = kept.first_block;
        else if (later != erased.end() && later->first < kept.blocks_end)
            block = later->first;
        else
            continue;
        // Of two kept runs that meet erased ones at the same block, the child listed first.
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

namespace
{
// The flash-loader IPs a debug hub may carry, by manufacturer and node type (6 and 7 are the older
// types of the quad-SPI and NAND loaders).
struct FLASH_LOADER_NODE
{
    unsigned manufacturer;
    unsigned node_type;
    const char* name;
};
constexpr FLASH_LOADER_NODE FLASH_LOADER_NODES[] = {
    {110, 4, "a serial flash loader"},    {110, 5, "a parallel flash loader"}, {110, 6, "a quad-SPI flash loader"},
    {110, 7, "a NAND flash loader"},      {110, 11, "a quad-SPI flash loader"}, {110, 12, "a NAND flash loader"},
};
// What each loader sought is, and why an image was taken for it.
struct SOUGHT_LOADER
{
    PGME_FLASH_LOADER loader;
    unsigned node_types[2];
    const char* why;
};
constexpr SOUGHT_LOADER SOUGHT_LOADERS[] = {
    {PGME_FLASH_LOADER::PARALLEL, {5, 5},
     "The flash image states no NAND reserved block area (nand_reserved_block_start) and is not marked for the "
     "quad-SPI loader, so it is taken for CFI flash behind a parallel flash loader"},
    {PGME_FLASH_LOADER::NAND, {12, 7},
     "The flash image states a NAND reserved block area (nand_reserved_block_start), so it is taken for NAND flash "
     "behind a NAND flash loader"},
};

// The first flash loader among the hub's nodes that is not one of `sought`; nullptr when none or the
// hub cannot tell.
const FLASH_LOADER_NODE* other_loader_node(DHUB_HUB hub, const SOUGHT_LOADER& sought)
{
    unsigned count = 0;
    if (dhub_hub_get_number_of_nodes(hub, &count) != DHUB_OK)
        return nullptr;
    for (unsigned i = 0; i < count; ++i)
    {
        DHUB_NODE_INFO info{};
        if (dhub_hub_get_node_info(hub, i, &info) != DHUB_OK)
            return nullptr;
        if (std::find(std::begin(sought.node_types), std::end(sought.node_types), info.node_type) !=
            std::end(sought.node_types))
            continue;
        for (const FLASH_LOADER_NODE& node : FLASH_LOADER_NODES)
            if (node.manufacturer == info.manufacturer && node.node_type == info.node_type)
                return &node;
    }
    return nullptr;
}
} // namespace

void pgme_say_other_loader(DHUB_HUB hub, unsigned position, PGME_FLASH_LOADER sought)
{
    for (const SOUGHT_LOADER& row : SOUGHT_LOADERS)
    {
        if (row.loader != sought)
            continue;
        if (const FLASH_LOADER_NODE* found = other_loader_node(hub, row))
            pgme_post_message(pgme_msg::EPGME_OPERATION_FAILED_FOR_DEVICE,
                              safe_format("%s, but the device's debug hub carries %s --", row.why, found->name),
                              position + 1);
    }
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
    const PGME_LOADER_CHILD_INDEX& index = child_index(element);
    // A child of another device takes no part; the count of children looked at goes on.
    const bool other_device = device_index != -1 && unsigned(device_index) != element.get_position();
    for (;;)
    {
        // An element with one flash has its children tested whatever the flash index says.
        unsigned masked = 0;
        const bool found = index.select(index.multiple_flash() ? m_flash_index : 0, address, unsigned(op_mask),
                                        &masked).has_value();
        if (device_index == -1)
            *taking_part += masked;
        if (found && !other_device)
            return true;
        if (!advance || !index.multiple_flash() || m_flash_index >= index.last_flash())
            return false;
        ++m_flash_index;
    }
}

const PGME_LOADER_CHILD_INDEX& PGME_LOADER_ALGORITHM::child_index(const PGM_CHAIN_ELEMENT& element)
{
    const std::size_t position = element.get_position();
    if (m_child_indexes.size() <= position)
        m_child_indexes.resize(position + 1);
    PGME_LOADER_CHILD_INDEX& index = m_child_indexes[position];
    if (!index.describes(element))
        index.build(element);
    return index;
}

void PGME_LOADER_ALGORITHM::apply_selection(int device_index)
{
    m_jtag_chain->set_padding(device_index == -1 ? unsigned(DEFAULT_STATE) : unsigned(device_index));
    m_jtag_chain->set_mask(m_op_mask.data());
    m_current_device = device_index;
}
