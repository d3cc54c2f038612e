// The STAPL byte-code player: PGME_JBI_PLAYER opens the cable's whole chain and runs actions of a
// byte-code file (program, verify, blank-check ...) for one chain element; PGME_JBI_JTAG_BUFFER
// is its JTAG layer, which keeps the TAP state and the preambles and postambles and batches every
// TMS/TDI bit of a run into one raw sequence, sent only when data must be read back, a delay must
// be observed, or the run ends. The interpreter (pgme_jbi_interpreter.cpp) drives the buffer; the
// action runners (pgme_jbi_actions.cpp) sit on both.
//
// Life cycle: construct, open_chain, lock (lock_device or a direct hwl_lock), one or more action
// runners, close_device, delete.
#pragma once

#include "platform/jtaglink/jtaglink_client.h"

#include <cstdint>
#include <memory>
#include <vector>

class PGME_PROGRAMMER;
class PGM_CHAIN_ELEMENT;
class ZOZ_EZIICE;

// TAP controller states, numbered as the byte code numbers them.
enum PGME_JBI_TAP_STATE : int
{
    JBI_RESET = 0,
    JBI_IDLE = 1,
    JBI_DRSELECT = 2,
    JBI_DRCAPTURE = 3,
    JBI_DRSHIFT = 4,
    JBI_DREXIT1 = 5,
    JBI_DRPAUSE = 6,
    JBI_DREXIT2 = 7,
    JBI_DRUPDATE = 8,
    JBI_IRSELECT = 9,
    JBI_IRCAPTURE = 10,
    JBI_IRSHIFT = 11,
    JBI_IREXIT1 = 12,
    JBI_IRPAUSE = 13,
    JBI_IREXIT2 = 14,
    JBI_IRUPDATE = 15,
    JBI_TAP_STATE_COUNT = 16,
};

// Result codes of the buffer, the interpreter and the runners.
enum PGME_JBI_RESULT : int
{
    JBIC_SUCCESS = 0,
    JBIC_OUT_OF_MEMORY = 1,
    JBIC_IO_ERROR = 2,
    JBIC_UNEXPECTED_END = 4,
    JBIC_UNDEFINED_SYMBOL = 5,
    JBIC_INTEGER_OVERFLOW = 7,
    JBIC_DIVIDE_BY_ZERO = 8,
    JBIC_CRC_ERROR = 9,
    JBIC_INTERNAL_ERROR = 10,
    JBIC_BOUNDS_ERROR = 11,
    JBIC_VECTOR_MAP_FAILED = 18,
    JBIC_USER_ABORT = 19,
    JBIC_STACK_OVERFLOW = 20,
    JBIC_ILLEGAL_OPCODE = 21,
    JBIC_ACTION_NOT_FOUND = 24,
    JBIC_HARDWARE_ERROR = 25,
};

// The JTAG layer of one player. Bit buffers hold bit i at bit i % 8 of byte i / 8.
struct PGME_JBI_JTAG_BUFFER
{
    // Called by the Boolean-array export with (key, the array's bits, two integers from the stack,
    // receiver).
    using EXPORT_CALLBACK = void (*)(const char* key, const unsigned char* bits, std::int32_t first,
                                     std::int32_t second, void* receiver);

    explicit PGME_JBI_JTAG_BUFFER(PGME_PROGRAMMER* programmer);
    PGME_JBI_JTAG_BUFFER(const PGME_JBI_JTAG_BUFFER&) = delete;
    PGME_JBI_JTAG_BUFFER& operator=(const PGME_JBI_JTAG_BUFFER&) = delete;

    // Makes room for n more bits; 1 when a buffer could not be had.
    int ensure_capacity(std::uint64_t n);
    // Appends the walk from the current state to target, then extra clocks (only in a stable
    // target: RESET, IDLE, DRPAUSE, IRPAUSE; more than MAX_QUEUED_CLOCKS go out in pieces).
    // target must be 0..15.
    int goto_state(int target, std::uint64_t extra_clocks);
    // One register scan of n bits in shift_state (DRSHIFT or IRSHIFT); capture, when given,
    // receives the n bits read back.
    int scan(int shift_state, std::uint64_t n, const unsigned char* bits, unsigned char* capture);
    // Sends every pending bit (capture receives the TDO bits when given); 25 on a client error.
    int flush(unsigned char* capture);

    // Register scans wrapped in the register's preamble and postamble.
    int dr_scan(std::uint64_t n, const unsigned char* data, std::uint64_t start);
    int ir_scan(std::uint64_t n, const unsigned char* data, std::uint64_t start);
    int dr_scan_capture(std::uint64_t n, const unsigned char* data, std::uint64_t start, unsigned char* out,
                        std::uint64_t out_start);
    int ir_scan_capture(std::uint64_t n, const unsigned char* data, std::uint64_t start, unsigned char* out,
                        std::uint64_t out_start);
    // Length and bits (from data at bit start, or all ones without data); a negative n changes nothing.
    int set_dr_preamble(std::int64_t n, std::uint64_t start, const unsigned char* data);
    int set_dr_postamble(std::int64_t n, std::uint64_t start, const unsigned char* data);
    int set_ir_preamble(std::int64_t n, std::uint64_t start, const unsigned char* data);
    int set_ir_postamble(std::int64_t n, std::uint64_t start, const unsigned char* data);

    // The start of a run: IDLE end states, no preambles or postambles (the areas released).
    void reset_registers();

    EXPORT_CALLBACK m_export_callback = nullptr;
    PGME_PROGRAMMER* m_programmer;
    int m_tap_state = JBI_DRCAPTURE;
    int m_dr_end_state = JBI_IDLE;
    int m_ir_end_state = JBI_IDLE;

    // One register's preamble or postamble.
    struct AMBLE
    {
        std::uint64_t length = 0;
        std::uint64_t capacity_bits = 0;
        std::unique_ptr<unsigned char[]> bits;
    };
    AMBLE m_dr_pre, m_dr_post, m_ir_pre, m_ir_post;
    // The last assembled register strings (preamble + data + postamble).
    std::uint64_t m_dr_buffer_bits = 0;
    std::uint64_t m_ir_buffer_bits = 0;
    std::unique_ptr<unsigned char[]> m_dr_buffer;
    std::unique_ptr<unsigned char[]> m_ir_buffer;

    char m_silicon_id_text[256] = {};
    int m_tick_count = 0;
    int m_last_percent = 0;
    HWL_OPEN* m_open = nullptr;
    std::uint64_t m_pending_bits = 0;
    std::uint64_t m_capacity_bits = 8192;
    std::unique_ptr<unsigned char[]> m_tms_bits;
    std::unique_ptr<unsigned char[]> m_tdi_bits;
    // PRINT texts go out as plain messages (209006) rather than as programming status (209005):
    // set by frequency control, and by callers that play byte code of their own making.
    bool m_plain_messages = false;

    // Idle clocks a walk queues at most before they are sent.
    static constexpr std::uint64_t MAX_QUEUED_CLOCKS = std::uint64_t(1) << 20;

private:
    // Appends clocks in the current (stable) state.
    int idle_clocks(std::uint64_t clocks);
    int set_amble(AMBLE& amble, std::int64_t n, std::uint64_t start, const unsigned char* data);
    int register_scan(bool instruction, std::uint64_t n, const unsigned char* data, std::uint64_t start,
                      unsigned char* out, std::uint64_t out_start);
    void append(std::uint64_t n, const unsigned char* tdi, bool last_tms);
};

class PGME_JBI_PLAYER
{
public:
    // Action codes (also the process's last successful action).
    enum ACTION : int
    {
        ACTION_PROGRAM = 1,
        ACTION_VERIFY = 2,
        ACTION_BLANKCHECK = 3,
        ACTION_CONFIGURE = 4,
        ACTION_READ_CHECKSUM = 5,
        ACTION_EXAMINE = 6,
        ACTION_KEY_PROGRAM = 7,
        ACTION_KEY_CONFIGURE = 8,
        ACTION_ERASE = 9,
    };
    static constexpr int INIT_LIST_VARIABLES = 16;
    static constexpr int INIT_LIST_ENTRIES = 21;

    explicit PGME_JBI_PLAYER(PGME_PROGRAMMER* programmer);
    // Neither unlocks nor closes the opened chain: callers close_device first.
    ~PGME_JBI_PLAYER();
    PGME_JBI_PLAYER(const PGME_JBI_PLAYER&) = delete;
    PGME_JBI_PLAYER& operator=(const PGME_JBI_PLAYER&) = delete;

    // Opens the whole chain as "JAM Player" and reads its JTAG clock; false after a reported
    // client error.
    bool open_chain(HWL_CHAIN* chain);
    bool lock_device();
    void close_device();

    // The action runners: each plays one action of the element's byte-code file, posts its
    // success, cancel or error message and reports 100 percent.
    bool program(PGM_CHAIN_ELEMENT* element);
    bool verify(PGM_CHAIN_ELEMENT* element);
    bool blank_check(PGM_CHAIN_ELEMENT* element);
    bool configure(PGM_CHAIN_ELEMENT* element);
    bool read_checksum(PGM_CHAIN_ELEMENT* element);
    bool examine(PGM_CHAIN_ELEMENT* element, void* receiver);
    bool key_program(PGM_CHAIN_ELEMENT* element);
    bool key_configure(PGM_CHAIN_ELEMENT* element);
    bool erase(PGM_CHAIN_ELEMENT* element);
    // The runner of an action code other than ACTION_EXAMINE.
    bool play(int action, PGM_CHAIN_ELEMENT* element);
    // The action's name in a byte-code file ("PROGRAM" ...); null for a code that is no action.
    static const char* action_name(int action);

    // Fills init_list (INIT_LIST_ENTRIES entries) with the 16 NAME=value texts of an action and a
    // null after them.
    void make_jam_init_list(const char** init_list, int action, unsigned operation_mask,
                            const PGM_CHAIN_ELEMENT* element) const;
    // The variables the init list of an action sets to 1, bit i for the list's entry i.
    static unsigned init_variables(int action, unsigned operation_mask, const PGM_CHAIN_ELEMENT* element,
                                   bool high_speed);
    // The operation bits an action of the element's file does when it succeeds, as the run's record
    // takes them: the action's own and those of the steps its init list turns on and the file offers,
    // as far as the element's mask asks for them.
    static unsigned operations_of(int action, const PGM_CHAIN_ELEMENT* element);
    // Posts the message of a failed action.
    static void report_jbi_error(PGME_JBI_PLAYER* player, int result, int exit_code);

    PGME_JBI_JTAG_BUFFER* buffer() { return m_buffer.get(); }
    HWL_OPEN* opened() const { return m_buffer->m_open; }
    bool is_high_speed() const { return m_high_speed; }
    void set_quiet(unsigned quiet) { m_quiet = quiet; }

    // Runs one action of a byte-code file on buffer's chain: the result code, and the program's
    // exit code in *exit_code.
    static int execute(PGME_JBI_JTAG_BUFFER& buffer, const unsigned char* program, std::uint64_t length,
                       const char* action, const char* const* init_list, int* exit_code, void* receiver);

    // Progress of byte-code runs, shared by every player of the process: the last action that
    // succeeded and the ticks (one per 10 instructions) the current action is expected to take.
    static int s_last_action_code;
    static int s_expected_ticks;

private:
    bool run_action(int action, PGM_CHAIN_ELEMENT* element, void* receiver);

    std::unique_ptr<PGME_JBI_JTAG_BUFFER> m_buffer;
    PGME_PROGRAMMER* m_programmer;
    bool m_high_speed = false;
    unsigned m_quiet = 0;
};

// Whether the element's file is byte code (a JAM or JBC file, by its extension): a JTAG chain of
// one such element is played by the engine's byte-code road, whose actions erase, program,
// blank-check, verify and read a checksum, and never examine.
bool pgme_is_byte_code_file(const PGM_CHAIN_ELEMENT* element);
// Whether the device is the one a chain description names for a byte-code file ("MULTIPLE"): the
// file is the program of the whole chain, not of one device.
bool pgme_is_byte_code_device(const ZOZ_EZIICE* device);

// Whether the element's file is byte code the player reads: its CRC matches and its header holds.
bool pgme_is_playable_byte_code(const PGM_CHAIN_ELEMENT* element);
// The actions (PGME_JBI_PLAYER::ACTION_*) played for an operation mask on the element's byte-code
// file, in order, first match: with erase_alone, ERASE for a mask with erase (engage's byte-code
// road); program: the configure, program and key actions the file's header offers (PROGRAM for a
// file whose header cannot be read, which the player then reports); blank-check; verify;
// checksum. Empty when the mask selects no action.
std::vector<int> pgme_byte_code_actions(const PGM_CHAIN_ELEMENT* element, unsigned mask, bool erase_alone);
// Plays the actions pgme_byte_code_actions gives without erase_alone; a program of a file that
// offers no program action fails with a message. A mask that selects no action succeeds, or, with
// refuse_nothing, fails with a message.
bool pgme_play_byte_code_action(PGME_JBI_PLAYER& player, PGM_CHAIN_ELEMENT* element, unsigned mask, bool refuse_nothing);
