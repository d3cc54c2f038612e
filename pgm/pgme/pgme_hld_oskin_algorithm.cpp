/*
 * Drives a JTAG chain with two kinds of configuration device: classic ones that take an
 * instruction straight into their instruction register, and flash-CPLD-based ones that take it as
 * data through a bridge. init opens the chain, sorts positions by IDCODE and checks files and
 * silicon IDs; run_passes then handles one kind per pass through erase, blank-check, program,
 * examine, verify and end. Stages first set the active flags, and the scan helpers move bits
 * through the pdata and vdata buffers of active elements. The kind flags, silicon IDs, current
 * instruction and ISP state carry over between calls, so init must come first.
 */
#include "pgm/pgme/pgme_hld_oskin_algorithm.h"

#include "h/pgm_safe_format.h"
#include "pgm/pgme/pgme_engine.h"
#include "pgm/pgme/pgme_messages.h"
#include "pgm/pgme/pgme_oskin_algorithm.h"
#include "pgm/pgme/pgme_config_data.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/proglib/proglib_bits.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/proglib/proglib_oskin_constants.h"

#include <algorithm>
#include <cstring>
#include <memory>

using namespace pgme_msg;
using namespace pgme_config_data;

namespace
{
constexpr const char* HLD_OSKIN_ALGORITHM_SOURCE = "pgm/pgme/pgme_hld_oskin_algorithm";
constexpr const char* CONFIG_DEVICE_CLIENT_NAME = "Pellwin Configuration Device Programmer";

// The one instruction-table entry of its own (the family's others are pgme_oskin's).
constexpr int INSTR_ERASE_PRESTEP = 43;

// Fixed codes: the logic's IDCODE, the flash CPLD's own IDCODE and the bridge.
constexpr unsigned CODE_LOGIC_IDCODE = 0x059;
constexpr unsigned CODE_OWN_IDCODE = 0x006;
// After CODE_BRIDGE_IR a data scan carries an instruction for the logic behind the bridge; after
// CODE_BRIDGE_DR data scans reach the register which that instruction selected.
constexpr unsigned CODE_BRIDGE_IR = 0x00E;
constexpr unsigned CODE_BRIDGE_DR = 0x00C;
// The bit just above the ten instruction bits, so or-ing it in leaves the code intact: 0x059 goes
// out as 0x459 in an eleven-bit scan.
constexpr unsigned BRIDGE_SELECT = 0x400;
constexpr unsigned HLD_INSTRUCTION_BITS = 10;
constexpr unsigned BRIDGE_INSTRUCTION_BITS = 11;

// A classic part answers with this value directly. A flash-CPLD part has to show HLD_IDCODE under
// its own code and then this same value through the bridge.
constexpr std::uint32_t CLASSIC_IDCODE = 0x0100A0DD;
constexpr std::uint32_t HLD_IDCODE = 0x020A40DD;
// The sixteen four-bit captures of confirm_hub packed into two words, lowest nibble first.
constexpr std::uint32_t HUB_WORD_A = 0x08086E0A;
constexpr std::uint32_t HUB_WORD_B = 0x03806E00;

constexpr unsigned HLD_MODE_BITS = 2;
constexpr unsigned HLD_ADDRESS_BITS = 23;
constexpr unsigned HLD_WORD_BITS = 16;
// Two status bits below the sixteen bits of a word; bit 1 is the accept bit and the data start at
// bit 2.
constexpr unsigned HLD_READ_BITS = 18;
constexpr unsigned HLD_STATUS_POLLS = 100;
constexpr unsigned IDLE_AFTER_INSTRUCTION = 16;
// Cleared, not set, to mark the device done: done_word turns 0xFFFF into 0xDFFF.
constexpr std::uint16_t HLD_DONE_BIT = 1u << 13;
// Two operations, 128 and 1, which the error texts below call program and erase. An element that
// asks for either one keeps a non-zero mask in the erase stage.
constexpr unsigned HLD_ERASE_STAGE = 129;

std::string hld_hex8(std::uint32_t value)
{
    return safe_format("%08X", value);
}

// Sizes the buffer to exactly `count` bits. The size matters as much as the value: shift_chain
// treats a non-empty pdata as the element's share of the scan and an empty one as padding.
void set_bits(PGM_BIT_ARRAY& bits, unsigned count, std::uint32_t value)
{
    bits.resize(count);
    bits.set_data_in_dword(0, count, value);
}

// Takes ownership of the message, so it is freed even if posting throws.
void post_display(MSG_I* message)
{
    std::unique_ptr<MSG_I> owned(message);
    owned->post();
}
} // namespace

PGME_HLD_OSKIN_ALGORITHM::PGME_HLD_OSKIN_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* jtag_chain,
                                                   HWL_CHAIN* hwl_chain)
    : PGME_JTAG_ALGORITHM(programmer, jtag_chain, hwl_chain, "HALDEN OSKIN",
                          "JTAG ISP multi-device OSKIN/HALDEN OSKIN programming algorithm", "1.0", false)
{
    set_family(pgme_oskin::FAMILY);
    // This call must ask for all kinds: the kind filter reads m_hld_oskin, which is still empty
    // here, and would end in an internal error.
    set_active_device(DEFAULT_STATE, DEFAULT_STATE, true);
    const std::size_t n = device_chain() ? device_chain()->size() : 0;
    // One entry per chain position. Zero means classic, which holds until check_idcode proves the
    // other kind.
    m_hld_oskin.assign(n, 0);
    m_finished.assign(n, 0);
}

PGME_HLD_OSKIN_ALGORITHM::~PGME_HLD_OSKIN_ALGORITHM() = default;

// ---- Flags -------------------------------------------------------------------------------------

bool PGME_HLD_OSKIN_ALGORITHM::set_active_device(int device_index, unsigned op_mask, bool all_kinds)
{
    // Works in two steps: the flags are rewritten from scope and operations, then, unless
    // all_kinds is set, positions of the kind that is not this pass's are switched off again.
    // Stages call it before each page or block to bring back elements that leave_stage or the
    // erase loop had switched off.
    int active = 0;
    for (PGM_CHAIN_ELEMENT* element : *device_chain())
    {
        const unsigned position = element->get_position();
        if (position >= m_op_mask.size())
            continue;
        PGME_ALG_OP_MASK& flags = m_op_mask[position];
        if (!serves_family_of(element->get_device()))
        {
            // A device of another family must not keep flags from an earlier call, or the scans
            // would address it.
            flags.clear();
            continue;
        }
        const unsigned element_mask = element->get_operation_mask();
        if (element_mask == 0)
            continue;
        // DEFAULT_STATE takes in the whole chain; an index of 2 takes in position 2 alone, and the
        // flags of the others are written as out of scope.
        const bool in_scope = device_index == DEFAULT_STATE || device_index == static_cast<int>(position);
        pgme_write_op_flags(flags, in_scope, op_mask & element_mask);
        if (flags.active())
            ++active;
    }
    m_current_device = device_index;

    // Keeps one kind per pass. With three active positions of which one is flash-CPLD-based, the
    // first pass is left with two and the second with one.
    if (!all_kinds && active > 0)
    {
        if (m_hld_oskin.size() < m_op_mask.size())
            pgme_internal_error(HLD_OSKIN_ALGORITHM_SOURCE, "m_hld_oskin != NULL", __LINE__);
        for (std::size_t position = 0; position < m_op_mask.size(); ++position)
            if (m_op_mask[position].active() && (m_hld_oskin[position] != 0) != m_hld_pass)
            {
                m_op_mask[position].set_active(false);
                --active;
            }
    }
    if (active < 0)
        pgme_internal_error(HLD_OSKIN_ALGORITHM_SOURCE, "int(m_n_active) >= 0", __LINE__);
    // The count has to match the flags, because stages return it as the number of devices done.
    m_n_active = static_cast<unsigned>(active);
    return m_n_active != 0;
}

// Takes an element out of the stage once its data end before the current page. set_active_device
// brings it back for the next page, so it is switched off again each time, but m_finished lets it
// ask for a new set-up just once.
void PGME_HLD_OSKIN_ALGORITHM::leave_stage(PGM_CHAIN_ELEMENT* element, bool& need_setup)
{
    const unsigned position = element->get_position();
    m_op_mask[position].set_active(false);
    if (!m_finished[position])
    {
        m_finished[position] = 1;
        need_setup = true;
    }
}

// ---- Chain shifter -----------------------------------------------------------------------------

void PGME_HLD_OSKIN_ALGORITHM::clear_shift_data()
{
    // Buffers survive a scan. Without this clearing, an element would send or capture its old bits
    // again, or its stale sizes would trip the checks in shift_chain.
    for (PGM_CHAIN_ELEMENT* element : *m_device_chain)
    {
        element->pdata.clear();
        element->vdata.clear();
        element->mdata.clear();
    }
}

// Makes one scan of the whole chain, instruction or data register. An element with pdata writes,
// one with vdata captures, and the others are padded as bypassed. An instruction scan needs at
// least one pdata, a data scan a pdata or a vdata. Captured bits replace the contents of vdata; a
// cable error is reported and gives false.
bool PGME_HLD_OSKIN_ALGORITHM::shift_chain(bool ir, unsigned idle_clocks)
{
    const std::vector<PGM_CHAIN_ELEMENT*>& chain = *m_device_chain;
    // A bypassed element takes its whole BYPASS code in an instruction scan but is a single bit
    // long in a data scan.
    const auto padding = [ir](const PGM_CHAIN_ELEMENT* element) {
        return ir ? element->instr(PGM_INSTR_BYPASS).get_size() : std::size_t{1};
    };
    // The hidden TAPs at a place among the elements: BYPASS, all ones or one bit each.
    const auto hidden = [this, ir](std::size_t place) -> std::size_t {
        const PGMIO_HIDDEN_TAPS::PLACE tap = m_hidden_taps.at(place);
        return ir ? tap.ir_bits : tap.taps;
    };
    const PGMIO_HIDDEN_TAPS::PLACE every = m_hidden_taps.between(0, m_hidden_taps.places.size());
    const std::size_t hidden_bits = ir ? every.ir_bits : every.taps;
    // Hidden TAPs count in both totals. A data scan that writes 16 bits to one of three elements,
    // with no hidden TAP, is 16 + 1 + 1 = 18 bits long.
    std::size_t write_bits = hidden_bits, read_bits = hidden_bits;
    bool writes = false, reads = false;
    for (const PGM_CHAIN_ELEMENT* element : chain)
    {
        write_bits += element->pdata.is_empty() ? padding(element) : element->pdata.get_size();
        read_bits += element->vdata.is_empty() ? padding(element) : element->vdata.get_size();
        writes = writes || !element->pdata.is_empty();
        reads = reads || !element->vdata.is_empty();
    }
    if (!ir && !writes && !reads)
        pgme_internal_error(HLD_OSKIN_ALGORITHM_SOURCE, "program | read", __LINE__);
    if (ir && !writes)
        pgme_internal_error(HLD_OSKIN_ALGORITHM_SOURCE, "program", __LINE__);
    // Writing and capturing share one shift, so an element's captured bits lie where its written
    // bits went. Unequal sizes would displace the bits of the elements that follow in the stream.
    if (writes && reads)
    {
        if (write_bits != read_bits)
            pgme_internal_error(HLD_OSKIN_ALGORITHM_SOURCE, "program_total_bit == read_total_bit", __LINE__);
        for (const PGM_CHAIN_ELEMENT* element : chain)
            if (element->pdata.get_size() != element->vdata.get_size())
                pgme_internal_error(HLD_OSKIN_ALGORITHM_SOURCE,
                                    "element->pdata().n_bits() == element->vdata().n_bits()", __LINE__);
    }

    // The last element's bits go first; BYPASS is all ones, an idle data register one 0 bit.
    std::vector<std::uint8_t> stream((write_bits + 7) / 8, ir ? 0xFF : 0x00);
    // The stream starts with the TAPs hidden behind the last element, since the first bit shifted
    // in travels furthest.
    std::size_t offset = hidden(chain.size());
    // Walks from the last element to the first. With two ten-bit codes and no hidden TAPs, the
    // last element's code takes bits 0 to 9 and the first element's bits 10 to 19.
    for (std::size_t place = chain.size(); place-- > 0;)
    {
        const PGM_CHAIN_ELEMENT* element = chain[place];
        if (element->pdata.is_empty())
        {
            // Just moves on: the fill value of the stream already is the right padding.
            offset += padding(element) + hidden(place);
            continue;
        }
        pgm_bits_copy(stream.data(), offset, element->pdata.get_data(), 0, element->pdata.get_size());
        offset += element->pdata.get_size() + hidden(place);
    }

    // When the scan does both, the checks above have made the two lengths equal, so either would
    // do.
    const std::size_t length = reads ? read_bits : write_bits;
    std::vector<std::uint8_t> captured((length + 7) / 8, 0);
    int error;
    if (ir)
        error = hwl_access_ir(handle(), static_cast<unsigned>(length), stream.data(), captured.data(), 0);
    else
        error = hwl_access_dr(handle(), static_cast<unsigned>(length), 16, 0,
                              writes ? static_cast<unsigned>(write_bits) : 0, writes ? stream.data() : nullptr, 0,
                              reads ? static_cast<unsigned>(read_bits) : 0, reads ? captured.data() : nullptr);
    if (error != 0)
    {
        report_hwl_error(error);
        return false;
    }

    // Has to repeat the walk of the write loop step for step, or captured bits would land in the
    // wrong element.
    offset = hidden(chain.size());
    for (std::size_t place = chain.size(); place-- > 0;)
    {
        PGM_CHAIN_ELEMENT* element = chain[place];
        if (element->vdata.is_empty())
        {
            offset += padding(element) + hidden(place);
            continue;
        }
        pgm_bits_copy(element->vdata.get_data(), 0, captured.data(), offset, element->vdata.get_size());
        offset += element->vdata.get_size() + hidden(place);
    }

    // The captures are already in vdata at this point, so a failure here spoils the result but not
    // the data.
    if (idle_clocks != 0)
    {
        error = hwl_run_test_idle(handle(), idle_clocks);
        if (error != 0)
        {
            report_hwl_error(error);
            return false;
        }
    }
    return true;
}

// Gives one instruction to all active elements although the kinds take it by different routes.
// Flash-CPLD-based ones need three scans: the bridge code, the instruction as eleven data bits,
// then the code that opens the data path. Classic ones take the instruction itself in that last
// scan, so both kinds end up ready for the same data scan.
bool PGME_HLD_OSKIN_ALGORITHM::load_instruction(int instruction, int idle)
{
    // check_idcode must have found a device first, since these flags and m_hld_oskin decide the
    // route.
    if (!m_chain_got_oskin && !m_chain_got_hld_oskin)
        pgme_internal_error(HLD_OSKIN_ALGORITHM_SOURCE, "m_chain_got_oskin | m_chain_got_hld_oskin", __LINE__);
    const auto code_of = [instruction](const PGM_CHAIN_ELEMENT* element) {
        const PGM_BIT_ARRAY& code = element->instr(instruction);
        if (code.get_size() != HLD_INSTRUCTION_BITS)
            pgme_internal_error(HLD_OSKIN_ALGORITHM_SOURCE, "element->instr(instr)->n_bits() == 10", __LINE__);
        return code.get_data_in_dword(0, HLD_INSTRUCTION_BITS);
    };
    const std::vector<PGM_CHAIN_ELEMENT*> active = active_elements();
    const auto is_hld = [this](const PGM_CHAIN_ELEMENT* element) { return m_hld_oskin[element->get_position()] != 0; };

    bool ok = true;
    clear_shift_data();
    if (m_chain_got_hld_oskin && std::any_of(active.begin(), active.end(), is_hld))
    {
        // The bridge first takes the instruction as data under its instruction register.
        for (PGM_CHAIN_ELEMENT* element : active)
            if (is_hld(element))
                set_bits(element->pdata, HLD_INSTRUCTION_BITS, CODE_BRIDGE_IR);
        ok = shift_chain(true, 0);
        if (ok)
        {
            for (PGM_CHAIN_ELEMENT* element : active)
                if (is_hld(element))
                    set_bits(element->pdata, BRIDGE_INSTRUCTION_BITS, code_of(element) | BRIDGE_SELECT);
            // The idle clocks belong after the scan that completes the instruction: this data scan
            // for the bridge, the instruction scan below for classic parts.
            ok = shift_chain(false, idle == 1 ? IDLE_AFTER_INSTRUCTION : 0);
        }
    }
    if (ok)
    {
        clear_shift_data();
        bool classic = false;
        for (PGM_CHAIN_ELEMENT* element : active)
        {
            const bool hld = is_hld(element);
            set_bits(element->pdata, HLD_INSTRUCTION_BITS, hld ? CODE_BRIDGE_DR : code_of(element));
            classic = classic || !hld;
        }
        ok = shift_chain(true, idle == 1 && classic ? IDLE_AFTER_INSTRUCTION : 0);
    }
    // Recorded even after a failed scan. poll takes its scan width from it, and poll_status and
    // recycle_isp use it to recognise a block erase.
    m_current_instruction = instruction;
    return ok;
}

// Runs a series of equal data scans as one TMS sequence, so a whole page costs a single call to
// the cable. captures[k] gets the bits of scan k and is left alone when the call fails.
bool PGME_HLD_OSKIN_ALGORITHM::scan_raw(unsigned bits, unsigned scans,
                                        std::vector<std::vector<std::uint8_t>>& captures)
{
    // Per scan: Run-Test/Idle to Select-DR, Capture, `bits` shifts (the last leaves Shift-DR),
    // Update and back to Run-Test/Idle.
    const std::size_t per_scan = std::size_t{bits} + 5;
    // With 18 bits a scan takes 23 clocks, so two scans make 46 clocks in 6 bytes.
    const std::size_t total = per_scan * scans;
    std::vector<std::uint8_t> tms((total + 7) / 8, 0);
    std::vector<std::uint8_t> tdo((total + 7) / 8, 0);
    for (std::size_t k = 0; k < scans; ++k)
    {
        const std::size_t b = k * per_scan;
        // TMS is high on three clocks of a scan. For 18 bits these are clock 0, leaving
        // Run-Test/Idle, clock 20, which shifts the last bit and leaves Shift-DR, and clock 21,
        // going to Update-DR; clock 22 returns to Run-Test/Idle with TMS low.
        for (std::size_t clock : {b, b + bits + 2, b + bits + 3})
            tms[clock / 8] = static_cast<std::uint8_t>(tms[clock / 8] | (1u << (clock % 8)));
    }
    if (hwl_any_sequence(handle(), static_cast<unsigned>(total), nullptr, tms.data(), tdo.data()) != 0)
        return false;
    captures.assign(scans, std::vector<std::uint8_t>((bits + 7) / 8, 0));
    // Clocks 0 to 2 lead through Select-DR and Capture-DR into Shift-DR, so the first data bit
    // comes with clock 3.
    for (std::size_t k = 0; k < scans; ++k)
        pgm_bits_copy(captures[k].data(), 0, tdo.data(), k * per_scan + 3, bits);
    return true;
}

// Reads the next PAGE_WORDS words of the active elements in step. The caller must have set the
// address and loaded the read instruction; no address is sent here, one scan simply yields the
// word after the last. `pages` needs a full page for each active position, and the pages of
// inactive positions keep their old contents.
bool PGME_HLD_OSKIN_ALGORITHM::read_page(std::vector<std::vector<std::uint16_t>>& pages)
{
    clear_shift_data();
    unsigned width = 0;
    for (PGM_CHAIN_ELEMENT* element : *m_device_chain)
    {
        if (is_active(element))
            element->vdata.resize(HLD_READ_BITS);
        // An active element adds 18 bits, a bypassed one 1: active, bypassed, active makes 37.
        width += is_active(element) ? HLD_READ_BITS : 1;
    }
    width += m_hidden_taps.between(0, m_hidden_taps.places.size()).taps;
    std::vector<std::vector<std::uint8_t>> captures;
    if (!scan_raw(width, PAGE_WORDS, captures))
        return false;
    // Where each active element's word lies in a capture (the last element's bits come first), the
    // same for every word of the page.
    struct WORD_AT
    {
        std::size_t position;
        std::size_t bit;
    };
    std::vector<WORD_AT> words;
    const std::vector<PGM_CHAIN_ELEMENT*>& chain = *m_device_chain;
    std::size_t offset = m_hidden_taps.at(chain.size()).taps;
    for (std::size_t place = chain.size(); place-- > 0;)
    {
        const bool active = is_active(chain[place]);
        // The word starts after the two status bits. With the first and last of three elements
        // active and no hidden TAPs, the last one's word is at bit 2 and the first one's at 18 + 1
        // + 2 = 21.
        if (active)
            words.push_back({chain[place]->get_position(), offset + 2});
        offset += (active ? HLD_READ_BITS : 1) + m_hidden_taps.at(place).taps;
    }
    for (unsigned s = 0; s < PAGE_WORDS; ++s)
        for (const WORD_AT& word : words)
            pages[word.position][s] = static_cast<std::uint16_t>(pgm_bits_load(captures[s].data(), word.bit, 16));
    return true;
}

// The instruction scan selects the register, and the data scan then reads 32 bits from it without
// writing.
bool PGME_HLD_OSKIN_ALGORITHM::read_idcode_with(PGM_CHAIN_ELEMENT* element, unsigned code, std::uint32_t& idcode)
{
    return scan_one(element, true, HLD_INSTRUCTION_BITS, code, 0, nullptr) && scan_one(element, false, 0, 0, 32, &idcode);
}

// Scans a single element while the others are bypassed, which holds only if the caller has emptied
// their buffers. Zero `bits` means nothing is written, zero `capture_bits` nothing captured; if
// both are given they must be equal, as shift_chain demands.
bool PGME_HLD_OSKIN_ALGORITHM::scan_one(PGM_CHAIN_ELEMENT* element, bool ir, unsigned bits, std::uint32_t value,
                                        unsigned capture_bits, std::uint32_t* captured)
{
    element->pdata.clear();
    element->vdata.clear();
    if (bits != 0)
        set_bits(element->pdata, bits, value);
    element->vdata.resize(capture_bits);
    if (!shift_chain(ir, 0))
        return false;
    if (captured)
        *captured = element->vdata.get_data_in_dword(0, capture_bits);
    return true;
}

// Sends the same value to all active elements. With `capture` the bits shifted out come back in a
// vdata of the same width, where callers look for the accept bit.
bool PGME_HLD_OSKIN_ALGORITHM::shift_active(unsigned bits, std::uint32_t value, bool capture, unsigned idle_clocks)
{
    clear_shift_data();
    for (PGM_CHAIN_ELEMENT* element : active_elements())
    {
        set_bits(element->pdata, bits, value);
        if (capture)
            element->vdata.resize(bits);
    }
    return shift_chain(false, idle_clocks);
}

// ---- ISP commands ------------------------------------------------------------------------------

bool PGME_HLD_OSKIN_ALGORITHM::enable_isp(unsigned mode, int)
{
    // Mode 3 needs just the instruction and two idle clocks. The other modes are shifted in as two
    // bits, and each active device must answer with bit 1 set.
    bool ok = load_instruction(pgme_oskin::INSTR_ENABLE_ISP, 0);
    // Set as soon as the instruction has gone in, even if the mode is then refused, so that the
    // failure clean-up knows there is an ISP mode to leave.
    m_isp_entered = m_isp_entered || ok;
    if (ok && mode == 3)
    {
        const int error = hwl_run_test_idle(handle(), 2);
        report_hwl_error(error);
        ok = error == 0;
    }
    else if (ok)
    {
        ok = shift_active(HLD_MODE_BITS, mode, true, 1);
        // The first refusal clears `ok`, so one message is posted however many devices refuse.
        for (PGM_CHAIN_ELEMENT* element : active_elements())
            if (ok && !element->vdata.get_bit(1))
            {
                pgme_post_message(EPGME_OPERATION_FAILED);
                ok = false;
            }
    }
    // The wait and the flush also run after a failure; their errors are reported but do not change
    // the result.
    report_hwl_error(hwl_delay(handle(), 1000));
    report_hwl_error(hwl_flush(handle()));
    return ok;
}

// Takes the active elements out of ISP, so callers must first bring back any that were switched
// off during a stage. It succeeds only if both the instruction and the flush do.
bool PGME_HLD_OSKIN_ALGORITHM::disable_isp(int)
{
    const bool ok = load_instruction(pgme_oskin::INSTR_DISABLE_ISP, 1);
    report_hwl_error(hwl_delay(handle(), 100000));
    const int error = hwl_flush(handle());
    if (error != 0)
    {
        report_hwl_error(error);
        return false;
    }
    // Stays set when the exit failed, which lets the clean-up try again.
    m_isp_entered = m_isp_entered && !ok;
    return ok;
}

// Activates both kinds, because a failure can come in either pass. Does nothing when the chain is
// not open or ISP was not entered.
void PGME_HLD_OSKIN_ALGORITHM::leave_isp_after_failure()
{
    if (m_chain_opened && m_isp_entered && set_active_device(DEFAULT_STATE, DEFAULT_STATE, true))
        disable_isp(DEFAULT_STATE);
}

// Sends a 23-bit word address, not a byte address, to all active elements and fails if one of them
// does not accept it. The address instruction stays loaded, so the caller must load the read or
// program instruction next.
bool PGME_HLD_OSKIN_ALGORITHM::set_address(std::uint32_t address, int)
{
    if (!load_instruction(pgme_oskin::INSTR_ADDRESS, 0) || !shift_active(HLD_ADDRESS_BITS, address, true, 1))
        return false;
    for (PGM_CHAIN_ELEMENT* element : active_elements())
        if (!element->vdata.get_bit(1))
        {
            pgme_post_message(EPGME_OPERATION_FAILED);
            return false;
        }
    return true;
}

// Sends the erase instruction with a block's word address but does not wait for a result.
bool PGME_HLD_OSKIN_ALGORITHM::program_setup_block(std::uint32_t address)
{
    const bool ok = load_instruction(pgme_oskin::INSTR_ERASE, 0) && shift_active(HLD_ADDRESS_BITS, address, true, 1);
    // Names PROGRAM although ERASE was the last one loaded, so that this step is not taken for a
    // running block erase, which would change the poll width and recycle ISP.
    m_current_instruction = pgme_oskin::INSTR_PROGRAM;
    return ok;
}

// Repeats a status scan until no active device is busy. The low two bits tell: 1 is busy, 2 is
// done, 0 and 3 are failures. A single failure ends the wait for all, and after HLD_STATUS_POLLS
// scans the answer is TIMED_OUT, which callers may judge differently from FAILED.
PGME_HLD_OSKIN_ALGORITHM::POLL PGME_HLD_OSKIN_ALGORITHM::poll(unsigned wait_us, int, bool idle_first)
{
    if (idle_first)
    {
        const int error = hwl_run_test_idle(handle(), 1);
        if (error != 0)
        {
            report_hwl_error(error);
            return POLL::FAILED;
        }
    }
    // The scan must be as wide as the register the current instruction selected: the 23-bit
    // address for an erase, a 16-bit word otherwise.
    const unsigned bits = m_current_instruction == pgme_oskin::INSTR_ERASE ? HLD_ADDRESS_BITS : HLD_WORD_BITS;
    clear_shift_data();
    const std::vector<PGM_CHAIN_ELEMENT*> active = active_elements();
    // Sized once before the loop, since shift_chain leaves the buffers in place for the next scan.
    for (PGM_CHAIN_ELEMENT* element : active)
        element->vdata.resize(bits);
    // Delays before each status scan: 6000000 gives 6, while 1500 and 400 give 0 and the scans
    // follow one another directly. The sum is made in 64 bits so that it cannot wrap.
    const unsigned delays = static_cast<unsigned>((std::uint64_t{wait_us} + 9) / 1000000);
    for (unsigned n = 0; n < HLD_STATUS_POLLS; ++n)
    {
        for (unsigned d = 0; d < delays; ++d)
            report_hwl_error(hwl_delay(handle(), 10000));
        if (!shift_chain(false, 0))
            return POLL::FAILED;
        bool busy = false;
        for (PGM_CHAIN_ELEMENT* element : active)
        {
            const std::uint32_t status = element->vdata.get_data_in_dword(0, 2);
            if (status == 0 || status == 3)
                return POLL::FAILED;
            // With one device done and another busy, all are scanned again.
            busy = busy || status == 1;
        }
        if (!busy)
            return POLL::DONE;
    }
    return POLL::TIMED_OUT;
}

// Leaves ISP and enters it again after a block erase, in the mode of the current pass. The result
// is that of the new entry.
bool PGME_HLD_OSKIN_ALGORITHM::recycle_isp(int device_index)
{
    if (m_current_instruction != pgme_oskin::INSTR_ERASE)
        pgme_internal_error(HLD_OSKIN_ALGORITHM_SOURCE, "m_current_instruction == ERASE", __LINE__);
    // Elements with no part in the last block were switched off; they are brought back so that all
    // devices leave and re-enter together.
    if (!set_active_device(device_index, HLD_ERASE_STAGE, false))
        pgme_internal_error(HLD_OSKIN_ALGORITHM_SOURCE,
                            "this->set_active_device(device_index, PGM_OP_PROGRAM | PGM_OP_ERASE)", __LINE__);
    disable_isp(device_index);
    const bool ok = enable_isp(m_hld_pass ? 2 : 1, device_index);
    // A new ISP entry calls for the pre-step again before the next erase in the flash-CPLD pass.
    m_erase_prestep = true;
    return ok;
}

// Here a time-out is a failure, unlike in program, which calls poll itself and tolerates it.
bool PGME_HLD_OSKIN_ALGORITHM::poll_status(unsigned wait_us, bool recycle, int device_index, bool idle_first)
{
    if (poll(wait_us, device_index, idle_first) != POLL::DONE)
        return false;
    // The flash-CPLD-based part leaves ISP after every erased block.
    if (recycle || (m_hld_pass && m_current_instruction == pgme_oskin::INSTR_ERASE))
        return recycle_isp(device_index);
    return true;
}

bool PGME_HLD_OSKIN_ALGORITHM::compare_pages(const std::vector<std::vector<std::uint8_t>>& read,
                                             const std::vector<std::vector<std::uint8_t>>& expected,
                                             std::size_t length, bool blank_check)
{
    return pgme_config_data::compare_pages(active_elements(), read, expected, length, blank_check);
}

// ---- Data of a device --------------------------------------------------------------------------

std::uint64_t PGME_HLD_OSKIN_ALGORITHM::get_data_bit_count() const
{
    // The longest active device sets the length of the stage loops; shorter ones drop out through
    // leave_stage. Must not be called with nothing active, as zero bits is an internal error.
    std::uint64_t bits = 0;
    for (PGM_CHAIN_ELEMENT* element : active_elements())
        bits = std::max(bits, device_bits(element));
    if (bits == 0 || bits % 8 != 0)
        pgme_internal_error(HLD_OSKIN_ALGORITHM_SOURCE, "(krn_bit_count > 0) && ((krn_bit_count % 8) == 0)", __LINE__);
    return bits;
}

// ---- The driver's passes ----------------------------------------------------------------------

bool PGME_HLD_OSKIN_ALGORITHM::run_passes()
{
    // The counted stages of a pass, in order, after the erase.
    using STAGE = unsigned (PGME_HLD_OSKIN_ALGORITHM::*)(int);
    struct COUNTED_STAGE
    {
        unsigned op_mask;
        STAGE run;
    };
    static constexpr COUNTED_STAGE stages[] = {
        {PGM_OP_BLANK_CHECK, &PGME_HLD_OSKIN_ALGORITHM::blank_check},
        {PGM_OP_PROGRAM, &PGME_HLD_OSKIN_ALGORITHM::program},
        {PGM_OP_EXAMINE, &PGME_HLD_OSKIN_ALGORITHM::exam},
        {PGM_OP_VERIFY, &PGME_HLD_OSKIN_ALGORITHM::verify},
    };
    // Classic parts come first, flash-CPLD-based ones second. In a pass without devices of its
    // kind set_active_device returns false for the stages, and end returns true.
    for (bool second : {false, true})
    {
        set_second_pass(second);
        if (set_active_device(DEFAULT_STATE, HLD_ERASE_STAGE, false) && !erase(DEFAULT_STATE))
            return false;
        for (const COUNTED_STAGE& stage : stages)
            if (set_active_device(DEFAULT_STATE, stage.op_mask, false))
            {
                // Taken before the stage runs, because the stage changes the flags. A count that
                // differs from it fails the whole run.
                const unsigned expected = active_count();
                if ((this->*stage.run)(DEFAULT_STATE) != expected)
                    return false;
            }
        if (!end(DEFAULT_STATE))
            return false;
    }
    return true;
}

// ---- Start -------------------------------------------------------------------------------------

bool PGME_HLD_OSKIN_ALGORITHM::open_chain()
{
    // The chain lock is held just long enough to read the hidden TAPs and open a handle on the
    // entire chain; from then on the lock on that handle protects the scans.
    int error = hwl_lock_chain(m_chain, 10000);
    if (error != 0)
    {
        report_hwl_error(error);
        return false;
    }
    if (m_open_ids.empty())
        m_open_ids.assign(1, nullptr);
    // The whole-chain scans pad over the TAPs the JTAG server hides, as it does for a device handle.
    if (!read_hidden_taps(m_device_chain->size(), m_hidden_taps))
    {
        // The lock was taken above, so this early return has to give it back.
        pgme_release_twice([this] { return hwl_unlock_chain(m_chain); });
        return false;
    }
    error = hwl_open_entire_device_chain(m_chain, &m_open_ids[0], 1, CONFIG_DEVICE_CLIENT_NAME);
    // Tried once more, as every release: a lock left held would keep every other program out.
    const int unlock_error = pgme_release_twice([this] { return hwl_unlock_chain(m_chain); });
    // If the open worked but the unlock did not, the handle is closed again, so failure here
    // leaves no handle behind. An open error takes precedence in the report.
    if (error != 0 || unlock_error != 0)
    {
        report_hwl_error(error != 0 ? error : unlock_error);
        if (error == 0)
            hwl_close_device(m_open_ids[0]);
        m_open_ids[0] = nullptr;
        return false;
    }
    error = hwl_lock(m_open_ids[0], 1000, HWL_PACK_SINGLE);
    if (error == 0)
    {
        // Five clocks with TMS high reset every TAP.
        const std::uint8_t tms = 0xFF;
        std::uint8_t tdo = 0;
        error = hwl_any_sequence(m_open_ids[0], 5, nullptr, &tms, &tdo);
    }
    // Set even when the lock or the reset failed: the handle is open, and release_chain closes it
    // only if this flag is set.
    m_chain_opened = true;
    if (error != 0)
    {
        report_hwl_error(error);
        return false;
    }
    return true;
}

// May be called more than once: the flag makes a second call do nothing. The lock goes before the
// handle it was taken on.
void PGME_HLD_OSKIN_ALGORITHM::release_chain()
{
    if (!m_chain_opened)
        return;
    hwl_unlock(m_open_ids[0]);
    hwl_close_device(m_open_ids[0]);
    m_open_ids[0] = nullptr;
    m_chain_opened = false;
}

// Checks the files before it touches the cable, so unsuitable data leave the devices alone. A
// failure after open_chain leaves the chain open for release_chain.
bool PGME_HLD_OSKIN_ALGORITHM::init(int device_index)
{
    set_active_device(device_index, static_cast<unsigned>(DEFAULT_STATE), true);
    if (!data_fit_devices(active_elements()) || !open_chain())
        return false;
    const unsigned n = num_operation_devices(static_cast<unsigned>(DEFAULT_STATE), false, false, DEFAULT_STATE);
    // The order counts: check_idcode sets the kind flags that the file check compares and that
    // load_instruction needs for the silicon ID. Both device counts must equal the number of
    // devices with operations.
    return check_idcode(device_index) == n && check_pof_compatibility(device_index) &&
           read_silicon_id(device_index) == n;
}

// Probes the elements one at a time, the rest bypassed. An answer other than the classic IDCODE
// leads to the flash CPLD's own IDCODE and then to confirm_hub. The first unknown device ends it
// with 0, which init sees as a wrong count.
unsigned PGME_HLD_OSKIN_ALGORITHM::check_idcode(int device_index)
{
    if (!set_active_device(device_index, static_cast<unsigned>(DEFAULT_STATE), true))
        return 0;
    unsigned count = 0;
    for (PGM_CHAIN_ELEMENT* element : active_elements())
    {
        // Messages count devices from 1, so position 0 is reported as device 1.
        const unsigned number = element->get_position() + 1;
        clear_shift_data();
        std::uint32_t idcode = 0;
        if (!read_idcode_with(element, CODE_LOGIC_IDCODE, idcode))
            return 0;
        if (idcode == CLASSIC_IDCODE)
        {
            m_chain_got_oskin = true;
            post_display(new_ipgme_display_idcode(number, hld_hex8(idcode)));
            ++count;
            continue;
        }
        if (!read_idcode_with(element, CODE_OWN_IDCODE, idcode))
            return 0;
        if (idcode != HLD_IDCODE)
        {
            pgme_post_message(EPGME_DEVICE_IDCODE_ERROR, number, hld_hex8(CLASSIC_IDCODE), hld_hex8(idcode));
            return 0;
        }
        if (!confirm_hub(element))
        {
            pgme_post_message(EPGME_DEVICE_DHUB_ERROR, number);
            return 0;
        }
        m_chain_got_hld_oskin = true;
        // From here on this flag decides which pass serves the position and which route its
        // instructions take.
        m_hld_oskin[element->get_position()] = 1;
        post_display(new_ipgme_display_idcode(number, hld_hex8(idcode)));
        ++count;
    }
    return count;
}

// Walks the bridge by hand with scan_one, because load_instruction goes by flags that are set only
// once this check has succeeded.
bool PGME_HLD_OSKIN_ALGORITHM::confirm_hub(PGM_CHAIN_ELEMENT* element)
{
    // The configuration-device logic behind the bridge answers with the classic part's IDCODE.
    std::uint32_t logic_idcode = 0;
    if (!scan_one(element, true, HLD_INSTRUCTION_BITS, CODE_BRIDGE_IR, 0, nullptr) ||
        !scan_one(element, false, BRIDGE_INSTRUCTION_BITS, CODE_LOGIC_IDCODE | BRIDGE_SELECT, 0, nullptr) ||
        !scan_one(element, true, HLD_INSTRUCTION_BITS, CODE_BRIDGE_DR, 0, nullptr) ||
        !scan_one(element, false, 0, 0, 32, &logic_idcode) || logic_idcode != CLASSIC_IDCODE)
        return false;
    // The debug hub's identification, four bits per capture.
    if (!scan_one(element, true, HLD_INSTRUCTION_BITS, CODE_BRIDGE_IR, 0, nullptr) ||
        !scan_one(element, false, 32, 0, 0, nullptr) ||
        !scan_one(element, true, HLD_INSTRUCTION_BITS, CODE_BRIDGE_DR, 0, nullptr))
        return false;
    // Two words of eight nibbles each.
    std::uint32_t words[2] = {0, 0};
    for (unsigned i = 0; i < 16; ++i)
    {
        std::uint32_t nibble = 0;
        if (!scan_one(element, false, 0, 0, 4, &nibble))
            return false;
        // Capture 0 fills bits 0 to 3 of the first word and capture 8 starts the second.
        // 0x08086E0A therefore arrives as A, 0, E, 6, 8, 0, 8, 0.
        words[i / 8] |= (nibble & 0xF) << (4 * (i % 8));
    }
    element->vdata.clear();
    return words[0] == HUB_WORD_A && words[1] == HUB_WORD_B;
}

// Compares the kind that the element's device name stands for with the kind found on the chain.
// Each direction of mismatch has its own setting that can let it pass; otherwise the first one is
// reported and stops the start. With no active element there is nothing to refuse.
bool PGME_HLD_OSKIN_ALGORITHM::check_pof_compatibility(int device_index)
{
    if (!set_active_device(device_index, static_cast<unsigned>(DEFAULT_STATE), true))
        return true;
    for (PGM_CHAIN_ELEMENT* element : active_elements())
    {
        const unsigned position = element->get_position();
        const bool file_for_hld = ZOZ_EZIICE_INDEX::is_hld_oskin_device(element->get_device()->get_name());
        const bool detected_hld = m_hld_oskin[position] != 0;
        if (file_for_hld == detected_hld)
            continue;
        if (detected_hld && cfg_is_on("PGM_ALLOW_OSKIN_POF_IN_KRNE", true))
            continue;
        if (!detected_hld && cfg_is_on("PGM_ALLOW_KRNE_POF_IN_OSKIN", false))
            continue;
        pgme_post_message(EPGME_DEVICE_SIID_ERROR, position + 1);
        return false;
    }
    return true;
}

// Builds a 16-bit ID from two reads, the high byte at address 0 and the low byte at address 1:
// 0x12 and 0x34 make 0x1234. Returns the number of devices with a known ID, or 0 on a failure, in
// which case ISP may still be entered.
unsigned PGME_HLD_OSKIN_ALGORITHM::read_silicon_id(int device_index)
{
    if (!set_active_device(device_index, static_cast<unsigned>(DEFAULT_STATE), true))
        return 0;
    std::vector<std::uint16_t> ids(device_chain()->size(), 0);
    if (!enable_isp(2, device_index))
        return 0;

    bool ok = true;
    for (std::uint32_t address = 0; address < 2 && ok; ++address)
    {
        // A refused address still reads: the accept bit then tells.
        if (set_address(address, device_index))
            ok = load_instruction(pgme_oskin::INSTR_SILICON_ID, 1);
        if (!ok)
            break;
        clear_shift_data();
        for (PGM_CHAIN_ELEMENT* element : active_elements())
            element->vdata.resize(HLD_READ_BITS);
        ok = shift_chain(false, 0);
        for (PGM_CHAIN_ELEMENT* element : active_elements())
        {
            if (!ok)
                break;
            if (!element->vdata.get_bit(1))
            {
                pgme_post_message(EPGME_DEVICE_SIID_ERROR, element->get_position() + 1);
                ok = false;
                break;
            }
            // The ID byte lies above the two status bits, in bits 2 to 9 of the capture.
            const std::uint16_t byte = static_cast<std::uint16_t>(element->vdata.get_data_in_dword(2, 8));
            ids[element->get_position()] |= static_cast<std::uint16_t>(address == 0 ? byte << 8 : byte);
        }
    }

    unsigned count = 0;
    for (PGM_CHAIN_ELEMENT* element : active_elements())
    {
        if (!ok)
            break;
        const unsigned position = element->get_position();
        if (known_silicon_id(element, ids[position]))
        {
            post_display(new_ipgme_display_siid(position + 1, safe_format("0x%X", ids[position])));
            ++count;
            continue;
        }
        pgme_debug_print(2, "%s", safe_format("Hld Oskin Silicon ID : 0x%.4X", ids[position]).c_str());
        pgme_post_message(EPGME_DEVICE_SIID_ERROR, position + 1);
        ok = false;
    }
    // Kept for layout_of, which erase and program_setup use to find each device's blocks.
    m_silicon_ids = ids;
    if (!ok)
        return 0;

    if (!set_active_device(device_index, static_cast<unsigned>(DEFAULT_STATE), true))
        pgme_internal_error(HLD_OSKIN_ALGORITHM_SOURCE,
                            "this->set_active_device(device_index, DEFAULT_STATE, true)", __LINE__);
    // Sent directly and not through disable_isp, so m_isp_entered stays set and a failure clean-up
    // soon after would send the exit once more.
    ok = load_instruction(pgme_oskin::INSTR_DISABLE_ISP, 1);
    report_hwl_error(hwl_delay(handle(), 100000));
    const int error = hwl_flush(handle());
    if (error != 0)
    {
        report_hwl_error(error);
        return 0;
    }
    return ok ? count : 0;
}

// ---- Erase and program -------------------------------------------------------------------------

bool PGME_HLD_OSKIN_ALGORITHM::erase(int device_index)
{
    // Erases block by block, all devices at once. Those with no need of a block sit it out, and
    // the others get their own address for it in one shared scan.
    set_percent_complete(0);
    m_erase_prestep = true;
    if (!set_active_device(device_index, HLD_ERASE_STAGE, false))
        return false;
    if (!enable_isp(m_hld_pass ? 2 : 1, device_index))
        return false;
    post_stage_start(HLD_ERASE_STAGE, device_index, "KRN(4|8|16)/KRNE(4|8|16)");

    const bool boot_blank = boot_area_blank(active_elements());
    const bool only_blocks_with_data = cfg_is_on("erase_blocks", false);
    const int block_count = largest_block_count(active_elements(), m_silicon_ids);

    // Can only go from true to false: it lasts while boot_blank holds and the addresses sent so
    // far lie below the boot area limit. While it holds, ISP is recycled after each erased block
    // in either pass.
    bool recycle = true;
    // Has no bound of its own but ends after the last block of the longest layout. With devices of
    // 8 and 32 blocks, the second keeps it going past block 7 and block 31 is the last.
    for (int block = 0;; ++block)
    {
        if (!set_active_device(device_index, HLD_ERASE_STAGE, false))
            pgme_internal_error(HLD_OSKIN_ALGORITHM_SOURCE,
                                "this->set_active_device(device_index, PGM_OP_PROGRAM | PGM_OP_ERASE)", __LINE__);
        bool last = true;
        bool needed = false;
        for (PGM_CHAIN_ELEMENT* element : active_elements())
        {
            const PGMIO_OSKIN_CONSTANTS& layout = layout_of(element, m_silicon_ids);
            if (block < layout.block_count - 1)
                last = false;
            // Comes after the check for the last block, so a device that skips this block still
            // keeps the loop running for its later ones.
            if (leaves_erase_turn(element, layout, block, only_blocks_with_data))
                m_op_mask[element->get_position()].set_active(false);
            else
                needed = true;
        }

        if (needed)
        {
            bool ok = load_instruction(pgme_oskin::INSTR_ERASE, 0);
            // Sends each active element the start of this block in its own layout. The pre-step
            // makes a second round necessary, and `trace` keeps the debug line and the update of
            // `recycle` to the first.
            const auto shift_addresses = [&](bool trace) {
                clear_shift_data();
                for (PGM_CHAIN_ELEMENT* element : active_elements())
                {
                    const PGMIO_OSKIN_CONSTANTS& layout = layout_of(element, m_silicon_ids);
                    const std::uint32_t address = layout.block_start(block);
                    set_bits(element->pdata, HLD_ADDRESS_BITS, address);
                    element->vdata.resize(HLD_ADDRESS_BITS);
                    if (trace)
                    {
                        pgme_debug_print(2, "%s", safe_format("Erase address: 0x%.8X", address).c_str());
                        recycle = recycle && boot_blank && address < layout.boot_area_limit;
                    }
                }
                return shift_chain(false, 3);
            };
            if (ok && !shift_addresses(true))
                return false;
            // After an ISP entry a flash-CPLD-based part gets the pre-step, then the erase
            // instruction and the addresses again. As poll_status recycles ISP after each block of
            // this pass, which sets the flag again, the next erased block gets it too.
            if (ok && m_hld_pass && m_erase_prestep)
            {
                ok = load_instruction(INSTR_ERASE_PRESTEP, 0) && shift_active(HLD_MODE_BITS, 1, true, 1) &&
                     load_instruction(pgme_oskin::INSTR_ERASE, 0) && shift_addresses(false);
                m_erase_prestep = false;
            }
            if (!ok || !poll_status(6000000, recycle, DEFAULT_STATE, true))
                return false;
        }
        // Measured against the largest block count: after block index 3 of 8 it shows 4 * 100 / 8
        // = 50.
        set_percent_complete(static_cast<unsigned>((block + 1) * 100 / block_count));
        if (user_stop())
            return false;
        if (last)
            break;
    }

    // The last block may have switched off shorter devices, which would otherwise miss the ISP
    // exit below.
    if (!set_active_device(device_index, HLD_ERASE_STAGE, false))
        pgme_internal_error(HLD_OSKIN_ALGORITHM_SOURCE,
                            "this->set_active_device(device_index, PGM_OP_PROGRAM | PGM_OP_ERASE)", __LINE__);
    const bool ok = disable_isp(device_index);
    if (ok)
        set_percent_complete(100);
    return ok;
}

// Prepares the flash-CPLD-based devices for programming one after another: ISP entry, then a
// set-up scan for each block that holds data. ISP stays entered for program, which shares its
// later scans among all devices.
bool PGME_HLD_OSKIN_ALGORITHM::program_setup(int device_index)
{
    // The scan helpers address whatever is active, so the flags are saved and cleared, then raised
    // for one device at a time.
    std::vector<bool> saved(m_op_mask.size());
    for (std::size_t position = 0; position < m_op_mask.size(); ++position)
    {
        saved[position] = m_op_mask[position].active();
        m_op_mask[position].set_active(false);
    }
    // Every device is set up alone: a refused ISP entry or a failed set-up scan fails the whole.
    bool ok = true;
    for (PGM_CHAIN_ELEMENT* element : *m_device_chain)
    {
        const unsigned position = element->get_position();
        const bool in_scope = device_index == DEFAULT_STATE || device_index == static_cast<int>(position);
        // After a failure the loop runs on without doing anything, so the saved flags are still
        // restored at the end.
        if (!ok || !m_hld_oskin[position] || !saved[position] || !in_scope)
            continue;
        m_op_mask[position].set_active(true);
        // Kept in step with the single flag raised above.
        m_n_active = 1;
        ok = enable_isp(2, device_index);
        const PGMIO_OSKIN_CONSTANTS& layout = layout_of(element, m_silicon_ids);
        for (int block = 0; ok && block < layout.block_count; ++block)
        {
            // Layouts count in words and the data in bytes: a block at word 0x8000 starts at byte
            // 0x10000.
            const std::size_t start = std::size_t{layout.block_start(block)} * 2;
            if (data_blank(element, start, block_end(element, layout, block) - start))
                continue;
            pgme_debug_print(2, "%s",
                             safe_format("Program Setup at 0x%.8X (word addressing) 0x%.8X (BYTE addressing)",
                                         layout.block_start(block), layout.block_start(block) * 2)
                                 .c_str());
            ok = program_setup_block(layout.block_start(block));
        }
        m_op_mask[position].set_active(false);
    }
    // Recounted from the saved flags, so that m_n_active agrees with them again.
    unsigned active = 0;
    for (std::size_t position = 0; position < m_op_mask.size(); ++position)
    {
        m_op_mask[position].set_active(saved[position]);
        active += saved[position] ? 1 : 0;
    }
    m_n_active = active;
    return ok;
}

// Writes all devices of the pass in parallel, one word per scan. The address is sent at the start,
// after a skipped page and when a device has run out of data; in between, the devices move on to
// the next word by themselves. Returns the device count, or 0 on a failure or a user stop.
unsigned PGME_HLD_OSKIN_ALGORITHM::program(int device_index)
{
    set_percent_complete(0);
    std::fill(m_finished.begin(), m_finished.end(), 0);
    if (!set_active_device(device_index, PGM_OP_PROGRAM, false))
        return 0;
    const std::uint64_t words = get_data_bit_count() / 16;
    // program_setup enters ISP itself, device by device; classic parts enter together here.
    if (!(m_hld_pass ? program_setup(device_index) : enable_isp(2, device_index)))
        return 0;
    const bool skip_boot = cfg_is_on("oskin_skip_bottom_boot_during_program", false);
    post_stage_start(PGM_OP_PROGRAM, device_index, "");

    const std::uint64_t start = skip_boot ? DONE_WORD : 0;
    // Counted as words times 100, so dividing by the total gives a percentage: starting at word
    // 0x8000 of 0x20000 begins at 25.
    std::uint64_t progress = start * 100;
    bool need_setup = true;
    const bool fast = fast_cable(m_programmer);
    // Clearing m_programmed keeps end from writing the done word over incomplete data.
    const auto fail = [&]() {
        set_active_device(device_index, PGM_OP_PROGRAM, false);
        m_programmed = false;
        return 0u;
    };

    for (std::uint64_t off = start; off < words; off += PAGE_WORDS)
    {
        if (!set_active_device(device_index, PGM_OP_PROGRAM, false))
            pgme_internal_error(HLD_OSKIN_ALGORITHM_SOURCE,
                                "this->set_active_device(device_index, PGM_OP_PROGRAM)", __LINE__);
        // In bytes, two per word; the final page may be shorter than PAGE_BYTES.
        const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(2 * (words - off), PAGE_BYTES));
        bool blank = true;
        for (PGM_CHAIN_ELEMENT* element : active_elements())
        {
            if (off >= device_words(element))
                leave_stage(element, need_setup);
            else if (!data_blank(element, static_cast<std::size_t>(2 * off), length))
                blank = false;
        }
        // A page is skipped only if it is blank in all devices that still have data. One device
        // with data there makes the others take their words too.
        if (blank)
        {
            progress += PROGRESS_PER_PAGE;
            // Nothing was shifted, so the devices' address is now behind and has to be sent again.
            need_setup = true;
            if (user_stop())
                return fail();
            continue;
        }

        bool ok = true;
        if (need_setup)
        {
            clear_shift_data();
            // The program instruction has to be loaded last, because the word scans that follow go
            // to the register it selects.
            ok = load_instruction(m_read_instruction, 0) && shift_active(HLD_READ_BITS, 0x3FFFF, false, 3) &&
                 set_address(static_cast<std::uint32_t>(off), device_index) && load_instruction(pgme_oskin::INSTR_PROGRAM, 0);
            need_setup = false;
        }
        for (std::uint64_t word = off; ok && word < off + PAGE_WORDS; ++word)
        {
            if (user_stop())
                return fail();
            clear_shift_data();
            for (PGM_CHAIN_ELEMENT* element : active_elements())
                set_bits(element->pdata, HLD_WORD_BITS, data_word(element, word));
            ok = shift_chain(false, 3);
            // On a fast cable a fixed wait replaces the status scan; on others the poll follows
            // directly, since 400 rounds down to no delay.
            if (ok && fast)
                report_hwl_error(hwl_delay(handle(), 200));
            else if (ok)
            {
                // A busy time-out is left to the next word; a failure status fails the page.
                ok = poll(400, device_index, false) != POLL::FAILED;
                // poll leaves 16-bit capture buffers behind, which would turn the next word into a
                // read as well.
                clear_shift_data();
            }
        }
        progress += PROGRESS_PER_PAGE;
        set_percent_complete(static_cast<unsigned>(progress / words));
        if (!ok || user_stop())
            return fail();
    }

    // Brings back devices that ran out of data early, so that they too leave ISP and count in the
    // result.
    set_active_device(device_index, PGM_OP_PROGRAM, false);
    // Reached only when all pages were written; tells end that a done word is due.
    m_programmed = true;
    if (!set_active_device(device_index, PGM_OP_PROGRAM, false))
        pgme_internal_error(HLD_OSKIN_ALGORITHM_SOURCE,
                            "this->set_active_device(device_index, PGM_OP_PROGRAM)", __LINE__);
    return disable_isp(device_index) ? m_n_active : 0;
}

// ---- Blank-check, verify, examine and end ------------------------------------------------------

unsigned PGME_HLD_OSKIN_ALGORITHM::blank_check(int device_index)
{
    return read_stage(device_index, PGM_OP_BLANK_CHECK, READ_STAGE::BLANK_CHECK);
}

unsigned PGME_HLD_OSKIN_ALGORITHM::verify(int device_index)
{
    return read_stage(device_index, PGM_OP_VERIFY, READ_STAGE::VERIFY);
}

unsigned PGME_HLD_OSKIN_ALGORITHM::exam(int device_index)
{
    return read_stage(device_index, PGM_OP_EXAMINE, READ_STAGE::EXAMINE);
}

namespace
{
// The internal error of a read stage that finds no device where one must be.
const char* none_active_text(unsigned op_mask)
{
    return op_mask == PGM_OP_BLANK_CHECK ? "this->set_active_device(device_index, PGM_OP_BLANK_CHECK)"
           : op_mask == PGM_OP_VERIFY    ? "this->set_active_device(device_index, PGM_OP_VERIFY)"
                                         : "this->set_active_device(device_index, PGM_OP_EXAMINE)";
}
} // namespace

// The common loop of the three read stages: it reads a page from all active devices, then compares
// it with blank or expected data or copies it into an image. Returns the device count, or 0 at the
// first bad page, scan failure or user stop, with ISP still entered for the clean-up to leave.
unsigned PGME_HLD_OSKIN_ALGORITHM::read_stage(int device_index, unsigned op_mask, READ_STAGE stage)
{
    const char* none_active = none_active_text(op_mask);
    set_percent_complete(0);
    std::fill(m_finished.begin(), m_finished.end(), 0);
    if (!set_active_device(device_index, op_mask, false))
        return 0;
    const std::uint64_t words = get_data_bit_count() / 16;
    if (!enable_isp(m_hld_pass ? 2 : 3, device_index))
        return 0;
    const bool verify_stage = stage == READ_STAGE::VERIFY;
    post_stage_start(op_mask, device_index, "");

    const std::size_t n = m_device_chain->size();
    std::vector<std::vector<std::uint8_t>> images(n);
    if (stage == READ_STAGE::EXAMINE)
        for (PGM_CHAIN_ELEMENT* element : active_elements())
        {
            if (device_bits(element) % 8 != 0)
                pgme_internal_error(HLD_OSKIN_ALGORITHM_SOURCE, "(count % 8) == 0", __LINE__);
            images[element->get_position()].assign(static_cast<std::size_t>(device_bits(element) / 8), 0);
        }
    // Sized by chain position, not by active device, because the helpers index them with
    // get_position().
    std::vector<std::vector<std::uint16_t>> words_read(n, std::vector<std::uint16_t>(PAGE_WORDS));
    std::vector<std::vector<std::uint8_t>> read(n, std::vector<std::uint8_t>(PAGE_BYTES));
    std::vector<std::vector<std::uint8_t>> expected(n, std::vector<std::uint8_t>(PAGE_BYTES, 0xFF));

    bool need_setup = true;
    std::uint64_t progress = 0;
    for (std::uint64_t off = 0; off < words; off += PAGE_WORDS)
    {
        if (!set_active_device(device_index, op_mask, false))
            pgme_internal_error(HLD_OSKIN_ALGORITHM_SOURCE, none_active, __LINE__);
        for (PGM_CHAIN_ELEMENT* element : active_elements())
            if (off >= device_words(element))
                leave_stage(element, need_setup);

        const std::size_t first = static_cast<std::size_t>(2 * off);
        const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(2 * (words - off), PAGE_BYTES));
        bool skipped = false;
        if (verify_stage)
        {
            const std::vector<PGM_CHAIN_ELEMENT*> active = active_elements();
            // Verify alone may skip a page that is blank in all active devices; blank-check and
            // examine have to see what the flash really holds.
            skipped = std::all_of(active.begin(), active.end(),
                                  [&](const PGM_CHAIN_ELEMENT* element) { return data_blank(element, first, length); });
            // The skipped words were not clocked out, so the address must be sent again before the
            // next read.
            if (skipped)
                need_setup = true;
        }

        bool ok = true;
        if (!skipped)
        {
            if (need_setup)
            {
                // The address goes first, then the read instruction and a wait before the first
                // data scan. Later pages follow on without either until a set-up is needed again.
                ok = set_address(static_cast<std::uint32_t>(off), device_index) &&
                     load_instruction(m_read_instruction, 1);
                if (ok)
                {
                    const int error = hwl_delay(handle(), 100);
                    report_hwl_error(error);
                    ok = error == 0;
                }
                need_setup = false;
            }
            ok = ok && read_page(words_read);
        }
        if (ok && !skipped)
        {
            for (PGM_CHAIN_ELEMENT* element : active_elements())
            {
                const unsigned position = element->get_position();
                std::vector<std::uint8_t>& page = read[position];
                for (unsigned w = 0; w < PAGE_WORDS; ++w)
                {
                    // Pages hold the low byte first, as the file data do: 0x1234 becomes 0x34,
                    // 0x12.
                    page[2 * w] = static_cast<std::uint8_t>(words_read[position][w]);
                    page[2 * w + 1] = static_cast<std::uint8_t>(words_read[position][w] >> 8);
                }
                prepare_page(element, first, verify_stage, m_op_mask[position].get(7), page, expected[position]);
                // A device whose image ends inside the page takes just the bytes it has left.
                if (stage == READ_STAGE::EXAMINE && first < images[position].size())
                    std::memcpy(images[position].data() + first, page.data(),
                                std::min(PAGE_BYTES, images[position].size() - first));
            }
            // Examine compares nothing; its pages have already gone into the images.
            if (stage == READ_STAGE::BLANK_CHECK)
                ok = compare_pages(read, expected, PAGE_BYTES, true);
            else if (verify_stage)
                ok = compare_pages(read, expected, PAGE_BYTES, false);
        }

        if (verify_stage)
            set_percent_complete(static_cast<unsigned>((off + PAGE_WORDS) * 100 / words));
        else
        {
            progress += PROGRESS_PER_PAGE;
            set_percent_complete(static_cast<unsigned>(progress / words));
        }
        if (!ok || user_stop())
            return 0;
    }

    if (!set_active_device(device_index, op_mask, false))
        pgme_internal_error(HLD_OSKIN_ALGORITHM_SOURCE, none_active, __LINE__);
    if (!disable_isp(device_index))
        return 0;
    // Images are handed over only after all pages were read and ISP was left, so a failed or
    // stopped examine delivers none.
    if (stage == READ_STAGE::EXAMINE)
    {
        if (!set_active_device(device_index, op_mask, false))
            pgme_internal_error(HLD_OSKIN_ALGORITHM_SOURCE, none_active, __LINE__);
        for (PGM_CHAIN_ELEMENT* element : active_elements())
            hand_over_image(element, images[element->get_position()]);
    }
    return m_n_active;
}

// Writes one word on its own to mark the active devices done. Word 0x8000 takes bytes 0x10000 and
// 0x10001, so a file needs at least 0x10002 bytes; a shorter one fails here before anything is
// sent.
bool PGME_HLD_OSKIN_ALGORITHM::done_word(int device_index)
{
    // The done word is the file's word 0x8000 with the done bit cleared; a file that does not
    // reach it gives no word to write.
    for (PGM_CHAIN_ELEMENT* element : active_elements())
        if (data_bytes(element) < std::size_t{DONE_WORD} * 2 + 2)
        {
            pgme_post_message(EPGME_OPERATION_FAILED_FOR_DEVICE, "Program", element->get_position() + 1);
            return false;
        }

    bool go;
    // The flash-CPLD route repeats the block set-up and the all-ones scan that come before an
    // address in programming; classic parts need just the address and the program instruction.
    if (m_hld_pass)
    {
        program_setup_block(DONE_WORD);
        go = load_instruction(m_read_instruction, 0) && shift_active(HLD_READ_BITS, 0x3FFFF, false, 3) &&
             set_address(DONE_WORD, device_index) && load_instruction(pgme_oskin::INSTR_PROGRAM, 0);
    }
    else
        go = set_address(DONE_WORD, device_index) && load_instruction(pgme_oskin::INSTR_PROGRAM, 0);
    if (!go)
        return false;
    clear_shift_data();
    // The complement is wider than sixteen bits, so the mask cuts the value back to one word.
    for (PGM_CHAIN_ELEMENT* element : active_elements())
        set_bits(element->pdata, HLD_WORD_BITS, data_word(element, DONE_WORD) & ~HLD_DONE_BIT & 0xFFFFu);
    return shift_chain(false, 3) && poll_status(1500, false, DEFAULT_STATE, true);
}

// Closes a pass: done word, ISP exit, then the start of configuration if asked for. In run_passes
// it comes after verify, so the done word is written only once the requested checks have passed. A
// pass without devices gives true.
bool PGME_HLD_OSKIN_ALGORITHM::end(int device_index)
{
    const bool result = true;
    // Narrows the flags to the devices being programmed, so the done word goes to no others.
    if (set_active_device(device_index, PGM_OP_PROGRAM, false) && m_programmed)
    {
        // A done word was due: the ISP entry and the word must both succeed.
        if (!enable_isp(2, device_index) || !done_word(device_index))
            return false;
    }

    // Widens the flags again to all devices of this pass, as those that were just read or erased
    // must leave ISP too.
    if (!set_active_device(device_index, static_cast<unsigned>(DEFAULT_STATE), false))
        return result;
    const std::vector<PGM_CHAIN_ELEMENT*> active = active_elements();
    const bool start_asked = std::any_of(active.begin(), active.end(),
                                         [](const PGM_CHAIN_ELEMENT* element) { return element->get_initiate_config(); });
    // Devices that did not leave ISP fail the run, whose release then tries once more.
    const bool exited = disable_isp(device_index);
    // Needs a completed programming and a clean ISP exit. One device that asks is enough, and the
    // instruction then goes to all active ones.
    if (exited && start_asked && m_programmed)
    {
        const bool ok = load_instruction(pgme_oskin::INSTR_START_CONFIG, 1);
        hwl_run_test_idle(handle(), 256);
        return ok;
    }
    return exited;
}
