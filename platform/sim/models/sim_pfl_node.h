// The parallel flash loader node: a debug-hub node (manufacturer 110, type 5) in front of up to 16
// CFI flashes (SIM_CFI_FLASH), one of them selected at a time by the flash index.
//
// The node instruction's low five bits select a register (bit 5 is accepted and ignored):
//   17  information register (23 bits, 32 from loader version 6): written bit 0 requests the flash
//       bus, bits 27..31 select the flash; read bit 2 shows the grant (clear for version 0, set for
//       the others), bits 3..5 and 22 the address width, 6..21 the option address / 8192, 23..26
//       the flash count (version 6 and up), 31 "no on-chip CRC".
//   18  read data: width + 1 bits, the flash word in bits 1..width; each read moves the address on.
//   20  address: the bus address in the flash's words (address_bits, +1 on an x8 bus, -1 on x32).
//   24  write data: width + 1 bits, the word from bit 1; one bus write per update. Bit 0 clear moves
//       the address on after the write (a data word that another follows).
//   28, 30  start a CRC-16 (polynomial 0x1021, initial 0) of the 2048 bytes from the address
//   29  the CRC result (16 bits)
// The programming state machine (versions 5, 7 and up): 31 and 1 enter it, 13 configuration, 12
// command template, 11 address, 5 data (single words: a program command then the word; inside a
// buffer: the words), 6 and 7 start a buffer, 8 (Vokra) and 9 (AMD) end it, 10 status (bit 2 FULL,
// 1 DONE, 0 ERROR), 15 leaves it. A word or buffer keeps the flash busy for fifo_clocks idle clocks
// (option; 0: at once); data arriving while it is busy overflow the FIFO (FULL).
// A pair of x16 flashes side by side forms a 32-bit bus (pair=1): the low flash on bits 0..15, the
// high one on 16..31.
//
//   node pfl type=5 version=6 part=0 flashes=2 part1=8 address_bits=23 grant=1 option_address=0x10000
#pragma once

#include "platform/sim/models/sim_cfi_flash.h"
#include "platform/sim/models/sim_debug_hub.h"

#include <memory>
#include <string>
#include <vector>

class SIM_PFL_NODE : public SIM_HUB_NODE
{
public:
    static constexpr unsigned MAX_FLASHES = 16;

    explicit SIM_PFL_NODE(const SIM_HUB_NODE_DESCRIPTION& description);

    unsigned ir_length() const override { return 6; }
    SIM_DATA_REGISTER& on_dr() override;

    unsigned flash_count() const { return unsigned(m_flashes.size()); }
    void visit_state(SIM_STATE_VISITOR& state) override;
    // Flash f (for a pair, lane 0 low and 1 high).
    SIM_CFI_FLASH& flash(unsigned f, unsigned lane = 0) { return *m_flashes.at(f).at(lane); }
    bool granted() const { return m_granted; }
    unsigned selected_flash() const { return m_flash_index; }
    unsigned bus_width() const;
    unsigned info_length() const { return description().version >= 6 ? 32 : 23; }
    // State-machine counters (for tests): words and buffers programmed through it.
    unsigned long fifo_words() const { return m_fifo_words; }
    unsigned long fifo_buffers() const { return m_fifo_buffers; }
    void on_idle(unsigned long clocks) override;
    std::string description_fault() const override { return m_fault; }

protected:
    void on_ir(uint32_t instruction) override;

private:
    uint64_t info_value() const;
    void take_fifo_data(const SIM_BITS& bits);
    void program_fifo_word(uint32_t data);
    // A word or buffer keeps the flash busy for the FIFO's clocks.
    void start_busy();
    void finish_buffer();
    uint16_t crc_at_address();
    bool vokra_state_machine() const { return (m_config_value >> 10) & 1; }
    void take_info(const SIM_BITS& bits);
    void take_address(const SIM_BITS& bits);
    void take_write(const SIM_BITS& bits);
    SIM_BITS read_word();
    std::vector<std::unique_ptr<SIM_CFI_FLASH>>& lanes();

    std::string m_fault;
    std::vector<std::vector<std::unique_ptr<SIM_CFI_FLASH>>> m_flashes;
    unsigned m_address_bits;
    unsigned m_grant_after;      // information reads with a request before the grant; 0: never
    unsigned long m_fifo_clocks;
    unsigned m_requests = 0;
    bool m_granted = false;
    unsigned m_flash_index = 0;
    uint32_t m_address = 0;
    SIM_REGISTER m_info;
    SIM_REGISTER m_read;
    SIM_REGISTER m_address_register;
    SIM_REGISTER m_write;
    SIM_REGISTER m_other;
    // State machine.
    SIM_REGISTER m_config_register;
    SIM_REGISTER m_command_register;
    SIM_REGISTER m_fifo_address;
    SIM_REGISTER m_fifo_data;
    SIM_REGISTER m_fifo_status;
    SIM_REGISTER m_crc;
    uint64_t m_config_value = 0;
    uint64_t m_command_value = 0;
    bool m_in_buffer = false;
    bool m_expect_command = true;
    std::vector<uint32_t> m_buffer;
    uint32_t m_buffer_address = 0;
    unsigned long m_busy_clocks = 0;
    bool m_full = false;
    bool m_error = false;
    uint16_t m_crc_value = 0;
    unsigned long m_fifo_words = 0;
    unsigned long m_fifo_buffers = 0;
};
