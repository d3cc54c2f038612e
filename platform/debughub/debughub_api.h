// The debug-hub client: the hubs inside configured devices on a cable's chain, their nodes'
// information records, and node instruction and data access.
//
// Everything goes through the JTAG client: a hub is reached through its device's two USER
// instructions (the device database gives their codes), USER1 selecting a node and loading its
// instruction, USER0 shifting the selected node's data register. So a call log of the JTAG client
// shows every hub access as instruction and data scans of the device's USER instructions.
//
// Conventions
// - Every call returns a DHUB_ERROR (0 for success); no call throws or crashes on a bad handle or
//   argument.
// - Handles (DHUB_HUB, DHUB_NODE) are tokens that are never reused: a closed, forged or never-opened
//   handle, and the null handle 0, give DHUB_ERR_INVALID_HANDLE.
// - Each opened hub is its own session of the JTAG client on the cable, so two hubs opened on one
//   device contend for it like two programs would. A manual node lock holds the JTAG access lock of
//   its hub's session; a node that another handle has locked gives DHUB_ERR_IN_USE after the
//   time-out, and a second lock through the same handle gives DHUB_ERR_ALREADY_LOCKED.
// - The hub's information records come from the device and are checked: a hub that does not answer,
//   or answers with a geometry no hub can have, is no hub (DHUB_ERR_NO_HUB, DHUB_ERR_BAD_HUB_INFO).
// - The client remembers what it last loaded into a device's USER1, so a data access to the node
//   and instruction already selected costs one scan (the device's own instruction is scanned only
//   when the device holds another one). A program that scans USER1 itself (a loader's
//   JTAG road) calls dhub_refresh_device, or opens the hub again, before the next node access.
// - Bit buffers are byte arrays, bit i being bit (i % 8) of byte i / 8; bit 0 is shifted first.
#pragma once

#include <cstdint>

using DHUB_ERROR = int;
using DHUB_HUB = uint32_t;
using DHUB_NODE = uint32_t;

enum DHUB_ERROR_CODE : int
{
    DHUB_OK = 0,
    DHUB_ERR_UNKNOWN_HARDWARE = 1,   // no cable of that identifier or name
    DHUB_ERR_INVALID_ARGUMENT = 2,   // a null output, an instruction wider than the hub's field
    DHUB_ERR_INVALID_HANDLE = 3,     // a hub or node handle that is not open (0 included)
    DHUB_ERR_NO_DEVICE = 4,          // no device of that name on the cable's chain
    DHUB_ERR_NO_NODE = 5,            // no node at that index, or none of the type asked for
    DHUB_ERR_JTAG = 6,               // the JTAG client refused a scan
    DHUB_ERR_BAD_HUB_INFO = 7,       // the hub's records describe more than a hub can hold
    DHUB_ERR_NO_HUB = 8,             // the device carries no hub (not configured, or no USER instructions)
    DHUB_ERR_IN_USE = 11,            // the node, device or chain is locked by another session
    DHUB_ERR_ALREADY_LOCKED = 60,    // this handle holds the node's lock already
};

// The information record of one node.
struct DHUB_NODE_INFO
{
    unsigned manufacturer;
    unsigned node_type;
    unsigned version;
    unsigned instance;
};

// The text of an error code ("Unknown hardware", ...); never null.
const char* dhub_error_text(DHUB_ERROR code);

// ---- Cables and devices ------------------------------------------------------------------------
// The name of the cable with this JTAG-client identifier; the text lives as long as the process.
DHUB_ERROR dhub_get_hardware_name(int hardware_id, const char** name);
// Scans the cable's chain again (a configuration may have changed it).
DHUB_ERROR dhub_refresh_device(const char* hardware_name);
// The devices of the cable's chain, in chain order: *count names ("@1: ar5c10 (0x020B10DD)"). The list
// belongs to the client and stays valid as long as the process runs: a later call, for a chain that
// changed or not, leaves the lists given before as they were.
DHUB_ERROR dhub_get_device(const char* hardware_name, unsigned* count, const char* const** names);

// ---- Hubs --------------------------------------------------------------------------------------
// Opens the hub of a device named by dhub_get_device. DHUB_ERR_NO_HUB: the device has none.
DHUB_ERROR dhub_hub_open(const char* hardware_name, const char* device_name, DHUB_HUB* hub);
// Closes the hub and every node still open on it.
DHUB_ERROR dhub_hub_close(DHUB_HUB hub);
DHUB_ERROR dhub_hub_get_number_of_nodes(DHUB_HUB hub, unsigned* count);
DHUB_ERROR dhub_hub_get_node_info(DHUB_HUB hub, unsigned index, DHUB_NODE_INFO* info);

// ---- Nodes -------------------------------------------------------------------------------------
// A node may be opened more than once; each open is its own handle.
DHUB_ERROR dhub_node_open(DHUB_HUB hub, unsigned index, DHUB_NODE* node);
// Closes the node (and drops its lock).
DHUB_ERROR dhub_node_close(DHUB_NODE node);
// Takes the node's lock for this handle, waiting up to timeout_ms on the platform clock.
DHUB_ERROR dhub_node_lock_manual(DHUB_NODE node, unsigned long timeout_ms);
// Drops the lock; a handle that holds none is left as it is.
DHUB_ERROR dhub_node_unlock(DHUB_NODE node);
// Loads the node's instruction; *captured (when given) receives what the node's field captured.
// timeout_ms is accepted and not used (the hub answers at once).
DHUB_ERROR dhub_node_access_ir(DHUB_NODE node, unsigned long instruction, unsigned long* captured,
                               unsigned long timeout_ms);
// One scan of length bits of the node's data register: tdi (null: zeros) in, tdo (when given) out.
DHUB_ERROR dhub_node_access_dr(DHUB_NODE node, unsigned length, const unsigned char* tdi, unsigned char* tdo);
// Run-Test/Idle clocks, a delay in microseconds, and sending what is queued.
DHUB_ERROR dhub_node_rti(DHUB_NODE node, unsigned long clocks);
DHUB_ERROR dhub_node_delay(DHUB_NODE node, unsigned long microseconds);
DHUB_ERROR dhub_node_flush(DHUB_NODE node);

// ---- Batches -----------------------------------------------------------------------------------
// A run of node calls of one thread (a loader's word-by-word writes) made as a batch, between
// dhub_batch_begin and dhub_batch_end: the node accesses (instruction, data, idle clocks, flush) hold
// the simulated world from the first to the last, and find the node, its device handle and the test
// bench's hooks once, not once per call. Each call is still the call of its name: the same result,
// call-log line, injected fault and JTAG calls as made alone. Calls that wait or change the client's
// records (a delay, a node lock, unlock or close, hub calls) let the world go while they run, as
// they do outside a batch. Batches nest: each begin that succeeded is ended once (an end
// with no batch open does nothing). Neither call is logged or takes an injected fault.
DHUB_ERROR dhub_batch_begin();
DHUB_ERROR dhub_batch_end();
