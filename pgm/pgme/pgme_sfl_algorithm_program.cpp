// PGME_SFL_ALGORITHM: the page program and the read-back stages (blank-check, verify, examine) of
// the enhanced and the legacy loaders.
#include "pgm/pgme/pgme_sfl_algorithm.h"
#include "pgm/pgme/pgme_sfl_algorithm_common.h"

#include "h/pgm_safe_format.h"
#include "pgm/pgme/pgme_engine.h"
#include "pgm/pgme/pgme_messages.h"
#include "platform/corelib/corelib_general.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_flash_devices.h"
#include "platform/proglib/proglib_instr.h"

#include <algorithm>

using namespace pgme_msg;
using namespace pgme_sfl;

namespace
{

// Each operation has a pair of node values: the LOAD value is in force while the first frame is
// shifted in, the EXECUTE value for the second shift that follows it.
constexpr std::uint32_t NODE_LOAD_PAGE_PROGRAM = 4;
constexpr std::uint32_t NODE_LOAD_READ = 8;
constexpr std::uint32_t NODE_EXECUTE_PAGE_PROGRAM = 64;
constexpr std::uint32_t NODE_EXECUTE_READ = 128;

constexpr std::uint8_t OP_FAST_READ = 0x0B;

// The loader's command register holds one page of this size.
constexpr unsigned MAX_PAGE_BYTES = 256;
// Microseconds to let pass after a page's last shift, before the status poll or the page's own
// program wait begins.
constexpr unsigned long PAGE_SHIFT_DELAY_US = 200;
constexpr unsigned long long PAGE_POLL_LIMIT_S = 1;
constexpr unsigned COMMAND_BITS = 32;          // opcode and a 24-bit address
// 8 opcode bits + 24 address bits + 8 dummy bits + 1 late bit = 41, counted from the first
// captured bit.
constexpr unsigned LEGACY_READ_DATA_BIT = 41;  // fast read: opcode, address, dummy byte, one bit late
// 8 + 24 + 1 = 33: the enhanced loader's answer has the late bit but no dummy byte.
constexpr unsigned ENHANCED_READ_DATA_BIT = 33;

// Whole seconds, rounded down, for the duration traces: a stage from 1.9 s to 2.1 s is reported as
// 1 second.
unsigned long long seconds_now()
{
    return gen_clock_now_us() / 1000000;
}

// What each read-back stage is called in its messages and traces.
struct READ_STAGE_TEXT
{
    // The operation mask is the lookup key of read_stage_text. The texts are trace formats with a
    // single %d: seconds in the "Complete" ones, the device number counted from one in the
    // "Performing" ones.
    unsigned mask;
    const char* speed;
    const char* enhanced;
    const char* legacy;
    const char* performing_legacy;
    const char* performing_enhanced;
};
constexpr READ_STAGE_TEXT k_read_stages[] = {
    {PGM_OP_BLANK_CHECK, "Complete enhanced speed mode blank check in %d seconds",
     "Complete enhanced blank check in %d seconds", "Complete legacy blank check in %d seconds",
     "Performing legacy blank check operation at device %d", "Performing enhanced blank check operation at device %d"},
    {PGM_OP_VERIFY, "Complete enhanced speed mode verify in %d seconds", "Complete enhanced verify in %d seconds",
     "Complete legacy verify in %d seconds", "Performing legacy verify operation at device %d",
     "Performing enhanced verify operation at device %d"},
    {PGM_OP_EXAMINE, "Complete enhanced speed mode examine in %d seconds", "Complete enhanced examine in %d seconds",
     "Complete legacy examine in %d seconds", "Performing legacy examine operation at device %d",
     "Performing enhanced exam operation at device %d"},
};

// The result refers to the static table, so it stays valid for the whole run and callers need no
// null check.
const READ_STAGE_TEXT& read_stage_text(unsigned mask)
{
    for (const READ_STAGE_TEXT& text : k_read_stages)
        if (text.mask == mask)
            return text;
    // An unknown mask gets the blank-check texts; page_read_back itself rejects such a mask.
    return k_read_stages[0];
}
} // namespace

// ---- Frames with data ----

void PGME_SFL_ALGORITHM::pack_command_with_data(std::uint8_t opcode, PGM_BIT_ARRAY& field, unsigned n_bits,
                                                std::uint32_t value, unsigned start_index, unsigned n_data_bytes,
                                                const std::uint8_t* data)
{
    // The frame must hold opcode, address, gap and data before anything is written. A 256-byte
    // page behind a 24-bit address with no gap needs 8 + 24 + 0 + 2048 = 2080 bits.
    if (field.get_size() < 8 + n_bits + start_index + std::size_t(n_data_bytes) * 8)
        pgme_internal_error(SFL_ALGORITHM_SOURCE, "ba.n_bits() >= 8 + n_bits_to_copy + start_index + n_data_bytes*8", __LINE__);
    pack_command(opcode, field, n_bits, value);
    // start_index is a gap between address and data. Program frames use 0; verify frames use 9
    // (legacy) or 1 (enhanced), so that the expected bytes sit at the bit where the flash's answer
    // is captured.
    store_data_bytes(field, 8 + n_bits + start_index, n_data_bytes, data);
}

// ---- Addressing ----

// The page paths send 24-bit addresses: a flash that needs four address bytes is refused before
// any command.
bool PGME_SFL_ALGORITHM::addresses_fit(unsigned position)
{
    // A refusal posts its message here, with the device counted from one, but leaves releasing the
    // lock to the caller.
    if (!needs_four_byte(position))
        return true;
    pgme_post_message(EPGME_INCOMPATIBLE_SFL_IP, 256, position + 1);
    return false;
}

// A page larger than the loader's command register cannot be sent.
bool PGME_SFL_ALGORITHM::page_fits(unsigned position, const char* stage)
{
    // Zero is refused as well as too large: the page size is the step of the page loops, which
    // would not advance with a step of 0.
    const unsigned page = page_size(position);
    if (page != 0 && page <= MAX_PAGE_BYTES)
        return true;
    pgme_post_message(EPGME_OPERATION_FAILED_FOR_DEVICE, stage, position + 1);
    return false;
}

// Selects the cascaded flash that holds an image offset; the address within that flash.
bool PGME_SFL_ALGORITHM::select_flash_for(unsigned position, std::uint64_t offset, std::uint32_t& address)
{
    // The record must exist and give a size of at least 8 bits, because the size becomes a
    // divisor. With flashes of 0x1000000 bytes, offset 0x1000100 lies on flash 1 at address 0x100.
    const PGMDEV_FLASH_RECORD* record = m_flash_manager->get_record(position);
    const std::uint64_t flash_bytes = std::uint64_t(record->size_bits) / 8;
    const unsigned flash = unsigned(offset / flash_bytes);
    address = std::uint32_t(offset % flash_bytes);
    // A flash count of 0 is taken as one flash. An offset past the last flash fails here, before
    // any selection is sent.
    if (flash >= std::max(1u, flash_count(position)))
        return false;
    // The selection is sent just when the flash changes, so consecutive pages on one flash cost no
    // extra command.
    if (position < m_selected_flash.size() && m_selected_flash[position] != flash)
        return select_cascaded_flash(position, flash);
    return true;
}

// Brings every device that was left on a later cascaded flash back to flash 0. The stages call it
// after a failure or a user stop too, so that the next stage starts from a known selection.
bool PGME_SFL_ALGORITHM::restore_first_flash()
{
    bool ok = true;
    const std::vector<bool> active = active_positions(DEFAULT_STATE);
    for (unsigned i = 0; i < m_selected_flash.size(); ++i) {
        if (m_selected_flash[i] == 0)
            continue;
        // A device may have been made inactive during the stage, so it is activated for the
        // selection and then put back to the state saved above.
        m_op_mask[i].set_active(true);
        // The call stands before "&& ok" so that one device's failure does not keep the remaining
        // ones from being restored.
        ok = select_cascaded_flash(i, 0) && ok;
        m_op_mask[i].set_active(active[i]);
    }
    return ok;
}

// ---- Program ----

unsigned PGME_SFL_ALGORITHM::program(int device_index)
{
    const unsigned long long started = seconds_now();
    // The setting can send a speed-mode loader down the page route for programming. The read-back
    // stages look at m_speed_mode alone.
    if (m_speed_mode && !cfg_is_on("PGM_ENHANCED_SFL_SWITCH_VERSION", false)) {
        const bool ok = program_speed_mode(device_index);
        trace("Complete enhanced speed mode program in %d seconds", seconds_now() - started);
        // A failed run reports 0 devices; a good one reports the number of devices that took part
        // in the stage.
        return ok ? num_operation_devices(PGM_OP_PROGRAM, false, false, DEFAULT_STATE) : 0;
    }
    const bool ok = program_pages(device_index);
    trace(m_enhanced ? "Complete enhanced program in %d seconds" : "Complete legacy program in %d seconds",
          seconds_now() - started);
    return ok ? num_operation_devices(PGM_OP_PROGRAM, false, false, DEFAULT_STATE) : 0;
}

// Checks all active devices first, then walks the longest image page by page, programming the
// devices in parallel. A failure or a user stop releases the lock; success leaves it held.
bool PGME_SFL_ALGORITHM::program_pages(int device_index)
{
    set_progress(0, 1);
    // Activates the devices for offset 0, so that the loop below can check them and fetch their
    // images.
    set_active_device(0, device_index, 0, PGM_OP_PROGRAM);
    std::vector<PGME_SFL_IMAGE> images(size());
    std::uint64_t total = 0;
    unsigned page = 0;
    for (unsigned i = 0; i < size(); ++i) {
        if (!m_op_mask[i].active())
            continue;
        // Both checks run for each device before the first flash command, so a chain with an
        // unsuitable device is refused before any page is written.
        if (!addresses_fit(i) || !page_fits(i, "Program")) {
            release_lock();
            return false;
        }
        images[i] = file_data(i);
        total = std::max<std::uint64_t>(total, images[i].size());
        page = page_size(i);
    }
    pgme_post_message(IPGME_PERFORMING_PROGRAM);
    // All devices program at the same time, so the wait has to cover the slowest flash in the
    // chain.
    unsigned long wait_us = m_flash_manager->sfl_get_chain_longest_program_utime();
    if (wait_us == 0)
        pgme_internal_error(SFL_ALGORITHM_SOURCE, "program_time > 0", __LINE__);
    // Setting 86 enables the change, setting 87 gives the amount. Despite the trace text it is
    // added: 5000 us with a setting of 2000 gives 7000 us.
    if (cfg_user_ini_is_on(86, false)) {
        trace("Overwrite the static wait time");
        wait_us += unsigned(cfg_get_user_ini_int_value(87, 0));
    }
    const bool poll = cfg_is_on("PGM_SFL_POLL_STATUS", false);
    bool ok = true;
    // With no active device, total stays 0 and the loop is not entered, so the page step of 0 does
    // no harm.
    for (std::uint64_t pos = 0; ok && pos < total; pos += page) {
        // A stop leaves the loop instead of returning, so that the first flash is still selected
        // again and the lock released below.
        if (user_stop()) {
            ok = false;
            break;
        }
        // The active set is renewed for this offset. The offset is clamped to the largest unsigned
        // value, since a plain cast would wrap to a low one.
        const bool more = set_active_device(unsigned(std::min<std::uint64_t>(pos, ~0u)), device_index, 0, PGM_OP_PROGRAM);
        // A page that is blank on every active device is skipped, as erased flash already reads
        // that way. One device with data is enough to send it, and the others then receive their
        // own page for the same offset.
        bool data = false;
        for (unsigned i = 0; i < size() && !data; ++i)
            data = m_op_mask[i].active() && !blank_at(images[i], pos, page);
        if (data && more)
            ok = program_page(images, pos, page, poll, wait_us);
        set_progress(pos + page, total);
    }
    // Runs before the lock is released, and its failure fails the whole stage even if every page
    // was written.
    if (!restore_first_flash())
        ok = false;
    if (!ok)
        release_lock();
    return ok;
}

// Programs one page on all active devices: select the flash, enable writing, shift the page, wait.
// The order matters, because the write enable must reach the flash that will take the page.
bool PGME_SFL_ALGORITHM::program_page(const std::vector<PGME_SFL_IMAGE>& images, std::uint64_t pos,
                                      unsigned page, bool poll, unsigned long wait_us)
{
    // Addresses are kept per device, as flashes of different sizes split the same image offset
    // differently.
    std::vector<std::uint32_t> addresses(size(), 0);
    for (unsigned i = 0; i < size(); ++i)
        if (m_op_mask[i].active() && !select_flash_for(i, pos, addresses[i]))
            return false;
    // A flash drops its write-enable latch when a page program ends, so the command is repeated
    // for every page sent.
    if (!send_flash_command(OP_WRITE_ENABLE))
        return false;
    // Traced with the page at offset 0 alone; if that page is blank everywhere it is not sent and
    // this trace does not appear.
    for (unsigned i = 0; i < size() && pos == 0; ++i)
        if (m_op_mask[i].active())
            trace("Performing program operation at device %d", i + 1);
    // Builds the complete frame in every active device's field. The enhanced route runs it before
    // each of its two shifts.
    const auto fill = [&] {
        // For a 256-byte page this is 2080 bits, and 2081 on a legacy loader, whose extra bit lies
        // after the data.
        size_fields_active(8 * page + COMMAND_BITS + (m_enhanced ? 0 : 1));
        for (unsigned i = 0; i < size(); ++i) {
            if (!m_op_mask[i].active())
                continue;
            // Declared here so that it is still alive when the frame is packed: page_at is given
            // it as the buffer for a page that needs padding.
            std::vector<std::uint8_t> padded;
            const std::span<const std::uint8_t> bytes = page_at(images[i], images[i].size(), pos, page, padded);
            pack_command_with_data(OP_PAGE_PROGRAM, chain()[i]->pdata, 24, addresses[i], 0, page, bytes.data());
        }
    };
    bool setup = false, shifted = false;
    if (m_enhanced) {
        // The page goes to the loader's buffer only behind its own node and chain instructions.
        const bool load_setup = load_node_ir(NODE_LOAD_PAGE_PROGRAM) && load_chain_ir(PGM_INSTR_USER0, true);
        fill();
        // The scan stands first, so it takes place even if the instructions failed; the failure is
        // carried along in the result.
        const bool loaded = scan_chain(false) && load_setup;
        // The second pass shifts the same frame under the execute node, which makes the loader
        // send the buffered page to the flash.
        setup = load_node_ir(NODE_EXECUTE_PAGE_PROGRAM) && load_chain_ir(PGM_INSTR_USER0, true);
        fill();
        shifted = scan_chain(false) && loaded;
    } else {
        fill();
        shifted = stream_legacy(&setup);
    }
    // The delay and the flush are carried out even after a failed shift; the result is judged
    // afterwards.
    const bool waited = delay_us(PAGE_SHIFT_DELAY_US) && flush();
    if (!shifted || !waited)
        return false;
    if (poll)
        return m_enhanced ? wait_ready(PAGE_POLL_LIMIT_S) : wait_ready_legacy(PAGE_POLL_LIMIT_S);
    // The fixed wait runs before setup is looked at, so the flash gets its program time even when
    // the instruction load failed.
    return delay_us(wait_us) && setup;
}

// ---- Read-back stages ----

unsigned PGME_SFL_ALGORITHM::blank_check(int device_index) { return read_back(device_index, PGM_OP_BLANK_CHECK); }
unsigned PGME_SFL_ALGORITHM::verify(int device_index) { return read_back(device_index, PGM_OP_VERIFY); }
unsigned PGME_SFL_ALGORITHM::exam(int device_index) { return read_back(device_index, PGM_OP_EXAMINE); }

// Common body of the three read-back stages: picks the speed-mode or the page route, traces the
// duration and turns a failure into a count of 0.
unsigned PGME_SFL_ALGORITHM::read_back(int device_index, unsigned op_mask)
{
    const unsigned long long started = seconds_now();
    const READ_STAGE_TEXT& text = read_stage_text(op_mask);
    bool ok = false;
    if (m_speed_mode) {
        ok = speed_mode_read_back(device_index, op_mask);
        trace(text.speed, seconds_now() - started);
    } else {
        ok = page_read_back(device_index, op_mask);
        trace(m_enhanced ? text.enhanced : text.legacy, seconds_now() - started);
    }
    return ok ? num_operation_devices(op_mask, false, false, DEFAULT_STATE) : 0;
}

// The page walk of the enhanced and the legacy loaders: page by page over the longest image; an
// enhanced loader reads one device at a time, a legacy one every device in one streamed shift.
bool PGME_SFL_ALGORITHM::page_read_back(int device_index, unsigned op_mask)
{
    set_progress(0, 1);
    if (op_mask == PGM_OP_BLANK_CHECK)
        pgme_post_message(IPGME_PERFORMING_BLANK_CHECK);
    else if (op_mask == PGM_OP_VERIFY)
        pgme_post_message(IPGME_PERFORMING_VERIFY, m_enhanced ? "standard " : "");
    else if (op_mask == PGM_OP_EXAMINE)
        pgme_post_message(IPGME_PERFORMING_EXAMINE);
    else
        return false;
    // Reached just for the three known stages; another mask has returned before any device is
    // activated.
    set_active_device(0, device_index, 0, op_mask);
    READ_BACK walk{op_mask, std::vector<PGME_SFL_IMAGE>(size()), std::vector<MEM_BYTES>(size()), 0, 0};
    for (unsigned i = 0; i < size(); ++i) {
        if (!m_op_mask[i].active())
            continue;
        if (!addresses_fit(i) || !page_fits(i, "Read")) {
            release_lock();
            return false;
        }
        walk.images[i] = file_data(i);
        // Sized in advance, because take_page stores the bytes by their offset in the image.
        walk.examined[i].assign(walk.images[i].size(), 0);
        walk.total = std::max<std::uint64_t>(walk.total, walk.images[i].size());
        walk.page = page_size(i);
    }
    bool ok = true;
    // Blank pages are read as well, unlike in program_pages: a verify must notice data where the
    // image has none.
    for (std::uint64_t pos = 0; ok && pos < walk.total; pos += walk.page) {
        if (user_stop()) {
            ok = false;
            break;
        }
        const bool more = set_active_device(unsigned(std::min<std::uint64_t>(pos, ~0u)), device_index, 0, op_mask);
        if (more)
            ok = m_enhanced ? read_page_enhanced(walk, pos) : read_page_legacy(walk, pos);
        set_progress(pos + walk.page, walk.total);
    }
    if (!restore_first_flash())
        ok = false;
    // The read data replaces the chain's data after the whole walk has succeeded, so a failed or
    // stopped examine leaves no partial image behind.
    if (ok && op_mask == PGM_OP_EXAMINE) {
        own_file_images();
        // A device whose image ended early may be inactive by now; its non-empty buffer shows that
        // it was read.
        for (unsigned i = 0; i < size(); ++i)
            if (m_op_mask[i].active() || !walk.examined[i].empty()) {
                chain()[i]->init_sec_bitfield(std::move(walk.examined[i]), 0);
                chain()[i]->set_sfl(true);
            }
    }
    if (m_enhanced)
        trace(op_mask == PGM_OP_EXAMINE ? "New Examine status is 0x%x" : "New Verify status is 0x%x", ok ? 1 : 0);
    if (!ok)
        release_lock();
    return ok;
}

// Checks or keeps one page a device read back; the capture holds the page from `data_bit` on.
// Only the bytes the image holds take part.
bool PGME_SFL_ALGORITHM::take_page(READ_BACK& walk, unsigned position, std::uint64_t pos, unsigned data_bit)
{
    const PGME_SFL_IMAGE& image = walk.images[position];
    // A device whose image is shorter than the longest one has nothing left to check here, which
    // counts as success.
    if (pos >= image.size())
        return true;
    // An image of 1000 bytes with 256-byte pages has 1000 - 768 = 232 bytes in its last page; the
    // rest of the capture is ignored.
    const unsigned n = unsigned(std::min<std::uint64_t>(walk.page, image.size() - pos));
    const PGM_BIT_ARRAY& in = chain()[position]->vdata;
    for (unsigned b = 0; b < n; ++b) {
        // Byte b starts 8 * b bits after the page's start: on a legacy loader byte 2 is read from
        // bit 57. Capture and image have the same bit order, so nothing is reversed.
        const std::uint8_t byte = std::uint8_t(in.get_data_in_dword(data_bit + std::size_t(b) * 8, 8));
        if (walk.op_mask == PGM_OP_EXAMINE) {
            walk.examined[position][pos + b] = byte;
            continue;
        }
        // A blank-check compares with the erased value, but over the image's length, not over the
        // whole flash.
        const std::uint8_t expected = walk.op_mask == PGM_OP_VERIFY ? image[pos + b] : ERASED_BYTE;
        if (byte != expected) {
            // The first wrong byte ends the stage, so a device gets one message however many bytes
            // differ.
            pgme_post_message(walk.op_mask == PGM_OP_VERIFY ? EPGME_DEVICE_VERIFY_ERROR : EPGME_DEVICE_BLANK_CHECK_ERROR,
                              position + 1);
            return false;
        }
    }
    return true;
}

// Sends one fast read to all active devices in a single shift, then checks each device's capture.
bool PGME_SFL_ALGORITHM::read_page_legacy(READ_BACK& walk, std::uint64_t pos)
{
    // 256 * 8 + 41 = 2089 bits for a 256-byte page.
    const unsigned length = walk.page * 8 + LEGACY_READ_DATA_BIT;
    size_fields_active(length);
    for (unsigned i = 0; i < size(); ++i) {
        if (!m_op_mask[i].active())
            continue;
        if (pos == 0)
            trace(read_stage_text(walk.op_mask).performing_legacy, i + 1);
        if (walk.op_mask == PGM_OP_VERIFY) {
            std::vector<std::uint8_t> padded;
            const std::span<const std::uint8_t> bytes =
                page_at(walk.images[i], walk.images[i].size(), pos, walk.page, padded);
            // The gap of 9 bits is the dummy byte and the late bit, which puts the expected bytes
            // at bit 41, where the answer starts. The pass or fail decision is made in take_page
            // from the image.
            pack_command_with_data(OP_FAST_READ, chain()[i]->pdata, 24, std::uint32_t(pos), 9, walk.page, bytes.data());
        } else {
            pack_command(OP_FAST_READ, chain()[i]->pdata, 24, std::uint32_t(pos));
        }
    }
    bool setup = false;
    // A failed instruction load counts like a failed shift: the capture is then not looked at.
    if (!stream_legacy(&setup) || !setup)
        return false;
    for (unsigned i = 0; i < size(); ++i)
        if (m_op_mask[i].active() && !take_page(walk, i, pos, LEGACY_READ_DATA_BIT))
            return false;
    return true;
}

bool PGME_SFL_ALGORITHM::read_page_enhanced(READ_BACK& walk, std::uint64_t pos)
{
    const std::vector<bool> active = active_positions(DEFAULT_STATE);
    for (unsigned k = 0; k < size(); ++k) {
        if (!active[k])
            continue;
        if (pos == 0)
            trace(read_stage_text(walk.op_mask).performing_enhanced, k + 1);
        std::uint32_t address = 0;
        // The order is fixed: the address is valid on the selected flash, and the execute shift in
        // read_page runs the command loaded just before it. pos is the place in the image, address
        // the place within the flash.
        if (!select_flash_for(k, pos, address) || !load_read_command(k, walk.page, address) ||
            !read_page(walk, k, pos, address))
            return false;
    }
    return true;
}

// The read command goes into the loader's command register; a failed shift fails the read, so a
// stale command's page is never taken for this one.
bool PGME_SFL_ALGORITHM::load_read_command(unsigned device_index, unsigned page, std::uint32_t address)
{
    if (!load_node_ir_at(NODE_LOAD_READ, device_index) || !load_chain_ir_at(PGM_INSTR_USER0, device_index, true))
        return false;
    // The frame has the register's full length of 2080 bits whatever the page size; page_fits has
    // made sure that a page is no longer than that.
    size_fields_at(8 * MAX_PAGE_BYTES + COMMAND_BITS, device_index);
    pack_command_with_data(OP_READ, chain()[device_index]->pdata, 24, address, 0, page, nullptr);
    return scan_chain(false);
}

// The fifth byte of the flash's JEDEC answer. An enhanced loader's command register holds the
// opcode and three bytes of answer: its page-read frame carries the read instead. A legacy loader's
// window is made long enough.
bool PGME_SFL_ALGORITHM::read_fifth_id_byte(unsigned device_index, std::uint8_t& fifth)
{
    constexpr std::uint8_t JEDEC_ID = 0x9F;
    // 8 + 32 + 1 = 41, so the fifth byte occupies bits 41 to 48.
    constexpr unsigned FIFTH_BYTE_BIT = 8 + 4 * 8 + 1;   // after the opcode and four bytes, one bit late
    // Fields are shifted lowest bit first while the flash expects the highest bit first, so 0x9F
    // is stored as 0xF9.
    const std::uint32_t opcode = reverse_bits(JEDEC_ID, 8);
    bool read = false;
    if (m_enhanced) {
        const unsigned frame_bits = 8 * MAX_PAGE_BYTES + COMMAND_BITS;
        if (!load_node_ir_at(NODE_LOAD_READ, device_index) || !load_chain_ir_at(PGM_INSTR_USER0, device_index, true))
            return false;
        size_fields_at(frame_bits, device_index);
        chain()[device_index]->pdata.set_data_in_dword(0, 8, opcode);
        // The first shift loads the command; the execute instructions prepare the second shift,
        // which brings the answer back.
        read = scan_chain(false) && load_node_ir_at(NODE_EXECUTE_READ, device_index) &&
               load_chain_ir_at(PGM_INSTR_USER0, device_index, true);
        if (read) {
            // One bit longer than the load frame, 2081 bits, to make room for the late bit of the
            // answer.
            size_fields_at(frame_bits + 1, device_index);
            chain()[device_index]->pdata.set_data_in_dword(0, 8, opcode);
            read = scan_stream(device_index, frame_bits + 1);
        }
    } else {
        // 49 bits: everything up to bit 41 and the byte itself. All active devices get the opcode,
        // though one device's answer is used.
        size_fields_active(FIFTH_BYTE_BIT + 8);
        for (unsigned i = 0; i < size(); ++i)
            if (m_op_mask[i].active())
                chain()[i]->pdata.set_data_in_dword(0, 8, opcode);
        read = stream_legacy();
    }
    // The caller's value is written on success alone. The byte arrives highest bit first and is
    // turned back here.
    if (read)
        fifth = std::uint8_t(reverse_bits(chain()[device_index]->vdata.get_data_in_dword(FIFTH_BYTE_BIT, 8), 8));
    return read;
}

// Second half of an enhanced read: runs the command that load_read_command placed in the loader,
// captures the page and passes it to take_page.
bool PGME_SFL_ALGORITHM::read_page(READ_BACK& walk, unsigned device_index, std::uint64_t pos, std::uint32_t address)
{
    if (!load_node_ir_at(NODE_EXECUTE_READ, device_index) || !load_chain_ir_at(PGM_INSTR_USER0, device_index, true))
        return false;
    // 256 * 8 + 33 = 2081 bits for a 256-byte page.
    const unsigned length = walk.page * 8 + ENHANCED_READ_DATA_BIT;
    size_fields_at(length, device_index);
    if (walk.op_mask == PGM_OP_VERIFY) {
        std::vector<std::uint8_t> padded;
        const PGME_SFL_IMAGE& image = walk.images[device_index];
        const std::span<const std::uint8_t> bytes = page_at(image, image.size(), pos, walk.page, padded);
        // The gap of 1 is the late bit, so the expected bytes start at 8 + 24 + 1 = 33, in line
        // with the captured ones.
        pack_command_with_data(OP_READ, chain()[device_index]->pdata, 24, address, 1, walk.page, bytes.data());
    } else {
        pack_command(OP_FAST_READ, chain()[device_index]->pdata, 24, address);
    }
    // A failed scan returns before take_page, so an incomplete capture is not reported as a verify
    // or blank-check error.
    if (!scan_stream(device_index, length))
        return false;
    if (pos == 0)
        trace(read_back_push_text(walk.op_mask), device_index + 1);
    return take_page(walk, device_index, pos, ENHANCED_READ_DATA_BIT);
}
