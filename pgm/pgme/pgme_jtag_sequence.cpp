#include "pgm/pgme/pgme_jtag_sequence.h"

#include "pgm/pgme/pgme_frettle_algorithm.h"

#include "pgm/pgme/pgme_asc_algorithm.h"
#include "pgm/pgme/pgme_cpld_algorithm.h"
#include "pgm/pgme/pgme_ekp_algorithm.h"
#include "pgm/pgme/pgme_engine.h"
#include "pgm/pgme/pgme_hld_oskin_algorithm.h"
#include "pgm/pgme/pgme_jtag.h"
#include "pgm/pgme/pgme_npfl_algorithm.h"
#include "pgm/pgme/pgme_pfl_algorithm.h"
#include "pgm/pgme/pgme_pr_algorithm.h"
#include "pgm/pgme/pgme_kq1_algorithm.h"
#include "pgm/pgme/pgme_kq2_algorithm.h"
#include "pgm/pgme/pgme_krn1_algorithm.h"
#include "pgm/pgme/pgme_messages.h"
#include "pgm/pgme/pgme_oskin_algorithm.h"
#include "pgm/pgme/pgme_qpfl_algorithm.h"
#include "pgm/pgme/pgme_sfl_algorithm.h"
#include "pgm/pgme/pgme_sram_algorithm.h"
#include "pgm/pgme/pgme_unified_algorithm.h"
#include "platform/corelib/corelib_general.h"
#include "pgm/pgme/pgme_halden_algorithm.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_info.h"
#include "platform/proglib/proglib_messages.h"

#include <algorithm>
#include <utility>

using namespace pgme_msg;

namespace
{
constexpr unsigned ALL_OPERATIONS = 0xFFFFFFFF;

// The setting that brings back the older configuration-device algorithm (OSKIN) in place of
// HALDEN OSKIN.
constexpr const char* REVERT_OSKIN_SETTING = "PGME_REVERT_OSKIN_ALGO";

// SDM operations, by the algorithm library's numbers.
constexpr int SDM_BEFORE_SRAM[] = {19};
constexpr int SDM_BEFORE_FLASH[] = {2, 10};
constexpr int SDM_AFTER_SOFT_PROCESSOR_FLASH[] = {8};
constexpr int SDM_BEFORE_RECONFIGURATION[] = {1};
constexpr int SDM_LAST[] = {20, 6, 4, 7, 5, 9, 11, 16, 12, 13, 14, 3, 18, 15, 17};

template <class ALGORITHM>
void delete_as(PGME_ALGORITHM* object)
{
    std::default_delete<ALGORITHM>()(static_cast<ALGORITHM*>(object));
}

// The detected flash-size code in the serial flash loader's user setting.
constexpr int SFL_SIZE_CODE_MASK = 0x3800;
constexpr int SFL_SIZE_CODE_SHIFT = 11;

struct FLASH_SIZE_CODE
{
    const char* name;
    int code;
};
constexpr FLASH_SIZE_CODE k_flash_size_codes[] = {
    {"KRNS128", 1}, {"KRNQ128", 2}, {"KRNQ256", 3}, {"KRNQ512", 4}, {"N25Q512", 4}, {"KRNQ1024", 5}, {"", 0},
};

// Detection only: names the flash behind the first loader element and keeps its size code in the
// user setting. A flash without a code is the outside world's answer: the run fails with a message
// and the setting keeps what it held. The settings file is the run's only result, so a file that
// cannot be written fails the run too, saying why.
bool store_detected_flash_size(PGME_SFL_ALGORITHM& sfl, const std::vector<PGM_CHAIN_ELEMENT*>& view, int word,
                               unsigned n)
{
    int code = 0;
    if (n != 0) {
        const auto first = std::find_if(view.begin(), view.end(), pgme_is_sfl_loader);
        const unsigned position = first == view.end() ? 0 : unsigned(first - view.begin());
        unsigned silicon_id = 0, flash_id = 0;
        const std::string name = sfl.read_flash_device_name(position, &silicon_id, &flash_id);
        const auto known = std::find_if(std::begin(k_flash_size_codes), std::end(k_flash_size_codes),
                                        [&name](const FLASH_SIZE_CODE& row) { return name == row.name; });
        if (known == std::end(k_flash_size_codes)) {
            pgme_post_message(EPGME_UNSUPPORTED_FLASH_SIZE_DETECTION, name, position + 1);
            return false;
        }
        code = known->code;
    }
    pgme_debug_print(2, "%s", std::to_string(SFL_SIZE_CODE_MASK).c_str());
    cfg_set_user_ini_int_value(PGME_SFL_SETTING, (word & ~SFL_SIZE_CODE_MASK) | code << SFL_SIZE_CODE_SHIFT);
    std::string reason;
    if (cfg_write_user_ini_file(&reason))
        return true;
    pgmio_post_write_error(cfg_get_settings_file_path(), reason);
    return false;
}

std::size_t slot_index(PGME_SEQUENCE_OBJECT slot)
{
    return static_cast<std::size_t>(slot);
}
} // namespace

bool pgme_sfl_detection_only()
{
    return (cfg_get_user_ini_int_value(PGME_SFL_SETTING, 0) & PGME_SFL_DETECT_ONLY) != 0;
}

int pgme_sfl_detected_size_code()
{
    return (cfg_get_user_ini_int_value(PGME_SFL_SETTING, 0) & SFL_SIZE_CODE_MASK) >> SFL_SIZE_CODE_SHIFT;
}

std::span<const PGME_SEQUENCE_ROW> PGME_JTAG_SEQUENCE::rows()
{
    using K = PGME_SEQUENCE_KIND;
    using O = PGME_SEQUENCE_OBJECT;
    using L = PGME_SEQUENCE_LIFETIME;
    using S = PGME_JTAG_SEQUENCE;
    constexpr unsigned BOTH = PGME_SEQUENCE_BOTH;
    constexpr unsigned SOCKET = PGME_SEQUENCE_SOCKET;
    constexpr unsigned IN_SYSTEM = PGME_SEQUENCE_IN_SYSTEM;

    // clang-format off
    static const PGME_SEQUENCE_ROW table[] = {
        // SDM devices, in-socket CPLDs, SRAM FPGAs, CPLDs and configuration devices.
        {.name = "SDM start", .kind = K::OBJECT, .modes = BOTH, .object = O::SDM, .run = &S::start_sdm,
         .lifetime = L::SEQUENCE, .destroy_rank = 12},
        // In-socket product-term CPLDs; also the SDM's configuration (operation 0).
        {.name = "KQ2", .kind = K::OBJECT, .modes = BOTH, .object = O::KQ2, .run = &S::run_kq2,
         .lifetime = L::SEQUENCE, .destroy_rank = 11},
        {.name = "chain refresh", .kind = K::CHAIN_REFRESH, .modes = BOTH, .object = O::NONE, .run = &S::refresh_chain},
        {.name = "SDM operation 19", .kind = K::SDM_OPERATIONS, .modes = BOTH, .object = O::SDM, .run = &S::run_sdm_operations,
         .operations = SDM_BEFORE_SRAM},
        {.name = "SRAM", .kind = K::OBJECT, .modes = BOTH, .object = O::SRAM, .run = &S::run_sram,
         .close_rank = 1, .lifetime = L::SEQUENCE, .destroy_rank = 10},
        {.name = "KQ1", .kind = K::INLINE_WALK, .modes = BOTH, .object = O::KQ1, .run = &S::walk_kq1,
         .close_rank = 2, .close = &S::release_kq1, .lifetime = L::SEQUENCE, .destroy_rank = 9},
        {.name = "ZEBII", .kind = K::OBJECT, .modes = BOTH, .object = O::ZEBII, .run = &S::run_zebii,
         .close_rank = 4, .close = &S::release_zebii, .lifetime = L::SEQUENCE, .destroy_rank = 8},
        {.name = "CPLD", .kind = K::OBJECT, .modes = BOTH, .object = O::CPLD, .run = &S::run_cpld,
         .close_rank = 3, .close = &S::release_cpld, .lifetime = L::SEQUENCE, .destroy_rank = 7},
        {.name = "KRN1", .kind = K::OBJECT, .modes = BOTH, .object = O::KRN1, .run = &S::run_krn1,
         .close_rank = 7, .lifetime = L::SEQUENCE, .destroy_rank = 6},
        // OSKIN and the active-serial algorithm are built only where they count devices: an object
        // that takes no count and runs no stage leaves no trace.
        {.name = "OSKIN", .kind = K::SETTING_CHOICE, .modes = BOTH, .object = O::OSKIN, .run = &S::run_oskin,
         .close_rank = 5, .close = &S::release_oskin, .lifetime = L::SEQUENCE, .destroy_rank = 5, .setting = REVERT_OSKIN_SETTING, .setting_on = true},
        {.name = "ASC", .kind = K::OBJECT, .modes = SOCKET, .object = O::ASC,
         .run = &S::run_active_serial, .close_rank = 6, .close = &S::release_active_serial,
         .lifetime = L::SEQUENCE, .destroy_rank = 4},
        {.name = "SRAM end", .kind = K::END_STAGE, .modes = BOTH, .object = O::SRAM, .run = &S::end_sram},
        {.name = "KQ1 end", .kind = K::END_STAGE, .modes = BOTH, .object = O::KQ1, .run = &S::end_object},
        {.name = "ZEBII end", .kind = K::END_STAGE, .modes = BOTH, .object = O::ZEBII, .run = &S::end_object},
        {.name = "CPLD end", .kind = K::END_STAGE, .modes = BOTH, .object = O::CPLD, .run = &S::end_object},
        {.name = "OSKIN end", .kind = K::END_STAGE, .modes = BOTH, .object = O::OSKIN, .run = &S::end_object,
         .setting = REVERT_OSKIN_SETTING, .setting_on = true},
        {.name = "ASC end", .kind = K::END_STAGE, .modes = SOCKET, .object = O::ASC, .run = &S::end_active_serial},
        {.name = "KRN1 finish", .kind = K::END_STAGE, .modes = BOTH, .object = O::KRN1, .run = &S::finish_krn1},
        {.name = "FRETTLE keys", .kind = K::PASS, .modes = BOTH, .object = O::FRETTLE_KEYS, .run = &S::run_frettle_keys,
         .lifetime = L::SEQUENCE, .destroy_rank = 3},
        {.name = "FRETTLE", .kind = K::PASS, .modes = BOTH, .object = O::FRETTLE, .run = &S::run_frettle,
         .lifetime = L::SEQUENCE, .destroy_rank = 2},
        {.name = "HALDEN OSKIN", .kind = K::SETTING_CHOICE, .modes = BOTH, .object = O::NONE, .run = &S::run_hld_oskin,
         .setting = REVERT_OSKIN_SETTING, .setting_on = false},

        // Flash loaders and partial reconfiguration (in system only), keys, the remaining SDM
        // operations and the end of the run.
        {.name = "SDM operations 2, 10", .kind = K::SDM_OPERATIONS, .modes = IN_SYSTEM, .object = O::SDM,
         .run = &S::run_sdm_operations, .operations = SDM_BEFORE_FLASH},
        {.name = "soft-processor flash", .kind = K::CHAIN_WALK, .modes = IN_SYSTEM, .object = O::NONE,
         .run = &S::walk_soft_processor_flash},
        {.name = "SDM operation 8", .kind = K::SDM_OPERATIONS, .modes = IN_SYSTEM, .object = O::SDM, .run = &S::run_sdm_operations,
         .operations = SDM_AFTER_SOFT_PROCESSOR_FLASH},
        {.name = "SFL", .kind = K::OBJECT, .modes = IN_SYSTEM, .object = O::SFL, .run = &S::run_serial_flash_loader,
         .lifetime = L::FLASH_LOADERS, .destroy_rank = 5},
        {.name = "QPFL", .kind = K::PER_INDEX, .modes = IN_SYSTEM, .object = O::QPFL, .run = &S::run_quad_spi,
         .lifetime = L::FLASH_LOADERS, .destroy_rank = 4},
        {.name = "NPFL", .kind = K::PER_DEVICE_OR_SELF, .modes = IN_SYSTEM, .object = O::NPFL, .run = &S::run_nand,
         .lifetime = L::FLASH_LOADERS, .destroy_rank = 3},
        {.name = "PFL", .kind = K::PER_DEVICE, .modes = IN_SYSTEM, .object = O::PFL, .run = &S::run_pfl,
         .lifetime = L::FLASH_LOADERS, .destroy_rank = 2},
        {.name = "SDM operation 1", .kind = K::SDM_OPERATIONS, .modes = IN_SYSTEM, .object = O::SDM, .run = &S::run_sdm_operations,
         .operations = SDM_BEFORE_RECONFIGURATION},
        {.name = "PR", .kind = K::PER_DEVICE, .modes = IN_SYSTEM, .object = O::PR, .run = &S::run_pr,
         .lifetime = L::FLASH_LOADERS, .destroy_rank = 1},
        {.name = "flash loaders released", .kind = K::RELEASE, .modes = IN_SYSTEM, .object = O::NONE,
         .run = &S::release, .lifetime = L::FLASH_LOADERS},
        {.name = "EKP", .kind = K::OBJECT, .modes = BOTH, .object = O::EKP, .run = &S::run_ekp,
         .close_rank = 8, .lifetime = L::SEQUENCE, .destroy_rank = 1},
        {.name = "SDM operations 20 to 17", .kind = K::SDM_OPERATIONS, .modes = BOTH, .object = O::SDM, .run = &S::run_sdm_operations,
         .operations = SDM_LAST},
        {.name = "SDM elements removed", .kind = K::END_STAGE, .modes = BOTH, .object = O::SDM, .run = &S::remove_sdm_elements},
        {.name = "close on failure", .kind = K::CLOSE_ON_FAILURE, .modes = BOTH, .object = O::NONE,
         .run = &S::close_on_failure},
        {.name = "summary", .kind = K::SUMMARY, .modes = BOTH, .object = O::NONE, .run = &S::post_summary},
        {.name = "objects released", .kind = K::RELEASE, .modes = BOTH, .object = O::NONE, .run = &S::release,
         .lifetime = L::SEQUENCE},
    };
    // clang-format on
    return table;
}

namespace
{
// The rows that build an object, selected by rank_of (a rank above 0), in rank order.
template <class RANK>
std::vector<const PGME_SEQUENCE_ROW*> rows_by_rank(RANK rank_of)
{
    std::vector<const PGME_SEQUENCE_ROW*> ranked;
    for (const PGME_SEQUENCE_ROW& row : PGME_JTAG_SEQUENCE::rows())
    {
        const bool builds_object = row.kind != PGME_SEQUENCE_KIND::END_STAGE &&
                                   row.kind != PGME_SEQUENCE_KIND::SDM_OPERATIONS &&
                                   row.object != PGME_SEQUENCE_OBJECT::NONE;
        if (builds_object && rank_of(row) > 0)
            ranked.push_back(&row);
    }
    std::stable_sort(ranked.begin(), ranked.end(),
                     [&](const PGME_SEQUENCE_ROW* a, const PGME_SEQUENCE_ROW* b) { return rank_of(*a) < rank_of(*b); });
    return ranked;
}

std::vector<std::string> names_of(const std::vector<const PGME_SEQUENCE_ROW*>& rows)
{
    std::vector<std::string> names;
    for (const PGME_SEQUENCE_ROW* row : rows)
        names.emplace_back(row->name);
    return names;
}
} // namespace

std::vector<const PGME_SEQUENCE_ROW*> PGME_JTAG_SEQUENCE::closing_rows()
{
    return rows_by_rank([](const PGME_SEQUENCE_ROW& row) { return row.close_rank; });
}

std::vector<const PGME_SEQUENCE_ROW*> PGME_JTAG_SEQUENCE::destroyed_rows(PGME_SEQUENCE_LIFETIME lifetime)
{
    return rows_by_rank(
        [lifetime](const PGME_SEQUENCE_ROW& row) { return row.lifetime == lifetime ? row.destroy_rank : 0; });
}

std::vector<std::string> PGME_JTAG_SEQUENCE::close_order()
{
    return names_of(closing_rows());
}

std::vector<std::string> PGME_JTAG_SEQUENCE::destruction_order(PGME_SEQUENCE_LIFETIME lifetime)
{
    return names_of(destroyed_rows(lifetime));
}

PGME_JTAG_SEQUENCE::PGME_JTAG_SEQUENCE(PGME_PROGRAMMER& programmer, PGM_PROGRAMMING_MODE mode,
                                       std::vector<PGM_CHAIN_ELEMENT*>& chain,
                                       std::unique_ptr<PGME_JTAG_CHAIN>& jtag_chain, bool two_pass,
                                       unsigned long* status)
    : m_programmer(programmer), m_mode(mode), m_chain(chain), m_jtag_chain(jtag_chain),
      m_cable_chain(programmer.get_chain_id()), m_two_pass(two_pass), m_status(status)
{
}

PGME_JTAG_SEQUENCE::~PGME_JTAG_SEQUENCE()
{
    release(PGME_SEQUENCE_LIFETIME::FLASH_LOADERS);
    release(PGME_SEQUENCE_LIFETIME::SEQUENCE);
}

bool PGME_JTAG_SEQUENCE::run()
{
    for (const PGME_SEQUENCE_ROW& row : rows())
        if (row.run && row_applies(row))
            (this->*row.run)(row);
    return m_result;
}

bool PGME_JTAG_SEQUENCE::row_applies(const PGME_SEQUENCE_ROW& row) const
{
    if ((row.modes & (1u << m_mode)) == 0)
        return false;
    return !row.setting || cfg_is_on(row.setting, false) == row.setting_on;
}

template <class ALGORITHM, class... ARGS>
ALGORITHM& PGME_JTAG_SEQUENCE::build(const PGME_SEQUENCE_ROW& row, ARGS&&... args)
{
    auto* algorithm = new ALGORITHM(std::forward<ARGS>(args)...);
    m_objects[slot_index(row.object)] = HELD(algorithm, PGME_SEQUENCE_DELETER{&delete_as<ALGORITHM>});
    return *algorithm;
}

template <class ALGORITHM>
ALGORITHM* PGME_JTAG_SEQUENCE::object_of(const PGME_SEQUENCE_ROW& row) const
{
    return static_cast<ALGORITHM*>(m_objects[slot_index(row.object)].get());
}

namespace
{
// What a stage behind the gate of op_mask does: the erase stage serves the devices asked to
// program too, and erases.
unsigned stage_work(unsigned op_mask)
{
    return op_mask == PGM_OP_ERASE_STAGE ? unsigned(PGM_OP_ERASE) : op_mask;
}
} // namespace

void PGME_JTAG_SEQUENCE::record(PGME_ALGORITHM& algorithm, unsigned op_mask)
{
    if (m_ok)
        algorithm.record_stage(op_mask, stage_work(op_mask), PGME_STAGE_ON::DEVICE);
}

void PGME_JTAG_SEQUENCE::record_flash(PGME_ALGORITHM& algorithm, unsigned op_mask,
                                      const std::vector<PGM_CHAIN_ELEMENT*>& claimed)
{
    if (m_ok)
        algorithm.record_stage(claimed, stage_work(op_mask), PGME_STAGE_ON::FLASH);
}

unsigned PGME_JTAG_SEQUENCE::gate(PGME_ALGORITHM& algorithm, unsigned op_mask)
{
    // The count is always taken: it also tells the programmer that a device is served.
    const unsigned n = algorithm.num_operation_devices(op_mask, false, false, DEFAULT_STATE);
    return m_ok ? n : 0;
}

// ---- SDM devices, through the algorithm library ----

void PGME_JTAG_SEQUENCE::start_sdm(const PGME_SEQUENCE_ROW& row)
{
    auto& sdm = build<PGME_UNIFIED_ALGORITHM>(row, &m_programmer, &m_chain, m_cable_chain);
    if (!sdm.init(DEFAULT_STATE))
    {
        m_ok = false;
        return;
    }
    // The SDM devices' configuration (operation 0) follows the in-socket CPLDs' block.
}

// ---- Product-term CPLDs in a socket ----

void PGME_JTAG_SEQUENCE::run_kq2(const PGME_SEQUENCE_ROW& row)
{
    auto& kq2 = build<PGME_KQ2_ALGORITHM>(row, &m_programmer, m_jtag_chain.get(), m_cable_chain);
    // The count is taken even after a failed SDM start: it tells the programmer the device is served.
    const unsigned n = kq2.num_operation_devices(ALL_OPERATIONS, false, false, DEFAULT_STATE);
    if (!m_ok)
        return;
    if (n != 0)
        m_ok = m_mode == PGM_MODE_JTAG ? kq2.exam_with_jam() : run_kq2_in_socket(kq2);
    // In a socket every stage the flags ask for ran (the passes over JTAG record what they played).
    if (m_ok && n != 0 && m_mode != PGM_MODE_JTAG)
        kq2.record_stage(ALL_OPERATIONS, PGM_OP_ERASE | PGM_OP_BLANK_CHECK | PGM_OP_PROGRAM | PGM_OP_VERIFY | PGM_OP_SECURE,
                         PGME_STAGE_ON::DEVICE);
    auto* sdm = static_cast<PGME_UNIFIED_ALGORITHM*>(m_objects[slot_index(PGME_SEQUENCE_OBJECT::SDM)].get());
    if (m_ok && sdm)
        m_ok = sdm->program(PGMALGO_ENGINE_CONFIG, &m_chain_changed, DEFAULT_STATE);
}

bool PGME_JTAG_SEQUENCE::run_kq2_in_socket(PGME_KQ2_ALGORITHM& kq2)
{
    constexpr unsigned FLAG_ERASE = 4, FLAG_BLANK_CHECK = 6;
    constexpr std::uint32_t ERASE_MODE = 0x80000;
    bool ok = kq2.init();
    if (ok && kq2.first_flags().get(FLAG_ERASE))
    {
        const PGM_CHAIN_ELEMENT* element = kq2.device_chain()->front();
        const PGMIO_PCF_FILE_INFO* entry = element->get_pcf_info()->get_current_entry();
        const bool erase_mode = entry && (entry->get_pcf_parameters() & ERASE_MODE);
        ok = kq2.set_timing(true, kq2.tprogram_ms(), std::min(kq2.vcc_mv(), 4750u), 2000, std::min(kq2.vpp_mv(), 12500u), 0);
        // No erase pulse without the supplies it needs.
        if (ok)
        {
            pgme_debug_print(2, "%s", "Standard Bulk Erase...");
            ok = kq2.bulk_erase(kq2.terase_ms(), erase_mode ? 0 : 2) && kq2.flush() && kq2.delay(1000);
        }
    }
    if (ok && kq2.first_flags().get(FLAG_BLANK_CHECK))
    {
        kq2.set_percent_complete(0);
        pgme_post_message(IPGME_PERFORMING_BLANK_CHECK_ON_DEVICE, 1);
        ok = kq2.read_and_compare(false);
        if (!ok)
            pgme_post_message(EPGME_DEVICE_BLANK_CHECK_ERROR, 1);
    }
    ok = ok && kq2.program() && kq2.verify() && kq2.secure();
    // Whatever happened: the adapter ended and switched on again, the hardware given back.
    kq2.end_adapter();
    kq2.release_hardware();
    return ok;
}

void PGME_JTAG_SEQUENCE::run_sdm_operations(const PGME_SEQUENCE_ROW& row)
{
    auto* sdm = object_of<PGME_UNIFIED_ALGORITHM>(row);
    for (const int operation : row.operations)
    {
        if (!m_ok || !sdm)
            return;
        m_ok = sdm->program(static_cast<PGMALGO_ENGINE_TYPE>(operation), nullptr, DEFAULT_STATE);
    }
}

void PGME_JTAG_SEQUENCE::remove_sdm_elements(const PGME_SEQUENCE_ROW& row)
{
    auto* sdm = object_of<PGME_UNIFIED_ALGORITHM>(row);
    if (!sdm)
        return;
    sdm->remove_pgmalgo_elements();
    // Elements created for devices that appeared go to the caller with the chain when the caller
    // takes the chain back (the programming-done callback); otherwise the SDM object frees them.
    if (m_programmer.get_programming_done_device_chain_callback())
        sdm->release_inserted_elements();
}

// ---- Flash FPGAs ----

void PGME_JTAG_SEQUENCE::run_frettle_keys(const PGME_SEQUENCE_ROW& row)
{
    auto& keys = build<PGME_FRETTLE_ALGORITHM>(row, &m_programmer, &m_chain, m_cable_chain,
                                                int(m_programmer.get_hwl_pid()), true);
    if (gate(keys, ALL_OPERATIONS) == 0)
        return;
    // A start that fails after ISP entry leaves ISP before the end; program_ekp leaves it itself.
    bool ok = keys.init(DEFAULT_STATE);
    if (ok)
        ok = keys.program_ekp(DEFAULT_STATE);
    else
        keys.finish_isp(false, DEFAULT_STATE);
    keys.end(DEFAULT_STATE);
    m_ok = ok;
    record(keys, PGM_OP_PROGRAM);
}

void PGME_JTAG_SEQUENCE::run_frettle(const PGME_SEQUENCE_ROW& row)
{
    // Speed mode starts a private run on the same cable, found by its identifier.
    auto& zeb = build<PGME_FRETTLE_ALGORITHM>(row, &m_programmer, &m_chain, m_cable_chain,
                                               int(m_programmer.get_hwl_hardware_id()), false);
    if (gate(zeb, ALL_OPERATIONS) == 0)
        return;
    bool ok = zeb.init(DEFAULT_STATE);
    if (ok)
    {
        zeb.check_block_operations();
        // Speed mode finishes the devices itself; the object's end runs when it is destroyed.
        if (zeb.check_speedmode())
        {
            m_ok = zeb.realtime_isp(DEFAULT_STATE);
            for (const unsigned stage : {unsigned(PGM_OP_ERASE_STAGE), unsigned(PGM_OP_PROGRAM), unsigned(PGM_OP_VERIFY)})
                record(zeb, stage);
            return;
        }
        struct STAGE
        {
            unsigned op_bits, first, last;
            bool (*run)(PGME_FRETTLE_ALGORITHM&);
        };
        static constexpr STAGE stages[] = {
            {0x81, 0, 5, [](PGME_FRETTLE_ALGORITHM& a) { return a.erase(DEFAULT_STATE); }},
            {0x04, 0, 5, [](PGME_FRETTLE_ALGORITHM& a) { return a.blank_check(DEFAULT_STATE) != 0; }},
            {0x01, 1, 5, [](PGME_FRETTLE_ALGORITHM& a) { return a.program(DEFAULT_STATE, 1, 5); }},
            {0x03, 0, 5, [](PGME_FRETTLE_ALGORITHM& a) { return a.verify(DEFAULT_STATE, 15); }},
            {0x01, 0, 0, [](PGME_FRETTLE_ALGORITHM& a) { return a.program(DEFAULT_STATE, 0, 0); }},
        };
        // What each stage did is recorded once the stages and the ISP exit all went through.
        unsigned done = 0;
        for (const STAGE& stage : stages)
            if (ok && zeb.block_op_requested(stage.op_bits, DEFAULT_STATE, stage.first, stage.last))
            {
                ok = stage.run(zeb);
                done |= stage.op_bits == 0x03 ? unsigned(PGM_OP_VERIFY) : stage_work(stage.op_bits);
            }
        if (ok && zeb.block_op_requested(0x08, DEFAULT_STATE, 0, 5))
        {
            const unsigned index = zeb.exam(DEFAULT_STATE);
            if (index == unsigned(-1))
                ok = false;
            else
            {
                if (index >= zeb.device_chain()->size())
                    MSG_INTERNAL_ERROR::report("device_index < UINT(this->device_chain().size())", "PGME",
                                               "pgm/pgme/pgme_jtag_sequence", __LINE__);
                // The examined device leaves ISP; the others leave it (and their clamp) below, with
                // the check words of an ICB programmed in this run.
                ok = zeb.exit_isp(int(index));
                done |= PGM_OP_EXAMINE;
            }
        }
        m_ok = zeb.finish_isp(ok, DEFAULT_STATE);
        for (unsigned bit = 1; bit <= PGM_OP_ERASE; bit <<= 1)
            if (done & bit)
                record(zeb, bit == PGM_OP_ERASE ? unsigned(PGM_OP_ERASE_STAGE) : bit);
    }
    else
        m_ok = zeb.finish_isp(ok, DEFAULT_STATE);
    zeb.end(DEFAULT_STATE);
}

// ---- JTAG SRAM configuration ----

void PGME_JTAG_SEQUENCE::run_sram(const PGME_SEQUENCE_ROW& row)
{
    auto& sram = build<PGME_JTAG_SRAM_ALGORITHM>(row, &m_programmer, m_jtag_chain.get(), m_cable_chain);
    const unsigned n = gate(sram, ALL_OPERATIONS);
    if (n == 0)
        return;

    m_ok = sram.init_instructions();
    if (m_ok)
    {
        // A device that needs its internal oscillator bypassed gets it before anything is shifted:
        // its devices are closed, bypassed and opened again.
        for (PGM_CHAIN_ELEMENT* element : *sram.device_chain())
        {
            if (!sram.set_active_device(static_cast<int>(element->get_position()), ALL_OPERATIONS) ||
                !sram.needs_special_treatment(element, PGMDEV_TREAT_INTOSC_BYPASS))
                continue;
            m_ok = sram.release_opened_devices() && sram.intosc_bypass(false) && sram.init_instructions();
            break;
        }
        sram.reset_active_device();
    }
    if (!m_ok)
        return;

    sram.set_two_pass(m_two_pass);
    unsigned status_word = m_status ? static_cast<unsigned>(*m_status) : 0;
    m_ok = sram.program(DEFAULT_STATE, m_status ? &status_word : nullptr) == n;
    if (m_status)
        *m_status = status_word;
}

void PGME_JTAG_SEQUENCE::end_sram(const PGME_SEQUENCE_ROW& row)
{
    auto* sram = object_of<PGME_JTAG_SRAM_ALGORITHM>(row);
    if (!sram)
        return;
    if (const unsigned n = gate(*sram, ALL_OPERATIONS))
    {
        m_ok = sram->end(DEFAULT_STATE);
        if (!m_ok)
            return;
        for (PGM_CHAIN_ELEMENT* element : *sram->device_chain())
            if (sram->is_operation_device(element, ALL_OPERATIONS, false, false))
                m_programmer.record_of(element).configured = true;
        sram->record_stage(ALL_OPERATIONS, PGM_OP_PROGRAM, PGME_STAGE_ON::DEVICE);
        pgme_post_message(IPGME_CONFIGURATION_SUCCEEDED, n);
    }
}

// ---- Product-term CPLDs in system ----

void PGME_JTAG_SEQUENCE::walk_kq1(const PGME_SEQUENCE_ROW& row)
{
    auto& kq1 = build<PGME_KQ1_ALGORITHM>(row, &m_programmer, m_jtag_chain.get(), m_cable_chain);
    if (gate(kq1, ALL_OPERATIONS) == 0)
        return;
    const bool keep_open = (m_programmer.get_hwl_features() & HWL_FEATURE_HIGH_SPEED) != 0;
    for (PGM_CHAIN_ELEMENT* element : m_chain)
    {
        if (!m_ok)
            return;
        // A secure-only request with a file is verified first (later algorithms see the mask too).
        unsigned mask = element->get_operation_mask();
        if (!element->get_path().text().empty() && mask == PGM_OP_SECURE)
        {
            mask |= PGM_OP_VERIFY;
            element->set_operation_mask(mask);
        }
        const unsigned family = pgme_user_family(element->get_device());
        if (mask == 0 || (family != DEV_FAMILY_KQ1_A && family != DEV_FAMILY_KQ1_B && family != DEV_FAMILY_KQ1_C))
            continue;
        const int position = static_cast<int>(element->get_position());
        m_ok = kq1.init(position) && kq1.read_silicon_id(position) == 1;
        if (m_ok && (mask & PGM_OP_ERASE_STAGE))
            m_ok = kq1.erase(position);
        using STAGE = unsigned (PGME_KQ1_ALGORITHM::*)(int);
        const std::pair<unsigned, STAGE> stages[] = {{PGM_OP_BLANK_CHECK, &PGME_KQ1_ALGORITHM::blank_check},
                                                     {PGM_OP_PROGRAM, &PGME_KQ1_ALGORITHM::program},
                                                     {PGM_OP_EXAMINE, &PGME_KQ1_ALGORITHM::exam}};
        const auto done = [&](unsigned bits) {
            if (m_ok)
                m_programmer.record_stage(*element, bits, PGME_STAGE_ON::DEVICE);
        };
        if (m_ok && (mask & PGM_OP_ERASE_STAGE))
            done(PGM_OP_ERASE);
        for (const auto& [bit, stage] : stages)
            if (m_ok && (mask & bit))
            {
                m_ok = (kq1.*stage)(position) == 1;
                done(bit);
            }
        if (m_ok && (mask & PGM_OP_VERIFY))
        {
            m_ok = (mask & ~(PGM_OP_VERIFY | PGM_OP_SECURE)) != 0 ? kq1.program_verify(position)
                                                                  : kq1.verify(position) == 1;
            done(PGM_OP_VERIFY);
        }
        if (m_ok && (mask & PGM_OP_SECURE))
        {
            m_ok = kq1.secure(position) == 1;
            done(PGM_OP_SECURE);
        }
        if (!keep_open)
        {
            kq1.set_active_device(position, ALL_OPERATIONS);
            kq1.close_devices(true);
        }
    }
}

// ---- Flash CPLDs ----

void PGME_JTAG_SEQUENCE::run_zebii(const PGME_SEQUENCE_ROW& row)
{
    auto& zebii = build<PGME_ZEBII_ALGORITHM>(row, &m_programmer, m_jtag_chain.get(), m_cable_chain, false);
    if (gate(zebii, ALL_OPERATIONS) == 0)
        return;
    m_ok = zebii.init(DEFAULT_STATE);
    if (gate(zebii, PGM_OP_ERASE_STAGE) != 0)
    {
        m_ok = zebii.erase(DEFAULT_STATE);
        record(zebii, PGM_OP_ERASE_STAGE);
    }
    using STAGE = unsigned (PGME_ZEBII_ALGORITHM::*)(int);
    const std::pair<unsigned, STAGE> stages[] = {{PGM_OP_EXAMINE, &PGME_ZEBII_ALGORITHM::exam},
                                                 {PGM_OP_BLANK_CHECK, &PGME_ZEBII_ALGORITHM::blank_check},
                                                 {PGM_OP_PROGRAM, &PGME_ZEBII_ALGORITHM::program}};
    for (const auto& [mask, stage] : stages)
        if (const unsigned n = gate(zebii, mask))
        {
            m_ok = (zebii.*stage)(DEFAULT_STATE) == n;
            record(zebii, mask);
        }
    if (const unsigned v = gate(zebii, PGM_OP_PROGRAM | PGM_OP_VERIFY))
    {
        m_ok = cfg_is_on("pgme_zebii_es_stringent_verify", false) ? verify_zebii_stringent(zebii)
                                                                  : zebii.verify(DEFAULT_STATE, PGME_ZEBII_ALGORITHM::READ_NORMAL) == v;
        record(zebii, PGM_OP_VERIFY);
    }
    if (const unsigned n = gate(zebii, PGM_OP_SECURE))
    {
        m_ok = zebii.secure(DEFAULT_STATE) == n;
        record(zebii, PGM_OP_SECURE);
    }
}

bool PGME_JTAG_SEQUENCE::verify_zebii_stringent(PGME_ZEBII_ALGORITHM& zebii)
{
    for (PGM_CHAIN_ELEMENT* element : m_chain)
    {
        const int position = static_cast<int>(element->get_position());
        if (zebii.num_operation_devices(PGM_OP_PROGRAM | PGM_OP_VERIFY, false, false, position) == 0)
            continue;
        const bool verify_only = element->get_operation_mask() == PGM_OP_VERIFY &&
                                 element->get_child_operation_mask(0) == PGM_OP_VERIFY;
        const PGMIO_BITFIELD* bitfield = element->get_bitfield();
        // Parts the margin reads do not serve still get the verify they asked for.
        if (!bitfield || !bitfield->is_zebii_automotive() || verify_only)
        {
            if (zebii.verify(position, PGME_ZEBII_ALGORITHM::READ_NORMAL) != 1)
                return false;
            continue;
        }
        pgme_debug_print(2, "%s", "Performing stringent margin verify on ZEBII automotive grade device");
        if (zebii.verify(position, PGME_ZEBII_ALGORITHM::READ_HIGH_MARGIN) != 1 ||
            zebii.verify(position, PGME_ZEBII_ALGORITHM::READ_LOW_MARGIN) != 1)
            return false;
    }
    return true;
}

// ---- Active serial (mode 1) ----

void PGME_JTAG_SEQUENCE::run_active_serial(const PGME_SEQUENCE_ROW& row)
{
    auto& asc = build<PGME_ASC_ALGORITHM>(row, &m_programmer, &m_chain, m_cable_chain);
    if (gate(asc, ALL_OPERATIONS) == 0)
        return;
    m_ok = asc.init() && asc.run_stages(false);
    record(asc, PGM_OP_ALL_BASIC);
}

void PGME_JTAG_SEQUENCE::end_active_serial(const PGME_SEQUENCE_ROW& row)
{
    auto* asc = object_of<PGME_ASC_ALGORITHM>(row);
    if (asc && gate(*asc, ALL_OPERATIONS) != 0)
        m_ok = asc->end();
}

// ---- CPLDs and configuration devices ----

void PGME_JTAG_SEQUENCE::run_standard_stages(PGME_ALGORITHM& algorithm, std::span<const unsigned> stage_masks)
{
    m_ok = algorithm.init(DEFAULT_STATE);
    for (const unsigned mask : stage_masks)
    {
        const unsigned n = gate(algorithm, mask);
        if (n == 0)
            continue;
        switch (mask)
        {
        case PGM_OP_ERASE_STAGE: m_ok = algorithm.erase(DEFAULT_STATE); break;
        case PGM_OP_EXAMINE: m_ok = algorithm.exam(DEFAULT_STATE) == n; break;
        case PGM_OP_BLANK_CHECK: m_ok = algorithm.blank_check(DEFAULT_STATE) == n; break;
        case PGM_OP_PROGRAM: m_ok = algorithm.program(DEFAULT_STATE) == n; break;
        default: m_ok = algorithm.verify(DEFAULT_STATE) == n; break;
        }
        record(algorithm, mask);
    }
}

void PGME_JTAG_SEQUENCE::run_cpld(const PGME_SEQUENCE_ROW& row)
{
    static constexpr unsigned stages[] = {PGM_OP_ERASE_STAGE, PGM_OP_EXAMINE, PGM_OP_BLANK_CHECK, PGM_OP_PROGRAM,
                                          PGM_OP_VERIFY};
    auto& cpld = build<PGME_CPLD_ALGORITHM>(row, &m_programmer, m_jtag_chain.get(), m_cable_chain, false);
    if (gate(cpld, ALL_OPERATIONS) != 0)
        run_standard_stages(cpld, stages);
}

// KRN1 in a socket: a KRN2 found there is refused before anything of KRN1 runs.
void PGME_JTAG_SEQUENCE::run_krn1(const PGME_SEQUENCE_ROW& row)
{
    auto& krn1 = build<PGME_KRN1_ALGORITHM>(row, &m_programmer, &m_chain, m_cable_chain);
    m_krn2_in_socket = false;
    if (gate(krn1, ALL_OPERATIONS) == 0)
        return;
    m_krn2_in_socket = krn1.probe_krn2();
    if (m_krn2_in_socket)
    {
        pgme_post_message(EPGME_UNSUPPORTED_COMPATIBILTY_MODE, "KRN1", "KRN2");
        m_ok = false;
        return;
    }
    m_ok = krn1.init(DEFAULT_STATE);
    using STAGE = unsigned (PGME_KRN1_ALGORITHM::*)(int);
    const std::pair<unsigned, STAGE> stages[] = {{PGM_OP_EXAMINE, &PGME_KRN1_ALGORITHM::exam},
                                                 {PGM_OP_BLANK_CHECK, &PGME_KRN1_ALGORITHM::blank_check},
                                                 {PGM_OP_PROGRAM, &PGME_KRN1_ALGORITHM::program},
                                                 {PGM_OP_VERIFY, &PGME_KRN1_ALGORITHM::verify}};
    for (const auto& [mask, stage] : stages)
        if (const unsigned n = gate(krn1, mask))
        {
            m_ok = (krn1.*stage)(DEFAULT_STATE) == n;
            record(krn1, mask);
        }
}

void PGME_JTAG_SEQUENCE::finish_krn1(const PGME_SEQUENCE_ROW& row)
{
    // A failed run gives the KRN1 hardware back when the failure closes the objects.
    auto* krn1 = object_of<PGME_KRN1_ALGORITHM>(row);
    if (krn1 && !m_krn2_in_socket && gate(*krn1, ALL_OPERATIONS) != 0)
    {
        krn1->finish();
        m_ok = true;
    }
}

void PGME_JTAG_SEQUENCE::run_oskin(const PGME_SEQUENCE_ROW& row)
{
    static constexpr unsigned stages[] = {PGM_OP_ERASE_STAGE, PGM_OP_BLANK_CHECK, PGM_OP_PROGRAM, PGM_OP_EXAMINE,
                                          PGM_OP_VERIFY};
    auto& oskin = build<PGME_OSKIN_ALGORITHM>(row, &m_programmer, m_jtag_chain.get(), m_cable_chain);
    if (gate(oskin, ALL_OPERATIONS) != 0)
        run_standard_stages(oskin, stages);
}

void PGME_JTAG_SEQUENCE::run_hld_oskin(const PGME_SEQUENCE_ROW&)
{
    // Built, run in its two passes and destroyed within the row; the whole-chain handle is given
    // back whatever happened.
    PGME_HLD_OSKIN_ALGORITHM oskin(&m_programmer, m_jtag_chain.get(), m_cable_chain);
    if (gate(oskin, ALL_OPERATIONS) != 0)
    {
        // Both passes stop at the first stage that fails: after them, every stage they take ran.
        m_ok = oskin.init(DEFAULT_STATE) && oskin.run_passes();
        for (const unsigned stage : {unsigned(PGM_OP_ERASE_STAGE), unsigned(PGM_OP_BLANK_CHECK), unsigned(PGM_OP_PROGRAM),
                                     unsigned(PGM_OP_EXAMINE), unsigned(PGM_OP_VERIFY)})
            record(oskin, stage);
    }
    // A failed stage leaves its devices in ISP: they leave it before the handle goes.
    if (!m_ok)
        oskin.leave_isp_after_failure();
    oskin.release_chain();
}

void PGME_JTAG_SEQUENCE::end_object(const PGME_SEQUENCE_ROW& row)
{
    PGME_ALGORITHM* algorithm = object_of<PGME_ALGORITHM>(row);
    if (algorithm && gate(*algorithm, ALL_OPERATIONS) != 0)
        m_ok = algorithm->end(DEFAULT_STATE);
}

// The CPLDs and configuration devices of a failed run leave ISP (their end stages, which would
// take them out, did not run), then their handles are closed.
void PGME_JTAG_SEQUENCE::release_kq1(const PGME_SEQUENCE_ROW& row)
{
    if (auto* kq1 = object_of<PGME_KQ1_ALGORITHM>(row))
        kq1->exit_isp();
}

void PGME_JTAG_SEQUENCE::release_cpld(const PGME_SEQUENCE_ROW& row)
{
    if (auto* cpld = object_of<PGME_CPLD_ALGORITHM>(row))
        cpld->exit_isp();
}

void PGME_JTAG_SEQUENCE::release_oskin(const PGME_SEQUENCE_ROW& row)
{
    if (auto* oskin = object_of<PGME_OSKIN_ALGORITHM>(row))
        oskin->exit_isp();
}

void PGME_JTAG_SEQUENCE::release_zebii(const PGME_SEQUENCE_ROW& row)
{
    if (auto* zebii = object_of<PGME_ZEBII_ALGORITHM>(row))
    {
        zebii->exit_isp(DEFAULT_STATE);
        zebii->close_devices(true);
    }
}

void PGME_JTAG_SEQUENCE::release_active_serial(const PGME_SEQUENCE_ROW& row)
{
    // Four-byte mode left and the pins given back where the failed step left them, then closed.
    if (auto* asc = object_of<PGME_ASC_ALGORITHM>(row))
        asc->release_after_failure();
}

// ---- Parallel flash loader (mode 2) ----

namespace
{
// The NAND loader's stages on one object for a device index (-1: the one device it collected).
bool run_nand_stages(PGME_NPFL_ALGORITHM& nand, int d, bool ok)
{
    auto count = [&](unsigned op_mask) { return nand.num_operation_devices(op_mask, false, true, d); };
    if (count(ALL_OPERATIONS) == 0 || !ok)
        return ok;
    GEN_STOPWATCH overall;
    std::vector<std::string> times;
    auto timed = [&](const char* line, auto run) {
        GEN_STOPWATCH watch;
        const bool done = run();
        times.push_back(safe_format(line, watch.elapsed_seconds()));
        return done;
    };
    ok = timed("NPFL initialization time    : %.3f sec", [&] { return nand.init(d); });
    struct STAGE
    {
        unsigned op_mask;
        const char* line;
        bool (*run)(PGME_NPFL_ALGORITHM&, int, bool program_requested);
    };
    // The examine comes last: it hands the element the flash's data in place of the file's, which
    // no program or verify of the same run may take for the file.
    static constexpr STAGE stages[] = {
        {0x81, "NPFL flash erasure time     : %.3f sec", [](PGME_NPFL_ALGORITHM& a, int i, bool p) { return a.erase(i, p); }},
        {0x04, "NPFL flash blank check time : %.3f sec", [](PGME_NPFL_ALGORITHM& a, int i, bool) { return a.read_back(i, false, false); }},
        {0x01, "NPFL flash programming time : %.3f sec", [](PGME_NPFL_ALGORITHM& a, int i, bool) { return a.program(i) != 0; }},
        {0x02, "NPFL flash verification time: %.3f sec", [](PGME_NPFL_ALGORITHM& a, int i, bool) { return a.read_back(i, true, false); }},
        {0x08, "NPFL flash examination time : %.3f sec", [](PGME_NPFL_ALGORITHM& a, int i, bool) { return a.read_back(i, false, true); }},
    };
    const bool program_requested = count(0x01) != 0;
    // Every stage the device asks for has its line; one skipped after a failure took no time.
    for (const STAGE& stage : stages)
    {
        if (count(stage.op_mask) == 0)
            continue;
        if (ok)
        {
            const std::vector<PGM_CHAIN_ELEMENT*> claimed = nand.claimed_elements(stage.op_mask, d, false, true);
            ok = timed(stage.line, [&] { return stage.run(nand, d, program_requested); });
            if (ok)
                nand.record_stage(claimed, stage_work(stage.op_mask), PGME_STAGE_ON::FLASH);
        }
        else
            times.push_back(safe_format(stage.line, 0.0));
    }
    ok = timed("NPFL release time           : %.3f sec", [&] { return nand.end(d); }) && ok;
    times.push_back(safe_format("NPFL overall operation time : %.3f sec", overall.elapsed_seconds()));
    for (const std::string& line : times)
        pgme_debug_print(2, "%s", line.c_str());
    return ok;
}
} // namespace

void PGME_JTAG_SEQUENCE::run_nand(const PGME_SEQUENCE_ROW& row)
{
    const int hardware = int(m_programmer.get_hwl_hardware_id());
    auto& first = build<PGME_NPFL_ALGORITHM>(row, &m_programmer, m_jtag_chain.get(), m_cable_chain, hardware);
    const int collected = first.collect_active_devices(-1, false, true);
    if (collected == 1)
    {
        m_ok = run_nand_stages(first, DEFAULT_STATE, m_ok);
        return;
    }
    const std::vector<unsigned> positions = first.npfl_devices();
    for (const unsigned position : positions)
    {
        if (!m_ok)
            return;
        PGME_NPFL_ALGORITHM nand(&m_programmer, m_jtag_chain.get(), m_cable_chain, hardware);
        m_ok = run_nand_stages(nand, int(position), m_ok);
    }
}

void PGME_JTAG_SEQUENCE::run_pfl(const PGME_SEQUENCE_ROW& row)
{
    const int hardware = int(m_programmer.get_hwl_hardware_id());
    auto& collector = build<PGME_PFL_ALGORITHM>(row, &m_programmer, m_jtag_chain.get(), m_cable_chain, hardware, false);
    const int devices = collector.collect_active_devices(DEFAULT_STATE, false, false);
    if (devices < 1)
        return;
    for (uint32_t position : collector.pfl_devices())
    {
        if (!m_ok)
            return;
        const int d = static_cast<int>(position);
        PGME_PFL_ALGORITHM pfl(&m_programmer, m_jtag_chain.get(), m_cable_chain, hardware, false);
        GEN_STOPWATCH overall;
        // One timed stage: runs when the device takes the operation, and must return its count.
        auto stage = [&](unsigned op_mask, const char* line, auto run) {
            const unsigned n = pfl.num_operation_devices(op_mask, false, false, d);
            if (n == 0 || !m_ok)
                return;
            GEN_STOPWATCH watch;
            const std::vector<PGM_CHAIN_ELEMENT*> claimed = pfl.claimed_elements(op_mask, d);
            m_ok = run(n);
            record_flash(pfl, op_mask, claimed);
            pgme_debug_print(2, "%s", safe_format(line, watch.elapsed_seconds()).c_str());
        };
        GEN_STOPWATCH watch;
        m_ok = pfl.init(d);
        pgme_debug_print(2, "%s", safe_format("PFL initialization time    : %.3f", watch.elapsed_seconds()).c_str());
        stage(0x81, "PFL flash erasure time     : %.3f", [&](unsigned n) { return pfl.program(d, false) == n; });
        stage(0x04, "PFL flash blank check time : %.3f", [&](unsigned n) { return pfl.verify(d, false) == n; });
        stage(0x01, "PFL flash programming time : %.3f", [&](unsigned n) { return pfl.program(d, true) == n; });
        stage(0x02, "PFL flash verification time: %.3f", [&](unsigned n) { return pfl.verify(d, true) == n; });
        // Examined last: what it reads replaces the element's data, which program and verify take
        // from the file.
        stage(0x08, "PFL flash examination time : %.3f", [&](unsigned) { return pfl.exam(d) == 1; });
        GEN_STOPWATCH release;
        m_ok = pfl.end(d) && m_ok;
        pgme_debug_print(2, "%s", safe_format("PFL release time           : %.3f", release.elapsed_seconds()).c_str());
        pgme_debug_print(2, "%s", safe_format("PFL overall operation time : %.3f", overall.elapsed_seconds()).c_str());
    }
}

// ---- Partial reconfiguration (mode 2): a collector, then one object per device ----

void PGME_JTAG_SEQUENCE::run_pr(const PGME_SEQUENCE_ROW& row)
{
    // The debug-hub client finds the cable by the identifier the JTAG client gave it.
    const int hardware = int(m_programmer.get_hwl_hardware_id());
    auto& collector = build<PGME_PR_ALGORITHM>(row, &m_programmer, m_jtag_chain.get(), m_cable_chain, hardware);
    if (collector.collect_active_devices(PGM_OP_PROGRAM) == 0 || !m_ok)
        return;
    // The regions are served even when the chain turns out not to be the described one: the run then
    // fails as any other does, not as one that no algorithm serves.
    m_programmer.mark_device_supported();
    // A description that asks only for partial reconfiguration has had no algorithm compare it with
    // the cable's chain yet; a length that differs is that, not a missing PR IP.
    if (!collector.check_physical_chain(true))
    {
        m_ok = false;
        return;
    }
    for (const int position : collector.positions())
    {
        if (!m_ok)
            return;
        PGME_PR_ALGORITHM pr(&m_programmer, m_jtag_chain.get(), m_cable_chain, hardware);
        GEN_STOPWATCH overall;
        GEN_STOPWATCH watch;
        bool ok = pr.init(position);
        pgme_debug_print(2, "PR initialization time : %.3f sec", watch.elapsed_seconds());
        watch.start();
        ok = ok && pr.program(position) != 0;
        pgme_debug_print(2, "PR programming time : %.3f sec", watch.elapsed_seconds());
        watch.start();
        const bool released = pr.end(position);
        pgme_debug_print(2, "PR release time : %.3f sec", watch.elapsed_seconds());
        pgme_debug_print(2, "PR overall operation time : %.3f sec", overall.elapsed_seconds());
        m_ok = released && ok;
        for (const PGM_CHAIN_ELEMENT* element : *collector.device_chain())
            if (m_ok && int(element->get_position()) == position)
                m_programmer.record_of(element).region |= PGM_OP_PROGRAM;
    }
}

// ---- Quad-SPI flash loader: one object, one device index at a time ----

void PGME_JTAG_SEQUENCE::run_quad_spi(const PGME_SEQUENCE_ROW& row)
{
    auto& qpfl = build<PGME_QPFL_ALGORITHM>(row, &m_programmer, &m_chain, m_cable_chain);
    if (qpfl.num_operation_devices(ALL_OPERATIONS, true, false, DEFAULT_STATE) == 0 || !m_ok)
        return;
    // Erase, blank-check, program, verify, examine; each only while the earlier ones succeeded. The
    // examine comes last: it hands the element what it read in place of the file's data, which no
    // program or verify of the same run may take for the file.
    struct STAGE
    {
        unsigned mask;
        bool (*run)(PGME_QPFL_ALGORITHM&, int);
    };
    static constexpr STAGE STAGES[] = {
        {0x81, [](PGME_QPFL_ALGORITHM& a, int i) { return a.erase(i); }},
        {0x04, [](PGME_QPFL_ALGORITHM& a, int i) { return a.blank_check(i) != 0; }},
        {0x01, [](PGME_QPFL_ALGORITHM& a, int i) { return a.program(i) != 0; }},
        {0x02, [](PGME_QPFL_ALGORITHM& a, int i) { return a.verify(i) != 0; }},
        {0x08, [](PGME_QPFL_ALGORITHM& a, int i) { return a.exam(i) != 0; }},
    };
    constexpr unsigned EVERY_STAGE = 143;
    for (int index = 0; m_ok && index < static_cast<int>(m_chain.size()); ++index)
    {
        if (qpfl.num_operation_devices(ALL_OPERATIONS, true, false, index) == 0)
            continue;
        if (!qpfl.set_active_device(DEFAULT_STATE, index, EVERY_STAGE, 0))
            continue;
        m_ok = qpfl.init(index);
        // A failed stage stops the stages of its index.
        for (const STAGE& stage : STAGES)
            if (m_ok && qpfl.set_active_device(DEFAULT_STATE, index, stage.mask, 0))
            {
                const std::vector<PGM_CHAIN_ELEMENT*> claimed = qpfl.claimed_elements(stage.mask, index, true);
                m_ok = stage.run(qpfl, index);
                record_flash(qpfl, stage.mask, claimed);
            }
        if (!qpfl.set_active_device(DEFAULT_STATE, index, EVERY_STAGE, 0))
            MSG_INTERNAL_ERROR::report("Failed to set active device", "PGME", "pgm/pgme/pgme_jtag_sequence", __LINE__);
        // The clean-up (IP reset, node given back) does not decide the run; a configuration start the
        // element asks for is part of what was asked, so one that did not happen fails it.
        const bool start_asked = m_chain[static_cast<std::size_t>(index)]->get_initiate_config();
        if (!qpfl.end(index) && m_ok && start_asked)
        {
            pgme_post_message(EPGME_CONFIGURATION_FAILED);
            m_ok = false;
        }
        qpfl.free_child_table();
    }
}

// ---- Serial flash loader ----

void PGME_JTAG_SEQUENCE::run_serial_flash_loader(const PGME_SEQUENCE_ROW& row)
{
    // The view costs a chain scan: a chain without a loader element has no use for it.
    if (std::none_of(m_chain.begin(), m_chain.end(), pgme_is_sfl_loader))
        return;
    std::vector<PGM_CHAIN_ELEMENT*>* view =
        PGME_PROGRAMMER::get_device_chain_with_dummy_jtag_bit("SFL Rudu Engine", &m_chain, m_cable_chain);
    if (!view) {
        m_ok = false;
        return;
    }
    auto& sfl = build<PGME_SFL_ALGORITHM>(row, &m_programmer, view, m_cable_chain,
                                          unsigned(m_programmer.get_hwl_hardware_id()));
    const int word = cfg_get_user_ini_int_value(PGME_SFL_SETTING, 0);
    const unsigned n = sfl.num_operation_devices(ALL_OPERATIONS, false, false, DEFAULT_STATE);
    if (!m_ok || !m_programmer.check_sfl_flash_devices(&m_chain))
        m_ok = false;
    else if (word & PGME_SFL_DETECT_ONLY)
        m_ok = store_detected_flash_size(sfl, *view, word, n);
    else if (n != 0) {
        pgme_post_message(IPGME_ENGINE_INFO, "Start Serial Flash Loader programming");
        if (gate(sfl, ALL_OPERATIONS) != 0)
            m_ok = sfl.init(DEFAULT_STATE);
        run_serial_flash_loader_stages(sfl);
        // The end gives the flash back and starts configuration where asked: its failure fails the run.
        m_ok = sfl.end() && m_ok;
        pgme_post_message(IPGME_ENGINE_INFO, "End Serial Flash Loader programming");
    }
    PGME_PROGRAMMER::delete_device_chain_with_dummy_jtag_bit(view);
}

// ---- Design-security keys ----

void PGME_JTAG_SEQUENCE::run_ekp(const PGME_SEQUENCE_ROW& row)
{
    // Built in every run, so that its count marks the devices it serves; program and end both run
    // once it serves any, so the end stage gives back what a failed program left fixed.
    auto& ekp = build<PGME_JTAG_EKP_ALGORITHM>(row, &m_programmer, m_jtag_chain.get(), m_cable_chain);
    const unsigned n = ekp.num_operation_devices(ALL_OPERATIONS, false, false, DEFAULT_STATE);
    if (!m_ok || n == 0)
        return;
    const bool programmed = ekp.program(DEFAULT_STATE) == n;
    const bool ended = ekp.end(DEFAULT_STATE);
    m_ok = programmed && ended;
    record(ekp, PGM_OP_PROGRAM);
}

// Erase, examine, blank-check, program and verify, each while the run holds and a device asks for
// it; a stage counts when it served every device that asked.
void PGME_JTAG_SEQUENCE::run_serial_flash_loader_stages(PGME_SFL_ALGORITHM& sfl)
{
    if (gate(sfl, PGM_OP_ERASE_STAGE) != 0)
    {
        const std::vector<PGM_CHAIN_ELEMENT*> claimed = sfl.claimed_elements(PGM_OP_ERASE_STAGE);
        m_ok = sfl.erase(DEFAULT_STATE);
        record_flash(sfl, PGM_OP_ERASE_STAGE, claimed);
    }
    struct STAGE
    {
        unsigned mask;
        unsigned (PGME_SFL_ALGORITHM::*run)(int);
    };
    static constexpr STAGE stages[] = {
        {PGM_OP_EXAMINE, &PGME_SFL_ALGORITHM::exam},
        {PGM_OP_BLANK_CHECK, &PGME_SFL_ALGORITHM::blank_check},
        {PGM_OP_PROGRAM, &PGME_SFL_ALGORITHM::program},
        {PGM_OP_VERIFY, &PGME_SFL_ALGORITHM::verify},
    };
    for (const STAGE& stage : stages)
        if (const unsigned n = gate(sfl, stage.mask))
        {
            const std::vector<PGM_CHAIN_ELEMENT*> claimed = sfl.claimed_elements(stage.mask);
            m_ok = (sfl.*stage.run)(DEFAULT_STATE) == n;
            record_flash(sfl, stage.mask, claimed);
        }
}

// ---- Walks and the chain ----

void PGME_JTAG_SEQUENCE::refresh_chain(const PGME_SEQUENCE_ROW&)
{
    // An SDM configuration that added or removed a TAP leaves the shifter describing the old chain.
    if (!m_chain_changed)
        return;
    m_jtag_chain = std::make_unique<PGME_JTAG_CHAIN>(m_chain);
    m_chain_changed = false;
}

void PGME_JTAG_SEQUENCE::walk_soft_processor_flash(const PGME_SEQUENCE_ROW&)
{
    if (!m_ok)
        return;
    for (PGM_CHAIN_ELEMENT* element : m_chain)
    {
        if (!element->has_ufp_child())
            continue;
        m_ok = m_programmer.do_ufp(element, m_ok);
        if (!m_ok)
            return;
    }
}

// ---- Failure, summary and destruction ----

void PGME_JTAG_SEQUENCE::close_on_failure(const PGME_SEQUENCE_ROW&)
{
    if (m_ok)
        return;
    for (const PGME_SEQUENCE_ROW* row : closing_rows())
    {
        if (row->close)
            (this->*row->close)(*row);
        else if (PGME_ALGORITHM* algorithm = object_of<PGME_ALGORITHM>(*row))
            algorithm->close_devices(true);
    }
}

void PGME_JTAG_SEQUENCE::post_summary(const PGME_SEQUENCE_ROW&)
{
    m_result = m_programmer.post_run_summary(m_ok);
}

void PGME_JTAG_SEQUENCE::release(const PGME_SEQUENCE_ROW& row)
{
    release(row.lifetime);
}

void PGME_JTAG_SEQUENCE::release(PGME_SEQUENCE_LIFETIME lifetime)
{
    for (const PGME_SEQUENCE_ROW* row : destroyed_rows(lifetime))
        m_objects[slot_index(row->object)].reset();
}
