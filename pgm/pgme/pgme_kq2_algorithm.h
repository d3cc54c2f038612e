// PGME_KQ2_ALGORITHM: product-term CPLDs (families 46 and 49) in a socket adapter. In mode 1 the
// device sits alone in the socket and is driven pin by pin: every pin action is queued as a short
// command, and flush sends the queue to the cable as parameter exchanges of up to 120 commands and
// 2999 payload bytes, turning the pin samples that come back into column words. Rows are addressed
// through the row-input pins, written through the serial-data pins and a program pulse, and read
// back through the sampled outputs. Supplies and pulse times go to the adapter as pin timing.
//
// In mode 2 (plain JTAG) the class writes a byte-code program for the chain (temporary elements
// standing in for the other devices) and plays it with the byte-code player.
#pragma once

#include "pgm/pgme/pgme_jtag_algorithm.h"
#include "platform/proglib/proglib_adapter.h"
#include "platform/proglib/proglib_io_types.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class PGME_SOCKET_ADAPTER;
class PGMIO_PCF_FILE_INFO;

// A KQ2 device erases only within its program: over plain JTAG its operations are one action of a
// byte-code pass, whose program action erases, and in its socket adapter the bulk erase comes before
// a program. An element of these families whose mask asks for an erase without a program would have
// the erase dropped. True for such an element in `mode`.
bool pgme_kq2_erase_needs_program(PGM_PROGRAMMING_MODE mode, const PGM_CHAIN_ELEMENT* element);
// Over plain JTAG a chain's KQ2 devices are worked by byte-code passes: the first blank-checks the
// devices that ask for a blank-check alone, the second plays one action for the operations of all
// the others (an examine alone; else program, whose steps erase, blank-check, program, verify and
// secure; else blank-check, whose steps blank-check and verify; else verify), in which each device
// takes the steps its own mask asks for. The pass a KQ2 element of `chain` joins: the operations of its devices, the action it plays
// (PGME_JBI_PLAYER::ACTION_*, 0 for none), the operations its steps do, and the bits of the
// element's mask no step of it does.
struct PGME_KQ2_PASS
{
    unsigned operations = 0;
    int action = 0;
    unsigned does = 0;
    unsigned undone = 0;
};
PGME_KQ2_PASS pgme_kq2_pass_of(const std::vector<PGM_CHAIN_ELEMENT*>& chain, const PGM_CHAIN_ELEMENT& element);

class PGME_KQ2_ALGORITHM final : public PGME_JTAG_ALGORITHM
{
public:
    // Queue limits of one transfer.
    static constexpr std::size_t MAX_COMMANDS = 120;
    static constexpr std::size_t MAX_PAYLOAD = 2999;

    PGME_KQ2_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* jtag_chain, HWL_CHAIN* hwl_chain);
    ~PGME_KQ2_ALGORITHM();

    // ---- Mode 1: start, supplies and identification ----
    bool init();
    bool check_silicon_id();
    bool set_timing(bool program_mode, unsigned pulse_ms, unsigned a, unsigned b, unsigned c, unsigned d);
    void set_idle_pins();
    int send_t_parameter(unsigned low, unsigned high);
    void power_up_pins();
    // False when the signature row could not be read: the timing codes are then unknown.
    bool read_timing_tables();

    // ---- Mode 1: stages ----
    bool bulk_erase(unsigned unit_ms, unsigned mode);
    bool program();
    bool read_and_compare(bool verify);
    bool verify();
    bool secure();
    void fix_sbi_bit(PGM_CHAIN_ELEMENT& element);
    // The adapter given back: the adapter manager's use ended, the adapter switched on again.
    void end_adapter();

    // ---- Command lists, pins and rows ----
    // Sends the queue; samples fill `data` (count words: 16 or 80). False when a transfer failed.
    bool flush(std::uint32_t* data = nullptr, unsigned count = 0);
    int find_pin(const std::string& name) const;
    bool delay(unsigned microseconds);
    bool set_pin(int channel, unsigned level);
    bool set_pin(const char* name, unsigned level) { return set_pin(channel_of(name), level); }
    bool set_pin_mode(int channel, unsigned value);
    bool pulse_pin(int channel, unsigned count);
    bool pulse_pin(const char* name, unsigned count) { return pulse_pin(channel_of(name), count); }
    bool set_port_bits(unsigned x, unsigned y, unsigned z);
    bool write_port(unsigned port, unsigned value);
    bool queue_sample();
    bool set_rdin(std::uint32_t value);
    bool set_sdin(std::uint32_t value);
    bool set_sk(unsigned level);
    bool set_lpt(unsigned level);
    bool set_bem(unsigned level);
    bool pulse_rck(unsigned count);
    bool load_row_address(unsigned row);
    bool read_row(std::uint32_t* data, unsigned count);
    bool write_row(unsigned n, const std::uint32_t* mask, std::uint32_t* data);
    bool shift_and_pulse(const std::uint32_t* data, unsigned n);
    std::uint8_t get_signature_byte(const std::uint32_t* words, unsigned index) const;

    // ---- Mode 2 ----
    bool exam_with_jam();
    bool write_and_play_jam(std::vector<PGM_CHAIN_ELEMENT*>& list, bool examine, unsigned position, bool blank_pass,
                            unsigned mask, PGM_CHAIN_ELEMENT* examine_element);

    PGME_SOCKET_ADAPTER* socket_adapter() const { return m_socket_adapter.get(); }
    // The first position's flags: program 4 and 7, blank-check 6, verify 11, examine 12, secure 13.
    PGME_ALG_OP_MASK first_flags() const { return m_op_mask.empty() ? PGME_ALG_OP_MASK{} : m_op_mask.front(); }
    unsigned vcc_mv() const { return m_vcc; }
    unsigned vpp_mv() const { return m_vpp; }
    unsigned tprogram_ms() const { return m_tprogram; }
    unsigned terase_ms() const { return m_terase; }

private:
    // A queued command: its letter and where its payload ends in m_payload. The payloads share one
    // buffer, so queueing a pin move allocates nothing.
    struct COMMAND
    {
        char letter;
        std::size_t payload_end;
    };

    void queue(char letter, std::initializer_list<std::uint32_t> numbers);
    int channel_of(const char* name) const;
    // Each pin of the group takes the value's bits of its mask.
    bool set_pin_group(const std::vector<PGMIO_PIN_BIT_MASK>& pins, std::uint32_t value, const char* what);
    // Every pin name the stages use has a channel; posts the wrong-adapter message when not.
    bool resolve_pins();
    std::vector<unsigned> ports() const;
    static unsigned port_of(int channel);
    // The bits of the named pins that lie on a port.
    unsigned port_bits(unsigned port, std::initializer_list<const char*> names) const;
    PGM_CHAIN_ELEMENT* first_element() const;
    // Every device of these families that takes a file holds all of it: refused before any pass
    // or pin moves.
    bool data_fit_devices() const;
    PGMIO_PCF_FILE_INFO* candidate() const;
    int device_code() const;
    void reset_progress();
    bool report_row(unsigned row, unsigned n_rows);
    // TM, BE, BEM and MT at the levels bulk_erase leaves them (low).
    void leave_erase_levels();

    [[maybe_unused]] PGME_JTAG_CHAIN* m_jtag_chain;
    std::unique_ptr<PGME_SOCKET_ADAPTER> m_socket_adapter;
    std::vector<COMMAND> m_commands;
    std::vector<unsigned char> m_payload;
    const PGMIO_ADAPTER_MAPPING* m_adapter = nullptr;
    std::vector<PGMIO_CHANNEL_PIN_PAIR> m_pins;
    std::map<std::string, int> m_channels;     // the pins the stages use, looked up once
    unsigned m_vcc = 0;
    unsigned m_vpp = 0;
    unsigned m_tprogram = 0;
    unsigned m_terase = 0;
    unsigned m_pulse_time = 0;
    int m_current_row = 0;
    bool m_manager_in_use = false;
    bool m_erased = false;   // bulk_erase has run: its pins are at the levels it leaves
};
