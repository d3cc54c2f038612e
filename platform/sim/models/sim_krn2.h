// Simulated KRN2 serial configuration device on the JTAG chain: 26496 words of 64 bits of flash
// behind the device's own instructions (its own table of codes, so model and algorithm check each
// other).
//
//   ENTER (0x2E0) / LEAVE (0x2E1)  programming mode; everything below works only inside it
//   FIRST (0x2E2)   a 64-bit register for the first word; the program address returns to 0
//   ARRAY (0x2E3)   selects the flash array (no register)
//   ADDRESS (0x2E4) 15-bit word address of the reads
//   ERASE (0x2E5)   loading it erases the whole array (busy for a while)
//   PROGRAM (0x2E6) loading it programs the word held by FIRST at address 0; each 64-bit scan
//                   under it programs the next word; a word that arrives while busy is lost
//   READ (0x2E7)    each 64-bit capture gives the word at the read address, which then steps
//   STATUS (0x2E8)  3 bits: bit 2 busy, bits 0 and 1 failure
//   SILICON_ID (0x2E9)  32 bits: three characters and a revision byte ("A98" and 00 or 01)
//   START (0x2EA)   loaded outside programming mode: the device starts its configuration
// A rev C device ("A9800") reads within one 128-word block: its address wraps at the block's end,
// so a reader must send the address again for every block.
//
// Options: revision (0: rev C "A9800", 1: "A9801", default 1), silicon_id (the whole 32-bit word),
// stays_busy=1 (an erase never ends), fail_erase=1 (an erase ends with failure bits), fail_program=1
// (every programmed word keeps its cells as they were, with no failure bits: only a read-back sees it).
#pragma once

#include "platform/sim/sim_world.h"

#include <cstdint>

class SIM_KRN2_DEVICE : public SIM_TAP_DEVICE
{
public:
    void visit_state(SIM_STATE_VISITOR& state) override;
    static constexpr uint32_t ENTER = 0x2E0, LEAVE = 0x2E1, FIRST = 0x2E2, ARRAY = 0x2E3, ADDRESS = 0x2E4,
                              ERASE = 0x2E5, PROGRAM = 0x2E6, READ = 0x2E7, STATUS = 0x2E8, SILICON_ID = 0x2E9,
                              START = 0x2EA;
    static constexpr std::size_t WORDS = 26496;

    explicit SIM_KRN2_DEVICE(const SIM_DEVICE_DESCRIPTION& description);

    SIM_MEMORY_ARRAY& memory() { return m_memory; }
    bool in_programming_mode() const { return m_programming; }
    unsigned erases() const { return m_erases; }
    unsigned config_starts() const { return m_config_starts; }
    unsigned lost_words() const { return m_lost_words; }
    unsigned address_loads() const { return m_address_loads; }

protected:
    void on_instruction(uint32_t instruction) override;
    void on_idle(unsigned long clocks) override;
    // While it starts the FPGA behind it.
    bool idle_clocks_matter() const override { return m_starting; }

private:
    void program_word(uint64_t word);
    SIM_BITS read_word();

    SIM_MEMORY_ARRAY m_memory;
    bool m_rev_c;
    bool m_fail_erase;
    bool m_stays_busy;
    bool m_fail_program;
    bool m_failed = false;
    bool m_programming = false;
    SIM_STATUS_REGISTER m_busy{1, -1, 0};
    std::unique_ptr<SIM_REGISTER> m_first;
    uint64_t m_first_word = ~uint64_t(0);
    uint32_t m_program_address = 0;
    uint32_t m_read_address = 0;
    unsigned m_erases = 0;
    unsigned m_config_starts = 0;
    unsigned m_lost_words = 0;
    unsigned m_address_loads = 0;
    bool m_starting = false;
};
