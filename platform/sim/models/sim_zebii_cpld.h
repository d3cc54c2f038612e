// A simulated flash CPLD of the Zeb II/V families, worked in system over JTAG: a configuration flash
// (CFM) and a user flash (UFM, two sectors) of 16-bit words, a ten-byte silicon ID 32 words past the
// user flash, an address register and the ISP instructions that erase, program and read them.
//
//   ISP entry (foreground 0x1AC, background 0x1B9) and exit (0x1A1, 0x1BA); outside ISP the flash
//   neither reads (zeros) nor takes data.
//   ADDRESS 0x1A3: the word address, most significant bit first.
//   ERASE 0x1B2: erases the sector the address lies in (the CFM, or one UFM sector). Older silicon
//   erases a UFM sector only after ten passes in a row on it.
//   PROGRAM 0x062 and READ 0x1A5 (margin reads 0x1A8, 0x1A9): one 16-bit word per scan, the address
//   moving on after each; programming clears bits (flash). A data-register bit k is bit 15 - k of
//   the word, so a word reads as the programming file stores it.
//   A weak cell (weak_word=N) makes margin reads of CFM word N differ from the normal read; a failing
//   done-bit cell (done_stuck=1) never programs; fail_erase=1 makes every erase leave its sector as
//   it was, fail_program=1 every programmed word keep its cells as they were.
//   SAMPLE/PRELOAD 0x055: the boundary-scan register, three bits per cell of the part; it samples
//   the board's pin levels (odd pins high).
//   USER1 0x04E / USER0 0x04C: a device built on a configuration-device die (krne=1) answers with
//   that hub's two identification words, a nibble per USER0 scan after USER1 is cleared.
//
// Sizes, addresses and the done and security bit positions are the part's (found by name in the
// device database); the silicon ID is the model's own: `silicon=N` picks the part's Nth (default 0).
//
// In the hardware description file:
//   device zebii_cpld name=zb2c240 idcode=0x020A10DD ir=10 silicon=1 krne=1 weak_word=5
#pragma once

#include "platform/sim/sim_boundary_scan.h"
#include "platform/sim/sim_world.h"

#include <cstdint>
#include <vector>

class SIM_ZEBII_CPLD : public SIM_TAP_DEVICE
{
public:
    void visit_state(SIM_STATE_VISITOR& state) override;
    explicit SIM_ZEBII_CPLD(const SIM_DEVICE_DESCRIPTION& description);

    const std::vector<std::uint16_t>& cfm() const { return m_cfm; }
    const std::vector<std::uint16_t>& ufm() const { return m_ufm; }
    std::vector<std::uint16_t>& cfm() { return m_cfm; }
    std::vector<std::uint16_t>& ufm() { return m_ufm; }
    bool in_isp() const { return m_isp; }
    bool background() const { return m_background; }
    bool older_silicon() const { return m_older; }
    // The done bit programmed (0) / both security bits programmed.
    bool done() const { return !bit_of(m_done_bit); }
    bool secured() const { return !bit_of(m_security_bits[0]) && !bit_of(m_security_bits[1]); }
    // Sectors erased since power-up: 0 the CFM, 1 and 2 the UFM sectors.
    unsigned erases(unsigned sector) const { return m_erases[sector]; }
    unsigned overrides() const { return m_overrides; }
    // What the boundary-scan register last took (empty when nothing was preloaded).
    const SIM_BITS& preloaded() const { return m_boundary.preloaded(); }
    const SIM_BOUNDARY_SCAN& boundary_scan() const { return m_boundary; }

protected:
    void on_instruction(uint32_t instruction) override;

private:
    // The word a scan reads or writes; null outside every memory.
    std::uint16_t* word_at(unsigned address);
    std::uint64_t read_word(bool margin);
    void program_word(const SIM_BITS& bits);
    void erase();
    bool bit_of(unsigned position) const { return (m_cfm.at(position / 16) >> (position % 16)) & 1u; }
    std::uint64_t hub_read();

    unsigned m_address_bits;
    unsigned m_ufm_base;
    unsigned m_siid_base;
    unsigned m_done_bit;
    unsigned m_security_bits[2];
    bool m_older;
    std::vector<std::uint16_t> m_cfm;
    std::vector<std::uint16_t> m_ufm;
    std::uint16_t m_siid[5];
    bool m_isp = false;
    bool m_background = false;
    unsigned m_address = 0;
    int m_erasing_sector = -1;  // the UFM sector older silicon is erasing, and the passes so far
    unsigned m_passes = 0;
    unsigned m_erases[3] = {};
    unsigned m_overrides = 0;
    bool m_krne;
    bool m_done_stuck;
    bool m_fail_erase;    // an erase leaves the sector as it was
    bool m_fail_program;  // a programmed word keeps its cells as they were
    bool m_hub_enumerating = false;
    unsigned m_nibble = 0;

    SIM_REGISTER m_address_register;
    unsigned long long m_weak_word;  // a CFM word whose margin reads differ
    SIM_REGISTER m_read_register;
    SIM_REGISTER m_margin_register;
    SIM_REGISTER m_program_register;
    SIM_REGISTER m_user1;
    SIM_REGISTER m_user0;
    SIM_BOUNDARY_SCAN m_boundary;
};
