#include "pgm/pgme/pgme_algorithm.h"

#include "h/pgm_safe_format.h"
#include "pgm/pgme/pgme_engine.h"
#include "pgm/pgme/pgme_messages.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>

using namespace pgme_msg;

namespace
{
constexpr const char* ALGORITHM_SOURCE = "pgm/pgme/pgme_algorithm";
// Devices are opened under the engine's client name, and the chain lock waits as long as every
// other lock of the engine (PGME_CLIENT_NAME, PGME_LOCK_TIMEOUT_MS).
constexpr int HWL_ERROR_QUIET_OPEN = 38;

// A family value the family set can hold.
bool family_in_range(unsigned family)
{
    return family < PGME_ALGORITHM::FAMILY_COUNT;
}

// Kinds of flash-loader elements: either of a kind's two marks, or for the parallel loader what the
// element says.
bool is_pfl_kind(const PGM_CHAIN_ELEMENT* element)
{
    return element->is_pfl() || (element->get_loader_marks() & (PGM_LOADER_MARK_PFL_1 | PGM_LOADER_MARK_PFL_2));
}

bool is_npfl_kind(const PGM_CHAIN_ELEMENT* element)
{
    return element->get_loader_marks() & (PGM_LOADER_MARK_NPFL_1 | PGM_LOADER_MARK_NPFL_2);
}

// The first child that is a flash behind the device (a CFI page of the loaders); -1 when none.
int find_cfi_device_page(const PGM_CHAIN_ELEMENT* element)
{
    const unsigned n = element->get_n_children(PGM_POF_BLOCK_FLASH);
    for (unsigned i = 0; i < n; ++i)
        if (pgme_user_family(element->get_sec_device(i)) == DEV_FAMILY_FLASH)
            return static_cast<int>(i);
    return -1;
}
} // namespace

unsigned pgme_own_blocks(const PGM_CHAIN_ELEMENT& element)
{
    // As claim_general counts them: a loader's children are the flash behind it.
    if (pgme_is_sfl_loader(&element) || pgme_is_qpfl_loader(&element) || is_pfl_kind(&element) ||
        is_npfl_kind(&element) || element.test_flag(PGM_ELEMENT_FLAG_NO_CHILD_MASKS))
        return 0;
    const int first_cfi = find_cfi_device_page(&element);
    return first_cfi < 0 ? std::numeric_limits<unsigned>::max() : static_cast<unsigned>(first_cfi);
}

void PGME_ALGORITHM::record_stage(unsigned claim_mask, unsigned stages, PGME_STAGE_ON on, int device_index,
                                  bool qpfl, bool npfl)
{
    record_stage(claimed_elements(claim_mask, device_index, qpfl, npfl), stages, on);
}

std::vector<PGM_CHAIN_ELEMENT*> PGME_ALGORITHM::claimed_elements(unsigned claim_mask, int device_index, bool qpfl,
                                                                 bool npfl)
{
    std::vector<PGM_CHAIN_ELEMENT*> claimed;
    std::vector<PGM_CHAIN_ELEMENT*>& chain = *device_chain();
    for (std::size_t index = 0; index < chain.size(); ++index)
        if ((device_index == DEFAULT_STATE || device_index == static_cast<int>(index)) &&
            is_operation_device(chain[index], claim_mask, qpfl, npfl) != 0)
            claimed.push_back(chain[index]);
    return claimed;
}

void PGME_ALGORITHM::record_stage(const std::vector<PGM_CHAIN_ELEMENT*>& claimed, unsigned stages, PGME_STAGE_ON on)
{
    if (!m_programmer)
        return;
    for (const PGM_CHAIN_ELEMENT* element : claimed)
        m_programmer->record_stage(*element, stages, on);
}

unsigned pgme_user_family(const ZOZ_EZIICE* device)
{
    return device ? static_cast<unsigned>(device->get_user_family_type()) : std::numeric_limits<unsigned>::max();
}

bool pgme_is_sfl_loader(const PGM_CHAIN_ELEMENT* element)
{
    return element->is_sfl() || element->test_flag(PGM_ELEMENT_FLAG_SFL_MARK_1 | PGM_ELEMENT_FLAG_SFL_MARK_2);
}

bool pgme_is_qpfl_loader(const PGM_CHAIN_ELEMENT* element)
{
    return element->get_loader_marks() & (PGM_LOADER_MARK_QPFL_1 | PGM_LOADER_MARK_QPFL_2);
}

bool pgme_data_fit_device(unsigned device_number, const std::string& device_name, std::uint64_t data_bits,
                          std::uint64_t device_bits)
{
    if (data_bits <= device_bits)
        return true;
    // Bytes only when both sizes are whole bytes: a rounded size could read as larger or smaller than
    // the other.
    const bool in_bytes = data_bits % 8 == 0 && device_bits % 8 == 0;
    const auto size_text = [in_bytes](std::uint64_t bits) {
        return std::to_string(in_bytes ? bits / 8 : bits) + (in_bytes ? " bytes" : " bits");
    };
    pgme_post_message(EPGME_DATA_SIZE_MISMATCH, device_number, device_name, size_text(data_bits), size_text(device_bits));
    return false;
}

bool pgme_element_data_fit(const PGM_CHAIN_ELEMENT& element, unsigned op_mask, std::uint64_t data_bits,
                           std::uint64_t device_bits)
{
    if ((op_mask & (PGM_OP_PROGRAM | PGM_OP_VERIFY)) == 0)
        return true;
    const ZOZ_EZIICE* device = element.get_device();
    return pgme_data_fit_device(element.get_position() + 1, device ? device->get_name() : std::string(), data_bits,
                                device_bits);
}

bool pgme_described_array_fit(const PGM_CHAIN_ELEMENT& element)
{
    const PGMIO_BITFIELD* data = element.get_bitfield();
    const std::uint64_t data_bits = data ? data->get_bit_count() : 0;
    // Without data nothing can overflow the array.
    if (data_bits == 0)
        return true;
    // The entry in use is chosen by the silicon ID, read later: the largest array of them all.
    const PGMIO_PCF_INFO* pcf = element.get_pcf_info();
    std::uint64_t array_bits = 0;
    for (unsigned index = 0; index < pcf->entries.size(); ++index)
        array_bits = std::max(array_bits, pcf->svf_tree_bits(index));
    // A description that lays out no array is refused by the identification that follows.
    if (array_bits == 0)
        return true;
    return pgme_element_data_fit(element, element.get_operation_mask(), data_bits, array_bits);
}

void pgme_write_op_flags(PGME_ALG_OP_MASK& flags, bool in_scope, unsigned mask)
{
    flags.set(0, in_scope && mask != 0);
    flags.set(1, in_scope);
    flags.set(2, in_scope);
    if (mask & PGM_OP_PROGRAM)
    {
        flags.set(4, in_scope);
        flags.set(7, in_scope);
    }
    if (mask & PGM_OP_BLANK_CHECK)
        flags.set(flags.get(4) ? 5 : 6, in_scope);
    if (mask & PGM_OP_VERIFY)
    {
        const bool programmed = flags.get(7);
        flags.set(programmed ? 8 : 9, in_scope);
        flags.set(programmed ? 10 : 11, in_scope);
    }
    if (mask & PGM_OP_EXAMINE)
        flags.set(12, in_scope);
    if (mask & PGM_OP_SECURE)
        flags.set(13, in_scope);
}

void pgme_virtual_function_not_defined(const char* file, int line)
{
    MSG_INTERNAL_ERROR::report("virtual function not defined", "PGME", file, line);
}

namespace
{
[[noreturn]] void stage_not_provided(int line)
{
    pgme_virtual_function_not_defined(ALGORITHM_SOURCE, line);
}
} // namespace

PGME_ALGORITHM::PGME_ALGORITHM(PGME_PROGRAMMER* programmer, std::vector<PGM_CHAIN_ELEMENT*>* chain,
                               HWL_CHAIN* hwl_chain, const char* short_name, const char* description,
                               const char* version, bool quiet_open)
    : m_family_mask(std::make_unique<FAMILY_SET>()), m_programmer(programmer), m_device_chain(chain),
      m_short_name(short_name ? short_name : ""), m_description(description ? description : ""),
      m_version(version ? version : ""), m_op_mask(chain ? chain->size() : 0),
      m_open_ids(chain ? chain->size() : 0, nullptr), m_chain(hwl_chain), m_quiet_open(quiet_open)
{
}

PGME_ALGORITHM::~PGME_ALGORITHM()
{
    // A device whose close failed is still open: the algorithm's end is its last chance, so that
    // later sessions do not find it in use.
    for (HWL_OPEN* left : m_open_ids)
        if (left)
            hwl_close_device(left);
}

// ---- Stages a class provides for itself ----

bool PGME_ALGORITHM::init(int) { stage_not_provided(__LINE__); }
unsigned PGME_ALGORITHM::read_silicon_id(int) { stage_not_provided(__LINE__); }
unsigned PGME_ALGORITHM::read_idcode(int, bool, bool) { stage_not_provided(__LINE__); }
int PGME_ALGORITHM::reconfigure() { stage_not_provided(__LINE__); }
bool PGME_ALGORITHM::erase(int) { stage_not_provided(__LINE__); }
unsigned PGME_ALGORITHM::program(int) { stage_not_provided(__LINE__); }
int PGME_ALGORITHM::configure() { stage_not_provided(__LINE__); }
unsigned PGME_ALGORITHM::blank_check(int) { stage_not_provided(__LINE__); }
unsigned PGME_ALGORITHM::verify(int) { stage_not_provided(__LINE__); }
unsigned PGME_ALGORITHM::exam(int) { stage_not_provided(__LINE__); }
unsigned PGME_ALGORITHM::secure(int) { stage_not_provided(__LINE__); }
unsigned PGME_ALGORITHM::check_conf_done(int) { stage_not_provided(__LINE__); }
bool PGME_ALGORITHM::end(int) { stage_not_provided(__LINE__); }
int PGME_ALGORITHM::read_info() { stage_not_provided(__LINE__); }
int PGME_ALGORITHM::get_info(std::vector<PGM_CHAIN_ELEMENT*>) { stage_not_provided(__LINE__); }
std::string PGME_ALGORITHM::get_cfi_name_string(int) { stage_not_provided(__LINE__); }
bool PGME_ALGORITHM::set_active_device(int, unsigned) { stage_not_provided(__LINE__); }
bool PGME_ALGORITHM::reset_active_device() { stage_not_provided(__LINE__); }

std::vector<PGM_CHAIN_ELEMENT*>* PGME_ALGORITHM::device_chain()
{
    return m_device_chain;
}

// ---- Claiming ----

bool PGME_ALGORITHM::has_family(unsigned family) const
{
    return m_family_mask && family_in_range(family) && m_family_mask->test(family);
}

bool PGME_ALGORITHM::serves_family_of(const ZOZ_EZIICE* device) const
{
    return has_family(pgme_user_family(device));
}

bool PGME_ALGORITHM::short_name_is(const char* name) const
{
    return std::strcmp(m_short_name, name) == 0;
}

void PGME_ALGORITHM::set_family(unsigned family)
{
    if (!m_family_mask)
        pgme_internal_error(ALGORITHM_SOURCE, "family mask is not set", __LINE__);
    if (!family_in_range(family))
        pgme_internal_error(ALGORITHM_SOURCE, "family value out of range", __LINE__);
    m_family_mask->set(family);
}

unsigned PGME_ALGORITHM::is_operation_device(PGM_CHAIN_ELEMENT* element, unsigned op_mask, bool qpfl, bool npfl)
{
    if (!element)
        pgme_internal_error(ALGORITHM_SOURCE, "element != NULL", __LINE__);
    if (element->is_handled_by_sdm())
        return 0;

    const unsigned family = pgme_user_family(element->get_device());
    if (family == DEV_FAMILY_ZEB10 && (short_name_is("SRAM") || short_name_is("Zeb 10") || short_name_is("Zeb 10 EKP")))
        return has_family(family) ? claim_frettle(element, op_mask) : 0;

    if (pgme_is_sfl_loader(element))
        return claim_sfl(element, op_mask);

    const bool pfl_route = short_name_is("PFL") && !qpfl && !npfl && is_pfl_kind(element) &&
                           !pgme_is_qpfl_loader(element) && !is_npfl_kind(element);
    const bool qpfl_route = short_name_is("QPFL") && qpfl && pgme_is_qpfl_loader(element);
    const bool npfl_route = short_name_is("NPFL") && npfl && is_npfl_kind(element);
    if (pfl_route || qpfl_route || npfl_route)
    {
        if (has_family(DEV_FAMILY_FLASH))
            return claim_flash_children(element, op_mask);
        return has_family(family) && !short_name_is("EKP") && !short_name_is("PFL") &&
               (element->get_operation_mask() & op_mask) != 0;
    }
    return claim_general(element, op_mask);
}

unsigned PGME_ALGORITHM::claim_frettle(PGM_CHAIN_ELEMENT* element, unsigned op_mask)
{
    const unsigned mask = element->get_operation_mask();
    if (element->is_sram_frettle(nullptr) && short_name_is("SRAM"))
        return (mask & op_mask) != 0;
    // The flash object takes programming files for the flash: neither a SOF nor a key file.
    const bool flash_file = element->is_frettle(false) && !element->is_sram_frettle(nullptr) &&
                            !element->is_ekp_frettle(nullptr);
    if (flash_file && short_name_is("Zeb 10"))
    {
        if (mask & op_mask)
            return 1;
        unsigned count = 0;
        const unsigned n = element->get_n_children(PGM_POF_BLOCK_FLASH);
        for (unsigned i = 0; i < n; ++i)
        {
            const int map_type = element->get_child_flash_map_type(i);
            const bool flash_map = map_type == 2 || map_type == 4 || map_type == 8;
            if (flash_map && (element->get_child_operation_mask(i) & op_mask))
                ++count;
        }
        return count;
    }
    if (element->is_ekp_frettle(nullptr) && short_name_is("Zeb 10 EKP"))
        return (mask & op_mask) != 0;
    return 0;
}

unsigned PGME_ALGORITHM::claim_sfl(PGM_CHAIN_ELEMENT* element, unsigned op_mask)
{
    if (!has_family(DEV_FAMILY_KSC))
        return serves_family_of(element->get_device()) && !short_name_is("EKP") &&
               (element->get_operation_mask() & op_mask) != 0;

    // A file of several flash blocks is no serial flash image; one that asks for flash work was
    // refused before the run.
    if (element->get_n_children(PGM_POF_BLOCK_FLASH) != 1)
        return 0;
    const ZOZ_EZIICE* child = element->get_sec_device(0);
    return child && pgme_user_family(child) == DEV_FAMILY_KSC &&
           (element->get_child_operation_mask(0) & op_mask) != 0;
}

unsigned PGME_ALGORITHM::claim_flash_children(PGM_CHAIN_ELEMENT* element, unsigned op_mask)
{
    const ZOZ_EZIICE* child = element->get_sec_device(0);
    if (!child || pgme_user_family(child) != DEV_FAMILY_FLASH)
        return 0;
    const int first = find_cfi_device_page(element);
    if (first < 0)
        return 0;
    unsigned count = 0;
    const unsigned n = element->get_n_children(PGM_POF_BLOCK_FLASH);
    for (unsigned i = static_cast<unsigned>(first); i < n; ++i)
        if (element->get_child_operation_mask(i) & op_mask)
            ++count;
    return count;
}

unsigned PGME_ALGORITHM::claim_general(PGM_CHAIN_ELEMENT* element, unsigned op_mask)
{
    if (!serves_family_of(element->get_device()))
        return 0;
    unsigned mask = element->get_operation_mask() & ~(0x800u | 0x1000u);
    if (element->is_ekp(false))
        return short_name_is("EKP") && (mask & op_mask) != 0;
    if (short_name_is("EKP") || short_name_is("PFL"))
        return 0;
    if (!element->test_flag(PGM_ELEMENT_FLAG_NO_CHILD_MASKS))
    {
        // Children from the first CFI page on belong to the flash loaders, not to this device.
        const int first_cfi = find_cfi_device_page(element);
        const unsigned n = element->get_n_children(PGM_POF_BLOCK_FLASH);
        for (unsigned i = 0; i < n; ++i)
            if (first_cfi < 0 || i < static_cast<unsigned>(first_cfi))
                mask |= element->get_child_operation_mask(i);
    }
    return (mask & op_mask) != 0;
}

unsigned PGME_ALGORITHM::num_operation_devices(unsigned op_mask, bool qpfl, bool npfl, int device_index)
{
    std::vector<PGM_CHAIN_ELEMENT*>& chain = *device_chain();
    unsigned count = 0;
    if (device_index == DEFAULT_STATE)
    {
        for (PGM_CHAIN_ELEMENT* element : chain)
            count += is_operation_device(element, op_mask, qpfl, npfl);
    }
    else
    {
        count = is_operation_device(chain.at(static_cast<std::size_t>(device_index)), op_mask, qpfl, npfl);
    }
    if (count != 0 && m_programmer)
        m_programmer->mark_device_supported();
    return count;
}

// ---- Opening and closing devices ----

bool PGME_ALGORITHM::open_devices(const int* instruction_codes, unsigned count, int)
{
    std::vector<HWL_CLAIM> claims(count);
    for (unsigned i = 0; i < count; ++i)
        claims[i] = HWL_CLAIM{0, static_cast<unsigned>(instruction_codes[i])};

    // A handle whose close failed twice is tried once more before its slot is reused.
    for (HWL_OPEN* left : m_open_ids)
        if (left)
            report_hwl_error(hwl_close_device(left));
    m_open_count = 0;
    m_open_ids.assign(device_chain()->size(), nullptr);
    m_position_map.clear();

    for (PGM_CHAIN_ELEMENT* element : *device_chain())
        if (is_active(element) && !open_device(claims.data(), count, element->get_position()))
            return false;
    return true;
}

HWL_OPEN* PGME_ALGORITHM::open_device(const HWL_CLAIM* claims, unsigned count, unsigned position)
{
    HWL_OPEN* handle = nullptr;
    bool ok = request_hardware();
    if (ok)
    {
        const int error = hwl_open_device(m_chain, position, &handle, claims, count, PGME_CLIENT_NAME);
        if (error != 0)
        {
            if (error != HWL_ERROR_QUIET_OPEN || !m_quiet_open)
                report_hwl_error(error);
            ok = false;
            handle = nullptr;
        }
        if (!release_hardware())
            ok = false;
    }
    // A device that opened is kept even when releasing the chain failed, so that closing finds it.
    if (m_open_count < m_open_ids.size())
        m_open_ids[m_open_count] = handle;
    m_position_map.emplace(position, m_open_count);
    ++m_open_count;
    return ok ? handle : nullptr;
}

bool PGME_ALGORITHM::close_devices(bool all)
{
    bool ok = true;
    bool kept = false;
    // Each element's handle is found through the position map, so a position that is active now
    // but was not opened (or the reverse) never closes another position's device.
    for (PGM_CHAIN_ELEMENT* element : *device_chain())
    {
        HWL_OPEN** slot = all || is_active(element) ? open_slot(element->get_position()) : nullptr;
        if (!slot || !*slot)
            continue;
        const int error = hwl_close_device(*slot);
        if (error != 0)
        {
            report_hwl_error(error);
            ok = false;
            // A device left open would refuse every later open: try once more, and keep the
            // handle when that fails too.
            if (hwl_close_device(*slot) != 0)
            {
                kept = true;
                continue;
            }
        }
        *slot = nullptr;
        if (PGMIO_PCF_INFO* pcf = element->get_pcf_info())
            pcf->set_current_index(0);
    }
    if (!kept)
        m_open_ids.clear();
    return ok;
}

bool PGME_ALGORITHM::request_hardware()
{
    pgme_debug_print(2, "%s", safe_format("request_hardware(%d): Requesting hardware", 843).c_str());
    const int error = hwl_lock_chain(m_chain, PGME_LOCK_TIMEOUT_MS);
    if (error != 0)
    {
        report_hwl_error(error);
        return false;
    }

    bool ok;
    if (m_programmer && (m_programmer->get_hwl_feautures() & HWL_FEATURE_SOCKET_ADAPTER))
        ok = check_socket_adapter();
    else
    {
        bool has_serial_config_device = false;
        for (PGM_CHAIN_ELEMENT* element : *device_chain())
            if (pgme_user_family(element->get_device()) == DEV_FAMILY_KSC)
                has_serial_config_device = true;
        // Serial configuration devices sit behind a loader; the scan cannot show them.
        ok = has_serial_config_device || check_physical_chain(true);
    }
    if (!ok)
        pgme_release_twice([this] { return hwl_unlock_chain(m_chain); });
    return ok;
}

bool PGME_ALGORITHM::release_hardware()
{
    // A lock left behind would keep every later session off the chain: a failed unlock is tried
    // once more, and the run fails with the first error.
    const int error = pgme_release_twice([this] { return hwl_unlock_chain(m_chain); });
    report_hwl_error(error);
    return error == 0;
}

bool PGME_ALGORITHM::is_active(const PGM_CHAIN_ELEMENT* element) const
{
    const unsigned position = element->get_position();
    return position < m_op_mask.size() && m_op_mask[position].active();
}

bool PGME_ALGORITHM::user_stop() const
{
    return m_programmer && m_programmer->get_user_stop();
}

std::vector<PGM_CHAIN_ELEMENT*> PGME_ALGORITHM::active_elements() const
{
    std::vector<PGM_CHAIN_ELEMENT*> active;
    for (PGM_CHAIN_ELEMENT* element : *m_device_chain)
        if (is_active(element))
            active.push_back(element);
    return active;
}

std::vector<HWL_OPEN*> PGME_ALGORITHM::active_handles()
{
    std::vector<HWL_OPEN*> handles;
    for (PGM_CHAIN_ELEMENT* element : active_elements())
        handles.push_back(m_open_ids.at(static_cast<std::size_t>(get_open_index(element->get_position()))));
    return handles;
}

bool PGME_ALGORITHM::leave_isp_and_close(const std::function<bool()>& leave)
{
    const std::vector<PGM_CHAIN_ELEMENT*> active = active_elements();
    bool ok = !active.empty();
    if (ok && (m_open_ids.empty() || m_open_ids[0] == nullptr))
    {
        const std::vector<int> codes = pgme_instruction_codes(*active.front());
        ok = open_devices(codes.data(), static_cast<unsigned>(codes.size()));
    }
    if (ok)
    {
        HWL_OPEN* first = active_handles().front();
        int error = hwl_lock(first, 10000, HWL_PACK_MULTIPLE);
        report_hwl_error(error);
        ok = error == 0 && leave();
        if (error == 0)
        {
            report_hwl_error(hwl_delay(first, 1000));
            report_hwl_error(hwl_flush(first));
            error = hwl_unlock(first);
            report_hwl_error(error);
            ok = ok && error == 0;
        }
    }
    return close_devices(true) && ok;
}

HWL_OPEN** PGME_ALGORITHM::open_slot(unsigned position)
{
    const auto mapped = m_position_map.find(position);
    if (mapped == m_position_map.end() || mapped->second >= m_open_ids.size())
        return nullptr;
    return &m_open_ids[mapped->second];
}

bool PGME_ALGORITHM::read_every_tap(std::vector<HWL_DEVICE>& taps, bool auto_scan) const
{
    unsigned long count = 0;
    int error = hwl_read_tap_chain(m_chain, &count, nullptr, auto_scan);
    taps.assign(count, HWL_DEVICE{});
    if (error == HWL_ERR_NEED_BUFFER)
        error = hwl_read_tap_chain(m_chain, &count, taps.data(), auto_scan);
    if (error != 0)
    {
        report_hwl_error(error);
        return false;
    }
    taps.resize(count);
    return true;
}

bool PGME_ALGORITHM::read_hidden_taps(std::size_t devices, PGMIO_HIDDEN_TAPS& hidden) const
{
    hidden.places.clear();
    std::vector<HWL_DEVICE> taps;
    if (!read_every_tap(taps, true))
        return false;
    const auto is_hidden = [](const HWL_DEVICE& tap) { return (tap.features & HWL_DEVICE_FEATURE_DUMMY) != 0; };
    const auto shown = static_cast<std::size_t>(std::count_if(taps.begin(), taps.end(), std::not_fn(is_hidden)));
    if (shown != devices || shown == taps.size())
        return true;
    hidden.places.resize(devices + 1);
    std::size_t place = 0;
    for (const HWL_DEVICE& tap : taps)
    {
        if (!is_hidden(tap))
        {
            ++place;
            continue;
        }
        hidden.places[place].ir_bits += tap.ir_length;
        ++hidden.places[place].taps;
    }
    return true;
}

int PGME_ALGORITHM::get_open_index(unsigned position)
{
    const auto found = m_position_map.find(position);
    if (found == m_position_map.end())
        pgme_internal_error(ALGORITHM_SOURCE, "Illegal tap position", __LINE__);
    return static_cast<int>(found->second);
}

// ---- Progress ----

void PGME_ALGORITHM::update_progress(unsigned units)
{
    const std::uint64_t accumulated = PGME_PROGRAMMER::add_progress_units(units);
    if (units == 0)
        return;
    // Without a total there is nothing to measure against; past the total the run is complete.
    if (m_progress_total == 0)
        return;
    const std::uint64_t percent = accumulated * 100 / m_progress_total;
    set_percent_complete(static_cast<unsigned>(percent > 100 ? 100 : percent));
}

void PGME_ALGORITHM::set_percent_complete(unsigned percent)
{
    // A stage reports its percentage per word: only a new one is handed on (the programmer would drop
    // the same again), with the devices it is of.
    if (!m_programmer || static_cast<int>(percent) == PGME_PROGRAMMER::get_last_percent())
        return;
    const std::vector<const PGM_CHAIN_ELEMENT*>& active = progress_devices();
    if (!active.empty())
        m_programmer->set_progress_devices(active);
    m_programmer->set_percent_complete(percent);
}

const std::vector<const PGM_CHAIN_ELEMENT*>& PGME_ALGORITHM::progress_devices()
{
    static_assert(std::has_unique_object_representations_v<PGME_ALG_OP_MASK>);
    PROGRESS_DEVICES& kept = m_progress_devices;
    const std::vector<PGM_CHAIN_ELEMENT*>& chain = *m_device_chain;
    const bool same = kept.chain == chain.data() && kept.chain_size == chain.size() &&
                      kept.flags.size() == m_op_mask.size() &&
                      (m_op_mask.empty() ||
                       std::memcmp(kept.flags.data(), m_op_mask.data(), m_op_mask.size() * sizeof(PGME_ALG_OP_MASK)) == 0);
    if (!same)
    {
        const std::vector<PGM_CHAIN_ELEMENT*> active = active_elements();
        kept = {chain.data(), chain.size(), m_op_mask, {active.begin(), active.end()}};
    }
    return kept.active;
}

bool PGME_ALGORITHM::enable_zeros_programming()
{
    return cfg_is_on("pgm_enable_zeros_programming", false);
}

// ---- Chain changes ----

bool PGME_ALGORITHM::update_chain_position(unsigned position, bool removed)
{
    const std::size_t old_n = m_op_mask.size();
    const std::size_t n = device_chain()->size();
    if (m_open_ids.size() != old_n)
        pgme_internal_error(ALGORITHM_SOURCE, "m_open_ids", __LINE__);
    if (removed ? (position == 0 || position > n || old_n != n + 1) : (position >= n || old_n + 1 != n))
        return false;

    // The index that disappeared or appeared.
    const std::size_t changed = removed ? position - 1 : position;
    if (removed)
    {
        // The element is gone, but its device may still be open: close it rather than lose the handle.
        HWL_OPEN** slot = open_slot(static_cast<unsigned>(changed));
        if (slot && *slot)
        {
            report_hwl_error(hwl_close_device(*slot));
            *slot = nullptr;
        }
    }

    std::vector<PGME_ALG_OP_MASK> op_mask(n);
    std::vector<HWL_OPEN*> open_ids(n, nullptr);
    for (std::size_t i = 0; i < n; ++i)
    {
        std::size_t from;
        if (removed)
            from = i < changed ? i : i + 1;
        else if (i == changed)
            continue;
        else
            from = i < changed ? i : i - 1;
        op_mask[i] = m_op_mask[from];
        open_ids[i] = m_open_ids[from];
    }
    m_op_mask = std::move(op_mask);
    m_open_ids = std::move(open_ids);
    // The elements' positions moved: the progress devices are found again.
    m_progress_devices = {};
    return true;
}

// ---- JTAG-client errors ----

namespace
{
// Client errors that map onto one message of the catalogue with no argument.
struct HWL_ERROR_MESSAGE
{
    unsigned code;
    const PGME_MESSAGE* message;
};

const HWL_ERROR_MESSAGE HWL_ERROR_MESSAGES[] = {
    {2, &EPGME_NOT_RESPONDING},
    {32, &EPGME_UNKNOWN_HARDWARE},
    {36, &EPGME_CHAIN_IN_USE},
    {88, &EPGME_CHAIN_IN_USE},
    {81, &EPGME_NET_DOWN},
    {82, &IPGME_SERVER_ERROR},
    {83, &EPGME_OUT_OF_MEMORY},
    {85, &EPGME_PORT_IN_USE},
    {86, &EPGME_SERVER_HARDWARE_UNAVAILABLE},
    {87, &EPGME_BAD_JTAG_CHAIN},
    {90, &EPGME_HARDWARE_IS_DISABLED},
};
// The codes reported in the run under way on this thread, and how deep runs are nested (0: none).
struct HWL_ERRORS_OF_RUN
{
    unsigned depth = 0;
    std::vector<int> reported;
};
thread_local HWL_ERRORS_OF_RUN t_run_errors;
} // namespace

PGME_HWL_ERROR_RUN::PGME_HWL_ERROR_RUN()
{
    if (t_run_errors.depth++ == 0)
        t_run_errors.reported.clear();
}

PGME_HWL_ERROR_RUN::~PGME_HWL_ERROR_RUN() { --t_run_errors.depth; }

bool PGME_HWL_ERROR_RUN::first_report(int code)
{
    if (t_run_errors.depth == 0)
        return true;
    std::vector<int>& reported = t_run_errors.reported;
    if (std::find(reported.begin(), reported.end(), code) != reported.end())
        return false;
    reported.push_back(code);
    return true;
}

void PGME_ALGORITHM::report_hwl_error(int code)
{
    const auto ucode = static_cast<unsigned>(code);
    if (ucode == 0 || ucode == 80 || !PGME_HWL_ERROR_RUN::first_report(code))
        return;
    if (ucode == 43 || ucode == 50)
    {
        const char* holder = hwl_get_error_info();
        if (!holder)
            pgme_internal_error(ALGORITHM_SOURCE, "txt != NULL", __LINE__);
        pgme_post_message(EPGME_DEVICE_IN_USE, holder);
        return;
    }
    for (const HWL_ERROR_MESSAGE& row : HWL_ERROR_MESSAGES)
        if (row.code == ucode)
        {
            pgme_post_message(*row.message);
            return;
        }
    pgme_post_message(EPGME_UNEXPECTED_ERROR, code);
}

// ---- The physical chain against the description ----

namespace
{
// Calls visit(element, record) for every element of the chain that is not a dummy position, with
// the index of its record in the chain scan: the scan never reports dummy positions. Stops, false,
// at the first visit that returns false.
template <typename VISIT>
bool for_each_scanned_element(const std::vector<PGM_CHAIN_ELEMENT*>& chain, VISIT visit)
{
    unsigned record = 0;
    for (PGM_CHAIN_ELEMENT* element : chain)
        if (!pgme_is_dummy_element(element) && !visit(element, record++))
            return false;
    return true;
}
} // namespace

bool PGME_ALGORITHM::single_krn2_second_entry()
{
    const std::vector<PGM_CHAIN_ELEMENT*>& chain = *device_chain();
    if (chain.size() != 1 || !chain[0]->get_device() || chain[0]->get_device()->get_family_type() != DEV_FAMILY_KRN2)
        return false;
    const PGMIO_PCF_INFO* pcf = chain[0]->get_pcf_info();
    return pcf && pcf->get_current_index() == 1;
}

bool PGME_ALGORITHM::check_physical_chain(bool report)
{
    std::vector<PGM_CHAIN_ELEMENT*>& chain = *device_chain();
    const unsigned dummies = static_cast<unsigned>(PGME_PROGRAMMER::get_device_chain_dummy_bits(&chain));

    unsigned long count = 0;
    std::vector<HWL_DEVICE> scanned;
    int error = hwl_read_device_chain(m_chain, &count, nullptr, true);
    if (error == HWL_ERR_NEED_BUFFER)
    {
        scanned.assign(count, HWL_DEVICE{});
        error = hwl_read_device_chain(m_chain, &count, scanned.data(), true);
    }
    if (error != 0)
    {
        if (!(error == 87 && single_krn2_second_entry()))
            report_hwl_error(error);
        return false;
    }
    scanned.resize(count);

    if (count == 0 || chain.size() != dummies + count)
    {
        // Both counts are of real devices: the scan never reports the dummy positions. A check that
        // does not report (a later socket entry, a quiet probe) fails without a word.
        if (report)
            pgme_post_message(EPGME_CHAIN_LENGTH_MISMATCH, static_cast<unsigned>(chain.size()) - dummies, count);
        return false;
    }
    if (!define_devices_without_idcode(scanned.data(), count))
        return false;

    // The lengths agree, so every real element has its scanned record.
    return for_each_scanned_element(chain, [&](PGM_CHAIN_ELEMENT* element, unsigned index) {
        const HWL_DEVICE& record = scanned[index];
        const unsigned position = element->get_position();
        if (element->get_operation_mask() == 0 || element_matches_scan(element, record))
            return true;
        if (report)
        {
            const ZOZ_EZIICE* device = element->get_device();
            if (record.ir_length == 0)
                pgme_post_message(EPGME_UNKNOWN_JTAG_IR_LENGTH, device->get_name(), position + 1);
            else
                pgme_post_message(EPGME_DEVICE_IDCODE_ERROR, position + 1,
                                  safe_format("%08X", device->get_jtag_info()->idcode(0).value),
                                  safe_format("%08X", record.idcode));
        }
        return false;
    });
}

namespace
{
bool idcode_matches_device(std::uint32_t idcode, const PGM_JTAG_INFO& jtag_info)
{
    for (const PGM_IDCODE& candidate : jtag_info.get_idcodes())
        if (candidate.matches(idcode))
            return true;
    return false;
}
} // namespace

bool PGME_ALGORITHM::element_matches_scan(const PGM_CHAIN_ELEMENT* element, const HWL_DEVICE& scanned)
{
    if (scanned.ir_length == 0)
        return false;
    const ZOZ_EZIICE* device = element->get_device();
    const PGM_JTAG_INFO& jtag_info = *device->get_jtag_info();
    if (scanned.idcode == 0 && jtag_info.allows_idcode_zero())
        return true;

    const PGMIO_PCF_INFO* pcf = element->get_pcf_info();
    if (pcf && pcf->get_n_entries() >= 2 && pcf->get_current_index() != 0)
    {
        const PGMIO_PCF_FILE_INFO& entry = pcf->entries.at(pcf->get_current_index());
        if ((scanned.idcode & entry.idcode_mask) == (entry.idcode & entry.idcode_mask))
            return true;
    }
    else if (idcode_matches_device(scanned.idcode, jtag_info))
        return true;

    // A classic OSKIN configuration device may answer with the IDCODE of its successor.
    if (device->get_user_family_type() == DEV_FAMILY_OSKIN && !cfg_is_on("PGME_REVERT_OSKIN_ALGO", false))
    {
        const ZOZ_EZIICE* successor = ZOZ_EZIICE_INDEX::lookup_device(DEV_DEVICE_ZEB2_REFERENCE_3);
        if (!successor || !successor->get_jtag_info())
            pgme_internal_error(ALGORITHM_SOURCE, "device 1375 missing from the device index", __LINE__);
        return idcode_matches_device(scanned.idcode, *successor->get_jtag_info());
    }
    return false;
}

namespace
{
// Whether the engine gives the client the element's IR length for its scanned record: a TAP without
// an IDCODE, and a TAP whose IDCODE the client knows no length for where the description gives the
// device by its length alone (a name of the user's own with its ir=). A device of the index keeps
// the record as scanned: the chain check then says its length is unknown.
bool defines_scanned_record(const ZOZ_EZIICE& device, const HWL_DEVICE& scanned)
{
    const PGM_JTAG_INFO& jtag_info = *device.get_jtag_info();
    const bool given_by_length = jtag_info.n_idcodes() == 0 && jtag_info.allows_idcode_zero();
    return scanned.idcode == 0 || (scanned.ir_length == 0 && given_by_length);
}
} // namespace

bool PGME_ALGORITHM::define_devices_without_idcode(HWL_DEVICE* scanned, unsigned count)
{
    // A device is never looked for past the scanned records.
    const bool defined = for_each_scanned_element(*device_chain(), [&](PGM_CHAIN_ELEMENT* element, unsigned index) {
        const ZOZ_EZIICE* device = element->get_device();
        if (index >= count || !device || !defines_scanned_record(*device, scanned[index]))
            return true;
        const unsigned ir_length = device->get_jtag_info()->get_ir_length();
        if (ir_length < 2 || ir_length > 255)
            return true;
        HWL_DEVICE definition{};
        definition.idcode = 0;
        definition.idcode_mask = 0;
        definition.ir_length = static_cast<std::uint8_t>(ir_length);
        definition.features = 0;
        definition.name = device->get_name().c_str();
        const int error = hwl_define_device(m_chain, index, &definition);
        if (error != 0 && error != 36)
        {
            pgme_post_message(EPGME_UNABLE_TO_DEFINE_NO_IDCODE_DEVICE, device->get_name(), element->get_position() + 1,
                              ir_length);
            return false;
        }
        return true;
    });
    if (!defined)
        return false;
    unsigned long reread = count;
    return hwl_read_device_chain(m_chain, &reread, scanned, false) == 0;
}

std::vector<int> pgme_instruction_codes(const PGM_CHAIN_ELEMENT& element)
{
    constexpr unsigned INSTRUCTION_BITS = 10;
    std::vector<int> codes;
    for (int entry = 0; entry < PGM_INSTR_COUNT; ++entry)
    {
        const std::uint32_t code = element.instr(entry).get_data_in_dword(0, INSTRUCTION_BITS);
        if (code != PGM_INSTR_UNDEFINED_CODE)
            codes.push_back(static_cast<int>(code));
    }
    return codes;
}

bool pgme_lock_handle(HWL_OPEN* handle, unsigned pack_style, HWL_OPEN*& locked)
{
    if (handle == nullptr)
        return false;
    const int error = hwl_lock(handle, PGME_LOCK_TIMEOUT_MS, pack_style);
    PGME_ALGORITHM::report_hwl_error(error);
    if (error == 0)
        locked = handle;
    return error == 0;
}

bool pgme_unlock_handle(HWL_OPEN*& locked)
{
    if (locked == nullptr)
        return true;
    const int error = hwl_unlock(locked);
    locked = nullptr;
    PGME_ALGORITHM::report_hwl_error(error);
    return error == 0;
}
