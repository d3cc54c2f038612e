// Simulated SRAM FPGAs: a configuration memory that checks what it receives, and two device
// models built on it.
//
//   sram_fpga  configured over JTAG with its own instructions: CONFIGURE (0x062) selects a data
//              port that takes the bitstream, STATUS (0x06E) captures CONF_DONE at the bit of its
//              catalogue entry (found by name), and Run-Test/Idle clocks under STARTUP (0x063)
//              take a configured device into user mode.
//              The instructions 0x2EE and 0x1EE bypass and restore its internal oscillator.
//   ps_fpga    the same device that also sits on the cable's passive-serial chain; it enters user
//              mode as soon as its configuration is complete.
//
// Options of the description line: config_bits (the image length; the catalogue's by default) and
// startup_clocks (idle clocks the start-up needs, default 1).
//
// A configuration image is a 32-bit sync word, the data bytes and the CRC-32 of the data bytes, the
// words least significant byte first. A device ignores what it receives before the sync word (the
// padding bits of the devices around it in a scan, bits of 1 on a passive-serial port), looking no
// further than a few thousand bits from the first 0 (garbage), and raises CONF_DONE only when the
// image that follows has its length and its CRC holds, so a wrong, short or corrupt bitstream
// leaves CONF_DONE low.
#pragma once

#include "platform/sim/models/sim_debug_hub.h"
#include "platform/sim/sim_state_changes.h"
#include "platform/sim/sim_world.h"

#include <array>
#include <cstdint>
#include <vector>

// The configuration image of a payload: the sync word, the payload and its CRC.
std::vector<std::uint8_t> sim_fpga_configuration_image(const std::vector<std::uint8_t>& payload);
constexpr std::uint32_t SIM_FPGA_SYNC_WORD = 0x6699AA56;
// Bytes an image adds to its payload.
constexpr std::size_t SIM_FPGA_IMAGE_OVERHEAD = 8;

class SIM_FPGA_CONFIGURATION
{
public:
    SIM_FPGA_CONFIGURATION(std::size_t image_bits, unsigned long startup_clocks);

    // A new configuration: memory cleared, CONF_DONE low, user mode left.
    void begin();
    // Takes bits: before the sync word they are skipped, after it they fill the image; the bits
    // past its end are extra clocks and are not taken. Returns how many bits were taken.
    std::size_t take(const SIM_BITS_VIEW& bits);
    // A blocked memory takes no bits (a flash FPGA whose flash does not allow JTAG configuration).
    void set_blocked(bool blocked) { sim_keep(m_blocked, blocked); }
    // Start-up clocks; a configured device enters user mode once it has had enough of them.
    void clock_startup(unsigned long clocks);
    void enter_user_mode() { m_user_mode = m_conf_done; }

    bool conf_done() const { return m_conf_done; }
    // The image is complete but its CRC does not hold.
    bool crc_error() const { return m_synced && m_received_bits == m_image_bits && !m_conf_done; }
    bool user_mode() const { return m_user_mode; }
    std::size_t image_bits() const { return m_image_bits; }
    // What has been received of the image, sync word included: its length in bits, and the CRC-32
    // (zlib's) of its whole bytes, which a test sets against the file's image. The memory checks
    // the image as it arrives and keeps no copy of it.
    std::size_t received_bits() const { return m_received_bits; }
    std::uint32_t received_crc() const;
    // The first 64 bits after the sync word, which tell designs apart (0s until they are received).
    std::uint64_t received_head() const;
    // Completed configurations (CONF_DONE raised) since power-up.
    unsigned configurations() const { return m_configurations; }
    // The design it holds lasts while the board is powered.
    void visit_state(SIM_STATE_VISITOR& state);

private:
    std::size_t hunt(const SIM_BITS_VIEW& bits);
    // Bits [from, from + count) of `bits` continue the image.
    void absorb(const SIM_BITS_VIEW& bits, std::size_t from, std::size_t count);
    // n whole bytes of the image from byte `index` on.
    void absorb_bytes(std::size_t index, const std::uint8_t* bytes, std::size_t n);
    // Where the data bytes end and the stated CRC begins.
    std::size_t data_end() const;
    void check();

    std::size_t m_image_bits;
    bool m_synced = false;
    std::uint32_t m_window = 0;
    std::size_t m_hunted = 0;
    unsigned long m_startup_needed;
    unsigned long m_startup_seen = 0;
    std::size_t m_received_bits = 0;
    std::uint8_t m_partial = 0;               // the bits of a byte not yet whole
    unsigned long m_data_crc = 0;             // of the data bytes received
    std::array<std::uint8_t, 4> m_stated{};   // the CRC bytes received
    std::array<std::uint8_t, 8> m_head{};     // the first bytes after the sync word
    std::vector<std::uint8_t> m_scratch;      // a piece's bytes on their way to the CRC
    bool m_conf_done = false;
    bool m_user_mode = false;
    unsigned m_configurations = 0;
    bool m_blocked = false;
};

struct DEV_PART_RECORD;

class SIM_SRAM_FPGA : public SIM_TAP_DEVICE
{
public:
    explicit SIM_SRAM_FPGA(const SIM_DEVICE_DESCRIPTION& description);

    SIM_FPGA_CONFIGURATION& configuration() { return m_configuration; }
    const SIM_FPGA_CONFIGURATION& configuration() const { return m_configuration; }
    bool oscillator_bypassed() const { return m_oscillator_bypassed; }
    unsigned oscillator_bypasses() const { return m_oscillator_bypasses; }
    // The design's debug hub: it answers in user mode (option hub_version, default 1).
    SIM_DEBUG_HUB* debug_hub() override { return m_hub.get(); }
    void visit_state(SIM_STATE_VISITOR& state) override;

protected:
    void on_reset() override;
    void on_instruction(uint32_t instruction) override;
    void on_idle(unsigned long clocks) override;
    // In STARTUP, or while the hub's selected node counts them.
    bool idle_clocks_matter() const override;
    // on_instruction acts on the configuration and oscillator instructions, never on BYPASS.
    bool plain_instruction_register() const override { return true; }
    // Whether the design's hub answers: in user mode.
    virtual bool hub_answers() const { return m_configuration.user_mode(); }

private:
    // part: the catalogue entry named by the device's description, or null.
    SIM_SRAM_FPGA(const SIM_DEVICE_DESCRIPTION& description, const DEV_PART_RECORD* part);
    SIM_BITS status_value() const;

    SIM_FPGA_CONFIGURATION m_configuration;
    unsigned m_conf_done_bit;
    std::unique_ptr<SIM_REGISTER> m_status;
    bool m_oscillator_bypassed = false;
    unsigned m_oscillator_bypasses = 0;
    std::unique_ptr<SIM_DEBUG_HUB> m_hub;
};

class SIM_PS_FPGA : public SIM_SRAM_FPGA, public SIM_PASSIVE_SERIAL_TARGET
{
public:
    explicit SIM_PS_FPGA(const SIM_DEVICE_DESCRIPTION& description) : SIM_SRAM_FPGA(description) {}

    void ps_reset() override { configuration().begin(); }
    std::size_t ps_receive(const SIM_BITS& bits) override;
    bool ps_error() const override { return configuration().crc_error(); }
    bool ps_conf_done() const override { return configuration().conf_done(); }
};
