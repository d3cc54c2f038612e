// The simulated flash FPGA (kind flash_fpga, sim_flash_fpga.cpp): configured in SRAM mode over JTAG
// once the control block of its configuration flash is prepared.
#pragma once

#include "platform/sim/models/sim_fpga.h"

#include <cstdint>
#include <map>

class SIM_FLASH_FPGA : public SIM_SRAM_FPGA
{
public:
    explicit SIM_FLASH_FPGA(const SIM_DEVICE_DESCRIPTION& description);

    // The control block holds the family's words, so JTAG configuration in SRAM mode works.
    bool flash_prepared() const;
    // The control words by address, as written.
    const std::map<uint32_t, uint32_t>& control_words() const { return m_control; }
    unsigned words_written() const { return m_words_written; }
    unsigned clears() const { return m_clears; }

protected:
    void on_instruction(uint32_t instruction) override;
    uint32_t ir_capture_value() const override;

private:
    std::map<uint32_t, uint32_t> expected_control_words() const;
    uint32_t read_word(uint32_t address) const;
    void program_word(uint32_t word);

    uint32_t m_flash_id;
    uint32_t m_address = 0;
    std::map<uint32_t, uint32_t> m_control;
    SIM_STATUS_REGISTER m_flash_status{1, 0, -1};
    unsigned m_words_written = 0;
    unsigned m_clears = 0;
};
