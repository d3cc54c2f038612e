// PGME_QPFL_ALGORITHM: the gate: which children and positions take part in an operation.
#include "pgm/pgme/pgme_qpfl_algorithm.h"
#include "pgm/pgme/pgme_qpfl_algorithm_common.h"

#include "h/pgm_safe_format.h"
#include "pgm/pgme/pgme_debug_hub.h"
#include "pgm/pgme/pgme_engine.h"
#include "pgm/pgme/pgme_messages.h"
#include "pgm/pgme/pgme_one_image_flash.h"
#include "platform/corelib/corelib_general.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/devdb/devdb_families.h"
#include "platform/jtagapi/jtagapi_rudu.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/proglib/proglib_device_info.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <utility>

using namespace pgme_msg;
using namespace pgme_qpfl;

// ---- Gate ----

void PGME_QPFL_ALGORITHM::build_child_table(int index)
{
    // Rebuilt for each device. Entry 0 later answers for the whole image in takes_part_in, and
    // entries from 1 on for their own byte ranges, so the children's order matters.
    m_children.clear();
    const PGM_CHAIN_ELEMENT* element = element_at(index);
    constexpr unsigned MARKS =
        PGM_LOADER_MARK_PFL_1 | PGM_LOADER_MARK_PFL_2 | PGM_LOADER_MARK_QPFL_1 | PGM_LOADER_MARK_QPFL_2;
    // With no mark the table stays empty, and takes_part_in then refuses every request that names
    // an offset.
    if ((element->get_loader_marks() & MARKS) == 0)
        return;
    const std::vector<PGM_CHILD>& children = element->children();
    for (std::size_t i = 0; i < children.size(); ++i)
    {
        const std::string name = element->get_child_user_display_name(static_cast<unsigned>(i));
        // Skipped children leave no gap, so a position in m_children can be lower than the child's
        // index in the element.
        if (contains(name, "UFM") || contains(name, "CFM"))
            continue;
        QPFL_CHILD_INFO info;
        info.op_mask = children[i].operation_mask;
        info.start = children[i].start_address;
        // The end is exclusive and a part byte counts as whole: 12 bits from 0x100 give (12 + 7) /
        // 8 = 2 bytes and an end of 0x102.
        info.end = static_cast<uint32_t>(info.start + (children[i].bitstream_bits + 7) / 8);
        m_children.push_back(info);
    }
}

// Adds flags to the position for what was requested and the child allows, and returns whether it
// raised one. It does not clear flags, so calls for several children add up within one gate call.
bool PGME_QPFL_ALGORITHM::set_op_flags(unsigned position, unsigned requested, unsigned child_mask)
{
    if (child_mask == 0)
        return false;
    PGME_ALG_OP_MASK& flags = m_op_mask[position];
    bool set = false;
    const auto raise = [&](unsigned flag) {
        flags.set(flag);
        set = true;
    };
    // An erase must be requested alone to count; OP_ALL holds the erase bit but does not match. A
    // child that is only to be programmed is erased too, as its flash must be blank first.
    if (requested == QPFL_OP_ERASE && (child_mask & (QPFL_OP_ERASE | QPFL_OP_PROGRAM)))
        raise(F_ERASE);
    const unsigned common = requested & child_mask;
    if (common & QPFL_OP_PROGRAM)
        raise(F_PROGRAM);
    if (common & QPFL_OP_BLANK_CHECK)
        raise(flags.get(F_ERASE) ? F_BLANK_AFTER_ERASE : F_BLANK);
    // Program is handled above so that a request for both finds F_PROGRAM set: requested 0x03 with
    // child mask 0x03 raises F_PROGRAM and the two verify-after-program flags, while 0x02 alone
    // raises F_VERIFY and F_VERIFY_2.
    if (common & QPFL_OP_VERIFY)
    {
        const bool after = flags.get(F_PROGRAM);
        raise(after ? F_VERIFY_AFTER_PROGRAM : F_VERIFY);
        raise(after ? F_VERIFY_AFTER_PROGRAM_2 : F_VERIFY_2);
    }
    if (common & QPFL_OP_EXAMINE)
        raise(F_EXAMINE);
    if (common & 0x10)
        raise(F_SECURE);
    return set;
}

bool PGME_QPFL_ALGORITHM::set_active_device(int offset, int device_index, unsigned op, uint32_t length)
{
    if (device_index == DEFAULT_STATE || device_index >= static_cast<int>(m_device_chain->size()))
        pgme_internal_error(QPFL_ALGORITHM_SOURCE,
                            "device_index != DEFAULT_STATE && device_index < UINT(this->device_chain().size())", __LINE__);
    if (op == static_cast<unsigned>(DEFAULT_STATE))
        pgme_internal_error(QPFL_ALGORITHM_SOURCE, "current_op_mask != DEFAULT_STATE", __LINE__);
    // Flags of all positions go, not just this one's, because one object serves one device at a
    // time and set_op_flags only adds.
    for (PGME_ALG_OP_MASK& flags : m_op_mask)
        flags.clear();

    const auto position = static_cast<unsigned>(device_index);
    PGM_CHAIN_ELEMENT* element = element_at(device_index);
    constexpr unsigned MARKS =
        PGM_LOADER_MARK_PFL_1 | PGM_LOADER_MARK_PFL_2 | PGM_LOADER_MARK_QPFL_1 | PGM_LOADER_MARK_QPFL_2;
    bool takes_part = false;
    if (element->get_loader_marks() & MARKS)
        takes_part = takes_part_in(element, position, offset, op, length);
    m_op_mask[position].set_active(takes_part);
    m_op_mask[position].set(1);
    m_op_mask[position].set(2);
    return takes_part;
}

namespace
{
// The first child that is a flash behind the device; the count of children when none is.
std::size_t first_flash_child(const PGM_CHAIN_ELEMENT* element)
{
    const std::size_t n = element->children().size();
    for (std::size_t i = 0; i < n; ++i)
        if (pgme_user_family(element->get_sec_device(static_cast<unsigned>(i))) == DEV_FAMILY_FLASH)
            return i;
    return n;
}

// The first range includes its last byte, the second excludes its end. A window 0x000-0x0FF misses
// a child 0x100-0x200, since 0x0FF >= 0x100 fails; a window starting at 0x200 misses it too.
bool meets(uint64_t first, uint64_t last, uint32_t start, uint32_t end)
{
    return first < end && last >= start;
}
} // namespace

bool PGME_QPFL_ALGORITHM::takes_part_in(PGM_CHAIN_ELEMENT* element, unsigned position, int offset, unsigned op,
                                        uint32_t length)
{
    QPFL_CHECK(element->children().size() >= 1);
    const ZOZ_EZIICE* device = element->get_sec_device(0);
    QPFL_CHECK(device != nullptr);
    if (!serves_family_of(device))
        return false;
    // The flash row is read below only for an erase, but each single operation needs a detected
    // flash; only the OP_ALL question may come before detection.
    if (op != OP_ALL && M_FLASH == nullptr)
        pgme_internal_error(QPFL_ALGORITHM_SOURCE,
                            "(current_op_mask == (PGM_OP_ERASE | PGM_OP_BLANK_CHECK | PGM_OP_PROGRAM | PGM_OP_VERIFY | "
                       "PGM_OP_EXAMINE)) || (M_FLASH != NULL)",
                       __LINE__);

    // No offset means the question is about the device as a whole: one child with the operation,
    // from the first flash child on, is enough.
    if (offset == DEFAULT_STATE)
    {
        const std::size_t n = std::as_const(*element).children().size();
        for (std::size_t i = first_flash_child(element); i < n; ++i)
            if (element->get_child_operation_mask(static_cast<unsigned>(i)) & op)
                return true;
        return false;
    }
    // The cast comes before the widening, so an offset of 2 GB or more, negative as an int,
    // becomes its unsigned value and not a huge 64-bit number.
    const uint64_t start = static_cast<uint32_t>(offset);
    if (start >= m_image_bytes)
        return false;
    // Lengths count image bytes across all flashes: with two flashes of 64 KB sectors an erase
    // window is 131072 bytes, and a page row is 512.
    const uint32_t window =
        length != 0 ? length : (op == QPFL_OP_ERASE ? M_FLASH->sector_size : QPFL_PROGRAM_PAGE_SIZE) * m_device_count;
    const uint64_t last = start + window - 1;

    if (!m_children.empty() && set_op_flags(position, op, m_children[0].op_mask))
    {
        // The first record answers for the whole image.
        if (op == QPFL_OP_ERASE)
        {
            // Compares erasing sector by sector with one bulk erase, by worst-case time. A 16 MB
            // image on two flashes with 64 KB sectors gives 128 sectors; at 3 s each that is 384
            // s, so a bulk timeout of 250 s selects bulk erase. Flashes with more than one die
            // keep to sectors.
            const uint64_t sectors = m_image_bits / (uint64_t(m_device_count) * M_FLASH->sector_size * 8);
            if (sectors * M_FLASH->sector_erase_timeout >= M_FLASH->bulk_erase_timeout && M_FLASH->die_count == 1)
                m_bulk_erase = true;
            return true;
        }
        if (op == QPFL_OP_PROGRAM)
        {
            // Past the image's end every byte is erased.
            const auto bytes = m_image.subspan(start, std::min<uint64_t>(window, m_image_bytes - start));
            return std::any_of(bytes.begin(), bytes.end(), [](uint8_t byte) { return byte != 0xFF; });
        }
        return true;
    }

    bool takes_part = false;
    // The loop goes on after a match so that each child meeting the window adds its own flags.
    for (std::size_t i = 1; i < m_children.size(); ++i)
        if (meets(start, last, m_children[i].start, m_children[i].end) &&
            set_op_flags(position, op, m_children[i].op_mask))
            takes_part = true;
    // A row no selected child claims must still be written if an earlier erase destroyed it.
    if (!takes_part && op == QPFL_OP_PROGRAM)
        takes_part = restore_erased(static_cast<uint32_t>(start), window);
    if (takes_part && op == QPFL_OP_ERASE)
        track_erased(static_cast<uint32_t>(start), window, static_cast<int>(position));
    return takes_part;
}

// Pages of children that an erase took by accident are programmed again.
bool PGME_QPFL_ALGORITHM::restore_erased(uint32_t offset, uint32_t length)
{
    // Only answers whether the window touches lost bytes; it programs nothing and leaves the
    // records in place, so asking again gives the same answer.
    const uint64_t last = uint64_t(offset) + length - 1;
    for (std::size_t i = 1; i < m_children.size(); ++i)
    {
        const QPFL_CHILD_INFO& child = m_children[i];
        struct NAMED
        {
            const QPFL_CHILD_INFO::RANGE& range;
            const char* name;
        };
        const NAMED ranges[] = {{child.front_erased, "(Front)"}, {child.middle_erased, "(Middle)"}, {child.end_erased, "(End)"}};
        bool found = false;
        // Each lost range that overlaps is traced, so the loop does not stop at the first.
        for (const NAMED& named : ranges)
        {
            if (!named.range.erased || !meets(offset, last, named.range.start, named.range.end))
                continue;
            found = true;
            qpfl_debug("Programming address 0x%08X - 0x%08X: Child at position %d (excluded UFM/CFM) because it had been "
                       "accidentally erased %s",
                       offset, static_cast<unsigned>(last), static_cast<int>(i), named.name);
        }
        if (found)
            return true;
    }
    return false;
}

// Notes which bytes an erase window takes from children that were not selected for erase or
// program. restore_erased reads these records when the program stage asks about the same
// addresses.
void PGME_QPFL_ALGORITHM::track_erased(uint32_t offset, uint32_t length, int index)
{
    const uint64_t last = uint64_t(offset) + length - 1;
    for (std::size_t i = 1; i < m_children.size(); ++i)
    {
        QPFL_CHILD_INFO& child = m_children[i];
        if (!meets(offset, last, child.start, child.end) || (child.op_mask & (QPFL_OP_ERASE | QPFL_OP_PROGRAM)))
            continue;
        qpfl_debug("Erasing address 0x%08X - 0x%08X: Child at position %d (excluded UFM/CFM) is erased accidentally (device %d)",
                   offset, static_cast<unsigned>(last), static_cast<int>(i), index + 1);
        const uint32_t window_end = offset + length;
        // The range names follow the window, not the child: end_erased holds the child's first
        // bytes, front_erased its last. For a child 0x8000-0x18000 and 64 KB windows, the window
        // at 0 records end_erased 0x8000-0x10000, and the window at 0x10000 records front_erased
        // 0x10000-0x18000.
        if (offset < child.start && last < child.end)
            child.end_erased = {true, child.start, window_end};
        else if (offset < child.start)
            child.middle_erased = {true, child.start, child.end};
        else if (offset == child.start && last < child.end)
            child.end_erased = {true, child.start, window_end};
        else if (last >= child.end)
            child.front_erased = {true, offset, child.end};
        else
            pgme_internal_error(QPFL_ALGORITHM_SOURCE, "Impossible logic", __LINE__);
    }
}
