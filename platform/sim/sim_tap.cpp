/*
 * Implements the registers, memory and TAP logic that simulated JTAG devices are made of. An
 * Update-IR or a reset goes through select, which points m_selected at the register mapped to the
 * instruction, or at BYPASS; data scans then act on that register. The fixed-length registers
 * shift a separate copy, so the lasting value changes no earlier than the update. A change in what
 * a device listens to only marks its chain's lists stale, and a memory reports a state change only
 * after an operation succeeds.
 */
#include "platform/sim/sim_tap.h"
#include "platform/sim/sim_chain.h"
#include "platform/sim/sim_state_changes.h"

#include "platform/corelib/corelib_general.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

void sim_shift_through_runs(SIM_BITS& bits, const SIM_BITS& in, SIM_BITS& out)
{
    std::size_t length = bits.size();
    std::size_t count = in.size();
    if (count == 0)
        return;
    if (length == 0) {
        out.copy_from(0, in, 0, count);
        return;
    }
    // A run no longer than the register comes entirely from held bits. With 100 held bits and a
    // run of 70, bits 0..69 leave, bits 70..99 move down to 0..29 and the run fills 30..99. The
    // new contents are built apart because the kept bits move within the same register.
    if (count <= length) {
        out.copy_from(0, bits, 0, count);
        SIM_BITS next(length);
        next.copy_from(0, bits, count, length - count);
        next.copy_from(length - count, in, 0, count);
        bits = std::move(next);
        return;
    }
    // A longer run passes right through: with 40 held bits and a run of 100, out gets the 40, then
    // input bits 0..59, and the register keeps input bits 60..99.
    out.copy_from(0, bits, 0, length);
    out.copy_from(length, in, 0, count - length);
    bits.copy_from(0, in, count - length, length);
}

namespace {

// The delay line of the one-bit registers (BYPASS, stream ports).
void shift_through_bit(bool& bit, const SIM_BITS& in, SIM_BITS& out)
{
    std::size_t count = in.size();
    if (count == 0)
        return;
    out.copy_from(1, in, 0, count - 1);
    out.set(0, bit);
    bit = in.get(count - 1);
}

} // namespace

void SIM_BYPASS_REGISTER::shift(const SIM_BITS& in, SIM_BITS& out)
{
    // The bit may lie in a word shared with neighbouring devices, so it is shifted as a local copy
    // and put back with set_bit, which leaves the other bits of the word alone.
    bool held = bit();
    shift_through_bit(held, in, out);
    set_bit(held);
}

SIM_REGISTER::SIM_REGISTER(unsigned length, CAPTURE on_capture, UPDATE on_update)
    : m_length(length), m_on_capture(std::move(on_capture)), m_on_update(std::move(on_update)), m_value(length)
{
}

void SIM_REGISTER::capture()
{
    if (m_on_capture)
        m_shift = m_on_capture();
    else
        m_shift = m_value;
    // A callback or set_value may supply another length, and set_length may have changed it since;
    // resizing here makes the scan see exactly m_length bits.
    m_shift.resize(m_length);
}

void SIM_REGISTER::update()
{
    ++m_updates;
    // Stored before the callback runs, so the callback can read the new value() or replace it with
    // set_value.
    m_value = m_shift;
    if (m_on_update)
        m_on_update(m_shift);
}

SIM_STATUS_REGISTER::SIM_STATUS_REGISTER(unsigned length, int ready_bit, int busy_bit)
    : m_length(length), m_ready_bit(ready_bit), m_busy_bit(busy_bit), m_flags(length), m_shift(length)
{
}

void SIM_STATUS_REGISTER::set_busy_for_us(unsigned long long microseconds)
{
    // Replaces the earlier deadline instead of adding to it, so a shorter time can end the busy
    // period sooner; zero ends it at once unless the register is stuck busy.
    m_busy_until_us = gen_clock_now_us() + microseconds;
}

bool SIM_STATUS_REGISTER::is_busy() const { return m_stuck_busy || gen_clock_now_us() < m_busy_until_us; }

SIM_BITS SIM_STATUS_REGISTER::captured_value() const
{
    SIM_BITS value = m_flags;
    bool busy = is_busy();
    // The live status overwrites a flag set at the same position. A position of -1, or one beyond
    // the register, is left out.
    if (m_ready_bit >= 0 && unsigned(m_ready_bit) < m_length)
        value.set(unsigned(m_ready_bit), !busy);
    if (m_busy_bit >= 0 && unsigned(m_busy_bit) < m_length)
        value.set(unsigned(m_busy_bit), busy);
    return value;
}

void SIM_STATUS_REGISTER::capture()
{
    m_captured_busy = is_busy();
    m_shift = captured_value();
}

void SIM_STATUS_REGISTER::update()
{
    if (on_update)
        on_update(m_shift);
}

void SIM_STREAM_REGISTER::shift(const SIM_BITS& in, SIM_BITS& out)
{
    sim_shift_through(m_bit, in, out);
    entering(in);
}

void SIM_STREAM_REGISTER::entering(const SIM_BITS_VIEW& bits)
{
    if (m_sink && !bits.empty())
        m_sink(bits);
}

// A block size of zero makes the whole memory one block. The block count rounds up: 1000 bytes in
// blocks of 256 give 4 blocks, the last of 232 bytes. m_failing is sized from m_block_size, so it
// must stay declared after it.
SIM_MEMORY_ARRAY::SIM_MEMORY_ARRAY(std::size_t size, std::size_t block_size, unsigned char erased_value)
    : m_data(size, erased_value), m_block_size(block_size ? block_size : (size ? size : 1)), m_erased(erased_value),
      m_failing((size + m_block_size - 1) / m_block_size, false)
{
}

bool SIM_MEMORY_ARRAY::range_ok(std::size_t address, std::size_t count) const
{
    // Subtracting from the size avoids the overflow that address + count could have with huge
    // values.
    return address <= m_data.size() && count <= m_data.size() - address;
}

bool SIM_MEMORY_ARRAY::touches_failing(std::size_t address, std::size_t count) const
{
    // Without this, address + count - 1 would wrap for an empty range at address 0.
    if (count == 0)
        return false;
    for (std::size_t block = address / m_block_size; block <= (address + count - 1) / m_block_size; ++block)
        if (block < m_failing.size() && m_failing[block])
            return true;
    return false;
}

bool SIM_MEMORY_ARRAY::erase_all()
{
    bool ok = true;
    // erase_block stands before ok in the condition, so the remaining blocks are still erased
    // after one fails.
    for (std::size_t block = 0; block < m_failing.size(); ++block)
        ok = erase_block(block) && ok;
    return ok;
}

bool SIM_MEMORY_ARRAY::erase_block(std::size_t block)
{
    if (block >= m_failing.size() || m_failing[block])
        return false;
    std::size_t start = block * m_block_size;
    std::size_t end = std::min(m_data.size(), start + m_block_size);
    std::fill(m_data.begin() + std::ptrdiff_t(start), m_data.begin() + std::ptrdiff_t(end), m_erased);
    sim_state_changed();
    return true;
}

bool SIM_MEMORY_ARRAY::program(std::size_t address, const unsigned char* bytes, std::size_t count)
{
    // Everything is checked before the first byte changes, so a refused call leaves the memory as
    // it was. Programming 0x3C over 0xF0 leaves 0x30.
    if (!range_ok(address, count) || (count > 0 && !bytes) || touches_failing(address, count))
        return false;
    for (std::size_t i = 0; i < count; ++i)
        m_data[address + i] &= bytes[i];
    sim_state_changed();
    return true;
}

bool SIM_MEMORY_ARRAY::write(std::size_t address, const unsigned char* bytes, std::size_t count)
{
    // Failing blocks are not consulted here, and bits can go from 0 to 1 without an erase.
    if (!range_ok(address, count) || (count > 0 && !bytes))
        return false;
    std::copy(bytes, bytes + count, m_data.begin() + std::ptrdiff_t(address));
    sim_state_changed();
    return true;
}

void SIM_MEMORY_ARRAY::read(std::size_t address, unsigned char* bytes, std::size_t count) const
{
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t at = address + i;
        // The first test catches an address that wrapped around past the largest size_t.
        bytes[i] = (at >= address && at < m_data.size()) ? m_data[at] : m_erased;
    }
}

bool SIM_MEMORY_ARRAY::is_blank(std::size_t address, std::size_t count) const
{
    if (!range_ok(address, count))
        return false;
    return std::all_of(m_data.begin() + std::ptrdiff_t(address), m_data.begin() + std::ptrdiff_t(address + count),
                       [this](unsigned char byte) { return byte == m_erased; });
}

void SIM_MEMORY_ARRAY::set_block_failing(std::size_t block, bool failing)
{
    if (block < m_failing.size())
        m_failing[block] = failing;
}

bool sim_parse_number_groups(const std::string& text, std::size_t group, std::vector<std::vector<unsigned long long>>& groups)
{
    groups.clear();
    std::size_t start = 0;
    // The loops use <= so that an empty text or a trailing comma still yields an empty number,
    // which fails to parse. For "4,9" with group 1, start goes 0, 2, 4 and ends past the length of
    // 3. On failure, groups keeps what was parsed so far.
    while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        std::vector<unsigned long long> numbers;
        std::size_t at = start;
        while (at <= comma) {
            // The search may find a colon in a later group; the limit keeps the number inside this
            // one.
            const std::size_t colon = std::min(text.find(':', at), comma);
            unsigned long long number = 0;
            if (!sim_parse_number(text.substr(at, colon - at), number))
                return false;
            numbers.push_back(number);
            at = colon + 1;
        }
        if (numbers.size() != group)
            return false;
        groups.push_back(std::move(numbers));
        start = comma + 1;
    }
    return true;
}

SIM_TAP_DEVICE::SIM_TAP_DEVICE(const SIM_DEVICE_DESCRIPTION& description)
    : m_description(description)
{
    // Clamped first, because the masks and instruction fields below rely on a length from 2 to 32.
    m_description.ir_length = std::clamp(m_description.ir_length, SIM_TAP_IR_LEAST, SIM_TAP_IR_MOST);
    m_answers_for = option_number("stops_answering", 0);
    if (m_description.idcode != 0) {
        // IDCODE is read-only: an update does not change what it captures.
        uint32_t idcode = m_description.idcode | 1u;
        m_idcode_register = std::make_unique<SIM_REGISTER>(
            32, [idcode] { return SIM_BITS::from_value(idcode, 32); }, SIM_REGISTER::UPDATE{});
        m_registers[m_description.idcode_instruction] = m_idcode_register.get();
    }
    // Comes after the IDCODE register is mapped, so that select finds it.
    tap_reset();
}

uint32_t SIM_TAP_DEVICE::bypass_instruction() const
{
    // Shifting a 32-bit value by 32 is undefined, hence the separate case; a length of 10 gives
    // 0x3FF.
    return m_description.ir_length >= 32 ? 0xFFFFFFFFu : (1u << m_description.ir_length) - 1;
}

std::string SIM_TAP_DEVICE::option(const std::string& key, const std::string& fallback) const
{
    auto found = m_description.options.find(key);
    return found == m_description.options.end() ? fallback : found->second;
}

unsigned long long SIM_TAP_DEVICE::option_number(const std::string& key, unsigned long long fallback) const
{
    auto found = m_description.options.find(key);
    if (found == m_description.options.end())
        return fallback;
    unsigned long long value = 0;
    return sim_parse_number(found->second, value) ? value : fallback;
}

bool sim_parse_hex_bytes(const std::string& text, std::vector<uint8_t>& bytes)
{
    bytes.assign(text.size() / 2, 0);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto [stop, error] = std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, bytes[i], 16);
        // The stop position matters because from_chars accepts "0g" as the single digit 0. An odd
        // trailing digit is caught by the final return.
        if (error != std::errc() || stop != text.data() + 2 * i + 2)
            return false;
    }
    return !text.empty() && text.size() % 2 == 0;
}

bool sim_parse_number(const std::string& text, unsigned long long& value)
{
    // A bare "0x" is not taken as hexadecimal and fails as decimal, since parsing stops at the x.
    // "0x1F" gives 31 and "010" gives 10.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* begin = text.data() + (hex ? 2 : 0);
    const char* end = text.data() + text.size();
    if (begin == end)
        return false;
    const auto [stop, error] = std::from_chars(begin, end, value, hex ? 16 : 10);
    return error == std::errc() && stop == end;
}

SIM_DATA_REGISTER& SIM_TAP_DEVICE::add_register(uint32_t instruction, std::unique_ptr<SIM_DATA_REGISTER> reg)
{
    // The map holds plain pointers; they survive growth of m_owned because only the unique_ptrs
    // move, not the registers.
    m_owned.push_back(std::move(reg));
    add_register(instruction, *m_owned.back());
    return *m_owned.back();
}

void SIM_TAP_DEVICE::add_register(uint32_t instruction, SIM_DATA_REGISTER& reg)
{
    m_registers[instruction] = &reg;
    // Mapping the instruction already in effect must switch the selection at once, or scans would
    // keep using the previous register.
    if (instruction == m_instruction) {
        m_selected = &reg;
        listening_changed();
    }
}

void SIM_TAP_DEVICE::select(uint32_t instruction)
{
    // Read before the selection changes, so the chain is notified only on a move between BYPASS
    // and another register.
    const bool heard = hears_dr_scans();
    m_instruction = instruction;
    auto found = m_registers.find(instruction);
    m_selected = found == m_registers.end() ? static_cast<SIM_DATA_REGISTER*>(&m_bypass) : found->second;
    if (hears_dr_scans() != heard)
        listening_changed();
}

void SIM_TAP_DEVICE::on_idle(unsigned long clocks)
{
    (void)clocks;
    // Reached when a model does not override on_idle; from then on hears_idle is false.
    m_idle_ignored = true;
    listening_changed();
}

void SIM_TAP_DEVICE::listening_changed() const
{
    if (m_chain)
        m_chain->m_listeners_stale = true;
}

void SIM_TAP_DEVICE::tap_reset()
{
    select(m_description.idcode != 0 ? m_description.idcode_instruction : bypass_instruction());
    on_reset();
    // Checked after the hook, which may change the answer of idle_clocks_matter.
    check_idle_listening();
}

// The instruction register is at most 32 bits: it is loaded and read as one value.
void SIM_TAP_DEVICE::tap_capture_ir()
{
    set_ir_bits(uint32_t(ir_capture_value() & sim_low_bits(m_description.ir_length)));
}

void SIM_TAP_DEVICE::tap_update_ir()
{
    const uint32_t instruction = ir_bits();
    // The register of the instruction in effect is known (add_register keeps it so).
    if (instruction != m_instruction || m_selected == nullptr)
        select(instruction);
    // Runs even when the same instruction is loaded again, so a model can treat each load as a
    // command.
    on_instruction(instruction);
    check_idle_listening();
}
