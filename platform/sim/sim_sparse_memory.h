// A memory as the models keep their flashes and cards: every byte reads blank (0xFF, erased flash,
// unless the model says otherwise) until written, and only the 4 KiB pages holding written bytes take
// memory, so a model of a large flash costs nothing until an image lands in it. Addresses are the
// caller's to bound; the memory itself has no end.
#pragma once

#include "platform/sim/sim_state_changes.h"

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

class SIM_SPARSE_MEMORY {
public:
    static constexpr uint64_t PAGE = 4096;

    explicit SIM_SPARSE_MEMORY(uint8_t blank = 0xFF) : m_blank(blank) {}
    // The pages change hands whole, so the page found last stays where it was.
    SIM_SPARSE_MEMORY(SIM_SPARSE_MEMORY&& other) noexcept;
    SIM_SPARSE_MEMORY& operator=(SIM_SPARSE_MEMORY&& other) noexcept;

    uint8_t get(uint64_t address) const;
    void set(uint64_t address, uint8_t value);
    void read(uint64_t address, uint8_t* out, uint64_t n) const;
    std::vector<uint8_t> bytes(uint64_t address, uint64_t n) const
    {
        std::vector<uint8_t> out(n);
        read(address, out.data(), n);
        return out;
    }
    // Copies the bytes in as they are.
    void write(uint64_t address, const uint8_t* data, uint64_t n);
    // Programs NOR cells: a bit only goes from 1 to 0 (the byte becomes old AND new).
    void program(uint64_t address, const uint8_t* data, uint64_t n);
    // Brings the bytes back to blank; pages wholly inside go back to the pool of free pages.
    void erase(uint64_t address, uint64_t n);
    // Pages holding written bytes (for memory checks).
    std::size_t pages() const { return m_pages.size(); }
    uint8_t blank() const { return m_blank; }
    // The addresses of the pages holding written bytes, lowest first.
    std::vector<uint64_t> written_pages() const;
    // The PAGE bytes of the written page that holds the address, from the page's start; null when
    // the page holds no written byte.
    const uint8_t* page_bytes(uint64_t address) const
    {
        const BLOCK* block = find(address / PAGE);
        return block ? block->data() : nullptr;
    }
    // The addresses of the pages written or erased since the last call (or since it was made),
    // lowest first: what a save of the state that follows its changes writes.
    std::vector<uint64_t> take_changed_pages();
    // Every byte blank again.
    void clear()
    {
        if (!m_pages.empty())
            sim_state_changed();
        for (const auto& entry : m_pages)
            note_changed(entry.first);
        m_pages.clear();
        m_free.clear();
        m_slabs.clear();
        forget_last();
    }

private:
    using BLOCK = std::array<uint8_t, PAGE>;
    // Calls piece(page index, offset in the page, bytes, bytes done before) over the range, page by page.
    template <typename PIECE>
    static void for_each_piece(uint64_t address, uint64_t n, PIECE piece);
    const BLOCK* find(uint64_t page) const;
    BLOCK& page_for_writing(uint64_t page)
    {
        return page == m_last_page ? *m_last_block : find_or_add(page);
    }
    BLOCK& find_or_add(uint64_t page);
    void program_piece(uint64_t page, uint64_t offset, const uint8_t* data, uint64_t count);
    // A page whose bytes changed. A page is noted as it becomes the page written last, so that the
    // writes of a word after another in one page cost nothing more.
    void note_changed(uint64_t page)
    {
        m_changed.push_back(page);
        if (m_changed.size() >= m_compact_changed_at)
            compact_changed();
    }
    void compact_changed();
    void forget_last()
    {
        m_last_page = NO_PAGE;
        m_last_block = nullptr;
    }

    static constexpr uint64_t NO_PAGE = ~uint64_t(0);
    struct FREE_SLAB
    {
        void operator()(BLOCK* slab) const;
    };
    void add_slab();

    uint8_t m_blank;
    std::unordered_map<uint64_t, BLOCK*> m_pages;
    // Pages come from slabs that double in size (after a first size twice) up to a few huge pages:
    // a flash written page by page asks the allocator once a slab rather than once a page, a large
    // image is first touched a huge page at a time, and the slabs of a flash written whole hold
    // just its pages.
    std::vector<std::unique_ptr<BLOCK, FREE_SLAB>> m_slabs;
    std::vector<BLOCK*> m_free;  // pages of the slabs that hold nothing
    // The page written last: a flash is programmed a word at a time, mostly into the same page.
    uint64_t m_last_page = NO_PAGE;
    BLOCK* m_last_block = nullptr;
    // The pages changed since the last take_changed_pages, some more than once until compacted.
    std::vector<uint64_t> m_changed;
    std::size_t m_compact_changed_at = 1024;
};
