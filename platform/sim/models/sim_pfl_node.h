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
// A pair of x16 flashes side by side forms a 32-bit bus (pair=1): the low flash on bits 0..15, the
// high one on 16..31.
//
//   node pfl type=5 version=6 part=0 flashes=2 part1=8 address_bits=23 grant=1 option_address=0x10000
#pragma once

#include "platform/sim/models/sim_cfi_flash.h"
#include "platform/sim/models/sim_debug_hub.h"

#include <memory>
#include <vector>

class SIM_PFL_NODE : public SIM_HUB_NODE
{
public:
    static constexpr unsigned MAX_FLASHES = 16;

    explicit SIM_PFL_NODE(const SIM_HUB_NODE_DESCRIPTION& description);

    unsigned ir_length() const override { return 6; }
    SIM_DATA_REGISTER& on_dr() override;

    unsigned flash_count() const { return unsigned(m_flashes.size()); }
    // Flash f (for a pair, lane 0 low and 1 high).
    SIM_CFI_FLASH& flash(unsigned f, unsigned lane = 0) { return *m_flashes.at(f).at(lane); }
    bool granted() const { return m_granted; }
    unsigned selected_flash() const { return m_flash_index; }
    unsigned bus_width() const;
    unsigned info_length() const { return description().version >= 6 ? 32 : 23; }

private:
    uint64_t info_value() const;
    void take_info(const SIM_BITS& bits);
    void take_address(const SIM_BITS& bits);
    void take_write(const SIM_BITS& bits);
    SIM_BITS read_word();
    std::vector<std::unique_ptr<SIM_CFI_FLASH>>& lanes();

    std::vector<std::vector<std::unique_ptr<SIM_CFI_FLASH>>> m_flashes;
    unsigned m_address_bits;
    unsigned m_grant_after;      // information reads with a request before the grant; 0: never
    unsigned m_requests = 0;
    bool m_granted = false;
    unsigned m_flash_index = 0;
    uint32_t m_address = 0;
    SIM_REGISTER m_info;
    SIM_REGISTER m_read;
    SIM_REGISTER m_address_register;
    SIM_REGISTER m_write;
    SIM_REGISTER m_other;
};
