// The JTAG client: cables, chain locks, chain scans, opened devices, register shifts, raw TAP
// sequences, cable parameters and pins, passive-serial downloads and active-serial commands.
//
// The cables behind this client are the simulated cables of platform/sim, reached through the
// back-end interface of jtaglink_backend.h: every call, high-level or raw, runs on one bit-level TAP
// model of the cable's chain, so a device sees the same shifts whatever call made them. No call throws and no call crashes on a bad handle or argument: each returns an
// error code (HWL_ERROR, 0 for success).
//
// Conventions
// - Chain positions count devices from the one whose TDI the cable drives (position 0) to the one that
//   drives the cable's TDO (the last position). TAPs that the scan does not report as devices (dummy
//   TAPs) have no device position; the client pads over them.
// - Bit buffers are byte arrays, bit i being bit (i % 8) of byte i / 8. The first bit shifted in or out
//   is bit 0. Bit 0 of a register is the bit nearest TDO.
// - A whole-chain handle (hwl_open_entire_device_chain) shifts raw bits through every TAP: the first
//   bits shifted in end in the last position, and the first bits read come from the last position.
//   A device handle (hwl_open_device) shifts only its device's register; the client pads over every
//   other TAP (in BYPASS, or in IDCODE right after a reset), loading BYPASS where a TAP holds another
//   instruction. The client knows the instructions from what it loaded itself; after raw cycles
//   (hwl_any_sequence) it knows none, and a data access through a device handle whose instruction
//   it cannot restore is refused with HWL_ERR_INVALID_ARGUMENT until an instruction is loaded.
// - Handles are tokens: a handle that was closed, never opened, or belongs to another world is
//   refused with HWL_ERR_INVALID_HANDLE.
// - Locks: every hwl_find_hardware opens a new client session on the cable (its HWL_CHAIN). A session
//   holds the chain lock (hwl_lock_chain) while it scans, defines and opens, and the access lock
//   (hwl_lock on one of its handles) while it shifts. A lock held by another session is waited for up
//   to the time-out (on the platform clock) and then refused. Shifting through a handle while another
//   session holds a lock is refused with HWL_ERR_NOT_LOCKED; with no lock held anywhere it is allowed.
// - Time: delays, run-test-idle clocks and every TCK cycle (at the cable's "JtagClock") advance the
//   platform clock (gen_clock_*), so a device that is busy for a while becomes ready as time passes.
#pragma once

#include <cstdint>

// A client session on one cable's JTAG chain.
struct HWL_CHAIN;
// An opened device, or the whole chain.
struct HWL_OPEN;

using HWL_ERROR = int;

// Error codes. The engine turns each into a message; what a code means to a caller is noted.
enum HWL_ERROR_CODE : int
{
    HWL_OK = 0,
    HWL_ERR_FAILED = 1,                 // the devices refused a download; a name matches several cables
    HWL_ERR_NOT_RESPONDING = 2,         // no answer: CONF_DONE stayed low, a poll never matched
    HWL_ERR_INVALID_ARGUMENT = 3,       // a null buffer, a window outside its register, a bad count
    HWL_ERR_NOT_SUPPORTED = 4,          // the cable has no such port, parameter or pin
    HWL_ERR_UNKNOWN_HARDWARE = 32,      // no cable with this identifier or name
    HWL_ERR_INVALID_HANDLE = 33,        // a chain or device handle that is not open
    HWL_ERR_NOT_LOCKED = 35,            // shift refused: another session holds a lock on the chain
    HWL_ERR_CHAIN_IN_USE = 36,          // the chain lock is held by another session
    HWL_ERR_NO_DEVICE = 38,             // chain not scanned yet, or no device at that position
    HWL_ERR_DEVICE_IN_USE = 43,         // another application claims the device (hwl_get_error_info)
    HWL_ERR_NEED_BUFFER = 47,           // give a record buffer of the count returned
    HWL_ERR_DEVICE_LOCKED = 50,         // another application holds the device's lock (hwl_get_error_info)
    HWL_ERR_CANCELLED = 80,             // the operation was stopped; nothing to report
    HWL_ERR_NET_DOWN = 81,
    HWL_ERR_SERVER_NOT_RUNNING = 82,
    HWL_ERR_SERVER_OUT_OF_MEMORY = 83,
    HWL_ERR_PORT_IN_USE = 85,
    HWL_ERR_HARDWARE_UNAVAILABLE = 86,  // the cable cannot be reached (disconnected)
    HWL_ERR_BAD_JTAG_CHAIN = 87,        // the chain is broken or holds a device of unknown IR length; a
                                        // scan's says why in hwl_get_error_info when it knows
    HWL_ERR_CHAIN_LOCKED = 88,          // the access lock was refused: another session holds the chain
    HWL_ERR_HARDWARE_DISABLED = 90,
};

// Cable feature bits (HWL_HARDWARE::features).
enum HWL_FEATURE : unsigned long
{
    HWL_FEATURE_JTAG = 0x1,
    HWL_FEATURE_PASSIVE_SERIAL = 0x2,
    HWL_FEATURE_SOCKET_ADAPTER = 0x4,   // an in-socket programming adapter sits on the cable
    HWL_FEATURE_ACTIVE_SERIAL = 0x8,
    HWL_FEATURE_HIGH_SPEED = 0x400,     // word writes need no status poll; devices stay open between elements
};

// One cable, as hwl_find_hardware fills it (the caller zero-fills it first).
struct HWL_HARDWARE
{
    HWL_CHAIN* chain;        // the caller's new session on the cable's chain
    unsigned long id;        // the identifier hwl_find_hardware takes
    unsigned long pid;       // product identifier of the cable type
    const char* name;        // "USB-Zapline [USB-0]"; lives as long as the process
    unsigned long features;  // HWL_FEATURE bits
};

// One scanned device (24 bytes).
struct HWL_DEVICE
{
    uint32_t idcode;         // 0 for a device that answers without an IDCODE
    uint32_t idcode_mask;
    uint8_t ir_length;       // 0 while the client does not know it (hwl_define_device)
    uint32_t features;       // HWL_DEVICE_FEATURE bits
    const char* name;        // "" when unknown; lives as long as the process
};

enum HWL_DEVICE_FEATURE : uint32_t
{
    HWL_DEVICE_FEATURE_DEFINED = 0x1,   // the record was given by hwl_define_device
    HWL_DEVICE_FEATURE_DUMMY = 0x2,     // a TAP that is not a device (hwl_read_tap_chain only)
};

// A claim on an opened device: an instruction the opener means to use.
enum HWL_CLAIM_TYPE : unsigned
{
    HWL_CLAIM_EXCLUSIVE = 0,  // no other application may claim this instruction of the device
    HWL_CLAIM_SHARED = 1,     // others may claim it too
};

struct HWL_CLAIM
{
    unsigned type;           // HWL_CLAIM_TYPE
    unsigned long value;     // the instruction
};

// How the client packs the shifts of a locked handle; a hint the simulated cable accepts and ignores.
enum HWL_PACK_STYLE : unsigned
{
    HWL_PACK_NONE = 0,
    HWL_PACK_SINGLE = 1,
    HWL_PACK_MULTIPLE = 2,
};

// Flags of the data-register accesses.
enum HWL_ACCESS_FLAG : unsigned
{
    HWL_ACCESS_MORE_FOLLOWS = 0x20,  // end in Pause-DR without Update: a later access continues the scan
    HWL_ACCESS_CONTINUES = 0x40,     // continue the scan paused by the previous access (no Capture)
    // Instruction loads through a device handle: nothing is shifted when the device holds that
    // instruction already and every other TAP holds BYPASS, as the client loaded them (a caller that
    // keeps one instruction across many data scans saves the instruction scan of each).
    HWL_ACCESS_KEEP_HELD = 0x80,
    // Other bits (1, 2, 4, 8, 16) are queueing hints; the simulated cable accepts and ignores them.
};

// Pins of hwl_direct_pin_control (mask and value bits).
enum HWL_PIN : unsigned long
{
    HWL_PIN_NCONFIG = 0x1,
    HWL_PIN_AS_TARGET = 0x2,  // 1: the target owns the active-serial pins; 0: the cable drives them
    HWL_PIN_NCE = 0x4,
    HWL_PIN_NCS = 0x8,
};

// Progress of a download or a long shift: the bits sent so far.
using HWL_PROGRESS_CALLBACK = void (*)(void* context, unsigned long count);

// ---- Cables ------------------------------------------------------------------------------------
// Fills the record of the cable with this identifier or name and opens a new session on its chain
// (the server keeps nothing for a session while it holds no lock or device, however many are opened).
// A name matches a cable's full name exactly, or else the start of exactly one cable's name
// ("USB-Zapline"); a start that several cables share gives HWL_ERR_FAILED.
HWL_ERROR hwl_find_hardware(unsigned long hardware_id, HWL_HARDWARE* record, unsigned long timeout_ms);
HWL_ERROR hwl_find_hardware(const char* name, HWL_HARDWARE* record, unsigned long timeout_ms);
// The identifiers of the attached cables, by the two-call protocol of hwl_read_device_chain.
HWL_ERROR hwl_list_hardware(unsigned long* count, unsigned long* ids);
// The cable's name into the caller's buffer (always terminated; cut to fit).
HWL_ERROR hwl_print_hardware_name(HWL_CHAIN* chain, char* buffer, unsigned long size);

// ---- Chain -------------------------------------------------------------------------------------
// Refused after the time-out with HWL_ERR_CHAIN_IN_USE while another session holds either lock.
// Unlocking a lock the session does not hold does nothing.
HWL_ERROR hwl_lock_chain(HWL_CHAIN* chain, unsigned long timeout_ms);
HWL_ERROR hwl_unlock_chain(HWL_CHAIN* chain);
// Two calls: with records null, *count receives the number of devices and the result is
// HWL_ERR_NEED_BUFFER (0 for an empty chain); with records, *count is their capacity: too small gives
// HWL_ERR_NEED_BUFFER again with the needed count, else the records are filled and *count set.
// auto_scan scans a chain that was never scanned or has changed; without it an unscanned chain gives
// HWL_ERR_NO_DEVICE.
HWL_ERROR hwl_read_device_chain(HWL_CHAIN* chain, unsigned long* count, HWL_DEVICE* records, bool auto_scan);
// Every TAP, dummy TAPs included (HWL_DEVICE_FEATURE_DUMMY), by the same protocol.
HWL_ERROR hwl_read_tap_chain(HWL_CHAIN* chain, unsigned long* count, HWL_DEVICE* records, bool auto_scan);
// Scans the chain again (IDCODEs, then the instruction-register lengths the client knows).
HWL_ERROR hwl_scan_device_chain(HWL_CHAIN* chain);
// Tells the client the IR length and name of the device at a position (one without an IDCODE, or
// one whose IDCODE it knows no length for). The length is 2 to 32 bits, as every TAP the client
// serves has it (HWL_ERR_INVALID_ARGUMENT else).
HWL_ERROR hwl_define_device(HWL_CHAIN* chain, unsigned long position, const HWL_DEVICE* record);
// Measures the total length of the chain's instruction registers on the cable, every TAP counted
// (hidden ones and those the client knows no length of too), into *total: every IR is filled with
// ones and the bits are counted until a 0 shifted in behind them comes out. Every TAP is left
// holding all ones, its BYPASS instruction. HWL_ERR_BAD_JTAG_CHAIN: no 0 came out (a broken chain).
HWL_ERROR hwl_measure_ir_length(HWL_CHAIN* chain, unsigned long* total);

// ---- Opened devices ----------------------------------------------------------------------------
// Opens the device at a position (scanning a chain never scanned). HWL_ERR_NO_DEVICE: no device there,
// or its IR length is unknown (hwl_define_device); HWL_ERR_DEVICE_IN_USE: another session's open of the
// device claims one of the instructions exclusively; HWL_ERR_CHAIN_IN_USE: another session holds the
// chain lock.
HWL_ERROR hwl_open_device(HWL_CHAIN* chain, unsigned long position, HWL_OPEN** handle, const HWL_CLAIM* claims,
                          unsigned long claim_count, const char* client_name);
// chain_type: 1 JTAG, 2 passive serial, 3 active serial; HWL_ERR_NOT_SUPPORTED when the cable has no such
// port (its features).
HWL_ERROR hwl_open_entire_device_chain(HWL_CHAIN* chain, HWL_OPEN** handle, unsigned long chain_type,
                                       const char* client_name);
// Closes the handle (and drops its lock); a null handle or one never opened is refused, nothing else.
HWL_ERROR hwl_close_device(HWL_OPEN* handle);
// Takes the access lock for the handle's session; refused after the time-out with HWL_ERR_CHAIN_LOCKED
// (another session holds the chain lock) or HWL_ERR_DEVICE_LOCKED (another session holds the access lock).
HWL_ERROR hwl_lock(HWL_OPEN* handle, unsigned long timeout_ms, unsigned pack_style);
HWL_ERROR hwl_unlock(HWL_OPEN* handle);
// The text (client name) of the application behind the last HWL_ERR_DEVICE_IN_USE or
// HWL_ERR_DEVICE_LOCKED of this thread, or why its last chain scan (hwl_read_device_chain,
// hwl_read_tap_chain, hwl_scan_device_chain) failed ("" when the server does not know); never null.
const char* hwl_get_error_info();

// ---- Shifts ------------------------------------------------------------------------------------
// Loads an instruction into the handle's device (the others get BYPASS); the captured IR bits go to
// *captured when given. On a whole-chain handle the value holds the raw bits of every TAP. Flags:
// HWL_ACCESS_KEEP_HELD (device handles, without captured).
HWL_ERROR hwl_access_ir(HWL_OPEN* handle, unsigned long value, unsigned long* captured, unsigned flags);
// The same with bit buffers of length bits, for whole-chain instruction scans longer than a value.
HWL_ERROR hwl_access_ir(HWL_OPEN* handle, unsigned length, const unsigned char* tdi, unsigned char* tdo,
                        unsigned flags);
// Instructions for count devices of one chain in one scan; every other TAP gets BYPASS.
HWL_ERROR hwl_access_ir_multiple(unsigned count, HWL_OPEN* const* handles, const unsigned long* values,
                                 unsigned long* captured);
// One data-register scan of length bits of the handle's device. Register bits
// write_offset .. write_offset + write_length - 1 take write_bits bits 0.. (the others 0); register
// bits read_offset .. read_offset + read_length - 1 are stored at read_bits bits 0.. .
HWL_ERROR hwl_access_dr(HWL_OPEN* handle, unsigned length, unsigned flags, unsigned write_offset,
                        unsigned write_length, const unsigned char* write_bits, unsigned read_offset,
                        unsigned read_length, unsigned char* read_bits);
// The same for count devices in one scan, with per-device arrays; a null array means no writing (or
// no reading) for every device.
HWL_ERROR hwl_access_dr_multiple(unsigned count, unsigned flags, HWL_OPEN* const* handles, const unsigned* lengths,
                                 const unsigned* write_offsets, const unsigned* write_lengths,
                                 const unsigned char* const* write_bits, const unsigned* read_offsets,
                                 const unsigned* read_lengths, unsigned char* const* read_bits);
// Repeats one multi-device scan (same window for every device) until, for every device, the captured
// bits (read_offset, read_length of at most 16) masked with *pattern_a equal *pattern_b; stops with
// HWL_ERR_FAILED at once when pattern_c and pattern_d are given and a device's bits masked with
// *pattern_c equal *pattern_d; gives HWL_ERR_NOT_RESPONDING after limit scans without a match (a limit
// of 0 scans once). read_bits may be null.
HWL_ERROR hwl_access_dr_repeat_multiple(unsigned count, unsigned flags, HWL_OPEN* const* handles, unsigned length,
                                        unsigned write_offset, unsigned write_length,
                                        const unsigned char* const* write_bits, unsigned read_offset,
                                        unsigned read_length, unsigned char* const* read_bits,
                                        const unsigned short* pattern_a, const unsigned short* pattern_b,
                                        const unsigned short* pattern_c, const unsigned short* pattern_d,
                                        unsigned limit);
// Raw TAP cycles: cycle i drives TDI bit i and TMS bit i (a null buffer drives 0s) and, when tdo is
// given, stores the TDO bit of the cycle at bit i.
HWL_ERROR hwl_any_sequence(HWL_OPEN* handle, unsigned length, const unsigned char* tdi, const unsigned char* tms,
                           unsigned char* tdo);
// Goes to Run-Test/Idle and spends clocks TCK cycles there; mode is accepted and not used.
HWL_ERROR hwl_run_test_idle(HWL_OPEN* handle, unsigned long clocks, unsigned long mode = 0);
// Five TMS-high cycles to Test-Logic-Reset, then Run-Test/Idle.
HWL_ERROR hwl_test_logic_reset(HWL_OPEN* handle);
// Sends what is queued on the handle (the simulated cable runs every call at once).
HWL_ERROR hwl_flush(HWL_OPEN* handle);
HWL_ERROR hwl_delay(HWL_OPEN* handle, unsigned long microseconds);

// ---- Cable parameters, pins, progress ---------------------------------------------------------
// Named parameters ("JtagClock", "JtagClockAutoAdjust", "MaxShiftLen", one-letter adapter commands).
HWL_ERROR hwl_get_parameter(HWL_CHAIN* chain, const char* name, unsigned long* value);
// Byte exchange: the buffer carries payload_length bytes out and the cable's answer back; *length is
// the buffer's capacity on entry and the answer's length on return.
HWL_ERROR hwl_get_parameter(HWL_CHAIN* chain, const char* name, unsigned char* buffer, unsigned long* length,
                            unsigned long payload_length);
HWL_ERROR hwl_set_parameter(HWL_CHAIN* chain, const char* name, unsigned long value);
HWL_ERROR hwl_set_parameter(HWL_CHAIN* chain, const char* name, const unsigned char* bytes, unsigned long length);
// Drives the pins of mask to the matching bits of value; *readback (when given) receives every pin.
HWL_ERROR hwl_direct_pin_control(HWL_OPEN* handle, unsigned long mask, unsigned long value, unsigned long* readback);
// The callback (null to remove) is called with the bits sent so far during passive-serial downloads
// and data-register scans through the handle (counted from 0 in every call; long scans report every
// 65536 bits and at their end).
HWL_ERROR hwl_register_progress_callback(HWL_OPEN* handle, HWL_PROGRESS_CALLBACK callback, void* context);

// ---- Serial ports ------------------------------------------------------------------------------
// The devices on the cable's passive-serial port, in the order a download reaches them (the order a
// passive-serial chain numbers them): each record gives the device's name, the rest is zero; a port
// that cannot tell its devices gives none. Records and HWL_ERR_NEED_BUFFER as hwl_read_device_chain.
// HWL_ERR_NOT_SUPPORTED: the cable has no passive-serial port.
HWL_ERROR hwl_read_passive_serial_chain(HWL_CHAIN* chain, unsigned long* count, HWL_DEVICE* records);
// Sends length_bits bits on the passive-serial port of a chain opened with chain type 2; *bits_sent
// receives how many were accepted. Once CONF_DONE is high, padding (bits of 1, such as the 0xFF
// bytes after a file's data) is clocked out and ignored, as a port does. HWL_ERR_FAILED: a device
// refused the data, or data are left once CONF_DONE went high (after *bits_sent bits, 0 when
// nothing was accepted); HWL_ERR_NOT_RESPONDING: all bits sent but CONF_DONE stayed low.
HWL_ERROR hwl_passive_serial_download(HWL_OPEN* handle, const unsigned char* data, unsigned long length_bits,
                                      unsigned long* bits_sent);
// One active-serial command: command_bits bits of command (byte 0 first, each byte most significant
// bit first), then answer_bits bits read into answer (first answered byte first). Needs a chain opened
// with chain type 3 and the active-serial pins taken (HWL_PIN_AS_TARGET driven to 0).
HWL_ERROR hwl_active_serial_command(HWL_OPEN* handle, const unsigned char* command, unsigned command_bits,
                                    unsigned char* answer, unsigned answer_bits);
// Repeats the command until the first answer byte masked with *mask equals *expected (result 0);
// HWL_ERR_NOT_RESPONDING after limit tries without a match (a limit of 0 tries once). aux_mask and
// aux_value (either may be null) are accepted for the cable and not used.
HWL_ERROR hwl_active_serial_command_repeat(HWL_OPEN* handle, const unsigned char* command, unsigned command_bits,
                                           unsigned answer_bits, unsigned char* answer, const unsigned char* mask,
                                           const unsigned char* expected, const unsigned char* aux_mask,
                                           const unsigned char* aux_value, unsigned long limit);
