// PGME_NPFL_ALGORITHM: the bad-block table in the flash (search, reading with the ECC check, writing
// with the fall-back to lower blocks), the replacement walks and the merge of new entries.
#include "pgm/pgme/pgme_npfl_algorithm.h"

#include "pgm/pgme/pgme_npfl_internal.h"

#include <utility>

using namespace npfl_detail;

namespace
{
// Bounds the erase-and-check rounds in clear_table_header, so a block that keeps its header cannot
// hold up the table write forever.
constexpr unsigned CLEAR_ATTEMPTS = 100;
} // namespace

// On success the page stays open just past the two header words, and find_bad_block_table reads
// the rest from there. No other command may come between the two reads. The first word becomes the
// high byte, so 0x12 then 0x34 gives 0x1234.
bool PGME_NPFL_ALGORITHM::read_table_header(uint32_t block, uint32_t page, uint16_t* header)
{
    set_page_address(block, page, 0);
    if (!setup_page_read(false, false, false))
        return false;
    uint16_t status = 0;
    // Only its messages matter, but a status that could not be read leaves the page read unsure.
    wait_status(&status, !m_small_page);
    if (m_status_unread)
        return false;
    uint16_t first = 0, second = 0;
    // After a status read the chip keeps putting out status, so the read command is issued again
    // to switch the bus back to page data.
    if (!write_command(CMD_READ) || !read_bus_word(&first) || !read_bus_word(&second))
        return false;
    *header = uint16_t(first << 8 | second);
    return true;
}

// Walks the reserved area from its last block down and takes the first header it meets. A false
// result has three forms: m_bbt_unreadable is set when the search had to stop, m_nand_bbt_block is
// nonzero when a header was found but its table was rejected, and neither holds when no header was
// found.
bool PGME_NPFL_ALGORITHM::find_bad_block_table()
{
    forget_table();
    m_bbt_flag = false;
    m_bbt_unreadable = false;
    // A page that cannot be read may hold the table: unless the block's copy in page 16 is read as a
    // table, the search stops rather than miss it (and with it the blocks that went bad earlier).
    auto unreadable = [this](int64_t block, uint32_t at) {
        debug("The bad block table search could not read block address %d page %d", unsigned(block), at);
        m_bbt_unreadable = true;
        return false;
    };
    std::vector<uint8_t> page(m_nand_single_page_size, 0xFF);
    // The signed 64-bit counter lets the loop end when first_block is 0; an unsigned one would
    // wrap past zero and never stop.
    for (int64_t block = m_rba.last_block; block >= int64_t{m_rba.first_block}; --block) {
        bool first_page_unread = false;
        for (const uint32_t at : {0u, BBT_COPY_PAGE}) {
            uint16_t header = 0;
            if (!read_table_header(uint32_t(block), at, &header)) {
                if (at != 0)
                    return unreadable(block, at);
                first_page_unread = true;
                continue;
            }
            if (!npfl::is_bbt_header(header)) {
                // The copy page was read and holds no header, but page 0 is still unknown, so the
                // block cannot be ruled out.
                if (first_page_unread)
                    return unreadable(block, 0);
                continue;
            }
            // The header words have already left the bus, so they are put back by hand and the
            // remaining bytes are read in behind them.
            page[0] = uint8_t(header >> 8);
            page[1] = uint8_t(header & 0xFF);
            if (!read_words(m_nand_single_page_size - 2, page.data() + 2))
                return unreadable(block, at);
            bool ok = true;
            if (ok && m_small_page && s_settings.ecc_enabled) {
                std::vector<std::string> texts;
                ok = npfl::check_page_ecc(page, m_nand_page_words, &texts);
                for (const std::string& text : texts)
                    debug("%s", text);
            }
            // High byte first: 0x01 and 0x02 give 258. The count serves only the message;
            // parse_bbt works from the page itself.
            const uint32_t count = uint32_t(page[2]) << 8 | page[3];
            debug("m_nand_bbt_total_bad_block: 0x%08X or %d", count, count);
            const std::optional<npfl::BBT> table = ok ? npfl::parse_bbt(page, m_rba) : std::nullopt;
            if (table) {
                m_bbt_entries = table->entries;
                m_bbt_flag = table->flag;
            }
            // Set even if the table was rejected, so that write_bad_block_table starts again at
            // this same block.
            m_nand_bbt_block = uint32_t(block);
            debug("Successfully found the bad block table at block address %d", block);
            return table.has_value();
        }
    }
    debug("There is no bad block table in this NAND flash");
    return false;
}

bool PGME_NPFL_ALGORITHM::write_table_pages(uint32_t block, const std::vector<uint8_t>& stream)
{
    const std::size_t page_bytes = m_nand_page_words;
    const std::size_t pages = stream.size() / page_bytes;
    auto write_page = [&](uint32_t page, std::size_t from) {
        const std::span<const uint8_t> words(stream.data() + from * page_bytes, page_bytes);
        std::vector<uint8_t> ecc_page(words.begin(), words.end());
        uint16_t status = 0;
        bool spare_failed = false;
        set_page_address(block, page, 0);
        if (program_page(CMD_READ, words, ecc_page, true, &status, &spare_failed))
            return true;
        debug("The PROGRAM operation FAILED at block address %d page %d. The Status Register value is 0x%08X.", block,
              page, unsigned(status));
        return false;
    };
    for (std::size_t p = 0; p < pages; ++p)
        if (!write_page(uint32_t(p), p))
            return false;
    // Only a one-page table gets a copy in BBT_COPY_PAGE; a longer one is complete once its pages
    // are written in order from page 0.
    return pages != 1 || write_page(BBT_COPY_PAGE, 0);
}

// The next search comes down from the top, so a header left in a failed block would be met before
// the table written further down. Success is judged by reading both header pages back, not by the
// result of the erase.
void PGME_NPFL_ALGORITHM::clear_table_header(uint32_t block)
{
    for (unsigned attempt = 0; attempt < CLEAR_ATTEMPTS; ++attempt) {
        erase_block(block);
        uint16_t first = 0, copy = 0;
        const bool in_first = read_table_header(block, 0, &first) && npfl::is_bbt_header(first);
        const bool in_copy = read_table_header(block, BBT_COPY_PAGE, &copy) && npfl::is_bbt_header(copy);
        if (!in_first && !in_copy)
            return;
    }
    debug("Failed to clear the header of the bad block table stored in the bad block address %d after %d attempts.",
          block, CLEAR_ATTEMPTS);
}

// Starts at the known table block, or at the end of the reserved area if there is none, and moves
// down after each failure. Returns false once no candidate is left. The entries stay sorted in
// memory either way.
bool PGME_NPFL_ALGORITHM::write_bad_block_table(bool flag)
{
    npfl::sort_bad_blocks(m_bbt_entries);
    const std::vector<uint8_t> stream = npfl::encode_bbt({flag, m_bbt_entries}, m_nand_page_words);
    const int64_t first_candidate = m_nand_bbt_block != 0 ? m_nand_bbt_block : m_rba.last_block;
    for (int64_t candidate = first_candidate;; --candidate) {
        // Never below the reserved area, never onto a replacement in use.
        const std::optional<uint32_t> block = npfl::bbt_write_candidate(candidate, m_rba, m_bbt_entries);
        if (!block)
            return false;
        // The block that already holds the table skips the good-block check and goes straight to
        // the erase.
        if (*block != m_nand_bbt_block && !is_block_good(*block))
            continue;
        if (erase_block(*block) && write_table_pages(*block, stream)) {
            debug("The bad block table was programmed successfully at block address %d.", *block);
            return true;
        }
        clear_table_header(*block);
    }
}

// The cursor belongs to the caller, so a later call with the same one carries on where this walk
// stopped. An empty result means the candidates have run out.
std::optional<uint32_t> PGME_NPFL_ALGORITHM::walk_replacements(uint32_t* cursor, std::span<const uint32_t> new_list,
                                                               const std::function<bool(uint32_t)>& take)
{
    while (std::optional<uint32_t> candidate =
               npfl::replacement_candidate(*cursor, m_rba, m_nand_bbt_block, m_bbt_entries, new_list)) {
        // On past the candidate whatever it turns out to be: a failed one is never tried again.
        *cursor = *candidate + 1;
        if (take(*candidate))
            return candidate;
    }
    return std::nullopt;
}

bool PGME_NPFL_ALGORITHM::find_replacement_block(uint32_t* cursor, uint32_t* replacement,
                                                 std::span<const uint32_t> new_list, unsigned* counter, uint32_t bad_block)
{
    // If 1000 is not good, 1001 fails to erase and 1002 succeeds, the replacement is 1002, the
    // cursor 1003 and the counter has grown by 2, since it counts erase attempts. After a false
    // result the replacement may hold a rejected block.
    return walk_replacements(cursor, new_list, [&](uint32_t candidate) {
               *replacement = candidate;
               if (!is_block_good(candidate))
                   return false;
               post_status("Erasing NAND flash replaced block address %d to replace bad block address %d", candidate,
                           bad_block);
               ++*counter;
               return erase_block(candidate);
           })
        .has_value();
}

// The pointer leads into m_bbt_entries and must not be kept across a merge, a sort or
// forget_table.
const npfl::BBT_ENTRY* PGME_NPFL_ALGORITHM::table_entry(uint32_t block) const
{
    for (const npfl::BBT_ENTRY& entry : m_bbt_entries)
        if (entry.bad == block)
            return &entry;
    return nullptr;
}

npfl::BBT_ENTRY* PGME_NPFL_ALGORITHM::table_entry(uint32_t block)
{
    // Without as_const this overload would call itself without end.
    return const_cast<npfl::BBT_ENTRY*>(std::as_const(*this).table_entry(block));
}

bool PGME_NPFL_ALGORITHM::merge_new_entries(const std::vector<uint32_t>& bad, const std::vector<uint32_t>& replacement)
{
    const std::size_t total = m_bbt_entries.size() + bad.size();
    debug("Total bad block = %d", unsigned(total));
    // Both ends belong to the area, so the limit is one less than its size and leaves a block for
    // the table: 1000 to 1023 is 24 blocks and allows 23 entries. The check comes before any
    // change, so a refusal keeps the old entries.
    if (total > m_rba.last_block - m_rba.first_block) {
        post_area_exceeded(total);
        return false;
    }
    std::vector<npfl::BBT_ENTRY> merged;
    // Each bad block pairs with the replacement at the same index. A shorter replacement list
    // makes at() throw while m_bbt_entries is still untouched.
    for (std::size_t i = 0; i < bad.size(); ++i)
        merged.push_back({bad[i], replacement.at(i)});
    merged.insert(merged.end(), m_bbt_entries.begin(), m_bbt_entries.end());
    m_bbt_entries = std::move(merged);
    return true;
}

void PGME_NPFL_ALGORITHM::post_area_exceeded(std::size_t total) const
{
    post_status("Total bad block (%d blocks) exceed the size of reserved block area (%d blocks)", unsigned(total),
                m_rba.last_block - m_rba.first_block);
}

void PGME_NPFL_ALGORITHM::forget_table()
{
    // Zero stands for no known table block, which write_bad_block_table relies on when it picks
    // its starting point.
    m_nand_bbt_block = 0;
    m_bbt_entries.clear();
}
