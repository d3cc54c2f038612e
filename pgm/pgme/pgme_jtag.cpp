/*
 * Shifts instructions and data through a chain of JTAG devices by handing buffers to the hwl_
 * client calls and turning their error codes into a bool. Multi-device methods first ask
 * collect_active which chain entries the operation mask selects, then gather one buffer and length
 * per selected device and issue a combined scan. Idle clocks follow a successful scan, and an
 * error is reported through PGME_ALGORITHM before false is returned. The chain and the mask are
 * held by pointer, so they must outlive this object, and a mask must be set before a multi-device
 * shift. The mode arguments have no effect on the shifts. The padding values are stored for
 * get_padding; the shifts here do not read them.
 */
#include "pgm/pgme/pgme_jtag.h"

#include "pgm/pgme/pgme_messages.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/proglib/proglib_bit_array.h"
#include "platform/proglib/proglib_bits.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace
{
constexpr const char* JTAG_SOURCE = "pgm/pgme/pgme_jtag";
constexpr unsigned MAX_IR_BITS = 32;
// load_dr_loop: the client repeats each scan until the two captured status bits read "ready".
constexpr unsigned LOOP_FLAGS = 15;
// The two bits count as ready when they read 2, that is, bit 1 set and bit 0 clear; 0, 1 and 3 do
// not match. The client takes the mask and the expected value by address, so both need storage.
constexpr unsigned short LOOP_STATUS_MASK = 3;
constexpr unsigned short LOOP_STATUS_READY = 2;
constexpr unsigned LOOP_POLL_LIMIT = 30;

// An instruction register as the 32-bit value the client takes. Longer registers cannot be
// expressed that way: passing one here is a programming mistake, not something to fold silently.
unsigned long instruction_value(std::size_t n_bits, const unsigned char* bits)
{
    if (n_bits > MAX_IR_BITS)
        pgme_internal_error(JTAG_SOURCE, "instruction register longer than 32 bits", __LINE__);
    // An empty register gives 0 without touching bits, so a null buffer is fine when n_bits is 0.
    return n_bits == 0 ? 0 : static_cast<unsigned long>(pgm_bits_load(bits, 0, static_cast<unsigned>(n_bits)));
}

unsigned bit_count(const PGM_BIT_ARRAY& bits)
{
    return static_cast<unsigned>(bits.get_size());
}

// Returns true when there was an error, the reverse of the public methods, which return true on
// success. Callers therefore negate it or return false from inside the if.
bool report_failure(int error)
{
    if (error == 0)
        return false;
    PGME_ALGORITHM::report_hwl_error(error);
    return true;
}

// The buffers of the active entries of a data list, in chain order; their bit counts go to lengths.
template <typename ARRAY>
auto active_buffers(const std::vector<ARRAY*>& data, const std::vector<unsigned>& active,
                    std::vector<unsigned>& lengths)
{
    // The element type follows get_data(), so a list of const arrays yields const pointers and a
    // writable list yields writable ones. The pointers refer to the caller's arrays and nothing is
    // copied: captured bits land straight in those arrays, which must stay alive and keep their
    // size during the scan.
    std::vector<decltype(data[0]->get_data())> buffers(active.size());
    lengths.assign(active.size(), 0);
    for (std::size_t j = 0; j < active.size(); ++j)
    {
        // data is indexed by place in the chain while the results are packed. With active = {0,
        // 2}, data[2] ends up in buffers[1]. Entries of inactive devices are not dereferenced and
        // may be null.
        ARRAY& entry = *data[active[j]];
        lengths[j] = bit_count(entry);
        buffers[j] = entry.get_data();
    }
    return buffers;
}
} // namespace

// Stores the address of the caller's vector, so a temporary must not be passed. No mask is given
// here; set_mask has to supply one before a multi-device shift.
PGME_JTAG_CHAIN::PGME_JTAG_CHAIN(const std::vector<PGM_CHAIN_ELEMENT*>& chain) : m_device_chain(&chain) {}

PGME_JTAG_CHAIN::PGME_JTAG_CHAIN(const std::vector<PGM_CHAIN_ELEMENT*>* chain, PGME_ALG_OP_MASK* mask)
    : m_device_chain(chain), m_mask(mask)
{
    if (!chain)
        pgme_internal_error(JTAG_SOURCE, "device chain != NULL", __LINE__);
}

PGME_JTAG_CHAIN::~PGME_JTAG_CHAIN() = default;

// There is no return statement, so this relies on pgme_internal_error not coming back.
PGME_JTAG_CHAIN& PGME_JTAG_CHAIN::operator=(const PGME_JTAG_CHAIN&)
{
    pgme_internal_error(JTAG_SOURCE, "assignment not allowed", __LINE__);
}

// Fills active with indices into the chain vector, in ascending order. Other per-device arrays in
// the multi-device methods follow this order, including handles: handles[0] belongs to the first
// active device, not to the first device of the chain.
void PGME_JTAG_CHAIN::collect_active(std::vector<unsigned>& active) const
{
    if (!m_mask)
        pgme_internal_error(JTAG_SOURCE, "operation mask not set", __LINE__);
    active.clear();
    const std::vector<PGM_CHAIN_ELEMENT*>& chain = *m_device_chain;
    for (unsigned i = 0; i < chain.size(); ++i)
    {
        // The mask is indexed by the element's own position, which may differ from its index i in
        // the vector. The range test comes first so that an element whose position lies outside
        // the chain is skipped instead of reading past the mask.
        const unsigned position = chain[i]->get_position();
        if (position < chain.size() && m_mask[position].active())
            active.push_back(i);
    }
}

// Zero clocks counts as success and makes no client call, so callers can pass their argument on
// unchecked.
bool PGME_JTAG_CHAIN::run_test_idle_after(HWL_OPEN* handle, unsigned clocks)
{
    if (clocks == 0)
        return true;
    return !report_failure(hwl_run_test_idle(handle, clocks));
}

// Common ending of the multi-device data scans; the scan itself has already run when its result
// arrives as error. A failed scan gets no idle clocks. With no active device, handles[0] is not
// read, so handles may be empty.
bool PGME_JTAG_CHAIN::finish_multiple(int error, std::size_t n_active, HWL_OPEN** handles, unsigned clocks)
{
    if (report_failure(error))
        return false;
    return n_active == 0 || run_test_idle_after(handles[0], clocks);
}

// ---- Instruction shifts ----

bool PGME_JTAG_CHAIN::load_ir(const std::vector<const PGM_BIT_ARRAY*>& instructions, unsigned, HWL_OPEN** handles,
                              unsigned run_test_idle, unsigned long* captured)
{
    std::vector<unsigned> active;
    collect_active(active);
    const std::size_t k = active.size();
    std::vector<unsigned long> values(k);
    std::vector<unsigned long> captures(captured ? k : 0);
    for (std::size_t j = 0; j < k; ++j)
    {
        // instructions needs an entry at the chain index of every active device, whereas values is
        // packed in active order to match handles.
        const PGM_BIT_ARRAY& instruction = *instructions[active[j]];
        values[j] = instruction_value(instruction.get_size(), instruction.get_data());
    }
    if (report_failure(hwl_access_ir_multiple(static_cast<unsigned>(k), handles, values.data(),
                                              captured ? captures.data() : nullptr)))
        return false;
    // One value is handed back, that of the first active device, even when several were captured.
    // On failure or with no active device *captured keeps its old content.
    if (captured && k != 0)
        *captured = captures[0];
    return k == 0 || run_test_idle_after(handles[0], run_test_idle);
}

bool PGME_JTAG_CHAIN::load_ir(const PGM_BIT_ARRAY& instruction, unsigned mode, HWL_OPEN* handle,
                              unsigned run_test_idle)
{
    return load_ir(bit_count(instruction), instruction.get_data(), mode, handle, run_test_idle);
}

bool PGME_JTAG_CHAIN::load_ir(unsigned n_bits, const unsigned char* bits, unsigned, HWL_OPEN* handle,
                              unsigned run_test_idle)
{
    if (report_failure(hwl_access_ir(handle, instruction_value(n_bits, bits), nullptr, 0)))
        return false;
    return run_test_idle_after(handle, run_test_idle);
}

// ---- Data shifts of the active devices ----

bool PGME_JTAG_CHAIN::load_dr(const std::vector<const PGM_BIT_ARRAY*>& data, unsigned, HWL_OPEN** handles,
                              unsigned run_test_idle)
{
    std::vector<unsigned> active;
    collect_active(active);
    const std::size_t k = active.size();
    std::vector<unsigned> lengths;
    const std::vector<const unsigned char*> bits = active_buffers(data, active, lengths);
    std::vector<unsigned> offsets(k, 0);
    // Lengths serve twice: as the size of the whole scan and as the number of bits to write from
    // offset 0. The three null arguments at the end mean that nothing is captured.
    return finish_multiple(hwl_access_dr_multiple(static_cast<unsigned>(k), 0, handles, lengths.data(), offsets.data(),
                                                  lengths.data(), bits.data(), nullptr, nullptr, nullptr),
                           k, handles, run_test_idle);
}

bool PGME_JTAG_CHAIN::read_dr(const std::vector<PGM_BIT_ARRAY*>& data, bool, unsigned, HWL_OPEN** handles,
                              unsigned run_test_idle)
{
    std::vector<unsigned> active;
    collect_active(active);
    const std::size_t k = active.size();
    std::vector<unsigned> lengths;
    const std::vector<unsigned char*> bits = active_buffers(data, active, lengths);
    std::vector<unsigned> offsets(k, 0);
    return finish_multiple(hwl_access_dr_multiple(static_cast<unsigned>(k), 0, handles, lengths.data(), nullptr,
                                                  nullptr, nullptr, offsets.data(), lengths.data(), bits.data()),
                           k, handles, run_test_idle);
}

bool PGME_JTAG_CHAIN::swap_dr(const std::vector<const PGM_BIT_ARRAY*>& tdi, const std::vector<PGM_BIT_ARRAY*>& tdo,
                              unsigned, HWL_OPEN** handles, unsigned run_test_idle)
{
    std::vector<unsigned> active;
    collect_active(active);
    const std::size_t k = active.size();
    // The captured bits go into the TDO entry: it must hold as many bits as are shifted.
    for (const unsigned index : active)
        if (tdo[index]->get_size() != tdi[index]->get_size())
            pgme_internal_error(JTAG_SOURCE, "tdi_ba.n_bits() == tdo_ba.n_bits()", __LINE__);
    std::vector<unsigned> lengths;
    const std::vector<const unsigned char*> in = active_buffers(tdi, active, lengths);
    std::vector<unsigned> out_lengths;
    const std::vector<unsigned char*> out = active_buffers(tdo, active, out_lengths);
    // One vector of zeros serves as both write and read offset. The size check above makes lengths
    // valid for the TDO side too, which is why out_lengths is not passed on.
    std::vector<unsigned> offsets(k, 0);
    return finish_multiple(hwl_access_dr_multiple(static_cast<unsigned>(k), 0, handles, lengths.data(), offsets.data(),
                                                  lengths.data(), in.data(), offsets.data(), lengths.data(),
                                                  out.data()),
                           k, handles, run_test_idle);
}

// ---- Data shifts of one device ----

bool PGME_JTAG_CHAIN::load_dr(const PGM_BIT_ARRAY& data, unsigned mode, HWL_OPEN* handle, unsigned run_test_idle)
{
    return load_dr(bit_count(data), data.get_data(), mode, handle, run_test_idle, 0);
}

bool PGME_JTAG_CHAIN::load_dr(unsigned n_bits, const unsigned char* bits, unsigned mode, HWL_OPEN* handle,
                              unsigned run_test_idle, unsigned chunk_bits)
{
    // With data_bits equal to n_bits the whole scan is covered by the caller's buffer.
    return load_dr_then_zeros(n_bits, n_bits, bits, mode, handle, run_test_idle, chunk_bits);
}

// Sends one scan of n_bits, optionally in pieces, with caller data for the first data_bits. For
// n_bits 20, data_bits 10 and chunk_bits 8 the pieces are 8, 8 and 4 bits long and carry 8, 2 and
// 0 bits of data. The buffer therefore needs to hold just data_bits bits. A failing piece ends the
// method before later pieces or idle clocks are issued.
bool PGME_JTAG_CHAIN::load_dr_then_zeros(unsigned n_bits, unsigned data_bits, const unsigned char* bits, unsigned,
                                         HWL_OPEN* handle, unsigned run_test_idle, unsigned chunk_bits)
{
    // A piece starts at a byte of the caller's buffer.
    if (chunk_bits % 8 != 0)
        pgme_internal_error(JTAG_SOURCE, "chunk size is not a multiple of 8 bits", __LINE__);
    const unsigned piece = chunk_bits == 0 ? n_bits : chunk_bits;
    data_bits = std::min(data_bits, n_bits);
    // The loop tests at the end, so n_bits 0 still results in one client call, with length 0.
    unsigned start = 0;
    do
    {
        const unsigned length = std::min(piece, n_bits - start);
        // The flags join the pieces into one scan: the first lacks CONTINUES and the last lacks
        // MORE_FOLLOWS. A scan that fits in one piece has neither.
        unsigned flags = start != 0 ? unsigned{HWL_ACCESS_CONTINUES} : 0u;
        if (start + length < n_bits)
            flags |= HWL_ACCESS_MORE_FOLLOWS;
        // The start test also guards the unsigned subtraction, which would wrap once start has
        // passed data_bits. A piece without data gets a null pointer rather than one beyond the
        // buffer.
        const unsigned written = start < data_bits ? std::min(length, data_bits - start) : 0;
        if (report_failure(hwl_access_dr(handle, length, flags, 0, written, written ? bits + start / 8 : nullptr, 0, 0,
                                         nullptr)))
            return false;
        start += length;
    } while (start < n_bits);
    return run_test_idle_after(handle, run_test_idle);
}

bool PGME_JTAG_CHAIN::read_dr(PGM_BIT_ARRAY& data, bool, unsigned mode, HWL_OPEN* handle, unsigned run_test_idle)
{
    return read_dr(bit_count(data), data.get_data(), false, mode, handle, run_test_idle);
}

bool PGME_JTAG_CHAIN::read_dr(unsigned n_bits, unsigned char* bits, bool, unsigned, HWL_OPEN* handle,
                              unsigned run_test_idle)
{
    // The write length is 0 with a null source, so this is a pure capture; bits must have room for
    // n_bits bits.
    if (report_failure(hwl_access_dr(handle, n_bits, 0, 0, 0, nullptr, 0, n_bits, bits)))
        return false;
    return run_test_idle_after(handle, run_test_idle);
}

bool PGME_JTAG_CHAIN::swap_dr(const PGM_BIT_ARRAY& tdi, PGM_BIT_ARRAY& tdo, unsigned mode, HWL_OPEN* handle,
                              unsigned run_test_idle)
{
    if (tdi.get_size() != tdo.get_size())
        pgme_internal_error(JTAG_SOURCE, "tdi_ba.n_bits() == tdo_ba.n_bits()", __LINE__);
    return swap_dr(bit_count(tdi), tdi.get_data(), tdo.get_data(), mode, handle, run_test_idle);
}

// Takes raw pointers and cannot check sizes: both buffers must hold n_bits bits.
bool PGME_JTAG_CHAIN::swap_dr(unsigned n_bits, const unsigned char* tdi, unsigned char* tdo, unsigned,
                              HWL_OPEN* handle, unsigned run_test_idle)
{
    if (report_failure(hwl_access_dr(handle, n_bits, 0, 0, n_bits, tdi, 0, n_bits, tdo)))
        return false;
    return run_test_idle_after(handle, run_test_idle);
}

// ---- Loops ----

bool PGME_JTAG_CHAIN::read_dr_loop(unsigned char** out, unsigned char bits_per_shift, HWL_OPEN** handles,
                                   unsigned shifts, unsigned skip_bits)
{
    if (skip_bits > bits_per_shift)
        pgme_internal_error(JTAG_SOURCE, "skip_bits <= bits_per_shift", __LINE__);
    std::vector<unsigned> active;
    collect_active(active);
    const std::size_t k = active.size();
    // Captures are kept in whole bytes per scan and packed tightly later. With bits_per_shift 12
    // and skip_bits 3, stride is 2 bytes and kept is 9 bits.
    const unsigned stride = (bits_per_shift + 7u) / 8u;
    const unsigned kept = bits_per_shift - skip_bits;

    // One buffer per device; the scans advance cursors through it instead of copying.
    std::vector<std::vector<unsigned char>> captures(k, std::vector<unsigned char>(std::size_t{shifts} * stride, 0));
    std::vector<unsigned char*> cursors(k);
    for (std::size_t j = 0; j < k; ++j)
        cursors[j] = captures[j].data();
    std::vector<unsigned> lengths(k, bits_per_shift);
    std::vector<unsigned> offsets(k, skip_bits);
    std::vector<unsigned> read_lengths(k, kept);

    // Must precede the use of handles[0], which need not exist when no device is active.
    if (k == 0)
        return true;
    HWL_OPEN* first = handles[0];
    for (unsigned s = 0; s < shifts; ++s)
    {
        int error = hwl_access_dr_multiple(static_cast<unsigned>(k), 1, handles, lengths.data(), nullptr, nullptr,
                                           nullptr, offsets.data(), read_lengths.data(), cursors.data());
        if (error == 0)
            error = hwl_run_test_idle(first, 1);
        if (error != 0)
        {
            // The scan error is reported before the flush, whose own error may be reported as
            // well. The result is false either way, and nothing has been written to out.
            PGME_ALGORITHM::report_hwl_error(error);
            report_failure(hwl_flush(first));
            return false;
        }
        for (unsigned char*& cursor : cursors)
            cursor += stride;
    }
    // Unpacking waits until the flush has succeeded, so out is left untouched on failure. The
    // capture buffers must stay allocated and unmoved up to this point.
    if (report_failure(hwl_flush(first)))
        return false;

    const std::vector<PGM_CHAIN_ELEMENT*>& chain = *m_device_chain;
    for (std::size_t j = 0; j < k; ++j)
    {
        // out is indexed by chain position, not by active order, and each target needs room for
        // shifts * kept bits. With 9 kept bits and a stride of 2, scan 2 is copied from byte 4 of
        // the capture to bit 18 of the target.
        unsigned char* target = out[chain[active[j]]->get_position()];
        for (unsigned s = 0; s < shifts; ++s)
            pgm_bits_copy(target, std::size_t{s} * kept, captures[j].data() + std::size_t{s} * stride, 0, kept);
    }
    return true;
}

bool PGME_JTAG_CHAIN::load_dr_loop(const unsigned char** data, unsigned char bits_per_shift, HWL_OPEN** handles,
                                   unsigned blocks, unsigned run_test_idle)
{
    if (blocks == 0)
        return true;
    std::vector<unsigned> active;
    collect_active(active);
    const std::size_t k = active.size();
    const unsigned stride = (bits_per_shift + 7u) / 8u;
    const std::vector<PGM_CHAIN_ELEMENT*>& chain = *m_device_chain;
    std::vector<const unsigned char*> pointers(k);
    // data is indexed by chain position, like out in read_dr_loop. Blocks start on byte
    // boundaries, so 12-bit blocks lie 2 bytes apart and block 3 begins at byte 6.
    for (std::size_t j = 0; j < k; ++j)
        pointers[j] = data[chain[active[j]]->get_position()];

    if (k == 0)
        return true;
    HWL_OPEN* first = handles[0];
    // pointers is captured by reference, so advancing its entries in the loop below changes what
    // the next call sends.
    const auto access = [&]() {
        return hwl_access_dr_repeat_multiple(static_cast<unsigned>(k), LOOP_FLAGS, handles, bits_per_shift, 0,
                                             bits_per_shift, pointers.data(), 0, 2, nullptr, &LOOP_STATUS_MASK,
                                             &LOOP_STATUS_READY, nullptr, nullptr, LOOP_POLL_LIMIT);
    };

    // The first block is sent once more before the loop walks the blocks, so the last block
    // goes out twice: the devices take a block when the next scan shows them ready.
    const auto idle = [&]() { return run_test_idle == 0 ? 0 : hwl_run_test_idle(first, run_test_idle); };
    int error = access();
    if (error == 0)
        error = idle();
    // For 3 blocks the scans send 0, 1, 2, 2: the call above sends block 0, two passes advance and
    // send, and the last pass repeats block 2 without advancing or idling. Advancing on that pass
    // would read beyond the caller's data.
    for (unsigned j = 0; error == 0 && j < blocks; ++j)
    {
        const bool more = j + 1 < blocks;
        if (more)
            for (const unsigned char*& pointer : pointers)
                pointer += stride;
        error = access();
        if (error == 0 && more)
            error = idle();
    }
    bool ok = !report_failure(error);
    // The flush runs even after a failed scan, and a failure of either one makes the result false.
    if (report_failure(hwl_flush(first)))
        ok = false;
    return ok;
}

// ---- Padding, flags, delay ----

void PGME_JTAG_CHAIN::set_padding(unsigned devices_after, unsigned ir_bits_after, unsigned devices_before,
                                  unsigned ir_bits_before)
{
    m_devices_after = devices_after;
    m_ir_bits_after = ir_bits_after;
    m_devices_before = devices_before;
    m_ir_bits_before = ir_bits_before;
}

void PGME_JTAG_CHAIN::set_padding(unsigned position)
{
    // Tested before the chain is looked at, so resetting the padding neither reads the elements
    // nor touches the cached sums.
    if (position == static_cast<unsigned>(DEFAULT_STATE))
    {
        set_padding(0, 0, 0, 0);
        return;
    }
    const std::vector<PGM_CHAIN_ELEMENT*>& chain = *m_device_chain;
    // The sums are rebuilt when the list of element pointers differs in length, order or content.
    // A changed device or instruction length behind the same pointers is not noticed.
    if (!std::equal(chain.begin(), chain.end(), m_summed_elements.begin(), m_summed_elements.end()))
    {
        m_summed_elements.assign(chain.begin(), chain.end());
        // Entry i is the total instruction length of the first i devices, so there is one more
        // entry than devices. Lengths 4, 5 and 6 give 0, 4, 9, 15.
        m_ir_bits_to.assign(1, 0);
        for (const PGM_CHAIN_ELEMENT* element : chain)
            m_ir_bits_to.push_back(m_ir_bits_to.back() + element->get_device()->get_jtag_info()->get_ir_length());
    }
    const auto n = static_cast<unsigned>(chain.size());
    // A position past the end places the whole chain before it; for the lengths 4, 5 and 6 that is
    // 3 devices and 15 bits. It also keeps position + 1 below within the table.
    if (position >= n)
    {
        set_padding(0, 0, n, m_ir_bits_to[n]);
        return;
    }
    // For position 1 of that chain this gives 1 device and 15 - 9 = 6 bits after, and 1 device and
    // 4 bits before. The device's own 5 bits are in neither sum.
    set_padding(n - 1 - position, m_ir_bits_to[n] - m_ir_bits_to[position + 1], position, m_ir_bits_to[position]);
}

void PGME_JTAG_CHAIN::get_padding(unsigned& devices_after, unsigned& ir_bits_after, unsigned& devices_before,
                                  unsigned& ir_bits_before)
{
    devices_after = m_devices_after;
    ir_bits_after = m_ir_bits_after;
    devices_before = m_devices_before;
    ir_bits_before = m_ir_bits_before;
}

// The mask is kept by pointer and read anew by collect_active, so changes to its entries affect
// the next multi-device shift. It needs an entry for every position below the chain size.
void PGME_JTAG_CHAIN::set_mask(PGME_ALG_OP_MASK* mask)
{
    m_mask = mask;
}

bool PGME_JTAG_CHAIN::jtag_delay(unsigned microseconds, HWL_OPEN* handle)
{
    return !report_failure(hwl_delay(handle, microseconds));
}
