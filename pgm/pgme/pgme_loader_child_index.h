// PGME_LOADER_CHILD_INDEX: the flash children of one chain element, indexed once for the many
// selections a flash loader's stage makes (one for each buffer, chunk or block it works on), so that
// a selection costs the same however many children the element has. An index describes the children
// as they were when it was made; the element's children version tells when they changed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

class PGM_CHAIN_ELEMENT;

class PGME_LOADER_CHILD_INDEX
{
public:
    // Whether the index describes the element's children as they are now.
    bool describes(const PGM_CHAIN_ELEMENT& element) const;
    void build(const PGM_CHAIN_ELEMENT& element);

    // The children of the flash kind.
    unsigned flash_children() const { return m_flash_children; }
    // Some child belongs to a flash other than the first.
    bool multiple_flash() const { return m_multiple_flash; }
    // The flash of child (flash children - 1), where a scan over the flashes ends.
    unsigned last_flash() const { return m_last_flash; }

    // Among the children the element numbers for flash `flash` (from the count of children of the
    // flashes before it, as many as the flash has, below the count of flash children), the first
    // whose mask shares a bit with op_mask and, unless address is -1, whose bytes (those of the
    // flash child of the same number) hold the address. *masked gets the children with a mask up to
    // it, or all of them when none qualifies.
    std::optional<unsigned> select(unsigned flash, int address, unsigned op_mask, unsigned* masked) const;
    // The distance from `address` to the nearest start above it, below address + length, of a
    // flash child of flash `flash` whose mask shares a bit with op_mask; 0 when there is none.
    uint32_t next_data_offset(unsigned flash, uint32_t address, uint32_t length, unsigned op_mask) const;

private:
    struct SPAN
    {
        uint64_t start;
        uint64_t end;
        unsigned child;
        unsigned mask;
    };
    static constexpr unsigned NO_CHILD = ~0u;
    struct FLASH
    {
        unsigned first = 0;                       // the children numbered for the flash
        std::vector<unsigned> masked;             // children with a mask from `first` to each, inclusive
        unsigned any_mask = 0;                    // the bits of every mask
        std::array<unsigned, 32> first_with_bit;  // the first child whose mask has each bit
        std::vector<SPAN> by_start;               // the numbered children with a mask, by start
        std::vector<uint64_t> reach;              // the furthest end among by_start[0..i]
        std::vector<SPAN> data;                   // flash children of the flash with a mask, by start
    };

    const PGM_CHAIN_ELEMENT* m_element = nullptr;
    uint64_t m_version = 0;
    unsigned m_flash_children = 0;
    bool m_multiple_flash = false;
    unsigned m_last_flash = 0;
    std::vector<FLASH> m_flashes;
};
