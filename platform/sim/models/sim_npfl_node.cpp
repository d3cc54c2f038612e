/*
 * Connects a hub node to a simulated NAND flash. The instruction loaded through the hub selects a
 * data register in on_dr(), and that register's callback turns a scan into a command, address,
 * write or read cycle on the flash. The header register instead reads a whole page's data words
 * and reports which groups of words are uniform. Faults named in the node's options are applied to
 * the flash during construction, before the registers are built.
 */
#include "platform/sim/models/sim_npfl_node.h"
#include "platform/sim/sim_state.h"

#include <vector>

namespace
{
constexpr unsigned INFO_BITS = 17;
// The low 14 bits hold the rba option; the three flags above them make up the 17-bit register.
constexpr uint32_t INFO_RBA_MASK = 0x3FFF;
constexpr uint32_t INFO_LARGE_PAGE = 1u << 14;
constexpr uint32_t INFO_BUS_16 = 1u << 15;
constexpr uint32_t INFO_GRANTED = 1u << 16;

enum MODE : uint32_t
{
    MODE_IDLE = 16,
    MODE_INFO = 17,
    MODE_DATA_IN = 18,
    MODE_DATA_OUT = 19,
    MODE_COMMAND = 20,
    MODE_ADDRESS = 21,
    MODE_HEADER = 22,
};

constexpr unsigned UNIT_WORDS = 512;
constexpr unsigned GROUP_WORDS = 32;
// 16 groups with two header bits each fill the 32-bit header.
constexpr unsigned GROUPS = UNIT_WORDS / GROUP_WORDS;

const DEV_NAND_PART& part_of(const SIM_HUB_NODE_DESCRIPTION& description)
{
    const auto found = description.options.find("part");
    const DEV_NAND_PART* part =
        devdb_find_nand_part(found == description.options.end() ? SIM_NPFL_NODE::DEFAULT_PART : found->second.c_str());
    // An unknown part name falls back to the default part, which must therefore exist in the
    // device database, as its pointer is dereferenced unchecked.
    return part != nullptr ? *part : *devdb_find_nand_part(SIM_NPFL_NODE::DEFAULT_PART);
}
} // namespace

namespace
{
// The fault keys of a node line: each a list of groups of numbers, and what a group does to the flash.
struct NAND_FAULT
{
    const char* key;
    std::size_t group;
    void (*apply)(SIM_NAND_FLASH& flash, const std::vector<unsigned long long>& numbers);
};
// Each function indexes its numbers without checking, so the group count must cover the highest
// index used.
constexpr NAND_FAULT NAND_FAULTS[] = {
    {"bad_blocks", 1, [](SIM_NAND_FLASH& flash, const std::vector<unsigned long long>& n) { flash.mark_factory_bad(uint32_t(n[0]), 0); }},
    {"fail_erase", 1, [](SIM_NAND_FLASH& flash, const std::vector<unsigned long long>& n) { flash.fail_erase(uint32_t(n[0])); }},
    {"fail_program", 1, [](SIM_NAND_FLASH& flash, const std::vector<unsigned long long>& n) { flash.fail_program(uint32_t(n[0])); }},
    {"flip", 4, [](SIM_NAND_FLASH& flash, const std::vector<unsigned long long>& n) {
         flash.flip_on_read(uint32_t(n[0]), uint32_t(n[1]), uint32_t(n[2]), unsigned(n[3]));
     }},
};
} // namespace

// Stops at the first malformed or out-of-range entry and leaves the reason in m_fault. Groups
// applied before it stay in force, and write_protect is read only when every fault key was
// accepted.
void SIM_NPFL_NODE::apply_faults()
{
    const DEV_NAND_PART& part = m_flash->part();
    for (const NAND_FAULT& fault : NAND_FAULTS) {
        const auto found = description().options.find(fault.key);
        if (found == description().options.end())
            continue;
        std::vector<std::vector<unsigned long long>> groups;
        const auto outside = [&](const std::vector<unsigned long long>& n) {
            // The first number is a block for every key. The size test comes before n[1] to n[3]
            // are read, because only a flip group has them.
            return n[0] >= part.block_count || (n.size() == 4 && (n[1] >= part.pages_per_block ||
                                                                  n[2] >= m_flash->page_with_spare_bytes() || n[3] > 7));
        };
        if (!sim_parse_number_groups(found->second, fault.group, groups)) {
            m_fault = std::string(fault.key) + " takes " +
                      (fault.group == 1 ? "block numbers apart by ','" : "block:page:byte:bit groups apart by ','");
            return;
        }
        for (const auto& numbers : groups) {
            // Checked before applying, since marking a block the part lacks would throw from the
            // flash's page().
            if (outside(numbers)) {
                m_fault = std::string(fault.key) + " names a place outside the " + part.name + " (" +
                          std::to_string(part.block_count) + " blocks of " + std::to_string(part.pages_per_block) + " pages)";
                return;
            }
            fault.apply(*m_flash, numbers);
        }
    }
    m_flash->set_write_protected(option_number("write_protect", 0) != 0);
}

SIM_NPFL_NODE::SIM_NPFL_NODE(const SIM_HUB_NODE_DESCRIPTION& description)
    : SIM_HUB_NODE(description), m_flash(std::make_unique<SIM_NAND_FLASH>(part_of(description))),
      m_rba_units(static_cast<uint32_t>(option_number("rba", 16)) & INFO_RBA_MASK), m_granted(option_number("grant", 1) != 0)
{
    apply_faults();
    const unsigned width = m_flash->part().bus_width;
    // Commands and addresses use only the low half of a 16-bit bus.
    const auto low_byte = [](const SIM_BITS& bits) { return static_cast<uint8_t>(bits.value() & 0xFF); };
    m_idle_register = std::make_unique<SIM_REGISTER>(1);
    m_info_register = std::make_unique<SIM_REGISTER>(INFO_BITS, [this] { return SIM_BITS::from_value(info(), INFO_BITS); });
    m_data_in_register = std::make_unique<SIM_REGISTER>(
        width, SIM_REGISTER::CAPTURE{}, [this](const SIM_BITS& bits) { m_flash->write_word(static_cast<uint16_t>(bits.value())); });
    m_data_out_register =
        std::make_unique<SIM_REGISTER>(width, [this, width] {
            // Each capture uses up one word of the flash output, so a repeated capture returns the
            // next word, not the same one.
            ++m_words_read;
            return SIM_BITS::from_value(m_flash->read_word(), width);
        });
    m_header_register = std::make_unique<SIM_REGISTER>(8, [this] {
        // The header goes out low byte first. Every fourth capture computes a new one, which reads
        // on through the flash by another page's worth of words.
        if (m_header_byte % 4 == 0)
            m_header = page_header();
        return SIM_BITS::from_value((m_header >> (8 * (m_header_byte++ % 4))) & 0xFF, 8);
    });
    m_command_register = std::make_unique<SIM_REGISTER>(
        width, SIM_REGISTER::CAPTURE{}, [this, low_byte](const SIM_BITS& bits) { m_flash->command(low_byte(bits)); });
    m_address_register = std::make_unique<SIM_REGISTER>(
        width, SIM_REGISTER::CAPTURE{}, [this, low_byte](const SIM_BITS& bits) { m_flash->address(low_byte(bits)); });
}

SIM_NPFL_NODE::~SIM_NPFL_NODE() = default;

uint32_t SIM_NPFL_NODE::info() const
{
    // For rba 16 on a granted, large-page, 16-bit part the result is 0x1C010.
    const DEV_NAND_PART& part = m_flash->part();
    return m_rba_units | (part.small_page ? 0 : INFO_LARGE_PAGE) | (part.bus_width == 16 ? INFO_BUS_16 : 0) |
           (m_granted ? INFO_GRANTED : 0);
}

void SIM_NPFL_NODE::on_ir(uint32_t)
{
    ++m_instruction_loads;
    // Makes the first header scan after an instruction load compute a fresh header instead of
    // continuing an old one.
    m_header_byte = 0;
}

// Reads through read_word(), so the host must have set up a page read first. From column 0 it
// leaves the flash offset at the start of the spare area, ready for data-out scans.
uint32_t SIM_NPFL_NODE::page_header()
{
    const uint32_t page_words = m_flash->part().page_words();
    const uint16_t ones = m_flash->part().bus_width == 16 ? 0xFFFF : 0xFF;
    // Per group: 1 all ones, 0 all zeros, -1 mixed, over every unit seen so far.
    std::vector<int> state(GROUPS, -2);
    for (uint32_t w = 0; w < page_words; ++w) {
        const uint16_t word = m_flash->read_word();
        const int value = word == ones ? 1 : word == 0 ? 0 : -1;
        // Pages longer than 512 words fold onto the same 16 groups: word 512 counts in group 0
        // again.
        int& group = state[(w % UNIT_WORDS) / GROUP_WORDS];
        // -2 means no word seen yet. Once a group is mixed it stays at -1, whatever follows.
        group = group == -2 || group == value ? value : -1;
    }
    uint32_t header = 0;
    // A page shorter than one unit gives a header of 0, which marks no group as uniform.
    for (unsigned g = 0; g < GROUPS && page_words >= UNIT_WORDS; ++g) {
        if (state[g] < 0)
            continue;
        // Each header byte covers four groups: the high half says a group is uniform, the low half
        // gives its value. Group 5 all ones sets bits 6 and 2 of byte 1, or 0x4400; a page of all
        // ones gives 0xFFFFFFFF and one of all zeros 0xF0F0F0F0.
        const unsigned flag = 7 - g % 4;
        header |= (1u << flag | unsigned(state[g]) << (flag - 4)) << (8 * (g / 4));
    }
    return header;
}

SIM_DATA_REGISTER& SIM_NPFL_NODE::on_dr()
{
    switch (instruction()) {
    case MODE_INFO: return *m_info_register;
    case MODE_DATA_IN: return *m_data_in_register;
    case MODE_DATA_OUT: return *m_data_out_register;
    case MODE_COMMAND: return *m_command_register;
    case MODE_ADDRESS: return *m_address_register;
    case MODE_HEADER: return *m_header_register;
    // MODE_IDLE and unknown instructions get the one-bit register, so scans under them never reach
    // the flash.
    default: return *m_idle_register;
    }
}

namespace
{
SIM_HUB_NODE_REGISTRAR s_npfl("npfl", sim_make_hub_node<SIM_NPFL_NODE>);
}

// Only the flash contents are passed on; the node's counters and header position are not.
void SIM_NPFL_NODE::visit_state(SIM_STATE_VISITOR& state) { m_flash->visit_state(state); }
