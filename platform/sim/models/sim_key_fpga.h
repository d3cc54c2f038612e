// Simulated SRAM FPGAs that keep a design-security key (model kind "key_fpga"): a volatile key, a
// non-volatile (one-time) key, the fuse bits, the exclusive-secure and tamper-protection fuses, and
// the key-status register that shows them. The device's family (from its catalogue entry) chooses
// the layout: the status register's width, a leading check bit, and what each key instruction
// needs before it takes effect.
//
//   instruction  0x0F5  key status (captured; on the checked kind, when the host shifts one bit
//                       more than the status has, a check bit 0 comes first)
//                0x0F4  volatile key        0x0F3  non-volatile key     0x0F1  fuse bits
//                0x0F2  non-volatile key allowed (the families that need it)
//                0x0FA  non-volatile key allowed (tamper family)
//                0x0F6  exclusive-secure for the non-volatile key, 0x0F7 for the volatile key,
//                0x0F8  lock bit: each takes effect on the Run-Test/Idle clocks that follow
//                0x0FB  tamper fuse allowed; an update under 0x0FC then blows it
// A key register takes the last bits of the scan (the key length: option key_bits, default 256);
// shorter scans are program pulses and change nothing. The first family kind programs its fuse bits
// (option fuse_bits, default 32), key and secure bits only while the cable's pins 0x18 read 0x10.
//
// Status bits: 0x01 volatile key (cleared by a non-volatile key but on the tamper kind), 0x08
// non-volatile key (0x0A on every kind but the first),
// 0x04 non-volatile exclusive-secure, 0x02 lock (first kind), 0x10 volatile exclusive-secure or,
// on the tamper kind, the tamper fuse, 0x80 disabled. Options: status (the bits at power-up),
// check_bit (0: the register has no check bit), key_fault=1 (keys are shifted in but never kept),
// key_bits (the key register's length: the part's device database record, which a description may
// only repeat; 256 for a part without one).
#pragma once

#include "platform/sim/models/sim_fpga.h"

#include <cstdint>
#include <string>

class SIM_KEY_FPGA : public SIM_SRAM_FPGA
{
public:
    explicit SIM_KEY_FPGA(const SIM_DEVICE_DESCRIPTION& description);

    // The key-programming kind of the device's family (0..5), -1 for a family without one.
    int key_kind() const { return m_kind; }
    std::uint32_t status_bits() const { return m_status; }
    void set_status_bits(std::uint32_t bits) { m_status = bits; }
    const SIM_BITS& volatile_key() const { return m_volatile_key; }
    const SIM_BITS& nonvolatile_key() const { return m_nonvolatile_key; }
    const SIM_BITS& fuse_bits() const { return m_fuse_bits; }
    bool tamper_fuse() const;
    // The TCK frequency the non-volatile key was programmed at (0: not programmed).
    unsigned long nonvolatile_tck_hz() const { return m_nonvolatile_tck_hz; }
    void visit_state(SIM_STATE_VISITOR& state) override;
    std::string description_fault() const override { return m_fault; }

protected:
    void on_reset() override;
    void on_instruction(uint32_t instruction) override;
    void on_idle(unsigned long clocks) override;
    // Also under the instructions that set a security bit on idle clocks.
    bool idle_clocks_matter() const override;

private:
    bool programming_pins() const;
    bool pins_allow() const;
    void take_volatile_key(const SIM_BITS& bits);
    void take_nonvolatile_key(const SIM_BITS& bits);
    void take_fuse_bits(const SIM_BITS& bits);
    void blow_tamper_fuse();
    std::uint32_t nonvolatile_key_bits() const;

    int m_kind;
    std::string m_fault;
    unsigned m_status_width;
    bool m_check_bit;
    std::size_t m_key_length;
    std::size_t m_fuse_length;
    bool m_key_fault;
    std::uint32_t m_status;
    bool m_nonvolatile_allowed = false;
    bool m_tamper_allowed = false;
    SIM_BITS m_volatile_key;
    SIM_BITS m_nonvolatile_key;
    SIM_BITS m_fuse_bits;
    unsigned long m_nonvolatile_tck_hz = 0;
};
