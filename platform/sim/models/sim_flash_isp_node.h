// The flash-programming node of a flash FPGA's speed-mode design: a debug-hub node (type 24) through
// which the JTAG host streams sector data; the node erases, blank-checks, programs and verifies the
// device's own flash with it, several transfers in flight at once (one per memory of the node).
//
// Node instructions (4-bit field) and their data registers:
//   10  reset: ends the block operation and clears the memories' states
//    4  32 bits read: bits 0-7 the memory count m, bits 8-15 the depth exponent d (a transfer is
//       1 << d words)
//    5  4 bits written: starts a block operation with the operation mask (1 erase, 2 blank-check,
//       4 program, 8 verify); the finished-transfer count returns to 0
//    1  23 bits written: the word address of the next transfer (least significant bit first)
//    2  one transfer: 32 << d bits of data with program or verify in the mask, else 1 bit; it
//       takes the next memory (round robin) and keeps it busy for busy_clocks idle clocks, then
//       erases, blank-checks, programs and verifies its words in that order
//    3  status, 3m + (20 - d) bits read: per memory 1 idle, 2 busy, 4 failed (until the next
//       operation), then the count of finished transfers
//    6  wait step (counted; the idle clocks that follow do the work)
//
//   node flash_isp type=24 [memories=N] [depth=N] [busy_clocks=N] [never_done=1]
//                          [fail_block=N] [fail_times=N]
//
// fail_block=N (1..5) makes the first fail_times (default 1) programming operations that reach
// sector N program bit 0 of each word to 0 and fail, so only a retry that erases first succeeds.
// never_done=1 keeps every transfer busy. The node works on the flash of the device it is attached
// to (SIM_FLASH_ISP_TARGET); unattached, its transfers fail.
#pragma once

#include "platform/sim/models/sim_debug_hub.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

// The flash a flash-programming node works on, by 32-bit word address.
class SIM_FLASH_ISP_TARGET
{
public:
    virtual ~SIM_FLASH_ISP_TARGET() = default;
    virtual uint32_t isp_read(uint32_t word_address) const = 0;
    virtual void isp_erase(uint32_t word_address, uint32_t words) = 0;
    // Programming clears bits (the cell keeps old AND new).
    virtual void isp_program(uint32_t word_address, uint32_t word) = 0;
    // The sector (1..5) holding the word, 0 outside the sectors.
    virtual unsigned isp_sector(uint32_t word_address) const = 0;
};

class SIM_FLASH_ISP_NODE : public SIM_HUB_NODE
{
public:
    static constexpr unsigned TYPE = 24;
    static constexpr unsigned IR_BITS = 4;

    explicit SIM_FLASH_ISP_NODE(const SIM_HUB_NODE_DESCRIPTION& description);
    ~SIM_FLASH_ISP_NODE() override;

    void attach(SIM_FLASH_ISP_TARGET* target) { m_target = target; }

    unsigned ir_length() const override { return IR_BITS; }
    SIM_DATA_REGISTER& on_dr() override;
    void on_idle(unsigned long clocks) override;

    // The masks of the block operations started, in order; the wait steps and transfers seen.
    const std::vector<unsigned>& operations() const { return m_operations; }
    unsigned wait_steps() const { return m_wait_steps; }
    unsigned long transfers() const { return m_transfers; }

protected:
    void on_ir(uint32_t instruction) override;

private:
    enum : unsigned
    {
        IDLE = 1,
        BUSY = 2,
        FAILED = 4
    };
    struct MEMORY
    {
        unsigned state = IDLE;
        unsigned long clocks_left = 0;
        uint32_t address = 0;
        std::vector<uint32_t> words;
    };

    unsigned words_per_transfer() const { return 1u << std::min(m_depth, 20u); }
    unsigned count_bits() const { return m_depth <= 20 ? 20 - m_depth : 0; }
    void reset();
    void start(unsigned mask);
    void take_transfer(const SIM_BITS& bits);
    bool finish(MEMORY& memory);
    SIM_BITS status() const;

    unsigned m_memories;
    unsigned m_depth;
    unsigned long m_busy_clocks;
    bool m_never_done;
    unsigned m_fail_block;
    unsigned m_fail_times;
    std::size_t m_failing_operation = 0;  // the operation (1-based) failing now, 0: none

    SIM_FLASH_ISP_TARGET* m_target = nullptr;
    unsigned m_mask = 0;
    uint32_t m_address = 0;
    unsigned long m_sent = 0;
    unsigned long m_done = 0;
    std::vector<MEMORY> m_memory;
    std::vector<unsigned> m_operations;
    unsigned m_wait_steps = 0;
    unsigned long m_transfers = 0;
    std::unique_ptr<SIM_REGISTER> m_info;
    std::unique_ptr<SIM_REGISTER> m_mask_register;
    std::unique_ptr<SIM_REGISTER> m_address_register;
    std::unique_ptr<SIM_REGISTER> m_data;
    std::unique_ptr<SIM_REGISTER> m_status;
    std::unique_ptr<SIM_REGISTER> m_bypass;
};
