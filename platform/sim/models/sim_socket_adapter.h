// An in-socket programming adapter on a cable (cable feature 0x4). The programmer drives it through
// one-letter cable parameters: it reads the adapter's identifier ("b"), switches the adapter on
// ("E" 255), routes the cable's JTAG signals to channels ("C"), loads the device's pin timing ("z",
// "u") and tests pin continuity: a channel mask written as a byte array ("g": a 4-byte word count,
// least significant byte first, then 16-bit words, low byte first), then the count of channels
// without continuity ("c") and one answer word per mask word ("d", read once each).
//
// The answer words hold the channels of the mask that reach a device pin, plus the socket's sense
// channels: 16 and 24 for a device the right way round, 17 and 25 for one turned round, both for
// several devices. A device turned round answers a channel only where its neighbour below is in the
// mask too; an empty socket answers nothing but zeros.
//
// In the hardware description file an adapter line follows its cable:
//   adapter id=0x21 socket=device open=18,20
// socket is device (the default), empty, backwards or several; open lists channels whose pin has no
// continuity (a bent pin).
//
// A device in the socket that the programmer drives through the cable's parameters (one without a
// JTAG port) sits behind the adapter: while the adapter is switched on and holds a device, it
// sees every parameter the adapter does not take itself and answers the reads the adapter does
// not answer. In the hardware description file it is a socket_device line after the adapter line.
// The adapter carries out a command exchange (a name of command letters ended by 'M') on the
// socket's pins; with a device in the socket that is not on those pins (one reached only through
// parameters) the commands still run and every pin sampled reads 0.
#pragma once

#include "platform/sim/sim_world.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

enum class SIM_SOCKET_CONTENT
{
    EMPTY,
    DEVICE,
    BACKWARDS,
    SEVERAL,
};

class SIM_SOCKET_ADAPTER : public SIM_PARAMETER_TARGET
{
public:
    void visit_state(SIM_STATE_VISITOR& state) override;
    SIM_SOCKET_ADAPTER(unsigned long id, SIM_SOCKET_CONTENT content, std::set<unsigned> open_channels = {});
    // From the keys of an adapter line; null with the fault filled for a bad key or value.
    static std::unique_ptr<SIM_SOCKET_ADAPTER> from_options(const std::map<std::string, std::string>& options,
                                                            std::string& fault);

    void on_parameter(const std::string& name, unsigned long value) override;
    void on_byte_parameter(const std::string& name, const std::vector<unsigned char>& bytes) override;
    bool read_parameter(const std::string& name, unsigned long& value) override;
    bool exchange(const std::string& name, std::vector<unsigned char>& buffer) override;
    std::string describe() const override;

    struct CHANNELS
    {
        int tck = -1, tdi = -1, tdo = -1, tms = -1;
        bool operator==(const CHANNELS&) const = default;
    };
    // Pin timing values by role, as the "u" writes left them.
    struct PIN_TIMING
    {
        unsigned long a = 0, b = 0, c = 0, d = 0;
        bool operator==(const PIN_TIMING&) const = default;
    };

    unsigned long id() const { return m_id; }
    SIM_SOCKET_CONTENT content() const { return m_content; }
    void set_content(SIM_SOCKET_CONTENT content) { m_content = content; }
    bool enabled() const { return m_enabled; }
    const CHANNELS& channels() const { return m_channels; }
    const PIN_TIMING& pin_timing() const { return m_timing; }
    unsigned long z_value() const { return m_z; }
    // The channel mask of the last continuity test (empty before the first, or after a malformed one).
    const std::vector<std::uint16_t>& continuity_mask() const { return m_mask; }
    void set_device(std::unique_ptr<SIM_PARAMETER_TARGET> device) { m_device = std::move(device); }
    SIM_PARAMETER_TARGET* device() const { return m_device.get(); }

private:
    void answer_continuity();
    // The device in the socket, when it can hear the cable.
    SIM_PARAMETER_TARGET* powered_device() const;

    unsigned long m_id;
    SIM_SOCKET_CONTENT m_content;
    std::set<unsigned> m_open;
    bool m_enabled = false;
    CHANNELS m_channels;
    PIN_TIMING m_timing;
    unsigned long m_z = 0;
    std::vector<std::uint16_t> m_mask;
    unsigned long m_failing = 0;
    std::vector<std::uint16_t> m_answer;
    std::size_t m_next_answer = 0;
    std::unique_ptr<SIM_PARAMETER_TARGET> m_device;
};
