#include "platform/sim/sim_sparse_memory.h"

#include <algorithm>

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

SIM_SPARSE_MEMORY::SIM_SPARSE_MEMORY(SIM_SPARSE_MEMORY&& other) noexcept
    : m_blank(other.m_blank), m_pages(std::move(other.m_pages)), m_last_page(other.m_last_page),
      m_last_block(other.m_last_block)
{
    other.m_pages.clear();
    other.forget_last();
}

SIM_SPARSE_MEMORY& SIM_SPARSE_MEMORY::operator=(SIM_SPARSE_MEMORY&& other) noexcept
{
    if (this != &other) {
        m_blank = other.m_blank;
        m_pages = std::move(other.m_pages);
        m_last_page = other.m_last_page;
        m_last_block = other.m_last_block;
        other.m_pages.clear();
        other.forget_last();
    }
    return *this;
}

const SIM_SPARSE_MEMORY::BLOCK* SIM_SPARSE_MEMORY::find(uint64_t page) const
{
    if (page == m_last_page)
        return m_last_block;
    const auto found = m_pages.find(page);
    return found == m_pages.end() ? nullptr : found->second.get();
}

SIM_SPARSE_MEMORY::BLOCK& SIM_SPARSE_MEMORY::find_or_add(uint64_t page)
{
    std::unique_ptr<BLOCK>& block = m_pages[page];
    if (!block) {
        block = std::make_unique<BLOCK>();
        block->fill(m_blank);
    }
    m_last_page = page;
    m_last_block = block.get();
    return *block;
}

uint8_t SIM_SPARSE_MEMORY::get(uint64_t address) const
{
    const BLOCK* block = find(address / PAGE);
    return block ? (*block)[address % PAGE] : m_blank;
}

void SIM_SPARSE_MEMORY::set(uint64_t address, uint8_t value)
{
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
        if (count == PAGE) {
            if (page == m_last_page)
                forget_last();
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
