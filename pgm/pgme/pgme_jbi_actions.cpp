// PGME_JBI_PLAYER: the opened chain, the action runners and their init lists, and the messages of
// a finished action.
#include "pgm/pgme/pgme_algorithm.h"
#include "pgm/pgme/pgme_engine.h"
#include "pgm/pgme/pgme_jbi.h"
#include "pgm/pgme/pgme_messages.h"
#include "platform/corelib/corelib_exit.h"
#include "platform/corelib/corelib_general.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_jbi.h"

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace pgme_msg;

// Plays one action of an element's byte-code file on an opened chain and tells the outcome. The
// action runners all end in run_action, which finds the action's table row, turns the element's
// operation mask and option byte into NAME=value texts, and hands these with the file's bytes to
// execute. A successful run is recorded with the programmer, timed and announced; a failed one is
// mapped to a message through the result and exit-code tables. The chain has to be opened and
// locked before an action is run, because execute works on the handle kept in the buffer.
int PGME_JBI_PLAYER::s_last_action_code = 0;
// Outlives any single player. run_action clears it before an action that differs from the last
// successful one and after a user abort, so only a repeat of that same action starts with the
// earlier value.
int PGME_JBI_PLAYER::s_expected_ticks = 0;

namespace
{
constexpr const char* JBI_ACTIONS_SOURCE = "pgm/pgme/pgme_jbi";
// Compared with a strict greater-than: a clock of exactly 10000000 does not count as high speed.
constexpr unsigned long HIGH_SPEED_CLOCK = 10000000;

// The init-list variables, in the order the list always has them: the text for 0 and for 1.
constexpr const char* INIT_TEXTS[PGME_JBI_PLAYER::INIT_LIST_VARIABLES][2] = {
    {"DO_ERASE=0", "DO_ERASE=1"},
    {"DO_BLANKCHECK=0", "DO_BLANKCHECK=1"},
    {"DO_PROGRAM=0", "DO_PROGRAM=1"},
    {"DO_VERIFY=0", "DO_VERIFY=1"},
    {"DO_SECURE=0", "DO_SECURE=1"},
    {"DO_SECURE_ALL=0", "DO_SECURE_ALL=1"},
    {"DO_CONFIGURE=0", "DO_CONFIGURE=1"},
    {"DO_BLANK_CHECK=0", "DO_BLANK_CHECK=1"},
    {"DO_READ_USERCODE=0", "DO_READ_USERCODE=1"},
    {"DO_READ_UES=0", "DO_READ_UES=1"},
    {"DO_INIT_CONFIGURATION=0", "DO_INIT_CONFIGURATION=1"},
    {"DO_EXAMINE=0", "DO_EXAMINE=1"},
    {"DO_REAL_TIME_ISP=0", "DO_REAL_TIME_ISP=1"},
    {"DO_KEY_SECURE=0", "DO_KEY_SECURE=1"},
    {"DO_HALT_ON_CHIP_CC=0", "DO_HALT_ON_CHIP_CC=1"},
    {"DO_PFL_AT_HIGH_SPEED=0", "DO_PFL_AT_HIGH_SPEED=1"},
};

// Bit i belongs to row i of INIT_TEXTS, because make_jam_init_list picks the text by shifting the
// set right by the row's index. A new variable needs its bit, its row in the same place and a
// larger INIT_LIST_VARIABLES. DO_BLANKCHECK and DO_BLANK_CHECK are two separate names, which this
// code sets together.
enum INIT_VARIABLE : unsigned
{
    DO_ERASE = 1u << 0,
    DO_BLANKCHECK = 1u << 1,
    DO_PROGRAM = 1u << 2,
    DO_VERIFY = 1u << 3,
    DO_SECURE = 1u << 4,
    DO_SECURE_ALL = 1u << 5,
    DO_CONFIGURE = 1u << 6,
    DO_BLANK_CHECK = 1u << 7,
    DO_READ_USERCODE = 1u << 8,
    DO_READ_UES = 1u << 9,
    DO_INIT_CONFIGURATION = 1u << 10,
    DO_EXAMINE = 1u << 11,
    DO_REAL_TIME_ISP = 1u << 12,
    DO_KEY_SECURE = 1u << 13,
    DO_HALT_ON_CHIP_CC = 1u << 14,
    DO_PFL_AT_HIGH_SPEED = 1u << 15,
};

// Bits of the element's option byte.
constexpr std::uint8_t OPTION_INIT_CONFIGURATION = 0x01;
constexpr std::uint8_t OPTION_REAL_TIME_ISP = 0x02;
constexpr std::uint8_t OPTION_HALT_ON_CHIP_CC = 0x80;

// One action: its name in the file, the variables it always sets, its time line, and what it does
// to the devices when it succeeds (operation bits; a configuration; a key).
enum class ACTION_WORK
{
    DEVICE,
    CONFIGURATION,
    // The operation bits of a key action are recorded under further_files, not under the element's
    // own operations.
    KEY,
};
struct ACTION_ROW
{
    int code;
    const char* name;
    // The least that is set for the action; init_variables only adds bits to it, from the mask,
    // the options and the clock.
    unsigned variables;
    // Used as a snprintf format with one int argument and a 64-byte buffer, so a text must hold
    // exactly one %d and stay short.
    const char* time_line;
    unsigned does;
    ACTION_WORK work = ACTION_WORK::DEVICE;
};

// Searched by code, so the order of the rows does not matter, but each code may appear only once
// to be reachable. The names are what execute looks for in the file.
constexpr ACTION_ROW ACTIONS[] = {
    {PGME_JBI_PLAYER::ACTION_PROGRAM, "PROGRAM", DO_ERASE | DO_PROGRAM | DO_READ_USERCODE | DO_READ_UES,
     "Programming time -- %d seconds", PGM_OP_PROGRAM},
    {PGME_JBI_PLAYER::ACTION_VERIFY, "VERIFY", DO_VERIFY | DO_READ_USERCODE | DO_READ_UES,
     "Verifying time -- %d seconds", PGM_OP_VERIFY},
    {PGME_JBI_PLAYER::ACTION_BLANKCHECK, "BLANKCHECK", DO_BLANKCHECK | DO_BLANK_CHECK, "Blank Check time -- %d seconds",
     PGM_OP_BLANK_CHECK},
    {PGME_JBI_PLAYER::ACTION_CONFIGURE, "CONFIGURE", DO_CONFIGURE | DO_READ_USERCODE,
     "Configuration time -- %d seconds", PGM_OP_PROGRAM, ACTION_WORK::CONFIGURATION},
    {PGME_JBI_PLAYER::ACTION_READ_CHECKSUM, "READ_CHECKSUM", 0, "Programming time -- %d seconds", PGM_OP_CHECKSUM},
    {PGME_JBI_PLAYER::ACTION_EXAMINE, "EXAMINE", DO_EXAMINE, "Blank Check time -- %d seconds", PGM_OP_EXAMINE},
    {PGME_JBI_PLAYER::ACTION_KEY_PROGRAM, "KEY_PROGRAM", 0, "Programming time -- %d seconds", PGM_OP_PROGRAM,
     ACTION_WORK::KEY},
    {PGME_JBI_PLAYER::ACTION_KEY_CONFIGURE, "KEY_CONFIGURE", 0, "Programming time -- %d seconds", PGM_OP_PROGRAM,
     ACTION_WORK::KEY},
    {PGME_JBI_PLAYER::ACTION_ERASE, "ERASE", DO_ERASE, "Erasing time -- %d seconds", PGM_OP_ERASE},
};

// The steps an action takes when the init list turns them on and the file has them (a program
// action's erase among them: the list turns DO_ERASE on for every program).
struct OPTIONAL_STEP
{
    unsigned variable;
    // The name looked up in the file to learn whether it has the step; a variable that is turned
    // on has no effect on the record when the file lacks it.
    const char* procedure;
    unsigned does;
};
constexpr OPTIONAL_STEP OPTIONAL_STEPS[] = {
    {DO_ERASE, "DO_ERASE", PGM_OP_ERASE},
    {DO_BLANKCHECK, "DO_BLANKCHECK", PGM_OP_BLANK_CHECK},
    {DO_VERIFY, "DO_VERIFY", PGM_OP_VERIFY},
    {DO_SECURE, "DO_SECURE", PGM_OP_SECURE},
};

// What a played action does to the element's devices: its own work, and each step the init list's
// variables turn on that the file offers, as far as the element asks for it (a program action's
// erase is told only when the element asks for one).
unsigned action_operations(const ACTION_ROW& row, unsigned variables, const PGM_CHAIN_ELEMENT& element)
{
    // The action's own work counts whatever the element's mask says; only the optional steps below
    // are limited by the mask.
    unsigned does = row.does;
    const PGMIO_BITFIELD* bitfield = element.get_bitfield();
    // For example, PROGRAM with a mask of program and verify has DO_ERASE, DO_PROGRAM and
    // DO_VERIFY set. If the file offers both steps, verify is added, but PGM_OP_ERASE masked with
    // the element's operations gives 0, so the erase stays untold. Without a bitfield no step is
    // added.
    for (const OPTIONAL_STEP& step : OPTIONAL_STEPS)
        if (bitfield && (variables & step.variable) &&
            PGMIO_JBI_JTAG::jbi_offers_step(bitfield->get_jam_buffer(), bitfield->get_byte_size(), step.procedure))
            does |= step.does & element.get_operation_mask();
    return does;
}

// Records with the programmer what a played action did to the element.
void record_action(PGME_PROGRAMMER& programmer, const ACTION_ROW& row, unsigned variables,
                   const PGM_CHAIN_ELEMENT& element)
{
    PGME_WORK_DONE& done = programmer.record_of(&element);
    // Appended on each successful run, so an action played twice is listed twice, in the order
    // played.
    done.byte_code_actions.emplace_back(row.name);
    const unsigned does = action_operations(row, variables, element);
    if (row.work == ACTION_WORK::KEY)
        done.further_files |= does;
    else
        done.operations |= does;
    // Once set it stays set: a later action that does not configure must not erase the fact that
    // an earlier one did.
    done.configured = done.configured || row.work == ACTION_WORK::CONFIGURATION;
}

// Gives a pointer into the constant table, valid for the whole process, or null for an unknown
// code, which callers have to test before using it.
const ACTION_ROW* action_row(int code)
{
    for (const ACTION_ROW& row : ACTIONS)
        if (row.code == code)
            return &row;
    return nullptr;
}

// Texts of the interpreter's result codes in the processing-error message.
struct RESULT_TEXT
{
    int result;
    const char* text;
};

constexpr RESULT_TEXT RESULT_TEXTS[] = {
    {JBIC_OUT_OF_MEMORY, "Out of memory"},
    {JBIC_IO_ERROR, "File I/O error"},
    {JBIC_UNEXPECTED_END, "Unexpected end of file"},
    {JBIC_UNDEFINED_SYMBOL, "Undefined symbolic name"},
    {JBIC_INTEGER_OVERFLOW, "Integer overflow"},
    {JBIC_DIVIDE_BY_ZERO, "Division by zero"},
    {JBIC_CRC_ERROR, "CRC mismatch"},
    {JBIC_INTERNAL_ERROR, "Internal error"},
    {JBIC_BOUNDS_ERROR, "Bounds error"},
    {JBIC_VECTOR_MAP_FAILED, "Unrecognized vector signal name"},
    {JBIC_USER_ABORT, "Processing cancelled"},
    {JBIC_STACK_OVERFLOW, "Stack error"},
    {JBIC_ILLEGAL_OPCODE, "Illegal instruction code"},
    {JBIC_ACTION_NOT_FOUND, "ACTION statement not found"},
};

// Messages of a program that ran to its end with a non-zero exit code. Codes the table does not
// list fail with "Operation failed", so a failed action always says so.
struct EXIT_MESSAGE
{
    int exit_code;
    const PGME_MESSAGE* message;
};

constexpr EXIT_MESSAGE EXIT_MESSAGES[] = {
    {2, &EPGME_JAM_DEVICE_IDCODE_ERROR}, {4, &EPGME_OPERATION_FAILED},  {10, &EPGME_OPERATION_FAILED},
    {5, &EPGME_JAM_DEVICE_BLANK_CHECK_ERROR}, {6, &EPGME_JAM_DEVICE_VERIFY_ERROR},
    {7, &EPGME_CONFIGURATION_FAILED}, {9, &EPGME_CONFIGURATION_FAILED},
};

// Takes ownership: the message must come from new, and the caller's pointer is dead afterwards.
void post_and_delete(MSG_POST* message)
{
    message->post();
    delete message;
}

double wall_clock_seconds() { return static_cast<double>(gen_clock_now_us()) / 1e6; }
} // namespace

// The programmer may be null as far as run_action is concerned: it then skips the progress report
// and the record. The buffer gets the same pointer.
PGME_JBI_PLAYER::PGME_JBI_PLAYER(PGME_PROGRAMMER* programmer)
    : m_buffer(std::make_unique<PGME_JBI_JTAG_BUFFER>(programmer)), m_programmer(programmer)
{
}

PGME_JBI_PLAYER::~PGME_JBI_PLAYER() = default;

bool PGME_JBI_PLAYER::open_chain(HWL_CHAIN* chain)
{
    // The chain lock is held only while the handle is opened and released again at once;
    // lock_device later locks the opened handle, which is a separate lock.
    HWL_ERROR error = hwl_lock_chain(chain, 10000);
    if (error == HWL_OK)
    {
        error = hwl_open_entire_device_chain(chain, &m_buffer->m_open, 1, "JAM Player");
        pgme_release_twice([&] { return hwl_unlock_chain(chain); });
    }
    // Tests the lock or open error alone; the result of the unlock above is not looked at.
    if (error != HWL_OK)
    {
        PGME_ALGORITHM::report_hwl_error(error);
        return false;
    }
    // The clock decides whether the byte code may run its flash loaders at high speed.
    if (hwl_lock_chain(chain, 10000) == HWL_OK)
    {
        // The clock is optional knowledge: when the second lock or the read fails, m_high_speed
        // keeps its value and the open still succeeds.
        unsigned long clock = 0;
        if (hwl_get_parameter(chain, "JtagClock", &clock) == HWL_OK && clock > HIGH_SPEED_CLOCK)
            m_high_speed = true;
    }
    pgme_release_twice([&] { return hwl_unlock_chain(chain); });
    return true;
}

// Needs a successful open_chain first, since it locks the handle stored there. A failure is
// already reported when false comes back, so the caller need not post it again.
bool PGME_JBI_PLAYER::lock_device()
{
    const HWL_ERROR error = hwl_lock(m_buffer->m_open, 10000, HWL_PACK_NONE);
    if (error != HWL_OK)
    {
        PGME_ALGORITHM::report_hwl_error(error);
        return false;
    }
    return true;
}

// The handle is unlocked before it is closed, as the close ends its use. m_open is not cleared
// here, so the player must not run actions afterwards without a new open_chain.
void PGME_JBI_PLAYER::close_device()
{
    pgme_release_twice([this] { return hwl_unlock(m_buffer->m_open); });
    pgme_release_twice([this] { return hwl_close_device(m_buffer->m_open); });
}

// Starts from the row's fixed variables, adds what the mask and options ask of this particular
// action, then the two settings that apply to any action. VERIFY, for instance, ignores a
// blank-check bit in the mask, because only PROGRAM and ERASE look at it.
unsigned PGME_JBI_PLAYER::init_variables(int action, unsigned operation_mask, const PGM_CHAIN_ELEMENT* element,
                                         bool high_speed)
{
    if (element == nullptr)
        pgme_internal_error(JBI_ACTIONS_SOURCE, "element != NULL", __LINE__);
    const ACTION_ROW* row = action_row(action);
    if (row == nullptr)
        pgme_internal_error(JBI_ACTIONS_SOURCE, "make_jam_init_list", __LINE__);

    const std::uint8_t options = element->get_option_byte();
    unsigned set = row->variables;
    const bool blank_check = (operation_mask & PGM_OP_BLANK_CHECK) != 0;
    switch (action)
    {
    case ACTION_PROGRAM:
        if (blank_check)
            set |= DO_BLANKCHECK | DO_BLANK_CHECK;
        if (operation_mask & PGM_OP_VERIFY)
            set |= DO_VERIFY;
        // Both secure variables go together, though only DO_SECURE has a row in OPTIONAL_STEPS and
        // so reaches the record.
        if (operation_mask & PGM_OP_SECURE)
            set |= DO_SECURE | DO_SECURE_ALL;
        if (options & OPTION_INIT_CONFIGURATION)
            set |= DO_INIT_CONFIGURATION;
        break;
    case ACTION_ERASE:
        if (blank_check)
            set |= DO_BLANKCHECK | DO_BLANK_CHECK;
        break;
    case ACTION_CONFIGURE:
        // Either source is enough: the element's own option bit or the HALT_ON_CHIP_CC setting.
        if ((options & OPTION_HALT_ON_CHIP_CC) || cfg_is_on("HALT_ON_CHIP_CC"))
            set |= DO_HALT_ON_CHIP_CC;
        break;
    case ACTION_KEY_PROGRAM:
    case ACTION_KEY_CONFIGURE:
        // An element without a bitfield has no device type to test, and DO_KEY_SECURE stays 0.
        if (element->get_bitfield() != nullptr && (element->get_bitfield()->get_jam_device_type() & 0x80))
            set |= DO_KEY_SECURE;
        break;
    default:
        break;
    }
    if (options & OPTION_REAL_TIME_ISP)
        set |= DO_REAL_TIME_ISP;
    if (high_speed)
        set |= DO_PFL_AT_HIGH_SPEED;
    return set;
}

void PGME_JBI_PLAYER::make_jam_init_list(const char** init_list, int action, unsigned operation_mask,
                                         const PGM_CHAIN_ELEMENT* element) const
{
    const unsigned set = init_variables(action, operation_mask, element, m_high_speed);
    // Each variable is passed with an explicit 0 or 1. VERIFY with no options and a slow clock
    // gives the set 0x308, bits 3, 8 and 9: those entries read DO_VERIFY=1, DO_READ_USERCODE=1 and
    // DO_READ_UES=1, the other thirteen end in =0, and entries 16 to 20 are null. The texts are
    // literals, so nothing is to be freed.
    for (int i = 0; i < INIT_LIST_ENTRIES; ++i)
        init_list[i] = i < INIT_LIST_VARIABLES ? INIT_TEXTS[i][(set >> i) & 1u] : nullptr;
}

unsigned PGME_JBI_PLAYER::operations_of(int action, const PGM_CHAIN_ELEMENT* element)
{
    const ACTION_ROW* row = action_row(action);
    if (row == nullptr)
        pgme_internal_error(JBI_ACTIONS_SOURCE, "operations_of", __LINE__);
    const unsigned mask = element->get_operation_mask();
    // The clock is given as slow because no chain is needed here; DO_PFL_AT_HIGH_SPEED has no row
    // in OPTIONAL_STEPS, so it could not change the answer.
    return action_operations(*row, init_variables(action, mask, element, false), *element);
}

void PGME_JBI_PLAYER::report_jbi_error(PGME_JBI_PLAYER*, int result, int exit_code)
{
    // Success here means that the byte code ran to its end; the exit code then tells why the
    // action itself failed. The caller must not come here with exit code 0, which would be told as
    // a failed operation.
    if (result == JBIC_SUCCESS)
    {
        for (const EXIT_MESSAGE& row : EXIT_MESSAGES)
            if (row.exit_code == exit_code)
            {
                pgme_post_message(*row.message);
                return;
            }
        pgme_post_message(EPGME_OPERATION_FAILED);
        return;
    }
    // Stays in place for a result code that has no row in the table.
    const char* text = "Unknown error";
    for (const RESULT_TEXT& row : RESULT_TEXTS)
        if (row.result == result)
            text = row.text;
    pgme_post_message(EPGME_PROCESSING_ERROR, std::string(text));
}

bool PGME_JBI_PLAYER::run_action(int action, PGM_CHAIN_ELEMENT* element, void* receiver)
{
    const char* init_list[INIT_LIST_ENTRIES];
    make_jam_init_list(init_list, action, element->get_operation_mask(), element);
    const ACTION_ROW* row = action_row(action);
    const double started = wall_clock_seconds();
    // Must come before execute, so that a run does not measure its progress against the ticks of a
    // different action. The code changes only on success, so after a failed action the comparison
    // is still with the last one that succeeded.
    if (s_last_action_code != action)
        s_expected_ticks = 0;

    const PGMIO_BITFIELD* bitfield = element->get_bitfield();
    int exit_code = 0;
    // An element without a bitfield is handed on as a null program of length 0, and the result
    // code decides what is reported.
    const int result = execute(*m_buffer, bitfield ? bitfield->get_jam_buffer() : nullptr,
                               bitfield ? bitfield->get_byte_size() : 0, row->name, init_list, &exit_code, receiver);
    // Both must hold: a program can run to its end and still report a failed device through its
    // exit code.
    const bool ok = result == JBIC_SUCCESS && exit_code == 0;

    // Done for failed and cancelled runs too, so the progress does not stop part way; the test
    // avoids a second report of 100.
    if (PGME_PROGRAMMER::get_last_percent() != 100 && m_programmer != nullptr)
        m_programmer->set_percent_complete(100);

    if (ok)
    {
        s_last_action_code = action;
        if (m_programmer)
            record_action(*m_programmer, *row,
                          init_variables(action, element->get_operation_mask(), element, m_high_speed), *element);
        // Each time is cut to whole seconds before the subtraction, so the figure can be off by
        // almost a second: a run from 10.9 to 12.1 is told as 2 seconds.
        const auto seconds = static_cast<std::int32_t>(static_cast<long long>(wall_clock_seconds()) -
                                                       static_cast<long long>(started));
        char line[64];
        std::snprintf(line, sizeof line, row->time_line, seconds);
        pgme_debug_print(2, "%s", line);
        // What the action wrote is kept before its success is told: when it cannot be, the
        // reason is posted and the action has failed (a quiet player's run tells and keeps it).
        if (m_quiet == 0)
        {
            // By now the record and s_last_action_code already count the action as done; a failed
            // save changes only the return value and withholds the success message.
            if (!gen_save_now())
                return false;
            post_and_delete(new_ipgme_operation_succeeded());
        }
    }
    else if (result == JBIC_USER_ABORT)
    {
        // A cancelled run gives no usable tick count, so the next run starts without an
        // expectation even if it is the same action.
        s_expected_ticks = 0;
        post_and_delete(new_ipgme_operation_cancelled());
    }
    else
    {
        report_jbi_error(this, result, exit_code);
    }
    return ok;
}

bool PGME_JBI_PLAYER::program(PGM_CHAIN_ELEMENT* element) { return run_action(ACTION_PROGRAM, element, nullptr); }
bool PGME_JBI_PLAYER::verify(PGM_CHAIN_ELEMENT* element) { return run_action(ACTION_VERIFY, element, nullptr); }
bool PGME_JBI_PLAYER::blank_check(PGM_CHAIN_ELEMENT* element) { return run_action(ACTION_BLANKCHECK, element, nullptr); }
bool PGME_JBI_PLAYER::configure(PGM_CHAIN_ELEMENT* element) { return run_action(ACTION_CONFIGURE, element, nullptr); }
bool PGME_JBI_PLAYER::read_checksum(PGM_CHAIN_ELEMENT* element)
{
    return run_action(ACTION_READ_CHECKSUM, element, nullptr);
}
// The one runner that passes a receiver on to execute; the others give null.
bool PGME_JBI_PLAYER::examine(PGM_CHAIN_ELEMENT* element, void* receiver)
{
    return run_action(ACTION_EXAMINE, element, receiver);
}
bool PGME_JBI_PLAYER::key_program(PGM_CHAIN_ELEMENT* element) { return run_action(ACTION_KEY_PROGRAM, element, nullptr); }
bool PGME_JBI_PLAYER::key_configure(PGM_CHAIN_ELEMENT* element)
{
    return run_action(ACTION_KEY_CONFIGURE, element, nullptr);
}
bool PGME_JBI_PLAYER::erase(PGM_CHAIN_ELEMENT* element) { return run_action(ACTION_ERASE, element, nullptr); }

// EXAMINE is refused because it needs a receiver, which this signature cannot supply. An unknown
// code is refused here too, before run_action uses the row without testing it.
bool PGME_JBI_PLAYER::play(int action, PGM_CHAIN_ELEMENT* element)
{
    if (action == ACTION_EXAMINE || action_row(action) == nullptr)
        pgme_internal_error(JBI_ACTIONS_SOURCE, "play", __LINE__);
    return run_action(action, element, nullptr);
}

const char* PGME_JBI_PLAYER::action_name(int action)
{
    const ACTION_ROW* row = action_row(action);
    return row ? row->name : nullptr;
}
