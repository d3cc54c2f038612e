// Simulated enhanced configuration devices: the configuration-device logic with its ISP state and
// flash memory, and the two device models that carry it.
//
//   oskin       the classic part: the logic's registers behind its own 10-bit instructions, IDCODE
//               0x0100A0DD under 0x059.
//   oskin_cpld  the flash-CPLD-based part: a flash CPLD (IDCODE 0x020A40DD under 0x006) whose user
//               instruction 0x00E selects a bridge instruction register and 0x00C the bridge data
//               register. A bridge instruction with bit 10 set selects that instruction of the
//               logic; one without bit 10 turns the data register into the debug hub's
//               identification, read four bits per scan. Erasing a block needs the erase pre-step
//               first; without it an ERASE sets the block up for programming, and programming a
//               word outside a set-up block does nothing.
//
// The logic (its own table of codes, so model and algorithm check each other):
//   ENABLE_ISP  loading it enters ISP in read mode 3; a 2-bit scan sets the mode (1 erase,
//               2 program, 3 read); it captures 0b10 (bit 1: accepted).
//   EXIT_ISP    leaves ISP.
//   ADDRESS     23-bit word address; captures bit 1 set while in ISP.
//   ERASE       23-bit block start; captures the 2-bit status (1 busy, 2 done, 3 failure).
//   PROGRAM     16-bit word at the address, which then steps; captures the status.
//   READ        captures the word at the address in bits 2..17 (bit 1 set) and steps the address.
//   SILICON_ID  captures bit 1 set and, in bits 2..9, the high byte of the silicon ID at address 0
//               and the low byte at address 1.
//   START_CONFIG  loaded outside ISP: the device starts its configuration.
// An ERASE or PROGRAM scan takes effect only after at least two Run-Test/Idle clocks follow it
// before the next scan: a status poll, which shifts zeros with no idle clocks, writes nothing. A
// word that arrives while the device is busy is lost.
//
// Options of the description line: size (bytes, default 131072), silicon_id (default 0x0A01),
// isp_capture (the 2 bits ENABLE_ISP captures, default 2), stays_busy=1 (an erase never ends),
// fail_erase=1 (every erase reports failure), fail_program=1 (every word reports failure); oskin_cpld also hub_a and hub_b (the hub's two
// identification words).
#pragma once

#include "platform/sim/sim_world.h"

#include <cstdint>
#include <map>
#include <set>
#include <vector>

class SIM_OSKIN_LOGIC
{
public:
    static constexpr uint32_t IDCODE = 0x059;
    static constexpr uint32_t ENABLE_ISP = 0x2F0;
    static constexpr uint32_t EXIT_ISP = 0x2F1;
    static constexpr uint32_t ADDRESS = 0x2F2;
    static constexpr uint32_t ERASE = 0x2F3;
    static constexpr uint32_t PROGRAM = 0x2F4;
    static constexpr uint32_t READ = 0x2F5;
    static constexpr uint32_t START_CONFIG = 0x2F6;
    static constexpr uint32_t SILICON_ID = 0x2F7;
    static constexpr uint32_t ERASE_PRESTEP = 0x2F8;
    static constexpr uint32_t LOGIC_IDCODE = 0x0100A0DD;

    SIM_OSKIN_LOGIC(const SIM_TAP_DEVICE& device, bool needs_prestep);

    // The instructions the logic has a register for.
    static const std::vector<uint32_t>& instructions();
    void instruction(uint32_t code);
    SIM_BITS capture();
    // The register's content after a scan that shifted `shifted` bits through it.
    void update(const SIM_BITS& content, std::size_t shifted);
    void idle(unsigned long clocks);
    // Another instruction of the device that carries the logic: a command not yet taken is dropped.
    void interrupt() { m_pending = PENDING::NONE; }
    // Its flash for good, ISP while powered.
    void visit_state(SIM_STATE_VISITOR& state);

    const SIM_MEMORY_ARRAY& memory() const { return m_memory; }
    SIM_MEMORY_ARRAY& memory() { return m_memory; }
    bool in_isp() const { return m_in_isp; }
    unsigned isp_mode() const { return m_mode; }
    unsigned isp_entries() const { return m_isp_entries; }
    // Block starts erased, in order.
    const std::vector<uint32_t>& erased_blocks() const { return m_erased; }
    unsigned config_starts() const { return m_config_starts; }
    unsigned lost_words() const { return m_lost_words; }
    // Bits shifted through the register in the last scan under an instruction.
    std::size_t last_scan_bits(uint32_t code) const;

private:
    enum class PENDING { NONE, ERASE, PROGRAM };
    void commit();
    void commit_erase(uint32_t address);
    void commit_program(uint16_t word);
    bool busy() const { return m_status.is_busy(); }

    SIM_MEMORY_ARRAY m_memory;
    uint16_t m_silicon_id;
    unsigned m_isp_capture;
    bool m_fail_erase;
    bool m_stays_busy;
    bool m_fail_program;
    bool m_needs_prestep;
    SIM_STATUS_REGISTER m_status{2, -1, -1};
    uint32_t m_instruction = 0;
    bool m_in_isp = false;
    unsigned m_mode = 0;
    uint32_t m_address = 0;
    bool m_failed = false;
    bool m_armed = false;
    std::set<uint32_t> m_set_up;
    PENDING m_pending = PENDING::NONE;
    uint32_t m_pending_value = 0;
    unsigned long m_idle_since_update = 0;
    unsigned m_isp_entries = 0;
    std::vector<uint32_t> m_erased;
    unsigned m_config_starts = 0;
    unsigned m_lost_words = 0;
    std::map<uint32_t, std::size_t> m_scan_bits;
};

class SIM_OSKIN_DEVICE : public SIM_TAP_DEVICE
{
public:
    explicit SIM_OSKIN_DEVICE(const SIM_DEVICE_DESCRIPTION& description);
    SIM_OSKIN_LOGIC& logic() { return m_logic; }
    void visit_state(SIM_STATE_VISITOR& state) override { m_logic.visit_state(state); }

protected:
    void on_instruction(uint32_t instruction) override { m_logic.instruction(instruction); }
    void on_idle(unsigned long clocks) override { m_logic.idle(clocks); }

private:
    SIM_OSKIN_LOGIC m_logic;
};

class SIM_OSKIN_CPLD_DEVICE : public SIM_TAP_DEVICE
{
public:
    void visit_state(SIM_STATE_VISITOR& state) override { m_logic.visit_state(state); }
    static constexpr uint32_t BRIDGE_IR = 0x00E;
    static constexpr uint32_t BRIDGE_DR = 0x00C;
    static constexpr uint32_t OWN_IDCODE_INSTRUCTION = 0x006;

    explicit SIM_OSKIN_CPLD_DEVICE(const SIM_DEVICE_DESCRIPTION& description);
    SIM_OSKIN_LOGIC& logic() { return m_logic; }

protected:
    void on_instruction(uint32_t) override { m_logic.interrupt(); }
    void on_idle(unsigned long clocks) override { m_logic.idle(clocks); }

private:
    void bridge_instruction(const SIM_BITS& shifted);
    SIM_BITS bridge_capture();

    SIM_OSKIN_LOGIC m_logic;
    bool m_hub = false;
    unsigned m_hub_nibble = 0;
    uint32_t m_hub_words[2];
};
