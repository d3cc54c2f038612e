// Simulated product-term CPLD in a KQ2 socket adapter, at the level of its pins. The programmer
// reaches it through the cable's command exchanges: a parameter name made of one letter per
// command, ended by 'M', whose payload holds the commands' numbers (32-bit, little-endian):
//
//   'y' us            wait                 'j' level | channel << 8   drive a pin
//   'i', 'N'          pin modes and port bit changes (no effect here)
//   'L' n | ch << 8   pulse a pin n times  'k' port, value            write a port (8 channels)
//   'l' port, value   power-up pattern: the device is powered from the first one on
//   'a' n, ports...   sample the n output pins: one byte each comes back at the start of the buffer
//
// Pins (channel c is bit c mod 8 of port 3 + c / 8 below 40, 6 + c / 8 from 40 on):
//   NTPW 5 (program pulse, active low), SK 13, SCK 14 (shift clock), SS 15 (read/write select),
//   MT 19, TM 21 (program mode), BE 22 (bulk erase), BEM 23, EDT 26, MTIN 27, LPT1 28, LPT2 29,
//   RCK 30 (row clock), RDIN 32..36 (bits 0..4 of the row-input value), SDIN 40..47 (bits 0..7 of a
//   column word), outputs 48..55 (bits 0..7 of the column word being read).
//
// Rows are 80 column words of 8 bits (one per block), erased to all ones; the last row holds the
// signature (silicon ID, timing codes, revision) and is never erased. A row address is loaded by
// RCK pulses: with row input 15 (rows from 0) or 16 (rows from 128) the count starts again, with 0
// it counts up. SCK pulses with SS low shift the data pins into an 80-word register; the rising
// edge of NTPW with TM high programs the addressed row from it (bits only go from 1 to 0), or,
// with BE high too, erases every row. Reads (SS high, MT high, or both LPT pins for row 0) give the
// words of the addressed row: word 75, 70, ... 0, then 76, 71, ... A program or erase pulse takes
// effect only with both supplies set (the adapter's pin-timing values a and c, "u" 3 and 0).
//
// Device 769 reads bit 0x2 of word 3 of row 146 (its SBI bit) as 0 whatever it holds.
//
// Faults: fail_erase=1 (a bulk erase leaves the rows as they were), fail_program=1 (a program pulse
// leaves its row as it was).
//
// In the hardware description file: socket_device kq2 name=kq2b64 (after the adapter line).
#pragma once

#include "platform/devdb/devdb_kq1.h"
#include "platform/sim/sim_world.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class SIM_KQ2_SOCKET_DEVICE : public SIM_PARAMETER_TARGET
{
public:
    static constexpr unsigned ROW_WORDS = 80;
    using ROW = std::array<std::uint8_t, ROW_WORDS>;

    SIM_KQ2_SOCKET_DEVICE(std::string name, const DEV_KQ1_RECORD& record);
    void visit_state(SIM_STATE_VISITOR& state) override;
    static std::unique_ptr<SIM_KQ2_SOCKET_DEVICE> from_options(const std::map<std::string, std::string>& options,
                                                               std::string& fault);

    void on_parameter(const std::string& name, unsigned long value) override;
    void on_byte_parameter(const std::string&, const std::vector<unsigned char>&) override {}
    bool read_parameter(const std::string&, unsigned long&) override { return false; }
    bool exchange(const std::string& name, std::vector<unsigned char>& buffer) override;
    bool takes_command_exchanges() const override { return true; }
    std::string describe() const override;

    const std::vector<ROW>& rows() const { return m_rows; }
    // The array itself, as both the socket's pins and the JTAG port (sim_kq2_cpld.h) reach it:
    // every row but the signature erased; one row programmed (bits only go from 1 to 0; false for
    // the signature row or a row the part lacks).
    void bulk_erase();
    bool program_row(std::size_t row, const ROW& data);
    bool powered() const { return m_powered; }
    unsigned programmed_rows() const { return m_programs; }
    unsigned erases() const { return m_erases; }
    // Pulses given without both supplies set (refused).
    unsigned refused_pulses() const { return m_refused; }
    // Commands executed, by letter.
    unsigned commands(char letter) const;
    unsigned long supply(unsigned role) const { return role < 4 ? m_supply[role] : 0; }
    // The row the row pins address now, the pulses a pin has had, and the commands of each
    // exchange in order.
    unsigned row_address() const { return m_bank * 128 + m_count % 128; }
    unsigned pulses(int channel) const;
    const std::vector<std::size_t>& transfer_sizes() const { return m_transfers; }

private:
    ROW erased_row(std::size_t row) const;
    // Runs one command whose payload starts at `at`; false for a payload too short.
    bool run(char letter, const std::vector<unsigned char>& payload, std::size_t& at, std::vector<unsigned char>& samples);
    void set_level(int channel, bool level);
    bool level(int channel) const;
    unsigned group_value(int first, unsigned count) const;
    void pulse(int channel, unsigned count);
    void program_pulse();
    std::uint8_t output_word();

    std::string m_name;
    const DEV_KQ1_RECORD& m_record;
    std::vector<ROW> m_rows;
    std::array<bool, 64> m_levels{};
    bool m_powered = false;
    std::array<unsigned long, 4> m_supply{};   // a, b, c, d as the adapter's "u" writes set them
    unsigned m_bank = 0;
    unsigned m_count = 0;
    unsigned m_sample = 0;
    ROW m_shift{};
    unsigned m_programs = 0;
    unsigned m_erases = 0;
    bool m_fail_erase = false;    // a bulk erase leaves the rows as they were
    bool m_fail_program = false;  // a program pulse leaves its row as it was
    unsigned m_refused = 0;
    std::array<unsigned, 256> m_commands{};   // by letter
    std::array<unsigned, 64> m_pulses{};      // by channel, as m_levels
    std::vector<std::size_t> m_transfers;
};
