// The programming engine's top object: one programmer stands for one cable and for the device chain
// of the current run, and carries the caller's progress function and callbacks and the user's
// request to stop. Algorithm objects reach progress, the stop flag and the cable through it.
#pragma once

#include "pgm/pgme/pgme_bkp_context.h"
#include "platform/corelib/corelib_fileio.h"
#include "platform/corelib/corelib_threads.h"
#include "platform/jtaglink/jtaglink_client.h"
#include "platform/proglib/proglib_io_types.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class MSG_POST;
class PGM_CHAIN_ELEMENT;
class PGMALGO;
class PGME_BKP_ENGINE;
class PGME_UNIFIED_CUSTOM_ALGORITHM;
class ZOZ_EZIICE;
enum PGMALGO_ENGINE_TYPE : int;

// The node type of a flash-loader IP found on a debug hub (4, 5, 11, 12; 6 and 7 for older
// loaders); 0 for none.
using PGM_JIC_ID = unsigned;

// What a run did to one element of its chain: each stage that worked on the element and returned
// success, as operation bits (PGM_OP_*) of the part of the element it worked on. A bit the element
// asked for and no stage did stays clear: a front end says what was done from this, not from the
// masks the element asked with.
struct PGME_WORK_DONE
{
    unsigned operations = 0;        // the device's own operations (with 0x800 and 0x1000 of an SDM device)
    bool configured = false;        // its program was a configuration (a design loaded into SRAM)
    bool design_shifted = false;    // its design was shifted into SRAM with CONF_DONE high; it runs
                                    // once the start-up that makes it `configured` has run too
    std::vector<unsigned> flash_blocks; // by child index: what was done to each flash block
    // By child index: the operations each flash block was asked for as the run began. Stages are
    // recorded against these, not against the element's children at their end: an examine hands
    // the element one block for each flash it read in place of the file's blocks of that flash.
    std::vector<unsigned> flash_blocks_asked;
    unsigned region = 0;            // its partial-reconfiguration region (program: reconfigured)
    unsigned further_files = 0;     // its fuse, key, certificate and PUF files
    std::vector<std::string> sdm_operations; // the SDM library's operation keys that ran ("TS1:CONFIG:PROGRAM")
    std::vector<std::string> byte_code_actions; // the actions of its byte-code file that were played

    // The flash block's record, grown as needed.
    unsigned& flash_block(std::size_t child);
    // Records the stages on every flash block in [first, end) that was asked for one of them.
    void record_blocks(unsigned stages, unsigned first = 0, unsigned end = ~0u);
};

// Which part of an element a stage works on: the device itself (its own operations and the blocks
// of its own array), or the flash behind it (the blocks a flash loader writes).
enum class PGME_STAGE_ON
{
    DEVICE,
    FLASH,
};

class PGME_PROGRAMMER
{
public:
    using PROGRESS_FUNC = void (*)(unsigned int percent);
    using REMOVE_ELEMENT_CALLBACK = void (*)(PGM_CHAIN_ELEMENT* element);
    using PROGRAMMING_DONE_CALLBACK = void (*)(std::vector<PGM_CHAIN_ELEMENT*> device_chain);

    PGME_PROGRAMMER();
    ~PGME_PROGRAMMER();
    PGME_PROGRAMMER(const PGME_PROGRAMMER&) = delete;
    PGME_PROGRAMMER& operator=(const PGME_PROGRAMMER&) = delete;

    // ---- Cable (pgme_engine.cpp) ----
    // set_hardware replaces the cable record with the JTAG client's record for hardware_id;
    // false, and no cable, when the client does not know it. No message is posted.
    bool set_hardware(unsigned long hardware_id);
    bool request_hardware();
    bool release_hardware();
    HWL_CHAIN* get_chain_id() const;
    // The quad-SPI flash behind the device at a chain position ("" when none answers).
    std::string get_qpfl_device_name(std::vector<PGM_CHAIN_ELEMENT*> chain, int tap);
    unsigned long get_hwl_pid() const;
    // The identifier the JTAG client finds the selected cable by (0 without one).
    unsigned long get_hwl_hardware_id() const;
    const char* get_hwl_hardware_name() const;
    // The feature bits of the selected cable (HWL_FEATURE_*); 0 without a cable record.
    unsigned long get_hwl_features() const { return m_hardware ? m_hardware->features : 0; }
    unsigned long get_hwl_feautures() const;

    // JTAG clock of a chain (not necessarily this programmer's), in Hz; 0 when it cannot be read.
    static unsigned long get_jtagclk(HWL_CHAIN* chain);
    static bool is_jtagclk_auto_adjust_enabled(HWL_CHAIN* chain);
    // "6 MHz", "24 kHz", "1500 Hz"; "" for 0. The flag is not used.
    static std::string convert_jtagclk_to_string(unsigned long hz, bool);

    // ---- Flash behind a device (pgme_engine_flash_names.cpp) ----
    // The CFI flash name of a device ("CFI_128Mb", "2*CFI_256Mb"; "" when nothing was identified),
    // one name per flash, and the number of CFI flashes its loader reports. No cable: a null chain.
    std::string get_cfi_name(std::vector<PGM_CHAIN_ELEMENT*> chain, unsigned device_index);
    void get_cfi_name_list(std::vector<std::string>* names, std::vector<PGM_CHAIN_ELEMENT*> chain,
                           unsigned device_index, unsigned count);
    unsigned get_n_cfi_flash(std::vector<PGM_CHAIN_ELEMENT*> chain, unsigned device_index);
    // The NAND flash behind a device ("NAND_128Mb", "NAND_1Gb"; "" when none answers).
    std::string get_npfl_device_name(std::vector<PGM_CHAIN_ELEMENT*> chain, unsigned device_index);

    // ---- The SDM's flash and status, loader IPs on a hub (pgme_engine_sdm_queries.cpp) ----
    // Each asks a short-lived custom object of the algorithm library about the device at
    // device_index; "" or false without a cable, for an index past the chain, or when the library
    // cannot tell. The quad-SPI name is the part database's (and sets the element's part-database
    // flag), else the legacy flash table's generic name, else one from the flash's size.
    std::string get_sdm_qspi_flash_name(std::vector<PGM_CHAIN_ELEMENT*> chain, unsigned device_index);
    std::string get_sdm_sdmmc_flash_name(std::vector<PGM_CHAIN_ELEMENT*> chain, unsigned device_index);
    bool check_sdm_status(std::vector<PGM_CHAIN_ELEMENT*> chain, unsigned device_index);
    bool check_sdm_trampoline(std::vector<PGM_CHAIN_ELEMENT*> chain, unsigned device_index);
    // The node type of the first flash-loader IP on the element's debug hub, 0 when there is none
    // (also for a device without a hub). device_count and device_names, when both are given, keep
    // the hub's device list between calls; a hub error posts 209053 and empties them.
    PGM_JIC_ID check_for_jic_ip(PGM_CHAIN_ELEMENT* element, const char* hardware_name, unsigned long* device_count,
                                const char* const** device_names);

    // ---- Callbacks, progress and the user's stop (pgme_engine.cpp) ----
    // None of the callbacks or the meter is owned.
    void set_progress_func(PROGRESS_FUNC func) { m_progress_func = func; }
    PROGRESS_FUNC get_progress_func() const { return m_progress_func; }
    void set_external_progress_meter(std::uint32_t* meter) { m_external_meter = meter; }
    void set_remove_element_callback(REMOVE_ELEMENT_CALLBACK callback) { m_remove_element_callback = callback; }
    REMOVE_ELEMENT_CALLBACK get_remove_element_callback() const { return m_remove_element_callback; }
    void set_programming_done_device_chain_callback(PROGRAMMING_DONE_CALLBACK callback)
    {
        m_programming_done_callback = callback;
    }
    PROGRAMMING_DONE_CALLBACK get_programming_done_device_chain_callback() const
    {
        return m_programming_done_callback;
    }

    // Hands percent to the progress function and the meter when it differs from the last one
    // reported in the process.
    void set_percent_complete(unsigned int percent);
    // The devices of the run the progress under way is of: an algorithm's active devices, the SDM
    // device an operation runs on, the devices a byte-code pass plays on. Set before the progress
    // they stand for is reported (a progress function may ask); empty until an algorithm says.
    // What the progress does to them is told by the passes that post no stage message of their
    // own: a byte-code pass and an SDM operation (otherwise it is empty).
    struct PROGRESS_WORK
    {
        unsigned operations = 0;      // operation bits (PGM_OP_*)
        bool configuration = false;   // the program is a configuration (a design the device runs)
    };
    void set_progress_devices(std::vector<const PGM_CHAIN_ELEMENT*> devices, PROGRESS_WORK work)
    {
        m_progress_devices = std::move(devices);
        m_progress_work = work;
    }
    void set_progress_devices(std::vector<const PGM_CHAIN_ELEMENT*> devices)
    {
        set_progress_devices(std::move(devices), PROGRESS_WORK{});
    }
    const std::vector<const PGM_CHAIN_ELEMENT*>& get_progress_devices() const { return m_progress_devices; }
    const PROGRESS_WORK& get_progress_work() const { return m_progress_work; }

    // The user's request to stop the current run; set from any thread.
    void set_user_stop(bool stop);
    bool get_user_stop() const;
    // The flag's address, for readers that poll it without the mutex. The programmer reads and
    // writes it atomically (std::atomic_ref<bool>); such readers should do the same.
    bool* get_user_stop_ptr() { return &m_user_stop; }

    // Progress shared by every programmer and algorithm of the process, so one run at a time: the
    // last percentage reported, and the work units (bits, words) counted towards the current total.
    static int get_last_percent() { return s_last_percent; }
    // Adds units to the running count and returns it; 0 units starts the count again (returns 0).
    static std::uint64_t add_progress_units(unsigned units);

    // An algorithm that serves a device of the run says so; nothing clears it but construction.
    void mark_device_supported() { m_device_supported = true; }

    // ---- What the last run did to each element (pgme_engine.cpp) ----
    // The record of the element in the last run (started afresh for each element of the chain as a
    // run begins); null for an element the run was not given and no stage finished work on.
    const PGME_WORK_DONE* work_done(const PGM_CHAIN_ELEMENT* element) const;
    // The element's record, for the stages to add to.
    PGME_WORK_DONE& record_of(const PGM_CHAIN_ELEMENT* element) { return m_work_done[element]; }
    // Takes the element's record out: a stand-in's, whose work was done for other elements.
    PGME_WORK_DONE take_record(const PGM_CHAIN_ELEMENT* element);
    // A stage that did `stages` (operation bits) on the element succeeded: the bits the element
    // asked of that part of it are recorded.
    void record_stage(const PGM_CHAIN_ELEMENT& element, unsigned stages, PGME_STAGE_ON on);
    // Starts the element's record of a run with what its flash blocks are asked for.
    void record_blocks_asked(const PGM_CHAIN_ELEMENT& element);

    // ---- The chain of the current run, its views and its legality (pgme_engine_chain.cpp) ----
    // The chain is not owned.
    void set_device_chain(std::vector<PGM_CHAIN_ELEMENT*>* device_chain) { m_device_chain = device_chain; }
    std::vector<PGM_CHAIN_ELEMENT*>* get_device_chain() const { return m_device_chain; }
    // Takes the first slot holding exactly this pointer out of the chain; the element is not deleted.
    void remove_device_chain_element(PGM_CHAIN_ELEMENT* element);

    // Elements of the device "PGM_DUMMY_PART" in a chain.
    static unsigned long get_device_chain_dummy_bits(const std::vector<PGM_CHAIN_ELEMENT*>* chain);
    // Appends the elements of the run's chain that are not dummy positions, numbering them 0, 1, ...
    void get_device_chain_without_dummy_jtag_bit(std::vector<PGM_CHAIN_ELEMENT*>* out);
    // A new view of `chain` with a dummy element for every dummy TAP of the cable's chain (or a
    // plain copy when the cable cannot tell), its elements numbered by their place in the view.
    // Release it with delete_device_chain_with_dummy_jtag_bit.
    static std::vector<PGM_CHAIN_ELEMENT*>* get_device_chain_with_dummy_jtag_bit(std::string client_name,
                                                                                std::vector<PGM_CHAIN_ELEMENT*>* chain,
                                                                                HWL_CHAIN* cable_chain);
    // Deletes the view's dummy elements and the view, and gives the real elements back their
    // positions without dummies.
    static void delete_device_chain_with_dummy_jtag_bit(std::vector<PGM_CHAIN_ELEMENT*>*& view);
    // The place in the view of the index-th real element.
    static unsigned long get_tap_position_in_chain_with_dummy_jtag_bit(std::vector<PGM_CHAIN_ELEMENT*>* view,
                                                                       unsigned long index);
    // Whether the element is refused in the mode only because it asks for an examine together with
    // other operations: the device reads back in a run of its own.
    static bool examine_must_run_alone(PGM_PROGRAMMING_MODE mode, PGM_CHAIN_ELEMENT* element);
    // Whether the chain check of engage takes the element with its operations in the mode (the
    // element's own rules; the JTAG mode's checks of files and flashes come in the run).
    static bool element_suits_mode(PGM_PROGRAMMING_MODE mode, PGM_CHAIN_ELEMENT* element);
    // Whether a device may be used in a mode with a file of this extension; *legal_mask receives
    // the operations it supports.
    static bool device_is_legal(PGM_PROGRAMMING_MODE mode, const ZOZ_EZIICE* device, unsigned int* legal_mask,
                                const std::string& extension, bool no_file_allowed, bool configure_only);
    // False, with a message, when a serial flash behind a loader is not recognised.
    bool check_sfl_flash_devices(const std::vector<PGM_CHAIN_ELEMENT*>* chain);
    // The name of the serial configuration flash behind the device at device_index (through its
    // serial flash loader); "NAME*N" for N cascaded flashes, empty when nothing was identified.
    std::string get_jic_device_name_from_id(std::vector<PGM_CHAIN_ELEMENT*> chain, unsigned device_index);
    // The generic name of a quad-SPI flash part name ("MT25QU01G*2" gives "QSPI2GB"); the name
    // itself when it names no known quad-SPI family or a density under 128 Mbit.
    static std::string get_generic_qspi_name(const std::string& name);
    // The generic name of a quad-SPI flash of `density` bytes: "QSPI512" (Mbit), "QSPI01G" (Gbit).
    static std::string get_generic_qspi_name_from_density(unsigned long density);
    // Soft-processor flash programming is no longer supported: posts why and fails.
    bool do_ufp(PGM_CHAIN_ELEMENT* element, bool ok);

    // ---- Chain descriptions, SVF and STAPL files, device lookup (pgme_engine_cdf.cpp) ----
    // Each forwards to the programmer I/O library and returns its result; the library posts its own
    // messages.
    bool read_cdf(const FIO_PATH& path, PGM_PROGRAMMING_MODE& mode, std::vector<PGM_CHAIN_ELEMENT*>& chain,
                  unsigned long& value, PGM_UPDATE_DEVICE_CODE (*update)(std::string*, std::string*, std::string*),
                  bool flag);
    bool write_cdf(const FIO_PATH& path, PGM_PROGRAMMING_MODE mode, const std::vector<PGM_CHAIN_ELEMENT*>& chain,
                   unsigned long value);
    // Obsolete: stops with an internal error.
    static bool old_read_cdf(const FIO_PATH& path, PGM_PROGRAMMING_MODE& mode, std::vector<PGM_CHAIN_ELEMENT*>& chain);
    bool generate_jam_files(std::vector<PGM_CHAIN_ELEMENT*>* chain, const FIO_PATH& path);
    // The SVF file's test clock is always 10 MHz.
    bool generate_svf_files(std::vector<PGM_CHAIN_ELEMENT*>* chain, const FIO_PATH& path, int a, bool b,
                            std::string text, int c);
    // Completes the element from its programming file; note the order in which the flags are passed on.
    bool lookup_device(PGM_CHAIN_ELEMENT* element, PGMIO_CONFIG_SCHEME scheme, bool x, bool y, bool z);
    // The older route: reads the file straight into the element's bitfield and device.
    static bool old_lookup_device(PGM_CHAIN_ELEMENT* element);

    // ---- Custom engines of the algorithm library (pgme_engine_custom.cpp) ----
    // A caller (the Tcl package's device session) starts one custom engine of an engine type on the
    // device at device_index of device_chain, drives it through get_unified_custom_engine and ends
    // it with unified_custom_engine_terminate. With simulate the engine gets no cable chain and its
    // init is left to the caller, who attaches a simulator first. One engine at a time: a second
    // init before terminate returns false and leaves the first in place. An engine that keeps its
    // failures for its caller and fails to start hands its message to *failure when given, else
    // posts it.
    bool unified_custom_engine_init(std::vector<PGM_CHAIN_ELEMENT*>& device_chain, unsigned device_index,
                                    PGMALGO_ENGINE_TYPE engine_type, bool simulate, MSG_POST** failure = nullptr);
    void unified_custom_engine_terminate();
    PGMALGO* get_unified_custom_engine() const { return m_unified_custom_engine; }
    PGME_UNIFIED_CUSTOM_ALGORITHM* get_unified_custom_programmer() const { return m_unified_custom_programmer; }

    // ---- Key provisioning (pgme_engine_custom.cpp) ----
    // Loads the plug-in named by options.plugin_path (once; it stays loaded), finds the entry point
    // of the operation and starts the key-provisioning engine on the device at device_index. The
    // caller then calls the entry point (its getter) with get_bkp_programmer() as the context, and
    // ends with bkp_programmer_terminate. False, with a message, when the cable, the index, the
    // operation, the plug-in or its entry point is missing; false and nothing posted while an
    // engine exists. When the engine's init fails the engine stays until terminate.
    bool bkp_programmer_init(std::vector<PGM_CHAIN_ELEMENT*>& device_chain, unsigned device_index,
                             PGMBKP_OPTIONS options, PGMBKP_OPERATION operation);
    void bkp_programmer_terminate();
    PGME_BKP_ENGINE* get_bkp_programmer() const { return m_bkp_programmer; }
    // Provision and prefetch share one entry point member.
    PGMBKP_PROVISION_FUNC get_bkp_provision_func() const { return m_bkp_provision_func; }
    PGMBKP_PUF_ACTIVATE_FUNC get_bkp_puf_activate_func() const { return m_bkp_puf_activate_func; }
    PGMBKP_SET_AUTHORITY_FUNC get_bkp_set_authority_func() const { return m_bkp_set_authority_func; }

    // ---- Silicon identification (pgme_engine_silicon_id.cpp) ----
    // Reads the 10-byte silicon ID of the flash CPLD device_name at tap_position of the cable's chain
    // into *siid (at least 10 bytes) and tells whether the device also answers as the KRNE
    // configuration device. True when the ID was read (and, for an ID "DORVEX04...", the further
    // reads succeeded). device and value are not used. A null cable leaves is_krne untouched; an
    // unknown part posts 209025.
    bool get_zeb_siid(HWL_HARDWARE* cable, std::string device_name, char** siid, HWL_DEVICE* device,
                      unsigned long value, unsigned long tap_position, bool& is_krne);

    // ---- Programming runs (pgme_engine_engage.cpp) ----
    // Carries out every operation the chain asks for in the mode: 0 passive serial, 1 JTAG with
    // in-socket adapters, 2 JTAG in system, 3 active serial. two_pass and status go to the JTAG SRAM
    // configuration (status may be null). True when the run succeeded.
    bool engage(PGM_PROGRAMMING_MODE mode, std::vector<PGM_CHAIN_ELEMENT*>* chain, bool two_pass,
                unsigned long* status);
    // Whether the cable's chain is the one `chain` describes, compared as every algorithm compares it
    // before it opens devices (the device count, then each position's JTAG ID), posting the same
    // message on a mismatch (209031, 209015 or 209066). A caller asks before engage so that any
    // description meets that answer, not what the first algorithm to reach the wrong chain makes of
    // it. True, with nothing read, where a run of the mode makes no such comparison: no JTAG chain
    // (passive or active serial), a socket-adapter cable (the adapter's own check) or a byte-code
    // file (the player compares the file's JTAG IDs). The elements are numbered as engage numbers them.
    bool check_physical_chain(PGM_PROGRAMMING_MODE mode, std::vector<PGM_CHAIN_ELEMENT*>* chain);

private:
    friend class PGME_JTAG_SEQUENCE;  // posts the run summary
    friend struct PGME_PROGRAMMER_TEST_ACCESS;
    friend struct PGME_ENGINE_CHAIN_TEST_ACCESS;

    // What the JTAG client hands back to progress_callback during a download.
    struct PROGRESS_CONTEXT
    {
        PGME_PROGRAMMER* programmer;
        std::uint32_t total;
    };
    // The JTAG client's progress callback: reports count out of the context's total as a percentage.
    static void progress_callback(void* context, unsigned long count);

    // Every element legal for the mode; writes each element's position.
    bool check_chain(PGM_PROGRAMMING_MODE mode, std::vector<PGM_CHAIN_ELEMENT*>* chain);
    // Work that takes a file's data asked of an element that names none (pgme_work_without_file):
    // 213009 for each such device, by its position, then 209012; true when one was refused.
    bool refuse_work_without_file(PGM_PROGRAMMING_MODE mode, const std::vector<PGM_CHAIN_ELEMENT*>& working);

    // The run's stages by mode: passive-serial configuration (pgme_engine_ps.cpp), the JTAG modes
    // through the algorithm sequence, active serial and byte-code files (pgme_engine_engage.cpp).
    // Mode 0: one passive-serial download of every element's bitstream.
    bool configure_sram(std::vector<PGM_CHAIN_ELEMENT*>* chain);
    bool engage_jtag(PGM_PROGRAMMING_MODE mode, std::vector<PGM_CHAIN_ELEMENT*>& working, bool two_pass,
                     unsigned long* status);
    bool engage_active_serial(std::vector<PGM_CHAIN_ELEMENT*>& working);
    // Plays the one JAM or JBC file of the chain.
    bool engage_byte_code(PGM_PROGRAMMING_MODE mode, std::vector<PGM_CHAIN_ELEMENT*>& working);
    // Posts the run's summary message (not supported, succeeded, cancelled or failed); the result.
    bool post_run_summary(bool ok);

    static int s_last_percent;
    static std::uint64_t s_progress_units;

    // Cable and run state.
    HWL_HARDWARE m_cable{};
    HWL_HARDWARE* m_hardware = nullptr;  // m_cable once a cable is selected, else null
    std::vector<PGM_CHAIN_ELEMENT*>* m_device_chain = nullptr;
    bool m_device_supported = false;
    std::map<const PGM_CHAIN_ELEMENT*, PGME_WORK_DONE> m_work_done;

    // Callbacks, progress and the stop flag (m_mutex guards the flag).
    PROGRESS_FUNC m_progress_func = nullptr;
    std::vector<const PGM_CHAIN_ELEMENT*> m_progress_devices;
    PROGRESS_WORK m_progress_work;
    REMOVE_ELEMENT_CALLBACK m_remove_element_callback = nullptr;
    PROGRAMMING_DONE_CALLBACK m_programming_done_callback = nullptr;
    std::uint32_t* m_external_meter = nullptr;
    THR_MUTEX m_mutex = nullptr;
    bool m_user_stop = false;

    // Custom engines and the engines built over them.
    PGME_UNIFIED_CUSTOM_ALGORITHM* m_unified_custom_programmer = nullptr;
    PGMALGO* m_unified_custom_engine = nullptr;
    PGME_BKP_ENGINE* m_bkp_programmer = nullptr;
    // Entry points of the loaded plug-in, which is never unloaded.
    PGMBKP_PROVISION_FUNC m_bkp_provision_func = nullptr;
    PGMBKP_PUF_ACTIVATE_FUNC m_bkp_puf_activate_func = nullptr;
    PGMBKP_SET_AUTHORITY_FUNC m_bkp_set_authority_func = nullptr;
};

// One line on the message service's debug channel under "PGME". The engine traces at level 2,
// passing text already built by safe_format through the format "%s".
bool pgme_debug_print(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Programs one device of a cable's chain from a file, with no chain description: scans the chain,
// builds an element for every device found (the file goes to the one at device_index) and runs a
// private programmer in JTAG mode. op_mask -1 programs the device as a whole; another value is given
// to the file's flash blocks as well (a negative one to them alone, without bit 31). meter receives
// the progress; status goes to the run. False, with 209029, when the chain cannot be scanned or a
// device on it cannot be identified; a failed run posts its own messages.
bool pgme_program_device_in_chain(unsigned long hardware_id, unsigned device_index, const char* file_path,
                                  unsigned* meter, int op_mask, unsigned long* status);
// What the last pgme_program_device_in_chain of this thread did to its device, as its private
// programmer recorded it (see PGME_WORK_DONE): empty when the call reached no run.
const PGME_WORK_DONE& pgme_program_device_work_done();
// The same for the whole device, with the result also in *result.
bool pgme_export_program_device_in_chain(unsigned long hardware_id, unsigned device_index, const char* file_path,
                                         unsigned* meter, bool* result);

// What an element that names no programming file (no file= and no data handed to it) asks for that
// takes a file's data: `operations`, its own operations among program and verify (every one in
// passive serial, where a run configures from the file, and of a byte-code element; an SDM device's
// blank-check and examine too, which read the flash the file's image lays out), and `children`, the
// operations asked of its flash blocks, which are the file's (none when the serial flash loader's
// setting asks a run to identify its flash only). Both 0 when it has a file. Erase,
// blank-check and examine of a device that gives its own layout, an SDM device's operations
// 0x800 and 0x1000, and the work of its further files (fuse, key, certificate, region) take none.
struct PGME_FILE_WORK
{
    unsigned operations = 0;
    unsigned children = 0;
};
PGME_FILE_WORK pgme_work_without_file(PGM_PROGRAMMING_MODE mode, const PGM_CHAIN_ELEMENT& element);
bool pgme_names_no_file(const PGM_CHAIN_ELEMENT& element);

// A configured design can take a device out of the chain in front of an SDM device; the engine
// then deletes that device's element. After a run, the owner of the chain's elements releases,
// without deleting, each owned element the run left out of `chain`.
void pgme_release_elements_out_of_chain(std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>>& owned,
                                         const std::vector<PGM_CHAIN_ELEMENT*>& chain);

// Finds the rv5m20 devices (device 1387) of the chain that are early engineering samples, by the
// length of their boundary-scan register, and relabels their elements as part "rv5m20" shown as
// "RV5M20-ES". False when the chain cannot be locked or read, a device cannot be opened or locked,
// or a shift fails; no message.
bool pgme_check_for_y1_device(HWL_CHAIN* chain, std::vector<PGM_CHAIN_ELEMENT*>* elements);

// Sets the JTAG client's one-letter parameter (letter "F", ...) on a chain; the client's error code.
int pgme_set_letter_parameter(HWL_CHAIN* chain, char letter, unsigned long value);
