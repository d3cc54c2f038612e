// The NAND flash-loader node: a loader IP in an FPGA's fabric in front of one NAND flash. The node
// instruction 16 + mode selects a register:
//
//   16  idle
//   17  loader information (17 bits, read): bits 0-13 the start of the reserved block area in units of
//       128 KB, 14 large-page flash, 15 16-bit bus, 16 flash access granted
//   18  data input: one bus word per update, a write cycle of the flash
//   19  data output: one bus word per capture, a read cycle of the flash
//   20  command latch, 21 address latch: one bus word per update
//   22  page header (read, four 8-bit shifts h0..h3): the loader reads the page set up for reading
//       (leaving the flash at its spare area) and summarises it in g = h0 | h1 << 8 | ...: for the
//       32-word groups 4k..4k+3 of every 512-word unit, bits 7..4 of byte k say the group is uniform
//       and bits 3..0 its value (1: 0xFF words, 0: zero words). A group counts as uniform only
//       when it is, with the same value, in every unit of the page.
//
//   node npfl type=12 version=1 part=VN128S08 rba=16 grant=1
#pragma once

#include "platform/sim/models/sim_debug_hub.h"
#include "platform/sim/models/sim_nand_flash.h"

#include <memory>

class SIM_NPFL_NODE : public SIM_HUB_NODE
{
public:
    void visit_state(SIM_STATE_VISITOR& state) override;
    std::string description_fault() const override { return m_fault; }
    static constexpr const char* DEFAULT_PART = "VN128S08";

    explicit SIM_NPFL_NODE(const SIM_HUB_NODE_DESCRIPTION& description);
    ~SIM_NPFL_NODE() override;

    unsigned ir_length() const override { return 8; }
    SIM_DATA_REGISTER& on_dr() override;

    SIM_NAND_FLASH& flash() { return *m_flash; }
    // The loader information answers "not granted" while false.
    void set_granted(bool granted) { m_granted = granted; }
    uint32_t info() const;
    // Instructions the node has been given (each costs a scan).
    unsigned long instruction_loads() const { return m_instruction_loads; }
    // Data-output words read (each costs a scan).
    unsigned long words_read() const { return m_words_read; }

protected:
    void on_ir(uint32_t instruction) override;

private:
    uint32_t page_header();
    // The flash's faults from the description (bad_blocks, fail_erase, fail_program, flip,
    // write_protect); a list that is not one is the description's fault.
    void apply_faults();

    std::string m_fault;

    std::unique_ptr<SIM_NAND_FLASH> m_flash;
    uint32_t m_rba_units;
    bool m_granted;
    unsigned long m_instruction_loads = 0;
    unsigned long m_words_read = 0;
    uint32_t m_header = 0;
    unsigned m_header_byte = 0;
    std::unique_ptr<SIM_REGISTER> m_idle_register;
    std::unique_ptr<SIM_REGISTER> m_info_register;
    std::unique_ptr<SIM_REGISTER> m_data_in_register;
    std::unique_ptr<SIM_REGISTER> m_data_out_register;
    std::unique_ptr<SIM_REGISTER> m_command_register;
    std::unique_ptr<SIM_REGISTER> m_address_register;
    std::unique_ptr<SIM_REGISTER> m_header_register;
};
