/*
 * Simulates a loader on the debug hub that gives a host access to CFI flashes, word by word or
 * through a FIFO that issues the programming commands itself. The low five bits of the instruction
 * pick the register in on_dr(), on_ir() acts on the loading alone, and the registers' callbacks
 * work on the chosen flash. All paths share one flash index and one address, so both must be set
 * before data, a buffer or a CRC. A buffer is opened by 6 or 7, filled under 5 and written out by
 * 8 or 9.
 */
#include "platform/sim/models/sim_pfl_node.h"
#include "platform/sim/sim_state.h"

#include <algorithm>
#include <string>

namespace {

constexpr uint32_t INFO = 17;
constexpr uint32_t READ_DATA = 18;
constexpr uint32_t ADDRESS = 20;
constexpr uint32_t WRITE_DATA = 24;

// The word-address bits a loader needs for a flash of that many bytes (16-bit words).
unsigned address_bits_for(uint64_t bytes)
{
    // Finds the smallest count whose 16-bit words cover the size: 16 MB is 2 << 23 bytes, so it
    // needs 23 bits.
    unsigned bits = 0;
    while ((uint64_t(2) << bits) < bytes)
        ++bits;
    return bits;
}

} // namespace

SIM_PFL_NODE::SIM_PFL_NODE(const SIM_HUB_NODE_DESCRIPTION& description)
    : SIM_HUB_NODE(description),
      m_address_bits(0),
      m_grant_after(unsigned(option_number("grant", 1))),
      m_fifo_clocks((unsigned long)option_number("fifo_clocks", 0)),
      m_info(description.version >= 6 ? 32 : 23, [this] { return SIM_BITS::from_value(info_value(), info_length()); },
             [this](const SIM_BITS& bits) { take_info(bits); }),
      m_read(1, [this] { return read_word(); }),
      m_address_register(1, {}, [this](const SIM_BITS& bits) { take_address(bits); }),
      m_write(1, {}, [this](const SIM_BITS& bits) { take_write(bits); }),
      m_other(1),
      m_config_register(description.version >= 8 ? 15 : description.version >= 6 ? 13 : 12, {},
                        [this](const SIM_BITS& bits) { m_config_value = bits.value(); }),
      m_command_register(description.version >= 6 ? 32 : 16, {},
                         [this](const SIM_BITS& bits) { m_command_value = bits.value(); }),
      m_fifo_address(1, {}, [this](const SIM_BITS& bits) { take_address(bits); }),
      m_fifo_data(1, {}, [this](const SIM_BITS& bits) { take_fifo_data(bits); }),
      m_fifo_status(3, [this] {
          // Bit 2 tells of lost data, bit 1 that the flash is ready, bit 0 of a program error. A
          // transfer that went well reads 2.
          const uint64_t value = (m_full ? 4 : 0) | (m_busy_clocks == 0 ? 2 : 0) | (m_error ? 1 : 0);
          return SIM_BITS::from_value(value, 3);
      }),
      m_crc(16, [this] { return SIM_BITS::from_value(m_crc_value, 16); })
{
    // At least one flash must exist, because bus_width() and lanes() use the list without checking
    // that it is filled.
    const unsigned count = unsigned(std::clamp<unsigned long long>(option_number("flashes", 1), 1, MAX_FLASHES));
    const bool pair = option_number("pair", 0) != 0;
    const unsigned default_part = unsigned(option_number("part", 0));
    // A part the model lacks is refused, not replaced by another one.
    for (const auto& [key, value] : description.options)
        if (key.rfind("part", 0) == 0 && option_number(key, 0) >= sim_cfi_part_count() && m_fault.empty())
            m_fault = key + "=" + value + ": the loader's flash parts are 0 to " + std::to_string(sim_cfi_part_count() - 1);
    for (unsigned f = 0; f < count; ++f) {
        // A numbered option such as part1 takes precedence over the common part.
        const SIM_CFI_PART* part = sim_cfi_part(unsigned(option_number("part" + std::to_string(f), default_part)));
        // The node still needs a flash to derive its register lengths from, so a number that names
        // no part gets part 0 here.
        if (part == nullptr)
            part = sim_cfi_part(0);
        std::vector<std::unique_ptr<SIM_CFI_FLASH>> lanes;
        lanes.push_back(std::make_unique<SIM_CFI_FLASH>(*part));
        if (pair)
            lanes.push_back(std::make_unique<SIM_CFI_FLASH>(*part));
        m_flashes.push_back(std::move(lanes));
    }
    // The loader is built for the largest flash unless told otherwise (its words are 16 bits).
    uint64_t largest = 0;
    // A pair counts with both its lanes, as they lie side by side on the bus.
    for (auto& lanes : m_flashes)
        largest = std::max(largest, lanes[0]->size_bytes() * lanes.size());
    m_address_bits = unsigned(option_number("address_bits", address_bits_for(largest)));
    const unsigned width = bus_width();
    // The registers were built one bit long, since their lengths depend on the flashes made above.
    // The extra bit is bit 0, below the data.
    m_read.set_length(width + 1);
    m_write.set_length(width + 1);
    // m_address_bits counts 16-bit words, while the register addresses bus words. With 23 bits it
    // is 24 long on an 8-bit bus, 23 on a 16-bit bus and 22 on a 32-bit bus.
    m_address_register.set_length(m_address_bits + (width == 8 ? 1 : 0) - (width == 32 ? 1 : 0));
    m_fifo_address.set_length(m_address_register.length());
    m_fifo_data.set_length(width + 1);
}

unsigned SIM_PFL_NODE::bus_width() const
{
    return m_flashes[0].size() == 2 ? 32 : m_flashes[0][0]->width();
}

std::vector<std::unique_ptr<SIM_CFI_FLASH>>& SIM_PFL_NODE::lanes()
{
    // An index beyond the last flash selects the last one, so an info scan cannot lead outside the
    // list.
    return m_flashes[std::min<std::size_t>(m_flash_index, m_flashes.size() - 1)];
}

SIM_DATA_REGISTER& SIM_PFL_NODE::on_dr()
{
    // Bits above the low five are ignored here as in on_ir(), so both see the same instruction.
    // Codes without a register get the single bit of m_other.
    switch (instruction() & 0x1F) {
    case INFO: return m_info;
    case READ_DATA: return m_read;
    case ADDRESS: return m_address_register;
    case WRITE_DATA: return m_write;
    case 13: return m_config_register;
    case 12: return m_command_register;
    case 11: return m_fifo_address;
    case 5: return m_fifo_data;
    case 10: return m_fifo_status;
    case 29: return m_crc;
    default: return m_other;
    }
}

uint64_t SIM_PFL_NODE::info_value() const
{
    const unsigned version = description().version;
    uint64_t value = 0;
    // Version 0 loaders show the grant with bit 2 clear.
    if (m_granted != (version == 0))
        value |= 1u << 2;
    // Three bits hold the size, with bit 22 telling the two ranges apart: 23 address bits give
    // code 4, and 28 give code 1 with bit 22 set.
    const unsigned code = m_address_bits >= 27 ? m_address_bits - 27 : m_address_bits - 19;
    value |= uint64_t(code & 7) << 3;
    if (m_address_bits >= 27)
        value |= 1u << 22;
    // In units of 8192: an option address of 0x20000 is 16, which shows as 0x400.
    value |= uint64_t((option_number("option_address", 0) / 8192) & 0xFFFF) << 6;
    if (version >= 6) {
        value |= uint64_t(m_flashes.size() & 0xF) << 23;
        if (option_number("no_crc", 0) != 0)
            value |= uint64_t(1) << 31;
    }
    return value;
}

void SIM_PFL_NODE::take_info(const SIM_BITS& bits)
{
    const uint64_t value = bits.value();
    // Each info scan selects the flash anew, so a scan that only means to poll the grant must
    // repeat the index in bits 27 to 31, or flash 0 is selected.
    if (info_length() >= 32)
        m_flash_index = unsigned(value >> 27) & 0x1F;
    else
        m_flash_index = 0;
    // Counts requests until the grant: with grant=3 the third one succeeds, with grant=0 none
    // does. Once granted, further requests change nothing.
    if ((value & 1) != 0 && m_grant_after != 0 && !m_granted)
        m_granted = ++m_requests >= m_grant_after;
}

void SIM_PFL_NODE::take_address(const SIM_BITS& bits) { m_address = uint32_t(bits.value()); }

void SIM_PFL_NODE::take_write(const SIM_BITS& bits)
{
    const uint64_t value = bits.value();
    // Bit 0 set keeps the address for the next write, clear steps it. 0x1E1 writes 0xF0 and stays.
    const uint32_t data = uint32_t(value >> 1);
    auto& flashes = lanes();
    if (flashes.size() == 2) {
        // Both lanes get the same address; the low half of the word goes to the first and the high
        // half to the second.
        flashes[0]->write(m_address, data & 0xFFFF);
        flashes[1]->write(m_address, data >> 16);
    } else {
        flashes[0]->write(m_address, data);
    }
    if ((value & 1) == 0)
        ++m_address;
}

SIM_BITS SIM_PFL_NODE::read_word()
{
    auto& flashes = lanes();
    // Runs at the capture, so each scan fetches a word and steps the address, and consecutive
    // scans read consecutive words. The value needs 64 bits because a 32-bit word shifted up by
    // one takes 33.
    uint64_t data = flashes[0]->read(m_address);
    if (flashes.size() == 2)
        data = (data & 0xFFFF) | uint64_t(flashes[1]->read(m_address) & 0xFFFF) << 16;
    ++m_address;
    return SIM_BITS::from_value(data << 1, bus_width() + 1);
}

// ---- Programming state machine and CRC ----------------------------------------------------------

void SIM_PFL_NODE::on_ir(uint32_t instruction)
{
    switch (instruction & 0x1F) {
    case 31:
    case 1:  // a new transfer: the flags of the last one are gone
        m_full = false;
        m_error = false;
        m_in_buffer = false;
        break;
    // Outside a buffer, words then alternate between command and data, beginning with a command.
    // Loading 5 again restarts that order.
    case 5: m_expect_command = true; break;
    case 6:
    case 7:
        m_in_buffer = true;
        m_buffer.clear();
        // The start is taken now, so the address has to be scanned in before the buffer is opened.
        m_buffer_address = m_address;
        break;
    case 8:
    case 9: finish_buffer(); break;
    case 28:
    // The sum is formed while the instruction loads, over the flash and address set by then;
    // instruction 29 merely reads the result.
    case 30: m_crc_value = crc_at_address(); break;
    default: break;
    }
}

void SIM_PFL_NODE::on_idle(unsigned long clocks)
{
    // The smaller of the two is taken off, since the unsigned count would wrap below zero.
    m_busy_clocks -= std::min(m_busy_clocks, clocks);
    count_idle_clocks(m_busy_clocks != 0);
}

void SIM_PFL_NODE::start_busy()
{
    // With fifo_clocks at its default of 0 no busy time begins, and the FIFO does not overflow.
    m_busy_clocks = m_fifo_clocks;
    count_idle_clocks(m_busy_clocks != 0);
}

void SIM_PFL_NODE::take_fifo_data(const SIM_BITS& bits)
{
    const uint32_t data = uint32_t(bits.value() >> 1);
    // Data that arrive while the flash is still busy overflow the FIFO and are lost.
    if (m_busy_clocks != 0) {
        // The flag stays until instruction 1 or 31. A lost word does not advance the order of
        // command and data words.
        m_full = true;
        return;
    }
    if (m_in_buffer) {
        m_buffer.push_back(data);
        return;
    }
    // The host's command word is dropped, because program_fifo_word() chooses the flash command
    // itself.
    if (m_expect_command) {
        m_expect_command = false;
        return;
    }
    m_expect_command = true;
    program_fifo_word(data);
}

void SIM_PFL_NODE::program_fifo_word(uint32_t data)
{
    auto& flashes = lanes();
    for (std::size_t lane = 0; lane < flashes.size(); ++lane) {
        SIM_CFI_FLASH& flash = *flashes[lane];
        const uint32_t part = flashes.size() == 2 ? (data >> (16 * lane)) & 0xFFFF : data;
        if (vokra_state_machine() || flash.part().command_set_a != 0x02) {
            flash.write(m_address, 0x40);
        } else {
            flash.write(0x555, 0xAA);
            flash.write(0x2AA, 0x55);
            flash.write(0x555, 0xA0);
        }
        flash.write(m_address, part);
        // take_program_error() stands first, so it is called for each lane even when m_error is
        // already set.
        m_error = flash.take_program_error() || m_error;
    }
    ++m_address;
    ++m_fifo_words;
    start_busy();
}

void SIM_PFL_NODE::finish_buffer()
{
    if (!m_in_buffer)
        return;
    m_in_buffer = false;
    // A buffer that lost words is dropped whole, as its later words would land at wrong addresses.
    // An empty one would make the count below wrap.
    if (m_full || m_buffer.empty())
        return;
    auto& flashes = lanes();
    const uint8_t command = uint8_t(m_command_value);
    for (std::size_t lane = 0; lane < flashes.size(); ++lane) {
        SIM_CFI_FLASH& flash = *flashes[lane];
        const bool amd = command == 0x25;
        if (amd) {
            flash.write(0x555, 0xAA);
            flash.write(0x2AA, 0x55);
        }
        flash.write(m_buffer_address, command);
        // The flash expects the word count less one: 32 words are announced as 31.
        flash.write(m_buffer_address, uint32_t(m_buffer.size() - 1));
        for (std::size_t i = 0; i < m_buffer.size(); ++i) {
            const uint32_t part = flashes.size() == 2 ? (m_buffer[i] >> (16 * lane)) & 0xFFFF : m_buffer[i];
            flash.write(m_buffer_address + uint32_t(i), part);
        }
        // The confirming command must match the opening one: 0x29 after 0x25, 0xD0 after the
        // others.
        flash.write(m_buffer_address, amd ? 0x29 : 0xD0);
        m_error = flash.take_program_error() || m_error;
    }
    m_address = m_buffer_address + uint32_t(m_buffer.size());
    ++m_fifo_buffers;
    start_busy();
}

// Covers 2048 bytes from the current address, which it does not move: 1024 words on a 16-bit bus,
// 512 on a 32-bit bus. The bytes of a word go in lowest first.
uint16_t SIM_PFL_NODE::crc_at_address()
{
    auto& flashes = lanes();
    // Array-read command, so that the reads return data and not status: 0xF0 for command set 2,
    // 0xFF for the others.
    flashes[0]->write(m_address, flashes[0]->part().command_set_a == 0x02 ? 0xF0 : 0xFF);
    uint16_t crc = 0;
    const unsigned word_bytes = bus_width() / 8;
    for (uint32_t w = 0; w < 2048 / word_bytes; ++w) {
        uint32_t word = flashes[0]->read(m_address + w);
        if (flashes.size() == 2)
            word = (word & 0xFFFF) | (flashes[1]->read(m_address + w) & 0xFFFF) << 16;
        for (unsigned b = 0; b < word_bytes; ++b) {
            // The byte enters at the top and is shifted out bit by bit with polynomial 0x1021.
            // Starting from 0, the byte 0x01 becomes 0x0100, reaches 0x8000 after seven steps and
            // ends as 0x1021.
            crc ^= uint16_t(((word >> (8 * b)) & 0xFF) << 8);
            for (int k = 0; k < 8; ++k)
                crc = uint16_t((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        }
    }
    return crc;
}

namespace {
SIM_HUB_NODE_REGISTRAR s_pfl("pfl", sim_make_hub_node<SIM_PFL_NODE>);
}

void SIM_PFL_NODE::visit_state(SIM_STATE_VISITOR& state)
{
    for (std::size_t f = 0; f < m_flashes.size(); ++f)
        for (std::size_t lane = 0; lane < m_flashes[f].size(); ++lane) {
            // Each lane gets a scope of its own, such as flash0_1 for the second lane of the first
            // flash, so that equal names inside do not collide.
            SIM_STATE_SCOPE flash(state, "flash" + std::to_string(f) + "_" + std::to_string(lane));
            m_flashes[f][lane]->visit_state(state);
        }
}
