/*
 * Holds the state of one programming run: the selected cable, the record of work done on each
 * element, the progress percentage and the user's stop request. Cable queries read the record that
 * set_hardware fills, and return null or zero until one is selected. A run's record starts with
 * record_blocks_asked, and each stage that succeeds then adds its bits through record_stage.
 * Progress flows from progress_callback to set_percent_complete, whose last value is static and so
 * shared by every programmer in the process.
 */
#include "pgm/pgme/pgme_engine.h"

#include "pgm/pgme/pgme_algorithm.h"
#include "platform/corelib/corelib_memory.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/proglib/proglib_chain_element.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>

namespace {

// The engine's module registration with the memory service, from load to unload.
const MEM_INITIALIZER memory_module("PGME");

// m_user_stop is a plain bool with no extra alignment, and atomic_ref has undefined behaviour on
// an object aligned below its requirement.
static_assert(std::atomic_ref<bool>::required_alignment <= alignof(bool),
              "the stop flag is handed out as a plain bool*");

// Units of a JTAG clock frequency, largest first: a frequency is shown in the largest unit that
// divides it.
struct CLOCK_UNIT
{
    unsigned long hz;
    const char* prefix;
};
// The search takes the first match, so the order must stay descending. The final entry of 1
// divides every value, so a unit is always found.
const CLOCK_UNIT CLOCK_UNITS[] = {{1000000, "M"}, {1000, "k"}, {1, ""}};

} // namespace

int PGME_PROGRAMMER::s_last_percent = 0;
std::uint64_t PGME_PROGRAMMER::s_progress_units = 0;

PGME_PROGRAMMER::PGME_PROGRAMMER() : m_mutex(thr_mutex_create()) {}

PGME_PROGRAMMER::~PGME_PROGRAMMER()
{
    bkp_programmer_terminate();
    unified_custom_engine_terminate();
    // The mutex goes last because get_user_stop and set_user_stop lock it.
    thr_mutex_destroy(m_mutex);
}

unsigned& PGME_WORK_DONE::flash_block(std::size_t child)
{
    // Child 3 on an empty record grows it to four zero entries. A later growth can move the
    // storage, so don't keep the returned reference across calls.
    if (flash_blocks.size() <= child)
        flash_blocks.resize(child + 1, 0);
    return flash_blocks[child];
}

const PGME_WORK_DONE* PGME_PROGRAMMER::work_done(const PGM_CHAIN_ELEMENT* element) const
{
    const auto found = m_work_done.find(element);
    return found == m_work_done.end() ? nullptr : &found->second;
}

PGME_WORK_DONE PGME_PROGRAMMER::take_record(const PGM_CHAIN_ELEMENT* element)
{
    const auto found = m_work_done.find(element);
    if (found == m_work_done.end())
        return {};
    // The record is moved out before the erase, which destroys the map's entry.
    PGME_WORK_DONE taken = std::move(found->second);
    m_work_done.erase(found);
    return taken;
}

void PGME_WORK_DONE::record_blocks(unsigned stages, unsigned first, unsigned end)
{
    // The end is clamped to the blocks asked for, so the default ~0u means all of them. Stages 0x3
    // on a block asked for 0x6 record 0x2; a block with no common bit is left untouched.
    for (std::size_t child = first; child < std::min<std::size_t>(end, flash_blocks_asked.size()); ++child)
        if (const unsigned asked = stages & flash_blocks_asked[child]; asked != 0)
            flash_block(child) |= asked;
}

void PGME_PROGRAMMER::record_blocks_asked(const PGM_CHAIN_ELEMENT& element)
{
    std::vector<unsigned>& asked = record_of(&element).flash_blocks_asked;
    // Clearing makes a repeated call replace the list. Until this has run, the list is empty and
    // record_stage records no flash blocks.
    asked.clear();
    for (unsigned child = 0, children = element.get_n_children(PGM_POF_BLOCK_FLASH); child < children; ++child)
        asked.push_back(element.get_child_operation_mask(child));
}

void PGME_PROGRAMMER::record_stage(const PGM_CHAIN_ELEMENT& element, unsigned stages, PGME_STAGE_ON on)
{
    PGME_WORK_DONE& done = record_of(&element);
    if (on == PGME_STAGE_ON::DEVICE)
        done.operations |= stages & element.get_operation_mask();
    // The blocks of the device's own array come first among its children; the flash behind it
    // holds the others.
    const unsigned own_blocks = pgme_own_blocks(element);
    // With one own block among three children, a DEVICE stage covers child 0 and a FLASH stage
    // children 1 and 2.
    if (on == PGME_STAGE_ON::DEVICE)
        done.record_blocks(stages, 0, own_blocks);
    else
        done.record_blocks(stages, own_blocks);
}

bool PGME_PROGRAMMER::set_hardware(unsigned long hardware_id)
{
    // Cleared first, so a failed lookup leaves no cable selected rather than the previous one.
    m_hardware = nullptr;
    if (hwl_find_hardware(hardware_id, &m_cable, 0) != 0)
        return false;
    m_hardware = &m_cable;
    return true;
}

bool PGME_PROGRAMMER::request_hardware()
{
    pgme_debug_print(2, "%s", "Request Hardware");
    return m_hardware != nullptr;
}

bool PGME_PROGRAMMER::release_hardware()
{
    pgme_debug_print(2, "%s", "Release Hardware");
    return true;
}

HWL_CHAIN* PGME_PROGRAMMER::get_chain_id() const { return m_hardware ? m_hardware->chain : nullptr; }

unsigned long PGME_PROGRAMMER::get_hwl_pid() const { return m_hardware ? m_hardware->pid : 0; }

unsigned long PGME_PROGRAMMER::get_hwl_hardware_id() const { return m_hardware ? m_hardware->id : 0; }

const char* PGME_PROGRAMMER::get_hwl_hardware_name() const { return m_hardware ? m_hardware->name : nullptr; }

unsigned long PGME_PROGRAMMER::get_hwl_feautures() const { return m_hardware ? m_hardware->features : 0; }

unsigned long PGME_PROGRAMMER::get_jtagclk(HWL_CHAIN* chain)
{
    unsigned long value = 0;
    if (hwl_get_parameter(chain, "JtagClock", &value) != 0)
        return 0;
    return value;
}

bool PGME_PROGRAMMER::is_jtagclk_auto_adjust_enabled(HWL_CHAIN* chain)
{
    unsigned long value = 0;
    return hwl_get_parameter(chain, "JtagClockAutoAdjust", &value) == 0 && value != 0;
}

std::string PGME_PROGRAMMER::convert_jtagclk_to_string(unsigned long hz, bool)
{
    // Zero is divisible by every unit and would otherwise come out as "0 MHz".
    if (hz == 0)
        return "";
    const CLOCK_UNIT* unit =
        std::find_if(std::begin(CLOCK_UNITS), std::end(CLOCK_UNITS), [hz](const CLOCK_UNIT& u) { return hz % u.hz == 0; });
    return std::to_string(hz / unit->hz) + " " + unit->prefix + "Hz";
}

void PGME_PROGRAMMER::remove_device_chain_element(PGM_CHAIN_ELEMENT* element)
{
    if (!m_device_chain)
        return;
    for (std::size_t i = 0; i < m_device_chain->size(); ++i) {
        if ((*m_device_chain)[i] == element) {
            m_device_chain->erase(m_device_chain->begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
    }
}

std::uint64_t PGME_PROGRAMMER::add_progress_units(unsigned units)
{
    s_progress_units = units == 0 ? 0 : s_progress_units + units;
    return s_progress_units;
}

void PGME_PROGRAMMER::set_percent_complete(unsigned int percent)
{
    if (static_cast<int>(percent) == s_last_percent)
        return;
    if (m_progress_func)
        m_progress_func(percent);
    // Stored after the progress function returns, so get_last_percent called from inside that
    // function still gives the previous value.
    s_last_percent = static_cast<int>(percent);
    if (m_external_meter)
        *m_external_meter = percent;
}

void PGME_PROGRAMMER::progress_callback(void* context, unsigned long count)
{
    const PROGRESS_CONTEXT* progress = static_cast<const PROGRESS_CONTEXT*>(context);
    // A download of nothing has no percentage to report.
    if (progress->total == 0)
        return;
    // Widened before multiplying, as unsigned long may be 32 bits: a count of 50,000,000 times 100
    // would overflow it. The division truncates, so 2 of 3 reports 66.
    const std::uint64_t percent = static_cast<std::uint64_t>(count) * 100 / progress->total;
    progress->programmer->set_percent_complete(static_cast<std::uint32_t>(percent));
}

void PGME_PROGRAMMER::set_user_stop(bool stop)
{
    thr_mutex_lock(m_mutex);
    // The store is atomic despite the mutex, because readers holding get_user_stop_ptr poll the
    // flag without locking.
    std::atomic_ref<bool>(m_user_stop).store(stop);
    thr_mutex_unlock(m_mutex);
}

bool PGME_PROGRAMMER::get_user_stop() const
{
    thr_mutex_lock(m_mutex);
    const bool stop = std::atomic_ref<bool>(const_cast<bool&>(m_user_stop)).load();
    thr_mutex_unlock(m_mutex);
    return stop;
}

bool pgme_debug_print(int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const bool result = msg_local_vdebug("PGME", level, format, args);
    va_end(args);
    return result;
}

int pgme_set_letter_parameter(HWL_CHAIN* chain, char letter, unsigned long value)
{
    // The client takes parameter names as strings, so the letter gets a terminator.
    const char name[] = {letter, '\0'};
    return hwl_set_parameter(chain, name, value);
}
