#include "platform/sim/models/sim_pfl_node.h"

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
      m_info(description.version >= 6 ? 32 : 23, [this] { return SIM_BITS::from_value(info_value(), info_length()); },
             [this](const SIM_BITS& bits) { take_info(bits); }),
      m_read(1, [this] { return read_word(); }),
      m_address_register(1, {}, [this](const SIM_BITS& bits) { take_address(bits); }),
      m_write(1, {}, [this](const SIM_BITS& bits) { take_write(bits); }),
      m_other(1)
{
    const unsigned count = unsigned(std::clamp<unsigned long long>(option_number("flashes", 1), 1, MAX_FLASHES));
    const bool pair = option_number("pair", 0) != 0;
    const unsigned default_part = unsigned(option_number("part", 0));
    for (unsigned f = 0; f < count; ++f) {
        const SIM_CFI_PART* part = sim_cfi_part(unsigned(option_number("part" + std::to_string(f), default_part)));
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
    for (auto& lanes : m_flashes)
        largest = std::max(largest, lanes[0]->size_bytes() * lanes.size());
    m_address_bits = unsigned(option_number("address_bits", address_bits_for(largest)));
    const unsigned width = bus_width();
    m_read.set_length(width + 1);
    m_write.set_length(width + 1);
    m_address_register.set_length(m_address_bits + (width == 8 ? 1 : 0) - (width == 32 ? 1 : 0));
}

unsigned SIM_PFL_NODE::bus_width() const
{
    return m_flashes[0].size() == 2 ? 32 : m_flashes[0][0]->width();
}

std::vector<std::unique_ptr<SIM_CFI_FLASH>>& SIM_PFL_NODE::lanes()
{
    return m_flashes[std::min<std::size_t>(m_flash_index, m_flashes.size() - 1)];
}

SIM_DATA_REGISTER& SIM_PFL_NODE::on_dr()
{
    switch (instruction() & 0x1F) {
    case INFO: return m_info;
    case READ_DATA: return m_read;
    case ADDRESS: return m_address_register;
    case WRITE_DATA: return m_write;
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
    const unsigned code = m_address_bits >= 27 ? m_address_bits - 27 : m_address_bits - 19;
    value |= uint64_t(code & 7) << 3;
    if (m_address_bits >= 27)
        value |= 1u << 22;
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
    if (info_length() >= 32)
        m_flash_index = unsigned(value >> 27) & 0x1F;
    else
        m_flash_index = 0;
    if ((value & 1) != 0 && m_grant_after != 0 && !m_granted)
        m_granted = ++m_requests >= m_grant_after;
}

void SIM_PFL_NODE::take_address(const SIM_BITS& bits) { m_address = uint32_t(bits.value()); }

void SIM_PFL_NODE::take_write(const SIM_BITS& bits)
{
    const uint64_t value = bits.value();
    const uint32_t data = uint32_t(value >> 1);
    auto& flashes = lanes();
    if (flashes.size() == 2) {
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
    uint64_t data = flashes[0]->read(m_address);
    if (flashes.size() == 2)
        data = (data & 0xFFFF) | uint64_t(flashes[1]->read(m_address) & 0xFFFF) << 16;
    ++m_address;
    return SIM_BITS::from_value(data << 1, bus_width() + 1);
}

namespace {
SIM_HUB_NODE_REGISTRAR s_pfl("pfl", sim_make_hub_node<SIM_PFL_NODE>);
}
