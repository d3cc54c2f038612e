// PGME_SOCKET_ADAPTER: an in-socket programming adapter on the cable, driven through one-letter
// parameters of the JTAG client on the cable's chain. It identifies the adapter and checks that it
// takes the device, routes the cable's JTAG signals to the adapter's channels, tests pin continuity
// (socket empty, device turned round, several devices), loads the device's pin timing and runs the
// power-up sequences of the families that are programmed in a socket.
//
// The callers hold the chain lock while the sequences run. An adapter lives for one check or one
// preparation; its mapping belongs to the adapter manager.
#pragma once

#include "platform/jtaglink/jtaglink_client.h"

#include <cstddef>
#include <cstdint>

class PGM_CHAIN_ELEMENT;
class PGMIO_ADAPTER_MAPPING;
struct PGME_MESSAGE;
struct PGMIO_PIN_TIMING;

class PGME_SOCKET_ADAPTER
{
public:
    // Takes the pin timing of the element's PCF entry in use. An index in use outside the element's
    // entries leaves the adapter without timing: then every operation that takes the element's
    // data fails.
    PGME_SOCKET_ADAPTER(HWL_OPEN* open, HWL_CHAIN* chain, PGM_CHAIN_ELEMENT* element);

    // "u" a, "y" wait, "u" c, "u" d (low 24 bits), "u" b, "y" wait; the first client error, 0 on success.
    int write_pin_timing(unsigned long a, unsigned long b, unsigned long c, unsigned long d);
    // Group 0 loads the "z" word alone; groups 1..15 their four values (mode 16: b takes a's value).
    bool set_pin_timing(unsigned group, unsigned mode);
    bool enable_adapter();
    // Whether the identified adapter takes the device; posts the wrong-adapter message when not.
    bool check_device_supported();

    // Identification: switch the adapter on, read its identifier, find its mapping, check the
    // device and route the JTAG signals.
    bool check_adapter();
    // Identification before a byte-code file plays: no switch-on, and the routing may fail.
    bool set_up_for_player();
    // Pin continuity of the adapter's and the device's channels; posts the socket messages.
    bool check_continuity();

    // Power-up before a byte-code file plays, by family: 47/48, 25/26 and 74.
    bool prepare_kq1_socket();
    bool prepare_krn_socket();
    bool prepare_oskin_socket();
    // The checks before devices are opened, by family: 45/47/48, 10, 25/26 and 74.
    bool check_kq1_socket();
    bool check_serial_flash_socket();
    bool check_krn_socket();
    bool check_oskin_socket();

    // The element whose family decides the end of check_krn_socket (the adapter's own when unset).
    void set_krn_element(PGM_CHAIN_ELEMENT* element) { m_krn_element = element; }
    // A quiet adapter (a probe's, which asks whether another device sits in the socket) posts none
    // of its refusals: they are the user's to read once, from the check of the described device.
    void set_quiet(bool quiet) { m_quiet = quiet; }
    int get_adapter_id() const { return m_adapter_id; }
    const PGMIO_ADAPTER_MAPPING* get_mapping() const { return m_mapping; }

    // The preparation of an in-socket device (its PCF tree built for the socket) before its
    // byte-code file plays: identification and the family's power-up under the chain lock. False
    // ends the run before the byte code starts.
    static bool prepare_for_player(HWL_OPEN* open, HWL_CHAIN* chain, PGM_CHAIN_ELEMENT* element);

    // The one-step kinds of the adapter's sequences (public for the sequence tables).
    enum class STEP_KIND
    {
        WRITE,          // a parameter write; a failure ends the sequence
        WRITE_IGNORED,  // a parameter write whose result does not count
        ADAPTER_122,    // the extra supply writes of adapter 122
        PIN_ENABLE,     // "j" for the pin's channel when the adapter has the pin
        PIN_ROUTE,      // PIN_ENABLE, then channel 0 ends the sequence, else "i" for the channel
    };
    struct STEP
    {
        STEP_KIND kind;
        const char* name;       // the parameter, or the pin
        unsigned long value;    // the value, or the low byte of "i"
    };

private:
    bool has_timing() const { return m_timing != nullptr; }
    std::uint16_t timing_word(std::size_t byte_offset) const;
    int set(const char* name, unsigned long value);
    int get(const char* name, unsigned long& value);
    // Finds the mapping of an identifier; posts the unknown-adapter message.
    bool identify(unsigned long id);
    unsigned long channel_routing() const;
    int prepare_adapter_122();
    // Runs steps in order; false when a step that counts failed (the rest is then skipped).
    template <std::size_t N>
    bool run(const STEP (&steps)[N]);
    bool run_step(const STEP& step, bool& ended);
    // check_adapter, "z", continuity and pin group 0: the start of every check.
    bool check_start();
    // Posts a refusal unless the adapter is quiet.
    template <typename... ARGS>
    void refuse(const PGME_MESSAGE& message, const ARGS&... args) const;
    // The start of a check, then a power-up whose failures do not count.
    template <std::size_t N>
    bool check_then_power_up(const STEP (&steps)[N]);

    HWL_CHAIN* m_chain;
    const PGMIO_ADAPTER_MAPPING* m_mapping = nullptr;
    PGM_CHAIN_ELEMENT* m_element;
    const PGMIO_PIN_TIMING* m_timing = nullptr;
    int m_adapter_id = 9;
    PGM_CHAIN_ELEMENT* m_krn_element = nullptr;
    bool m_quiet = false;
};
