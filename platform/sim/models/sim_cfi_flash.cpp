/*
 * Simulates a parallel NOR flash at the level of bus reads and writes. A write goes to one of two
 * command decoders, chosen by the part's command set; the decoder moves the read mode and the
 * pending step, and changes the array through shared program and erase helpers. A read answers
 * from whatever the mode selects: array, query table, identifiers or status. Operations finish
 * within the write that starts them, so there is no busy time, and failures come only from the
 * counters that a test sets.
 */
#include "platform/sim/models/sim_cfi_flash.h"
#include "platform/sim/sim_state.h"

#include <algorithm>

namespace {

using REGIONS = std::vector<std::array<uint32_t, 2>>;

// The model's own parts. Identifiers and tables are made up for the simulator; the engine's flash
// catalogue lists the same identifiers, so a mistake on either side shows in a test.
const SIM_CFI_PART k_parts[] = {
    // name            width a     b     mfr     dev     ext1    ext2    size buf if  regions (query order)      top    dual   unlock  PRI
    {"VK16_128",       16, 0x01, 0x00, 0x0089, 0x8918, 0,      0,      24,  6,  1, REGIONS{{128, 0x20000}},       false, false, false, '1', '3'},
    {"AMD16_128",      16, 0x02, 0x00, 0x0001, 0x227E, 0x2221, 0x2201, 24,  6,  2, REGIONS{{128, 0x20000}},       false, false, false, '1', '3'},
    {"AMD16_128_TOP",  16, 0x02, 0x00, 0x0001, 0x22DA, 0,      0,      24,  6,  2, REGIONS{{8, 0x2000}, {255, 0x10000}}, true, false, false, '1', '3'},
    {"K27_512",        16, 0x00, 0x02, 0x0089, 0x8920, 0,      0,      26, 10,  1, REGIONS{{256, 0x40000}},       false, false, false, '1', '5'},
    {"VK8_16",          8, 0x01, 0x00, 0x0089, 0x00AA, 0,      0,      21,  5,  0, REGIONS{{32, 0x10000}},        false, false, false, '1', '3'},
    {"VX32_64",        32, 0x03, 0x00, 0x0020, 0x8801, 0,      0,      23,  6,  3, REGIONS{{64, 0x20000}},        false, false, false, '1', '3'},
    {"VK16_256",       16, 0x01, 0x00, 0x0089, 0x8901, 0,      0,      25,  6,  1, REGIONS{{256, 0x20000}},       false, false, false, '1', '3'},
    {"VK16_DUAL_512",  16, 0x01, 0x00, 0x0089, 0x8962, 0,      0,      25,  6,  1, REGIONS{{256, 0x20000}},       false, true,  false, '1', '3'},
    {"VK16_UNKNOWN",   16, 0x01, 0x00, 0x0089, 0x89FF, 0,      0,      24,  6,  1, REGIONS{{128, 0x20000}},       false, false, false, '1', '3'},
    {"VK16_128_UNLOCK",16, 0x01, 0x00, 0x0089, 0x8918, 0,      0,      24,  6,  1, REGIONS{{128, 0x20000}},       false, false, true,  '1', '3'},
    {"VK16_16_SMALL",  16, 0x01, 0x00, 0x0089, 0x8916, 0,      0,      21,  5,  1, REGIONS{{8, 0x2000}, {31, 0x10000}}, false, false, false, '1', '3'},
};

constexpr unsigned PRI = 0x40;   // the primary extended table's address

} // namespace

const SIM_CFI_PART* sim_cfi_part(unsigned number)
{
    return number < std::size(k_parts) ? &k_parts[number] : nullptr;
}

unsigned sim_cfi_part_count() { return unsigned(std::size(k_parts)); }

SIM_CFI_FLASH::SIM_CFI_FLASH(const SIM_CFI_PART& part) : m_part(part) { build_cfi(); }

// Lays out the query table with one byte for each query address. It runs only in the constructor,
// so bytes patched later through cfi() stay as they were patched.
void SIM_CFI_FLASH::build_cfi()
{
    m_cfi.assign(0x80, 0);
    m_cfi[0] = uint8_t(m_part.manufacturer);
    m_cfi[1] = uint8_t(m_part.device);
    m_cfi[0x10] = 'Q';
    m_cfi[0x11] = 'R';
    m_cfi[0x12] = 'Y';
    m_cfi[0x13] = m_part.command_set_a;
    m_cfi[0x14] = m_part.command_set_b;
    // Only the low byte of the table's address is set; the high byte at 0x16 keeps its zero.
    m_cfi[0x15] = PRI;
    m_cfi[0x27] = m_part.size_exponent;
    m_cfi[0x28] = m_part.interface_code;
    m_cfi[0x2A] = m_part.buffer_exponent;
    m_cfi[0x2C] = uint8_t(m_part.regions.size());
    // Each region takes four bytes, low byte first: the block count less one, then the block size
    // in units of 256 bytes. For 255 blocks of 0x10000 bytes as second region, 0x31 to 0x34 hold
    // FE 00 00 01. Four regions end at 0x3C, below the extended table at 0x40.
    for (std::size_t i = 0; i < m_part.regions.size() && i < 4; ++i) {
        const uint32_t blocks = m_part.regions[i][0] - 1;
        const uint32_t units = m_part.regions[i][1] / 256;
        m_cfi[0x2D + 4 * i] = uint8_t(blocks);
        m_cfi[0x2E + 4 * i] = uint8_t(blocks >> 8);
        m_cfi[0x2F + 4 * i] = uint8_t(units);
        m_cfi[0x30 + 4 * i] = uint8_t(units >> 8);
    }
    m_cfi[PRI + 0] = 'P';
    m_cfi[PRI + 1] = 'R';
    m_cfi[PRI + 2] = 'I';
    m_cfi[PRI + 3] = uint8_t(m_part.pri_major);
    m_cfi[PRI + 4] = uint8_t(m_part.pri_minor);
    m_cfi[PRI + 5] = m_part.unlock_blocks ? 0x20 : 0x00;
    m_cfi[PRI + 8] = m_part.dual_die ? 0x40 : 0x00;
    // The boot flag is 3 for a top-boot part and 2 otherwise. The region list above stays in query
    // order either way, so a reader needs this flag to know when to reverse it.
    m_cfi[PRI + 15] = m_part.top_boot ? 3 : 2;
}


uint8_t SIM_CFI_FLASH::byte(uint64_t address) const { return m_array.get(address); }

// Sets the byte directly, so unlike programming it can turn a 0 bit back into 1. An address past
// the flash is ignored.
void SIM_CFI_FLASH::set_byte(uint64_t address, uint8_t value)
{
    if (address < size_bytes())
        m_array.set(address, value);
}

// Builds the bus word with its lowest byte address in the low bits: on a 16-bit part, word 5 is
// byte 10 plus byte 11 shifted left by 8.
uint32_t SIM_CFI_FLASH::read_array(uint32_t word_address) const
{
    const unsigned bytes = m_part.width / 8;
    uint32_t value = 0;
    for (unsigned i = 0; i < bytes; ++i)
        value |= uint32_t(byte(uint64_t(word_address) * bytes + i)) << (8 * i);
    return value;
}

// Only the low eight address bits count, so the identifiers repeat every 256 words and can be read
// at a block's base address too.
uint32_t SIM_CFI_FLASH::read_ids(uint32_t word_address) const
{
    switch (word_address & 0xFF) {
    case 0: return m_part.manufacturer;
    case 1: return m_part.device;
    case 14: return m_part.extended_1;
    case 15: return m_part.extended_2;
    default: return 0;
    }
}

uint32_t SIM_CFI_FLASH::read(uint32_t word_address)
{
    switch (m_mode) {
    case MODE::QUERY:
        // Addresses 0 and 1 answer with the whole identifiers; the rest with the table's bytes.
        if (word_address < 2)
            return word_address == 0 ? m_part.manufacturer : m_part.device;
        // Because words 0 and 1 are answered from the part above, patching those two bytes of
        // cfi() does not change what the bus reads.
        return word_address < m_cfi.size() ? m_cfi[word_address] : 0;
    case MODE::IDS:
        return read_ids(word_address);
    case MODE::STATUS:
        return m_status;
    case MODE::ARRAY:
        break;
    }
    // An erased word would show DQ7 as 1, so answering 0 keeps a polling host waiting. This holds
    // for the whole array, not just the block whose erase failed.
    if (m_amd_erase_failed)
        return 0;
    return read_array(word_address);
}

void SIM_CFI_FLASH::write(uint32_t word_address, uint32_t data)
{
    if (amd())
        write_amd(word_address, data);
    else
        write_vokra(word_address, data);
}

// Finds the erase block by walking the regions in their physical order within one die. On the part
// with 8 blocks of 0x2000 and 255 of 0x10000 and top boot, the large blocks come first and end at
// 0xFF0000, so address 0xFF3000 lies in the block at 0xFF2000.
bool SIM_CFI_FLASH::block_of(uint64_t address, uint64_t& start, uint64_t& size) const
{
    const uint64_t die = address >= die_bytes() ? die_bytes() : 0;
    uint64_t offset = address - die;
    REGIONS physical = m_part.regions;
    // The upper die mirrors the lower one; a top-boot die holds its regions in reverse order.
    if (m_part.top_boot != (die != 0))
        std::reverse(physical.begin(), physical.end());
    uint64_t region_start = 0;
    for (const auto& region : physical) {
        const uint64_t end = region_start + uint64_t(region[0]) * region[1];
        if (offset < end) {
            start = die + region_start + (offset - region_start) / region[1] * region[1];
            size = region[1];
            return true;
        }
        region_start = end;
    }
    // The regions do not reach this address, so start and size are left as the caller set them.
    return false;
}

// Stores one bus word, as wide as the part; a word that starts past the end is dropped.
void SIM_CFI_FLASH::program_word(uint32_t word_address, uint32_t data)
{
    const unsigned bytes = m_part.width / 8;
    const uint64_t address = uint64_t(word_address) * bytes;
    const uint64_t size = size_bytes();
    if (address >= size)
        return;
    // Programming only clears bits; the word's bytes lie low byte first.
    std::array<uint8_t, 4> cells;
    // All four bytes are split out whatever the width; the call below takes only as many as the
    // part's word has.
    for (unsigned i = 0; i < cells.size(); ++i)
        cells[i] = uint8_t(data >> (8 * i));
    m_array.program(address, cells.data(), std::min<uint64_t>(bytes, size - address));
}

// Closes one program operation, whether it was a single word or a whole buffer, so a buffer counts
// once. The data is already in the array by now; an injected failure changes only what is
// reported. The failure stays remembered until take_program_error() is called.
bool SIM_CFI_FLASH::finish_program()
{
    ++m_programs;
    if (m_failing_programs == 0)
        return true;
    --m_failing_programs;
    m_program_failed = true;
    return false;
}

// Any word address inside the block selects it. The erase is counted even when it fails, and a
// failed one leaves the array as it was.
void SIM_CFI_FLASH::erase_block_at(uint32_t word_address)
{
    uint64_t start = 0, size = 0;
    const uint64_t address = uint64_t(word_address) * (m_part.width / 8);
    ++m_erases;
    if (m_failing_erases != 0) {
        --m_failing_erases;
        m_status |= 0x20;
        // An AMD-style flash that fails an erase never shows DQ7 ready until it is reset.
        m_amd_erase_failed = amd();
        return;
    }
    if (!block_of(address, start, size))
        return;
    m_array.erase(start, size);
}

// Decoder for the status-register command set. A pending step takes the write before it is looked
// at as a command, so a data word whose low byte is 0xFF is programmed and does not switch to
// array mode. Error bits in the status add up until command 0x50.
void SIM_CFI_FLASH::write_vokra(uint32_t word_address, uint32_t data)
{
    const uint8_t command = uint8_t(data);
    switch (m_pending) {
    case PENDING::PROGRAM:
        m_pending = PENDING::NONE;
        m_mode = MODE::STATUS;
        program_word(word_address, data);
        if (!finish_program())
            m_status |= 0x10;
        return;
    // The host sends the number of words less one: 0x1F announces 32 words.
    case PENDING::BUFFER_COUNT:
        m_buffer_left = (data & 0xFFFF) + 1;
        m_program_error = false;
        m_pending = PENDING::BUFFER_DATA;
        return;
    case PENDING::BUFFER_DATA:
        // Words go into the array as they arrive. The write after the last one is the confirm, and
        // only 0xD0 counts the operation and lets it fail; any other value just ends the sequence.
        if (m_buffer_left != 0) {
            program_word(word_address, data);
            --m_buffer_left;
            return;
        }
        m_pending = PENDING::NONE;
        m_mode = MODE::STATUS;
        if (command == 0xD0 && !finish_program())
            m_status |= 0x10;
        return;
    // Without 0xD0 nothing is erased, but the flash shows its status in both cases.
    case PENDING::ERASE_CONFIRM:
        m_pending = PENDING::NONE;
        m_mode = MODE::STATUS;
        if (command == 0xD0)
            erase_block_at(word_address);
        return;
    // The model keeps no lock state, so the second cycle is taken whatever its value.
    case PENDING::UNLOCK_CONFIRM:
        m_pending = PENDING::NONE;
        return;
    case PENDING::NONE:
        break;
    }
    switch (command) {
    case 0xFF: m_mode = MODE::ARRAY; break;
    case 0x90: m_mode = MODE::IDS; break;
    case 0x98: m_mode = MODE::QUERY; break;
    case 0x70: m_mode = MODE::STATUS; break;
    // Clears the error bits and keeps the ready bit; the read mode does not change.
    case 0x50: m_status = 0x80; break;
    case 0x40: case 0x10: case 0xA0: m_pending = PENDING::PROGRAM; break;
    // Status is shown at once, so a host can poll for a ready buffer before it sends the count.
    case 0xE8: case 0xE9: m_pending = PENDING::BUFFER_COUNT; m_mode = MODE::STATUS; break;
    case 0x20: m_pending = PENDING::ERASE_CONFIRM; break;
    case 0x60: m_pending = PENDING::UNLOCK_CONFIRM; break;
    default: break;
    }
}

// Decoder for the unlock-cycle command set. The order of the tests matters: pending data comes
// first, so 0xF0 can be programmed as data, then reset and query, which need no unlock cycles,
// then unlock bypass, and last the regular unlock sequence.
void SIM_CFI_FLASH::write_amd(uint32_t word_address, uint32_t data)
{
    const uint8_t command = uint8_t(data);
    // Unlock addresses are compared in their low 11 bits, so 0x10555 serves as well as 0x555.
    const uint32_t low = word_address & 0x7FF;
    if (m_pending == PENDING::PROGRAM) {
        m_pending = PENDING::NONE;
        program_word(word_address, data);
        finish_program();
        return;
    }
    if (m_pending == PENDING::BUFFER_COUNT) {
        m_buffer_left = (data & 0xFFFF) + 1;
        m_pending = PENDING::BUFFER_DATA;
        return;
    }
    if (m_pending == PENDING::BUFFER_DATA) {
        if (m_buffer_left != 0) {
            program_word(word_address, data);
            --m_buffer_left;
            return;
        }
        m_pending = PENDING::NONE;
        if (command == 0x29)
            finish_program();
        return;
    }
    // Reset also ends a failed erase and drops a half-finished unlock or erase sequence, but it
    // does not leave unlock bypass.
    if (command == 0xF0) {
        m_amd_erase_failed = false;
        m_mode = MODE::ARRAY;
        m_amd_cycle = 0;
        m_amd_erase_setup = false;
        return;
    }
    if (command == 0x98) {
        m_mode = MODE::QUERY;
        return;
    }
    // In bypass a program needs only 0xA0 and the data. Leaving takes 0x90 and then 0x00; the
    // value 9 marks the first of these, apart from the 0 to 2 that count unlock cycles.
    if (m_unlock_bypass) {
        if (command == 0xA0)
            m_pending = PENDING::PROGRAM;
        else if (command == 0x90)
            m_amd_cycle = 9;   // the reset's second cycle follows
        else if (m_amd_cycle == 9 && command == 0x00)
            m_unlock_bypass = false, m_amd_cycle = 0;
        return;
    }
    if (m_amd_cycle == 0 && low == 0x555 && command == 0xAA) {
        m_amd_cycle = 1;
        return;
    }
    if (m_amd_cycle == 1 && low == 0x2AA && command == 0x55) {
        m_amd_cycle = 2;
        return;
    }
    // Anything but the expected unlock write starts the sequence over.
    if (m_amd_cycle != 2) {
        m_amd_cycle = 0;
        return;
    }
    m_amd_cycle = 0;
    // An erase needs two unlock rounds: AA, 55, 80, then AA, 55 and 30 at the block's address. The
    // flag carries the first round over while the cycle count starts again from 0.
    if (m_amd_erase_setup) {
        m_amd_erase_setup = false;
        if (command == 0x30)
            erase_block_at(word_address);
        return;
    }
    // The write-buffer command 0x25 is accepted at any address, while the others must come at
    // 0x555.
    if (low == 0x555 && command == 0x90)
        m_mode = MODE::IDS;
    else if (low == 0x555 && command == 0xA0)
        m_pending = PENDING::PROGRAM;
    else if (low == 0x555 && command == 0x80)
        m_amd_erase_setup = true, m_amd_cycle = 0;
    else if (low == 0x555 && command == 0x20)
        m_unlock_bypass = true;
    else if (command == 0x25)
        m_pending = PENDING::BUFFER_COUNT;
}

// Only the array is handed over; the mode, pending step, status and counters are not.
void SIM_CFI_FLASH::visit_state(SIM_STATE_VISITOR& state) { state.sparse("array", m_array, size_bytes()); }
