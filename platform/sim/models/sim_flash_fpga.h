// The simulated flash FPGA (kind flash_fpga, sim_flash_fpga.cpp): configured in SRAM mode over JTAG
// once the control block of its configuration flash is prepared.
#pragma once

#include "platform/sim/models/sim_flash_isp_node.h"
#include "platform/sim/models/sim_fpga.h"
#include "platform/sim/sim_boundary_scan.h"

#include <cstdint>
#include <map>
#include <vector>

class SIM_FLASH_FPGA : public SIM_SRAM_FPGA, public SIM_FLASH_ISP_TARGET
{
public:
    explicit SIM_FLASH_FPGA(const SIM_DEVICE_DESCRIPTION& description);

    // The speed-mode design: a configuration payload that starts with this tag. While it runs, the
    // device's debug hub answers with a flash-programming node on the device's flash (the hub's
    // flash_isp nodes, else one with default settings); no other design has a hub.
    static constexpr uint64_t SPEED_DESIGN_TAG = 0x3432505349464D5AULL;  // "ZMFISP24"
    static std::vector<uint8_t> speed_design_payload(std::vector<uint8_t> payload);
    bool speed_design_running() const;

    // The control block holds the family's words, so JTAG configuration in SRAM mode works.
    bool flash_prepared() const;
    // The control words by address, as written.
    const std::map<uint32_t, uint32_t>& control_words() const { return m_control; }
    unsigned words_written() const { return m_words_written; }
    unsigned clears() const { return m_clears; }
    unsigned sector_erases() const { return m_sector_erases; }
    bool in_isp() const { return m_in_isp; }
    // Whether the last ISP entry was the background one / the one that holds the pins (clamp).
    bool background_isp() const { return m_background_isp; }
    bool clamp_isp() const { return m_clamp_isp; }
    // The boundary-scan register (SAMPLE/PRELOAD and the clamp release both reach it).
    const SIM_BOUNDARY_SCAN& boundary_scan() const { return m_boundary; }
    // The flash as bytes (unwritten bytes read 0xFF), and one 32-bit word as the register holds it.
    std::vector<uint8_t> flash_bytes(uint32_t byte_address, uint32_t count) const;
    uint32_t flash_word(uint32_t word_address) const;
    // The key area: four words at word address KEY_ADDRESS, where key programming puts the key.
    static constexpr uint32_t KEY_ADDRESS = 0x80040;
    std::vector<uint32_t> key_words() const;
    // Sets flash bytes as if programmed earlier (a test's starting state).
    void write_flash_bytes(uint32_t byte_address, const std::vector<uint8_t>& bytes);

    uint32_t isp_read(uint32_t word_address) const override { return read_word(word_address); }
    void isp_erase(uint32_t word_address, uint32_t words) override { erase_range(word_address, words); }
    void isp_program(uint32_t word_address, uint32_t word) override;
    unsigned isp_sector(uint32_t word_address) const override;
    void visit_state(SIM_STATE_VISITOR& state) override;

protected:
    void on_instruction(uint32_t instruction) override;
    void on_idle(unsigned long clocks) override;
    // Also while its speed design runs without the flash nodes it attaches at its first idle clock
    // (the design starts in STARTUP, where idle clocks matter anyway, or comes back with a state).
    bool idle_clocks_matter() const override;
    uint32_t ir_capture_value() const override;
    // Capture-IR loads its flash's status.
    bool plain_instruction_register() const override { return false; }
    bool hub_answers() const override;

private:
    std::map<uint32_t, uint32_t> expected_control_words() const;
    uint32_t read_word(uint32_t address) const;
    void program_word(uint32_t word);
    void erase_at(uint32_t address);
    void erase_range(uint32_t first_word, uint32_t words);
    void attach_flash_isp_nodes();

    uint32_t m_flash_id;
    uint32_t m_address = 0;
    std::map<uint32_t, uint32_t> m_control;
    SIM_STATUS_REGISTER m_flash_status{1, 0, -1};
    unsigned m_words_written = 0;
    unsigned m_clears = 0;
    unsigned m_sector_erases = 0;
    bool m_in_isp = false;
    bool m_background_isp = false;
    bool m_isp_refused = false;
    bool m_clamp_isp = false;
    bool m_key_read_fault = false;
    unsigned m_failing_sector = 0;
    bool m_fail_erase = false;
    SIM_BOUNDARY_SCAN m_boundary;
    bool m_isp_nodes_attached = false;
};
