// The serial flash loader node: a debug-hub node inside a configured FPGA that passes serial-flash
// command frames from the JTAG chain to the flashes on the FPGA's active-serial pins, one flash per
// chip select. The flashes are the same model as the one behind a cable's active-serial port.
//
// Frames. A frame is a run of bits, first bit first, that the flash receives most significant bit
// of each byte first (the programmer stores an opcode bit-reversed so that it arrives that way).
// The node executes frames in a one-frame pipeline:
//   - a load instruction (1, 2, 4, 8, 11, 256, 1024) latches the frame shifted under it (4 and 8,
//     a page program and a page read, take 2080 bits: opcode, 24-bit address, one 256-byte page;
//     1024 takes 32 bits, or 40 (opcode and four address bytes) while the address-mode bit is set);
//   - an execute instruction (16, 27, 32, 64, 128, 512, 2048) runs the frame latched earlier at Capture-DR,
//     captures the flash's answer into the shift (the answer to frame bit j comes out at shift bit
//     j + 1, so a read frame is one bit longer), and then latches the frame just shifted, when it is
//     a write (a read's shift is one bit longer and latches nothing);
//   - a write of the control register (0xA00) clears the pending frame, and so do an access request
//     and a release.
// The data register of a load has the frame length of its instruction, that of an execute the
// pending frame's length (plus the one bit of a read).
//
// Speed mode (versions 2 and 3): the data register is 2100 (version 2) or 2108 (version 3) bits
// and works as a one-frame pipeline on every shift:
//   65   page frames ([write enable][0][page program, address, page]): a shift runs the frame
//        latched by the shift before and latches its own; a plain-opcode load (the control-register
//        pulse) drops the latched frame
//   9    latches a read command (0x03 and an address) and starts a new list of page CRCs
//   129  runs the latched read (its page follows the command bits and one bit in the capture; the
//        page's CRC-16/XMODEM joins the list) and latches the read command shifted in
//   137  the list of page CRCs, 512 words of 16 bits (word j at bits 16j..16j+15); then a new list
//   10 / 26  load / execute a 48-bit auto-address-increment word program (0xAD, address, 2 bytes)
//
// Instructions besides the frames (12-bit node instruction field):
//   0xFFF  access request (enhanced): the instruction capture holds the status word: bit 11 access
//          granted, bit 10 "the flash may be in a dual or quad protocol", bits 6..9 chip selects
//   2      (legacy) access request: status bit 3 granted
//   0xA00  the 8-bit control register: 0xA5 / 0x00 open / close the command gate, any other value a
//          one-hot chip select
//   273    the one-bit address-mode register (1: the loader sends four address bytes)
//   0xF00, 1 after a session: release
//   0xAAA  pin-level sequence: every update of the 5-bit register is one clock of the flash's
//          pins (bit 4 chip select, high = deselected; quad: data lines in bits 0..3, dual: in
//          bits 2..3). A run of selected clocks between two deselected ones is one command; the
//          first command's clock count (2 or 4 for one opcode byte) gives the line count. The
//          sequence is delivered when 0xFFF is loaded.
//
// A legacy (version 0) loader has no command register. Its node instructions 2 and 4 write the
// 27-bit first and last clock of a command window; under 8 its data register is one bit (a delay,
// like BYPASS) except in the window: the bits that enter on the window's clocks are the frame, and
// the flash's answer to frame bit j leaves on the clock after it. A read runs as soon as its
// command bits are in; any other frame runs at the window's last clock.
//
//   node sfl version=3 type=4 [flash=KRNQ256] [flashes=1] [chip_selects=1] [grant_after=N]
//            [never_grant=1] [multi_io=1] [protocol=1|2|4]
#pragma once

#include "platform/sim/models/sim_debug_hub.h"
#include "platform/sim/models/sim_serial_flash.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

class SIM_SFL_NODE : public SIM_HUB_NODE
{
public:
    void visit_state(SIM_STATE_VISITOR& state) override;
    std::string description_fault() const override { return m_fault; }
    static constexpr unsigned IR_BITS = 12;
    static constexpr unsigned MAX_CHIP_SELECTS = 8;

    explicit SIM_SFL_NODE(const SIM_HUB_NODE_DESCRIPTION& description);
    ~SIM_SFL_NODE() override;

    unsigned ir_length() const override { return IR_BITS; }
    uint32_t ir_capture() const override;
    SIM_DATA_REGISTER& on_dr() override;

    // The flash on a chip select, or null when none is fitted there.
    SIM_SERIAL_FLASH* flash(unsigned chip_select) const;
    unsigned chip_select_count() const { return m_chip_selects; }
    // The chip select the control register selects (-1: none).
    int selected_chip_select() const { return m_selected; }
    bool command_gate() const { return m_gate; }
    bool four_byte_addresses() const { return m_four_byte_addresses; }
    // Frames run.
    unsigned frames_run() const { return m_frames_run; }
    // How often access was requested (status captures).
    unsigned access_requests() const { return m_access_requests; }

protected:
    void on_ir(uint32_t instruction) override;

private:
    class FRAME_REGISTER;

    // A version-0 loader: the legacy access request and command window.
    bool legacy() const;
    // Bits of a read command before its answer (0: not a read).
    unsigned read_command_bits(uint8_t opcode) const;
    SIM_SERIAL_FLASH* target() const;
    // Version 2 and 3: the wide data register of the speed-mode instructions.
    bool speed_mode() const;
    unsigned data_register_bits() const;
    void run_speed_program();
    SIM_BITS run_speed_read();
    SIM_BITS page_crcs() const;
    // The frame length a load instruction takes.
    unsigned load_bits(uint32_t instruction, unsigned frame_bits) const;
    // The legacy window: one shift under node instruction 8.
    void begin_stream();
    void stream(const SIM_BITS& in, SIM_BITS& out);
    // The pin-level sequence, decoded into commands for the selected flash.
    void deliver_pin_sequence();
    // The frame as bytes, most significant bit of each byte first on the wire (valid until the next call).
    const std::vector<uint8_t>& frame_bytes(const SIM_BITS& frame);
    bool is_read(const SIM_BITS& frame) const;
    // Runs the pending frame; the flash's answer as shift bits (answer to frame bit j at j + 1).
    SIM_BITS run_pending();
    SIM_BITS execute(const SIM_BITS& frame);
    void latch(const SIM_BITS& frame, unsigned expected_length);
    void write_control(uint8_t value);

    std::map<std::string, std::string> flash_options(unsigned chip_select) const;
    std::string m_fault;
    std::vector<std::unique_ptr<SIM_SERIAL_FLASH>> m_flashes;
    unsigned m_chip_selects;
    unsigned m_grant_after;
    bool m_never_grant;
    bool m_multi_io;
    int m_selected = 0;
    bool m_gate = false;
    bool m_four_byte_addresses = false;
    SIM_BITS m_pending;
    uint32_t m_window_start = 0;
    uint32_t m_window_end = 0;
    struct STREAM
    {
        uint32_t clock = 0;
        bool previous = false;
        SIM_BITS frame;
        SIM_BITS answer;
        unsigned read_bits = 0;
        bool executed = false;
    } m_stream;
    std::vector<uint8_t> m_pin_states;
    SIM_BITS m_speed_pending;
    SIM_BITS m_read_pending;
    std::vector<uint16_t> m_crcs;
    std::vector<uint8_t> m_frame_bytes;
    unsigned m_frames_run = 0;
    mutable unsigned m_access_requests = 0;
    std::unique_ptr<FRAME_REGISTER> m_register;
};
