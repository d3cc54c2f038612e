// The quad-SPI flash-loader node: a loader IP in an FPGA's fabric in front of one or more identical
// serial flashes wired side by side. Commands are 49-bit words (the opcode and its argument, each
// bit-reversed) run by an instruction; pages travel in 268-bit chunks of 33 bytes.
//
//   instruction 16   loader information in the captured instruction (bit 7 ready, bits 1-5 the
//                    flash count, bit 6 multi-I/O recovery)
//   instruction 1    2-bit flash selection for reads: 2 the first flash, 1 the second
//   instruction 2    49-bit command word
//   3 / 19 / 4       run the word with no, an 8-bit or a 16-bit data phase (every flash takes every
//                    command, reads included; a read answers from the selected flash, value bit
//                    n-1 in captured bit 9)
//   20 / 5           run the word as a sector erase with a 24- / 32-bit address
//   21               identification read, answered by the selected flash (five bytes from captured
//                    bit 9)
//   8, 24            start / continue a page stream: byte 0 the reversed opcode, then the reversed
//                    address, then 256 bytes per flash, byte-interleaved (byte j to flash j % count)
//   9, 25            start an on-chip comparison of read streams against the bytes sent / its
//                    1-bit verdict
//   250              raw-clock mode: 5-bit writes drive the flash lines a clock each, decoded at the
//                    closing instruction 16 by flashes left in quad or dual protocol; 255 loader reset
//
//   node qpfl type=11 mbit=128 count=2 multi_io=0    (mbit 128: N25Q128 flashes, 256: N25Q256)
//   node qpfl type=11 jedec=C2,20,18 count=1         (the flash whose identification starts with
//                                                     these 3 or 5 hexadecimal bytes)
//
// A page stream's header is the opcode and 3 address bytes, or 4 when the flashes are in four-byte
// mode or the opcode is a four-byte one (0x12, 0x13).
#pragma once

#include "platform/sim/models/sim_debug_hub.h"
#include "platform/sim/models/sim_serial_flash.h"

#include <array>
#include <memory>
#include <vector>

class SIM_QPFL_NODE : public SIM_HUB_NODE
{
public:
    explicit SIM_QPFL_NODE(const SIM_HUB_NODE_DESCRIPTION& description);
    ~SIM_QPFL_NODE() override;

    unsigned ir_length() const override { return 8; }
    uint32_t ir_capture() const override;
    SIM_DATA_REGISTER& on_dr() override;

    std::string description_fault() const override { return m_fault; }
    std::size_t flash_count() const { return m_flashes.size(); }
    void visit_state(SIM_STATE_VISITOR& state) override;
    SIM_SERIAL_FLASH& flash(std::size_t index) { return *m_flashes.at(index); }
    // Loader information answers "not ready" while false.
    void set_ready(bool ready) { m_ready = ready; }
    // Streams received, and pages the loader wrote.
    unsigned pages_written() const { return m_pages_written; }

protected:
    void on_ir(uint32_t instruction) override;

private:
    class STREAM_REGISTER;
    friend class STREAM_REGISTER;

    const SIM_SERIAL_FLASH_PART* described_part();
    void run_word(unsigned data_bits);
    void identify();
    void run_raw_clocks();
    void send_to_all(const std::vector<unsigned char>& command);
    std::size_t selected_index() const;
    // A read (of at most 40 bits) run on every flash: the selected flash's answer.
    using ANSWER = std::array<unsigned char, 5>;
    ANSWER read_all(const unsigned char* command, unsigned command_bits, unsigned answer_bits);

    // Page streams: chunks of CHUNK_BYTES bytes.
    void start_stream();
    void stream_chunk(const unsigned char* chunk);
    void take_header();
    void read_row();
    void program_row();
    void compare_row(std::size_t from);
    // The bytes the next capture hands out for the chunk at stream_index; false when there are none
    // (a program stream, or an on-chip comparison).
    bool captured_bytes(std::size_t stream_index, unsigned char* bytes) const;

    std::string m_fault;
    std::vector<std::unique_ptr<SIM_SERIAL_FLASH>> m_flashes;
    unsigned m_reported_count = 1;
    bool m_ready = true;
    bool m_multi_io;
    unsigned m_select = 2;
    uint64_t m_word = 0;
    SIM_BITS m_reply;
    std::unique_ptr<SIM_REGISTER> m_select_register;
    std::unique_ptr<SIM_REGISTER> m_word_register;
    std::unique_ptr<SIM_REGISTER> m_reply_register;
    std::unique_ptr<SIM_REGISTER> m_status_register;
    std::unique_ptr<SIM_REGISTER> m_raw_register;
    std::unique_ptr<STREAM_REGISTER> m_stream_register;

    std::vector<uint8_t> m_raw_clocks;    // 5-bit values since raw-clock mode began
    std::vector<unsigned char> m_stream;  // bytes of the stream so far
    std::vector<unsigned char> m_row;     // data read for a read stream (interleaved)
    bool m_header_done = false;
    unsigned m_header_bytes = 0;  // opcode and address
    uint8_t m_opcode = 0;
    uint32_t m_address = 0;
    bool m_programmed = false;
    bool m_compare = false;
    bool m_compare_ok = true;
    unsigned m_pages_written = 0;
};
