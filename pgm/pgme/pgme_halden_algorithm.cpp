/*
 * Drives in-system programming of ZEB5 and ZEB2 devices over JTAG, handling the whole chain in
 * parallel one 16-bit word at a time. init opens the devices, checks their identity and enters ISP
 * mode, so it comes before the erase, program, verify, secure and examine stages, and end leaves
 * ISP mode again. Each stage selects its devices through set_active_memory; the flags it leaves in
 * m_op_mask decide who takes part in the address, shift and read helpers. The done bit is written
 * last, in end, after the data has verified. Failures go through fail_stage, which unlocks, leaves
 * ISP mode and closes the devices.
 */
#include "pgm/pgme/pgme_halden_algorithm.h"

#include "h/pgm_safe_format.h"
#include "pgm/pgme/pgme_engine.h"
#include "pgm/pgme/pgme_family_operations.h"
#include "pgm/pgme/pgme_jtag.h"
#include "pgm/pgme/pgme_messages.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <utility>

using namespace pgme_msg;

namespace
{
constexpr const char* HALDEN_ALGORITHM_SOURCE = "pgme_halden_algorithm";
// The devices of the chain are locked together: their shifts are packed (HWL_PACK_MULTIPLE).
constexpr unsigned HALDEN_WORD_BITS = 16;
// At 16 bits a word this is 8192 bits, the same as MAX_UFM_BITS, so one read loop can hold either
// a CFM block or a whole UFM.
constexpr unsigned BLOCK_WORDS = 512;
constexpr unsigned BOOT_WORDS = 4;             // the words that hold the done and security bits
// Five 16-bit words carry the 80 bits of one silicon ID, so this value and SILICON_ID_BITS have to
// change together.
constexpr unsigned SILICON_ID_WORDS = 5;
constexpr unsigned SILICON_ID_BITS = 80;
constexpr unsigned SILICON_ID_PAST_UFM = 32;
constexpr unsigned MAX_UFM_BITS = 8192;        // the whole UFM is read in one loop of at most 512 scans
constexpr unsigned WORD_WAIT_US = 100;
constexpr unsigned FIRST_ERASE_WAIT_US = 500000;
constexpr unsigned SHORT_ERASE_WAIT_US = 50000;
constexpr unsigned BACKGROUND_EXIT_WAIT_US = 500000;
constexpr unsigned ISP_SETTLE_US = 1000;
constexpr unsigned FLUSH_EVERY_MASK = 0x3F0;
constexpr unsigned OLDER_SILICON_PASSES = 10;
constexpr unsigned HALDEN_ALL = static_cast<unsigned>(DEFAULT_STATE);
constexpr unsigned PIN_STATES = 0x40;          // the operation that holds the pins at preset states
constexpr std::uint32_t KRN_HUB_WORD_0 = 0x8086E0A;
constexpr std::uint32_t KRN_HUB_WORD_1 = 0x3806E00;

// The four reference parts whose CFM sizes end the CFM read blocks.
constexpr DEV_DEVICE_ENUM REFERENCE_PARTS[] = {DEV_DEVICE_ZEB2_REFERENCE_0, DEV_DEVICE_ZEB2_REFERENCE_1,
                                               DEV_DEVICE_ZEB2_REFERENCE_2, DEV_DEVICE_ZEB2_REFERENCE_3};
// Parts whose older silicon needs ten UFM erase passes.
constexpr int OLDER_SILICON_PARTS[] = {1371, 1372};

// Mirrors the bit order between file words and data-register words: 0x0001 becomes 0x8000 and
// 0x1234 becomes 0x2C48. Applying it twice gives the word back, so the same function serves
// writing, comparing and examining.
std::uint16_t reverse16(std::uint16_t value)
{
    std::uint16_t reversed = 0;
    for (unsigned i = 0; i < HALDEN_WORD_BITS; ++i)
        if ((value >> i) & 1u)
            reversed = static_cast<std::uint16_t>(reversed | (1u << (HALDEN_WORD_BITS - 1 - i)));
    return reversed;
}

// Only the first PCF entry is consulted. The reference points into the element's PCF data, so it
// must not outlive that data.
const PGMIO_ZEBII_CONSTANTS& constants_of(const PGM_CHAIN_ELEMENT& element)
{
    const PGMIO_PCF_INFO* pcf = element.get_pcf_info();
    if (pcf->entries.empty() || !pcf->entries.front().zebii)
        pgme_internal_error(HALDEN_ALGORITHM_SOURCE, "hld != NULL", __LINE__);
    return *pcf->entries.front().zebii;
}

// The size of this device's own CFM in words. Selection, block lengths and image sizes all rest on
// it, so a bit count that is not a multiple of 16 is an internal error and is not rounded.
std::uint32_t cfm_words_of(const PGM_CHAIN_ELEMENT& element)
{
    const PGMIO_PCF_INFO* pcf = element.get_pcf_info();
    if (pcf->entries.empty())
        pgme_internal_error(HALDEN_ALGORITHM_SOURCE, "hld != NULL", __LINE__);
    const std::uint64_t bits = pcf->entries.front().get_device_bit_count(true);
    if (bits % HALDEN_WORD_BITS != 0)
        pgme_internal_error(HALDEN_ALGORITHM_SOURCE, "(count % 16) == 0", __LINE__);
    return static_cast<std::uint32_t>(bits / HALDEN_WORD_BITS);
}

std::uint32_t ufm_words_of(const PGM_CHAIN_ELEMENT& element)
{
    const std::uint32_t bits = constants_of(element).unvm_bit_count;
    if (bits % HALDEN_WORD_BITS != 0)
        pgme_internal_error(HALDEN_ALGORITHM_SOURCE, "(bit_count % 16) == 0", __LINE__);
    return bits / HALDEN_WORD_BITS;
}

// Word i of a data block as the file stores it; words past the data read erased.
std::uint16_t word_of(const PGMIO_DATA_BLOCK* block, std::uint32_t i)
{
    // Both the declared bit count and the stored bytes must cover the whole word. With n_bits of
    // 40, words 0 and 1 come from the data, while word 2 would need 48 bits and reads as 0xFFFF,
    // so a partial last word is not used.
    if (block == nullptr || std::uint64_t{i + 1} * HALDEN_WORD_BITS > block->n_bits || 2u * i + 1 >= block->bytes.size())
        return 0xFFFF;
    return static_cast<std::uint16_t>(block->bytes[2u * i] | (block->bytes[2u * i + 1] << 8));
}

std::uint16_t cfm_word(const PGM_CHAIN_ELEMENT& element, std::uint32_t i)
{
    // An element without a bitfield yields 0xFFFF for each word, the erased value, so callers need
    // no null check of their own.
    const PGMIO_BITFIELD* bitfield = element.get_bitfield();
    return word_of(bitfield ? &bitfield->primary() : nullptr, i);
}

std::uint16_t ufm_word(const PGM_CHAIN_ELEMENT& element, std::uint32_t i)
{
    const PGMIO_BITFIELD* bitfield = element.get_bitfield();
    return word_of(bitfield ? &bitfield->user_flash() : nullptr, i);
}

// Sets or clears bit `position` of the boot word i when it lies there.
std::uint16_t with_bit(std::uint16_t word, unsigned i, unsigned position, bool value)
{
    // Positions count from bit 0 of word 0. Position 20 belongs to word 1, since 20 / 16 is 1, and
    // selects mask 0x0010, since 20 % 16 is 4; for the other words the value passes through
    // unchanged.
    if (position / HALDEN_WORD_BITS != i)
        return word;
    const auto bit = static_cast<std::uint16_t>(1u << (position % HALDEN_WORD_BITS));
    return static_cast<std::uint16_t>(value ? (word | bit) : (word & ~bit));
}

void put_word(std::span<std::uint8_t> bytes, std::uint32_t i, std::uint16_t word)
{
    // Words that do not fit the buffer are dropped silently. exam relies on this when a block
    // reaches past the end of a device's image.
    if (2u * i + 1 < bytes.size())
    {
        bytes[2u * i] = static_cast<std::uint8_t>(word);
        bytes[2u * i + 1] = static_cast<std::uint8_t>(word >> 8);
    }
}

std::uint16_t read_word(std::span<const std::uint8_t> bytes, std::uint32_t i)
{
    // The low byte comes first, matching put_word. There is no bounds check here, so the caller
    // must make sure that word i lies inside the buffer.
    return static_cast<std::uint16_t>(bytes[2u * i] | (bytes[2u * i + 1] << 8));
}
} // namespace

PGME_ZEBII_ALGORITHM::PGME_ZEBII_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* jtag_chain,
                                           HWL_CHAIN* hwl_chain, bool quiet_open)
    : PGME_JTAG_ALGORITHM(programmer, jtag_chain, hwl_chain, "ZEBII",
                          "JTAG ISP multi-device ZEBII programming algorithm", "1.0", quiet_open),
      m_chain_copy(jtag_chain)
{
    set_family(DEV_FAMILY_ZEB5);
    set_family(DEV_FAMILY_ZEB2);
    // The CFM sizes of the reference parts are looked up once and kept in words, because
    // cfm_block_words consults them for each block it cuts.
    for (std::size_t i = 0; i < std::size(REFERENCE_PARTS); ++i)
    {
        const ZOZ_EZIICE* device = ZOZ_EZIICE_INDEX::lookup_device(REFERENCE_PARTS[i]);
        if (device == nullptr || device->get_pcf_info()->entries().empty())
            pgme_internal_error(HALDEN_ALGORITHM_SOURCE, "device != NULL", __LINE__);
        const std::uint64_t count = device->get_pcf_info()->entries().front().get_device_bit_count(true);
        if (count % HALDEN_WORD_BITS != 0)
            pgme_internal_error(HALDEN_ALGORITHM_SOURCE, "(count % 16) == 0", __LINE__);
        m_reference_words[i] = static_cast<std::uint32_t>(count / HALDEN_WORD_BITS);
    }
    set_active_memory(MEMORY_ANY, 0, DEFAULT_STATE, HALDEN_ALL);
    m_background = cfg_is_on("zebii_background_programming", false);
    m_override = cfg_is_on("zebii_override", false);
    // One pass per chain position is the default; read_silicon_id raises the count for positions
    // where it finds older silicon. The vector is indexed by chain position.
    m_ufm_erase_passes.assign(device_chain()->size(), 1);
}

// ---- Selection, addresses, locks ----

bool PGME_ZEBII_ALGORITHM::set_active_device(int device_index, unsigned op_mask)
{
    return set_active_memory(MEMORY_ANY, 0, device_index, op_mask);
}

bool PGME_ZEBII_ALGORITHM::reset_active_device()
{
    return set_active_memory(MEMORY_ANY, 0, DEFAULT_STATE, HALDEN_ALL);
}

// Rebuilds the participant flags for one memory, operation and word address, and returns whether
// at least one active device still has CFM words past that address. Stages treat false as nothing
// to do, or as the end of their loop. The flags are written afresh on each call, so changes made
// directly in m_op_mask last only until the next one.
bool PGME_ZEBII_ALGORITHM::set_active_memory(unsigned type, std::uint32_t address, int device_index,
                                             unsigned op_mask)
{
    m_cfm_end_reached = false;
    if (device_index == DEFAULT_STATE)
        m_n_active = 0;
    bool continues = false;
    bool any_active = false;
    for (PGM_CHAIN_ELEMENT* element : *device_chain())
    {
        const unsigned position = element->get_position();
        if (!serves_family_of(element->get_device()) || position >= m_op_mask.size())
            continue;
        // Child 1 holds the operations asked for the UFM and child 0 those for the CFM. Types from
        // MEMORY_SILICON_ID upward concern the whole device, so the operations of both children
        // count there.
        unsigned e = element->get_child_operation_mask(type == MEMORY_UFM || type == MEMORY_UFM_SECTOR_2 ? 1 : 0);
        if (type >= MEMORY_SILICON_ID)
            e |= std::as_const(*element).get_children_operation_mask();
        const unsigned m = element->get_operation_mask();
        bool selected = device_index == DEFAULT_STATE || static_cast<unsigned>(device_index) == position;
        if ((e | m) != 0)
        {
            const std::uint32_t words = cfm_words_of(*element);
            // Only an exact hit on the device's size raises m_cfm_end_reached, which tells the
            // loops to send the address again. Callers must therefore step so that they land on
            // each active device's end; cfm_block_words cuts its blocks for this reason.
            if (words == address)
            {
                m_cfm_end_reached = true;
                selected = false;
            }
            else if (words > address)
                continues = true;
            else
                selected = false;
        }
        PGME_ALG_OP_MASK& flags = m_op_mask[position];
        pgme_write_op_flags(flags, selected, (m | e) & op_mask);
        any_active = any_active || flags.active();
        if (device_index == DEFAULT_STATE)
            ++m_n_active;
    }
    // The JTAG chain works from the same flag array, so later edits to m_op_mask through
    // set_active also affect the shifts that follow.
    m_jtag_chain->set_padding(static_cast<unsigned>(device_index));
    m_jtag_chain->set_mask(m_op_mask.data());
    m_current_device = device_index;
    return continues && any_active;
}

// Sends each selected device the word address where the next operation starts. A negative address
// means the start of the memory named by type, worked out per device, so parts of different sizes
// can share one call. Any other value is taken as it stands for all of them.
bool PGME_ZEBII_ALGORITHM::set_address(unsigned type, int device_index, std::int64_t address)
{
    std::vector<const PGM_BIT_ARRAY*> data;
    std::vector<HWL_OPEN*> handles;
    for (PGM_CHAIN_ELEMENT* element : *device_chain())
    {
        const bool in_range = device_index == DEFAULT_STATE || static_cast<unsigned>(device_index) == element->get_position();
        if (in_range && is_active(element))
        {
            const PGMIO_ZEBII_CONSTANTS& constants = constants_of(*element);
            // Zero remains for a CFM start. For a UFM of 8192 bits the second sector begins at
            // ufm_base + (512 + 1) / 2, which is ufm_base + 256, and the silicon ID at ufm_base +
            // 512 + 32. An odd word count gives the extra word to the first sector.
            std::uint32_t word = 0;
            if (address >= 0)
                word = static_cast<std::uint32_t>(address);
            else if (type == MEMORY_UFM)
                word = constants.ufm_base;
            else if (type == MEMORY_UFM_SECTOR_2)
                word = constants.ufm_base + (constants.unvm_bit_count / HALDEN_WORD_BITS + 1) / 2;
            else if (type == MEMORY_SILICON_ID)
                word = constants.ufm_base + constants.unvm_bit_count / HALDEN_WORD_BITS + SILICON_ID_PAST_UFM;
            const unsigned width = constants.address_width;
            element->pdata.resize(width);
            // Most significant bit first.
            for (unsigned b = 0; b < width; ++b)
                element->pdata.set_bit(b, (word >> (width - 1 - b)) & 1u);
            HWL_OPEN** slot = open_slot(element->get_position());
            handles.push_back(slot ? *slot : nullptr);
        }
        else
            element->pdata.resize(1), element->pdata.fill(false);
        // Each chain element contributes an entry, in chain order. One that takes no part gets a
        // single zero bit, the length of a JTAG bypass register, so the bits of the others stay
        // aligned.
        data.push_back(&element->pdata);
    }
    return load(10) && m_jtag_chain->load_dr(data, 0, handles.data(), 1);
}

// One lock covers the packed chain, taken on the handle of the first active device. When that
// device drops out the lock has to move, which is why the loops unlock and lock again after a new
// selection.
bool PGME_ZEBII_ALGORITHM::lock_active_devices()
{
    HWL_OPEN* first = nullptr;
    for (PGM_CHAIN_ELEMENT* element : *device_chain())
        if (is_active(element))
        {
            HWL_OPEN** slot = open_slot(element->get_position());
            first = slot ? *slot : nullptr;
            break;
        }
    return pgme_lock_handle(first, HWL_PACK_MULTIPLE, m_locked);
}

bool PGME_ZEBII_ALGORITHM::unlock()
{
    return pgme_unlock_handle(m_locked);
}

bool PGME_ZEBII_ALGORITHM::load(unsigned instruction)
{
    return load_instruction(instruction, MODE_WITH_IDLE, nullptr);
}

// Shifts one word into each active device in a single scan, asking the callback for each device's
// own word. The word is bit-reversed first because the data register takes it in the opposite
// order to the file. It loads no instruction, so the caller must have loaded the right one.
bool PGME_ZEBII_ALGORITHM::shift_words(const std::function<std::uint16_t(const PGM_CHAIN_ELEMENT&)>& word_of_element)
{
    std::vector<const PGM_BIT_ARRAY*> data;
    std::vector<HWL_OPEN*> handles;
    for (PGM_CHAIN_ELEMENT* element : *device_chain())
    {
        if (is_active(element))
        {
            element->pdata.resize(HALDEN_WORD_BITS);
            element->pdata.set_data_in_dword(0, HALDEN_WORD_BITS, reverse16(word_of_element(*element)));
            HWL_OPEN** slot = open_slot(element->get_position());
            handles.push_back(slot ? *slot : nullptr);
        }
        else
        {
            element->pdata.resize(1);
            element->pdata.fill(false);
        }
        data.push_back(&element->pdata);
    }
    return m_jtag_chain->load_dr(data, 0, handles.data(), 1);
}

bool PGME_ZEBII_ALGORITHM::delay(unsigned microseconds)
{
    // A delay without a held lock fails instead of being skipped, so an erase or write cannot pass
    // as finished without its wait.
    return m_locked != nullptr && m_jtag_chain->jtag_delay(microseconds, m_locked);
}

bool PGME_ZEBII_ALGORITHM::flush()
{
    // With no lock held the flush counts as a success, so the cleanup paths can call it after a
    // failed lock.
    if (m_locked == nullptr)
        return true;
    const int error = hwl_flush(m_locked);
    report_hwl_error(error);
    return error == 0;
}

bool PGME_ZEBII_ALGORITHM::user_stopped() const
{
    return m_programmer != nullptr && m_programmer->get_user_stop();
}

void PGME_ZEBII_ALGORITHM::report_progress(std::uint64_t done, std::uint64_t total)
{
    // A total of zero is ignored to avoid the division, and the result is capped at 100. One word
    // of three shows as 33.
    if (total != 0)
        set_percent_complete(static_cast<unsigned>(std::min<std::uint64_t>(done * 100 / total, 100)));
}

// Does nothing unless ISP mode was entered, so it can be called from both the normal end and the
// failure paths. The flag is cleared even when the lock fails, which means a second call does not
// try again.
void PGME_ZEBII_ALGORITHM::exit_isp(int device_index)
{
    if (!m_isp_entered)
        return;
    pgme_debug_print(2, "%s", "Disable for last");
    unlock();
    set_active_device(device_index, HALDEN_ALL);
    if (lock_active_devices())
    {
        if (m_background)
        {
            load(26);
            delay(BACKGROUND_EXIT_WAIT_US);
        }
        else
            load(7);
        flush();
        unlock();
    }
    m_isp_entered = false;
    close_devices(true);
}

// The common way out of a failed stage; it returns false so that callers can return its result
// directly. It can run twice for one failure, for example when the erase inside verify fails, and
// the second exit_isp then finds nothing to leave. The extra close_devices covers failures before
// ISP mode was entered, where exit_isp returns early.
bool PGME_ZEBII_ALGORITHM::fail_stage()
{
    unlock();
    exit_isp(DEFAULT_STATE);
    close_devices(true);
    return false;
}

bool PGME_ZEBII_ALGORITHM::compare_blocks(const std::vector<std::vector<std::uint8_t>>& read,
                                          const std::vector<std::vector<std::uint8_t>>& expected,
                                          std::size_t n_bytes, bool blank)
{
    bool same = true;
    for (PGM_CHAIN_ELEMENT* element : *device_chain())
    {
        const unsigned position = element->get_position();
        // Inactive positions hold placeholder buffers shorter than n_bytes, so the activity test
        // has to come before memcmp. The loop goes on after a mismatch, so one pass reports all
        // the failing devices of the block.
        if (!is_active(element) || std::memcmp(read[position].data(), expected[position].data(), n_bytes) == 0)
            continue;
        pgme_post_message(EPGME_OPERATION_FAILED_FOR_DEVICE, blank ? "Blank-Check" : "Verify", position + 1);
        same = false;
    }
    return same;
}

// Reads `shifts` consecutive words from each active device into a buffer indexed by chain
// position. The address and read instruction must already be in place, and the words arrive in
// data-register bit order.
bool PGME_ZEBII_ALGORITHM::read_words(unsigned shifts, std::vector<std::vector<std::uint8_t>>& read)
{
    read.assign(device_chain()->size(), {});
    std::vector<unsigned char*> out;
    std::vector<HWL_OPEN*> handles;
    for (PGM_CHAIN_ELEMENT* element : *device_chain())
    {
        const bool active = is_active(element);
        // An active device gets two bytes per scan, so 512 scans take 1024 bytes. The others get
        // one byte, which gives the chain a valid pointer for each position and lets
        // expected_words recognise them by size.
        read[element->get_position()].assign(active ? std::size_t{shifts} * 2 : 1, 0);
        out.push_back(read[element->get_position()].data());
        if (active)
        {
            HWL_OPEN** slot = open_slot(element->get_position());
            handles.push_back(slot ? *slot : nullptr);
        }
    }
    // Having no active device counts as a failed read, so a stage cannot pass a comparison over
    // nothing.
    return !handles.empty() && m_jtag_chain->read_dr_loop(out.data(), HALDEN_WORD_BITS, handles.data(), shifts, 0);
}

// Returns how many words the next CFM read may cover from w on, at least 1. A block ends early at
// a reference size or at the end of an active device. With a reference size of 700, the block at
// 512 is 188 words long and the next starts at 700.
std::uint32_t PGME_ZEBII_ALGORITHM::cfm_block_words(std::uint32_t w) const
{
    std::uint32_t end = w + BLOCK_WORDS;
    for (const std::uint32_t reference : m_reference_words)
        if (w < reference && reference < end)
        {
            end = reference;
            break;
        }
    // Nothing is read past an active device's own CFM either.
    for (PGM_CHAIN_ELEMENT* element : *const_cast<PGME_ZEBII_ALGORITHM*>(this)->device_chain())
        if (is_active(element))
        {
            // Ending here makes the next w equal to this device's size, the case set_active_memory
            // needs to drop the device and raise m_cfm_end_reached. A block that ran past it would
            // drop the device without the address being sent again.
            const std::uint32_t words = cfm_words_of(*element);
            if (w < words && words < end)
                end = words;
        }
    // The w + 1 keeps the length from reaching zero, which would stall the loop in read_cfm.
    return std::min(end, std::max(m_cfm_words, w + 1)) - w;
}

// Walks the CFM in blocks and hands each one to the callback, which compares or stores it; a false
// result ends the walk. Having no device with this operation is a success, so stages can call it
// unconditionally.
bool PGME_ZEBII_ALGORITHM::read_cfm(int device_index, unsigned op_mask, unsigned read_instruction, const BLOCK& block)
{
    if (!set_active_memory(MEMORY_CFM, 0, device_index, op_mask))
        return true;
    bool ok = lock_active_devices() && set_address(MEMORY_CFM, device_index, -1) && load(read_instruction);
    std::vector<std::vector<std::uint8_t>> read;
    for (std::uint32_t w = 0; ok;)
    {
        // This return leaves the lock held. The stages that call read_cfm go on to fail_stage,
        // which releases it.
        if (user_stopped())
            return false;
        // Selecting again at w drops the devices whose CFM ends here. While none drops out, no
        // address is sent, because the devices carry on from the word after the last one read.
        if (w >= m_cfm_words || !set_active_memory(MEMORY_CFM, w, device_index, op_mask))
            break;
        // The first active device may have changed with the new selection, and the lock has to
        // belong to one that still takes part.
        ok = unlock() && lock_active_devices();
        // Devices dropped out: the rest take the address again, or would read the wrong words.
        if (ok && m_cfm_end_reached)
            ok = set_address(MEMORY_CFM, device_index, w) && load(read_instruction);
        const std::uint32_t n = cfm_block_words(w);
        ok = ok && read_words(n, read) && block(w, n, read);
        w += n;
    }
    return unlock() && ok;
}

// The UFM comes in one block sized for the largest device in the selection. Smaller devices are
// read past their own end, so the callback has to limit itself to each device's own words.
bool PGME_ZEBII_ALGORITHM::read_ufm(int device_index, unsigned op_mask, unsigned read_instruction, const BLOCK& block)
{
    if (!set_active_memory(MEMORY_UFM, 0, device_index, op_mask))
        return true;
    std::vector<std::vector<std::uint8_t>> read;
    bool ok = lock_active_devices() && set_address(MEMORY_UFM, device_index, -1) && load(read_instruction) &&
              read_words(m_ufm_words, read) && block(0, m_ufm_words, read);
    return unlock() && ok;
}

// ---- Start and identification ----

bool PGME_ZEBII_ALGORITHM::constants_usable(const PGM_CHAIN_ELEMENT& element) const
{
    // Checked before the ID table is used, since read_silicon_id indexes it without further tests.
    // Four entries, for example, need 320 bits in total, at least 40 table bytes and four flags.
    const PGMIO_ZEBII_CONSTANTS& c = constants_of(element);
    const bool table_ok = c.n_siid != 0 && c.n_total_siid_bits % c.n_siid == 0 &&
                          c.n_total_siid_bits / c.n_siid == SILICON_ID_BITS &&
                          c.siid_table.size() * 8 >= c.n_total_siid_bits && c.entry_flags.size() >= c.n_siid;
    // The four boot words hold bits 0 to 63. A higher position would match none of them in
    // with_bit, and the done or security bit would never be written.
    const bool bits_ok = c.done_bit < 64 && c.security_bit_1 < 64 && c.security_bit_2 < 64;
    return table_ok && bits_ok && c.unvm_bit_count <= MAX_UFM_BITS;
}

// The configuration and the user flash each take the data the file carries for them.
bool PGME_ZEBII_ALGORITHM::data_fit_flash(const PGM_CHAIN_ELEMENT& element, const unsigned (&masks)[2]) const
{
    const PGMIO_BITFIELD* data = element.get_bitfield();
    return pgme_element_data_fit(element, masks[MEMORY_CFM], data ? data->primary().n_bits : 0,
                                 std::uint64_t{cfm_words_of(element)} * HALDEN_WORD_BITS) &&
           pgme_element_data_fit(element, masks[MEMORY_UFM], data ? data->user_flash().n_bits : 0,
                                 std::uint64_t{ufm_words_of(element)} * HALDEN_WORD_BITS);
}

// Checks the data and tables, opens the devices, presets the pins, enters ISP mode and confirms
// the identity of the parts, in that order. The sizes and the progress total gathered here are
// used by the later stages.
bool PGME_ZEBII_ALGORITHM::init(int device_index)
{
    set_active_memory(MEMORY_ANY, 0, device_index, HALDEN_ALL);
    std::vector<int> codes;
    bool planning[6] = {};
    bool usable = true;
    for (PGM_CHAIN_ELEMENT* element : *device_chain())
    {
        if (!is_active(element))
            continue;
        // One device asking for real-time ISP switches the whole run to the background mode,
        // because entry and exit are sent to the chain together.
        m_background = m_background || element->get_real_time_isp();
        if (!constants_usable(*element))
        {
            pgme_post_message(EPGME_DEVICE_SIID_ERROR, element->get_position() + 1);
            usable = false;
        }
        else
        {
            m_cfm_words = std::max(m_cfm_words, cfm_words_of(*element));
            m_ufm_words = std::max(m_ufm_words, ufm_words_of(*element));
        }
        if (codes.empty())
            codes = pgme_instruction_codes(*element);
        const unsigned own = element->get_operation_mask();
        const unsigned masks[2] = {element->get_child_operation_mask(0) | own, element->get_child_operation_mask(1) | own};
        // Once a device has failed its table check the fit test is skipped, but the loop continues
        // so that the other bad tables are reported too.
        if (usable && !data_fit_flash(*element, masks))
            return false;
        for (unsigned memory = 0; memory < 2; ++memory)
        {
            planning[3 * memory + 0] |= (masks[memory] & PGM_OP_BLANK_CHECK) != 0;
            planning[3 * memory + 1] |= (masks[memory] & PGM_OP_PROGRAM) != 0;
            planning[3 * memory + 2] |= (masks[memory] & PGM_OP_VERIFY) != 0;
        }
    }
    if (!usable)
        return false;
    for (unsigned memory = 0; memory < 2; ++memory)
    {
        const std::uint32_t words = memory == 0 ? m_cfm_words : m_ufm_words;
        // Programming counts twice because the data is also verified, so a separate verify adds
        // nothing on top of it. Blank-check and program over 1000 words give 1000 + 2000 = 3000
        // steps.
        m_progress_total += (planning[3 * memory] ? words : 0) + (planning[3 * memory + 1] ? 2 * words : 0) +
                            (planning[3 * memory + 2] && !planning[3 * memory + 1] ? words : 0);
    }

    bool ok = open_devices(codes.data(), static_cast<unsigned>(codes.size())) && lock_active_devices();
    // check_hub_identity returns 0 when it meets a rejected part, so the comparison with the
    // number of devices fails and ISP mode is not entered.
    if (ok && cfg_is_on("PGM_PREVENT_HLD_OSKIN_ON_HLD", true))
        ok = check_hub_identity() == num_operation_devices(HALDEN_ALL, false, false, DEFAULT_STATE);
    if (ok && !m_background && cfg_is_on("PGM_ENABLE_ZEB2_IO_SAG_WORKAROUND", true))
        ok = preload_boundary_scan(device_index);
    if (ok)
        ok = preset_pin_states(device_index);
    // The two pin steps leave m_op_mask narrowed to the devices they handled. The full selection
    // must be back before the ISP instruction goes out, or the rest would not enter ISP mode.
    set_active_device(device_index, HALDEN_ALL);
    if (ok)
    {
        if (m_override)
            load(27);
        ok = load(m_background ? 25 : 5);
        // From here on a failure has to send the exit instruction, and this flag is what makes
        // exit_isp do so.
        m_isp_entered = ok;
    }
    set_active_memory(MEMORY_ANY, 0, device_index, HALDEN_ALL);
    ok = unlock() && ok;
    if (ok)
    {
        // The identity checks need ISP mode, so they follow the settling delay. Both must succeed
        // for each device; a smaller count fails init.
        ok = lock_active_devices() && delay(ISP_SETTLE_US);
        const unsigned n = num_operation_devices(HALDEN_ALL, false, false, DEFAULT_STATE);
        ok = ok && read_idcode(DEFAULT_STATE, true, true) == n && read_silicon_id(DEFAULT_STATE) == n;
        ok = unlock() && ok;
    }
    if (!ok)
        fail_stage();
    return ok;
}

bool PGME_ZEBII_ALGORITHM::preload_boundary_scan(int device_index)
{
    // Flash CPLDs without an ISP clamp have their pins driven high while they are programmed.
    std::vector<const PGM_BIT_ARRAY*> data;
    std::vector<HWL_OPEN*> handles;
    for (PGM_CHAIN_ELEMENT* element : *device_chain())
    {
        const unsigned position = element->get_position();
        // The flags are set by hand here because the choice depends on the family and the clamp,
        // which set_active_memory does not look at.
        m_op_mask[position].set_active(false);
        element->pdata.resize(1);
        element->pdata.fill(false);
        const PGM_JTAG_BSR* bsr = element->get_jtag_bsr();
        const unsigned family = pgme_user_family(element->get_device());
        const bool chosen = (device_index == DEFAULT_STATE || static_cast<unsigned>(device_index) == position) &&
                            (family == DEV_FAMILY_ZEB5 || family == DEV_FAMILY_ZEB2) && bsr != nullptr &&
                            !bsr->use_isp_clamp();
        HWL_OPEN** slot = chosen ? open_slot(position) : nullptr;
        if (slot != nullptr && *slot != nullptr)
        {
            m_op_mask[position].set_active(true);
            // The boundary register is loaded with three bits per cell, so a part with 100 cells
            // takes 300 ones.
            element->pdata.resize(std::size_t{3} * bsr->n_bsr_cells());
            element->pdata.fill(true);
            handles.push_back(*slot);
        }
        data.push_back(&element->pdata);
    }
    if (handles.empty())
        return true;
    // The ones go in under the first instruction, before the second is loaded, so the pins have
    // defined values by the time the second takes effect.
    return load(1) && m_jtag_chain->load_dr(data, 0, handles.data(), 1) && load(0);
}

bool PGME_ZEBII_ALGORITHM::preset_pin_states(int device_index)
{
    // Parts with an ISP clamp hold their pins while they are programmed: at the states of their
    // pin-state file, the others at the levels sampled just before. A part without a clamp takes
    // no part in the shift, so its all-ones preload stays.
    set_active_device(device_index, PIN_STATES);
    if (m_background)
        return true;
    std::vector<PGM_BIT_ARRAY*> capture;
    std::vector<HWL_OPEN*> handles;
    for (PGM_CHAIN_ELEMENT* element : *device_chain())
    {
        const PGM_JTAG_BSR* bsr = element->get_jtag_bsr();
        element->capture.resize(1);
        element->capture.fill(false);
        capture.push_back(&element->capture);
        if (!is_active(element))
            continue;
        if (!element->get_ips_path().empty() && !element->read_ips_file(element->get_ips_path()))
            return false;
        if (bsr == nullptr || !bsr->use_isp_clamp())
        {
            // Clearing the flag keeps this part out of the shifts below, where its capture vector
            // stays at one bit.
            m_op_mask[element->get_position()].set_active(false);
            continue;
        }
        element->capture.resize(std::size_t{3} * bsr->n_bsr_cells());
        HWL_OPEN** slot = open_slot(element->get_position());
        handles.push_back(slot ? *slot : nullptr);
    }
    if (handles.empty())
        return true;
    // The current pin levels are captured first, because make_bsr_vector builds the new vector on
    // top of them in the same buffer. The flush comes before that use.
    if (!load(1) || !m_jtag_chain->read_dr(capture, false, 0, handles.data(), 1) || !flush())
        return false;
    for (PGM_CHAIN_ELEMENT* element : *device_chain())
        if (is_active(element) && !element->get_jtag_bsr()->make_bsr_vector(element->capture, false))
            return false;
    // The vector goes back under the instruction already loaded for the capture, so no other
    // instruction comes between sampling and presetting.
    const std::vector<const PGM_BIT_ARRAY*> vectors(capture.begin(), capture.end());
    if (!m_jtag_chain->load_dr(vectors, 0, handles.data(), 1))
        return false;
    for (PGM_CHAIN_ELEMENT* element : *device_chain())
        if (is_active(element) && m_programmer)
            m_programmer->record_stage(*element, PGME_HOLD_PINS, PGME_STAGE_ON::DEVICE);
    return true;
}

// Reads 64 identity bits from each active device and returns how many passed. It returns 0 as soon
// as one device matches a rejected value, or when a shift fails or the user stops.
unsigned PGME_ZEBII_ALGORITHM::check_hub_identity()
{
    if (!set_active_memory(MEMORY_SILICON_ID, 0, DEFAULT_STATE, HALDEN_ALL))
        return 0;
    std::vector<const PGM_BIT_ARRAY*> data;
    for (PGM_CHAIN_ELEMENT* element : *device_chain())
    {
        element->pdata.resize(is_active(element) ? 32 : 1);
        element->pdata.fill(false);
        data.push_back(&element->pdata);
    }
    if (!load(24) || !m_jtag_chain->load_dr(data, 0, m_open_ids.data(), 1) || !load(23))
        return 0;
    std::vector<std::vector<std::uint8_t>> nibbles(device_chain()->size());
    std::vector<unsigned char*> out;
    for (PGM_CHAIN_ELEMENT* element : *device_chain())
    {
        nibbles[element->get_position()].assign(is_active(element) ? 16 : 1, 0);
        out.push_back(nibbles[element->get_position()].data());
    }
    if (!m_jtag_chain->read_dr_loop(out.data(), 4, m_open_ids.data(), 16, 0) || user_stopped())
        return 0;
    unsigned count = 0;
    for (PGM_CHAIN_ELEMENT* element : *device_chain())
    {
        if (!is_active(element))
            continue;
        const std::vector<std::uint8_t>& bytes = nibbles[element->get_position()];
        // The first eight bytes form two words, low byte first: 0x0A, 0x6E, 0x08, 0x08 give
        // 0x08086E0A.
        std::uint32_t hub[2] = {};
        for (unsigned i = 0; i < 8; ++i)
            hub[i / 4] |= std::uint32_t{bytes[i]} << (8 * (i % 4));
        pgme_debug_print(2, "%s", safe_format("DHUB 0 0x%08X DHUB 1 0x%08X", hub[0], hub[1]).c_str());
        // A match in either word is enough to refuse the device.
        if (hub[0] == KRN_HUB_WORD_0 || hub[1] == KRN_HUB_WORD_1)
        {
            pgme_post_message(EPGME_HALDEN_OSKIN_ERROR, element->get_position() + 1);
            return 0;
        }
        ++count;
    }
    return count;
}

// Reads the ID of each active device, looks it up in the device's own table and returns how many
// were recognised. One unknown ID makes the result 0, which fails init. It also finds the older
// silicon that changes the erase sequence.
unsigned PGME_ZEBII_ALGORITHM::read_silicon_id(int device_index)
{
    if (set_active_memory(MEMORY_SILICON_ID, 0, DEFAULT_STATE, HALDEN_ALL) && set_address(MEMORY_SILICON_ID, device_index, -1))
        load(15);
    std::vector<std::vector<std::uint8_t>> read;
    if (!read_words(SILICON_ID_WORDS, read) || user_stopped())
        return 0;
    unsigned count = 0;
    for (PGM_CHAIN_ELEMENT* element : *device_chain())
    {
        if (!is_active(element))
            continue;
        const PGMIO_ZEBII_CONSTANTS& c = constants_of(*element);
        const unsigned entry_bytes = SILICON_ID_BITS / 8;
        const std::uint8_t software_id = static_cast<std::uint8_t>(element->get_device()->get_swid(0));
        const bool older_family = element->get_device()->get_user_family_type() == DEV_FAMILY_ZEB2;
        int matched = -1;
        for (unsigned k = 0; k < c.n_siid && matched < 0; ++k)
        {
            const std::uint8_t* entry = c.siid_table.data() + std::size_t{k} * entry_bytes;
            // For DEV_FAMILY_ZEB2 only entries flagged 1 whose tenth byte equals the device's
            // software ID are considered; for other families only those flagged 0. The first match
            // wins, so table order matters if entries repeat.
            const bool comparable = older_family ? c.entry_flags[k] == 1 && entry[9] == software_id : c.entry_flags[k] == 0;
            // The device returns each 16-bit group of the entry as a data-register word.
            bool same = comparable;
            // Table bytes 0x12 and 0x34 form the word 0x3412, which the device shifts out as
            // 0x482C.
            for (unsigned j = 0; same && j < SILICON_ID_WORDS; ++j)
                same = read_word(read[element->get_position()], j) ==
                       reverse16(static_cast<std::uint16_t>(entry[2 * j] | (entry[2 * j + 1] << 8)));
            if (same)
                matched = static_cast<int>(k);
        }
        const unsigned number = element->get_position() + 1;
        if (matched < 0)
        {
            pgme_post_message(EPGME_DEVICE_SIID_ERROR, number);
            return 0;
        }
        const std::uint8_t* entry = c.siid_table.data() + std::size_t(matched) * entry_bytes;
        const std::string text = safe_format("%c%c%c%c%c%c%c%c-%d", entry[0], entry[1], entry[2], entry[3], entry[4],
                                             entry[5], entry[6], entry[7], static_cast<int>(entry[9]));
        pgme_post_message(IPGME_DISPLAY_SIID, number, text);
        ++count;
        element->set_older_silicon(false);
        const int device = element->get_device()->get_device_enum();
        if (entry[9] == 0 && std::find(std::begin(OLDER_SILICON_PARTS), std::end(OLDER_SILICON_PARTS), device) !=
                                 std::end(OLDER_SILICON_PARTS))
        {
            m_ufm_erase_passes[element->get_position()] = OLDER_SILICON_PASSES;
            element->set_older_silicon(true);
            // Older silicon needs its own data, so a failure to get it stops the run here, before
            // anything is erased or programmed.
            if (!element->get_older_silicon_data())
                return 0;
        }
    }
    return count;
}

// ---- Erase, program, secure ----

bool PGME_ZEBII_ALGORITHM::erase(int device_index)
{
    if (device_index == DEFAULT_STATE)
        pgme_post_message(IPGME_PERFORMING_ERASE, "ZEBII/ZEBV");
    else
        pgme_post_message(IPGME_PERFORMING_ERASE_ON_DEVICE, device_index + 1);
    bool ok = true;
    // Second UFM sector, first UFM sector, then the CFM.
    for (const unsigned type : {MEMORY_UFM_SECTOR_2, MEMORY_UFM, MEMORY_CFM})
    {
        // A memory that no device wants erased is skipped and the next one still runs. After a
        // failure the remaining memories are skipped.
        if (!ok || !set_active_memory(type, 0, device_index, PGM_OP_ERASE_STAGE))
            continue;
        int passes = 1;
        bool all_repeat = true;
        if (type != MEMORY_CFM)
            for (PGM_CHAIN_ELEMENT* element : *device_chain())
                if (is_active(element))
                {
                    // The loop runs for the device that needs the most passes. all_repeat stays
                    // true only when each active device needs more than one.
                    passes = std::max(passes, m_ufm_erase_passes[element->get_position()]);
                    all_repeat = all_repeat && m_ufm_erase_passes[element->get_position()] > 1;
                }
        // A device with a single pass needs the long wait, so the short one is used at once only
        // if all devices repeat. Passes of 1 and 10 wait 500000 us and then nine times 50000 us;
        // with 10 for all it is ten times 50000 us.
        const unsigned first_wait = type != MEMORY_CFM && all_repeat ? SHORT_ERASE_WAIT_US : FIRST_ERASE_WAIT_US;
        ok = unlock() && lock_active_devices();
        for (int k = 0; ok && k < passes; ++k)
        {
            // Positions whose passes are done drop out; the lock follows the first that remains.
            bool dropped = false;
            for (PGM_CHAIN_ELEMENT* element : *device_chain())
                if (is_active(element) && m_ufm_erase_passes[element->get_position()] <= k && type != MEMORY_CFM)
                {
                    m_op_mask[element->get_position()].set_active(false);
                    dropped = true;
                }
            if (dropped)
                ok = unlock() && lock_active_devices();
            // An address the devices did not take would erase another sector: fail instead.
            ok = ok && set_address(type, device_index, -1) && load(11) &&
                 delay(k == 0 ? first_wait : SHORT_ERASE_WAIT_US) && flush();
        }
    }
    ok = unlock() && ok;
    if (!ok)
        fail_stage();
    return ok;
}

unsigned PGME_ZEBII_ALGORITHM::program(int device_index)
{
    if (device_index == DEFAULT_STATE)
        pgme_post_message(IPGME_PERFORMING_PROGRAM);
    else
        pgme_post_message(IPGME_PERFORMING_PROGRAM_ON_DEVICE, device_index + 1);
    // program_cfm leaves the cleanup to this caller, while program_ufm calls fail_stage itself.
    if (!program_cfm(device_index))
    {
        fail_stage();
        return 0;
    }
    return program_ufm(DEFAULT_STATE) ? num_operation_devices(PGM_OP_PROGRAM, false, false, DEFAULT_STATE) : 0;
}

// Writes the CFM word by word, devices side by side. The address is sent at the start and again
// whenever a device reaches its end; between those points the devices move on to the next word by
// themselves. The boot words go in as the file has them, and the done bit follows in
// write_done_bits.
bool PGME_ZEBII_ALGORITHM::program_cfm(int device_index)
{
    if (!set_active_memory(MEMORY_CFM, 0, device_index, PGM_OP_PROGRAM))
        return true;
    // In this mode zero replaces the data in each word, and verify then expects zeros too.
    const bool zeros = enable_zeros_programming();
    bool ok = lock_active_devices() && set_address(MEMORY_CFM, device_index, -1) && load(12);
    std::uint32_t i = 0;
    while (ok)
    {
        if (user_stopped())
        {
            ok = false;
            break;
        }
        if (i >= m_cfm_words || !set_active_memory(MEMORY_CFM, i, device_index, PGM_OP_PROGRAM))
            break;
        // The selection for word i may have dropped the device that held the lock, so the lock is
        // taken again before the shift.
        ok = unlock() && lock_active_devices();
        if (ok && m_cfm_end_reached)
            ok = set_address(MEMORY_CFM, device_index, i) && load(12);
        const std::uint32_t word = i;
        ok = ok && shift_words([&](const PGM_CHAIN_ELEMENT& e) { return zeros ? std::uint16_t{0} : cfm_word(e, word); }) &&
             delay(WORD_WAIT_US);
        ++i;
        if (ok && (i & FLUSH_EVERY_MASK) == 0)
        {
            ok = flush();
            report_progress(m_progress_done + i, m_progress_total);
        }
        // Later stages read this flag: verify erases after a mismatch only when it is set, and end
        // writes the done bits only when it is set.
        m_programmed = ok;
    }
    // The flush comes first so that it runs even after a failure, while the lock is still held.
    ok = flush() && ok;
    m_progress_done += i;
    return unlock() && ok;
}

bool PGME_ZEBII_ALGORITHM::program_ufm(int device_index)
{
    if (!set_active_memory(MEMORY_UFM, 0, device_index, PGM_OP_PROGRAM))
        return true;
    const bool zeros = enable_zeros_programming();
    bool ok = lock_active_devices() && set_address(MEMORY_UFM, device_index, -1) && load(12);
    std::uint32_t i = 0;
    for (; ok; ++i)
    {
        if (user_stopped())
        {
            ok = false;
            break;
        }
        if (i >= m_ufm_words)
            break;
        const std::uint32_t word = i;
        // A device whose UFM is smaller than the largest takes only its own words.
        for (PGM_CHAIN_ELEMENT* element : *device_chain())
            if (is_active(element) && word >= ufm_words_of(*element))
                m_op_mask[element->get_position()].set_active(false);
        ok = shift_words([&](const PGM_CHAIN_ELEMENT& e) { return zeros ? std::uint16_t{0} : ufm_word(e, word); }) &&
             delay(WORD_WAIT_US);
        if (ok && i + 1 == m_ufm_words / 2 - 1)
        {
            ok = flush();
            report_progress(m_progress_done + i + 1, m_progress_total);
            // This rebuilds the flags, so devices dropped for their size come back for a moment;
            // the size test at the top of the loop drops them again before the next word is
            // shifted.
            if (!set_active_memory(MEMORY_UFM_SECTOR_2, 0, device_index, PGM_OP_PROGRAM))
            {
                // The break skips the loop's own increment, so the word just written is counted
                // here for the progress total.
                ++i;
                break;
            }
        }
    }
    ok = flush() && ok;
    report_progress(m_progress_done + i, m_progress_total);
    ok = unlock() && ok;
    m_progress_done += i;
    if (!ok)
        fail_stage();
    return ok;
}

std::uint16_t PGME_ZEBII_ALGORITHM::boot_word(const PGM_CHAIN_ELEMENT& element, unsigned i, bool done_set,
                                              bool security_set) const
{
    const PGMIO_ZEBII_CONSTANTS& c = constants_of(element);
    // Starts from the file's word and overrides only the bits that lie in word i. Flash
    // programming can clear bits but not set them, so passing true for a bit leaves it as it is in
    // the device.
    std::uint16_t word = cfm_word(element, i);
    word = with_bit(word, i, c.security_bit_1, security_set);
    word = with_bit(word, i, c.security_bit_2, security_set);
    return with_bit(word, i, c.done_bit, done_set);
}

unsigned PGME_ZEBII_ALGORITHM::secure(int device_index)
{
    // Counted before the selection, since the same number is returned when there is nothing to
    // secure.
    const unsigned n = num_operation_devices(PGM_OP_SECURE, false, false, DEFAULT_STATE);
    if (!set_active_memory(MEMORY_CFM, 0, device_index, PGM_OP_SECURE))
    {
        set_percent_complete(100);
        return n;
    }
    bool ok = lock_active_devices() && set_address(MEMORY_CFM, device_index, -1) && load(12);
    for (unsigned i = 0; ok && i < BOOT_WORDS; ++i)
    {
        if (user_stopped())
            ok = false;
        // Clears the two security bits and leaves the done bit set, so the device is not marked as
        // finished until end.
        ok = ok && shift_words([&](const PGM_CHAIN_ELEMENT& e) { return boot_word(e, i, true, false); }) &&
             delay(WORD_WAIT_US);
    }
    ok = flush() && ok;
    ok = unlock() && ok;
    if (!ok)
        return fail_stage(), 0;
    set_percent_complete(100);
    return n;
}

// ---- Blank-check, verify, examine, end ----

namespace
{
// One buffer per chain position: `words` data-register words of every active element.
template <class WORD_OF>
std::vector<std::vector<std::uint8_t>> expected_words(const std::vector<PGM_CHAIN_ELEMENT*>& chain,
                                                      const std::vector<std::vector<std::uint8_t>>& shape,
                                                      std::uint32_t first, std::uint32_t words, WORD_OF word_of_element)
{
    std::vector<std::vector<std::uint8_t>> expected(shape.size());
    for (PGM_CHAIN_ELEMENT* element : chain)
    {
        std::vector<std::uint8_t>& bytes = expected[element->get_position()];
        bytes.assign(shape[element->get_position()].size(), 0);
        // Placeholders of inactive positions hold one byte and are skipped here, staying at zero.
        if (bytes.size() < std::size_t{words} * 2)
            continue;
        // Word j of the buffer is word first + j of the device. Reversing it puts the expectation
        // into the same bit order as the words read.
        for (std::uint32_t j = 0; j < words; ++j)
            put_word(bytes, j, reverse16(word_of_element(*element, first + j)));
    }
    return expected;
}
} // namespace

unsigned PGME_ZEBII_ALGORITHM::blank_check(int device_index)
{
    if (device_index == DEFAULT_STATE)
        pgme_post_message(IPGME_PERFORMING_BLANK_CHECK);
    else
        pgme_post_message(IPGME_PERFORMING_BLANK_CHECK_ON_DEVICE, device_index + 1);
    std::uint32_t done = 0;
    const auto blank = [&](std::uint32_t w, std::uint32_t n, const std::vector<std::vector<std::uint8_t>>& read) {
        // Blank words are the same everywhere, so the block offset is not needed and 0 is passed
        // as the first word.
        const auto expected = expected_words(*device_chain(), read, 0, n,
                                             [](const PGM_CHAIN_ELEMENT&, std::uint32_t) { return std::uint16_t{0xFFFF}; });
        done = w + n;
        report_progress(m_progress_done + done, m_progress_total);
        return compare_blocks(read, expected, std::size_t{n} * 2, true);
    };
    const bool ok = read_cfm(device_index, PGM_OP_BLANK_CHECK, READ_NORMAL, blank);
    // done holds the end of the last block reached, so the running total grows once by the full
    // stage and not block by block.
    m_progress_done += done;
    if (!ok)
        return fail_stage(), 0;
    return blank_check_ufm(device_index) ? num_operation_devices(PGM_OP_BLANK_CHECK, false, false, DEFAULT_STATE) : 0;
}

bool PGME_ZEBII_ALGORITHM::blank_check_ufm(int device_index)
{
    const auto blank = [&](std::uint32_t, std::uint32_t n, const std::vector<std::vector<std::uint8_t>>& read) {
        m_progress_done += n;
        report_progress(m_progress_done, m_progress_total);
        return compare_ufm(read, n, true, [](const PGM_CHAIN_ELEMENT&, std::uint32_t) { return std::uint16_t{0xFFFF}; });
    };
    const bool ok = read_ufm(device_index, PGM_OP_BLANK_CHECK, READ_NORMAL, blank);
    // fail_stage returns false, so this both cleans up and passes the failure on.
    return ok || fail_stage();
}

bool PGME_ZEBII_ALGORITHM::compare_ufm(const std::vector<std::vector<std::uint8_t>>& read, std::uint32_t n, bool blank,
                                       const std::function<std::uint16_t(const PGM_CHAIN_ELEMENT&, std::uint32_t)>& expected)
{
    // Each device is compared over its own UFM only.
    bool same = true;
    for (PGM_CHAIN_ELEMENT* element : *device_chain())
    {
        if (!is_active(element))
            continue;
        // The buffer is as long as the largest UFM in the selection. Words past the device's own
        // size are not its data and would give false mismatches.
        const std::uint32_t own = std::min(n, ufm_words_of(*element));
        const std::vector<std::uint8_t>& bytes = read[element->get_position()];
        bool device_same = true;
        for (std::uint32_t i = 0; i < own && device_same; ++i)
            device_same = read_word(bytes, i) == reverse16(expected(*element, i));
        if (!device_same)
            pgme_post_message(EPGME_OPERATION_FAILED_FOR_DEVICE, blank ? "Blank-Check" : "Verify", element->get_position() + 1);
        same = same && device_same;
    }
    return same;
}

unsigned PGME_ZEBII_ALGORITHM::verify(int device_index, unsigned read_instruction)
{
    const char* margin = read_instruction == READ_HIGH_MARGIN ? "high-margin "
                         : read_instruction == READ_LOW_MARGIN ? "low-margin "
                                                               : "";
    if (device_index == DEFAULT_STATE)
        pgme_post_message(IPGME_PERFORMING_VERIFY, margin);
    else
        pgme_post_message(IPGME_PERFORMING_VERIFY_ON_DEVICE, margin, device_index + 1);
    const unsigned n = device_index == DEFAULT_STATE ? num_operation_devices(PGM_OP_PROGRAM | PGM_OP_VERIFY, false, false, DEFAULT_STATE) : 1;
    // With this setting the stage reports its devices as verified without reading anything.
    if (cfg_is_on("pgme_ignore_verify_after_programming", false))
        return n;

    const bool zeros = enable_zeros_programming();
    std::uint32_t done = 0;
    const auto compare = [&](std::uint32_t w, std::uint32_t count, const std::vector<std::vector<std::uint8_t>>& read) {
        const auto expected = expected_words(*device_chain(), read, w, count, [&](const PGM_CHAIN_ELEMENT& e, std::uint32_t i) {
            if (zeros)
                return std::uint16_t{0};
            // Only the first four words depend on the done and security bits; the rest must match
            // the file exactly.
            if (i >= BOOT_WORDS)
                return cfm_word(e, i);
            // A device programmed in this run has its done bit still set, because end clears it
            // later. One that is only verified was finished earlier, so its done bit is expected
            // cleared. The security bits are expected set in both cases, which means verify has to
            // run before secure.
            const bool programs = ((e.get_operation_mask() | e.get_child_operation_mask(0)) & PGM_OP_PROGRAM) != 0;
            return boot_word(e, i, programs, true);
        });
        done = w + count;
        report_progress(m_progress_done + done, m_progress_total);
        return compare_blocks(read, expected, std::size_t{count} * 2, false);
    };
    bool ok = read_cfm(device_index, PGM_OP_PROGRAM | PGM_OP_VERIFY, read_instruction, compare);
    m_progress_done += done;
    if (!ok)
    {
        // A device programmed in this run that does not verify is left erased.
        if (m_programmed)
            erase(DEFAULT_STATE);
        // Cleared so that end does not write done bits into a device that failed. The erase comes
        // before fail_stage, because fail_stage leaves ISP mode and closes the devices.
        m_programmed = false;
        fail_stage();
        return 0;
    }
    ok = verify_ufm(device_index);
    // A UFM mismatch also takes the flag away, so the done bits are not written for it. Without
    // any programming the flag stays false.
    if (m_programmed)
        m_programmed = ok;
    return ok ? n : 0;
}

bool PGME_ZEBII_ALGORITHM::verify_ufm(int device_index)
{
    const bool zeros = enable_zeros_programming();
    const auto compare = [&](std::uint32_t, std::uint32_t n, const std::vector<std::vector<std::uint8_t>>& read) {
        m_progress_done += n;
        report_progress(m_progress_done, m_progress_total);
        return compare_ufm(read, n, false, [zeros](const PGM_CHAIN_ELEMENT& e, std::uint32_t i) {
            return zeros ? std::uint16_t{0} : ufm_word(e, i);
        });
    };
    // The UFM is read with READ_NORMAL whichever margin the caller chose for the CFM.
    return read_ufm(device_index, PGM_OP_PROGRAM | PGM_OP_VERIFY, READ_NORMAL, compare) || fail_stage();
}

unsigned PGME_ZEBII_ALGORITHM::exam(int device_index)
{
    set_percent_complete(0);
    if (device_index == DEFAULT_STATE)
        pgme_post_message(IPGME_PERFORMING_EXAMINE);
    else
        pgme_post_message(IPGME_PERFORMING_EXAMINE_ON_DEVICE, device_index + 1);
    std::vector<MEM_BYTES> cfm(device_chain()->size());
    set_active_memory(MEMORY_CFM, 0, device_index, PGM_OP_EXAMINE);
    // Images are sized to each device's own CFM before reading, since read_cfm drops devices from
    // the selection as they reach their end.
    for (PGM_CHAIN_ELEMENT* element : *device_chain())
        if (is_active(element))
            cfm[element->get_position()].assign(std::size_t{cfm_words_of(*element)} * 2, 0);
    const std::uint64_t total = std::uint64_t{m_cfm_words} + m_ufm_words;
    const auto keep = [&](std::uint32_t w, std::uint32_t n, const std::vector<std::vector<std::uint8_t>>& read) {
        for (PGM_CHAIN_ELEMENT* element : *device_chain())
            if (is_active(element))
                for (std::uint32_t j = 0; j < n; ++j)
                    put_word(cfm[element->get_position()], w + j, reverse16(read_word(read[element->get_position()], j)));
        report_progress(w + n, total);
        return true;
    };
    std::vector<MEM_BYTES> ufm(device_chain()->size());
    if (!read_cfm(device_index, PGM_OP_EXAMINE, m_read_instruction, keep) || !exam_ufm(ufm, device_index))
        return fail_stage(), 0;

    // The reads above changed the selection, and devices with a smaller CFM have dropped out.
    // Selecting again from word 0 brings them back, so that each gets its image.
    set_active_memory(MEMORY_CFM, 0, device_index, PGM_OP_EXAMINE);
    for (PGM_CHAIN_ELEMENT* element : *device_chain())
    {
        if (!is_active(element))
            continue;
        const PGMIO_ZEBII_CONSTANTS& c = constants_of(*element);
        MEM_BYTES& image = cfm[element->get_position()];
        // The image carries the done and security bits set, as a programming file does.
        for (unsigned i = 0; i < BOOT_WORDS; ++i)
        {
            std::uint16_t word = read_word(image, i);
            for (const unsigned position : {unsigned{c.security_bit_1}, unsigned{c.security_bit_2}, unsigned{c.done_bit}})
                word = with_bit(word, i, position, true);
            put_word(image, i, word);
        }
        auto* bitfield = new PGMIO_BITFIELD("Programmer");
        bitfield->primary().bytes = std::move(image);
        bitfield->primary().n_bits = std::uint64_t{cfm_words_of(*element)} * HALDEN_WORD_BITS;
        // The images are moved out of the local vectors, so neither may be used for this position
        // afterwards. The bit count is the device's own UFM size, matching the words kept by
        // exam_ufm.
        bitfield->user_flash().bytes = std::move(ufm[element->get_position()]);
        bitfield->user_flash().n_bits = c.unvm_bit_count;
        element->set_bitfield(bitfield);
        element->set_older_silicon_data(element->get_older_silicon());
    }
    return num_operation_devices(PGM_OP_EXAMINE, false, false, DEFAULT_STATE);
}

bool PGME_ZEBII_ALGORITHM::exam_ufm(std::vector<MEM_BYTES>& images, int device_index)
{
    const std::uint64_t total = std::uint64_t{m_cfm_words} + m_ufm_words;
    const auto keep = [&](std::uint32_t, std::uint32_t n, const std::vector<std::vector<std::uint8_t>>& read) {
        for (PGM_CHAIN_ELEMENT* element : *device_chain())
        {
            if (!is_active(element))
                continue;
            // The block may be longer than this device's UFM, so only the device's own words are
            // copied.
            const std::uint32_t own = ufm_words_of(*element);
            MEM_BYTES& image = images[element->get_position()];
            image.assign(std::size_t{own} * 2, 0);
            for (std::uint32_t j = 0; j < std::min(n, own); ++j)
                put_word(image, j, reverse16(read_word(read[element->get_position()], j)));
        }
        report_progress(m_cfm_words + n, total);
        return true;
    };
    return read_ufm(device_index, PGM_OP_EXAMINE, READ_NORMAL, keep);
}

bool PGME_ZEBII_ALGORITHM::write_done_bits(int device_index)
{
    if (!set_active_memory(MEMORY_CFM, 0, device_index, PGM_OP_PROGRAM))
        return true;
    const bool zeros = enable_zeros_programming();
    bool ok = lock_active_devices() && set_address(MEMORY_CFM, device_index, -1) && load(12);
    // Rewrites the boot words with the done bit cleared and the security bits passed as set. Since
    // programming only clears bits, security bits that secure already cleared stay cleared.
    for (unsigned i = 0; ok && i < BOOT_WORDS; ++i)
        ok = shift_words([&](const PGM_CHAIN_ELEMENT& e) { return boot_word(e, i, false, true); }) &&
             delay(WORD_WAIT_US);
    ok = ok && flush() && set_address(MEMORY_CFM, device_index, -1) && load(READ_NORMAL);

    // Read the four words back: the done bit cleared, the security bits as secure left them.
    std::vector<std::vector<std::uint8_t>> read;
    bool same = false;
    if (ok && read_words(BOOT_WORDS, read))
    {
        const auto expected = expected_words(*device_chain(), read, 0, BOOT_WORDS, [&](const PGM_CHAIN_ELEMENT& e, std::uint32_t i) {
            // Devices with a secure operation must read back their security bits cleared, the
            // others set. In the zeros mode program_cfm has already cleared the words, and writing
            // ones over them changes nothing.
            const bool secured = (e.get_operation_mask() & PGM_OP_SECURE) != 0;
            return zeros ? std::uint16_t{0} : boot_word(e, i, false, !secured);
        });
        same = compare_blocks(read, expected, BOOT_WORDS * 2, false);
    }
    ok = unlock() && ok;
    // A failed read leaves same false as well, so the devices are erased both when the words
    // differ and when they could not be read.
    if (ok && !same)
    {
        erase(DEFAULT_STATE);
        return false;
    }
    return ok && same;
}

bool PGME_ZEBII_ALGORITHM::end(int device_index)
{
    // Writing the done bits is the last change to the flash and is skipped if nothing was
    // programmed or the verify failed. It needs ISP mode, so it comes before the exit.
    bool ok = !m_programmed || write_done_bits(device_index);
    set_active_memory(MEMORY_ANY, 0, device_index, HALDEN_ALL);
    if (ok && m_isp_entered)
    {
        ok = lock_active_devices() && set_address(MEMORY_CFM, device_index, -1) && load(m_read_instruction) &&
             shift_words([](const PGM_CHAIN_ELEMENT&) { return std::uint16_t{0}; });
        if (ok)
        {
            // The exit matches the way init entered: instruction 26 with its long wait for a
            // background run, 7 otherwise.
            ok = m_background ? load(26) && delay(BACKGROUND_EXIT_WAIT_US) : load(7);
            ok = flush() && ok;
            // An exit that did not go through is sent again by exit_isp below.
            m_isp_entered = !ok;
        }
        delay(ISP_SETTLE_US);
        ok = unlock() && ok;
    }
    // Does nothing after a successful exit. If an earlier step failed, this sends the exit
    // instruction, so the devices are not left in ISP mode.
    exit_isp(DEFAULT_STATE);
    // close_devices stands first so that it runs even when ok is already false.
    return close_devices(true) && ok;
}
