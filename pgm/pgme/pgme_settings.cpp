// Every setting the engine (and pgmrun beside it) reads, with what it takes and the default its
// reading call gives, registered with the settings service so that the settings file's lines are
// checked against it. docs/settings.md lists the same rows in the same order, and a test holds both
// to the calls in the sources.
#include "platform/corelib/corelib_settings.h"

#include <climits>
#include <iterator>

namespace {

using K = CFG_KIND;

// A row's kind decides which other fields it fills: NUMBER rows give an inclusive-looking pair in
// min and max, BITS rows give a mask in bits, and SWITCH and TEXT rows give neither. Defaults are
// text whatever the kind, and each has to pass its own row's limits, which is why
// pgm_uni_engine_test_device_pos, with the default "-1", has a min of -1 where the other numbers
// start at 0. A mask is the union of its terms: for user.97, 0x80 | 0x100 | 0x400 | 0x3800 |
// 0x20000 is 0x23D80, and the 0x3800 term alone covers bits 11 to 13.
constexpr CFG_SETTING ENGINE_SETTINGS[] = {
    // The chain and every family
    {.name = "PGME_ALLOW_INVALID_FAMILY", .kind = K::SWITCH, .default_value = "off"},
    {.name = "pgm_enable_zeros_programming", .kind = K::SWITCH, .default_value = "off"},
    {.name = "PGME_REVERT_OSKIN_ALGO", .kind = K::SWITCH, .default_value = "off"},
    {.name = "HALT_ON_CHIP_CC", .kind = K::SWITCH, .default_value = "off"},
    {.name = "pgm_enable_old_pfl_node_id", .kind = K::SWITCH, .default_value = "off"},
    // SRAM FPGAs and their partial reconfiguration
    {.name = "pgme_sram_max_shift_size", .kind = K::NUMBER, .min = 0, .max = INT_MAX, .default_value = "0"},
    {.name = "PGME_JTAG_PGM_EXTRA_TCK_CYCLES", .kind = K::NUMBER, .min = 0, .max = INT_MAX, .default_value = "0"},
    {.name = "PGME_JTAG_PGM_POR_DELAY", .kind = K::NUMBER, .min = 0, .max = INT_MAX, .default_value = "0"},
    {.name = "use_clkusr_during_programming", .kind = K::SWITCH, .default_value = "off"},
    {.name = "pgme_pr_double_cycle", .kind = K::SWITCH, .default_value = "off"},
    // Flash CPLDs
    {.name = "zebii_background_programming", .kind = K::SWITCH, .default_value = "off"},
    {.name = "zebii_override", .kind = K::SWITCH, .default_value = "off"},
    {.name = "PGM_PREVENT_HLD_OSKIN_ON_HLD", .kind = K::SWITCH, .default_value = "on"},
    {.name = "PGM_ENABLE_ZEB2_IO_SAG_WORKAROUND", .kind = K::SWITCH, .default_value = "on"},
    {.name = "pgme_ignore_verify_after_programming", .kind = K::SWITCH, .default_value = "off"},
    {.name = "pgme_zebii_es_stringent_verify", .kind = K::SWITCH, .default_value = "off"},
    // Enhanced configuration devices
    {.name = "PGM_ALLOW_OSKIN_POF_IN_KRNE", .kind = K::SWITCH, .default_value = "on"},
    {.name = "PGM_ALLOW_KRNE_POF_IN_OSKIN", .kind = K::SWITCH, .default_value = "off"},
    {.name = "erase_blocks", .kind = K::SWITCH, .default_value = "off"},
    {.name = "oskin_skip_bottom_boot_during_program", .kind = K::SWITCH, .default_value = "off"},
    // Flash FPGAs
    {.name = "PGM_ZEB10_POF_SPEEDMODE", .kind = K::SWITCH, .default_value = "on"},
    {.name = "PGME_ZEB10_USE_PAGE_ERASE", .kind = K::SWITCH, .default_value = "off"},
    {.name = "user.88", .kind = K::SWITCH, .default_value = "off"},
    {.name = "user.89", .kind = K::NUMBER, .min = 0, .max = INT_MAX, .default_value = "0"},
    // Serial flash loader and active serial
    {.name = "pgme_sfl_legacy_auto_detect_flow", .kind = K::SWITCH, .default_value = "off"},
    {.name = "PGM_ENHANCED_SFL_SWITCH_VERSION", .kind = K::SWITCH, .default_value = "off"},
    {.name = "PGM_SFL_POLL_STATUS", .kind = K::SWITCH, .default_value = "off"},
    {.name = "PGM_ENHANCED_SFL_POLL_STATUS", .kind = K::SWITCH, .default_value = "off"},
    {.name = "PGM_ENHANCED_SFL_SECTOR_ERASE_STATIC_WAIT", .kind = K::SWITCH, .default_value = "off"},
    {.name = "PGME_SFL_FACTORY_OPTION_ONLY", .kind = K::SWITCH, .default_value = "off"},
    {.name = "perform_enhanced_asc_bulk_erase", .kind = K::SWITCH, .default_value = "off"},
    {.name = "perform_asc_sector_erase", .kind = K::SWITCH, .default_value = "off"},
    {.name = "pgme_asc_sector_mode", .kind = K::SWITCH, .default_value = "on"},
    {.name = "PGME_ALLOW_ALL_SMALLER_FILE", .kind = K::SWITCH, .default_value = "off"},
    {.name = "PGM_QPFL_NUMONYX_SPECIAL_REG_DEBUG", .kind = K::SWITCH, .default_value = "off"},
    {.name = "PGM_KRNQ_OVERWRITE_AUTO_SETTING", .kind = K::SWITCH, .default_value = "off"},
    {.name = "PGM_KRNQ_ENABLE_FOUR_BYTE_ADDRESSING", .kind = K::SWITCH, .default_value = "off"},
    {.name = "PGM_KRNQ_OPERATE_AT_SINGLE_MODE", .kind = K::SWITCH, .default_value = "off"},
    {.name = "PGM_KRNQ_COMPATIBLE_OLD_FAMILY", .kind = K::SWITCH, .default_value = "off"},
    {.name = "PGM_KRNQ_REG_VALUE", .kind = K::NUMBER, .min = 0, .max = 0xFFFF, .default_value = "0"},
    {.name = "PGM_ASC_SST_NO_POLL", .kind = K::SWITCH, .default_value = "off"},
    {.name = "user.84", .kind = K::SWITCH, .default_value = "off"},
    // The loaders' verify and program waits (serial, CFI and quad-SPI)
    {.name = "user.83", .kind = K::SWITCH, .default_value = "off"},
    {.name = "user.86", .kind = K::SWITCH, .default_value = "off"},
    {.name = "user.87", .kind = K::NUMBER, .min = 0, .max = INT_MAX, .default_value = "0"},
    {.name = "user.97", .kind = K::BITS, .bits = 0x80 | 0x100 | 0x400 | 0x3800 | 0x20000, .default_value = "0"},
    // CFI flash loader
    {.name = "PGM_FLASH_WORD_PGM_PULSE_US", .kind = K::NUMBER, .min = 0, .max = INT_MAX, .default_value = "0"},
    {.name = "PGM_FLASH_BUFF_PGM_PULSE_US", .kind = K::NUMBER, .min = 0, .max = INT_MAX, .default_value = "0"},
    {.name = "PGM_PFL_PGM_N_RETRY", .kind = K::NUMBER, .min = 0, .max = INT_MAX, .default_value = "2"},
    {.name = "PGM_FLASH_USE_WORD_PGM_MODE", .kind = K::SWITCH, .default_value = "off"},
    {.name = "PGM_PFL_DEFAULT_MODE", .kind = K::SWITCH, .default_value = "off"},
    {.name = "PGM_PFL_OVERWRITE_PARAM_VOKRA_NSPANSION", .kind = K::SWITCH, .default_value = "off"},
    {.name = "PGM_PFL_PARAM_VOKRA_NSPANSION", .kind = K::SWITCH, .default_value = "off"},
    {.name = "PGM_PFL_OVERWRITE_PARAM_WORD_NBUFFER", .kind = K::SWITCH, .default_value = "off"},
    {.name = "PGM_PFL_PARAM_WORD_NBUFFER", .kind = K::SWITCH, .default_value = "off"},
    {.name = "PGM_PFL_FIFOSM_N_RETRY", .kind = K::NUMBER, .min = 0, .max = INT_MAX, .default_value = "2"},
    {.name = "PGM_PFL_OVERWRITE_FIFOSM_N_READ_STATUS", .kind = K::SWITCH, .default_value = "off"},
    {.name = "PGM_PFL_FIFOSM_N_READ_STATUS", .kind = K::NUMBER, .min = 0, .max = INT_MAX, .default_value = "2000"},
    {.name = "PGM_PFL_FIFOSM_N_SECOND_ATTEMPTS", .kind = K::NUMBER, .min = 0, .max = INT_MAX, .default_value = "2"},
    {.name = "PGM_PFL_FIFOSM_N_THIRD_ATTEMPTS", .kind = K::NUMBER, .min = 0, .max = INT_MAX, .default_value = "2"},
    {.name = "PGM_PFL_OVERWRITE_CFI_DEVICE_ID", .kind = K::SWITCH, .default_value = "off"},
    {.name = "PGM_PFL_CFI_DEVICE_ID", .kind = K::NUMBER, .min = 0, .max = INT_MAX, .default_value = "0"},
    {.name = "PGM_PFL_CFI_DEVICE_ID_SPANSION", .kind = K::NUMBER, .min = 0, .max = INT_MAX, .default_value = "0"},
    {.name = "PGM_IP_FORCE_USE_FAST_ZAPLINE", .kind = K::SWITCH, .default_value = "off"},
    {.name = "PGM_IP_FAST_CABLE_EXTRA_CLK", .kind = K::NUMBER, .min = 0, .max = INT_MAX, .default_value = "2"},
    {.name = "PGM_PFL_IGNORE_FLASH_DEVICE_ID_MISMATCH", .kind = K::SWITCH, .default_value = "off"},
    {.name = "PGME_PFL_EXTENSIVE_DEBUG_MSG", .kind = K::SWITCH, .default_value = "off"},
    {.name = "PGME_PFL_K27_AREA_PROGRAMMING", .kind = K::SWITCH, .default_value = "on"},
    {.name = "PGME_PFL_FLASH_SKIP_EMPTY_DATA", .kind = K::SWITCH, .default_value = "off"},
    // NAND flash loader
    {.name = "PGME_NPFL_FULL_CHIP_ERASE", .kind = K::SWITCH, .default_value = "off"},
    {.name = "user.85", .kind = K::SWITCH, .default_value = "off"},
    {.name = "PGME_NPFL_DISABLE_VERIFY_WITH_HEADER", .kind = K::SWITCH, .default_value = "on"},
    {.name = "PGME_NPFL_EXTENDED_DEBUG", .kind = K::SWITCH, .default_value = "off"},
    // Quad-SPI flash loader
    {.name = "PGM_QPFL_READ_EXTRA_ID", .kind = K::SWITCH, .default_value = "off"},
    {.name = "PGM_PFL_QSPI_MFC", .kind = K::BITS, .bits = 0x7, .default_value = "0"},
    {.name = "PGM_QPFL_NUMONYX_SPECIAL_REG_DEBUG", .kind = K::SWITCH, .default_value = "on"},
    {.name = "PGM_QPFL_BULK_ERASE", .kind = K::SWITCH, .default_value = "off"},
    {.name = "PGM_QPFL_POLL_STATUS", .kind = K::SWITCH, .default_value = "off"},
    // SDM devices
    {.name = "pgm_uni_engine_test_device_pos", .kind = K::NUMBER, .min = -1, .max = INT_MAX, .default_value = "-1"},
    {.name = "PGM_CB_BYTE_COUNT", .kind = K::NUMBER, .min = 0, .max = INT_MAX, .default_value = "0"},
    // Keys
    {.name = "PGME_DISABLE_EKP_SNOB_MODE", .kind = K::SWITCH, .default_value = "off"},
    {.name = "PGM_BKP_SAVE_PUF_DATA_AS", .kind = K::TEXT, .default_value = ""},
    {.name = "BKP_SAVE_WKEY_TO_MACHINE", .kind = K::SWITCH, .default_value = "on"},
};

// Registration is a side effect of constructing this object, which happens during static
// initialization, so no call has to be made for it. The table is constexpr and therefore complete
// before any such constructor runs, but the order against objects of other source files is not
// fixed. std::size keeps the count in step when rows are added or removed. Everything here has
// internal linkage, so no other file can refer to it: if this object file were put in a static
// library, the linker could leave it out and the settings would go unregistered without a build
// error.
const CFG_SETTINGS_REGISTRAR engine_settings_registrar(ENGINE_SETTINGS, std::size(ENGINE_SETTINGS));

} // namespace
