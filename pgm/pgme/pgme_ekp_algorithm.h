// Design-security key programming over JTAG (PGME_JTAG_EKP_ALGORITHM): programs a volatile or
// non-volatile design-security key from a key file (.ekp) into each FPGA the run asks for, then,
// when the file's device-type word asks for it, restricts the device to secured bitstreams or blows
// its tamper-protection fuse. Before a key goes in, the device's key status is read and a state
// that forbids a new key refuses the device with its text.
//
// The first half of this file is pure data and functions: the key-programming families, the
// decoding of a key-status register into a key-state code, the texts shown for those codes and
// whether a new key may go over them. No key bit is ever copied, logged or shown: the shifts take
// the key straight from the element's bitfield, which wipes it when it goes.
#pragma once

#include "pgm/pgme/pgme_jtag_algorithm.h"

#include <cstdint>
#include <optional>
#include <vector>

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

class PGME_JTAG_EKP_ALGORITHM final : public PGME_JTAG_ALGORITHM
{
public:
    PGME_JTAG_EKP_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* jtag_chain, HWL_CHAIN* hwl_chain);
    // Gives the fixed test clock back if no end stage did.
    ~PGME_JTAG_EKP_ALGORITHM();

    // The key elements (a .ekp file on a served family) that ask to program; for a single position
    // that element becomes the one worked on. True when any became active.
    bool set_active_device(int device_index, unsigned op_mask) override;
    bool reset_active_device() override;
    // Opens the device, fixes the test clock where the key needs it, locks the device, reads the key
    // status and checks the IDCODE; the device stays locked on success.
    bool init(int device_index) override;
    // Every claimed device in turn (device_index must be -1): the number programmed, 0 on a failure.
    unsigned program(int device_index) override;
    // Checks the IDCODEs, gives the fixed test clock back and closes the devices.
    bool end(int device_index) override;

    // Reads the key status of the device worked on into m_key_status and m_key_state; false when
    // the read failed (or its check bit was bad).
    bool get_ekp_status(bool load_first, std::uint32_t ignore_mask, int expected);
    int get_key_state() const { return m_key_state; }
    std::uint32_t get_key_status() const { return m_key_status; }

private:
    struct STEPS;

    bool choose_family();
    bool fix_test_clock();
    bool release_test_clock();
    bool check_identity(int device_index);
    bool refuse_unserved_operations();
    bool run_sequence(unsigned position);
    bool tamper_family_sequence(STEPS& step, unsigned position);
    bool key_family_sequence(STEPS& step, unsigned position);
    bool secure_step(STEPS& step, unsigned position);
    // The status read after a programming step: false (with the verify error when the code is
    // not the one wanted) unless the read succeeded with that code.
    bool verify_key_state(unsigned position, std::uint32_t ignore_mask, int expected, std::initializer_list<int> wanted);
    HWL_OPEN* element_handle();
    bool unlock_device(HWL_OPEN* handle, bool ok);

    PGM_CHAIN_ELEMENT* m_element = nullptr;
    std::vector<int> m_instr_codes;
    int m_ekp_alg_family = 0;
    bool m_volatile_key = true;
    std::uint32_t m_key_rti_cycles = 0;
    std::uint32_t m_n_verify_bits = 0;
    std::uint32_t m_key_status = 0x200000;
    int m_key_state = EKP_STATE_UNKNOWN;
    bool m_check_bit = false;
    bool m_fuse_programmed = false;
    bool m_tck_set = false;
    bool m_secure_requested = false;
    bool m_pins_driven = false;   // the programming pins are in their programming state
};
