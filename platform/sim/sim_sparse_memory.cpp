/*
 * Keeps a large byte memory in 4 KiB pages that exist only once something is written into them; a
 * read elsewhere gives the blank value. Reads, writes and erases split their range at page borders
 * and look each page up in a hash map, while writes first try the page written last. Pages are cut
 * from slabs owned by the object, and a wholly erased page returns to the free list for reuse.
 * Changed pages are noted as they become the last page or are erased, so a save can take just
 * those.
 */
#include "platform/sim/sim_sparse_memory.h"

#include "platform/corelib/corelib_fileio.h"

#include <algorithm>
#include <cstdlib>
#include <new>

// With address 4090 and n 10 the calls are (page 0, offset 4090, count 6, done 0) and (page 1,
// offset 0, count 4, done 6). With n 0 there is no call.
template <typename PIECE>
void SIM_SPARSE_MEMORY::for_each_piece(uint64_t address, uint64_t n, PIECE piece)
{
    for (uint64_t done = 0; done < n;) {
        const uint64_t at = address + done;
        const uint64_t offset = at % PAGE;
        const uint64_t count = std::min(PAGE - offset, n - done);
        piece(at / PAGE, offset, count, done);
        done += count;
    }
}

// The other object must forget its last page: that pointer now leads into slabs owned here, and a
// later write through it would land in this memory.
SIM_SPARSE_MEMORY::SIM_SPARSE_MEMORY(SIM_SPARSE_MEMORY&& other) noexcept
    : m_blank(other.m_blank), m_pages(std::move(other.m_pages)), m_slabs(std::move(other.m_slabs)),
      m_free(std::move(other.m_free)), m_last_page(other.m_last_page), m_last_block(other.m_last_block),
      m_changed(std::move(other.m_changed)), m_compact_changed_at(other.m_compact_changed_at)
{
    other.m_changed.clear();
    other.m_pages.clear();
    other.m_slabs.clear();
    other.m_free.clear();
    other.forget_last();
}

SIM_SPARSE_MEMORY& SIM_SPARSE_MEMORY::operator=(SIM_SPARSE_MEMORY&& other) noexcept
{
    if (this != &other) {
        m_blank = other.m_blank;
        m_pages = std::move(other.m_pages);
        m_slabs = std::move(other.m_slabs);
        m_free = std::move(other.m_free);
        m_last_page = other.m_last_page;
        m_last_block = other.m_last_block;
        m_changed = std::move(other.m_changed);
        m_compact_changed_at = other.m_compact_changed_at;
        other.m_changed.clear();
        other.m_pages.clear();
        other.m_slabs.clear();
        other.m_free.clear();
        other.forget_last();
    }
    return *this;
}

// A page that is not held gives null, which callers read as all blank. The lookup leaves the last
// page alone, since moving it without noting the change would hide later writes from a save.
const SIM_SPARSE_MEMORY::BLOCK* SIM_SPARSE_MEMORY::find(uint64_t page) const
{
    if (page == m_last_page)
        return m_last_block;
    const auto found = m_pages.find(page);
    return found == m_pages.end() ? nullptr : found->second;
}

SIM_SPARSE_MEMORY::BLOCK& SIM_SPARSE_MEMORY::find_or_add(uint64_t page)
{
    BLOCK*& block = m_pages[page];
    if (!block) {
        if (m_free.empty())
            add_slab();
        block = m_free.back();
        m_free.pop_back();
        // A recycled page still holds its old bytes and a new slab is uninitialised, so both are
        // blanked here.
        block->fill(m_blank);
    }
    m_last_page = page;
    m_last_block = block;
    note_changed(page);
    return *block;
}

// Slabs come from aligned_alloc, so they must go back through free, not delete.
void SIM_SPARSE_MEMORY::FREE_SLAB::operator()(BLOCK* slab) const
{
    std::free(slab);
}

void SIM_SPARSE_MEMORY::add_slab()
{
    constexpr std::size_t FIRST_PAGES = 64;
    constexpr std::size_t HUGE_SLAB_BYTES = std::size_t(4) << 20;   // two huge pages
    constexpr std::size_t HUGE_PAGE_BYTES = std::size_t(2) << 20;
    // The first size twice, then doubling: the slabs hold a power of two of pages between them, as
    // a flash does, so a flash written whole leaves no slab barely begun, whose first huge page
    // would be resident for a few of its pages.
    const std::size_t doublings = m_slabs.empty() ? 0 : std::min<std::size_t>(m_slabs.size() - 1, 16);
    // Slabs run 64, 64, 128, 256, 512 and then 1024 pages (4 MiB), where they stay. The first five
    // together also make 1024 pages.
    const std::size_t pages = std::min(FIRST_PAGES << doublings, HUGE_SLAB_BYTES / PAGE);
    const std::size_t bytes = pages * PAGE;
    auto* slab = static_cast<BLOCK*>(std::aligned_alloc(bytes == HUGE_SLAB_BYTES ? HUGE_PAGE_BYTES : PAGE, bytes));
    if (!slab)
        throw std::bad_alloc();
    m_slabs.emplace_back(slab);
    fio_ask_for_huge_pages(reinterpret_cast<unsigned char*>(slab), bytes);
    // Pushed from last to first, because pages are taken from the back: the slab is then used in
    // rising address order.
    for (std::size_t i = pages; i-- > 0;)
        m_free.push_back(slab + i);
}

uint8_t SIM_SPARSE_MEMORY::get(uint64_t address) const
{
    const BLOCK* block = find(address / PAGE);
    return block ? (*block)[address % PAGE] : m_blank;
}

void SIM_SPARSE_MEMORY::set(uint64_t address, uint8_t value)
{
    // A blank byte for a page that is not held changes nothing, so no page is made for it.
    if (value == m_blank && !find(address / PAGE))
        return;
    page_for_writing(address / PAGE)[address % PAGE] = value;
    sim_state_changed();
}

void SIM_SPARSE_MEMORY::read(uint64_t address, uint8_t* out, uint64_t n) const
{
    for_each_piece(address, n, [&](uint64_t page, uint64_t offset, uint64_t count, uint64_t done) {
        if (const BLOCK* block = find(page))
            std::copy_n(block->begin() + offset, count, out + done);
        else
            std::fill_n(out + done, count, m_blank);
    });
}

// Unlike set, this makes pages even when the data is all blank.
void SIM_SPARSE_MEMORY::write(uint64_t address, const uint8_t* data, uint64_t n)
{
    for_each_piece(address, n, [&](uint64_t page, uint64_t offset, uint64_t count, uint64_t done) {
        std::copy_n(data + done, count, page_for_writing(page).begin() + offset);
    });
    if (n > 0)
        sim_state_changed();
}

void SIM_SPARSE_MEMORY::program_piece(uint64_t page, uint64_t offset, const uint8_t* data, uint64_t count)
{
    // Programming all-ones changes nothing: no page is made for it. The bytes are ANDed rather
    // than tested one by one: a flash word is a byte or two.
    uint8_t all = 0xFF;
    for (uint64_t i = 0; i < count; ++i)
        all &= data[i];
    if (all == 0xFF)
        return;
    BLOCK& block = page_for_writing(page);
    // Programming 0xF0 over 0x3C leaves 0x30.
    for (uint64_t i = 0; i < count; ++i)
        block[offset + i] &= data[i];
    sim_state_changed();
}

void SIM_SPARSE_MEMORY::program(uint64_t address, const uint8_t* data, uint64_t n)
{
    // A flash word never crosses a page; the walk over pages is kept out of its way.
    if (const uint64_t offset = address % PAGE; offset + n <= PAGE) [[likely]] {
        program_piece(address / PAGE, offset, data, n);
        return;
    }
    [&]() __attribute__((noinline, cold)) {
        for_each_piece(address, n, [&](uint64_t page, uint64_t offset, uint64_t count, uint64_t done) {
            program_piece(page, offset, data + done, count);
        });
    }();
}

void SIM_SPARSE_MEMORY::erase(uint64_t address, uint64_t n)
{
    for_each_piece(address, n, [&](uint64_t page, uint64_t offset, uint64_t count, uint64_t) {
        const auto found = m_pages.find(page);
        if (found == m_pages.end())
            return;
        sim_state_changed();
        note_changed(page);
        // Only a whole page is given back; a partly erased one stays held, even if all its bytes
        // are now blank.
        if (count == PAGE) {
            // Must come before the page is freed: the shortcut would otherwise write into a block
            // that may since serve another page.
            if (page == m_last_page)
                forget_last();
            m_free.push_back(found->second);
            m_pages.erase(found);
        }
        else
            std::fill_n(found->second->begin() + offset, count, m_blank);
    });
}

std::vector<uint64_t> SIM_SPARSE_MEMORY::written_pages() const
{
    std::vector<uint64_t> pages;
    pages.reserve(m_pages.size());
    for (const auto& entry : m_pages)
        pages.push_back(entry.first * PAGE);
    std::sort(pages.begin(), pages.end());
    return pages;
}

// The next limit is twice what remains, so sorting stays rare as the list grows: 3000 distinct
// pages give 6000.
void SIM_SPARSE_MEMORY::compact_changed()
{
    std::sort(m_changed.begin(), m_changed.end());
    m_changed.erase(std::unique(m_changed.begin(), m_changed.end()), m_changed.end());
    m_compact_changed_at = std::max<std::size_t>(1024, 2 * m_changed.size());
}

// The list also names pages erased since, for which page_bytes gives null.
std::vector<uint64_t> SIM_SPARSE_MEMORY::take_changed_pages()
{
    compact_changed();
    std::vector<uint64_t> pages;
    pages.reserve(m_changed.size());
    for (const uint64_t page : m_changed)
        pages.push_back(page * PAGE);
    m_changed.clear();
    m_compact_changed_at = 1024;
    // The page written last is noted again at its next write.
    forget_last();
    return pages;
}
