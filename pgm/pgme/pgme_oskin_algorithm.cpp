/*
 * Erases, programs, checks and reads back flash devices through their JTAG in-system programming
 * (ISP) mode, running several devices of one chain side by side. A stage selects its active
 * devices, takes a hardware lock, enters ISP, walks blocks or pages, then restores the full set
 * and leaves ISP. Devices may drop out on the way, so the shift lists, handles and lock are worked
 * out again as the set changes. The silicon IDs read by init() choose the block layouts that
 * erase() uses, and a successful program() sets the flag that lets end() write the done word.
 */
#include "pgm/pgme/pgme_oskin_algorithm.h"

#include "h/pgm_safe_format.h"
#include "pgm/pgme/pgme_engine.h"
#include "pgm/pgme/pgme_jtag.h"
#include "pgm/pgme/pgme_messages.h"
#include "pgm/pgme/pgme_config_data.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_oskin_constants.h"

#include <algorithm>
#include <cstring>

using namespace pgme_msg;
using namespace pgme_config_data;

namespace
{
constexpr const char* OSKIN_ALGORITHM_SOURCE = "pgm/pgme/pgme_oskin_algorithm";
constexpr unsigned OSKIN_MODE_BITS = 2;
constexpr unsigned OSKIN_ADDRESS_BITS = 23;
constexpr unsigned OSKIN_WORD_BITS = 16;
// A data read shifts two status bits ahead of the 16-bit word, hence 18; read_silicon_id()
// therefore takes its byte from bit 2 upwards.
constexpr unsigned OSKIN_READ_BITS = 18;
// Upper bound on status reads in poll_status(): a device still busy after 100 of them fails the
// operation instead of hanging the run.
constexpr unsigned OSKIN_STATUS_POLLS = 100;
constexpr unsigned OSKIN_ERASE_STAGE = 129;
constexpr std::uint32_t ACCEPTED = 2;   // bit 0 clear, bit 1 set

void oskin_debug(const char* text)
{
    pgme_debug_print(2, "%s", text);
}
} // namespace

// ---- The lock of a stage -----------------------------------------------------------------------

class PGME_OSKIN_ALGORITHM::STAGE_LOCK
{
public:
    // Covers the early returns of a stage that fails with the lock held. The unlock result is lost
    // here, so a stage that succeeds must call release() itself to learn of an error.
    ~STAGE_LOCK()
    {
        if (m_held)
            hwl_unlock(m_held);
    }
    // Keeps the lock while its device is among the handles, else moves it to the first of them.
    bool take(const std::vector<HWL_OPEN*>& handles)
    {
        if (m_held && std::find(handles.begin(), handles.end(), m_held) != handles.end())
            return true;
        // The locked device has left the active set. With A locked and the handles now {B, C}, A
        // is unlocked before B is locked, so one object holds at most one lock.
        if (!release())
            return false;
        // With no active device there is nothing to lock. The call still succeeds, so true does
        // not prove that a lock is held.
        if (handles.empty())
            return true;
        const int error = hwl_lock(handles[0], 10000, HWL_PACK_MULTIPLE);
        if (error != 0)
        {
            report_hwl_error(error);
            return false;
        }
        m_held = handles[0];
        return true;
    }
    bool release()
    {
        if (!m_held)
            return true;
        const int error = hwl_unlock(m_held);
        // Cleared even when the unlock failed, so that neither the destructor nor a later take()
        // unlocks the same handle twice.
        m_held = nullptr;
        report_hwl_error(error);
        return error == 0;
    }

private:
    HWL_OPEN* m_held = nullptr;
};

PGME_OSKIN_ALGORITHM::PGME_OSKIN_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* jtag_chain,
                                           HWL_CHAIN* hwl_chain)
    : PGME_JTAG_ALGORITHM(programmer, jtag_chain, hwl_chain, "OSKIN",
                          "JTAG ISP multi-device OSKIN programming algorithm", "1.0", false)
{
    set_family(pgme_oskin::FAMILY);
    set_active_device(DEFAULT_STATE, DEFAULT_STATE);
}

PGME_OSKIN_ALGORITHM::~PGME_OSKIN_ALGORITHM() = default;

// ---- Flags and lists ---------------------------------------------------------------------------

bool PGME_OSKIN_ALGORITHM::deactivate_device(int position, unsigned op_mask)
{
    // The default position stands for no single device, so it cannot be used to drop one; it would
    // also be no valid index for the at() below.
    if (position == DEFAULT_STATE)
        pgme_internal_error(OSKIN_ALGORITHM_SOURCE, "device_index != DEFAULT_STATE", __LINE__);
    for (PGM_CHAIN_ELEMENT* element : *device_chain())
    {
        const unsigned p = element->get_position();
        // Entries that are already inactive are passed over, so dropping one device never brings
        // back another that left earlier in the stage.
        if (p >= m_op_mask.size() || !serves_family_of(element->get_device()) ||
            element->get_operation_mask() == 0 || !m_op_mask[p].active())
            continue;
        const bool other = static_cast<int>(p) != position;
        m_op_mask[p].set_active(other && (op_mask & element->get_operation_mask()) != 0);
        m_op_mask[p].set(1, other);
        m_op_mask[p].set(2, other);
    }
    // The chain object works from this mask, so it has to be handed over again after the flags
    // change and before the next shift.
    m_jtag_chain->set_mask(m_op_mask.data());
    // True when the device is out of the active set. at() throws for a position beyond the mask
    // table.
    return !m_op_mask.at(static_cast<std::size_t>(position)).active();
}

// Builds one shift entry per device in chain order. An active device gets the full register width,
// while the others get a single bit, the length of the JTAG bypass register; a wrong length for
// one device would misalign the bits of the rest. The entries point at each element's own pdata,
// so callers may fill in per-device values after the call, and the next data_list() overwrites
// them.
std::vector<const PGM_BIT_ARRAY*> PGME_OSKIN_ALGORITHM::data_list(unsigned bits, std::uint32_t value, bool others)
{
    std::vector<const PGM_BIT_ARRAY*> list;
    for (PGM_CHAIN_ELEMENT* element : *m_device_chain)
    {
        const bool active = is_active(element);
        element->pdata.resize(active ? bits : 1);
        element->pdata.set_data_in_dword(0, active ? bits : 1, active ? value : (others ? 1u : 0u));
        list.push_back(&element->pdata);
    }
    return list;
}

// The receiving counterpart of data_list(): the lengths must match the same active set. The
// results land in each element's vdata and last until the next capture_list() resizes it.
std::vector<PGM_BIT_ARRAY*> PGME_OSKIN_ALGORITHM::capture_list(unsigned bits)
{
    std::vector<PGM_BIT_ARRAY*> list;
    for (PGM_CHAIN_ELEMENT* element : *m_device_chain)
    {
        element->vdata.resize(is_active(element) ? bits : 1);
        list.push_back(&element->vdata);
    }
    return list;
}

bool PGME_OSKIN_ALGORITHM::load(int instruction, bool idle)
{
    const bool ok = PGME_JTAG_ALGORITHM::load_instruction(static_cast<unsigned>(instruction),
                                                          idle ? MODE_WITH_IDLE : MODE_NO_IDLE, nullptr);
    // Recorded even when the load failed. poll_status() reads it to choose the capture length and
    // to check that a recycle follows an erase.
    m_current_instruction = instruction;
    return ok;
}

// The largest active device sets how far the page loops run; smaller ones leave or are clipped on
// the way. The result is 0 when no device is active.
std::uint64_t PGME_OSKIN_ALGORITHM::largest_bits() const
{
    std::uint64_t bits = 0;
    for (PGM_CHAIN_ELEMENT* element : active_elements())
        bits = std::max(bits, device_bits(element));
    if (bits % 8 != 0)
        pgme_internal_error(OSKIN_ALGORITHM_SOURCE, "(krn_bit_count % 8) == 0", __LINE__);
    return bits;
}

// Returns false so that a stage can write "return fail();". In the stages that return an unsigned
// count, it converts to 0 devices done.
bool PGME_OSKIN_ALGORITHM::fail(bool close)
{
    if (close)
        close_devices(true);
    return false;
}

// ---- ISP commands ------------------------------------------------------------------------------

bool PGME_OSKIN_ALGORITHM::swap_checked(unsigned bits, std::uint32_t value)
{
    // The handles and both lists come from the same active set, so the set must not change between
    // these lines and the shift.
    std::vector<HWL_OPEN*> handles = active_handles();
    const std::vector<const PGM_BIT_ARRAY*> tdi = data_list(bits, value);
    const std::vector<PGM_BIT_ARRAY*> tdo = capture_list(bits);
    if (!m_jtag_chain->swap_dr(tdi, tdo, 0, handles.data(), 1))
        return false;
    // One device that does not answer with binary 10 in its two low bits fails the command for the
    // whole set, since the devices run in step.
    for (PGM_CHAIN_ELEMENT* element : active_elements())
        if (element->vdata.get_data_in_dword(0, 2) != ACCEPTED)
        {
            pgme_post_message(EPGME_OPERATION_FAILED);
            return false;
        }
    return true;
}

// Enters ISP on the active devices. Modes 1 and 2 are shifted in and must be acknowledged, while
// mode 3, used by the reading stages, takes idle clocks instead and checks no answer. An empty set
// counts as success.
bool PGME_OSKIN_ALGORITHM::enable_isp(unsigned mode)
{
    std::vector<HWL_OPEN*> handles = active_handles();
    if (handles.empty())
        return true;
    bool ok = load(pgme_oskin::INSTR_ENABLE_ISP, false);
    // Set as soon as the instruction has loaded, even if the mode is then refused, because the
    // devices may already be in ISP and exit_isp() has to take them out.
    m_isp_entered = m_isp_entered || ok;
    if (ok && mode == 3)
    {
        const int error = hwl_run_test_idle(handles[0], 2);
        report_hwl_error(error);
        ok = error == 0;
    }
    else if (ok)
        ok = swap_checked(OSKIN_MODE_BITS, mode);
    hwl_delay(handles[0], 1000);
    hwl_flush(handles[0]);
    return ok;
}

bool PGME_OSKIN_ALGORITHM::disable_isp()
{
    std::vector<HWL_OPEN*> handles = active_handles();
    if (handles.empty())
        return true;
    const bool ok = load(pgme_oskin::INSTR_DISABLE_ISP, true);
    hwl_delay(handles[0], 100000);
    const int error = hwl_flush(handles[0]);
    report_hwl_error(error);
    // The flag falls only when both the load and the flush succeeded. After a failed exit it stays
    // set, so exit_isp() tries again.
    m_isp_entered = m_isp_entered && !(ok && error == 0);
    return ok && error == 0;
}

// Last way out after a run: it selects the whole chain rather than one stage's devices, and closes
// directly when no device is recorded as being in ISP.
bool PGME_OSKIN_ALGORITHM::exit_isp()
{
    set_active_device(DEFAULT_STATE, static_cast<unsigned>(DEFAULT_STATE));
    if (!m_isp_entered)
        return close_devices(true);
    return leave_isp_and_close([this] { return disable_isp(); });
}

// Sets the word address for the reads or writes that follow. It leaves the ADDRESS instruction
// loaded, so callers must load their read or program instruction afterwards. Unlike enable_isp(),
// it fails on an empty set, so a true result also proves that handles[0] exists.
bool PGME_OSKIN_ALGORITHM::set_address(std::uint32_t address)
{
    std::vector<HWL_OPEN*> handles = active_handles();
    if (handles.empty() || !load(pgme_oskin::INSTR_ADDRESS, false))
        return false;
    std::vector<const PGM_BIT_ARRAY*> tdi = data_list(OSKIN_ADDRESS_BITS, address);
    std::vector<PGM_BIT_ARRAY*> tdo = capture_list(OSKIN_ADDRESS_BITS);
    if (!m_jtag_chain->swap_dr(tdi, tdo, 0, handles.data(), 1))
        return false;
    const int error = hwl_flush(handles[0]);
    if (error != 0)
    {
        report_hwl_error(error);
        return false;
    }
    for (PGM_CHAIN_ELEMENT* element : active_elements())
        if (element->vdata.get_data_in_dword(0, 2) != ACCEPTED)
        {
            pgme_post_message(EPGME_OPERATION_FAILED);
            return false;
        }
    return true;
}

// Waits for the last erase or program to finish. Each read gives a two-bit status per device: 1
// means busy, 2 done, and 0 or 3 ends the wait as a failure. No message is posted for a failed
// status, only false returned. With recycle set, which is allowed after an erase only, ISP is left
// and entered again.
bool PGME_OSKIN_ALGORITHM::poll_status(unsigned wait_us, bool recycle)
{
    std::vector<HWL_OPEN*> handles = active_handles();
    if (handles.empty())
        return false;
    hwl_run_test_idle(handles[0], 1);
    hwl_flush(handles[0]);
    // The capture must be as long as the register last shifted: erase takes a 23-bit block
    // address, a program step a 16-bit word.
    const std::vector<PGM_BIT_ARRAY*> captures =
        capture_list(m_current_instruction == pgme_oskin::INSTR_ERASE ? OSKIN_ADDRESS_BITS : OSKIN_WORD_BITS);
    // Whole-number division: the erase's 6000000 gives 6 delays before each read, while the done
    // word's 1500 gives 0 and is polled without a pause.
    const unsigned delays = static_cast<unsigned>((std::uint64_t{wait_us} + 9) / 1000000);
    bool done = false;
    for (unsigned n = 0; n < OSKIN_STATUS_POLLS && !done; ++n)
    {
        for (unsigned d = 0; d < delays; ++d)
            hwl_delay(handles[0], 10000);
        if (!m_jtag_chain->read_dr(captures, false, 0, handles.data(), 0) || hwl_flush(handles[0]) != 0)
            return false;
        bool busy = false;
        for (PGM_CHAIN_ELEMENT* element : active_elements())
        {
            const std::uint32_t status = element->vdata.get_data_in_dword(0, 2);
            if (status == 0 || status == 3)
                return false;
            // One busy device keeps the whole set waiting, so done is reached only in a read where
            // all of them report 2.
            busy = busy || status == 1;
        }
        done = !busy;
    }
    if (!done)
        return false;
    if (!recycle)
        return true;
    if (m_current_instruction != pgme_oskin::INSTR_ERASE)
        pgme_internal_error(OSKIN_ALGORITHM_SOURCE, "m_current_instruction == ERASE", __LINE__);
    disable_isp();
    return enable_isp(1);
}

// ---- Start -------------------------------------------------------------------------------------

bool PGME_OSKIN_ALGORITHM::init(int device_index)
{
    set_active_device(device_index, static_cast<unsigned>(DEFAULT_STATE));
    const std::vector<PGM_CHAIN_ELEMENT*> active = active_elements();
    // Checked before the devices are opened, so this return has nothing to close.
    if (active.empty() || !data_fit_devices(active))
        return false;
    std::vector<int> codes;
    // Collects the 10-bit instruction codes of the first active device, leaving out the undefined
    // ones, to pass to open_devices().
    for (int entry = 0; entry < PGM_INSTR_COUNT; ++entry)
    {
        const PGM_BIT_ARRAY& code = active.front()->instr(entry);
        const unsigned value = code.get_data_in_dword(0, 10);
        if (value != PGM_INSTR_UNDEFINED_CODE)
            codes.push_back(static_cast<int>(value));
    }
    if (!open_devices(codes.data(), static_cast<unsigned>(codes.size())))
        return fail();

    HWL_OPEN* first = m_open_ids.at(0);
    int error = hwl_lock(first, 10000, HWL_PACK_MULTIPLE);
    if (error != 0)
    {
        report_hwl_error(error);
        return fail();
    }
    bool ok = hwl_delay(first, 1000) == 0;
    if (!ok)
        pgme_post_message(EPGME_PROCESSING_ERROR, "Unable to delay");
    const unsigned n = num_operation_devices(static_cast<unsigned>(DEFAULT_STATE), false, false, DEFAULT_STATE);
    // Both reads return how many devices answered as expected, and both must equal the number
    // taking part. The short circuit skips the silicon ID when the delay or the IDCODE check has
    // failed.
    ok = ok && read_idcode(device_index, true, true) == n && read_silicon_id(device_index) == n;
    // Unlocked before the outcome is judged, so a failed identification does not leave the lock
    // held.
    error = hwl_unlock(first);
    report_hwl_error(error);
    if (!ok || error != 0)
        return fail();
    return true;
}

// Returns the number of devices identified, or 0 on an error. An early return can leave devices in
// ISP; the flag set by enable_isp() remembers that for exit_isp().
unsigned PGME_OSKIN_ALGORITHM::read_silicon_id(int device_index)
{
    std::vector<std::uint16_t> ids(device_chain()->size(), 0);
    // The modes differ by use: 2 serves this read, programming and the done word, 1 erasing, and 3
    // the page reads.
    if (!enable_isp(2))
        return 0;
    std::vector<HWL_OPEN*> handles = active_handles();
    for (std::uint32_t address = 0; address < 2; ++address)
    {
        if (!set_address(address) || !load(pgme_oskin::INSTR_SILICON_ID, true))
            return 0;
        const std::vector<PGM_BIT_ARRAY*> captures = capture_list(OSKIN_READ_BITS);
        if (!m_jtag_chain->read_dr(captures, false, 0, handles.data(), 1))
            return 0;
        const int error = hwl_flush(handles[0]);
        if (error != 0)
        {
            report_hwl_error(error);
            return 0;
        }
        for (PGM_CHAIN_ELEMENT* element : active_elements())
        {
            // Bit 1 is the ready half of the two-bit status; without it, the byte above is not
            // valid data.
            if (!element->vdata.get_bit(1))
            {
                pgme_post_message(EPGME_DEVICE_SIID_ERROR, element->get_position() + 1);
                return 0;
            }
            const auto byte = static_cast<std::uint16_t>(element->vdata.get_data_in_dword(2, 8));
            // Address 0 holds the high byte and address 1 the low one: 0x12 followed by 0x34 gives
            // 0x1234.
            ids[element->get_position()] |= static_cast<std::uint16_t>(address == 0 ? byte << 8 : byte);
        }
    }
    // Kept for erase(), whose block layouts are looked up by these IDs, so init() has to run
    // first.
    m_silicon_ids = ids;

    unsigned count = 0;
    for (PGM_CHAIN_ELEMENT* element : active_elements())
    {
        const unsigned position = element->get_position();
        if (!known_silicon_id(element, ids[position]))
        {
            pgme_post_message(EPGME_DEVICE_SIID_ERROR, position + 1);
            return 0;
        }
        std::unique_ptr<MSG_I> message(new_ipgme_display_siid(position + 1, safe_format("0x%X", ids[position])));
        message->post();
        ++count;
    }
    return disable_isp() ? count : 0;
}

// ---- Erase and program -------------------------------------------------------------------------

bool PGME_OSKIN_ALGORITHM::erase(int device_index)
{
    oskin_debug("erase");
    set_percent_complete(0);
    set_active_device(device_index, OSKIN_ERASE_STAGE);
    // Declared before the first step that can fail, so each return below gives the lock back.
    STAGE_LOCK lock;
    if (!lock.take(active_handles()) || !enable_isp(1))
        return fail();
    post_stage_start(OSKIN_ERASE_STAGE, device_index, "KRN4/8/16");

    const bool boot_blank = boot_area_blank(active_elements());
    const bool only_blocks_with_data = cfg_is_on("erase_blocks", false);
    const int block_count = largest_block_count(active_elements(), m_silicon_ids);

    // Starts true and can only fall. While the boot area is blank in the files and the blocks lie
    // inside it, ISP is re-entered after each erase; the first block outside ends that for the
    // rest of the stage.
    bool recycle = true;
    for (int block = 0;; ++block)
    {
        // Brings back the devices that sat out the previous block, since each block decides anew
        // who takes part.
        set_active_device(device_index, OSKIN_ERASE_STAGE);
        bool last = true;
        for (PGM_CHAIN_ELEMENT* element : active_elements())
        {
            const PGMIO_OSKIN_CONSTANTS& layout = layout_of(element, m_silicon_ids);
            // Judged before a device drops out, so that the largest one ends the loop. With 19 and
            // 35 blocks, it first holds at block 34.
            last = last && block >= layout.block_count - 1;
            if (leaves_erase_turn(element, layout, block, only_blocks_with_data))
                deactivate_device(static_cast<int>(element->get_position()), OSKIN_ERASE_STAGE);
        }

        const std::vector<PGM_CHAIN_ELEMENT*> staying = active_elements();
        // When no device needs this block, no erase is sent, but progress and the stop request are
        // still handled.
        if (!staying.empty())
        {
            std::vector<HWL_OPEN*> handles = active_handles();
            std::vector<const PGM_BIT_ARRAY*> addresses = data_list(OSKIN_ADDRESS_BITS, 0);
            for (PGM_CHAIN_ELEMENT* element : staying)
            {
                const PGMIO_OSKIN_CONSTANTS& layout = layout_of(element, m_silicon_ids);
                // The same block number may start at a different address in each device, so the
                // zero placeholders are replaced one by one. The list already points at these
                // arrays, and inactive devices keep their single bit.
                element->pdata.set_data_in_dword(0, OSKIN_ADDRESS_BITS, layout.block_start(block));
                recycle = recycle && boot_blank && layout.block_start(block) < layout.boot_area_limit;
            }
            if (!lock.take(handles) || !load(pgme_oskin::INSTR_ERASE, false) ||
                !m_jtag_chain->load_dr(addresses, 0, handles.data(), 3) || !poll_status(6000000, recycle))
                return fail();
        }
        set_percent_complete(static_cast<unsigned>((block + 1) * 100 / block_count));
        if (user_stop())
            return fail();
        if (last)
            break;
    }

    // The last block may have been erased by only some of the devices. The full set must be active
    // again, or the others would stay in ISP.
    set_active_device(device_index, OSKIN_ERASE_STAGE);
    const bool ok = lock.take(active_handles()) && disable_isp();
    // release() stands first in the condition so that it runs even when leaving ISP failed.
    if (!lock.release() || !ok)
        return fail();
    return true;
}

// Sends a page one word at a time, with a delay after each. No address is sent: the words follow
// on from the address that program() set. The caller must have an active device, as handles[0] is
// used unchecked.
bool PGME_OSKIN_ALGORITHM::program_page_by_word(std::uint64_t first_word)
{
    std::vector<HWL_OPEN*> handles = active_handles();
    for (std::uint64_t word = first_word; word < first_word + PAGE_WORDS; ++word)
    {
        if (user_stop())
            return false;
        std::vector<const PGM_BIT_ARRAY*> words = data_list(OSKIN_WORD_BITS, 0);
        for (PGM_CHAIN_ELEMENT* element : active_elements())
            element->pdata.set_data_in_dword(0, OSKIN_WORD_BITS, data_word(element, word));
        if (!m_jtag_chain->load_dr(words, 0, handles.data(), 3))
            return false;
        hwl_delay(handles[0], 200);
    }
    return true;
}

unsigned PGME_OSKIN_ALGORITHM::program(int device_index)
{
    oskin_debug("program");
    set_active_device(device_index, PGM_OP_PROGRAM);
    STAGE_LOCK lock;
    const std::uint64_t words = largest_bits() / 16;
    if (!lock.take(active_handles()) || !enable_isp(2))
        return fail();
    // With the option on, programming starts at the done word instead of word 0, and progress
    // starts from there too.
    const std::uint64_t start = cfg_is_on("oskin_skip_bottom_boot_during_program", false) ? DONE_WORD : 0;
    set_percent_complete(0);
    post_stage_start(PGM_OP_PROGRAM, device_index, "");

    std::uint64_t progress = start * 100;
    // True whenever the next page cannot simply follow the last one. Consecutive pages with the
    // same devices stream on without a new address or instruction.
    bool need_setup = true;
    std::vector<std::vector<std::uint8_t>> pages(m_device_chain->size(), std::vector<std::uint8_t>(PAGE_BYTES));
    for (std::uint64_t off = start; off < words; off += PAGE_WORDS)
    {
        for (PGM_CHAIN_ELEMENT* element : active_elements())
            if (off >= device_words(element))
            {
                // A device leaves where its data ends. Its part of the shift then shrinks to one
                // bit, so the instructions must be loaded again for the new set.
                deactivate_device(static_cast<int>(element->get_position()), PGM_OP_PROGRAM);
                need_setup = true;
            }
        // Pages are counted in 16-bit words but the file data in bytes: word 0x100 begins at byte
        // 0x200.
        const std::size_t first = static_cast<std::size_t>(2 * off);
        const std::vector<PGM_CHAIN_ELEMENT*> active = active_elements();
        // A page is skipped only when it is blank for all active devices. The test is also true
        // for an empty set, so the code below always has at least one device.
        if (std::all_of(active.begin(), active.end(),
                        [&](const PGM_CHAIN_ELEMENT* element) { return data_blank(element, first, PAGE_BYTES); }))
        {
            // The skip leaves a gap, so the devices' running address no longer matches and must be
            // set again.
            need_setup = true;
            progress += PROGRESS_PER_PAGE;
            continue;
        }

        std::vector<HWL_OPEN*> handles = active_handles();
        bool ok = lock.take(handles);
        if (ok && need_setup)
        {
            // Setup keeps a fixed order: all ones shifted under the read instruction, then the
            // address, then the program instruction last, because set_address() loads an
            // instruction of its own.
            std::vector<const PGM_BIT_ARRAY*> ones = data_list(OSKIN_READ_BITS, 0x3FFFF, true);
            ok = load(m_read_instruction, false) && m_jtag_chain->load_dr(ones, 0, handles.data(), 3) &&
                 set_address(static_cast<std::uint32_t>(off)) && load(pgme_oskin::INSTR_PROGRAM, false);
            need_setup = false;
        }
        if (ok && fast_cable(m_programmer))
            ok = program_page_by_word(off);
        else if (ok)
        {
            // Indexed by chain position, with null for devices that take no part. The page buffers
            // outlive the loop and are reused for each page.
            std::vector<const unsigned char*> data(m_device_chain->size(), nullptr);
            for (PGM_CHAIN_ELEMENT* element : active)
            {
                std::vector<std::uint8_t>& page = pages[element->get_position()];
                copy_data(element, first, PAGE_BYTES, page.data());
                data[element->get_position()] = page.data();
            }
            ok = m_jtag_chain->load_dr_loop(data.data(), OSKIN_WORD_BITS, handles.data(), PAGE_WORDS, 3);
        }
        progress += PROGRESS_PER_PAGE;
        set_percent_complete(static_cast<unsigned>(progress / words));
        if (!ok || user_stop())
            return fail();
    }

    set_active_device(device_index, PGM_OP_PROGRAM);
    // Reached only after all pages went out, and the flag makes end() write the done word.
    // Releasing first makes take() lock afresh on the restored set, even if the old holder is
    // still in it.
    m_programmed = lock.release() && lock.take(active_handles());
    const bool ok = m_programmed && disable_isp();
    if (!lock.release() || !ok)
        return fail();
    return num_operation_devices(PGM_OP_PROGRAM, false, false, DEFAULT_STATE);
}

// ---- Blank-check, verify, examine and end ------------------------------------------------------

bool PGME_OSKIN_ALGORITHM::read_page(std::vector<std::vector<std::uint8_t>>& pages)
{
    std::vector<HWL_OPEN*> handles = active_handles();
    std::vector<unsigned char*> out(m_device_chain->size(), nullptr);
    // Buffers go by chain position, not by place among the active devices; the others keep a null
    // pointer.
    for (PGM_CHAIN_ELEMENT* element : active_elements())
        out[element->get_position()] = pages[element->get_position()].data();
    return m_jtag_chain->read_dr_loop(out.data(), OSKIN_READ_BITS, handles.data(), PAGE_WORDS, 2);
}

unsigned PGME_OSKIN_ALGORITHM::blank_check(int device_index)
{
    return read_stage(device_index, PGM_OP_BLANK_CHECK, READ_STAGE::BLANK_CHECK);
}

unsigned PGME_OSKIN_ALGORITHM::verify(int device_index)
{
    return read_stage(device_index, PGM_OP_VERIFY, READ_STAGE::VERIFY);
}

unsigned PGME_OSKIN_ALGORITHM::exam(int device_index)
{
    return read_stage(device_index, PGM_OP_EXAMINE, READ_STAGE::EXAMINE);
}

// Shared body of blank-check, verify and examine. Verify follows the file data, while the other
// two read each page up to the size of the largest active device. A failed read or compare ends
// the loop but still goes through the ISP exit below before the stage fails.
unsigned PGME_OSKIN_ALGORITHM::read_stage(int device_index, unsigned op_mask, READ_STAGE stage)
{
    set_active_device(device_index, op_mask);
    STAGE_LOCK lock;
    const std::uint64_t words = largest_bits() / 16;
    const std::size_t n = m_device_chain->size();
    std::vector<std::vector<std::uint8_t>> images(n);
    // Sized to each device's own capacity, and filled only for examine, the one stage that keeps
    // what it reads.
    if (stage == READ_STAGE::EXAMINE)
        for (PGM_CHAIN_ELEMENT* element : active_elements())
            images[element->get_position()].assign(static_cast<std::size_t>(device_bits(element) / 8), 0);
    if (!lock.take(active_handles()) || !enable_isp(3))
        return fail();
    set_percent_complete(0);
    post_stage_start(op_mask, device_index, "");

    const bool verify_stage = stage == READ_STAGE::VERIFY;
    std::vector<std::vector<std::uint8_t>> read(n, std::vector<std::uint8_t>(PAGE_BYTES));
    // Starts as 0xFF, the erased state of flash.
    std::vector<std::vector<std::uint8_t>> expected(n, std::vector<std::uint8_t>(PAGE_BYTES, 0xFF));
    bool need_setup = true;
    bool ok = true;
    std::uint64_t progress = 0;
    for (std::uint64_t off = 0; ok && off < words; off += PAGE_WORDS)
    {
        const std::size_t first = static_cast<std::size_t>(2 * off);
        if (verify_stage)
        {
            // Only verify lets a device leave when its data ends, and skips pages blank in every file.
            for (PGM_CHAIN_ELEMENT* element : active_elements())
                if (off >= device_words(element))
                {
                    deactivate_device(static_cast<int>(element->get_position()), op_mask);
                    need_setup = true;
                }
            const std::vector<PGM_CHAIN_ELEMENT*> active = active_elements();
            if (std::all_of(active.begin(), active.end(),
                            [&](const PGM_CHAIN_ELEMENT* element) { return data_blank(element, first, PAGE_BYTES); }))
            {
                need_setup = true;
                set_percent_complete(static_cast<unsigned>((off + PAGE_WORDS) * 100 / words));
                continue;
            }
        }
        else if (user_stop())
            return fail();

        std::vector<HWL_OPEN*> handles = active_handles();
        ok = lock.take(handles);
        if (ok && need_setup)
        {
            // The address goes first because set_address() replaces the loaded instruction; the
            // read instruction must be the current one when the pages are shifted out.
            ok = set_address(static_cast<std::uint32_t>(off)) && load(m_read_instruction, true);
            if (ok)
                hwl_delay(handles[0], 100);
            need_setup = false;
        }
        ok = ok && read_page(read);
        if (!ok)
            break;
        for (PGM_CHAIN_ELEMENT* element : active_elements())
        {
            const unsigned position = element->get_position();
            std::vector<std::uint8_t>& page = read[position];
            prepare_page(element, first, verify_stage, m_op_mask[position].get(7), page, expected[position]);
            // A smaller device stays in the set until the largest is read, so pages past its own
            // end are dropped and a last partial page is cut to fit.
            if (stage == READ_STAGE::EXAMINE && first < images[position].size())
                std::memcpy(images[position].data() + first, page.data(),
                            std::min(PAGE_BYTES, images[position].size() - first));
        }
        if (stage != READ_STAGE::EXAMINE)
            ok = compare_pages(active_elements(), read, expected, PAGE_BYTES, !verify_stage);
        if (verify_stage)
        {
            set_percent_complete(static_cast<unsigned>((off + PAGE_WORDS) * 100 / words));
            ok = ok && !user_stop();
        }
        else
        {
            progress += PROGRESS_PER_PAGE;
            set_percent_complete(static_cast<unsigned>(progress / words));
        }
    }

    // Devices that verify dropped at the end of their data are still in ISP, so all of the stage's
    // devices are selected again for the exit.
    set_active_device(device_index, op_mask);
    const bool exited = lock.take(active_handles()) && disable_isp();
    if (!lock.release() || !ok || !exited)
        return fail();
    // Images are handed over only once the read, the ISP exit and the unlock have all succeeded,
    // so a failed examine delivers none.
    if (stage == READ_STAGE::EXAMINE)
        for (PGM_CHAIN_ELEMENT* element : active_elements())
            hand_over_image(element, images[element->get_position()]);
    return num_operation_devices(op_mask, false, false, DEFAULT_STATE);
}

// Closes the run: writes the done word after a successful program(), leaves ISP, starts
// configuration if asked, and closes the devices. Errors are gathered in result rather than
// returned at once, so that the later cleanup steps still run.
bool PGME_OSKIN_ALGORITHM::end(int device_index)
{
    oskin_debug("end");
    set_active_device(device_index, static_cast<unsigned>(DEFAULT_STATE));
    if (active_elements().empty())
        return close_devices(true);
    STAGE_LOCK lock;
    bool result = lock.take(active_handles());
    const bool isp = result && enable_isp(2);
    bool start_asked = false;
    if (isp && m_programmed)
    {
        // The done word concerns only devices that were programmed, so the set is narrowed here
        // and widened again before ISP is left.
        set_active_device(device_index, PGM_OP_PROGRAM);
        std::vector<HWL_OPEN*> handles = active_handles();
        for (PGM_CHAIN_ELEMENT* element : active_elements())
        {
            start_asked = start_asked || element->get_initiate_config();
            // The done word is the file's: a file that does not reach it has none to write.
            if (data_bytes(element) < DONE_BYTE + 1)
            {
                pgme_post_message(EPGME_OPERATION_FAILED_FOR_DEVICE, "Program", element->get_position() + 1);
                result = false;
            }
        }
        if (result && !handles.empty())
        {
            result = lock.take(handles) && set_address(DONE_WORD) && load(pgme_oskin::INSTR_PROGRAM, false);
            std::vector<const PGM_BIT_ARRAY*> words = data_list(OSKIN_WORD_BITS, 0);
            // Writes the file's done word with bit 13 cleared: 0xFFFF becomes 0xDFFF. Programming
            // flash can only turn ones into zeros, so this step needs no erase.
            for (PGM_CHAIN_ELEMENT* element : active_elements())
                element->pdata.set_data_in_dword(0, OSKIN_WORD_BITS, data_word(element, DONE_WORD) & ~(1u << 13));
            // Waits for this single word without recycling ISP, which poll_status() permits after
            // an erase only.
            result = result && m_jtag_chain->load_dr(words, 0, handles.data(), 3) && poll_status(1500, false);
        }
        set_active_device(device_index, static_cast<unsigned>(DEFAULT_STATE));
    }
    else if (!isp && m_programmed)
    {
        // A done word was due and could not be written.
        result = false;
    }

    if (isp)
    {
        const bool exited = lock.take(active_handles()) && disable_isp();
        // Configuration starts only after the devices have left ISP, and only if a programmed
        // element asked for it.
        if (exited && start_asked && m_programmed)
        {
            const bool started = load(pgme_oskin::INSTR_START_CONFIG, true);
            std::vector<HWL_OPEN*> handles = active_handles();
            hwl_run_test_idle(handles[0], 256);
            result = result && started;
        }
        // Devices that did not leave ISP fail the run, whose release then tries once more.
        result = exited && result;
    }
    // The call comes before the earlier result in this line and the next, so the lock is released
    // and the devices closed even after a failure.
    result = lock.release() && result;
    return close_devices(true) && result;
}
