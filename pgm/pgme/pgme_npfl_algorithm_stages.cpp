// PGME_NPFL_ALGORITHM: the stages. Erase and program walk the blocks of the selected children,
// redirect listed bad blocks to their replacements, replace blocks that fail and keep the table in
// the flash up to date; read-back reads the pages through the same redirection, checks the software
// ECC of small-page devices and verifies, blank-checks or examines.
#include "pgm/pgme/pgme_npfl_algorithm.h"

#include "pgm/pgme/pgme_npfl_internal.h"
#include "platform/proglib/proglib_bitfield.h"
#include "platform/proglib/proglib_chain_element.h"

#include <algorithm>
#include <utility>

using namespace npfl_detail;
using namespace pgme_msg;

namespace
{
constexpr unsigned OP_PROGRAM = 0x01, OP_VERIFY = 0x02, OP_BLANK_CHECK = 0x04, OP_EXAMINE = 0x08, OP_ERASE = 0x80;
constexpr unsigned PAGE_READS = 3;
} // namespace

// ---- Shared by the stages -----------------------------------------------------------------------

bool PGME_NPFL_ALGORITHM::stop_requested() const
{
    return m_programmer != nullptr && m_programmer->get_user_stop();
}

void PGME_NPFL_ALGORITHM::report_progress(uint64_t done, uint64_t total)
{
    if (total != 0 && m_programmer != nullptr)
        set_percent_complete(unsigned(std::min<uint64_t>(done * 100 / total, 100)));
}

void PGME_NPFL_ALGORITHM::reset_progress()
{
    if (m_programmer != nullptr && PGME_PROGRAMMER::get_last_percent() != 0)
        set_percent_complete(0);
}

int PGME_NPFL_ALGORITHM::nand_child(const PGM_CHAIN_ELEMENT& element) const
{
    if (element.get_n_children(PGM_POF_BLOCK_FLASH) < 1)
        pgme_internal_error(NPFL_ALGORITHM_SOURCE, "element->get_n_children() >= 1", __LINE__);
    unsigned seen = 0;
    for (unsigned c = 0; c < element.children().size(); ++c)
        if (element.get_child_user_display_name(c).find("NAND") != std::string::npos && seen++ == m_flash_index)
            return int(c);
    return -1;
}

namespace
{
std::string first_flash_child_name(const PGM_CHAIN_ELEMENT& element)
{
    for (unsigned c = 0; c < element.children().size(); ++c)
        if (element.children()[c].kind == PGM_POF_BLOCK_FLASH)
            return element.get_child_user_display_name(c);
    return "";
}
} // namespace

// Where a child's first byte lies in its block: the page, and the column from the start of the page
// or, on a small-page device, of the half page its pointer command selects.
PGME_NPFL_ALGORITHM::PAGE_START PGME_NPFL_ALGORITHM::page_start(uint32_t start) const
{
    PAGE_START first;
    first.page = start % m_nand_block_words / m_nand_page_words;
    first.column = start % m_nand_page_words;
    first.second_half = m_small_page && first.column >= m_nand_page_words / 2;
    if (first.second_half)
        first.column -= m_nand_page_words / 2;
    return first;
}

PGME_NPFL_ALGORITHM::CHILD_RANGE PGME_NPFL_ALGORITHM::child_range(const PGM_CHAIN_ELEMENT& element, unsigned child) const
{
    CHILD_RANGE range;
    range.index = child;
    const PGM_CHILD& of = element.children()[child];
    range.start = of.start_address;
    range.size = uint32_t((of.bitstream_bits + 7) / 8);
    range.first_block = range.start / m_nand_block_words;
    range.last_block = range.size == 0 ? range.first_block : (range.start + range.size - 1) / m_nand_block_words;
    return range;
}

void PGME_NPFL_ALGORITHM::count_operation_blocks(uint64_t* bytes, uint64_t* blocks, unsigned op_mask)
{
    const int position = first_active_position();
    if (position < 0 || m_nand_block_words == 0)
        return;
    const PGM_CHAIN_ELEMENT& element = *(*device_chain())[std::size_t(position)];
    const int first = nand_child(element);
    for (int c = std::max(first, 0); first >= 0 && c < int(element.children().size()); ++c) {
        if ((element.get_child_operation_mask(unsigned(c)) & op_mask) != op_mask)
            continue;
        const CHILD_RANGE range = child_range(element, unsigned(c));
        *bytes += range.size;
        *blocks += range.last_block - range.first_block + 1;
    }
}

namespace
{
void print_child(const char* what, unsigned child, uint32_t value)
{
    debug(what, child, value, value);
}
} // namespace

// The children the stages will walk (those with a mask, from the NAND child on) must fit the flash
// in whole bytes, and hold no data in the reserved area, which the stages skip: a program or verify
// would be reported done without reaching the flash, and a blank-check or examine would pass over
// bytes the file asks about. The file's blocks must lie apart, or one would hide the other. Such a
// file is refused for every operation, examine and blank-check included. A block erased for one
// child must hold no bytes of a child the run leaves alone.
bool PGME_NPFL_ALGORITHM::check_images(int device_index)
{
    std::vector<PGM_CHAIN_ELEMENT*>& chain = *device_chain();
    for (std::size_t p = 0; p < chain.size(); ++p) {
        if (!m_op_mask[p].active() || (device_index != -1 && std::size_t(device_index) != p))
            continue;
        const PGM_CHAIN_ELEMENT& element = *chain[p];
        const int first = nand_child(element);
        for (int c = std::max(first, 0); first >= 0 && c < int(element.children().size()); ++c) {
            const unsigned mask = element.get_child_operation_mask(unsigned(c));
            if (mask == 0)
                continue;
            if (!check_image(element, unsigned(c), unsigned(p + 1)))
                return false;
        }
        if (!pgme_flash_blocks_lie_apart(element, m_flash_index) ||
            !pgme_erase_spares_other_children(element, m_flash_index, OP_PROGRAM | OP_ERASE,
                                              pgme_uniform_erase_blocks(m_nand_block_words)))
            return false;
    }
    return true;
}

bool PGME_NPFL_ALGORITHM::check_image(const PGM_CHAIN_ELEMENT& element, unsigned child, unsigned device_number)
{
    const uint64_t bits = element.children()[child].bitstream_bits;
    if (bits % 8 != 0) {
        pgme_post_message(EPGME_OPERATION_FAILED_FOR_DEVICE,
                          std::string("Programming data does not match the flash device description --"), device_number);
        return false;
    }
    const uint64_t start = element.children()[child].start_address;
    const uint64_t end = start + bits / 8;
    if (end > start && (end - 1) / m_nand_block_words >= m_nand_block_count) {
        pgme_post_message(EPGME_NAND_POF_SIZE_MISMATCH, end - 1, m_nand_size_bits >> 20, m_nand_size_bits / 8,
                          device_number);
        return false;
    }
    // Data bytes (not 0xFF) inside the reserved area.
    const PGMIO_BITFIELD* bitfield = element.get_bitfield();
    const uint8_t* data = bitfield != nullptr && child < bitfield->get_n_sec() ? bitfield->get_sec_base_address(child) : nullptr;
    const uint64_t held = data != nullptr ? std::min(end, start + bitfield->get_sec_bit_count(child) / 8) : start;
    const uint64_t from = std::max<uint64_t>(start, m_rba.start);
    const uint64_t to = std::min<uint64_t>(held, uint64_t(m_rba.end) + 1);
    std::optional<uint64_t> first_data, last_data;
    for (uint64_t a = from; a < to; ++a)
        if (data[a - start] != 0xFF) {
            first_data = first_data.value_or(a);
            last_data = a;
        }
    if (!first_data)
        return true;
    pgme_post_message(EPGME_NAND_DATA_IN_RESERVED_AREA, *first_data, *last_data, device_number, m_rba.start);
    return false;
}

void PGME_NPFL_ALGORITHM::image_bytes(const PGM_CHAIN_ELEMENT& element, unsigned child, uint64_t offset,
                                      std::span<uint8_t> out) const
{
    const PGMIO_BITFIELD* bitfield = element.get_bitfield();
    const uint64_t size = bitfield == nullptr || child >= bitfield->get_n_sec() ? 0 : bitfield->get_sec_bit_count(child) / 8;
    const std::size_t held = std::size_t(offset < size ? std::min<uint64_t>(size - offset, out.size()) : 0);
    if (held != 0)
        std::copy_n(bitfield->get_sec_base_address(child) + offset, held, out.begin());
    std::fill(out.begin() + std::ptrdiff_t(held), out.end(), 0xFF);
}

bool PGME_NPFL_ALGORITHM::walk_children(int device_index, unsigned wanted, const char* announcement,
                                        const std::function<void(unsigned mask)>& seen, const CHILD_WORK& work,
                                        bool* whole_child)
{
    bool announced = false;
    std::vector<PGM_CHAIN_ELEMENT*>& chain = *device_chain();
    for (std::size_t p = 0; p < chain.size() && !stop_requested(); ++p) {
        if (!m_op_mask[p].active() || (device_index != -1 && std::size_t(device_index) != p))
            continue;
        PGM_CHAIN_ELEMENT& element = *chain[p];
        const int first = nand_child(element);
        if (first < 0) {
            // The data are placed by the NAND child: without one nothing would be done, and the
            // stage must not pass an untouched flash off as done.
            const std::string name = first_flash_child_name(element);
            debug("Device %d has no flash child named for a NAND flash (%s)", unsigned(p + 1), name);
            pgme_post_message(EPGME_INVALID_FLASH_DEVICE, name, unsigned(p + 1));
            return false;
        }
        for (int c = first; c < int(std::as_const(element).children().size()); ++c) {
            const unsigned mask = element.get_child_operation_mask(unsigned(c));
            if (seen)
                seen(mask);
            if ((mask & wanted) == 0)
                continue;
            if (!announced)
                post_status(announcement, unsigned(p + 1));
            announced = true;
            const CHILD_RANGE child = child_range(element, unsigned(c));
            print_child("The start address (byte addressing) of the child %d is 0x%08X or %d", unsigned(c), child.start);
            print_child("The size (in byte) of the child %d is 0x%08X or %d", unsigned(c), child.size);
            if (!work(element, child, c == first, unsigned(p)))
                return false;
            // Each block of the file is a child of its own, at its own address.
            *whole_child = *whole_child || c == first;
        }
    }
    return true;
}

// ---- Erase --------------------------------------------------------------------------------------

bool PGME_NPFL_ALGORITHM::erase(int device_index, bool program_requested)
{
    post(new_ipgme_performing_erase(""));
    reset_progress();
    const unsigned wanted = program_requested ? OP_PROGRAM : OP_ERASE;
    set_active_device(-1, int(OP_ERASE | (program_requested ? OP_PROGRAM : 0)), -1, false, false);
    uint64_t total_bytes = 0, total_blocks = 0;
    count_operation_blocks(&total_bytes, &total_blocks, wanted);

    ERASE_RUN run;
    run.cursor = m_rba.first_block;
    run.total_blocks = total_blocks;
    bool blank_check = false, full_chip = false, whole_child = false, table_found = false;
    bool ok = walk_children(
        device_index, wanted, "Erasing NAND flash device at device chain position %d",
        [&](unsigned mask) { blank_check = blank_check || (mask & OP_BLANK_CHECK) != 0; },
        [&](PGM_CHAIN_ELEMENT&, const CHILD_RANGE& child, bool is_nand_child, unsigned) {
            full_chip = s_settings.full_chip_erase && is_nand_child && !program_requested;
            table_found = find_bad_block_table();
            if (bbt_unreadable())
                return false;
            if (total_blocks == 0)
                pgme_internal_error(NPFL_ALGORITHM_SOURCE, "Expected value for total_block not null.", __LINE__);
            return erase_child(child, full_chip, table_found, run);
        },
        &whole_child);
    const bool stopped = stop_requested();
    if (ok && !stopped) {
        debug("Number of bad block marked by manufacturer = %d", run.marker_bad);
        debug("Bad block developed during operation = %d", run.erase_failed);
        ok = merge_new_entries(run.new_bad, run.new_replacement);
        if (ok && !m_bbt_flag && whole_child)
            m_bbt_write_pending = true;
        if (ok && (m_bbt_write_pending || !table_found || run.marker_bad != 0 || run.erase_failed != 0)) {
            if ((program_requested && !blank_check) || full_chip) {
                // Programming writes it (or, after a full-chip erase, nobody: the area is blank).
                m_bbt_write_pending = true;
            } else {
                ok = write_bad_block_table(m_bbt_flag || whole_child);
                m_bbt_write_pending = false;
            }
        }
        if (ok)
            report_progress(1, 1);
    }
    if (!program_requested)
        forget_table();
    return ok && !stopped;
}

bool PGME_NPFL_ALGORITHM::erase_child(const CHILD_RANGE& child, bool full_chip, bool table_found, ERASE_RUN& run)
{
    for (uint32_t block = child.first_block; block <= child.last_block; ++block) {
        if (stop_requested())
            return false;
        // Children may share a block: it is erased (or replaced) once, or a second erase would
        // wipe what the first child's replacement holds and list the block twice.
        const bool first_time = run.erased.insert(block).second;
        if (first_time && (!in_rba(block) || full_chip)) {
            npfl::BBT_ENTRY* entry = table_found ? table_entry(block) : nullptr;
            if (entry != nullptr) {
                bool erased = false;
                if (is_block_good(entry->replacement)) {
                    post_status("Erasing the replaced block address %d to replace the bad block address %d",
                                entry->replacement, block);
                    erased = erase_block(entry->replacement);
                }
                uint32_t replacement = 0;
                if (!erased) {
                    if (!find_replacement_block(&run.cursor, &replacement, run.new_replacement, &run.erase_failed, block)) {
                        post_area_exceeded(m_bbt_entries.size() + run.new_bad.size());
                        return false;
                    }
                    entry->replacement = replacement;
                }
            } else if (!erase_own_block(block, table_found, run)) {
                return false;
            }
        }
        ++run.blocks_done;
        report_progress(run.blocks_done, run.total_blocks);
    }
    return true;
}

// A block of its own (not listed): erased, or, bad or failing, replaced by a block of the area.
bool PGME_NPFL_ALGORITHM::erase_own_block(uint32_t block, bool table_found, ERASE_RUN& run)
{
    const bool good = (table_found && m_bbt_flag) || is_block_good(block);
    if (good) {
        debug("Erasing NAND flash block address %d", block);
        if (erase_block(block))
            return true;
    }
    unsigned& counter = good ? run.erase_failed : run.marker_bad;
    run.new_bad.push_back(block);
    uint32_t replacement = 0;
    bool found = false;
    if (table_found) {
        found = find_replacement_block(&run.cursor, &replacement, run.new_replacement, &counter, block);
    } else {
        ++counter;
        const std::optional<uint32_t> taken = walk_replacements(&run.cursor, run.new_replacement, [&](uint32_t candidate) {
            if (!is_block_good(candidate))
                return false;
            post_status("Erasing the replaced block address %d to replace the bad block address %d", candidate, block);
            return erase_block(candidate);
        });
        found = taken.has_value();
        replacement = taken.value_or(0);
    }
    run.new_replacement.push_back(replacement);
    // The area ran out: the run says why, as the program stage does.
    if (!found)
        post_area_exceeded(m_bbt_entries.size() + run.new_bad.size());
    return found;
}

// ---- Program ------------------------------------------------------------------------------------

unsigned PGME_NPFL_ALGORITHM::program(int device_index)
{
    post(new_ipgme_performing_program());
    reset_progress();
    set_active_device(-1, int(OP_PROGRAM), -1, false, false);
    uint64_t total_bytes = 0, total_blocks = 0;
    count_operation_blocks(&total_bytes, &total_blocks, OP_PROGRAM);

    PROGRAM_RUN run;
    run.cursor = m_rba.first_block;
    run.total_bytes = total_bytes;
    bool whole_child = false;
    // The children of each position are gathered first: children that share a page are written
    // together, the page once, so that its ECC covers all of them.
    std::vector<std::vector<PLACED_CHILD>> placed(device_chain()->size());
    bool ok = walk_children(
        device_index, OP_PROGRAM, "Programming NAND flash device at device chain position %d", nullptr,
        [&](PGM_CHAIN_ELEMENT& element, const CHILD_RANGE& child, bool, unsigned position) {
            placed[position].push_back({&element, child});
            return true;
        },
        &whole_child);
    for (std::size_t p = 0; ok && p < placed.size() && !stop_requested(); ++p)
        ok = placed[p].empty() || program_children(placed[p], run);
    const bool stopped = stop_requested();
    if (ok && !stopped) {
        debug("Bad block developed during operation = %d", run.failures);
        ok = merge_new_entries(run.new_bad, run.new_replacement);
        if (ok && (m_bbt_write_pending || run.failures != 0))
            ok = write_bad_block_table(m_bbt_flag || whole_child);
        m_bbt_write_pending = false;
        if (ok)
            report_progress(1, 1);
    }
    forget_table();
    return ok && !stopped ? 1 : 0;
}

bool PGME_NPFL_ALGORITHM::program_children(const std::vector<PLACED_CHILD>& children, PROGRAM_RUN& run)
{
    std::vector<uint32_t> blocks;
    for (const PLACED_CHILD& child : children)
        for (uint32_t block = child.range.first_block; child.range.size != 0 && block <= child.range.last_block; ++block)
            blocks.push_back(block);
    std::sort(blocks.begin(), blocks.end());
    blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
    for (const uint32_t block : blocks) {
        if (stop_requested())
            return false;
        // The reserved area holds no data of the file (check_images saw to it): nothing goes there.
        if (!in_rba(block) && !program_block(block, children, run))
            return false;
        const uint64_t from = uint64_t(block) * m_nand_block_words, to = from + m_nand_block_words;
        for (const PLACED_CHILD& child : children) {
            const uint64_t start = child.range.start, end = start + child.range.size;
            run.bytes_done += std::max(from, start) < std::min(to, end) ? std::min(to, end) - std::max(from, start) : 0;
        }
        report_progress(run.bytes_done, run.total_bytes + 1);
    }
    return true;
}

// The data of one block, into the block itself or its replacement; a failure moves the whole
// block's data to a fresh block of the reserved area.
bool PGME_NPFL_ALGORITHM::program_block(uint32_t block, const std::vector<PLACED_CHILD>& children, PROGRAM_RUN& run)
{
    auto into = [&](uint32_t target) { return program_block_pages(block, target, children, &run.failures); };
    npfl::BBT_ENTRY* entry = table_entry(block);
    uint32_t* home = nullptr;
    if (entry != nullptr) {
        post_status("Programming NAND flash replaced block address %d to replace bad block address %d", entry->replacement,
                    block);
        if (into(entry->replacement))
            return true;
        home = &entry->replacement;
        uint32_t replacement = 0;
        if (find_replacement_block(&run.cursor, &replacement, run.new_replacement, &run.failures, block)) {
            *home = replacement;
            post_status("Programming NAND flash replaced block address %d to replace bad block address %d", replacement,
                        block);
            if (into(replacement))
                return true;
        } else {
            return false;
        }
    } else {
        if (into(block))
            return true;
        run.new_bad.push_back(block);
        uint32_t replacement = 0;
        const bool found = find_replacement_block(&run.cursor, &replacement, run.new_replacement, &run.failures, block);
        run.new_replacement.push_back(replacement);
        if (!found)
            return false;
        home = &run.new_replacement.back();
        if (into(replacement))
            return true;
    }
    // The second failure: further blocks of the area, each erased and programmed, until one takes it.
    return walk_replacements(&run.cursor, run.new_replacement, [&](uint32_t candidate) {
               *home = candidate;
               if (entry != nullptr)
                   post_status("Erasing NAND flash replaced block address %d to replace bad block address %d", candidate,
                               block);
               else
                   debug("Erasing replaced block address %d to replace bad block address %d", candidate, block);
               ++run.failures;
               return erase_block(candidate) && into(candidate);
           })
        .has_value();
}

bool PGME_NPFL_ALGORITHM::program_block_pages(uint32_t block, uint32_t target, const std::vector<PLACED_CHILD>& children,
                                              unsigned* failures)
{
    const uint32_t half = m_nand_page_words / 2;
    std::vector<uint8_t> page_buffer(m_nand_page_words);
    for (uint32_t page = 0; page < m_nand_pages_per_block; ++page) {
        const uint64_t address = uint64_t(block) * m_nand_block_words + uint64_t(page) * m_nand_page_words;
        const std::optional<uint32_t> first = assemble_page(children, address, page_buffer);
        if (!first)
            continue;
        // The words run from the first byte a child covers to the page's end, so that the spare
        // codes follow them; on a small-page device the pointer command selects the half.
        const std::span<const uint8_t> words = std::span<const uint8_t>(page_buffer).subspan(*first);
        const bool has_data = std::any_of(words.begin(), words.end(), [](uint8_t word) { return word != 0xFF; });
        if (!has_data && !s_settings.ecc_enabled)
            continue;
        const bool second_half = m_small_page && *first >= half;
        set_page_address(target, page, !has_data ? 0 : second_half ? *first - half : *first);
        // An empty page (only its codes) is written through the spare-area pointer, so that its data
        // area stays erased.
        const uint8_t pointer = !has_data ? CMD_READ_SPARE : second_half ? CMD_READ_SECOND_HALF : CMD_READ;
        uint16_t status = 0;
        bool spare_failed = false;
        if (!program_page(pointer, has_data ? words : std::span<const uint8_t>(), page_buffer, has_data, &status,
                          &spare_failed)) {
            if (!spare_failed)
                ++*failures;
            debug("The PROGRAM operation FAILED at block address %d page %d. The Status Register value is 0x%08X.",
                  target, page, unsigned(status));
            return false;
        }
    }
    return true;
}

std::optional<uint32_t> PGME_NPFL_ALGORITHM::assemble_page(const std::vector<PLACED_CHILD>& children, uint64_t address,
                                                           std::span<uint8_t> page) const
{
    std::optional<uint32_t> first;
    const uint64_t end = address + page.size();
    for (const PLACED_CHILD& child : children) {
        const uint64_t from = std::max<uint64_t>(address, child.range.start);
        const uint64_t to = std::min<uint64_t>(end, uint64_t(child.range.start) + child.range.size);
        if (from >= to)
            continue;
        if (!first)
            std::fill(page.begin(), page.end(), 0xFF);
        image_bytes(*child.element, child.range.index, from - child.range.start,
                    page.subspan(std::size_t(from - address), std::size_t(to - from)));
        first = std::min<uint32_t>(first.value_or(uint32_t(page.size())), uint32_t(from - address));
    }
    return first;
}

// ---- Read-back ----------------------------------------------------------------------------------

bool PGME_NPFL_ALGORITHM::read_back(int device_index, bool verify, bool examine)
{
    post(examine ? new_ipgme_performing_examine() : verify ? new_ipgme_performing_verify("") : new_ipgme_performing_blank_check());
    reset_progress();
    const unsigned mask = examine ? OP_EXAMINE : verify ? OP_VERIFY : OP_BLANK_CHECK;
    const READ_JOB job = examine ? READ_JOB::EXAMINE : verify ? READ_JOB::VERIFY : READ_JOB::BLANK_CHECK;
    set_active_device(-1, int(mask), device_index, true, true);
    uint64_t total_bytes = 0, total_blocks = 0;
    count_operation_blocks(&total_bytes, &total_blocks, mask);

    READ_RUN run;
    run.job = job;
    run.total_bytes = total_bytes;
    static const char* const texts[] = {"Examining NAND flash device at device chain position %d",
                                        "Verifying NAND flash device at device chain position %d",
                                        "Blank-checking NAND flash device at device chain position %d"};
    bool whole_child = false;
    std::vector<PGM_CHAIN_ELEMENT*> examined_elements;
    const bool ok = walk_children(
        device_index, mask, texts[examine ? 0 : verify ? 1 : 2], nullptr,
        [&](PGM_CHAIN_ELEMENT& element, const CHILD_RANGE& child, bool is_nand_child, unsigned position) {
            run.position = position;
            // Every child examined reads into a buffer of its own, kept at the child's address.
            MEM_BYTES examined(examine ? child.size : 0, 0xFF);
            const bool table_found = find_bad_block_table();
            if (bbt_unreadable())
                return false;
            if (!read_back_child(element, child, is_nand_child, table_found, run, examined))
                return false;
            if (examine) {
                keep_examined(element, child.index, std::move(examined));
                if (std::find(examined_elements.begin(), examined_elements.end(), &element) == examined_elements.end())
                    examined_elements.push_back(&element);
            }
            return true;
        },
        &whole_child);
    // The blocks left out of the examine were never read: the element keeps only what the flash holds.
    for (PGM_CHAIN_ELEMENT* element : examined_elements)
        element->drop_blocks_not_examined(m_flash_index);
    const bool stopped = stop_requested();
    if (ok && !stopped)
        report_progress(1, 1);
    forget_table();
    return ok && !stopped;
}

bool PGME_NPFL_ALGORITHM::read_back_child(const PGM_CHAIN_ELEMENT& element, const CHILD_RANGE& child, bool is_nand_child,
                                          bool table_found, READ_RUN& run, MEM_BYTES& examined)
{
    PAGE_START start = page_start(child.start);
    uint64_t offset = 0;
    for (uint32_t block = child.first_block; block <= child.last_block && offset < child.size; ++block) {
        // The reserved area holds no data of the file: program skipped it the same way.
        if (in_rba(block)) {
            offset = uint64_t(block + 1) * m_nand_block_words - child.start;
            start = PAGE_START();
            continue;
        }
        uint32_t target = block;
        const npfl::BBT_ENTRY* entry = table_found ? table_entry(block) : nullptr;
        if (entry != nullptr) {
            debug("Block address %d is a bad block", block);
            debug("Reading the data stored in the replaced block address %d to replace the bad block address %d",
                  entry->replacement, block);
            target = entry->replacement;
        } else if (!m_bbt_flag && !is_block_good(block)) {
            debug("Block address %d is a bad block", block);
        }
        uint32_t column = start.column;
        bool second_half = start.second_half;
        for (uint32_t page = start.page; page < m_nand_pages_per_block && offset < child.size; ++page) {
            if (stop_requested())
                return false;
            const bool from_start = !second_half && column == 0;
            // Up to the end of the page (or half page) or of the child, which may end inside it.
            const uint32_t length = uint32_t(std::min<uint64_t>(
                (second_half ? m_nand_page_words / 2 : m_nand_page_words) - column, child.size - offset));
            const uint32_t at = (second_half ? m_nand_page_words / 2 : 0) + column;
            const bool header = !s_settings.verify_with_header_disabled && from_start &&
                                (run.job != READ_JOB::VERIFY || is_nand_child);
            std::vector<uint8_t> page_bytes;
            if (!read_checked_page(target, page, at, second_half, header, run.position, page_bytes))
                return false;
            const std::span<const uint8_t> data(page_bytes.data() + at, length);
            if (run.job == READ_JOB::EXAMINE) {
                std::copy(data.begin(), data.end(), examined.begin() + std::ptrdiff_t(offset));
            } else {
                std::vector<uint8_t> expected(length, 0xFF);
                if (run.job == READ_JOB::VERIFY)
                    image_bytes(element, child.index, offset, expected);
                if (!compare_page(data, expected, child.start + uint32_t(offset), run.job == READ_JOB::VERIFY,
                                  run.position))
                    return false;
            }
            offset += length;
            column = 0;
            second_half = false;
            run.bytes_done += length;
            report_progress(run.bytes_done, run.total_bytes + 1);
        }
        start = PAGE_START();
    }
    return true;
}

// One page with its spare area into page_bytes, from the byte at `at` on (0xFF before it), checked
// and corrected by the software ECC on a small-page device; an uncorrectable page is read again,
// three reads in all. The ECC covers whole chunks, which other children's bytes before `at` may
// share: with it the page is read from its start.
bool PGME_NPFL_ALGORITHM::read_checked_page(uint32_t block, uint32_t page, uint32_t at, bool second_half, bool header,
                                            unsigned position, std::vector<uint8_t>& page_bytes)
{
    if (m_small_page && s_settings.ecc_enabled) {
        at = 0;
        second_half = false;
    }
    const uint32_t column = second_half ? at - m_nand_page_words / 2 : at;
    for (unsigned attempt = 0; attempt < PAGE_READS; ++attempt) {
        set_page_address(block, page, column);
        uint16_t status = 0;
        if (!setup_page_read(second_half, false, false))
            return false;
        // The status shows its messages only; one that could not be read leaves the page read unsure.
        wait_status(&status, !m_small_page);
        if (m_status_unread || !write_command(CMD_READ))
            return false;
        std::vector<std::vector<uint8_t>> buffers(device_chain()->size());
        const uint32_t count = m_nand_single_page_size - at;
        const bool read = header ? read_page_with_header(m_nand_single_page_size, buffers, second_half)
                                 : read_page_words(count, buffers);
        if (!read)
            return false;
        page_bytes.assign(m_nand_single_page_size, 0xFF);
        const std::vector<uint8_t>& words = buffers.at(position);
        std::copy(words.begin(), words.begin() + std::min<std::size_t>(words.size(), count), page_bytes.begin() + at);
        if (!m_small_page || !s_settings.ecc_enabled)
            return true;
        std::vector<std::string> texts;
        const bool good = npfl::check_page_ecc(page_bytes, m_nand_page_words, &texts);
        for (const std::string& text : texts)
            debug("%s", text);
        if (good)
            return true;
    }
    return false;
}

bool PGME_NPFL_ALGORITHM::compare_page(std::span<const uint8_t> read, std::span<const uint8_t> expected, uint32_t address,
                                       bool verify, unsigned position)
{
    for (std::size_t i = 0; i < read.size(); ++i) {
        if (read[i] == (verify ? expected[i] : 0xFF))
            continue;
        pgme_post_message(EPGME_OPERATION_FAILED_FOR_DEVICE,
                          safe_format("%s (address 0x%08X)", verify ? "Verify" : "Blank-Check", address + uint32_t(i)),
                          position + 1);
        return false;
    }
    return true;
}

void PGME_NPFL_ALGORITHM::keep_examined(PGM_CHAIN_ELEMENT& element, unsigned child, MEM_BYTES examined)
{
    element.set_sfl(false);
    element.set_loader_marks(
        uint8_t((element.get_loader_marks() | PGM_LOADER_MARK_PFL_1 | PGM_LOADER_MARK_NPFL_2) &
                ~(PGM_LOADER_MARK_QPFL_1 | PGM_LOADER_MARK_QPFL_2)));
    element.set_nand_info({m_rba.start, m_rba.end, uint32_t(m_nand_size_bits / 8 - 1)});
    element.init_sec_block(child, std::move(examined));
    element.set_child_operation_mask(OP_EXAMINE, child);
}
