// The partial-reconfiguration IP: a debug-hub node inside a running FPGA that takes a partial
// bitstream word by word and loads it into one of the design's reconfigurable regions, while the
// rest of the design keeps running.
//
// Node instructions (4-bit field):
//   1  begin (the JTAG host takes the IP)     6  end of data: a finished IP leaves freeze
//   2  double PR cycle for the next request   7  the status register (15 bits at version 1, else 17)
//   3  PR request: the IP freezes the region  8  before the first status read of a transfer
//      and, after ready_clocks idle clocks,   9  release
//      takes data
//   4  reset: the idle clocks that follow its load are one reset attempt
//   5  the 16-bit data register: each update is one bitstream word
//
// Status bits: 0 CRC_ERROR, 1 PR_ERROR, 2 PR_DONE, 3 PR_READY, 4 FREEZE, 5 READY_FOR_PR_DATA,
// 6 JTAG_STATE_IDLE, 7-9 the state number, 10 CRC_ERROR_REG, 11 PR_ERROR_REG, 12 PR_DONE_REG,
// 13 internal host, 14 bitstream incompatible, 15 enhanced decompression enabled, 16 FIFO empty.
// Bits 10-12 and 14 hold until the next request or reset.
//
// A cycle of the bitstream ("frame") is: two header words (0x0200, then 0 or 1: enhanced-compressed),
// the identifier of the base design it was compiled against, the region number, the persona words,
// the CRC-32 of all those words (little-endian bytes) as two words, low first, and then the PR_DONE
// instruction, plain (0xFBAE, 0, 0, 0, 0, 0x4460, eight 0) or compressed (0xB43C, 0xBAEF, 0x000F,
// 0x46E0, 0x0004, 0x0000, 0x000E). At each PR_DONE the IP checks the frame: a base identifier other
// than its design's is an incompatible bitstream, a region the design lacks a PR error, a wrong CRC a
// CRC error; a good frame loads its persona into the region. After the request's last PR_DONE the IP
// takes no more data (further words are drained). A double cycle takes two frames and needs at least
// 5000 idle clocks in one run between them; data before a request is a PR error.
//
//   node pr_ip type=113 version=2 [base=N] [regions=N] [internal_host=1] [enhanced=1]
//              [ready_clocks=N] [never_ready=1] [resets_needed=N] [stale=1] [fifo_clocks=N]
#pragma once

#include "platform/sim/models/sim_debug_hub.h"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

class SIM_PR_IP_NODE : public SIM_HUB_NODE
{
public:
    static constexpr unsigned IR_BITS = 4;
    static constexpr unsigned TYPE = 'q';
    static constexpr unsigned DEFAULT_BASE = 0x5A17;
    // Idle clocks the IP needs between the two cycles of a double PR.
    static constexpr unsigned long DOUBLE_CYCLE_GAP = 5000;

    explicit SIM_PR_IP_NODE(const SIM_HUB_NODE_DESCRIPTION& description);
    ~SIM_PR_IP_NODE() override;

    unsigned ir_length() const override { return IR_BITS; }
    SIM_DATA_REGISTER& on_dr() override;
    void on_idle(unsigned long clocks) override;

    uint32_t status() const;
    unsigned status_bits() const { return description().version == 1 ? 15 : 17; }
    // The persona loaded into a region (empty: never reconfigured).
    std::vector<uint16_t> region(unsigned index) const;
    // Every data word of the last request, as received.
    const std::vector<uint16_t>& received_words() const { return m_received; }
    // PR_DONE instructions seen in the last request; whether it was a double cycle.
    unsigned pr_done_count() const { return m_done_count; }
    bool double_cycle() const { return m_double; }
    // The index (in received_words) of the last word before the idle gap between two cycles; -1: none.
    long gap_after_word() const { return m_gap_after_word; }
    unsigned reset_attempts() const { return m_reset_attempts; }
    // The personas loaded into the regions last while the board is powered.
    void visit_state(SIM_STATE_VISITOR& state) override;
    unsigned requests() const { return m_requests; }

protected:
    void on_ir(uint32_t instruction) override;

private:
    enum class STATE
    {
        IDLE,
        REQUESTED,  // frozen, not yet ready for data
        RECEIVING,  // frozen and ready for data
        DONE,       // the request's last PR_DONE was good: frozen until the end of data
        FAILED,     // a frame failed: frozen until a reset
        STALE,      // left frozen by an earlier operation: only a reset helps
    };

    void request();
    void reset_attempt();
    void take_word(uint16_t word);
    void end_cycle();
    void fail(unsigned sticky_bit, unsigned live_bit);

    STATE m_state = STATE::IDLE;
    unsigned m_base;
    unsigned m_regions;
    unsigned long m_ready_clocks;
    bool m_never_ready;
    unsigned m_resets_needed;
    unsigned long m_fifo_clocks;

    bool m_double = false;
    bool m_double_next = false;
    uint32_t m_live = 0;     // bits 0-2
    uint32_t m_sticky = 0;   // bits 10-12, 14
    unsigned long m_clocks_to_ready = 0;
    unsigned long m_fifo_busy = 0;
    bool m_reset_armed = false;
    unsigned m_failed_resets = 0;
    unsigned m_reset_attempts = 0;
    unsigned m_requests = 0;
    unsigned m_done_count = 0;
    bool m_gap_seen = false;
    long m_gap_after_word = -1;
    std::vector<uint16_t> m_received;
    std::vector<uint16_t> m_frame;
    std::map<unsigned, std::vector<uint16_t>> m_regions_loaded;
    std::unique_ptr<SIM_REGISTER> m_data;
    std::unique_ptr<SIM_REGISTER> m_status;
    std::unique_ptr<SIM_REGISTER> m_bypass;
};
