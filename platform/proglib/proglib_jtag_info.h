// PGM_JTAG_INFO: what a device record knows of its TAP: the instruction-register length, the
// IDCODEs it may answer with (each with the mask of the bits that count) and whether it may
// answer with IDCODE 0.
#pragma once

#include <cstdint>
#include <vector>

class PGM_BIT_ARRAY;

// The lengths a TAP's instruction register can have: at least two bits (IEEE 1149.1 has it capture
// 01), at most what the JTAG client serves.
constexpr unsigned PGM_IR_LENGTH_LEAST = 2;
constexpr unsigned PGM_IR_LENGTH_MOST = 32;

struct PGM_IDCODE
{
    std::uint32_t value = 0;
    std::uint32_t mask = 0xFFFFFFFF;

    bool matches(std::uint32_t idcode) const { return (idcode & mask) == (value & mask); }
};

class PGM_JTAG_INFO
{
public:
    PGM_JTAG_INFO() = default;
    // The form used for devices made up from a scan: one IDCODE with its mask. The three trailing
    // values are the USERCODE, its mask and the IDCODE-0 permission (non-zero allows it).
    PGM_JTAG_INFO(unsigned ir_length, std::uint32_t idcode, std::uint32_t mask, std::uint32_t usercode = 0,
                  std::uint32_t usercode_mask = 0, unsigned allow_idcode_zero = 0);
    PGM_JTAG_INFO(unsigned ir_length, std::vector<PGM_IDCODE> idcodes, bool allow_idcode_zero = false);

    unsigned get_ir_length() const { return m_ir_length; }
    unsigned n_idcodes() const { return static_cast<unsigned>(m_idcodes.size()); }
    // IDCODE i; an index past the list gives a zero entry.
    PGM_IDCODE idcode(unsigned i) const;
    const std::vector<PGM_IDCODE>& get_idcodes() const { return m_idcodes; }
    bool allows_idcode_zero() const { return m_allow_idcode_zero; }
    std::uint32_t get_usercode() const { return m_usercode; }

    // True when any IDCODE matches under its mask; `zero_ok` also accepts 0 from a device that may
    // answer with it.
    bool compare_idcode(std::uint32_t idcode, bool zero_ok) const;
    // The first 32 bits of a captured IDCODE register.
    bool compare_idcode(const PGM_BIT_ARRAY& captured) const;

private:
    unsigned m_ir_length = 0;
    std::vector<PGM_IDCODE> m_idcodes;
    bool m_allow_idcode_zero = false;
    std::uint32_t m_usercode = 0;
    [[maybe_unused]] std::uint32_t m_usercode_mask = 0;
};
