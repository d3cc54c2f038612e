// PGME_JTAG_SEQUENCE: the fixed order in which a JTAG run (modes 1 and 2) builds the algorithm
// objects and calls their stages over one working chain.
//
// The order is data: rows() lists one row per block, in the order run() takes them. A row names its
// block, the modes it runs in, its kind (how its object is built and run), the object slot it builds
// or uses, where that object stands in the close order (devices closed when the run failed; a class
// that must undo more than its opened devices names its own close function) and in the destruction
// order. A row with no run function is a block whose algorithm is not built yet:
// run() skips it. Adding an algorithm class means writing its run function and naming it in its row.
//
// A stage runs only while the run is still ok and the algorithm serves a device for the stage's
// operation mask; a failure skips every later stage of every later algorithm (their objects are
// still built and their devices counted).
#pragma once

#include "platform/jtaglink/jtaglink_client.h"
#include "platform/proglib/proglib_io_types.h"

#include <array>
#include <memory>
#include <span>
#include <string>
#include <vector>

class PGM_CHAIN_ELEMENT;
class PGME_ALGORITHM;
class PGME_SFL_ALGORITHM;
class PGME_JTAG_CHAIN;
class PGME_KQ2_ALGORITHM;
class PGME_PROGRAMMER;
class PGME_ZEBII_ALGORITHM;
struct PGME_SEQUENCE_ROW;

// How a row builds and runs its work.
enum class PGME_SEQUENCE_KIND
{
    OBJECT,             // one object of the class, built in every run of the row's modes, stages gated by counts
    INLINE_WALK,        // one object built from the base constructor; the run walks the working chain
                        // element by element and calls the stages per position (KQ1)
    SETTING_CHOICE,     // one of two classes a setting chooses between; the row runs only when the
                        // setting has the row's value (OSKIN, HALDEN OSKIN)
    PASS,               // one of two passes of one class over the chain, each its own object
                        // (flash FPGA: key programming, then the rest)
    PER_INDEX,          // one object that runs the stages one device index at a time (QPFL)
    PER_DEVICE,         // one object collects the devices it claims, then one object per claimed device (PFL, PR)
    PER_DEVICE_OR_SELF, // as PER_DEVICE, but the collecting object runs the stages itself when it
                        // claims a single device (NAND)
    SDM_OPERATIONS,     // SDM operations on the SDM object, in the row's order, stopping at the first failure
    CHAIN_REFRESH,      // a new shifter over the working chain when an SDM operation changed the chain
    CHAIN_WALK,         // a walk over the working chain with no object of its own
    END_STAGE,          // the end stage of an object an earlier row built
    CLOSE_ON_FAILURE,   // a failed run closes the devices of the objects in the close order
    SUMMARY,            // the run's summary message and result
    RELEASE,            // destroys the objects of one lifetime, in the destruction order
};

// The object slots of the sequence: one per object kept beyond its row.
enum class PGME_SEQUENCE_OBJECT
{
    NONE,
    SDM,
    KQ2,
    SRAM,
    KQ1,
    ZEBII,
    CPLD,
    KRN1,
    OSKIN,
    ASC,
    FRETTLE_KEYS,
    FRETTLE,
    SFL,
    QPFL,
    NPFL,
    PFL,
    PR,
    EKP,
    COUNT
};

// How long a row's object lives.
enum class PGME_SEQUENCE_LIFETIME
{
    ROW,           // destroyed within its row (per-device objects, HALDEN OSKIN)
    FLASH_LOADERS, // released right after partial reconfiguration
    SEQUENCE,      // released at the end of the sequence
};

// Modes a row runs in, as bits 1 << PGM_PROGRAMMING_MODE.
constexpr unsigned PGME_SEQUENCE_SOCKET = 1u << PGM_MODE_JTAG_SOCKET;
constexpr unsigned PGME_SEQUENCE_IN_SYSTEM = 1u << PGM_MODE_JTAG;
constexpr unsigned PGME_SEQUENCE_BOTH = PGME_SEQUENCE_SOCKET | PGME_SEQUENCE_IN_SYSTEM;

// Deletes a sequence's object through its own class (the algorithm base has no virtual destructor).
struct PGME_SEQUENCE_DELETER
{
    void (*destroy)(PGME_ALGORITHM*) = nullptr;
    void operator()(PGME_ALGORITHM* object) const { destroy(object); }
};

class PGME_JTAG_SEQUENCE
{
public:
    using RUN = void (PGME_JTAG_SEQUENCE::*)(const PGME_SEQUENCE_ROW& row);

    // jtag_chain is the run's shifter; the sequence may replace it when the chain changes.
    PGME_JTAG_SEQUENCE(PGME_PROGRAMMER& programmer, PGM_PROGRAMMING_MODE mode, std::vector<PGM_CHAIN_ELEMENT*>& chain,
                       std::unique_ptr<PGME_JTAG_CHAIN>& jtag_chain, bool two_pass, unsigned long* status);
    ~PGME_JTAG_SEQUENCE();
    PGME_JTAG_SEQUENCE(const PGME_JTAG_SEQUENCE&) = delete;
    PGME_JTAG_SEQUENCE& operator=(const PGME_JTAG_SEQUENCE&) = delete;

    // Runs every row of its mode in order; the run's result (decided by the summary row).
    bool run();

    // The sequence, in order.
    static std::span<const PGME_SEQUENCE_ROW> rows();
    // Names of the rows whose objects a failed run closes, in closing order; of the rows whose
    // objects live for `lifetime`, in destruction order.
    static std::vector<std::string> close_order();
    static std::vector<std::string> destruction_order(PGME_SEQUENCE_LIFETIME lifetime);

private:
    using HELD = std::unique_ptr<PGME_ALGORITHM, PGME_SEQUENCE_DELETER>;

    // Rows whose objects a failed run closes, in closing order; rows whose objects live for
    // `lifetime`, in destruction order.
    static std::vector<const PGME_SEQUENCE_ROW*> closing_rows();
    static std::vector<const PGME_SEQUENCE_ROW*> destroyed_rows(PGME_SEQUENCE_LIFETIME lifetime);

    bool row_applies(const PGME_SEQUENCE_ROW& row) const;
    // Builds the row's object in its slot (defined in the source, where the run functions use it).
    template <class ALGORITHM, class... ARGS>
    ALGORITHM& build(const PGME_SEQUENCE_ROW& row, ARGS&&... args);
    // The object in the row's slot; null when it was not built.
    template <class ALGORITHM>
    ALGORITHM* object_of(const PGME_SEQUENCE_ROW& row) const;

    // The standard gate: the number of devices the algorithm serves for the stage's mask, or 0 when
    // the run has failed; the stage runs when it is not 0.
    unsigned gate(PGME_ALGORITHM& algorithm, unsigned op_mask);
    // After a stage behind the gate of op_mask succeeded (the run still ok): the devices the
    // algorithm served for it did what the stage does (erase for the erase stage's mask), on
    // themselves, or (record_flash) on the flash behind the devices it claimed before the stage ran
    // (claimed_elements: an examine changes an element's claim).
    void record(PGME_ALGORITHM& algorithm, unsigned op_mask);
    void record_flash(PGME_ALGORITHM& algorithm, unsigned op_mask, const std::vector<PGM_CHAIN_ELEMENT*>& claimed);
    // init, then the stages in the order given, each behind its gate: erase must succeed, the
    // others must do every device the gate counted.
    void run_standard_stages(PGME_ALGORITHM& algorithm, std::span<const unsigned> stage_masks);

    // Run functions, named in rows().
    void start_sdm(const PGME_SEQUENCE_ROW& row);
    void run_sdm_operations(const PGME_SEQUENCE_ROW& row);
    void run_kq2(const PGME_SEQUENCE_ROW& row);
    bool run_kq2_in_socket(PGME_KQ2_ALGORITHM& kq2);
    void remove_sdm_elements(const PGME_SEQUENCE_ROW& row);
    void run_sram(const PGME_SEQUENCE_ROW& row);
    void run_frettle_keys(const PGME_SEQUENCE_ROW& row);
    void run_frettle(const PGME_SEQUENCE_ROW& row);
    void end_sram(const PGME_SEQUENCE_ROW& row);
    void walk_kq1(const PGME_SEQUENCE_ROW& row);
    void run_zebii(const PGME_SEQUENCE_ROW& row);
    bool verify_zebii_stringent(PGME_ZEBII_ALGORITHM& zebii);
    void run_active_serial(const PGME_SEQUENCE_ROW& row);
    void end_active_serial(const PGME_SEQUENCE_ROW& row);
    void run_cpld(const PGME_SEQUENCE_ROW& row);
    void run_krn1(const PGME_SEQUENCE_ROW& row);
    void finish_krn1(const PGME_SEQUENCE_ROW& row);
    void run_oskin(const PGME_SEQUENCE_ROW& row);
    void run_hld_oskin(const PGME_SEQUENCE_ROW& row);
    // The end stage of the row's object, when it serves a device.
    void end_object(const PGME_SEQUENCE_ROW& row);
    // A row's own way of closing its object's devices after a failed run, named in rows().
    void release_active_serial(const PGME_SEQUENCE_ROW& row);
    void release_kq1(const PGME_SEQUENCE_ROW& row);
    void release_cpld(const PGME_SEQUENCE_ROW& row);
    void release_zebii(const PGME_SEQUENCE_ROW& row);
    void release_oskin(const PGME_SEQUENCE_ROW& row);
    void run_pfl(const PGME_SEQUENCE_ROW& row);
    void run_ekp(const PGME_SEQUENCE_ROW& row);
    void run_nand(const PGME_SEQUENCE_ROW& row);
    void run_pr(const PGME_SEQUENCE_ROW& row);
    void run_quad_spi(const PGME_SEQUENCE_ROW& row);
    void run_serial_flash_loader(const PGME_SEQUENCE_ROW& row);
    void run_serial_flash_loader_stages(PGME_SFL_ALGORITHM& sfl);
    void refresh_chain(const PGME_SEQUENCE_ROW& row);
    void walk_soft_processor_flash(const PGME_SEQUENCE_ROW& row);
    void close_on_failure(const PGME_SEQUENCE_ROW& row);
    void post_summary(const PGME_SEQUENCE_ROW& row);
    void release(const PGME_SEQUENCE_ROW& row);
    void release(PGME_SEQUENCE_LIFETIME lifetime);

    PGME_PROGRAMMER& m_programmer;
    PGM_PROGRAMMING_MODE m_mode;
    std::vector<PGM_CHAIN_ELEMENT*>& m_chain;
    std::unique_ptr<PGME_JTAG_CHAIN>& m_jtag_chain;
    HWL_CHAIN* m_cable_chain;
    bool m_two_pass;
    unsigned long* m_status;
    bool m_ok = true;
    bool m_chain_changed = false; // set by an SDM operation that added or removed a device
    bool m_result = false;
    bool m_krn2_in_socket = false; // the KRN1 block's probe found a KRN2

    std::array<HELD, static_cast<std::size_t>(PGME_SEQUENCE_OBJECT::COUNT)> m_objects;
};

// One block of the sequence.
struct PGME_SEQUENCE_ROW
{
    const char* name;
    PGME_SEQUENCE_KIND kind;
    unsigned modes;                    // PGME_SEQUENCE_SOCKET / _IN_SYSTEM bits
    PGME_SEQUENCE_OBJECT object;       // the slot the row builds (or, for an end stage, uses)
    PGME_JTAG_SEQUENCE::RUN run;       // null: the block's algorithm is not built yet
    int close_rank = 0;                // place in the close order, from 1; 0: never closed by the sequence
    // How a failed run closes the object's devices when its class must undo more than it opened;
    // null: close_devices(true).
    PGME_JTAG_SEQUENCE::RUN close = nullptr;
    PGME_SEQUENCE_LIFETIME lifetime = PGME_SEQUENCE_LIFETIME::ROW; // for RELEASE rows: the lifetime released
    int destroy_rank = 0;              // place in its lifetime's destruction order, from 1
    const char* setting = nullptr;     // the row runs only when this setting is `setting_on`
    bool setting_on = false;
    std::span<const int> operations{}; // SDM_OPERATIONS: the operation numbers, in order
};

// The serial flash loader's user setting: with bit PGME_SFL_DETECT_ONLY a run only identifies the
// flash behind each loader and keeps its size code in bits 11-13 of the setting; the bit stays set
// for the runs after it.
inline constexpr int PGME_SFL_SETTING = 97;
inline constexpr int PGME_SFL_DETECT_ONLY = 0x400;
// Whether the setting asks a run to identify the flash behind each loader only, writing and reading
// nothing of it.
bool pgme_sfl_detection_only();
// The size code the last detection kept in the setting (0: none).
int pgme_sfl_detected_size_code();
