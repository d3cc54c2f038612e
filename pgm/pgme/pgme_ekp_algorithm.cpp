#include "pgm/pgme/pgme_ekp_algorithm.h"

#include <algorithm>
#include <iterator>
#include <span>

namespace
{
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
    std::uint32_t value;
    int code;
};

constexpr CODE_ROW k_family0[] = {{1, 1}, {8, 9}, {12, 10}, {14, 11}};
constexpr CODE_ROW k_family1[] = {{1, 1}, {10, 9}, {14, 11}};
constexpr CODE_ROW k_family2[] = {{1, 1},   {10, 9},   {14, 11},  {16, 2}, {17, 2}, {32, 16},
                                  {33, 4},  {42, 12},  {46, 14},  {48, 5}, {49, 5}};
constexpr CODE_ROW k_family3[] = {{1, 1}};
constexpr CODE_ROW k_decoded[] = {{0, 0},  {1, 1},  {10, 9}, {14, 11}, {16, 2},  {17, 2},  {32, 17}, {33, 6},
                                  {42, 13}, {46, 15}, {48, 7}, {49, 7},  {81, 3}, {113, 8}, {128, 18}};

int look_up(std::span<const CODE_ROW> table, std::uint32_t value, int current)
{
    const auto row = std::find_if(table.begin(), table.end(), [value](const CODE_ROW& r) { return r.value == value; });
    return row == table.end() ? current : row->code;
}

constexpr std::uint32_t BIT_FAMILY4_IGNORED = 1u << 8;
constexpr std::uint32_t BIT_FUSE = 1u << 4;
constexpr std::uint32_t FAMILY5_DECODE_MASK = 0x680FF;

PGME_EKP_KEY_STATE classify_tamper_family(const PGME_EKP_STATUS_READ& read)
{
    PGME_EKP_KEY_STATE state;
    state.fuse_programmed = (read.bits & BIT_FUSE) != 0;
    if (static_cast<int>(read.bits & read.ignore_mask) == read.expected)
        state.code = read.expected == 0 ? EKP_STATE_NONE : read.volatile_key ? 1 : 9;
    else if (read.expected == 0)
    {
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
    int code;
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

enum class ALLOW
{
    ALWAYS,
    VOLATILE,
    VOLATILE_UNLESS_SECURED,
};

struct ALLOW_ROW
{
    int code;
    ALLOW rule;
};
constexpr ALLOW_ROW k_allowed[] = {{0, ALLOW::ALWAYS},   {1, ALLOW::ALWAYS},   {6, ALLOW::ALWAYS},
                                   {2, ALLOW::VOLATILE}, {5, ALLOW::VOLATILE}, {7, ALLOW::VOLATILE},
                                   {4, ALLOW::VOLATILE_UNLESS_SECURED},         {16, ALLOW::VOLATILE_UNLESS_SECURED}};
} // namespace

std::optional<PGME_EKP_FAMILY> pgme_ekp_family_of(int device_family)
{
    const auto row = std::find_if(std::begin(k_families), std::end(k_families),
                                  [device_family](const FAMILY_ROW& r) { return r.device_family == device_family; });
    if (row == std::end(k_families))
        return std::nullopt;
    return row->values;
}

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
    const std::uint32_t h = read.bits & ~read.ignore_mask;
    PGME_EKP_KEY_STATE state;
    switch (ekp_family)
    {
    case 0: state.code = look_up(k_family0, h, EKP_STATE_UNKNOWN); break;
    case 1: state.code = look_up(k_family1, h, EKP_STATE_UNKNOWN); break;
    case 2: state.code = look_up(k_family2, h, EKP_STATE_UNKNOWN); break;
    case 3: state.code = look_up(k_family3, h, EKP_STATE_UNKNOWN); break;
    case 4: state.code = pgme_ekp_decode_key_state(h & ~BIT_FAMILY4_IGNORED, EKP_STATE_UNKNOWN); break;
    case EKP_ALG_FAMILY_TAMPER: return classify_tamper_family(read);
    default: return std::nullopt;
    }
    return state;
}

const char* pgme_ekp_state_text(int code)
{
    if (code == EKP_STATE_NONE)
        return nullptr;
    const auto row = std::find_if(std::begin(k_texts), std::end(k_texts), [code](const TEXT_ROW& r) { return r.code == code; });
    return row == std::end(k_texts) ? FAILED_NON_VOLATILE_TEXT : row->text;
}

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
