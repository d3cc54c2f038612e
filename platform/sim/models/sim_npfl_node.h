// The NAND flash-loader node: a loader IP in an FPGA's fabric in front of one NAND flash. The node
// instruction 16 + mode selects a register:
//
//   16  idle
//   17  loader information (17 bits, read): bits 0-13 the start of the reserved block area in units of
//       128 KB, 14 large-page flash, 15 16-bit bus, 16 flash access granted
//   18  data input: one bus word per update, a write cycle of the flash
//   19  data output: one bus word per capture, a read cycle of the flash
//   20  command latch, 21 address latch: one bus word per update
//
//   node npfl type=12 version=1 part=VN128S08 rba=16 grant=1
#pragma once

#include "platform/sim/models/sim_debug_hub.h"
#include "platform/sim/models/sim_nand_flash.h"

#include <memory>

class SIM_NPFL_NODE : public SIM_HUB_NODE
{
public:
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

protected:
    void on_ir(uint32_t instruction) override;

private:
    std::unique_ptr<SIM_NAND_FLASH> m_flash;
    uint32_t m_rba_units;
    bool m_granted;
    unsigned long m_instruction_loads = 0;
    std::unique_ptr<SIM_REGISTER> m_idle_register;
    std::unique_ptr<SIM_REGISTER> m_info_register;
    std::unique_ptr<SIM_REGISTER> m_data_in_register;
    std::unique_ptr<SIM_REGISTER> m_data_out_register;
    std::unique_ptr<SIM_REGISTER> m_command_register;
    std::unique_ptr<SIM_REGISTER> m_address_register;
};
