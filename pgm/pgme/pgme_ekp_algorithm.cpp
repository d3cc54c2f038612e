/*
 * Programs design security keys into the devices of a JTAG chain, one device at a time, optionally
 * followed by a secure step. Tables turn a device family into key parameters and raw status bits
 * into state codes, which decide whether a device may take a key and whether programming worked.
 * program() selects one element, init() checks, opens and locks it, run_sequence() programs and
 * unlocks it, and the handles are closed. These steps share the status, pin and clock members.
 * end() comes last: it checks the chain and gives a fixed clock back.
 */
#include "pgm/pgme/pgme_ekp_algorithm.h"

#include "h/pgm_safe_format.h"
#include "pgm/pgme/pgme_jtag.h"
#include "pgm/pgme/pgme_messages.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/devdb/devdb_key_registers.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/proglib/proglib_ekp_file.h"
#include "platform/proglib/proglib_messages.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <span>

using namespace pgme_msg;

namespace
{
// Device families that behave alike repeat the same values, so a change for one key family must be
// made in each of its rows: key family 4, for example, has four.
struct FAMILY_ROW
{
    int device_family;
    PGME_EKP_FAMILY values;
};

// clang-format off
constexpr FAMILY_ROW k_families[] = {
    {6,  {0, 4, 256, false, false, false}}, {64, {0, 4, 256, false, false, false}}, {65, {0, 4, 256, false, false, false}},
    {7,  {1, 4, 1024, true, false, false}}, {70, {1, 4, 1024, true, false, false}}, {71, {1, 4, 1024, true, false, false}},
    {58, {2, 6, 1024, true, false, false}},
    {69, {3, 4, 1024, false, true, false}},
    {8,  {4, 9, 1024, true, false, true}},  {9,  {4, 9, 1024, true, false, true}},
    {19, {4, 9, 1024, true, false, true}},  {66, {4, 9, 1024, true, false, true}},
    {15, {5, 21, 1024, true, false, false}}, {54, {5, 21, 1024, true, false, false}},
};
// clang-format on

struct CODE_ROW
{
    // Status bits after masking, compared as a whole number: a status with one bit more than a row
    // does not match it.
    std::uint32_t value;
    // State code, the key into the text and permission tables below.
    int code;
};

// Each key family reads the status in its own way: 33 is code 4 in key family 2 but code 6 in the
// decoded table.
constexpr CODE_ROW k_family0[] = {{1, 1}, {8, 9}, {12, 10}, {14, 11}};
constexpr CODE_ROW k_family1[] = {{1, 1}, {10, 9}, {14, 11}};
constexpr CODE_ROW k_family2[] = {{1, 1},   {10, 9},   {14, 11},  {16, 2}, {17, 2}, {32, 16},
                                  {33, 4},  {42, 12},  {46, 14},  {48, 5}, {49, 5}};
constexpr CODE_ROW k_family3[] = {{1, 1}};
// Shared by key families 4 and 5 through pgme_ekp_decode_key_state(). Its values have already lost
// the bits that function drops, so a row for 11, for example, would never be reached.
constexpr CODE_ROW k_decoded[] = {{0, 0},  {1, 1},  {10, 9}, {14, 11}, {16, 2},  {17, 2},  {32, 17}, {33, 6},
                                  {42, 13}, {46, 15}, {48, 7}, {49, 7},  {81, 3}, {113, 8}, {128, 18}};

// A value without a row gives back the caller's `current`, which is how callers choose their own
// result for an unlisted pattern.
int look_up(std::span<const CODE_ROW> table, std::uint32_t value, int current)
{
    const auto row = std::find_if(table.begin(), table.end(), [value](const CODE_ROW& r) { return r.value == value; });
    return row == table.end() ? current : row->code;
}

// Cleared before the lookup for key family 4; left in, a status of 0x101 would match no row
// instead of giving code 1.
constexpr std::uint32_t BIT_FAMILY4_IGNORED = 1u << 8;
// Tested in the unmasked status, so the fuse is seen even when the check at hand does not compare
// this bit.
constexpr std::uint32_t BIT_FUSE = 1u << 4;
// Keeps bits 0 to 7, 15, 17 and 18. The upper three occur in no row of the decoded table, so with
// bit 7 clear one of them is enough to make the state unknown.
constexpr std::uint32_t FAMILY5_DECODE_MASK = 0x680FF;

// In this key family ignore_mask names the bits that are compared, not the ones dropped. A match
// with an expected 0 means the device is free for the key; with another expected value it means
// the key is in place. Example for a non-volatile key, mask 0x600AE: before programming, status
// 0x0A leaves 0x0A, not 0, and is decoded to code 9; after programming, with expected 10, the same
// status matches and also gives 9.
PGME_EKP_KEY_STATE classify_tamper_family(const PGME_EKP_STATUS_READ& read)
{
    PGME_EKP_KEY_STATE state;
    state.fuse_programmed = (read.bits & BIT_FUSE) != 0;
    if (static_cast<int>(read.bits & read.ignore_mask) == read.expected)
        state.code = read.expected == 0 ? EKP_STATE_NONE : read.volatile_key ? 1 : 9;
    else if (read.expected == 0)
    {
        // Nothing was expected but something was found: the existing key is decoded so that init()
        // can name it and judge whether another may follow. With a volatile key, an unlisted
        // pattern counts as a failed volatile attempt.
        state.code = pgme_ekp_decode_key_state(read.bits & FAMILY5_DECODE_MASK, EKP_STATE_UNKNOWN);
        if (state.code == EKP_STATE_UNKNOWN && read.volatile_key)
            state.code = EKP_STATE_VOLATILE_FAILED;
    }
    else
        state.code = read.volatile_key ? EKP_STATE_VOLATILE_FAILED : 21;
    return state;
}

struct TEXT_ROW
{
    // Codes with no row here, such as 21 for a failed non-volatile attempt, get
    // FAILED_NON_VOLATILE_TEXT.
    int code;
    // Takes exactly one %d, the one-based device number that init() fills in; a second conversion
    // would have no argument.
    const char* text;
};

// clang-format off
constexpr TEXT_ROW k_texts[] = {
    {1, "Device %d has already had a volatile design security key successfully programmed for optional-secure bitstream configuration.  It can accept both secured and unsecured configuration bitstreams"},
    {2, "Device %d has already had a volatile design security key successfully programmed for exclusive-secure bitstream configuration.  It can only accept secured configuration bitstreams"},
    {3, "Device %d has already had a locked volatile design security key successfully programmed for exclusive-secure bitstream configuration.  It can only accept secured configuration bitstreams"},
    {4, "Device %d has already had a volatile design security key successfully programmed for optional-secure bitstream configuration and reduced JTAG functionality.  It can accept both secured and unsecured configuration bitstreams"},
    {5, "Device %d has already had a volatile design security key successfully programmed for exclusive-secure bitstream configuration and reduced JTAG functionality.  It can only accept secured configuration bitstreams"},
    {6, "Device %d has already had a volatile design security key successfully programmed for optional-secure bitstream configuration and factory test-mode disabled.  It can accept both secured and unsecured configuration bitstreams"},
    {7, "Device %d has already had a volatile design security key successfully programmed for exclusive-secure bitstream configuration and factory test-mode disabled.  It can only accept secured configuration bitstreams"},
    {8, "Device %d has already had a locked volatile design security key successfully programmed for exclusive-secure bitstream configuration and factory test-mode disabled.  It can only accept secured configuration bitstreams"},
    {9, "Device %d has already had a non-volatile design security key successfully programmed for optional-secure bitstream configuration.  It can accept both secured and unsecured configuration bitstreams"},
    {10, "Device %d has already had a non-volatile design security key successfully programmed for exclusive-secure bitstream configuration.  It can only accept secured configuration bitstreams"},
    {11, "Device %d has already had a non-volatile design security key successfully programmed for exclusive-secure bitstream configuration with the tamper protection bit set.  It can only accept secured configuration bitstreams"},
    {12, "Device %d has already had a non-volatile design security key successfully programmed for optional-secure bitstream configuration and reduced JTAG functionality.  It can accept both secured and unsecured configuration bitstreams"},
    {13, "Device %d has already had a non-volatile design security key successfully programmed for optional-secure bitstream configuration and factory test-mode disabled.  It can accept both secured and unsecured configuration bitstreams"},
    {14, "Device %d has already had a non-volatile design security key successfully programmed for exclusive-secure bitstream configuration and reduced JTAG functionality.  It can only accept secured configuration bitstreams"},
    {15, "Device %d has already had a non-volatile design security key successfully programmed for exclusive-secure bitstream configuration and factory test-mode disabled.  It can only accept secured configuration bitstreams"},
    {16, "Device %d has been successfully programmed for reduced JTAG functionality.  It can accept both secured and unsecured configuration bitstreams"},
    {18, "Device %d is disabled. It cannot accept any configuration bitstreams"},
    {22, "Detected failed attempt to configure the volatile design security key on device %d"},
};
// clang-format on
constexpr const char* FAILED_NON_VOLATILE_TEXT =
    "Detected failed attempt to program the non-volatile design security key on device %d";

// How a state already found in the device limits the key that may be written next.
enum class ALLOW
{
    ALWAYS,
    // A non-volatile key is refused, a volatile one accepted.
    VOLATILE,
    // Only a volatile key may follow, and in the two secured families only if the file does not
    // ask for the secure step.
    VOLATILE_UNLESS_SECURED,
};

struct ALLOW_ROW
{
    int code;
    ALLOW rule;
};
// States left out refuse a new key: among them 9 to 11, where a non-volatile key is present, and 3
// and 8, where the volatile key is locked.
constexpr ALLOW_ROW k_allowed[] = {{0, ALLOW::ALWAYS},   {1, ALLOW::ALWAYS},   {6, ALLOW::ALWAYS},
                                   {2, ALLOW::VOLATILE}, {5, ALLOW::VOLATILE}, {7, ALLOW::VOLATILE},
                                   {4, ALLOW::VOLATILE_UNLESS_SECURED},         {16, ALLOW::VOLATILE_UNLESS_SECURED}};
} // namespace

// The constructor registers the device families of this same table, so an element that is served
// should find its row; choose_family() treats an empty result as an internal error.
std::optional<PGME_EKP_FAMILY> pgme_ekp_family_of(int device_family)
{
    const auto row = std::find_if(std::begin(k_families), std::end(k_families),
                                  [device_family](const FAMILY_ROW& r) { return r.device_family == device_family; });
    if (row == std::end(k_families))
        return std::nullopt;
    return row->values;
}

// Combined bits are reduced to one pattern before the lookup. Bit 7 drops the rest: 0x83 becomes
// 0x80 and gives 18. Otherwise bit 1 or 3 clears bit 0, so 0x0B becomes 0x0A and gives 9: the
// non-volatile key is reported even when the volatile bit is set too.
int pgme_ekp_decode_key_state(std::uint32_t bits, int current)
{
    if ((bits & 0x80u) != 0)
        bits = 0x80u;
    else if ((bits & 0xAu) != 0)
        bits &= ~1u;
    return look_up(k_decoded, bits, current);
}

std::optional<PGME_EKP_KEY_STATE> pgme_ekp_classify(int ekp_family, const PGME_EKP_STATUS_READ& read)
{
    // Here the mask removes bits. The check of a non-volatile key passes 0x20, so in key family 2
    // status 0x2A becomes 0x0A and gives code 9; unmasked it would give 12.
    const std::uint32_t h = read.bits & ~read.ignore_mask;
    PGME_EKP_KEY_STATE state;
    switch (ekp_family)
    {
    case 0: state.code = look_up(k_family0, h, EKP_STATE_UNKNOWN); break;
    case 1: state.code = look_up(k_family1, h, EKP_STATE_UNKNOWN); break;
    case 2: state.code = look_up(k_family2, h, EKP_STATE_UNKNOWN); break;
    case 3: state.code = look_up(k_family3, h, EKP_STATE_UNKNOWN); break;
    case 4: state.code = pgme_ekp_decode_key_state(h & ~BIT_FAMILY4_IGNORED, EKP_STATE_UNKNOWN); break;
    // Gets the read as it is, since this family compares the bits inside the mask instead of
    // removing them.
    case EKP_ALG_FAMILY_TAMPER: return classify_tamper_family(read);
    // No rule for this key family; get_ekp_status() turns the empty result into an internal error.
    default: return std::nullopt;
    }
    return state;
}

const char* pgme_ekp_state_text(int code)
{
    // There is no text for a device without a key, so a caller has to test for this code before
    // formatting, as init() does.
    if (code == EKP_STATE_NONE)
        return nullptr;
    const auto row = std::find_if(std::begin(k_texts), std::end(k_texts), [code](const TEXT_ROW& r) { return r.code == code; });
    return row == std::end(k_texts) ? FAILED_NON_VOLATILE_TEXT : row->text;
}

// A state without a rule refuses the key. State 2 takes a volatile key but not a non-volatile one;
// state 16 takes a volatile key too, unless the family is one of the two secured ones and the
// secure step is requested.
bool pgme_ekp_state_allows(int code, bool volatile_key, int ekp_family, bool secure_requested)
{
    const auto row = std::find_if(std::begin(k_allowed), std::end(k_allowed), [code](const ALLOW_ROW& r) { return r.code == code; });
    if (row == std::end(k_allowed))
        return false;
    const bool secured_family = ekp_family == EKP_ALG_FAMILY_LURGAN || ekp_family == EKP_ALG_FAMILY_VEXARONV;
    switch (row->rule)
    {
    case ALLOW::ALWAYS: return true;
    case ALLOW::VOLATILE: return volatile_key;
    case ALLOW::VOLATILE_UNLESS_SECURED:
        return volatile_key && (ekp_family == EKP_ALG_FAMILY_TAMPER || !(secured_family && secure_requested));
    }
    return false;
}

// ---- The algorithm ----

namespace
{
constexpr const char* EKP_ALGORITHM_SOURCE = "pgm/pgme/pgme_ekp_algorithm";
// Chain and device locks wait as long as every other lock of the engine (PGME_LOCK_TIMEOUT_MS);
// a device is locked for one device's shifts at a time (HWL_PACK_SINGLE).
constexpr unsigned EKP_ALL_OPERATIONS = 0xFFFFFFFF;
// Bit 21 lies above the widest status in the family table, 21 bits numbered 0 to 20, so a failed
// read cannot be mistaken for a real status.
constexpr std::uint32_t STATUS_AFTER_FAILED_READ = 0x200000;

// Instruction loads: with the 16 idle clocks after the instruction, or none.
constexpr unsigned WITH_IDLE = PGME_JTAG_ALGORITHM::MODE_WITH_IDLE;
constexpr unsigned NO_IDLE = 15;

// The flags of a key element that asks to program (0 is `active`).
constexpr unsigned PROGRAM_FLAGS[] = {0, 2, 7};
// Operations the algorithm does not serve.
constexpr unsigned UNSERVED_OPERATIONS = PGM_OP_BLANK_CHECK | PGM_OP_VERIFY | PGM_OP_EXAMINE | PGM_OP_SECURE;

constexpr int FAMILY_WITH_PRECHECK = 66;       // its IDCODE reads only after the pre-check
constexpr int KEY_FAMILY_FUSE = 0;             // fuse bits and programming pins
constexpr int KEY_FAMILY_PLAIN = 1;
constexpr int KEY_FAMILY_VOLATILE_ONLY = 3;    // its IDCODE may need the pre-check to read
constexpr int USER_SETTING_KEY = 97;
// Bit of user setting 97 that makes choose_family() use a volatile key whatever the table and the
// element say.
constexpr int FORCE_VOLATILE_KEY = 0x20000;
// Bit of the file's device type that asks for the secure step after the key.
constexpr std::uint32_t DEVICE_TYPE_SECURE = 0x80;

// Programming pins: mask 0x18, 0x10 while fuses and keys are programmed, both high otherwise.
constexpr unsigned long PIN_MASK = 24;
constexpr unsigned long PINS_PROGRAMMING = 16;
constexpr unsigned long PINS_IDLE = 24;

constexpr const char* TCK_KHZ = "Set_TCK_Frequency_KHz";
constexpr const char* TCK_CONTROL = "Set_TCK_Frequency_Control";
constexpr const char* NO_FIXED_TCK_TEXT = "Current hardware doesn't support security key programming";
// When on, hardware that cannot fix the clock still programs the key after the message; when off,
// the default, init() fails there.
constexpr const char* SNOB_MODE_SETTING = "PGME_DISABLE_EKP_SNOB_MODE";

// Family-5 status reads: (ignore mask, expected) for a volatile / non-volatile key.
struct STATUS_CHECK
{
    // Bits that take part in the comparison, despite the name; see classify_tamper_family().
    std::uint32_t ignore_mask;
    int expected;
};
// An expected 0 asks whether the compared bits are still clear. For a volatile key bit 0 is
// outside the mask, so an earlier volatile key does not stand in the way of a new one.
constexpr STATUS_CHECK TAMPER_BEFORE[] = {{0x680E0, 0}, {0x600AE, 0}};
constexpr STATUS_CHECK TAMPER_KEY[] = {{0x680E1, 1}, {0x600AE, 10}};
// The key patterns with bit 4 added to both mask and value: 1 becomes 17 and 10 becomes 26, so
// this check fails unless the fuse reads as set too.
constexpr STATUS_CHECK TAMPER_FUSE[] = {{0x680F1, 17}, {0x600BE, 26}};
constexpr unsigned TAMPER_NONVOLATILE_SHIFTS = 264;

const STATUS_CHECK& by_key(const STATUS_CHECK (&checks)[2], bool volatile_key)
{
    return checks[volatile_key ? 0 : 1];
}

// The guard avoids a shift by the full 32-bit width, which is undefined. low_bits(0x1F, 4) gives
// 0x0F.
std::uint32_t low_bits(std::uint32_t value, unsigned n)
{
    return n >= 32 ? value : value & ((1u << n) - 1);
}
} // namespace

// The JTAG-client steps of one device's sequence: each reports its own error; the first failure
// makes every later step a no-op, so a sequence reads as a list of steps.
struct PGME_JTAG_EKP_ALGORITHM::STEPS
{
    PGME_JTAG_EKP_ALGORITHM& algorithm;
    HWL_OPEN* handle;
    // Callers also set this directly, so that the results of other calls, such as a status read,
    // stop the later steps as well.
    bool ok = true;

    // Reports only while the sequence is still good, so one failure gives one message instead of
    // one per remaining step.
    bool client(int error)
    {
        if (ok && error != 0)
        {
            report_hwl_error(error);
            ok = false;
        }
        return ok;
    }
    STEPS& load(unsigned entry, unsigned mode = WITH_IDLE)
    {
        ok = ok && algorithm.load_instruction(entry, mode, nullptr);
        return *this;
    }
    STEPS& idle(unsigned long clocks, bool long_form = false)
    {
        if (ok)
            client(long_form ? hwl_run_test_idle(handle, clocks, 3) : hwl_run_test_idle(handle, clocks));
        return *this;
    }
    STEPS& wait(unsigned long microseconds)
    {
        if (ok)
            client(hwl_delay(handle, microseconds));
        return *this;
    }
    // Once an earlier step has failed this does nothing, not even for PINS_IDLE. m_pins_driven
    // then stays set, and unlock_device() uses it to put the pins back outside the step list.
    STEPS& pins(unsigned long value)
    {
        if (!ok)
            return *this;
        // Driven before the call: a call that fails half-way still needs the pins set back.
        if (value == PINS_PROGRAMMING)
            algorithm.m_pins_driven = true;
        // Only a successful return to idle clears the flag; after a failed one unlock_device()
        // tries again.
        if (client(hwl_direct_pin_control(handle, PIN_MASK, value, nullptr)) && value == PINS_IDLE)
            algorithm.m_pins_driven = false;
        return *this;
    }
    // Zero bits are skipped, so a file without fuse bits causes no shift. A null pointer means
    // zeros, but these come from a single byte, so it suits at most 8 bits; the sequences here use
    // it for one.
    STEPS& shift(std::uint64_t n_bits, const std::uint8_t* bits)
    {
        static constexpr std::uint8_t zero = 0;
        if (n_bits == 0)
            return *this;
        ok = ok && algorithm.m_jtag_chain->load_dr(static_cast<unsigned>(n_bits), bits ? bits : &zero, 1, handle, 0, 0);
        return *this;
    }
    STEPS& reset()
    {
        if (ok)
            client(hwl_test_logic_reset(handle));
        return *this;
    }
};

PGME_JTAG_EKP_ALGORITHM::PGME_JTAG_EKP_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* jtag_chain,
                                                 HWL_CHAIN* hwl_chain)
    : PGME_JTAG_ALGORITHM(programmer, jtag_chain, hwl_chain, "EKP", "JTAG multi-device EKP programming algorithm", "2.0",
                          false)
{
    // Uses the same table as pgme_ekp_family_of(), so the families served and the families with
    // key parameters stay in step.
    for (const FAMILY_ROW& row : k_families)
        set_family(static_cast<unsigned>(row.device_family));
    // The selection has to be made before active_elements() is asked for it.
    set_active_device(DEFAULT_STATE, static_cast<unsigned>(DEFAULT_STATE));
    // Devices are opened with the instructions of the first key element; without one nothing is read.
    const std::vector<PGM_CHAIN_ELEMENT*> active = active_elements();
    if (!active.empty())
        m_instr_codes = pgme_instruction_codes(*active.front());
}

PGME_JTAG_EKP_ALGORITHM::~PGME_JTAG_EKP_ALGORITHM()
{
    // Still set if end() did not run or could not release the clock; without this call the chain
    // would keep the key file's clock for its next user.
    if (m_tck_set)
        release_test_clock();
}

// ---- Active devices ----

bool PGME_JTAG_EKP_ALGORITHM::set_active_device(int device_index, unsigned)
{
    // Selects by the elements' own operation masks. DEFAULT_STATE selects the key elements that
    // ask for programming and leaves m_element null; a position selects the element there and
    // stores it in m_element, which init() and the status reads require. The result tells whether
    // something was selected.
    m_n_active = 0;
    m_element = nullptr;
    for (PGM_CHAIN_ELEMENT* element : *m_device_chain)
    {
        const unsigned mask = element->get_operation_mask();
        const unsigned position = element->get_position();
        if (mask == 0 || !serves_family_of(element->get_device()) || !element->is_ekp(false) ||
            position >= m_op_mask.size())
            continue;
        const bool selected = (mask & PGM_OP_PROGRAM) != 0 &&
                              (device_index == DEFAULT_STATE || device_index == static_cast<int>(position));
        // Written for unselected elements too, so that flags of the previous selection do not
        // linger and bring a second device into the next shift.
        for (const unsigned flag : PROGRAM_FLAGS)
            m_op_mask[position].set(flag, selected);
        if (!selected)
            continue;
        ++m_n_active;
        if (device_index == DEFAULT_STATE)
            continue;
        // Two key elements at one position would leave it open whose key is to be programmed.
        if (m_element)
            pgme_internal_error(EKP_ALGORITHM_SOURCE, "m_n_active == 1", __LINE__);
        m_element = element;
    }
    // The chain object does the shifts, so it has to learn of a new selection before the next one.
    m_jtag_chain->set_padding(static_cast<unsigned>(device_index));
    m_jtag_chain->set_mask(m_op_mask.data());
    m_current_device = device_index;
    return m_n_active != 0;
}

bool PGME_JTAG_EKP_ALGORITHM::reset_active_device()
{
    return set_active_device(DEFAULT_STATE, static_cast<unsigned>(DEFAULT_STATE));
}

HWL_OPEN* PGME_JTAG_EKP_ALGORITHM::element_handle()
{
    // Null without a single selected element or without a slot for its position; init() and
    // unlock_device() turn that into HWL_ERR_INVALID_HANDLE.
    HWL_OPEN** slot = m_element ? open_slot(m_element->get_position()) : nullptr;
    return slot ? *slot : nullptr;
}

// ---- Key status ----

bool PGME_JTAG_EKP_ALGORITHM::get_ekp_status(bool load_first, std::uint32_t ignore_mask, int expected)
{
    // Reads the status register into m_key_status and m_key_state. In a family with a check bit,
    // an expected value other than -1 is shifted in while the status comes out, one bit longer and
    // with the check bit first. Example with 9 status bits: 10 bits are shifted, and a raw 0x022
    // has check bit 0, which is good, and status 0x11, which is 17.
    if (!m_element)
        pgme_internal_error(EKP_ALGORITHM_SOURCE, "m_element", __LINE__);
    const bool check = m_check_bit && expected != -1;
    // The check bit takes one more place, so with it the status itself may have at most 31 bits.
    if (check && m_n_verify_bits + 1 > 32)
        pgme_internal_error(EKP_ALGORITHM_SOURCE, "(m_n_verify_bits + 1) <= (sizeof(DWORD) << 3)", __LINE__);
    if (!check && m_n_verify_bits > 32)
        pgme_internal_error(EKP_ALGORITHM_SOURCE, "m_n_verify_bits <= (sizeof(DWORD) << 3)", __LINE__);

    STEPS step{*this, element_handle()};
    // The first read, in init(), leaves this out; reads after programming restart configuration
    // and wait 100 ms before the status is loaded.
    if (load_first)
        step.load(PGM_INSTR_INITIATE_CONFIG).wait(100000);
    step.load(PGM_INSTR_KEY_STATUS);
    std::array<std::uint8_t, 8> in{};
    std::array<std::uint8_t, 8> out{};
    // Laid out low byte first: an expected 17 puts 0x11 in the first byte and zeros after it.
    const std::uint32_t expected_bits = low_bits(static_cast<std::uint32_t>(expected), m_n_verify_bits);
    for (unsigned i = 0; i < 4; ++i)
        in[i] = static_cast<std::uint8_t>(expected_bits >> (8 * i));
    if (step.ok)
        step.ok = check ? m_jtag_chain->swap_dr(m_n_verify_bits + 1, in.data(), out.data(), 1, step.handle, 0)
                        : m_jtag_chain->read_dr(m_n_verify_bits, out.data(), false, 1, step.handle, 0);
    if (!step.ok)
    {
        // Replaces what an earlier read left behind, so that code looking at the members after a
        // failure does not find an old state.
        m_key_status = STATUS_AFTER_FAILED_READ;
        m_key_state = EKP_STATE_UNKNOWN;
        return false;
    }

    std::uint64_t read = 0;
    for (unsigned i = 0; i < out.size(); ++i)
        read |= std::uint64_t(out[i]) << (8 * i);
    // A set check bit fails the read; when no check is made, the read counts as good.
    const bool good = !check || (read & 1) == 0;
    if (check)
        read >>= 1;
    const std::uint32_t v = low_bits(static_cast<std::uint32_t>(read), m_n_verify_bits);
    m_key_status = v;
    m_key_state = EKP_STATE_NONE;
    // A zero status has no key to classify, so the state stays EKP_STATE_NONE. m_fuse_programmed
    // is not refreshed on this path, so read it only after a check that found a key.
    if (!good || v == 0)
        return good;
    const std::optional<PGME_EKP_KEY_STATE> state =
        pgme_ekp_classify(m_ekp_alg_family, {v, ignore_mask, expected, m_volatile_key});
    if (!state)
        pgme_internal_error(EKP_ALGORITHM_SOURCE, "Illegal EKP algorithm", __LINE__);
    m_key_state = state->code;
    if (m_ekp_alg_family == EKP_ALG_FAMILY_TAMPER)
        m_fuse_programmed = state->fuse_programmed;
    return true;
}

// Reads the status afresh after restarting configuration. A status that was read but has the wrong
// state posts the verify error with the one-based position. m_key_status keeps the unmasked bits,
// which secure_step() looks at next.
bool PGME_JTAG_EKP_ALGORITHM::verify_key_state(unsigned position, std::uint32_t ignore_mask, int expected,
                                               std::initializer_list<int> wanted)
{
    if (!get_ekp_status(true, ignore_mask, expected))
        return false;
    if (std::find(wanted.begin(), wanted.end(), m_key_state) != wanted.end())
        return true;
    pgme_post_message(EPGME_DEVICE_VERIFY_ERROR, position + 1);
    return false;
}

// ---- Init ----

bool PGME_JTAG_EKP_ALGORITHM::choose_family()
{
    // Fills the members that steer the rest of the run and rejects unusable key data before the
    // device is opened.
    const ZOZ_EZIICE* device = m_element->get_device();
    const int device_family = static_cast<int>(pgme_user_family(device));
    const std::optional<PGME_EKP_FAMILY> family = pgme_ekp_family_of(device_family);
    if (!family)
        pgme_internal_error(EKP_ALGORITHM_SOURCE, "Family is unsupported for EKP programming", __LINE__);
    m_ekp_alg_family = family->ekp_family;
    m_n_verify_bits = family->n_verify_bits;
    m_key_rti_cycles = family->key_rti_cycles;
    // The table decides first, then the element if the family leaves it the choice; the user
    // setting below can still force the key to volatile.
    m_volatile_key = family->always_volatile ||
                     (family->volatile_from_element && m_element->get_configure_volatile_security_key());
    // This flag also sets the length of a checked read: if it is wrong, the status is taken one
    // place off.
    m_check_bit = family->check_bit &&
                  !(device_family == FAMILY_WITH_PRECHECK && m_element->get_key_status_no_check_bit());
    if (cfg_get_user_ini_int_value(USER_SETTING_KEY, 0) & FORCE_VOLATILE_KEY)
        m_volatile_key = true;

    const PGMIO_BITFIELD* bitfield = m_element->get_bitfield();
    // A missing bitfield, one without key data and a key of length 0 are treated alike, as a
    // corrupted file.
    if (!bitfield || !bitfield->has_key_data() || bitfield->get_n_key_bits() == 0)
    {
        pgme_post_message(EPGME_CORRUPTED_FILE, m_element->get_path().text());
        return false;
    }
    // A key of another length than the key register would be shifted in misaligned.
    if (const std::string fault = pgmio_ekp_key_length_fault(bitfield->get_n_key_bits(),
                                                             devdb_get_key_register_bits(m_element->get_device()->get_device_enum()));
        !fault.empty())
    {
        pgmio_post_error(PGMIO_MSG_FILE_FORMAT, EPGMIO_FILE_FORMAT, m_element->get_path().text(), fault);
        return false;
    }
    m_secure_requested = (bitfield->get_jam_device_type() & DEVICE_TYPE_SECURE) != 0;
    return true;
}

// Sets the key file's clock under the chain lock. Once m_tck_set is true the clock is not set
// again for later devices, and it stays fixed until end() or the destructor releases it.
bool PGME_JTAG_EKP_ALGORITHM::fix_test_clock()
{
    const bool secured_family = m_ekp_alg_family == EKP_ALG_FAMILY_LURGAN || m_ekp_alg_family == EKP_ALG_FAMILY_VEXARONV;
    // Applies to non-volatile keys and, in the two secured families, to volatile keys with the
    // secure step; EKP_ALG_FAMILY_TAMPER is left out.
    const bool fixed_clock = m_ekp_alg_family != EKP_ALG_FAMILY_TAMPER &&
                             (!m_volatile_key || (secured_family && m_secure_requested));
    // A frequency of 0 leaves the chain's clock as it is.
    const std::uint32_t clock_hz = m_element->get_bitfield()->get_tck_freq();

    const int lock_error = hwl_lock_chain(m_chain, PGME_LOCK_TIMEOUT_MS);
    if (lock_error != 0)
    {
        report_hwl_error(lock_error);
        return false;
    }
    bool ok = true;
    if (fixed_clock && clock_hz != 0 && !m_tck_set)
    {
        // Hertz are cut to whole kilohertz: 2,500,900 becomes 2500. m_tck_set needs both calls to
        // succeed, the frequency first and then the control.
        m_tck_set = hwl_set_parameter(m_chain, TCK_KHZ, clock_hz / 1000) == 0 &&
                    hwl_set_parameter(m_chain, TCK_CONTROL, 1) == 0;
        if (!m_tck_set)
        {
            pgme_post_message(IPGME_JBI_MESSAGE, NO_FIXED_TCK_TEXT);
            ok = cfg_is_on(SNOB_MODE_SETTING, false);
        }
    }
    // Reached on every path that took the lock; a failed unlock fails the step even if the clock
    // was set.
    const int unlock_error = pgme_release_twice([this] { return hwl_unlock_chain(m_chain); });
    report_hwl_error(unlock_error);
    return ok && unlock_error == 0;
}

// m_tck_set is cleared only when the control was switched off, so after a failure in end() the
// destructor tries again.
bool PGME_JTAG_EKP_ALGORITHM::release_test_clock()
{
    const int lock_error = hwl_lock_chain(m_chain, PGME_LOCK_TIMEOUT_MS);
    if (lock_error != 0)
    {
        report_hwl_error(lock_error);
        return false;
    }
    const int error = hwl_set_parameter(m_chain, TCK_CONTROL, 0);
    report_hwl_error(error);
    if (error == 0)
        m_tck_set = false;
    const int unlock_error = pgme_release_twice([this] { return hwl_unlock_chain(m_chain); });
    report_hwl_error(unlock_error);
    return error == 0 && unlock_error == 0;
}

// One device is selected, so exactly one IDCODE must be read. The volatile-only key family gets a
// second chance after the pre-check, with 100 ms and 100000 idle clocks before the new read; the
// other families fail at once.
bool PGME_JTAG_EKP_ALGORITHM::check_identity(int device_index)
{
    if (read_idcode(device_index, true, m_ekp_alg_family != KEY_FAMILY_VOLATILE_ONLY) == 1)
        return true;
    if (m_ekp_alg_family != KEY_FAMILY_VOLATILE_ONLY)
        return false;
    STEPS step{*this, element_handle()};
    step.load(PGM_INSTR_PRECHECK).wait(100000).idle(100000);
    return step.ok && read_idcode(device_index, true, true) == 1;
}

// Ends a device's sequence, good or bad. The pins go back first, while the device is still locked.
// `ok` is passed through: a good unlock cannot turn a failed sequence into a success, while a
// failed unlock fails a good one.
bool PGME_JTAG_EKP_ALGORITHM::unlock_device(HWL_OPEN* handle, bool ok)
{
    // Pins left in their programming state would keep programming the next device that comes along.
    if (m_pins_driven)
    {
        report_hwl_error(hwl_direct_pin_control(handle, PIN_MASK, PINS_IDLE, nullptr));
        m_pins_driven = false;
    }
    const int error = handle ? hwl_unlock(handle) : HWL_ERR_INVALID_HANDLE;
    report_hwl_error(error);
    return ok && error == 0;
}

// On success the device stays locked for run_sequence(), whose unlock_device() releases it; on a
// failure after the lock it is unlocked here. Either way program() closes the handles.
bool PGME_JTAG_EKP_ALGORITHM::init(int device_index)
{
    if (!m_element)
        pgme_internal_error(EKP_ALGORITHM_SOURCE, "m_element", __LINE__);
    if (!choose_family())
        return false;
    if (!open_devices(m_instr_codes.data(), static_cast<unsigned>(m_instr_codes.size())))
    {
        close_devices(true);
        return false;
    }
    // Takes and releases the chain lock by itself, before the device lock is taken.
    if (!fix_test_clock())
        return false;
    HWL_OPEN* handle = element_handle();
    const int lock_error = handle ? hwl_lock(handle, PGME_LOCK_TIMEOUT_MS, HWL_PACK_SINGLE) : HWL_ERR_INVALID_HANDLE;
    if (lock_error != 0)
    {
        report_hwl_error(lock_error);
        return false;
    }
    STEPS step{*this, handle};
    step.reset();
    const int device_family = static_cast<int>(pgme_user_family(m_element->get_device()));
    // This family is identified here, before its key status is read; the others are identified
    // after it, below.
    if (device_family == FAMILY_WITH_PRECHECK)
    {
        step.load(PGM_INSTR_PRECHECK).wait(100000).idle(100000);
        step.ok = step.ok && read_idcode(device_index, true, true) == 1;
    }

    const bool tamper = m_ekp_alg_family == EKP_ALG_FAMILY_TAMPER;
    // The other families read the status with nothing masked and, through the -1, without the
    // check bit.
    const STATUS_CHECK before = tamper ? by_key(TAMPER_BEFORE, m_volatile_key) : STATUS_CHECK{0, -1};
    step.ok = step.ok && get_ekp_status(false, before.ignore_mask, before.expected);
    // A state already in the device is reported even if programming goes on. State 1 lets both key
    // types pass; state 9 stops here.
    if (step.ok && m_key_state != EKP_STATE_NONE)
    {
        const std::string text = safe_format(pgme_ekp_state_text(m_key_state), device_index + 1);
        pgme_post_message(IPGME_JBI_MESSAGE, text);
        step.ok = pgme_ekp_state_allows(m_key_state, m_volatile_key, m_ekp_alg_family, m_secure_requested);
    }
    if (step.ok && device_family != FAMILY_WITH_PRECHECK)
        step.ok = check_identity(device_index);
    if (!step.ok)
        unlock_device(handle, false);
    return step.ok;
}

// ---- Program ----

bool PGME_JTAG_EKP_ALGORITHM::refuse_unserved_operations()
{
    // The chain checks let no such element through; a caller that passes one gets a message.
    for (PGM_CHAIN_ELEMENT* element : *m_device_chain)
        if (element->is_ekp(false) && serves_family_of(element->get_device()) &&
            (element->get_operation_mask() & UNSERVED_OPERATIONS) != 0)
        {
            // program() asks before it opens a device, so one such element stops the whole run
            // with nothing programmed.
            pgme_post_message(EPGME_DEVICE_IS_NOT_SUPP);
            return true;
        }
    return false;
}

// Works through the chain itself, so it accepts no single index. The first failure ends the run
// with 0, even if earlier devices were already programmed; otherwise the result is the number of
// devices programmed.
unsigned PGME_JTAG_EKP_ALGORITHM::program(int device_index)
{
    if (device_index != DEFAULT_STATE)
        pgme_internal_error(EKP_ALGORITHM_SOURCE, "device_index == DEFAULT_STATE", __LINE__);
    const unsigned n = num_operation_devices(EKP_ALL_OPERATIONS, false, false, DEFAULT_STATE);
    set_percent_complete(0);
    if (refuse_unserved_operations())
        return 0;
    unsigned done = 0;
    unsigned last_percent = 0;
    for (PGM_CHAIN_ELEMENT* element : *m_device_chain)
    {
        const unsigned position = element->get_position();
        // Elements without a key to program select nothing and are passed over, so they do not
        // count as done.
        if (!set_active_device(static_cast<int>(position), static_cast<unsigned>(DEFAULT_STATE)))
            continue;
        bool ok = init(static_cast<int>(position));
        if (ok)
        {
            pgme_post_message(IPGME_PERFORMING_PROGRAM_ON_DEVICE, position + 1);
            ok = run_sequence(position);
        }
        // Comes before the result is judged, so that the handles of a failed init() or sequence
        // are closed too.
        close_devices(true);
        if (!ok)
            return 0;
        ++done;
        // With three devices the steps are 33, 66 and 100. A count of 0 goes straight to 100
        // instead of dividing by zero.
        const unsigned percent = n ? done * 100 / n : 100;
        if (percent != last_percent)
            set_percent_complete(last_percent = percent);
    }
    return done;
}

// Entered with the device locked by init(). unlock_device() runs whatever the sequence returned,
// so an early return in a sequence needs no cleanup of its own.
bool PGME_JTAG_EKP_ALGORITHM::run_sequence(unsigned position)
{
    STEPS step{*this, element_handle()};
    const bool ok = m_ekp_alg_family == EKP_ALG_FAMILY_TAMPER ? tamper_family_sequence(step, position)
                                                              : key_family_sequence(step, position);
    return unlock_device(step.handle, ok && step.ok);
}

bool PGME_JTAG_EKP_ALGORITHM::tamper_family_sequence(STEPS& step, unsigned position)
{
    // Programs the key first, then the fuse if the secure step is requested. Steps after a failure
    // do nothing, so step.ok is tested just before the status checks and in the long loop.
    const PGMIO_BITFIELD& file = *m_element->get_bitfield();
    step.load(PGM_INSTR_KEY_ENABLE).idle(100);
    step.load(PGM_INSTR_INITIATE_CONFIG).idle(1000).wait(1000);
    step.load(PGM_INSTR_IOCSR).shift(1, nullptr).idle(100000).wait(10000);
    if (m_volatile_key)
    {
        // One shift of the whole key is enough here, unlike the pulse loop of the non-volatile
        // path.
        step.load(PGM_INSTR_KEY_VOLATILE_PROGRAM).idle(2000).wait(1000);
        step.shift(file.get_n_key_bits(), file.get_key_data_base_address()).idle(1000).wait(100);
    }
    else
    {
        step.load(PGM_INSTR_KEY_NV_PREPARE).idle(100).wait(100);
        step.load(PGM_INSTR_KEY_NV_PROGRAM).idle(2000).wait(100);
        // One shift carries the key; the others are program pulses.
        for (unsigned i = 0; i < TAMPER_NONVOLATILE_SHIFTS && step.ok; ++i)
        {
            // The second shift carries the key; shifts 0 and 2 to 263 send a single zero. With
            // 10000 clocks and 100 microseconds after each, the loop takes 2,640,000 clocks plus
            // 26.4 ms.
            if (i == 1)
                step.shift(file.get_n_key_bits(), file.get_key_data_base_address());
            else
                step.shift(1, nullptr);
            step.idle(10000).wait(100);
        }
    }
    step.load(PGM_INSTR_BYPASS).idle(100).wait(100);
    // This check does not compare the fuse bit, so it passes whether or not the fuse is set; the
    // same read records the fuse in m_fuse_programmed for the test below.
    const STATUS_CHECK key = by_key(TAMPER_KEY, m_volatile_key);
    if (!step.ok || !verify_key_state(position, key.ignore_mask, key.expected, {m_volatile_key ? 1 : 9}))
        return false;
    if (!m_secure_requested)
        return true;
    // A fuse that is already set gets no second pulse, and the device counts as done.
    if (m_fuse_programmed)
    {
        pgme_post_message(WPGME_SKIP_SECURED_FUSE_PROGRAM, position + 1);
        return true;
    }
    step.load(PGM_INSTR_TAMPER_FUSE_ENABLE).idle(100000).wait(10000);
    step.load(PGM_INSTR_TAMPER_FUSE_PROGRAM).idle(16).wait(10);
    step.shift(1, nullptr).idle(10000).wait(100);
    // The wanted codes stay 1 and 9: the fuse shows in the wider mask and the new expected value,
    // not in the state code.
    const STATUS_CHECK fuse = by_key(TAMPER_FUSE, m_volatile_key);
    if (!step.ok || !verify_key_state(position, fuse.ignore_mask, fuse.expected, {m_volatile_key ? 1 : 9}))
        return false;
    step.load(PGM_INSTR_INITIATE_CONFIG).idle(16).wait(100000);
    return step.ok;
}

// Programs the fuses first, for KEY_FAMILY_FUSE only, then the key, checks it, runs the secure
// step, and at the end restarts configuration and leaves the device in bypass.
bool PGME_JTAG_EKP_ALGORITHM::key_family_sequence(STEPS& step, unsigned position)
{
    const PGMIO_BITFIELD& file = *m_element->get_bitfield();
    const bool fuse_family = m_ekp_alg_family == KEY_FAMILY_FUSE;
    step.load(PGM_INSTR_INITIATE_CONFIG).wait(m_ekp_alg_family == EKP_ALG_FAMILY_VEXARONV ? 500 : 100000);
    step.load(PGM_INSTR_IOCSR).wait(2500);
    if (m_ekp_alg_family != EKP_ALG_FAMILY_VEXARONV)
        step.load(PGM_INSTR_CONFIGURE).wait(500);
    if (fuse_family)
    {
        // The pins are in their programming state only around the shift and its idle clocks, with
        // a 100 ms wait after each change.
        step.load(PGM_INSTR_KEY_FUSE_PROGRAM, NO_IDLE).pins(PINS_PROGRAMMING).wait(100000).idle(100);
        step.shift(file.get_n_fuse_bits(), file.get_fuse_data_base_address()).idle(m_key_rti_cycles, true);
        // The reset replaces the current instruction, so CONFIGURE has to be loaded again after
        // it.
        step.pins(PINS_IDLE).wait(100000).reset().load(PGM_INSTR_CONFIGURE).wait(500);
    }
    else
        step.load(PGM_INSTR_KEY_ENABLE).idle(100);
    // Loaded directly before the key instruction, and only for non-volatile keys of these three
    // families.
    if (!m_volatile_key && (m_ekp_alg_family == KEY_FAMILY_PLAIN || m_ekp_alg_family == EKP_ALG_FAMILY_LURGAN ||
                            m_ekp_alg_family == EKP_ALG_FAMILY_VEXARONV))
        step.load(PGM_INSTR_KEY_NV_ENABLE, NO_IDLE);

    // Loaded without idle clocks because the fuse family changes its pins first; the 100 idle
    // clocks follow below for all families.
    step.load(m_volatile_key ? PGM_INSTR_KEY_VOLATILE_PROGRAM : PGM_INSTR_KEY_NV_PROGRAM, NO_IDLE);
    if (fuse_family)
        step.pins(PINS_PROGRAMMING).wait(100000);
    // The idle length after the key comes from the family table: 256 clocks for key family 0, 1024
    // for the others.
    step.idle(100).shift(file.get_n_key_bits(), file.get_key_data_base_address()).idle(m_key_rti_cycles, true);
    if (fuse_family)
        step.pins(PINS_IDLE).wait(100000);
    // Bits 4 and 5 are ignored for a volatile key, bit 5 alone for a non-volatile one. A volatile
    // status of 0x11 thus becomes 0x01 and passes as code 1, while m_key_status keeps 0x11 and
    // shows secure_step() that the key is already secured.
    if (!step.ok || !verify_key_state(position, m_volatile_key ? 0x30 : 0x20, -1, {m_volatile_key ? 1 : 9}))
        return false;
    if (!secure_step(step, position))
        return false;
    step.load(PGM_INSTR_INITIATE_CONFIG).wait(100000).load(PGM_INSTR_BYPASS);
    return step.ok;
}

// Returns true when there is nothing to do: no secure request, the bit already set, or a volatile
// key in a family without this step. Relies on m_key_status from the key check just before, so no
// other read may come between them.
bool PGME_JTAG_EKP_ALGORITHM::secure_step(STEPS& step, unsigned position)
{
    const bool secured_family = m_ekp_alg_family == EKP_ALG_FAMILY_LURGAN || m_ekp_alg_family == EKP_ALG_FAMILY_VEXARONV;
    // A volatile key is secured when bit 4 is clear, a non-volatile one when bit 2 is clear.
    // Status 0x0A has bit 2 clear, so the step runs and must then read 0x0E, which is 14 and gives
    // code 11.
    const bool wanted = m_volatile_key ? secured_family && !(m_key_status & 0x10) : !(m_key_status & 0x4);
    if (!m_secure_requested || !wanted)
        return true;
    const std::string& shown = m_element->get_user_display_name();
    pgme_post_message(IPGME_PERFORMING_KEY_SECURE_PROGRAM_ON_DEVICE,
                      shown.empty() ? m_element->get_device()->get_name() : shown, position + 1);
    const bool fuse_family = m_ekp_alg_family == KEY_FAMILY_FUSE;
    step.load(m_volatile_key ? PGM_INSTR_KEY_VOLATILE_SECURE : PGM_INSTR_KEY_NV_SECURE, NO_IDLE);
    if (fuse_family)
        step.pins(PINS_PROGRAMMING).wait(100000);
    step.idle(100, true);
    if (fuse_family)
    {
        // The fuse family gets two separate pulses, secure and lock, with the pins back at idle
        // and configuration restarted between them.
        step.pins(PINS_IDLE).wait(100000).load(PGM_INSTR_INITIATE_CONFIG).wait(100000);
        step.pins(PINS_PROGRAMMING).wait(100000).load(PGM_INSTR_KEY_NV_LOCK, NO_IDLE).idle(100, true);
        step.pins(PINS_IDLE).wait(100000);
    }
    // Gives a real expected value instead of -1, so a family with a check bit uses it for this
    // read: 17 goes with code 2, 14 with code 11.
    return step.ok && verify_key_state(position, 0x20, m_volatile_key ? 17 : 14, {m_volatile_key ? 2 : 11});
}

// ---- End ----

bool PGME_JTAG_EKP_ALGORITHM::end(int device_index)
{
    // Final pass over the selected devices: loads bypass and requires as many IDCODEs as there are
    // devices taking part. A failed open, lock or count makes the result false, but the cleanup
    // below still runs.
    set_active_device(device_index, static_cast<unsigned>(DEFAULT_STATE));
    bool ok = false;
    if (open_devices(m_instr_codes.data(), static_cast<unsigned>(m_instr_codes.size())))
    {
        // One lock, on the first opened device, covers this check; an empty list becomes an
        // invalid handle and is reported as such.
        HWL_OPEN* first = m_open_ids.empty() ? nullptr : m_open_ids.front();
        const int lock_error = first ? hwl_lock(first, PGME_LOCK_TIMEOUT_MS, HWL_PACK_SINGLE) : HWL_ERR_INVALID_HANDLE;
        report_hwl_error(lock_error);
        if (lock_error == 0)
        {
            STEPS step{*this, first};
            step.load(PGM_INSTR_BYPASS).idle(512);
            ok = step.ok && num_operation_devices(EKP_ALL_OPERATIONS, false, false, DEFAULT_STATE) ==
                                read_idcode(device_index, false, true);
            const int unlock_error = hwl_unlock(first);
            report_hwl_error(unlock_error);
            ok = ok && unlock_error == 0;
        }
    }
    // The fixed clock goes back whatever happened before, even when the devices did not open.
    if (m_tck_set)
        ok = release_test_clock() && ok;
    // Back to the full selection, so that a later call does not inherit the single device of this
    // one.
    set_active_device(DEFAULT_STATE, static_cast<unsigned>(DEFAULT_STATE));
    // Closing stands first in the expression, so it happens even when ok is already false.
    return close_devices(true) && ok;
}
