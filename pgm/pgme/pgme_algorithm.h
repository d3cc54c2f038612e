// PGME_ALGORITHM: the base of every programming algorithm the engine drives. It holds what they all
// share (programmer, chain, cable chain, the families a class serves, per-position operation flags,
// opened device handles), decides which chain elements an algorithm serves, opens and closes the
// devices of the active positions, locks and checks the hardware and turns work units into progress.
#pragma once

#include "platform/jtaglink/jtaglink_client.h"
#include "platform/proglib/proglib_scan_plan.h"

#include <bitset>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class PGME_PROGRAMMER;
class PGM_CHAIN_ELEMENT;
enum class PGME_STAGE_ON;
class ZOZ_EZIICE;

// A run of the engine (an engage, on this thread): while one lasts, a JTAG-client error the run has
// reported is not reported again. A cable that goes away fails every later call of the run's
// clean-up alike, and the user reads its cause once. Runs inside a run belong to it.
class PGME_HWL_ERROR_RUN
{
public:
    PGME_HWL_ERROR_RUN();
    ~PGME_HWL_ERROR_RUN();
    PGME_HWL_ERROR_RUN(const PGME_HWL_ERROR_RUN&) = delete;
    PGME_HWL_ERROR_RUN& operator=(const PGME_HWL_ERROR_RUN&) = delete;

    // Whether the code is to be reported: true the first time in a run, and always outside one.
    static bool first_report(int code);
};

// Device index or operation mask meaning "all devices" / "any operation".
constexpr int DEFAULT_STATE = -1;

// The operation flags of one chain position: 14 one-bit flags, flag k at bit k. Flag 0 (`active`)
// selects the position for the next multi-device shift; flags 1..13 belong to the algorithm that
// owns the array and mean what its own set_active_device makes them mean.
struct PGME_ALG_OP_MASK
{
    static constexpr unsigned FLAG_COUNT = 14;
    static constexpr unsigned ACTIVE = 0;
    static constexpr std::uint16_t ALL_FLAGS = (1u << FLAG_COUNT) - 1;

    std::uint16_t bits = 0;

    bool get(unsigned flag) const { return flag < FLAG_COUNT && (bits >> flag) & 1u; }
    void set(unsigned flag, bool on = true)
    {
        if (flag >= FLAG_COUNT)
            return;
        const auto bit = static_cast<std::uint16_t>(1u << flag);
        bits = static_cast<std::uint16_t>(on ? (bits | bit) : (bits & ~bit));
    }
    bool active() const { return get(ACTIVE); }
    void set_active(bool on = true) { set(ACTIVE, on); }
    void clear() { bits = 0; }
    // Flags 0..7 and 8..13 as the two bytes of the record.
    std::uint8_t byte(unsigned index) const { return static_cast<std::uint8_t>(bits >> (8 * (index & 1))); }
};

// Releases a lock or a handle (release() returns a client error code). A failed release is tried
// once more, so that nothing stays held after a passing fault; the result is the first error.
template <typename RELEASE>
int pgme_release_twice(RELEASE release)
{
    const int error = release();
    if (error != 0)
        release();
    return error;
}

class PGME_ALGORITHM
{
public:
    static constexpr unsigned FAMILY_COUNT = 80;
    using FAMILY_SET = std::bitset<FAMILY_COUNT>;

    PGME_ALGORITHM(PGME_PROGRAMMER* programmer, std::vector<PGM_CHAIN_ELEMENT*>* chain, HWL_CHAIN* hwl_chain,
                   const char* short_name, const char* description, const char* version, bool quiet_open = false);
    // Closes nothing: the stages and the driver close what they opened.
    ~PGME_ALGORITHM();

    PGME_ALGORITHM(const PGME_ALGORITHM&) = delete;
    PGME_ALGORITHM& operator=(const PGME_ALGORITHM&) = delete;

    // The stage operations the driver calls, in their fixed order. A stage a class does not provide
    // stops with an internal error.
    virtual unsigned num_operation_devices(unsigned op_mask, bool qpfl, bool npfl, int device_index);
    virtual bool init(int device_index);
    virtual unsigned read_silicon_id(int device_index);
    virtual unsigned read_idcode(int device_index, bool display, bool report);
    virtual int reconfigure();
    virtual bool erase(int device_index);
    virtual unsigned program(int device_index);
    virtual int configure();
    virtual unsigned blank_check(int device_index);
    virtual unsigned verify(int device_index);
    virtual unsigned exam(int device_index);
    virtual unsigned secure(int device_index);
    virtual unsigned check_conf_done(int device_index);
    virtual bool end(int device_index);
    virtual int read_info();
    virtual int get_info(std::vector<PGM_CHAIN_ELEMENT*> chain);
    virtual bool open_devices(const int* instruction_codes, unsigned count, int flag);
    // The same; the flag is not read.
    bool open_devices(const int* instruction_codes, unsigned count) { return open_devices(instruction_codes, count, 1); }
    virtual bool close_devices(bool all);
    virtual bool request_hardware();
    virtual bool release_hardware();
    virtual void update_progress(unsigned units);
    virtual int get_open_index(unsigned position);
    virtual void set_family(unsigned family);
    virtual std::string get_cfi_name_string(int device_index);
    virtual bool enable_zeros_programming();
    virtual bool set_active_device(int device_index, unsigned op_mask);
    virtual bool reset_active_device();
    virtual std::vector<PGM_CHAIN_ELEMENT*>* device_chain();

    // A stage that did `stages` (operation bits) succeeded: recorded with the programmer for every
    // element the class claims for the stage's mask (only the one at device_index unless it is -1).
    void record_stage(unsigned claim_mask, unsigned stages, PGME_STAGE_ON on, int device_index = DEFAULT_STATE,
                      bool qpfl = false, bool npfl = false);
    // The same for the elements the class claimed before the stage ran: an examine hands an element
    // the image of each flash it read in place of the file's blocks, and its claim changes with them.
    std::vector<PGM_CHAIN_ELEMENT*> claimed_elements(unsigned claim_mask, int device_index = DEFAULT_STATE,
                                                     bool qpfl = false, bool npfl = false);
    void record_stage(const std::vector<PGM_CHAIN_ELEMENT*>& claimed, unsigned stages, PGME_STAGE_ON on);
    // The claim of one element for an operation mask: how many devices of it this class serves.
    unsigned is_operation_device(PGM_CHAIN_ELEMENT* element, unsigned op_mask, bool qpfl, bool npfl);
    // Opens one chain position under the cable's chain lock; null on failure.
    HWL_OPEN* open_device(const HWL_CLAIM* claims, unsigned count, unsigned position);
    // Reports a percentage to the programmer when it differs from the last one reported.
    void set_percent_complete(unsigned percent);
    // Keeps the per-position arrays in step with a chain that just lost the element at
    // position - 1 (removed) or gained one at position.
    bool update_chain_position(unsigned position, bool removed);

    // JTAG-client errors and the physical chain check run before devices are opened. Without
    // report a chain that does not match fails silently.
    static void report_hwl_error(int code);
    bool check_physical_chain(bool report);
    // Whether the scanned TAP is the element's device, as the chain check takes it: by IDCODE (an
    // IDCODE of 0 only where the device may answer it), never for a TAP of no known IR length.
    static bool element_matches_scan(const PGM_CHAIN_ELEMENT* element, const HWL_DEVICE& scanned);
    bool define_devices_without_idcode(HWL_DEVICE* scanned, unsigned count);
    bool single_krn2_second_entry();

    // Implemented by the socket-adapter support; run by request_hardware on adapter cables. An
    // object built quiet_open (a probe for a device the user did not describe) checks silently.
    bool check_socket_adapter();

    // True when family `family` is among the families the class serves.
    bool has_family(unsigned family) const;

protected:
    // Whether the class serves the family of the device (never for no device).
    bool serves_family_of(const ZOZ_EZIICE* device) const;
    // Whether the element's position is selected (flag `active`) for the next shift.
    bool is_active(const PGM_CHAIN_ELEMENT* element) const;
    // The user's request to stop, read under the programmer's mutex (false without a programmer).
    bool user_stop() const;
    // The active elements in chain order, and the handles their devices were opened under.
    std::vector<PGM_CHAIN_ELEMENT*> active_elements() const;
    std::vector<HWL_OPEN*> active_handles();
    // After a failed run: opens the active positions' devices again when a failure closed them
    // (claiming the first active element's instructions), runs `leave` (the class's ISP exit) under
    // the lock of the first, then closes every handle. True when all of it went through.
    bool leave_isp_and_close(const std::function<bool()>& leave);
    // The slot of m_open_ids that holds the device opened at a position; null when the position
    // was not opened.
    HWL_OPEN** open_slot(unsigned position);
    // Every TAP of the cable's chain, the hidden ones too, TDI first (with auto_scan, scanned first
    // when the server has no scan of it); false with the client's error reported.
    bool read_every_tap(std::vector<HWL_DEVICE>& taps, bool auto_scan) const;
    // Where the TAPs the JTAG server hides sit among the `devices` of the working chain, for a
    // road that shifts raw bits through the whole chain; none when the cable's devices are not
    // as many as that (the physical chain check tells that case).
    bool read_hidden_taps(std::size_t devices, PGMIO_HIDDEN_TAPS& hidden) const;

    std::unique_ptr<FAMILY_SET> m_family_mask;
    PGME_PROGRAMMER* m_programmer;
    std::vector<PGM_CHAIN_ELEMENT*>* m_device_chain;
    const char* m_short_name;
    const char* m_description;
    const char* m_version;
    std::vector<PGME_ALG_OP_MASK> m_op_mask;      // one record per chain position
    int m_current_instruction = 0;
    int m_current_device = DEFAULT_STATE;
    unsigned m_n_active = 0;
    std::vector<HWL_OPEN*> m_open_ids;            // handles in open order; empty once closed
    HWL_CHAIN* m_chain;
    unsigned m_progress_total = 0;
    unsigned m_open_count = 0;
    std::map<unsigned, unsigned> m_position_map;  // chain position -> index in m_open_ids
    bool m_quiet_open;

private:
    // The active elements a progress report names, found again only where the chain or its flags
    // changed since the last report: a stage reports many percentages, each naming its devices.
    struct PROGRESS_DEVICES
    {
        const PGM_CHAIN_ELEMENT* const* chain = nullptr;
        std::size_t chain_size = 0;
        std::vector<PGME_ALG_OP_MASK> flags;
        std::vector<const PGM_CHAIN_ELEMENT*> active;
    };
    const std::vector<const PGM_CHAIN_ELEMENT*>& progress_devices();

    PROGRESS_DEVICES m_progress_devices;

    bool short_name_is(const char* name) const;
    unsigned claim_frettle(PGM_CHAIN_ELEMENT* element, unsigned op_mask);
    unsigned claim_sfl(PGM_CHAIN_ELEMENT* element, unsigned op_mask);
    unsigned claim_flash_children(PGM_CHAIN_ELEMENT* element, unsigned op_mask);
    unsigned claim_general(PGM_CHAIN_ELEMENT* element, unsigned op_mask);
};

// True for an element that stands for a TAP outside the description (device "PGM_DUMMY_PART").
bool pgme_is_dummy_element(const PGM_CHAIN_ELEMENT* element);
// True for a serial flash loader: the element says so, or carries either loader mark.
bool pgme_is_sfl_loader(const PGM_CHAIN_ELEMENT* element);
// True for an element whose flash image is for the quad-SPI flash loader (either of its marks).
bool pgme_is_qpfl_loader(const PGM_CHAIN_ELEMENT* element);
// How many of the element's first flash blocks (children) belong to the device's own array, as the
// algorithms that serve the device claim them; the blocks after them are of a flash behind a loader.
unsigned pgme_own_blocks(const PGM_CHAIN_ELEMENT& element);
// The user family of a device; for no device a value outside every family.
unsigned pgme_user_family(const ZOZ_EZIICE* device);

// The codes of an element's instruction table (entries 0..77, undefined ones left out): the claims
// its device is opened with.
std::vector<int> pgme_instruction_codes(const PGM_CHAIN_ELEMENT& element);
// The low `count` bits of value (count <= 32) in reverse order: serial flashes and the silicon-ID
// scans take their words least significant bit first.
constexpr std::uint32_t pgme_reverse_bits(std::uint32_t value, unsigned count)
{
    if (count == 0)
        return 0;
    // All 32 bits reversed (swaps of bits, pairs, nibbles, then bytes); the low count bits end up on top.
    value = (value >> 1 & 0x55555555u) | (value & 0x55555555u) << 1;
    value = (value >> 2 & 0x33333333u) | (value & 0x33333333u) << 2;
    value = (value >> 4 & 0x0F0F0F0Fu) | (value & 0x0F0F0F0Fu) << 4;
    return __builtin_bswap32(value) >> (32 - count);
}

// The client name the engine opens devices under, and how long it waits for a chain or device lock.
constexpr const char* PGME_CLIENT_NAME = "Pellwin Programmer";
constexpr unsigned long PGME_LOCK_TIMEOUT_MS = 10000;

// Takes the access lock of an opened device (10 s) and keeps the handle in `locked`; errors are
// reported. pgme_unlock_handle gives a held lock back (nothing to do when none is held).
bool pgme_lock_handle(HWL_OPEN* handle, unsigned pack_style, HWL_OPEN*& locked);
bool pgme_unlock_handle(HWL_OPEN*& locked);
// The operation flags of one claimed position for an operation mask (the mask asked for AND the
// element's own), as the CPLD and configuration-device algorithms keep them: flags 0..2 always,
// program 4 and 7, blank-check 5 (after an erase) or 6, verify 8 and 10 (after programming) or 9
// and 11, examine 12, secure 13 only where the mask names them.
void pgme_write_op_flags(PGME_ALG_OP_MASK& flags, bool in_scope, unsigned mask);

// Data beyond what a device holds would never reach it: every family refuses them before the device
// is touched, with one message naming the position (numbered from 1), the device and both sizes in
// one unit (bytes, or bits when either is no whole number of bytes). True when `data_bits` fit in
// `device_bits`.
bool pgme_data_fit_device(unsigned device_number, const std::string& device_name, std::uint64_t data_bits,
                          std::uint64_t device_bits);
// The same for one store of an element's device (its array, configuration or user flash): only an
// element that writes or compares the data under `op_mask` (program or verify) is refused.
bool pgme_element_data_fit(const PGM_CHAIN_ELEMENT& element, unsigned op_mask, std::uint64_t data_bits,
                           std::uint64_t device_bits);
// For a device whose description lays its array out in rows or blocks (the product-term CPLDs and
// KRN1): the element's file against the bits of that array.
bool pgme_described_array_fit(const PGM_CHAIN_ELEMENT& element);

// Stops with the internal error that names a stage the class does not provide.
[[noreturn]] void pgme_virtual_function_not_defined(const char* file, int line);
