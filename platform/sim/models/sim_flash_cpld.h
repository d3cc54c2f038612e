// A flash CPLD of the Zeb II/V families with its silicon-ID memory: ten bytes that lie 32 words past
// the device's user flash, read in ISP mode through the address register and the data register.
// The user flash and the address register's width are the part's first user memory block, found by
// name in the device database.
// Behind USER1/USER0 a device that also answers as a KRNE configuration device has a small hub:
// after USER1 is cleared, each USER0 read gives the next nibble of two identification words; after
// USER1 selects entry 1113, USER0 reads the KRNE's JTAG ID.
//
// In the hardware description file:
//   device flash_cpld name=zb2c240 idcode=0x020A10DD ir=10 siid_code=4 siid_serial=0x4241 krne=1
// The silicon ID is "DORVEX", siid_code as two digits (default 5) and siid_serial as two bytes, low
// byte first; blank=1 leaves it erased (0xFF); krne=1 fits the hub.
#pragma once

#include "platform/sim/sim_world.h"

#include <array>
#include <cstdint>
#include <map>

class SIM_FLASH_CPLD : public SIM_TAP_DEVICE
{
public:
    void visit_state(SIM_STATE_VISITOR& state) override;
    // The model's instruction codes.
    static constexpr uint32_t ISP_ENABLE = 0x1B9;
    static constexpr uint32_t ADDRESS = 0x1A3;
    static constexpr uint32_t READ = 0x1A5;
    static constexpr uint32_t ISP_DISABLE = 0x1BA;
    static constexpr uint32_t USER1 = 0x04E;
    static constexpr uint32_t USER0 = 0x04C;
    static constexpr unsigned SIID_BYTES = 10;

    explicit SIM_FLASH_CPLD(const SIM_DEVICE_DESCRIPTION& description);

    bool in_isp() const { return m_isp; }
    // The word address the silicon ID starts at, as the address register decodes it.
    unsigned siid_address() const { return m_siid_address; }
    unsigned address_bits() const { return m_address_bits; }
    // Words read from the flash since power-up.
    unsigned long words_read() const { return m_words_read; }

protected:
    void on_instruction(uint32_t instruction) override;

private:
    uint64_t read_word();
    uint64_t hub_read();
    void hub_select(const SIM_BITS& value);

    unsigned m_address_bits;
    unsigned m_siid_address;
    std::map<unsigned, uint16_t> m_words;   // flash words that are not erased
    bool m_isp = false;
    unsigned m_address = 0;
    unsigned long m_words_read = 0;
    bool m_krne;
    enum class HUB { NONE, ENUMERATE, KRNE_ID } m_hub = HUB::NONE;
    unsigned m_nibble = 0;

    SIM_REGISTER m_address_register;
    SIM_REGISTER m_read_register;
    SIM_REGISTER m_user1;
    SIM_REGISTER m_user0;
};
