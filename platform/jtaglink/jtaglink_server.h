// Inside the JTAG client: what the JTAG server keeps about sessions, opened handles and each cable's
// chain (scan records, definitions, locks, the instruction each TAP holds), and the scans it runs on
// a cable through the back-end interface (jtaglink_backend.h).
#pragma once

#include "platform/jtaglink/jtaglink_backend.h"
#include "platform/jtaglink/jtaglink_client.h"

#include <bitset>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

struct JTL_OPEN
{
    unsigned long session = 0;
    bool whole_chain = false;
    unsigned long chain_type = 1;
    unsigned long position = 0;  // device position (device handles)
    std::string client;
    std::vector<HWL_CLAIM> claims;
    HWL_PROGRESS_CALLBACK progress = nullptr;
    void* progress_context = nullptr;
};

// One TAP as the server knows it, from TDI (index 0) to TDO.
struct JTL_TAP
{
    uint32_t idcode = 0;
    unsigned ir_length = 0;  // 0: unknown
    const char* name = "";
    bool dummy = false;
    bool defined = false;
};

// The instruction a TAP holds as the server knows it: the one it loaded, the one a Test-Logic-Reset
// selects (IDCODE, or BYPASS in a TAP without one), or unknown after raw cycles.
struct JTL_HELD_INSTRUCTION
{
    enum SOURCE { UNKNOWN, RESET, LOADED } source = UNKNOWN;
    uint32_t value = 0;
    // The length of the data register the TAP puts in the way of a scan that does not address it:
    // BYPASS, or after a reset the IDCODE register of a TAP with an IDCODE; 0 when unknown.
    unsigned padding = 0;
};

// Where the register of one device lies in a data scan of the chain, as the last such scan found it.
// It holds while the chain's TAPs and the instructions they hold stay as they were (the state's
// held_version), for a scan of the same device, length and path: a loader's data scans come by the
// million, each like the last.
struct JTL_ONE_DEVICE_LAYOUT
{
    unsigned long held_version = 0;  // 0: none
    std::size_t tap = 0;
    unsigned length = 0;
    bool continues = false;
    bool more = false;
    std::size_t offset = 0;
    std::size_t total = 0;
};

struct JTL_CABLE_STATE
{
    bool scanned = false;
    unsigned long scanned_generation = 0;
    std::vector<JTL_TAP> taps;
    // The TAP of each device position (dummy TAPs have none), kept with taps: every call through a
    // device handle asks for its device's TAP.
    std::vector<std::size_t> device_taps;
    std::vector<JTL_HELD_INSTRUCTION> instructions;  // by TAP, as taps
    // Counts changes of taps and instructions, so that what was worked out from them can be kept.
    unsigned long held_version = 1;
    // Counts changes of taps alone. The layout of an instruction scan of the whole chain, worked out
    // at taps_version (ir_layout_version): its length (0 while a TAP's length is unknown), where each
    // TAP's part starts (the TAP nearest TDO first) and, by word of the scan, the first and last TAP
    // with bits in it.
    unsigned long taps_version = 1;
    mutable unsigned long ir_layout_version = 0;
    mutable unsigned ir_total = 0;
    mutable std::vector<std::size_t> ir_at;
    mutable std::vector<std::pair<std::size_t, std::size_t>> ir_word_taps;
    // The instruction scan of the whole chain whose parts the TAPs hold, while held_version is
    // scanned_version: the next such scan notes again only the TAPs whose words of it changed.
    std::vector<uint64_t> scanned_words;
    std::size_t scanned_bits = 0;
    unsigned long scanned_version = 0;
    JTL_ONE_DEVICE_LAYOUT one_device_layout;
    // The last instruction that holds_only found held alone, by TAP, at held_version (0: none): a
    // loader keeps its data instruction held across every scan.
    unsigned long held_alone_version = 0;
    std::size_t held_alone_tap = 0;
    unsigned long held_alone_value = 0;
    std::map<unsigned long, JTL_TAP> definitions;  // by device position
    // Why the last scan failed, when it knows ("" else): its instruction registers measured against
    // the lengths the server knows of its TAPs.
    std::string scan_fault;
    unsigned long chain_lock = 0;                  // session holding the chain lock
    unsigned long access_lock = 0;                 // session holding the access lock
    unsigned long access_lock_open = 0;            // the handle it was taken through
};

// A client session on one cable; the cable and the server's state of it live as long as the server.
struct JTL_SESSION
{
    unsigned long cable_id = 0;
    JTL_CABLE_BACKEND* cable = nullptr;
    JTL_CABLE_STATE* state = nullptr;
};

// Everything a chain handle (a session) leads to.
struct JTL_CHAIN_TARGET
{
    unsigned long token = 0;
    JTL_SESSION* session = nullptr;
    JTL_CABLE_BACKEND* cable = nullptr;
    JTL_CABLE_STATE* state = nullptr;
};

// Everything a device or whole-chain handle leads to: its session's chain and the open.
struct JTL_HANDLE_TARGET : JTL_CHAIN_TARGET
{
    unsigned long open_token = 0;
    JTL_OPEN* open = nullptr;
    // The TAP of a device handle's device; SIZE_MAX for a whole-chain handle, or when the chain no
    // longer has the device.
    std::size_t tap = SIZE_MAX;
};

// One data-register target of a scan: a TAP and its windows.
struct JTL_DR_TARGET
{
    std::size_t tap = 0;
    unsigned length = 0;
    unsigned write_offset = 0;
    unsigned write_length = 0;
    const unsigned char* write_bits = nullptr;
    unsigned read_offset = 0;
    unsigned read_length = 0;
    unsigned char* read_bits = nullptr;
};

// A caller's progress callback for the bits a scan has shifted so far.
struct JTL_PROGRESS
{
    HWL_PROGRESS_CALLBACK callback = nullptr;
    void* context = nullptr;
};

class JTL_SERVER
{
public:
    // The server of the current world (a new one whenever the world was replaced). Asked on every
    // client call: the check is inline.
    static JTL_SERVER& current()
    {
        JTL_HARDWARE& hardware = jtl_attached_hardware();
        JTL_SERVER* const server = s_current;
        return server && server->m_hardware_serial == hardware.serial() ? *server : replace(hardware);
    }

    JTL_HARDWARE& hardware() { return *m_hardware; }
    unsigned long new_token();

    // Sessions and handles; null when the token is not live.
    unsigned long add_session(JTL_CABLE_BACKEND& cable);
    JTL_SESSION* session(HWL_CHAIN* chain);
    // The session records the server keeps: one per cable a client found.
    std::size_t session_records() const { return m_session_cables.size(); }
    JTL_CABLE_STATE& state_of(unsigned long cable_id) { return m_cables[cable_id]; }
    unsigned long add_open(JTL_OPEN open);
    // What an open handle leads to; false when it is not open. Inline for the handle found last.
    bool find_handle(HWL_OPEN* handle, JTL_HANDLE_TARGET& out)
    {
        if (!m_last_handle.open || reinterpret_cast<unsigned long>(handle) != m_last_handle.open_token)
            if (!remember_handle(handle))
                return false;
        out = m_last_handle;
        // The chain may have been scanned again since the handle was found last.
        out.tap = out.open->whole_chain ? SIZE_MAX : tap_of_position(*out.state, out.open->position);
        return true;
    }
    std::map<unsigned long, JTL_OPEN>& opens() { return m_opens; }
    // The device handles still open on a cable, by token: what a new open's claims are checked
    // against.
    const std::set<unsigned long>& open_devices(unsigned long cable_id) { return m_open_devices[cable_id]; }
    // Forgets the handle: its record leaves opens(), and a pointer to it found before is no longer good.
    void close_open(unsigned long token);

    // A cable offers only the ports its feature bits name: HWL_ERR_NOT_SUPPORTED for another.
    static HWL_ERROR require_feature(const JTL_CABLE_BACKEND& cable, unsigned long feature);
    // Scans the chain (IDCODEs bit by bit, then the total IR length); 0 or an error code. A cable
    // without the JTAG feature has no chain to scan.
    HWL_ERROR scan(JTL_CABLE_BACKEND& cable, JTL_CABLE_STATE& state);
    // Scans when never scanned or when the chain changed since (needs_scan).
    HWL_ERROR scan_if_needed(JTL_CABLE_BACKEND& cable, JTL_CABLE_STATE& state);
    // Asked before every scan: inlined wherever it is asked, whatever else the callers' sources hold.
    [[gnu::always_inline]] static bool needs_scan(const JTL_CABLE_BACKEND& cable, const JTL_CABLE_STATE& state)
    {
        return !state.scanned || state.scanned_generation != cable.chain_generation();
    }
    // Device positions skip dummy TAPs; SIZE_MAX when there is no such device.
    static std::size_t tap_of_position(const JTL_CABLE_STATE& state, unsigned long position)
    {
        return position < state.device_taps.size() ? state.device_taps[position] : SIZE_MAX;
    }

    // Register scans through the server's knowledge of the chain (device handles).
    static HWL_ERROR ir_scan(JTL_CABLE_BACKEND& cable, JTL_CABLE_STATE& state, std::span<const std::size_t> taps,
                             const unsigned long* values, unsigned long* captured);
    // The chain holds what an instruction scan of value into tap alone would leave: the TAP holds the
    // value and every other TAP BYPASS, all loaded by the server since the chain was last scanned.
    // Inline for the instruction found held alone last: a loader asks before every data scan.
    static bool holds_only(const JTL_CABLE_BACKEND& cable, JTL_CABLE_STATE& state, std::size_t tap, unsigned long value)
    {
        if (needs_scan(cable, state))
            return false;
        if (state.held_alone_version == state.held_version && state.held_alone_tap == tap &&
            state.held_alone_value == value)
            return true;
        return holds_loaded_only(state, tap, value);
    }
    static HWL_ERROR dr_scan(JTL_CABLE_BACKEND& cable, JTL_CABLE_STATE& state, const std::vector<JTL_DR_TARGET>& targets,
                             unsigned flags, const JTL_PROGRESS& progress = {});
    static HWL_ERROR dr_scan(JTL_CABLE_BACKEND& cable, JTL_CABLE_STATE& state, const JTL_DR_TARGET* targets,
                             std::size_t count, unsigned flags, const JTL_PROGRESS& progress = {});
    // Addressed TAPs by index (at most JTL_MAX_TAPS).
    using TAP_SET = std::bitset<JTL_MAX_TAPS>;
    static HWL_ERROR bypass_others(JTL_CABLE_BACKEND& cable, JTL_CABLE_STATE& state, const TAP_SET& addressed);
    // Raw scans of the whole chain.
    static HWL_ERROR raw_scan(JTL_CABLE_BACKEND& cable, JTL_CABLE_STATE& state, bool instruction, unsigned flags,
                              const JTL_DR_TARGET& window, const JTL_PROGRESS& progress = {});
    // Raw cycles (word buffers, as JTL_CABLE_BACKEND::clock takes them) and resets: what they leave in
    // the TAPs' instruction registers.
    static void clock_raw(JTL_CABLE_BACKEND& cable, JTL_CABLE_STATE& state, const uint64_t* tms, const uint64_t* tdi,
                          uint64_t* tdo, std::size_t cycles);
    static void test_logic_reset(JTL_CABLE_BACKEND& cable, JTL_CABLE_STATE& state);
    // The chain's total instruction-register length, measured on the cable (hwl_measure_ir_length):
    // every TAP is left holding all ones (BYPASS).
    static HWL_ERROR measure_ir_length(JTL_CABLE_BACKEND& cable, JTL_CABLE_STATE& state, unsigned long& total);
    // A TAP that a device definition describes anew.
    static void redefine_tap(JTL_CABLE_STATE& state, std::size_t tap, const JTL_TAP& defined);
    static unsigned total_ir_length(const JTL_CABLE_STATE& state)
    {
        return (state.ir_layout_version == state.taps_version ? state : lay_out_instructions(state)).ir_total;
    }
    // The state with the layout of an instruction scan of the whole chain worked out (its ir_*).
    static const JTL_CABLE_STATE& lay_out_instructions(const JTL_CABLE_STATE& state);

private:
    static void index_devices(JTL_CABLE_STATE& state);
    // holds_only once the chain is known to be as scanned: the instructions every TAP holds.
    static bool holds_loaded_only(JTL_CABLE_STATE& state, std::size_t tap, unsigned long value);
    // Used only by dr_scan, into which it is folded.
    static inline bool keeps_layout(const JTL_CABLE_BACKEND& cable, const JTL_CABLE_STATE& state, const JTL_DR_TARGET& target,
                             bool continues, bool more);

    explicit JTL_SERVER(JTL_HARDWARE& hardware);
    static JTL_SERVER& replace(JTL_HARDWARE& hardware);
    // Makes a handle the one found last; false when the handle or its session is not known.
    bool remember_handle(HWL_OPEN* handle);

    // Never destroyed: threads still at work as the process ends go on using the server.
    static JTL_SERVER* s_current;

    // The record a token named last: a caller shifts through one handle many times in a row.
    // A session's record is its cable's, so a pointer found once stays good for the server's life; a
    // handle's record goes as the handle is closed, and with it the handle found last.
    template <typename RECORD>
    struct LAST_FOUND
    {
        unsigned long token = 0;
        RECORD* record = nullptr;
    };

    JTL_HARDWARE* m_hardware;
    unsigned long m_hardware_serial;
    // The last token given before this server: sessions of an earlier world lead nowhere.
    unsigned long m_first_token;
    // One session record per cable a client found: every session on a cable leads to it.
    std::deque<JTL_SESSION> m_session_cables;
    std::map<unsigned long, JTL_OPEN> m_opens;
    std::map<unsigned long, JTL_CABLE_STATE> m_cables;
    std::map<unsigned long, std::set<unsigned long>> m_open_devices;
    LAST_FOUND<JTL_SESSION> m_last_session;
    // The handle found last with its session's records (open_token 0: none).
    JTL_HANDLE_TARGET m_last_handle;
};

// Texts handed to callers live as long as the process.
const char* jtl_intern(const std::string& text);
