#include "support/offered_masks.h"

#include <algorithm>
#include <iterator>

namespace
{
constexpr unsigned NO = PGMTEST_REFUSED;
constexpr unsigned IN_PS = 1u << PGM_MODE_PASSIVE_SERIAL, IN_SOCKET = 1u << PGM_MODE_JTAG_SOCKET,
                   IN_JTAG = 1u << PGM_MODE_JTAG, IN_AS = 1u << PGM_MODE_ACTIVE_SERIAL;
constexpr unsigned EVERY_MODE = IN_PS | IN_SOCKET | IN_JTAG | IN_AS;

// A family configured over JTAG alone (the JTAG-configuration-only count): 0x1 in the JTAG mode,
// whatever the file; a passive-serial line is taken.
constexpr PGMTEST_OFFER_ROW configured(DEV_FAMILY_ENUM family, unsigned passive_serial = NO)
{
    return {family, passive_serial, NO, 0x1, 0x1, 0x1, 0x1, false, NO, IN_PS | IN_JTAG, false, IN_PS | IN_JTAG};
}
// An SDM device: the same, and its operations asked alone in the JTAG mode.
constexpr PGMTEST_OFFER_ROW sdm(DEV_FAMILY_ENUM family)
{
    return {family, NO, NO, 0x1, 0x1, 0x1, 0x1, false, NO, IN_PS | IN_JTAG, true, IN_PS | IN_JTAG};
}
// One mask in the JTAG mode whatever the file; a line taken in the modes given (one that asks the
// device for nothing too). A family whose lines are taken in no mode takes such a line in every mode.
constexpr PGMTEST_OFFER_ROW one_mask(DEV_FAMILY_ENUM family, unsigned socket, unsigned jtag, unsigned line_modes)
{
    return {family, NO, socket, jtag, jtag, jtag, jtag, false, NO, line_modes, false,
            line_modes == 0 ? EVERY_MODE : line_modes};
}

// clang-format off
constexpr PGMTEST_OFFER_ROW ROWS[] = {
    // family                passive serial, socket, JTAG, with SOF, JIC, no file, configure only, AS,
    //                       lines, SDM operations alone, lines asking the device for nothing
    {DEV_FAMILY_NONE,        NO,   NO,   NO,   NO,  NO,   NO,   false, NO,   0, false, EVERY_MODE},
    configured(DEV_FAMILY_BRAVEN), configured(DEV_FAMILY_CALDER), configured(DEV_FAMILY_VEXARON_V),
    configured(DEV_FAMILY_VEXARON_VGX), configured(DEV_FAMILY_TAMAR), configured(DEV_FAMILY_VEXARON_VE),
    configured(DEV_FAMILY_TAMAR_E), configured(DEV_FAMILY_LURGAN), configured(DEV_FAMILY_BRAVEN_L),
    configured(DEV_FAMILY_BRAVEN_LS), configured(DEV_FAMILY_GARTH), configured(DEV_FAMILY_CALDER_E),
    configured(DEV_FAMILY_ARDENT), configured(DEV_FAMILY_CORWEN, 0x1), configured(DEV_FAMILY_LISLE),
    sdm(DEV_FAMILY_TARNWELL_D), sdm(DEV_FAMILY_TARNWELL), sdm(DEV_FAMILY_OSTRAND), sdm(DEV_FAMILY_TARNWELL_E),
    sdm(DEV_FAMILY_OSTRAND_M),
    {DEV_FAMILY_KSC,         NO,   0x8F, NO,   NO,  0x8F, 0x8C, false, 0x8F, IN_SOCKET | IN_AS, false, IN_SOCKET | IN_AS},
    {DEV_FAMILY_SDMMC,       NO,   0x8F, NO,   NO,  0x8F, 0x8C, false, NO,   0, false, EVERY_MODE},
    one_mask(DEV_FAMILY_KRN1,       0x8F, 0x8F, IN_SOCKET | IN_JTAG),
    one_mask(DEV_FAMILY_KRN2,       0x8F, 0x8F, IN_SOCKET | IN_JTAG),
    one_mask(DEV_FAMILY_OSKIN,      0x8F, 0x8F, IN_SOCKET | IN_JTAG),
    one_mask(DEV_FAMILY_FLASH,      NO,   0x8F, 0),
    one_mask(DEV_FAMILY_KSC_SOCKET, 0x8F, 0x8F, 0),
    one_mask(DEV_FAMILY_KQ1_A,      0xBF, 0xBF, IN_SOCKET | IN_JTAG),
    one_mask(DEV_FAMILY_KQ1_B,      0xBF, 0xBF, IN_SOCKET | IN_JTAG),
    one_mask(DEV_FAMILY_KQ1_C,      0xBF, 0xFF, IN_SOCKET | IN_JTAG),
    one_mask(DEV_FAMILY_KQ2_A,      0x17, 0x17, IN_SOCKET | IN_JTAG),
    one_mask(DEV_FAMILY_KQ2_B,      0x17, 0x17, IN_SOCKET | IN_JTAG),
    one_mask(DEV_FAMILY_ZEB2,       NO,   0xDF, IN_SOCKET | IN_JTAG),
    one_mask(DEV_FAMILY_ZEB5,       NO,   0xDF, IN_SOCKET | IN_JTAG),
    one_mask(DEV_FAMILY_DUMMY,      NO,   0x0,  0),
    {DEV_FAMILY_ZEB10_M,     NO,   NO,   0xCF, 0x1, 0xCF, 0xCF, false, NO,   IN_PS | IN_JTAG, false, IN_PS | IN_JTAG},
    {DEV_FAMILY_ZEB10,       NO,   NO,   0xCF, 0x1, 0x1,  0xCF, true,  NO,   IN_PS | IN_JTAG, false, IN_PS | IN_JTAG},
};
// clang-format on

// The extension without its dot: compared as it is written, in its case.
std::string without_dot(std::string extension)
{
    if (!extension.empty() && extension[0] == '.')
        extension.erase(0, 1);
    return extension;
}

std::optional<unsigned> answer(unsigned mask)
{
    return mask == NO ? std::nullopt : std::optional<unsigned>(mask);
}
} // namespace

std::span<const PGMTEST_OFFER_ROW> pgmtest_offer_rows() { return ROWS; }

const PGMTEST_OFFER_ROW* pgmtest_offer_row(int family)
{
    const auto row =
        std::find_if(std::begin(ROWS), std::end(ROWS), [family](const PGMTEST_OFFER_ROW& r) { return r.family == family; });
    return row == std::end(ROWS) ? nullptr : row;
}

std::optional<unsigned> pgmtest_offered(const PGMTEST_OFFER_ROW& row, PGM_PROGRAMMING_MODE mode,
                                        const std::string& extension, bool no_file_allowed, bool configure_only)
{
    const std::string kind = without_dot(extension);
    switch (mode)
    {
    case PGM_MODE_PASSIVE_SERIAL:
        return kind == "rbf" ? std::optional<unsigned>(0x1) : answer(row.passive_serial);
    case PGM_MODE_JTAG_SOCKET:
        return answer(row.socket);
    case PGM_MODE_JTAG:
        if (configure_only && row.jtag_configure_as_sof)
            return answer(row.jtag_sof);
        if (kind == "sof")
            return answer(row.jtag_sof);
        if (kind == "jic")
            return answer(row.jtag_jic);
        if (kind.empty() && !no_file_allowed)
            return answer(row.jtag_no_file);
        return answer(row.jtag);
    case PGM_MODE_ACTIVE_SERIAL:
        return answer(row.active_serial);
    }
    return std::nullopt;
}
