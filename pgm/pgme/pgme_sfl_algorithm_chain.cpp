// PGME_SFL_ALGORITHM: the frames, the chain's instruction and data scans (the whole chain, the
// streamed legacy windows, one device at a time).
#include "pgm/pgme/pgme_sfl_algorithm.h"
#include "pgm/pgme/pgme_sfl_algorithm_common.h"

#include "pgm/pgme/pgme_engine.h"
#include "pgm/pgme/pgme_messages.h"
#include "platform/corelib/corelib_general.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_instr.h"

#include <algorithm>

using namespace pgme_msg;
using namespace pgme_sfl;

namespace
{
// The three DR shifts here, in shift_concatenated, shift_stream and stream_legacy, pass this same
// value to hwl_access_dr, so a change reaches the plain and the streamed scans alike.
constexpr unsigned DR_FLAGS = 16;

// Node instructions.
constexpr std::uint32_t NODE_LEGACY_WINDOW_START = 2;
constexpr std::uint32_t NODE_LEGACY_WINDOW_END = 4;
constexpr std::uint32_t NODE_LEGACY_STREAM = 8;
// Width of the field that carries one window clock to a legacy loader. A clock must stay below
// 2^27, because load_legacy_window writes just 27 bits of it.
constexpr unsigned LEGACY_WINDOW_BITS = 27;
} // namespace

// ---- Frames ----

std::uint32_t PGME_SFL_ALGORITHM::reverse_bits(std::uint32_t value, unsigned count)
{
    if (count > 32)
        pgme_internal_error(SFL_ALGORITHM_SOURCE, "count <= 32", __LINE__);
    return pgme_reverse_bits(value, count);
}

// Builds a command frame: the opcode in bits 0 to 7, bit-reversed, then n_bits of value from bit
// 8. Opcode 0x06, for example, is stored as 0x60. The value must be whole bytes long and the field
// at least 8 + n_bits long.
void PGME_SFL_ALGORITHM::pack_command(std::uint8_t opcode, PGM_BIT_ARRAY& field, unsigned n_bits, std::uint32_t value)
{
    if (n_bits % 8 != 0)
        pgme_internal_error(SFL_ALGORITHM_SOURCE, "(n_bits_to_copy % 8) == 0", __LINE__);
    if (field.get_size() < 8 + n_bits)
        pgme_internal_error(SFL_ALGORITHM_SOURCE, "write_ptr != NULL", __LINE__);
    // The opcode is ORed into what the field already holds, so the first eight bits must be 0
    // beforehand; set_field_length leaves them that way.
    field.set_data_in_dword(0, 8, field.get_data_in_dword(0, 8) | reverse_bits(opcode, 8));
    store_address(field, 8, n_bits, value);
}

PGM_BIT_ARRAY PGME_SFL_ALGORITHM::concat_chain(const std::vector<PGM_CHAIN_ELEMENT*>& chain)
{
    PGM_BIT_ARRAY buffer;
    concat_chain(chain, buffer);
    return buffer;
}

// Lays out a plain scan with the last element at bit 0, since the first bit shifted travels
// furthest along the chain. Outgoing lengths of 1, 40 and 1 give 42 bits: element 2 at bit 0,
// element 1 at bits 1 to 40, element 0 at bit 41. shift_concatenated splits the answer in the same
// order.
void PGME_SFL_ALGORITHM::concat_chain(const std::vector<PGM_CHAIN_ELEMENT*>& chain, PGM_BIT_ARRAY& buffer)
{
    std::size_t total = 0;
    for (const PGM_CHAIN_ELEMENT* element : chain)
        total += element->pdata.get_size();
    zero_bits(buffer, total);
    std::size_t index = 0;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        const PGM_BIT_ARRAY& field = (*it)->pdata;
        // A device in BYPASS gives one bit, mostly 0: the buffer is 0 already.
        if (field.get_size() == 1) {
            if (field.get_data()[0] & 1u)
                buffer.set_bit(index, true);
        } else {
            buffer.copy_bits(index, field, 0, field.get_size());
        }
        index += field.get_size();
    }
    if (index != total)
        pgme_internal_error(SFL_ALGORITHM_SOURCE, "dst_index == n_tdi_bits", __LINE__);
}

// Lays out a streamed scan: fields longer than one bit, in chain order, then one extra bit per
// element to push the stream through the chain. Lengths of 40, 1 and 40 give 83 bits, with fields
// at 0 and 40 and the tail at 80 to 82.
PGM_BIT_ARRAY PGME_SFL_ALGORITHM::concat_stream(const std::vector<PGM_CHAIN_ELEMENT*>& chain)
{
    std::size_t fields = 0;
    for (const PGM_CHAIN_ELEMENT* element : chain)
        if (element->pdata.get_size() > 1)
            fields += element->pdata.get_size();
    PGM_BIT_ARRAY buffer(fields + chain.size());
    std::size_t index = 0;
    for (const PGM_CHAIN_ELEMENT* element : chain)
        if (element->pdata.get_size() > 1) {
            buffer.copy_bits(index, element->pdata, 0, element->pdata.get_size());
            index += element->pdata.get_size();
        }
    return buffer;
}

// Gives one clock per active position, in chain order: the first clock of its command, or the last
// one inclusive. With 40-bit commands at positions 0 and 2, the starts are 0 and 42 and the ends
// are 39 and 81. The lengths come from the outgoing arrays, so the frames must still be in place.
std::vector<std::uint32_t> PGME_SFL_ALGORITHM::legacy_window(const std::vector<PGM_CHAIN_ELEMENT*>& chain,
                                                             const std::vector<bool>& active, bool start)
{
    std::vector<std::uint32_t> clocks;
    std::uint32_t sum = 0;
    for (std::size_t position = 0; position < chain.size(); ++position) {
        if (!active[position])
            continue;
        const std::uint32_t length = std::uint32_t(chain[position]->pdata.get_size());
        if (start) {
            // The position is added because every element ahead in the chain delays the stream by
            // one clock; sum counts the command bits of the earlier active devices.
            clocks.push_back(std::uint32_t(position) + sum);
            sum += length;
        } else {
            // The end is the last bit inside the command, hence length - 1; the bit held back is
            // added after the push so that the next device's sum is complete.
            sum += length - 1;
            clocks.push_back(std::uint32_t(position) + sum);
            sum += 1;
        }
    }
    return clocks;
}

// Zero bits of that length in the array's own buffer: a frame per page allocates nothing.
void PGME_SFL_ALGORITHM::zero_bits(PGM_BIT_ARRAY& bits, std::size_t length)
{
    if (bits.get_size() == length) {
        // A field of one byte (a device in BYPASS gives one bit) is cleared in place: the bits past
        // the array's length are 0 already.
        if (bits.get_n_bytes() == 1)
            bits.get_data()[0] = 0;
        else
            bits.fill(false);
        return;
    }
    // Clearing before the resize keeps bits of the old content from surviving in the new length.
    bits.clear();
    bits.resize(length);
}

// Gives both arrays of an element the same length and wipes them. Data for the field must
// therefore be written after this call, never before.
void PGME_SFL_ALGORITHM::set_field_length(unsigned position, unsigned length)
{
    zero_bits(chain()[position]->pdata, length);
    zero_bits(chain()[position]->vdata, length);
}

void PGME_SFL_ALGORITHM::size_fields_active(unsigned bits)
{
    size_fields(bits, [this](unsigned i) { return m_op_mask[i].active(); });
}

void PGME_SFL_ALGORITHM::size_fields_at(unsigned bits, unsigned device_index)
{
    size_fields(bits, [device_index](unsigned i) { return i == device_index; });
}

// ---- Scans ----

bool PGME_SFL_ALGORITHM::scan_chain(bool capture)
{
    concat_chain(chain(), m_scan_out);
    return shift_concatenated(capture);
}

bool PGME_SFL_ALGORITHM::shift_concatenated(bool capture)
{
    // m_scan_out must already hold the finished scan. It is shared with the IR loads, which
    // overwrite it, so nothing may come between filling it and this shift.
    PGM_BIT_ARRAY& tdi = m_scan_out;
    PGM_BIT_ARRAY& tdo = m_scan_in;
    const unsigned n = unsigned(tdi.get_size());
    if (capture)
        zero_bits(tdo, n);
    // Without capture the read length is 0 and there is no read buffer, so the incoming arrays
    // keep their earlier content.
    const int error = hwl_access_dr(handle(), n, DR_FLAGS, 0, n, tdi.get_data(), 0, capture ? n : 0,
                                    capture ? tdo.get_data() : nullptr);
    if (error != 0) {
        report_hwl_error(error);
        return false;
    }
    if (capture) {
        std::size_t offset = 0;
        for (auto it = chain().rbegin(); it != chain().rend(); ++it) {
            PGM_BIT_ARRAY& field = (*it)->vdata;
            if (field.get_size() == 1 && offset < n)
                field.set_bit(0, tdo.get_bit(offset));
            else
                field.copy_bits(0, tdo, offset, field.get_size());
            // The step is the outgoing length, because that is what laid out the scan; an incoming
            // array of another length would otherwise shift every later field.
            offset += (*it)->pdata.get_size();
        }
    }
    return true;
}

// A streamed scan with capture; the device's flash answer starts at the number of elements after it.
bool PGME_SFL_ALGORITHM::scan_stream(unsigned device_index, unsigned field_bits)
{
    return shift_stream(concat_stream(chain()), device_index, field_bits);
}

bool PGME_SFL_ALGORITHM::shift_stream(const PGM_BIT_ARRAY& tdi, unsigned device_index, unsigned field_bits)
{
    // The answer has a local buffer here, so a streamed scan leaves m_scan_in and m_scan_out
    // untouched.
    PGM_BIT_ARRAY tdo(tdi.get_size());
    const unsigned n = unsigned(tdi.get_size());
    const int error = hwl_access_dr(handle(), n, DR_FLAGS, 0, n, tdi.get_data(), 0, n, tdo.get_data());
    if (error != 0) {
        report_hwl_error(error);
        return false;
    }
    // Each element after the device delays its answer by one bit: device 1 in a chain of three is
    // read from bit 1. device_index must be below size(), or the unsigned subtraction wraps.
    const std::size_t start = size() - 1 - device_index;
    if (start + field_bits > n)
        pgme_internal_error(SFL_ALGORITHM_SOURCE, "(n_bits - src_index - trailer) == 1", __LINE__);
    chain()[device_index]->vdata = PGM_BIT_ARRAY(field_bits);
    chain()[device_index]->vdata.copy_bits(0, tdo, start, field_bits);
    return true;
}

// Sends one edge of the command windows: the node instruction picks start or end, USER0 selects
// the register, and the clocks follow in a DR scan. It resizes and overwrites the outgoing arrays,
// so callers must save any frames kept there.
bool PGME_SFL_ALGORITHM::load_legacy_window(bool start, const std::vector<std::uint32_t>& clocks)
{
    if (!load_node_ir(start ? NODE_LEGACY_WINDOW_START : NODE_LEGACY_WINDOW_END) ||
        !load_chain_ir(PGM_INSTR_USER0, true))
        return false;
    size_fields_active(LEGACY_WINDOW_BITS);
    // clocks has entries for active positions only, so it needs its own index and must come from
    // the same set of active devices.
    std::size_t next = 0;
    for (unsigned i = 0; i < size(); ++i)
        if (m_op_mask[i].active())
            chain()[i]->pdata.set_data_in_dword(0, LEGACY_WINDOW_BITS, clocks[next++]);
    return scan_chain(false);
}

// The command frames in the elements' outgoing arrays go through the legacy loaders' command
// windows in one streamed shift; the active devices' incoming arrays receive what their flashes
// answered, in chain order from bit (chain length - 1) on.
bool PGME_SFL_ALGORITHM::stream_legacy(bool* setup)
{
    // The set-up scans below reuse the outgoing arrays for node instructions and clocks, so the
    // command frames are copied first and put back before the stream is built.
    std::vector<PGM_BIT_ARRAY> frames;
    for (PGM_CHAIN_ELEMENT* element : chain())
        frames.push_back(element->pdata);
    const std::vector<bool> active = active_positions(DEFAULT_STATE);
    // Both edges are worked out before the first load, while the outgoing arrays still have the
    // lengths of the command frames.
    const std::vector<std::uint32_t> first = legacy_window(chain(), active, true);
    const std::vector<std::uint32_t> last = legacy_window(chain(), active, false);
    const bool loaded = load_legacy_window(true, first) && load_legacy_window(false, last) &&
                        load_node_ir(NODE_LEGACY_STREAM) && load_chain_ir(PGM_INSTR_USER0, true);
    // The set-up result is handed out separately. The stream is shifted even after a failed
    // set-up, and with this pointer given the return value tells only whether that shift
    // succeeded.
    if (setup)
        *setup = loaded;
    for (unsigned i = 0; i < size(); ++i) {
        chain()[i]->pdata = frames[i];
        // The incoming arrays take the frames' lengths, from which split_stream works out where
        // each answer begins and ends.
        chain()[i]->vdata = PGM_BIT_ARRAY(frames[i].get_size());
    }
    PGM_BIT_ARRAY tdi = concat_stream(chain());
    PGM_BIT_ARRAY tdo(tdi.get_size());
    const unsigned n = unsigned(tdi.get_size());
    if (const int error = hwl_access_dr(handle(), n, DR_FLAGS, 0, n, tdi.get_data(), 0, n, tdo.get_data())) {
        report_hwl_error(error);
        return false;
    }
    split_stream(tdo, n);
    // A caller that does not look at the set-up takes a failed one as a failed command.
    return setup != nullptr || loaded;
}

// Deals the captured stream out to the incoming arrays longer than one bit. In a chain of three
// with 40-bit fields at positions 0 and 2, n_bits is 83: the answers lie at 2 to 41 and 42 to 81,
// and one bit remains.
void PGME_SFL_ALGORITHM::split_stream(const PGM_BIT_ARRAY& captured, unsigned n_bits)
{
    std::size_t source = size() - 1;
    for (PGM_CHAIN_ELEMENT* element : chain()) {
        const std::size_t length = element->vdata.get_size();
        if (length <= 1)
            continue;
        if (source + length > n_bits)
            pgme_internal_error(SFL_ALGORITHM_SOURCE, "(n_bits - src_index) == 1", __LINE__);
        element->vdata.copy_bits(0, captured, source, length);
        source += length;
    }
    // The stream has size() tail bits and the answers start at size() - 1, so exactly one bit must
    // be left. Any other remainder means the incoming lengths do not match the stream that was
    // sent.
    if (n_bits - source != 1)
        pgme_internal_error(SFL_ALGORITHM_SOURCE, "(n_bits - src_index) == 1", __LINE__);
}

// Loads the instruction at the selected positions and BYPASS at the others. It builds the scan in
// m_scan_out, destroying what was there. Without a handle nothing is shifted and the load counts
// as done.
bool PGME_SFL_ALGORITHM::load_chain_ir_where(int instruction, bool relock, const std::vector<bool>& selected)
{
    if (!handle())
        return true;
    const auto code = [&](unsigned i) -> const PGM_BIT_ARRAY& {
        return instruction_bits(i, selected[i] ? instruction : PGM_INSTR_BYPASS);
    };
    PGM_BIT_ARRAY& bits = m_scan_out;
    // This call also brings m_bypass_offsets up to date, so it must come before the offsets are
    // used below.
    bits = bypass_instructions();
    // The selected positions' codes over their BYPASS; a code of another length than BYPASS moves
    // every part after it, so such a scan is put together position by position.
    bool in_place = true;
    for (unsigned i = 0; i < size() && in_place; ++i)
        if (selected[i]) {
            const PGM_BIT_ARRAY& selected_code = code(i);
            in_place = selected_code.get_size() == m_bypass_offsets[i + 1] - m_bypass_offsets[i];
            if (in_place)
                bits.copy_bits(bits.get_size() - m_bypass_offsets[i + 1], selected_code, 0, selected_code.get_size());
        }
    // Codes may already have been copied over the BYPASS scan when a differing length turns up, so
    // the whole buffer is sized and filled again, last position first.
    if (!in_place) {
        std::size_t total = 0;
        for (unsigned i = 0; i < size(); ++i)
            total += code(i).get_size();
        zero_bits(bits, total);
        std::size_t index = 0;
        for (unsigned i = size(); i-- > 0;) {
            bits.copy_bits(index, code(i), 0, code(i).get_size());
            index += code(i).get_size();
        }
    }
    return shift_chain_ir(relock);
}

// Shifts the IR scan waiting in m_scan_out. If the lock is missing and relock is set, it takes the
// lock and tries once more; a failure to lock is reported in place of the first error.
bool PGME_SFL_ALGORITHM::shift_chain_ir(bool relock)
{
    PGM_BIT_ARRAY& bits = m_scan_out;
    const std::size_t total = bits.get_size();
    int error = hwl_access_ir(handle(), unsigned(total), bits.get_data(), nullptr, 0);
    if (error == HWL_ERR_NOT_LOCKED && relock) {
        if (const int locked = hwl_lock(handle(), PGME_LOCK_TIMEOUT_MS, HWL_PACK_SINGLE)) {
            report_hwl_error(locked);
            return false;
        }
        error = hwl_access_ir(handle(), unsigned(total), bits.get_data(), nullptr, 0);
    }
    if (error != 0)
        report_hwl_error(error);
    return error == 0;
}

const PGM_BIT_ARRAY& PGME_SFL_ALGORITHM::bypass_instructions()
{
    // The cached scan is recognised by the address of the chain's storage and its length, not by
    // the elements. Code that changes instruction codes in the same storage must reset
    // m_bypass_chain, as read_tap_ir_lengths does.
    if (m_bypass_chain == chain().data() && m_bypass_offsets.size() == size() + 1)
        return m_bypass_scan;
    // m_bypass_offsets[i]: the bits of the positions before i; position size() - 1 is shifted first.
    m_bypass_offsets.assign(1, 0);
    for (unsigned i = 0; i < size(); ++i)
        m_bypass_offsets.push_back(m_bypass_offsets.back() + instruction_bits(i, PGM_INSTR_BYPASS).get_size());
    zero_bits(m_bypass_scan, m_bypass_offsets.back());
    for (unsigned i = 0; i < size(); ++i) {
        const PGM_BIT_ARRAY& code = instruction_bits(i, PGM_INSTR_BYPASS);
        // Position 0 lies at the top of the scan. With IR lengths 10, 8 and 10 the offsets are 0,
        // 10, 18 and 28, so position 1 starts at 28 - 18 = 10 and position 2 at 0.
        m_bypass_scan.copy_bits(m_bypass_scan.get_size() - m_bypass_offsets[i + 1], code, 0, code.get_size());
    }
    m_bypass_chain = chain().data();
    return m_bypass_scan;
}

const PGM_BIT_ARRAY& PGME_SFL_ALGORITHM::instruction_bits(unsigned position, int instruction) const
{
    // A dummy with a measured length gets its all-ones BYPASS whatever instruction is asked for,
    // so it can never be given another one.
    if (position < m_dummy_bypass.size() && !m_dummy_bypass[position].is_empty() && is_dummy(chain()[position]))
        return m_dummy_bypass[position];
    return chain()[position]->instr(instruction);
}

// A dummy TAP is a device of no known kind: its IR length is what the client measured. A chain
// with one cannot be shifted without that length; a chain without one does not need it.
bool PGME_SFL_ALGORITHM::read_tap_ir_lengths()
{
    // Old lengths and the cached BYPASS scan go first, on every path, since both may belong to an
    // earlier chain.
    m_dummy_bypass.clear();
    m_bypass_chain = nullptr;
    if (std::none_of(chain().begin(), chain().end(), is_dummy))
        return true;
    std::vector<HWL_DEVICE> taps;
    if (!read_every_tap(taps, false))
        return false;
    // With another number of TAPs the lengths cannot be matched to positions. None is stored, and
    // instruction_bits falls back to the elements' own codes.
    if (taps.size() != size())
        return true;
    for (const HWL_DEVICE& tap : taps) {
        // Known devices get an entry too, which keeps the index equal to the chain position. All
        // ones is the BYPASS code that JTAG (IEEE 1149.1) prescribes for any IR length.
        m_dummy_bypass.emplace_back(tap.ir_length);
        m_dummy_bypass.back().fill(true);
    }
    return true;
}

// DEFAULT_STATE selects every active position. A device index selects that position only if it is
// active as well, so the index of an inactive device selects nothing.
std::vector<bool> PGME_SFL_ALGORITHM::active_positions(int device_index) const
{
    std::vector<bool> selected(size(), false);
    for (unsigned i = 0; i < size(); ++i)
        selected[i] = m_op_mask[i].active() && (device_index == DEFAULT_STATE || unsigned(device_index) == i);
    return selected;
}

bool PGME_SFL_ALGORITHM::load_chain_ir(int instruction, bool relock)
{
    return load_chain_ir_where(instruction, relock, active_positions(DEFAULT_STATE));
}

bool PGME_SFL_ALGORITHM::load_chain_ir_at(int instruction, unsigned device_index, bool relock)
{
    return load_chain_ir_where(instruction, relock, active_positions(int(device_index)));
}

// Loads USER1 at the selected positions, then shifts the node instruction and node address through
// the DR. The outgoing and incoming arrays of the whole chain are resized and wiped on the way.
bool PGME_SFL_ALGORITHM::load_node_ir_where(std::uint32_t node_instruction, const std::vector<bool>& selected)
{
    if (!handle())
        return true;
    // relock is false, so a missing lock makes the node load fail here instead of being taken
    // again.
    if (!load_chain_ir_where(PGM_INSTR_USER1, false, selected))
        return false;
    for (unsigned i = 0; i < size(); ++i) {
        const bool takes_part = selected[i] && i < m_node_ir_bits.size();
        const unsigned ir_bits = takes_part ? unsigned(m_node_ir_bits[i]) : 0;
        // A position that takes part gets room for instruction and address; the others get a
        // single 0 bit. This must precede the writes below because it zeroes the field.
        set_field_length(i, takes_part ? ir_bits + unsigned(m_hub_address_bits[i]) : 1);
        if (takes_part) {
            chain()[i]->pdata.set_data_in_dword(0, ir_bits, node_instruction);
            // The address sits directly above the instruction. With 4 bits for each, instruction 8
            // and address 1, bits 0 to 3 hold 8 and bits 4 to 7 hold 1.
            chain()[i]->pdata.set_data_in_dword(ir_bits, unsigned(m_hub_address_bits[i]), unsigned(m_node_address[i]));
        }
    }
    return scan_chain(false);
}

// ---- One device at a time (wait_ready) ----

void PGME_SFL_ALGORITHM::size_field_alone(unsigned bits, unsigned device_index)
{
    // A value of size() or more means no single field is known, so the whole chain is sized once.
    // Later calls touch only the previous device and the new one. set_field_length and
    // load_node_ir_where do not update m_field_alone, so it must be out of range again before a
    // run that follows them.
    if (m_field_alone >= size()) {
        size_fields_at(bits, device_index);
    } else {
        if (m_field_alone != device_index)
            set_field_length(m_field_alone, 1);
        set_field_length(device_index, bits);
    }
    m_field_alone = device_index;
}

// concat_chain puts the last element first: every element after the device gives its one bit.
bool PGME_SFL_ALGORITHM::scan_chain_alone(unsigned device_index)
{
    // Only this field is copied, so the result equals concat_chain only while every other outgoing
    // array is a single 0 bit. An 8-bit field at position 1 of three gives 10 bits, with the field
    // at 1 to 8.
    const PGM_BIT_ARRAY& field = chain()[device_index]->pdata;
    zero_bits(m_scan_out, size() - 1 + field.get_size());
    m_scan_out.copy_bits(size() - 1 - device_index, field, 0, field.get_size());
    return shift_concatenated(false);
}

// concat_stream: the fields longer than a bit, in chain order, then a bit for each element.
bool PGME_SFL_ALGORITHM::scan_stream_alone(unsigned device_index, unsigned field_bits)
{
    const PGM_BIT_ARRAY& field = chain()[device_index]->pdata;
    // A field of one bit has no place of its own in a stream; the tail of size() bits already
    // covers it.
    const std::size_t fields = field.get_size() > 1 ? field.get_size() : 0;
    PGM_BIT_ARRAY tdi(fields + size());
    if (fields != 0)
        tdi.copy_bits(0, field, 0, fields);
    return shift_stream(tdi, device_index, field_bits);
}

// The chain's BYPASS scan with the device's code over its part; a code of another length than its
// BYPASS moves every part after it, which load_chain_ir_at puts together.
bool PGME_SFL_ALGORITHM::load_chain_ir_alone(int instruction, unsigned device_index, bool relock)
{
    if (!handle())
        return true;
    m_scan_out = bypass_instructions();
    // For an inactive device the scan stays BYPASS throughout and is still shifted.
    if (m_op_mask[device_index].active()) {
        const PGM_BIT_ARRAY& code = instruction_bits(device_index, instruction);
        if (code.get_size() != m_bypass_offsets[device_index + 1] - m_bypass_offsets[device_index])
            return load_chain_ir_at(instruction, device_index, relock);
        m_scan_out.copy_bits(m_scan_out.get_size() - m_bypass_offsets[device_index + 1], code, 0, code.get_size());
    }
    return shift_chain_ir(relock);
}

bool PGME_SFL_ALGORITHM::load_node_ir_alone(std::uint32_t node_instruction, unsigned device_index)
{
    if (!handle())
        return true;
    if (!load_chain_ir_alone(PGM_INSTR_USER1, device_index, false))
        return false;
    const bool takes_part = m_op_mask[device_index].active() && device_index < m_node_ir_bits.size();
    const unsigned ir_bits = takes_part ? unsigned(m_node_ir_bits[device_index]) : 0;
    // Does the sizing of load_node_ir_where through size_field_alone, so repeated polling of one
    // device resets only that device's field. It must come before the instruction and address are
    // written, since it zeroes them.
    size_field_alone(takes_part ? ir_bits + unsigned(m_hub_address_bits[device_index]) : 1, device_index);
    if (takes_part) {
        PGM_BIT_ARRAY& field = chain()[device_index]->pdata;
        field.set_data_in_dword(0, ir_bits, node_instruction);
        field.set_data_in_dword(ir_bits, unsigned(m_hub_address_bits[device_index]), unsigned(m_node_address[device_index]));
    }
    return scan_chain_alone(device_index);
}

bool PGME_SFL_ALGORITHM::load_node_ir(std::uint32_t node_instruction)
{
    return load_node_ir_where(node_instruction, active_positions(DEFAULT_STATE));
}

bool PGME_SFL_ALGORITHM::load_node_ir_at(std::uint32_t node_instruction, unsigned device_index)
{
    return load_node_ir_where(node_instruction, active_positions(int(device_index)));
}
