// Design-security key programming over JTAG: the key-programming families, the decoding of a
// device's key-status register into a key-state code, the texts shown for those codes and whether
// a new key may go over them. Pure data and functions; the algorithm object builds on them.
#pragma once

#include <cstdint>
#include <optional>

// The key-programming families (0..5) chosen from a device family.
constexpr int EKP_ALG_FAMILY_LURGAN = 2;
constexpr int EKP_ALG_FAMILY_VEXARONV = 4;
constexpr int EKP_ALG_FAMILY_TAMPER = 5;

// Key-state codes with a meaning of their own.
constexpr int EKP_STATE_NONE = 0;
constexpr int EKP_STATE_VOLATILE_FAILED = 22;
constexpr int EKP_STATE_UNKNOWN = 23;

struct PGME_EKP_FAMILY
{
    int ekp_family;
    unsigned n_verify_bits;           // width of the key-status register
    unsigned key_rti_cycles;          // idle clocks after shifting key or fuse data
    bool volatile_from_element;       // else: family 0 is always non-volatile, family 3 always volatile
    bool always_volatile;
    bool check_bit;                   // the status register has a leading check bit
};

// The key-programming family of a device family; empty for a family it does not serve.
std::optional<PGME_EKP_FAMILY> pgme_ekp_family_of(int device_family);

// One read of the key-status register, as the algorithm asked for it.
struct PGME_EKP_STATUS_READ
{
    std::uint32_t bits;               // the status bits, cut to the register's width
    std::uint32_t ignore_mask;
    int expected;                     // -1: no expected value
    bool volatile_key;
};

struct PGME_EKP_KEY_STATE
{
    int code = EKP_STATE_UNKNOWN;
    bool fuse_programmed = false;     // family 5: status bit 4
};

// The key-state code of a status read on a key-programming family; empty for an illegal family.
std::optional<PGME_EKP_KEY_STATE> pgme_ekp_classify(int ekp_family, const PGME_EKP_STATUS_READ& read);
// The shared decoding of the newer status layouts; a value it does not know leaves current.
int pgme_ekp_decode_key_state(std::uint32_t bits, int current);

// The text shown for a key-state code ("%d" takes the device number); null for code 0.
const char* pgme_ekp_state_text(int code);
// Whether a new key may be programmed over a device in the key state.
bool pgme_ekp_state_allows(int code, bool volatile_key, int ekp_family, bool secure_requested);
