// PGME_LOADER_ALGORITHM: the base of the flash loaders that sit in an FPGA's fabric behind its debug
// hub and serve the flashes (children) of a chain element: the parallel and the NAND loader. It
// selects the children that take part in a request, one flash at a time on an element with several,
// and opens the first active element's instructions for the release.
#pragma once

#include "pgm/pgme/pgme_jtag_algorithm.h"
#include "pgm/pgme/pgme_loader_child_index.h"
#include "platform/debughub/debughub_api.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

class PGM_CHAIN_ELEMENT;

// Before a JTAG run: every flash block of the chain that asks for an operation must name a flash
// that a loader serves (a serial configuration device, a flash of the loaders' flash family, or an
// SD/MMC flash); any other device would be passed over without a word. False, with a message
// naming the device and the position (from 1), for the first that does not.
bool pgme_flash_children_are_flashes(const std::vector<PGM_CHAIN_ELEMENT*>& chain);
// Two flash blocks of one flash on the same bytes: whichever was written last would hide the other,
// and a verify would pass either way. Such a file is corrupted (21837, naming the file). True when
// the blocks of flash `flash_index` lie apart.
bool pgme_flash_blocks_lie_apart(const PGM_CHAIN_ELEMENT& element, unsigned flash_index);
// The first two flash blocks of flash `flash_index` that lie on the same bytes, as indices of the
// element's children, the lower start first; nothing when they lie apart.
std::optional<std::pair<unsigned, unsigned>> pgme_overlapping_flash_blocks(const PGM_CHAIN_ELEMENT& element,
                                                                           unsigned flash_index);

// The erase block of a flash that holds a byte address: its first byte and its end.
using PGME_ERASE_BLOCK_OF = std::function<std::pair<uint64_t, uint64_t>(uint64_t address)>;
// A block the run would erase that holds bytes of a child the run does not erase.
struct PGME_SHARED_ERASE_BLOCK
{
    uint64_t block_start = 0;
    unsigned child = 0;   // the child's index in the element
};
// A flash erases whole blocks: erasing the blocks of the children whose mask asks for `erasing` (program
// or erase) also erases the bytes of any other child of flash `flash_index` in those blocks, which
// the run neither keeps nor writes again. The lowest such block and the child, or nothing.
std::optional<PGME_SHARED_ERASE_BLOCK> pgme_find_shared_erase_block(const PGM_CHAIN_ELEMENT& element,
                                                                    unsigned flash_index, unsigned erasing,
                                                                    const PGME_ERASE_BLOCK_OF& block_of);
// The same check, made before anything is erased: false, with a message naming the device (its
// position from 1), the block and the child, when a block is shared so.
bool pgme_erase_spares_other_children(const PGM_CHAIN_ELEMENT& element, unsigned flash_index, unsigned erasing,
                                      const PGME_ERASE_BLOCK_OF& block_of);
// Uniform erase blocks of `block_bytes`.
PGME_ERASE_BLOCK_OF pgme_uniform_erase_blocks(uint64_t block_bytes);

// The flash loaders whose image a chain element's flash children may hold: a NAND image states the
// reserved block area it was made for, a CFI image is any other that no other loader takes.
enum class PGME_FLASH_LOADER
{
    PARALLEL,
    NAND,
};
// After the loader an element's image is for was not found on its debug hub (`hub`, at position
// `position`, from 0): when the hub carries another flash loader, says so and why the image was
// taken for the one sought (209048). Nothing when the hub carries no loader or cannot tell.
void pgme_say_other_loader(DHUB_HUB hub, unsigned position, PGME_FLASH_LOADER sought);

class PGME_LOADER_ALGORITHM : public PGME_JTAG_ALGORITHM
{
protected:
    using PGME_JTAG_ALGORITHM::PGME_JTAG_ALGORITHM;
    ~PGME_LOADER_ALGORITHM() = default;

    // The first active chain position, or -1.
    int first_active_position() const;
    // Opens the devices with the instruction codes of the first active element's table; false when
    // no position is active or the open fails.
    bool open_first_active_element();

    // Whether a child of the element takes part: a non-zero operation mask sharing a bit with
    // op_mask, at the position device_index (-1: any) and holding the address (-1: any). An element
    // with several flashes is scanned one flash at a time from m_flash_index; with advance the scan
    // moves on to the next flash while none qualifies. With device index -1 each child with a mask
    // that was looked at counts one in *taking_part.
    bool select_children(const PGM_CHAIN_ELEMENT& element, int address, int op_mask, int device_index, bool advance,
                         bool reset_flash_index, unsigned* taking_part);
    // The shifter takes the positions' flags and the device index as its padding position.
    void apply_selection(int device_index);
    // The index of the element's flash children, made again when they changed.
    const PGME_LOADER_CHILD_INDEX& child_index(const PGM_CHAIN_ELEMENT& element);

    uint32_t m_flash_index = 0;

private:
    std::vector<PGME_LOADER_CHILD_INDEX> m_child_indexes;   // by position
};
