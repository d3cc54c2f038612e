/*
 * Runs in-system programming of KQ1 devices over JTAG, one chain position at a time. init opens
 * the devices and enters ISP; read_silicon_id then picks the candidate description that fits the
 * device and sets its pulse times, which the erase, program and secure stages rely on. The stages
 * translate between a row's table words and the bit image shifted through the chain, using each
 * element's pdata on the way out and its capture on the way in. The selection made by
 * set_active_device and the row in m_current_row are shared by all of them. end writes the
 * program-done column and leaves ISP.
 */
#include "pgm/pgme/pgme_kq1_algorithm.h"

#include "h/pgm_safe_format.h"
#include "pgm/pgme/pgme_engine.h"
#include "pgm/pgme/pgme_family_operations.h"
#include "pgm/pgme/pgme_jtag.h"
#include "pgm/pgme/pgme_messages.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"

#include <algorithm>
#include <memory>

using namespace pgme_msg;

namespace
{
constexpr const char* KQ1_ALGORITHM_SOURCE = "pgm/pgme/pgme_kq1_algorithm";
// A device is locked for one device's shifts at a time (HWL_PACK_SINGLE).
constexpr unsigned KQ1_ALL = static_cast<unsigned>(DEFAULT_STATE);
constexpr unsigned ADDRESS_WAIT_US = 1000;
constexpr unsigned ISP_WAIT_US = 1000;
constexpr unsigned MAX_IMAGE_BITS = 4096;
constexpr unsigned MAX_ADDRESS_BITS = 320;
// A block is one bit of a 32-bit table word, so a layout with more than 32 blocks could not be
// addressed by the shifts in the row functions.
constexpr unsigned MAX_BLOCKS = 32;
constexpr unsigned PRESET_MASK = 64;
constexpr std::uint32_t FORCE_FIXED_BITS = 0x80;
constexpr std::uint32_t TOLERATE_LAST_WORD = 0x10000;
constexpr std::uint32_t KQ1_TIMING_CODES_VALID = 0x40000;
constexpr std::uint32_t ERASE_MODE = 0x80000;
constexpr std::uint32_t NO_AUTO_INCREMENT = 0x100000;
// Tested as a bit of a field's kind, so a field may carry other kind bits as well;
// FIXED_BITS_FIELD below is compared with the whole kind.
constexpr std::uint32_t SILICON_ID_FIELD = 0x10;
constexpr std::uint32_t FIXED_BITS_FIELD = 1024;
// The eight bits of a signature byte lie five words apart, so the last one is 5 * 7 = 35 words
// after the first. layout_usable uses this to bound the highest word a signature read touches.
constexpr unsigned SIGNATURE_SPAN = 35;

// Program pulse times in tenths of a millisecond by the 5-bit code, erase times in milliseconds by
// the 3-bit code.
constexpr unsigned TPROGRAM_TABLE[32] = {20,  40,  60,  80,  100, 120, 140, 160, 180, 200, 220,
                                         240, 260, 280, 300, 340, 360, 380, 400, 440, 480, 520,
                                         560, 600, 660, 720, 800, 900, 1000, 1300, 1600, 2000};
// Both tables have one entry for each value of their code, so a masked code needs no range check:
// code 4 gives a program time of 100 tenths (10.0 ms), erase code 5 gives 100 ms.
constexpr unsigned TERASE_TABLE[8] = {10, 20, 30, 40, 60, 100, 200, 500};

// Null when the tree's current index is past its entries. Almost everything below works on this
// candidate, so whoever changes the index also changes the layout, the rows and the image size in
// use.
PGMIO_PCF_FILE_INFO* current_candidate(PGM_CHAIN_ELEMENT& element)
{
    PGMIO_PCF_INFO* pcf = element.get_pcf_info();
    return pcf->get_current_index() < pcf->entries.size() ? &pcf->entries[pcf->get_current_index()] : nullptr;
}

const PGMIO_PCF_FILE_INFO* current_candidate(const PGM_CHAIN_ELEMENT& element)
{
    const PGMIO_PCF_INFO* pcf = element.get_pcf_info();
    return pcf->get_current_index() < pcf->entries.size() ? &pcf->entries[pcf->get_current_index()] : nullptr;
}

const PGMIO_PCF_KQ_LAYOUT* kq_layout_of(const PGM_CHAIN_ELEMENT& element)
{
    const PGMIO_PCF_FILE_INFO* candidate = current_candidate(element);
    return candidate ? candidate->kq.get() : nullptr;
}

// A row image holds COLUMN_WORDS bits for each block plus the extra bits. Captures are sized with
// this number and for_each_row_bit places its bits within it, so the two must change together.
std::size_t image_bits_of(const PGMIO_PCF_KQ_LAYOUT& layout)
{
    return std::size_t{layout.block_count} * PGME_KQ1_ALGORITHM::COLUMN_WORDS + layout.extra_bits;
}

// The extra bits' word offsets past the column words: k(j) counts up while the mask repeats.
std::vector<unsigned> extra_word_offsets(const PGMIO_PCF_KQ_LAYOUT& layout)
{
    // Neighbouring extra bits with the same mask go to successive words, and a new mask starts
    // again at the first extra word. Masks A, A, B, B, B give offsets 0, 1, 0, 1, 2. Callers add
    // COLUMN_WORDS to reach the table word.
    std::vector<unsigned> k(layout.extra_bits, 0);
    for (unsigned j = 1; j < layout.extra_bits; ++j)
        k[j] = layout.get_gia_mask(j) == layout.get_gia_mask(j - 1) ? k[j - 1] + 1 : 0;
    return k;
}

// Block slots of the upper (s) and lower (t) halves by device code.
unsigned pair_slot(unsigned x)
{
    // Maps 0 to 15 one to one onto 0 to 15, going back and forth between the lower and upper eight
    // slots: 0, 1, 2, 3, 4, 5 become 0, 8, 9, 1, 2, 10. It therefore fits halves of 16 blocks.
    return (((x % 4) % 3) != 0 ? 8u : 0u) | (x >> 1);
}

bool interleaved(int code)
{
    return code == 756 || code == 763 || code == 768;
}

bool swapped(int code)
{
    return code == 755 || code == 762 || code == 767;
}

// Gives the place of block half + i within the first part of the image. By default the blocks run
// backwards: with half = 8, i = 0 lands in slot 7. Swapped devices exchange the two groups of four
// instead, so i = 0 lands in slot 4 and i = 5 in slot 1.
unsigned upper_slot(int code, unsigned half, unsigned i)
{
    if (interleaved(code))
        return half - 1 - pair_slot(i);
    if (swapped(code))
        return (~i & 4u) | (i & 3u);
    return half - 1 - i;
}

// The counterpart for block k of the lower half, counted from the start of the image's last part.
// The default order here runs forwards, not backwards as in the upper half.
unsigned lower_slot(int code, unsigned k)
{
    if (interleaved(code))
        return pair_slot(k);
    if (swapped(code))
        return (~k & 4u) | (k & 3u);
    return k;
}

// Visits every image bit of a row: (image bit, word, word bit).
template <class VISIT>
void for_each_row_bit(const PGMIO_PCF_KQ_LAYOUT& layout, int code, VISIT visit)
{
    // The image is made of the upper half's blocks, then the extra bits, then the lower half's
    // blocks, and within each part the words run backwards. With two blocks, word 0 of block 1 is
    // image bit C - 1, the extra bits start at C, and word 0 of block 0 is at C + g + C - 1.
    // Building and decoding both go through this one walk, so they stay inverse to each other.
    constexpr unsigned C = PGME_KQ1_ALGORITHM::COLUMN_WORDS;
    const unsigned half = layout.block_count / 2;
    const unsigned g = layout.extra_bits;
    for (unsigned i = 0; i < half; ++i)
        for (unsigned j = 0; j < C; ++j)
            visit(std::size_t{upper_slot(code, half, i)} * C + C - 1 - j, j, half + i, 0xFFFFFFFFu);
    const std::vector<unsigned> k = extra_word_offsets(layout);
    // An extra bit belongs to a mask and not to one bit of the word. Bit number 32, which no real
    // block can have, tells the visitor to use the mask passed with it.
    for (unsigned j = 0; j < g; ++j)
        visit(std::size_t{half} * C + g - 1 - j, C + k[j], 32u, layout.get_gia_mask(j));
    if (layout.block_count > 1)
        for (unsigned b = 0; b < half; ++b)
            for (unsigned j = 0; j < C; ++j)
                visit(std::size_t{half} * C + g + std::size_t{lower_slot(code, b)} * C + C - 1 - j, j, b, 0xFFFFFFFFu);
}

int kq1_device_code_of(const PGM_CHAIN_ELEMENT& element)
{
    // An element without a device gets code 0, which is neither interleaved nor swapped and so
    // takes the default block order.
    return element.get_device() ? element.get_device()->get_device_enum() : 0;
}

std::string fixed_tenths(unsigned value)
{
    return safe_format("%u.%u", value / 10, value % 10);
}
} // namespace

PGME_KQ1_ALGORITHM::PGME_KQ1_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* jtag_chain, HWL_CHAIN* hwl_chain)
    : PGME_JTAG_ALGORITHM(programmer, jtag_chain, hwl_chain, "KQ1", "JTAG ISP multi-device KQ1 programming algorithm",
                          "1.0", false)
{
    set_family(DEV_FAMILY_KQ1_A);
    set_family(DEV_FAMILY_KQ1_B);
    set_family(DEV_FAMILY_KQ1_C);
    const std::size_t n = device_chain()->size();
    // These vectors are indexed by chain position and sized once here. They outlast the single
    // stages: program and read_silicon_id fill them and end reads them. A match of -1 means that
    // no candidate has been found yet.
    m_programmed.assign(n, false);
    m_matched.assign(n, -1);
    m_pulse_ms.assign(n, 0);
    set_active_device(DEFAULT_STATE, KQ1_ALL);
}

// ---- Flags, handles, small steps ----

bool PGME_KQ1_ALGORITHM::set_active_device(int device_index, unsigned op_mask)
{
    // Selects one device, or every served device for DEFAULT_STATE, by rewriting the operation
    // flags of each served element. An element receives only those operations of op_mask it also
    // asks for itself, so a stage can end up with no active device. The result tells whether the
    // selected device is active; for DEFAULT_STATE it is true. The served devices are counted only
    // in the DEFAULT_STATE case.
    if (device_index == DEFAULT_STATE)
        m_n_active = 0;
    bool active = device_index == DEFAULT_STATE;
    for (PGM_CHAIN_ELEMENT* element : *device_chain())
    {
        const unsigned mask = element->get_operation_mask();
        const unsigned position = element->get_position();
        if (mask == 0 || !serves_family_of(element->get_device()) || position >= m_op_mask.size())
            continue;
        const bool in_scope = device_index == DEFAULT_STATE || static_cast<unsigned>(device_index) == position;
        PGME_ALG_OP_MASK& flags = m_op_mask[position];
        pgme_write_op_flags(flags, in_scope, op_mask & mask);
        if (device_index == DEFAULT_STATE)
            ++m_n_active;
        else if (in_scope)
            active = flags.active();
    }
    // The shifter works from these flags, so it is given them again after each change; a shift
    // that follows then addresses the new selection.
    m_jtag_chain->set_padding(static_cast<unsigned>(DEFAULT_STATE));
    m_jtag_chain->set_mask(m_op_mask.data());
    m_current_device = device_index;
    return active;
}

bool PGME_KQ1_ALGORITHM::reset_active_device()
{
    return set_active_device(DEFAULT_STATE, KQ1_ALL);
}

PGM_CHAIN_ELEMENT* PGME_KQ1_ALGORITHM::element_at(int position) const
{
    // device_chain is not const, hence the cast; the chain is only read. A negative position or
    // one past the end gives null, which the stages check before they use the element.
    std::vector<PGM_CHAIN_ELEMENT*>& chain = *const_cast<PGME_KQ1_ALGORITHM*>(this)->device_chain();
    return position >= 0 && static_cast<std::size_t>(position) < chain.size() ? chain[static_cast<std::size_t>(position)]
                                                                             : nullptr;
}

HWL_OPEN* PGME_KQ1_ALGORITHM::handle_of(unsigned position)
{
    HWL_OPEN** slot = open_slot(position);
    return slot ? *slot : nullptr;
}

HWL_OPEN* PGME_KQ1_ALGORITHM::first_open_handle() const
{
    for (HWL_OPEN* handle : m_open_ids)
        if (handle)
            return handle;
    return nullptr;
}

bool PGME_KQ1_ALGORITHM::lock(unsigned position)
{
    // The held lock is kept in m_locked. unlock releases whatever is recorded there and ignores
    // its position argument, which is why leave_isp can pass 0.
    return pgme_lock_handle(handle_of(position), HWL_PACK_SINGLE, m_locked);
}

bool PGME_KQ1_ALGORITHM::unlock(unsigned)
{
    return pgme_unlock_handle(m_locked);
}

bool PGME_KQ1_ALGORITHM::wait(unsigned microseconds)
{
    // A delay needs an open device and fails without one. Callers write wait(...) && ok, in that
    // order, so the pause also takes place after a failed load, when the device may still be busy.
    HWL_OPEN* handle = first_open_handle();
    return handle != nullptr && m_jtag_chain->jtag_delay(microseconds, handle);
}

bool PGME_KQ1_ALGORITHM::load(unsigned instruction)
{
    return load_instruction(instruction, MODE_WITH_IDLE, nullptr);
}

bool PGME_KQ1_ALGORITHM::stopped() const
{
    return m_programmer != nullptr && m_programmer->get_user_stop();
}

void PGME_KQ1_ALGORITHM::reset_progress()
{
    if (PGME_PROGRAMMER::get_last_percent() != 0)
        set_percent_complete(0);
}

void PGME_KQ1_ALGORITHM::report_row(unsigned row, unsigned n_rows)
{
    // Row 50 of 200 reports 25 percent. The guard avoids a division by zero when no active device
    // has any rows.
    if (n_rows != 0)
        set_percent_complete(std::min(100u, 100 * row / n_rows));
}

bool PGME_KQ1_ALGORITHM::shift_all()
{
    // The chain shifts as a whole, so each element must supply data: an active one its prepared
    // pdata, the others a single zero bit for their place in the chain. Only active devices supply
    // a handle, and with none the shift counts as failed. The caller fills the active pdata
    // beforehand.
    std::vector<const PGM_BIT_ARRAY*> data;
    std::vector<HWL_OPEN*> handles;
    for (PGM_CHAIN_ELEMENT* element : *device_chain())
    {
        if (is_active(element))
            handles.push_back(handle_of(element->get_position()));
        else
        {
            element->pdata.resize(1);
            element->pdata.fill(false);
        }
        data.push_back(&element->pdata);
    }
    return !handles.empty() && m_jtag_chain->load_dr(data, 0, handles.data(), 1);
}

bool PGME_KQ1_ALGORITHM::read_all()
{
    // Reads into each element's capture at the size it already has, so size_captures, or an
    // equivalent resize, has to come first and after the selection it depends on.
    std::vector<PGM_BIT_ARRAY*> data;
    std::vector<HWL_OPEN*> handles;
    for (PGM_CHAIN_ELEMENT* element : *device_chain())
    {
        if (is_active(element))
            handles.push_back(handle_of(element->get_position()));
        data.push_back(&element->capture);
    }
    return !handles.empty() && m_jtag_chain->read_dr(data, false, 0, handles.data(), 1);
}

void PGME_KQ1_ALGORITHM::size_captures(bool largest_candidate)
{
    // Active devices get room for a whole row image, the others one bit. read_silicon_id asks for
    // the largest candidate because it tries several layouts on captures sized once; the row
    // stages use the current candidate only.
    for (PGM_CHAIN_ELEMENT* element : *device_chain())
    {
        std::size_t bits = 1;
        if (is_active(element))
        {
            const PGMIO_PCF_INFO* pcf = element->get_pcf_info();
            if (largest_candidate)
            {
                for (const PGMIO_PCF_FILE_INFO& candidate : pcf->entries)
                    if (candidate.kq)
                        bits = std::max(bits, image_bits_of(*candidate.kq));
            }
            else if (const PGMIO_PCF_KQ_LAYOUT* layout = kq_layout_of(*element))
                bits = image_bits_of(*layout);
        }
        element->capture.resize(bits);
    }
}

unsigned PGME_KQ1_ALGORITHM::largest_row_count() const
{
    // Counts active devices only, so the stage must set its selection first. Devices with fewer
    // rows are skipped by the row loops once their rows run out.
    unsigned n = 0;
    for (PGM_CHAIN_ELEMENT* element : *const_cast<PGME_KQ1_ALGORITHM*>(this)->device_chain())
        if (is_active(element))
            if (const PGMIO_PCF_FILE_INFO* candidate = current_candidate(*element))
                n = std::max(n, static_cast<unsigned>(candidate->isp.rows.size()));
    return n;
}

// ---- Row access ----

bool PGME_KQ1_ALGORITHM::load_row_address(unsigned row)
{
    // The device steps its address itself while rows go up one by one.
    if (m_current_row > 1 && m_current_row == static_cast<int>(row) - 1 && m_auto_increment)
        return true;
    // Reached when the address must be sent in full. m_current_row is left alone here; the reading
    // loops set it after each row. Starting from 0, they send the address for row 2 and rely on
    // the device's own stepping from row 3 on.
    bool ok = load(10);
    if (ok)
    {
        std::vector<const PGM_BIT_ARRAY*> data;
        std::vector<HWL_OPEN*> handles;
        for (PGM_CHAIN_ELEMENT* element : *device_chain())
        {
            const PGMIO_PCF_KQ_LAYOUT* layout = is_active(element) ? kq_layout_of(*element) : nullptr;
            if (layout != nullptr && row < layout->address_length)
            {
                element->pdata.resize(layout->address_length);
                element->pdata.fill(false);
                // The address has one bit per row with a single bit set, counted from the far end:
                // with an address length of 10, row 2 sets bit 7. This uses pdata, so a row image
                // prepared there must already have been shifted out.
                element->pdata.set_bit(layout->address_length - 1 - row, true);
                handles.push_back(handle_of(element->get_position()));
            }
            else
            {
                element->pdata.resize(1);
                element->pdata.fill(false);
                if (is_active(element))
                    ok = false;
            }
            data.push_back(&element->pdata);
        }
        // A row the address register cannot select, or an address that did not go out, would leave
        // the device on the previous row.
        ok = ok && m_jtag_chain->load_dr(data, 0, handles.data(), 1);
    }
    // The wait comes first so that it also runs after a failed load; the result is still a
    // failure.
    return wait(ADDRESS_WAIT_US) && ok;
}

void PGME_KQ1_ALGORITHM::build_row_image(const std::uint32_t* words, PGM_CHAIN_ELEMENT& element) const
{
    const PGMIO_PCF_KQ_LAYOUT* layout = kq_layout_of(element);
    if (layout == nullptr)
        return;
    // The extra bits' masks come from the first description of the tree.
    const PGMIO_PCF_KQ_LAYOUT* first = element.get_pcf_info()->entries.front().kq.get();
    PGMIO_PCF_KQ_LAYOUT masks = *layout;
    if (first != nullptr)
        masks.gia_masks = first->gia_masks;
    element.pdata.resize(image_bits_of(*layout));
    element.pdata.fill(false);
    for_each_row_bit(masks, kq1_device_code_of(element), [&](std::size_t p, unsigned word, unsigned bit, std::uint32_t mask) {
        // An extra bit is 1 as soon as one word bit under its mask is set. A block bit is taken
        // straight from its own position in the word.
        const bool value = bit < 32 ? (words[word] >> bit) & 1u : (words[word] & mask) != 0;
        element.pdata.set_bit(p, value);
    });
}

void PGME_KQ1_ALGORITHM::decode_row_image(std::uint32_t* words, const PGM_CHAIN_ELEMENT& element) const
{
    const PGMIO_PCF_KQ_LAYOUT* layout = kq_layout_of(element);
    if (layout == nullptr)
        return;
    for_each_row_bit(*layout, kq1_device_code_of(element), [&](std::size_t p, unsigned word, unsigned bit, std::uint32_t mask) {
        // An image bit past the end of the capture reads as 0. For an extra bit, the value read
        // sets or clears all word bits under its mask, while word bits that no image bit covers
        // keep what the caller put there.
        const bool value = p < element.capture.get_size() && element.capture.get_bit(p);
        const std::uint32_t bits = bit < 32 ? (1u << bit) : mask;
        words[word] = value ? (words[word] | bits) : (words[word] & ~bits);
    });
}

std::uint8_t PGME_KQ1_ALGORITHM::get_signature_byte(unsigned index, const PGM_CHAIN_ELEMENT& element) const
{
    // Works on the row last read into the element's capture and does not read the device itself.
    // An unusable layout gives 0.
    const PGMIO_PCF_KQ_LAYOUT* layout = kq_layout_of(element);
    if (layout == nullptr || layout->block_count == 0)
        return 0;
    std::uint32_t words[TABLE_WORDS] = {};
    decode_row_image(words, element);
    const unsigned b_count = layout->block_count;
    // Even and odd bytes come from word groups 40 apart, and each step of two in the index moves
    // to the next block. With 8 blocks, index 8 is word 0, block 4 and index 9 is word 40, block
    // 4; index 17 is word 41, block 0. The byte's top bit is in word w and each lower bit five
    // words further on.
    const unsigned w = index / (2 * b_count) + (index % 2 ? 40 : 0);
    unsigned b = (index / 2) % b_count;
    // Swapped devices have the blocks in another order: indexes 0, 2, 4 and 6 come from blocks 4,
    // 0, 1 and 5.
    if (swapped(kq1_device_code_of(element)))
        b = (index >> 2) | (((index >> 1) & 1u) == ((index >> 2) & 1u) ? 4u : 0u);
    std::uint8_t value = 0;
    for (unsigned k = 0; k < 8; ++k)
        if (w + 5 * k < TABLE_WORDS && b < 32)
            value = static_cast<std::uint8_t>(value | (((words[w + 5 * k] >> b) & 1u) << (7 - k)));
    return value;
}

bool PGME_KQ1_ALGORITHM::layout_usable(const PGMIO_PCF_FILE_INFO& candidate)
{
    // Checks the sizes the row functions later index without checking: blocks within a 32-bit
    // word, an address bit for each row, and row payloads long enough for their word count.
    // read_silicon_id skips a candidate that fails here, so a chosen candidate has passed.
    const PGMIO_PCF_KQ_LAYOUT* layout = candidate.kq.get();
    if (layout == nullptr || layout->block_count < 1 || layout->block_count > MAX_BLOCKS ||
        image_bits_of(*layout) > MAX_IMAGE_BITS || layout->address_length > MAX_ADDRESS_BITS ||
        candidate.isp.rows.size() > layout->address_length || candidate.isp.read_steps.empty())
        return false;
    const std::vector<unsigned> k = extra_word_offsets(*layout);
    for (const PGMIO_PCF_ROW& row : candidate.isp.rows)
    {
        const bool sized = row.mask_a.size() >= row.word_count && row.mask_b.size() >= row.word_count &&
                           row.captured.size() >= row.word_count &&
                           (row.expected.empty() || row.expected.size() >= row.word_count) &&
                           row.word_count <= TABLE_WORDS && row.word_count >= COLUMN_WORDS;
        if (!sized)
            return false;
        // The last extra word must still lie inside the row. With offset 2, for instance, the row
        // needs at least COLUMN_WORDS + 3 words.
        for (unsigned j = 0; j < layout->extra_bits; ++j)
            if (COLUMN_WORDS + k[j] >= row.word_count)
                return false;
    }
    // Signature reads within 256 words and the silicon ID's word count.
    std::size_t n_step_words = 0;
    const unsigned b_count = layout->block_count;
    for (const PGMIO_PCF_READ_STEP& step : candidate.isp.read_steps)
    {
        if (step.row >= candidate.isp.rows.size() || step.masks.size() < step.word_count)
            return false;
        for (unsigned i = 0; i < step.word_count; ++i)
        {
            const unsigned a = step.first_word + i;
            // Repeats the word calculation of get_signature_byte and adds the span of its eight
            // bits: 8 blocks and word 17 give 1 + 40 + 35 = 76, which must be below TABLE_WORDS. A
            // change to one formula has to be made in the other.
            if (a / (2 * b_count) + (a % 2 ? 40 : 0) + SIGNATURE_SPAN >= TABLE_WORDS)
                return false;
        }
        n_step_words += step.word_count;
    }
    std::size_t n = 0;
    for (const PGMIO_PCF_FIELD& field : layout->fields)
        if (field.kind & SILICON_ID_FIELD)
            n += std::size_t{field.row_count} * field.word_count;
    // The read steps must deliver exactly as many words as the silicon ID fields describe, and the
    // ID list must hold that many for each alternative, because match_candidate walks both with
    // one index.
    return n != 0 && n_step_words == n && layout->silicon_ids.size() >= n * layout->silicon_id_count;
}

bool PGME_KQ1_ALGORITHM::read_back_rows(int position)
{
    pgme_debug_print(2, "%s", safe_format("initial verify for device %d", position + 1).c_str());
    // Forgetting the last row makes the first address go out in full. Without this, a value left
    // by an earlier stage could make load_row_address trust a step the device did not take.
    m_current_row = 0;
    size_captures(false);
    const unsigned n = largest_row_count();
    bool ok = true;
    // Rows 0 and 1 are left out: end writes the program-done column to row 0 and secure writes row
    // 1.
    for (unsigned i = 2; ok && i < n; ++i)
    {
        // The read instruction is loaded for rows 2 and 3 only. At row 2 the current row is 0, at
        // row 3 it is 2, and from row 4 on it is above 2, so each further read goes straight to
        // the data.
        ok = load_row_address(i) && (m_current_row > 2 || load(m_read_instruction));
        m_current_row = static_cast<int>(i);
        ok = ok && read_all();
        if (ok)
            for (PGM_CHAIN_ELEMENT* element : *device_chain())
            {
                PGMIO_PCF_FILE_INFO* candidate = is_active(element) ? current_candidate(*element) : nullptr;
                if (candidate == nullptr || i >= candidate->isp.rows.size())
                    continue;
                PGMIO_PCF_ROW& row = candidate->isp.rows[i];
                std::uint32_t words[TABLE_WORDS] = {};
                decode_row_image(words, *element);
                std::vector<std::uint32_t>& captured = row.captured.edit();
                // Only the bits under mask_b are kept, so captured holds zeros wherever the row
                // has no meaningful data.
                for (unsigned w = 0; w < row.word_count; ++w)
                    captured[w] = words[w] & row.mask_b[w];
            }
        report_row(i, n);
        // A user stop is turned into an ordinary failure, which makes the stage close the devices.
        if (ok && stopped())
            ok = false;
    }
    // Runs after the loop, once all rows are captured, so that the fixed-bit fields hold their
    // forced value and not what the device returned.
    for (PGM_CHAIN_ELEMENT* element : *device_chain())
        if (is_active(element))
            apply_fixed_bits(*element, false);
    return ok;
}

unsigned PGME_KQ1_ALGORITHM::count_row_mismatches(const PGM_CHAIN_ELEMENT& element, bool use_mask_a)
{
    // Compares the captured words left by read_back_rows, which must have run for the same
    // selection. Rows without expected data do not count.
    const PGMIO_PCF_FILE_INFO* candidate = current_candidate(element);
    if (candidate == nullptr || !candidate->kq)
        return 0;
    const bool polarity_1 = candidate->kq->parameters.polarity == 1;
    unsigned count = 0;
    bool marker = false;
    for (const PGMIO_PCF_ROW& row : candidate->isp.rows)
    {
        if (row.expected.empty())
            continue;
        for (unsigned i = 0; i < row.word_count; ++i)
        {
            const std::uint32_t mask = use_mask_a ? row.mask_a[i] : row.mask_b[i];
            if ((row.expected[i] ^ row.captured[i]) & mask)
                ++count;
            // The marker stays false while expected and captured, under mask_b, are all ones for
            // polarity 1 or all zeros otherwise; the function then returns 0 whatever was counted.
            // With polarity 1 and mask 0xF, a captured 0xE sets the marker and 0xF does not.
            marker = marker || (polarity_1 ? ((row.mask_b[i] & ~row.expected[i]) | (row.mask_b[i] & ~row.captured[i])) != 0
                                           : ((row.expected[i] & row.mask_b[i]) | (row.captured[i] & row.mask_b[i])) != 0);
        }
    }
    return marker ? count : 0;
}

void PGME_KQ1_ALGORITHM::apply_fixed_bits(PGM_CHAIN_ELEMENT& element, bool to_expected)
{
    PGMIO_PCF_FILE_INFO* candidate = current_candidate(element);
    if (candidate == nullptr || !candidate->kq)
        return;
    const PGMIO_PCF_PARAMETERS& parameters = candidate->kq->parameters;
    const bool force = (parameters.flags & FORCE_FIXED_BITS) != 0 || parameters.polarity == 1;
    for (const PGMIO_PCF_FIELD& field : candidate->kq->fields)
    {
        if (field.kind != FIXED_BITS_FIELD)
            continue;
        for (unsigned r = field.first_row; r < unsigned{field.first_row} + field.row_count && r < candidate->isp.rows.size(); ++r)
        {
            PGMIO_PCF_ROW& row = candidate->isp.rows[r];
            std::vector<std::uint32_t>& words = (to_expected ? row.expected : row.captured).edit();
            // A field is placed in absolute words, a row from its base word. Base 16 and first
            // word 18 with two words touch indexes 2 and 3. The signed type keeps a field that
            // begins before the row from wrapping to a huge index; the loop then starts at 0.
            const std::int64_t first = std::int64_t{field.first_word} - row.base_word;
            const std::int64_t last = first + field.word_count;
            for (std::int64_t j = std::max<std::int64_t>(first, 0); j < last && j < static_cast<std::int64_t>(words.size()); ++j)
                words[static_cast<std::size_t>(j)] = force ? (words[static_cast<std::size_t>(j)] | field.bits)
                                                           : (words[static_cast<std::size_t>(j)] & ~field.bits);
        }
    }
}

// ---- Start and identification ----

bool PGME_KQ1_ALGORITHM::init(int position)
{
    PGM_CHAIN_ELEMENT* element = element_at(position);
    if (element == nullptr || !pgme_described_array_fit(*element))
        return false;
    const std::vector<int> codes = pgme_instruction_codes(*element);
    set_active_device(position, KQ1_ALL);
    // On a cable that keeps devices open between elements, those already open stay in the list.
    bool opened;
    // open_devices opens the whole selection, while the other branch opens only this position if
    // it has no handle yet, leaving the handles of earlier elements alone.
    if (first_open_handle() == nullptr)
        opened = open_devices(codes.data(), static_cast<unsigned>(codes.size()));
    else
    {
        std::vector<HWL_CLAIM> claims;
        for (const int code : codes)
            claims.push_back(HWL_CLAIM{0, static_cast<unsigned>(code)});
        opened = handle_of(static_cast<unsigned>(position)) != nullptr ||
                 open_device(claims.data(), static_cast<unsigned>(claims.size()), static_cast<unsigned>(position)) != nullptr;
    }
    if (opened && !lock(static_cast<unsigned>(position)))
        return false;

    bool ok = opened && preset_pin_states(position);
    // preset_pin_states narrows the selection to devices with pin states, so it is widened again
    // before the ISP instruction is loaded.
    set_active_device(position, KQ1_ALL);

    // The device may be in ISP once the instruction was tried, even when a later part of its load
    // failed: the end takes it out again.
    m_isp_entered = m_isp_entered || ok;
    ok = ok && load(5);
    if (ok && !wait(ISP_WAIT_US))
    {
        pgme_post_message(EPGME_PROCESSING_ERROR, "Unable to delay");
        ok = false;
    }
    // The lock is released on the failure path too, and a failed unlock makes init fail.
    ok = unlock(static_cast<unsigned>(position)) && ok;
    m_current_row = 0;
    if (!ok)
        close_devices(true);
    return ok;
}

bool PGME_KQ1_ALGORITHM::preset_pin_states(int position)
{
    // A device asking for pin states (operation 64) whose boundary-scan description has the ISP
    // clamp holds its pins while it is programmed: at the states of its pin-state file, the other
    // pins at the levels sampled just before. Every other position takes one capture bit.
    set_active_device(position, PRESET_MASK);
    PGM_CHAIN_ELEMENT* clamped = nullptr;
    std::vector<PGM_BIT_ARRAY*> capture;
    for (PGM_CHAIN_ELEMENT* each : *device_chain())
    {
        each->capture.resize(1);
        each->capture.fill(false);
        if (is_active(each))
        {
            if (!each->get_ips_path().empty() && !each->read_ips_file(each->get_ips_path()))
                return false;
            const PGM_JTAG_BSR* bsr = each->get_jtag_bsr();
            if (bsr != nullptr && bsr->use_isp_clamp())
            {
                // The boundary-scan capture needs three bits for each cell, so 100 cells take 300
                // bits.
                each->capture.resize(std::size_t{3} * bsr->n_bsr_cells());
                clamped = each;
            }
        }
        capture.push_back(&each->capture);
    }
    if (clamped == nullptr)
        return true;
    HWL_OPEN* handle = handle_of(clamped->get_position());
    // The sampled levels land in the capture arrays, make_bsr_vector works on the clamped device's
    // array, and the same arrays are then shifted back out. The sample must therefore come before
    // the vector is built.
    if (!load(1) || !m_jtag_chain->read_dr(capture, false, 0, &handle, 1) ||
        !clamped->get_jtag_bsr()->make_bsr_vector(clamped->capture, false))
        return false;
    const std::vector<const PGM_BIT_ARRAY*> vectors(capture.begin(), capture.end());
    if (!m_jtag_chain->load_dr(vectors, 0, &handle, 1))
        return false;
    if (m_programmer)
        m_programmer->record_stage(*clamped, PGME_HOLD_PINS, PGME_STAGE_ON::DEVICE);
    return true;
}

bool PGME_KQ1_ALGORITHM::match_silicon_id(const std::vector<std::uint32_t>& words, const PGM_CHAIN_ELEMENT& element)
{
    const PGMIO_PCF_FILE_INFO* candidate = current_candidate(element);
    return candidate != nullptr && layout_usable(*candidate) &&
           match_candidate(words, *candidate, static_cast<int>(element.get_position()) + 1);
}

bool PGME_KQ1_ALGORITHM::match_candidate(const std::vector<std::uint32_t>& words, const PGMIO_PCF_FILE_INFO& info,
                                         int device_number)
{
    const PGMIO_PCF_FILE_INFO* candidate = &info;
    if (!candidate->kq)
        return false;
    const PGMIO_PCF_KQ_LAYOUT& layout = *candidate->kq;
    // The number of words in one ID alternative. The alternatives lie one after another in
    // silicon_ids: with 9 words each, alternative 1 starts at entry 9.
    std::size_t n = 0;
    for (const PGMIO_PCF_FIELD& field : layout.fields)
        if (field.kind & SILICON_ID_FIELD)
            n += std::size_t{field.row_count} * field.word_count;
    const bool tolerate = (layout.parameters.flags & TOLERATE_LAST_WORD) && layout.parameters.polarity == 1;
    for (unsigned alternative = 0; alternative < layout.silicon_id_count; ++alternative)
    {
        const std::uint16_t* expected = layout.silicon_ids.data() + std::size_t{alternative} * n;
        std::vector<std::uint8_t> display;
        bool same = true;
        std::size_t i = 0;
        for (const PGMIO_PCF_READ_STEP& step : candidate->isp.read_steps)
            for (unsigned k = 0; same && k < step.word_count; ++k, ++i)
            {
                const std::uint32_t mask = step.masks[k];
                display.push_back(static_cast<std::uint8_t>(mask & expected[i]));
                // A word that was not read counts as a difference. Only masked bits are compared;
                // with the tolerance flag and polarity 1, the last word of the ID may differ.
                const bool differs = i >= words.size() || (words[i] & mask) != (expected[i] & mask);
                if (differs && !(tolerate && i == n - 1))
                    same = false;
            }
        if (!same || i != n)
            continue;
        std::string text;
        // The first eight ID bytes are shown as text up to a zero byte, and the ninth follows in
        // hexadecimal.
        for (std::size_t c = 0; c < 8 && c < display.size() && display[c] != 0; ++c)
            text += static_cast<char>(display[c]);
        const int ninth = display.size() > 8 ? static_cast<std::int8_t>(display[8]) : 0;
        pgme_post_message(IPGME_DISPLAY_SIID, device_number,
                          safe_format("%s (%X)", text.c_str(), static_cast<unsigned>(ninth)));
        return true;
    }
    return false;
}

// False when the signature row could not be read: the device's own timing codes are unknown then,
// and programming with others would be wrong.
bool PGME_KQ1_ALGORITHM::read_timing_tables(PGM_CHAIN_ELEMENT& element)
{
    const PGMIO_PCF_FILE_INFO* candidate = current_candidate(element);
    if (candidate == nullptr || candidate->isp.read_steps.empty() || !candidate->kq)
        return true;
    const unsigned signature_row = candidate->isp.read_steps.front().row;
    for (PGM_CHAIN_ELEMENT* each : *device_chain())
        each->capture.resize(each == &element ? image_bits_of(*candidate->kq) : 1);
    std::uint8_t x = 0, y = 0;
    const int family_type = element.get_device() ? element.get_device()->get_family_type() : 0;
    // Only these two families have their codes read from the device. For the others both bytes
    // stay 0 and the codes are decoded from that.
    if (family_type == DEV_FAMILY_KQ1_B || family_type == DEV_FAMILY_KQ1_C)
    {
        // The read instruction follows the address load, as for the silicon-ID reads of the row.
        if (!load_row_address(signature_row) || !load(m_read_instruction) || !read_all())
            return false;
        x = get_signature_byte(8, element);
        y = get_signature_byte(9, element);
    }
    decode_timing_codes(x, y,
                        (candidate->kq->parameters.flags & KQ1_TIMING_CODES_VALID) != 0, m_vpp, m_tprogram, m_terase);
    return true;
}

void PGME_KQ1_ALGORITHM::decode_timing_codes(std::uint8_t x, std::uint8_t y, bool codes_valid, unsigned& vpp,
                                             unsigned& tprogram, unsigned& terase)
{
    // With x = 0xA4 and y = 0x60, the program code is 4 (10.0 ms), the erase code 5 (100 ms) and
    // the Vpp code 3, which makes 11250 + 3 * 250 = 12000 mV.
    const unsigned tprogram_code = x & 31u, terase_code = (x >> 5) & 7u, vpp_code = (y >> 5) & 7u;
    vpp = 11250 + 250 * vpp_code;
    tprogram = TPROGRAM_TABLE[tprogram_code];
    terase = TERASE_TABLE[terase_code];
    pgme_debug_print(2, "%s", safe_format("Using %s tables", "MEDIT").c_str());
    pgme_debug_print(2, "%s", safe_format("Vpp = %u.%u%uv (%u)", vpp / 1000, (vpp / 100) % 10, (vpp / 10) % 10, vpp_code).c_str());
    pgme_debug_print(2, "%s", safe_format("Tprogram = %sms (%u)", fixed_tenths(tprogram).c_str(), tprogram_code).c_str());
    pgme_debug_print(2, "%s", safe_format("Terase = %u.0ms (%u)", terase, terase_code).c_str());
    // Without the flag the codes are still logged but the two times are replaced by 10.0 ms and
    // 100 ms. Vpp keeps its decoded value.
    if (!codes_valid)
    {
        tprogram = 100;
        pgme_debug_print(2, "%s", "Using ISP Tprogram of 10.0ms");
        terase = 100;
        pgme_debug_print(2, "%s", "Using ISP Terase of 100.0ms");
    }
    // Up to here the program time is in tenths of a millisecond, as the log lines above expect.
    // The stages multiply it by 1000 for microseconds, so it must leave as whole milliseconds:
    // 1300 becomes 130.
    tprogram /= 10;
}

unsigned PGME_KQ1_ALGORITHM::read_silicon_id(int position)
{
    PGM_CHAIN_ELEMENT* element = element_at(position);
    if (element == nullptr)
        return 0;
    const bool locked = lock(static_cast<unsigned>(position));
    set_active_device(position, KQ1_ALL);
    size_captures(true);
    PGMIO_PCF_INFO* pcf = element->get_pcf_info();
    const int saved_row = m_current_row;
    bool read_ok = locked;
    bool matched = false;
    // The candidates are tried from the last to the first; the last that matches is chosen.
    for (unsigned c = static_cast<unsigned>(pcf->entries.size()); read_ok && !matched && c-- > 0;)
    {
        // The layout and decoding functions look up the current candidate, so the index has to
        // move before the reads. When the loop ends on a match, the index stays on that candidate
        // for the stages that follow.
        pcf->set_current_index(c);
        if (!layout_usable(pcf->entries[c]))
            continue;
        std::vector<std::uint32_t> words;
        for (const PGMIO_PCF_READ_STEP& step : pcf->entries[c].isp.read_steps)
            for (unsigned i = 0; read_ok && i < step.word_count; ++i)
            {
                // One signature byte costs a whole row read. After init the current row is 0 and
                // this loop does not change it, so both the address and the read instruction are
                // sent again for each byte.
                read_ok = load_row_address(step.row) && (m_current_row > 2 || load(m_read_instruction)) && read_all();
                words.push_back(read_ok ? get_signature_byte(step.first_word + i, *element) & step.masks[i] : 0);
            }
        if (read_ok && match_silicon_id(words, *element))
        {
            matched = true;
            read_ok = read_timing_tables(*element);
        }
    }
    m_current_row = saved_row;
    unsigned result = matched && read_ok ? 1 : 0;
    if (!matched)
        pgme_post_message(EPGME_DEVICE_SIID_ERROR, position + 1);
    else if (read_ok)
    {
        // Kept by position because end needs the candidate and the pulse time of each device after
        // later elements have overwritten m_tprogram.
        m_matched[static_cast<std::size_t>(position)] = static_cast<int>(pcf->get_current_index());
        m_pulse_ms[static_cast<std::size_t>(position)] = m_tprogram;
    }
    if (locked && !unlock(static_cast<unsigned>(position)))
        result = 0;
    if (result == 0)
        close_devices(true);
    return result;
}

// ---- Stages ----

bool PGME_KQ1_ALGORITHM::erase(int position)
{
    PGM_CHAIN_ELEMENT* element = element_at(position);
    if (element == nullptr)
        return false;
    if (!lock(static_cast<unsigned>(position)))
    {
        unlock(static_cast<unsigned>(position));
        return false;
    }
    const PGMIO_PCF_KQ_LAYOUT* layout = kq_layout_of(*element);
    unsigned parameter = layout && layout->parameters.bulk_erase != 0 ? layout->parameters.bulk_erase : 10;
    if (layout == nullptr || (layout->parameters.flags & ERASE_MODE) == 0)
        parameter += 0x10000;
    pgme_debug_print(2, "%s", safe_format("bulk_erase_params = %u", parameter).c_str());
    pgme_debug_print(2, "%s", "Standard Bulk Erase...");
    set_active_device(position, PGM_OP_ERASE_STAGE);
    bool ok = load(11);
    // m_terase is in milliseconds, so 100 becomes 100000 microseconds. It was set by
    // read_timing_tables, which means the silicon ID has to be read before an erase.
    ok = wait(m_terase * 1000) && ok;
    return unlock(static_cast<unsigned>(position)) && ok;
}

unsigned PGME_KQ1_ALGORITHM::blank_check(int position)
{
    reset_progress();
    if (!lock(static_cast<unsigned>(position)))
    {
        pgme_post_message(IPGME_PERFORMING_BLANK_CHECK_ON_DEVICE, position + 1);
        close_devices(true);
        return 0;
    }
    pgme_post_message(IPGME_PERFORMING_BLANK_CHECK_ON_DEVICE, position + 1);
    set_active_device(position, PGM_OP_BLANK_CHECK);
    size_captures(false);
    const unsigned n = largest_row_count();
    bool ok = true;
    bool blank = true;
    for (unsigned r = 2; ok && blank && r < n; ++r)
    {
        ok = load_row_address(r) && (m_current_row > 2 || load(m_read_instruction));
        m_current_row = static_cast<int>(r);
        ok = ok && read_all();
        for (PGM_CHAIN_ELEMENT* element : *device_chain())
        {
            const PGMIO_PCF_FILE_INFO* candidate = ok && blank && is_active(element) ? current_candidate(*element) : nullptr;
            if (candidate == nullptr || r >= candidate->isp.rows.size())
                continue;
            const PGMIO_PCF_ROW& row = candidate->isp.rows[r];
            std::uint32_t words[TABLE_WORDS] = {};
            decode_row_image(words, *element);
            // Blank means that each bit under mask_b reads 1: with mask 0x0F, 0x0F passes and 0x0E
            // fails. The first failing word ends the check.
            for (unsigned w = 0; w < row.word_count && blank; ++w)
                if ((words[w] & row.mask_b[w]) != row.mask_b[w])
                {
                    blank = false;
                    pgme_post_message(EPGME_DEVICE_BLANK_CHECK_ERROR, element->get_position() + 1);
                    pgme_debug_print(2, "%s", safe_format("Blank-check failed at address %04X:%04X", r, w).c_str());
                }
        }
        report_row(r, n);
        if (ok && blank && stopped())
            ok = false;
    }
    ok = unlock(static_cast<unsigned>(position)) && ok;
    // Only a failed operation closes the devices. A device that is merely not blank returns 0 and
    // stays open.
    if (!ok)
        close_devices(true);
    return ok && blank ? 1 : 0;
}

bool PGME_KQ1_ALGORITHM::compare_rows(int position)
{
    // Reads the rows again into captured, then compares under mask_a. The caller holds the lock
    // and has set the selection.
    if (!read_back_rows(position))
        return false;
    for (PGM_CHAIN_ELEMENT* element : *device_chain())
        if (is_active(element) && count_row_mismatches(*element, true) != 0)
        {
            pgme_post_message(EPGME_DEVICE_VERIFY_ERROR, element->get_position() + 1);
            return false;
        }
    return true;
}

unsigned PGME_KQ1_ALGORITHM::program(int position)
{
    reset_progress();
    // Without the lock another session could interleave with the row pulses.
    const bool locked = lock(static_cast<unsigned>(position));
    pgme_post_message(IPGME_PERFORMING_PROGRAM_ON_DEVICE, position + 1);
    set_active_device(position, PGM_OP_PROGRAM);
    const unsigned n = largest_row_count();
    bool ok = locked && load(15);
    for (unsigned r = 2; ok && r < n; ++r)
    {
        bool has_data = false;
        for (PGM_CHAIN_ELEMENT* element : *device_chain())
        {
            if (!is_active(element))
                continue;
            PGMIO_PCF_FILE_INFO* candidate = current_candidate(*element);
            if (candidate && candidate->kq && (candidate->kq->parameters.flags & NO_AUTO_INCREMENT))
                m_auto_increment = false;
            if (candidate && r < candidate->isp.rows.size() && !candidate->isp.rows[r].expected.empty())
            {
                // Setting the current row to r before load_row_address(r) defeats its stepping
                // test, which looks for r - 1. Each programmed row therefore gets its address sent
                // in full.
                m_current_row = static_cast<int>(r);
                build_row_image(candidate->isp.rows[r].expected.data(), *element);
                has_data = true;
            }
        }
        // A row without data is not pulsed: the shift buffer still holds the previous row's image.
        if (has_data)
        {
            // The image must go out before the address, because load_row_address reuses pdata and
            // would overwrite it. The pulse instruction comes last, and the wait then gives it its
            // length: 10 ms is 10000 microseconds.
            ok = shift_all() && load_row_address(r) && load(12);
            ok = wait(m_tprogram * 1000) && ok;
        }
        report_row(r, n);
        if (ok && stopped())
            ok = false;
    }
    // Restored before the comparison so that reading back can use the device's own address
    // stepping.
    m_auto_increment = true;
    ok = ok && compare_rows(position);
    ok = unlock(static_cast<unsigned>(position)) && ok;
    if (!ok)
        close_devices(true);
    m_program_ok = ok;
    // Only devices whose rows also compared equal are marked; end writes the program-done column
    // to these alone.
    if (ok)
        m_programmed[static_cast<std::size_t>(position)] = true;
    return ok ? 1 : 0;
}

bool PGME_KQ1_ALGORITHM::program_verify(int position)
{
    pgme_post_message(IPGME_PERFORMING_VERIFY, "");
    if (!lock(static_cast<unsigned>(position)))
        return false;
    // The selection is not set here: whatever was active before the call is compared.
    bool ok = compare_rows(position);
    ok = unlock(static_cast<unsigned>(position)) && ok;
    if (!ok)
        close_devices(true);
    return ok;
}

bool PGME_KQ1_ALGORITHM::fill_table(std::vector<std::uint32_t>& table, const PGM_CHAIN_ELEMENT& element,
                                    bool done_columns, const char* operation)
{
    const PGMIO_PCF_FILE_INFO* candidate = current_candidate(element);
    if (candidate == nullptr)
        return false;
    const unsigned row = done_columns ? 0 : 1;
    for (const PGMIO_PCF_WORD_LINE& line : done_columns ? candidate->isp.done_columns : candidate->isp.security_lines)
    {
        // A line must belong to the row being written, fit the table and carry enough words and
        // mask entries. One bad line fails the device with a message. Words that no line covers
        // keep the caller's value, so callers pass a zeroed table.
        if (line.row != row || std::size_t{line.first_word} + line.word_count > TABLE_WORDS ||
            line.words.size() < line.word_count || line.mask.size() < line.word_count)
        {
            pgme_post_message(EPGME_OPERATION_FAILED_FOR_DEVICE, operation, element.get_position() + 1);
            return false;
        }
        for (unsigned k = 0; k < line.word_count; ++k)
            table[line.first_word + k] = line.words[k];
    }
    return true;
}

bool PGME_KQ1_ALGORITHM::check_program_done(int position)
{
    size_captures(false);
    // Row 0 never meets the stepping condition, so its address is sent in full whatever row was
    // read before.
    bool ok = load_row_address(0) && load(m_read_instruction) && read_all();
    for (PGM_CHAIN_ELEMENT* element : *device_chain())
    {
        if (!ok || !is_active(element))
            continue;
        const PGMIO_PCF_FILE_INFO* candidate = current_candidate(*element);
        std::vector<std::uint32_t> expected(TABLE_WORDS, 0), mask(TABLE_WORDS, 0), decoded(TABLE_WORDS, 0);
        for (const PGMIO_PCF_WORD_LINE& column : candidate->isp.done_columns)
        {
            if (column.row != 0 || std::size_t{column.first_word} + column.word_count > TABLE_WORDS ||
                column.words.size() < column.word_count || column.mask.size() < column.word_count)
            {
                pgme_post_message(EPGME_OPERATION_FAILED_FOR_DEVICE, "Verify", element->get_position() + 1);
                return false;
            }
            for (unsigned k = 0; k < column.word_count; ++k)
            {
                expected[column.first_word + k] = column.words[k];
                // A bit set in the column's mask is ignored, so the mask is inverted for the
                // comparison: 0xFFFFFFFE leaves only bit 0 to be checked. Words outside all
                // columns have mask 0 and are not compared.
                mask[column.first_word + k] = ~column.mask[k];
            }
        }
        decode_row_image(decoded.data(), *element);
        for (unsigned w = 0; w < TABLE_WORDS && ok; ++w)
            if ((decoded[w] ^ expected[w]) & mask[w])
            {
                pgme_post_message(EPGME_DEVICE_VERIFY_ERROR, element->get_position() + 1);
                ok = false;
            }
    }
    (void)position;
    return ok;
}

unsigned PGME_KQ1_ALGORITHM::verify(int position)
{
    reset_progress();
    const bool locked = lock(static_cast<unsigned>(position));
    set_active_device(position, PGM_OP_VERIFY);
    pgme_post_message(IPGME_PERFORMING_VERIFY_ON_DEVICE, "", position + 1);
    // Row 0 is checked after the data rows because compare_rows starts at row 2 and does not see
    // the program-done column.
    bool ok = locked && compare_rows(position) && check_program_done(position);
    ok = unlock(static_cast<unsigned>(position)) && ok;
    if (!ok)
        close_devices(true);
    return ok ? 1 : 0;
}

void PGME_KQ1_ALGORITHM::hand_examined_rows(PGM_CHAIN_ELEMENT& element)
{
    PGMIO_PCF_INFO* pcf = element.get_pcf_info();
    if (pcf->get_current_index() >= pcf->entries.size())
        return;
    // The captured data replaces the expected data in the candidate itself, so a later comparison
    // would be made against what the device held. Rows without expected data stay as they are.
    for (PGMIO_PCF_ROW& row : pcf->entries[pcf->get_current_index()].isp.rows)
        if (!row.expected.empty() && row.captured.size() >= row.word_count && row.expected.size() >= row.word_count)
            std::copy(row.captured.begin(), row.captured.begin() + row.word_count, row.expected.edit().begin());
    std::uint64_t bits = 0;
    MEM_BYTES image = pcf->svf_update_tree(pcf->get_current_index(), bits);
    auto bitfield = std::make_unique<PGMIO_BITFIELD>("Programmer");
    bitfield->primary().bytes = std::move(image);
    bitfield->primary().n_bits = bits;
    // release gives up ownership: the element receives the raw pointer and this function no longer
    // frees it.
    element.set_bitfield(bitfield.release());
}

unsigned PGME_KQ1_ALGORITHM::exam(int position)
{
    reset_progress();
    const bool locked = lock(static_cast<unsigned>(position));
    set_active_device(position, PGM_OP_EXAMINE);
    pgme_post_message(IPGME_PERFORMING_EXAMINE_ON_DEVICE, position + 1);
    bool ok = locked && read_back_rows(position);
    if (ok)
        for (PGM_CHAIN_ELEMENT* element : *device_chain())
        {
            // With a single position, the other elements are passed over. A remaining element that
            // is not active is reported as an internal error, since its rows were never read.
            if (position != DEFAULT_STATE && element->get_position() != static_cast<unsigned>(position))
                continue;
            if (!is_active(element))
                pgme_internal_error(KQ1_ALGORITHM_SOURCE, "not a active device", __LINE__);
            hand_examined_rows(*element);
        }
    ok = unlock(static_cast<unsigned>(position)) && ok;
    if (!ok)
        close_devices(true);
    return ok ? 1 : 0;
}

unsigned PGME_KQ1_ALGORITHM::secure(int position)
{
    std::vector<std::uint32_t> table(TABLE_WORDS, 0);
    set_active_device(position, PGM_OP_SECURE);
    pgme_debug_print(2, "%s", safe_format("secure for device %d", position + 1).c_str());
    const bool locked = lock(static_cast<unsigned>(position));
    bool ok = locked;
    if (ok)
        load(15);
    for (PGM_CHAIN_ELEMENT* element : *device_chain())
        if (ok && is_active(element))
        {
            ok = fill_table(table, *element, false, "Secure");
            if (ok)
                build_row_image(table.data(), *element);
        }
    // As in program, the image is shifted before the address takes over pdata. Security data goes
    // to row 1, and fill_table rejects lines for another row.
    ok = ok && shift_all() && load_row_address(1);
    // The stepping shortcut needs a current row above 1, so the next row access sends its address
    // in full.
    m_current_row = 1;
    ok = ok && load(12);
    ok = wait(m_tprogram * 1000) && ok;
    ok = unlock(static_cast<unsigned>(position)) && ok;
    if (!ok)
        close_devices(true);
    return ok ? 1 : 0;
}

bool PGME_KQ1_ALGORITHM::open_and_lock(int device_index, bool& ok)
{
    // Reports two things: the return value is false only when the lock was refused, in which case
    // the devices are already closed, while ok tells whether a device could be opened. Callers go
    // on to leave_isp even with ok false, so that the lock and the handles are released there.
    set_active_device(device_index, KQ1_ALL);
    std::vector<int> codes;
    for (PGM_CHAIN_ELEMENT* element : *device_chain())
        if (is_active(element))
        {
            codes = pgme_instruction_codes(*element);
            break;
        }
    // On a high-speed link the handles stay open between elements, so they are reused if there are
    // any; otherwise the devices are opened anew.
    const bool keep_open = m_programmer != nullptr && (m_programmer->get_hwl_features() & HWL_FEATURE_HIGH_SPEED) != 0;
    ok = true;
    if (!keep_open || first_open_handle() == nullptr)
        ok = open_devices(codes.data(), static_cast<unsigned>(codes.size()));
    HWL_OPEN* first = first_open_handle();
    if (ok && first != nullptr && !pgme_lock_handle(first, HWL_PACK_SINGLE, m_locked))
    {
        set_active_device(device_index, KQ1_ALL);
        wait(ISP_WAIT_US);
        close_devices(true);
        return false;
    }
    ok = ok && first != nullptr;
    return true;
}

bool PGME_KQ1_ALGORITHM::leave_isp(int device_index, bool ok)
{
    set_active_device(device_index, KQ1_ALL);
    if (ok)
    {
        ok = load(7);
        // An exit that did not go through (or was not tried) is tried once more by the failed
        // run's release.
        m_isp_entered = !ok;
        ok = wait(ISP_WAIT_US) && ok;
    }
    ok = unlock(0) && ok;
    // Closing is done before the results are combined, so it also happens when the exit or the
    // unlock failed.
    const bool closed = close_devices(true);
    return closed && ok;
}

bool PGME_KQ1_ALGORITHM::exit_isp()
{
    // Without a pending ISP entry there is nothing to leave and only the handles are closed.
    // Otherwise all served devices are reopened if needed and taken out together.
    if (!m_isp_entered)
        return close_devices(true);
    bool ok = true;
    return open_and_lock(DEFAULT_STATE, ok) && leave_isp(DEFAULT_STATE, ok);
}

bool PGME_KQ1_ALGORITHM::end(int device_index)
{
    std::vector<std::uint32_t> table(TABLE_WORDS, 0);
    bool ok = true;
    if (!open_and_lock(device_index, ok))
        return false;

    // The program-done column goes only to the devices programmed in this run, on the candidate each
    // matched (closing the devices between elements set the tree index back).
    bool any_programmed = false;
    unsigned pulse_ms = 0;
    for (PGM_CHAIN_ELEMENT* element : *device_chain())
    {
        const std::size_t position = element->get_position();
        const bool programmed = is_active(element) && position < m_programmed.size() && m_programmed[position];
        // From here to leave_isp only devices programmed in this run are active, so shift_all
        // gives the others a single zero bit and no done column.
        m_op_mask[position].set_active(programmed);
        if (!programmed)
            continue;
        // An unmatched position holds -1, which is raised to 0 so that the index stays valid as an
        // unsigned number.
        element->get_pcf_info()->set_current_index(static_cast<unsigned>(std::max(m_matched[position], 0)));
        any_programmed = true;
        // The devices are pulsed together and share one wait, so the longest time counts: with 10
        // ms and 26 ms, both get 26 ms.
        pulse_ms = std::max(pulse_ms, m_pulse_ms[position]);
    }
    if (ok && any_programmed)
    {
        ok = load(15);
        for (PGM_CHAIN_ELEMENT* element : *device_chain())
            if (ok && is_active(element))
            {
                // The table is cleared for each device; otherwise words written for the previous
                // one would reach this device's image wherever its own columns leave gaps.
                std::fill(table.begin(), table.end(), 0);
                ok = fill_table(table, *element, true, "Program");
                if (ok)
                    build_row_image(table.data(), *element);
            }
        ok = ok && shift_all() && load_row_address(0) && load(12);
        ok = wait(pulse_ms * 1000) && ok;
    }
    // Called whether or not the done column went through. It selects the requested devices again,
    // including those not programmed, and tries the exit only if all went well so far.
    return leave_isp(device_index, ok);
}
