// A product-term CPLD of the KQ2 families on a JTAG chain: the same array as in the socket adapter
// (sim_kq2_socket.h: rows of 80 column words of 8 bits, erased to ones, the last row the signature
// that erase and programming leave alone), reached through JTAG instructions instead of pins.
//
//   ADDRESS 0x2A3: 8 bits, the row number (binary).
//   READ    0x2A5: 640 bits; Capture-DR loads the addressed row (bit 8w + b is bit b of word w).
//   PROGRAM 0x2A6: 640 bits; Update-DR programs the addressed row with the bits shifted in.
//   ERASE   0x2B2: the bulk erase of every row but the signature, once the instruction is loaded.
//
// In the hardware description file:
//   device kq2_cpld name=kq2b64 idcode=0x01710B65 ir=10
#pragma once

#include "platform/sim/models/sim_kq2_socket.h"
#include "platform/sim/sim_tap.h"
#include "platform/sim/sim_world.h"

#include <memory>

class SIM_KQ2_CPLD : public SIM_TAP_DEVICE
{
public:
    void visit_state(SIM_STATE_VISITOR& state) override;
    explicit SIM_KQ2_CPLD(const SIM_DEVICE_DESCRIPTION& description);

    // The array, or null for a name the KQ2 catalogue lacks (its rows then read as ones and take
    // nothing).
    const SIM_KQ2_SOCKET_DEVICE* array() const { return m_array.get(); }
    unsigned address() const { return m_address; }

protected:
    void on_instruction(uint32_t instruction) override;

private:
    SIM_BITS row_bits() const;
    void program(const SIM_BITS& bits);

    std::unique_ptr<SIM_KQ2_SOCKET_DEVICE> m_array;
    unsigned m_address = 0;
    SIM_REGISTER m_address_register;
    SIM_REGISTER m_read_register;
    SIM_REGISTER m_program_register;
};
