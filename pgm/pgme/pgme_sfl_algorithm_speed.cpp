// PGME_SFL_ALGORITHM: the speed-mode program (page and sector forms, the auto-address-increment
// program of word-program flashes) and the speed-mode read-back with the loader's page CRCs, for
// version 2 and 3 loaders.
//
// The loader's wide data register is a one-frame pipeline: a shift hands over the next frame and
// runs the one handed over before. A cascaded flash is therefore selected after the shift that
// hands over the first frame for it and before the shift that runs that frame.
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
#include <array>

using namespace pgme_msg;
using namespace pgme_sfl;

namespace
{

constexpr std::uint32_t NODE_READ_FIRST = 9;
constexpr std::uint32_t NODE_SST_LOAD_FIRST = 10;
constexpr std::uint32_t NODE_SST_LOAD_NEXT = 11;
constexpr std::uint32_t NODE_SST_EXECUTE_FIRST = 26;
constexpr std::uint32_t NODE_SST_EXECUTE_NEXT = 27;
constexpr std::uint32_t NODE_SPEED_PROGRAM = 65;
constexpr std::uint32_t NODE_READ_STREAM = 129;
constexpr std::uint32_t NODE_READ_CRCS = 137;
constexpr std::uint32_t NODE_FRAME_DONE = 4095;

constexpr std::uint8_t OP_WORD_PROGRAM = 0xAD;

constexpr unsigned CRC_BLOCK_PAGES = 512;
constexpr unsigned CRC_BITS = 16 * CRC_BLOCK_PAGES;
constexpr unsigned long SST_WAIT_US = 10;
constexpr unsigned long long FRAME_POLL_LIMIT_S = 1;
constexpr int CRC_COMPARE_BIT = 0x100;

// CRC-16/XMODEM of a page as the flash holds it: for verify the image's bytes bit-reversed, for
// blank-check blank bytes; past the image's end the page is blank.
std::uint16_t page_crc(const PGME_SFL_IMAGE& image, std::uint64_t offset, unsigned page, bool verify)
{
    std::uint16_t crc = 0;
    for (unsigned i = 0; i < page; ++i) {
        const std::uint8_t byte = verify ? std::uint8_t(PGME_SFL_ALGORITHM::reverse_bits(image[offset + i], 8)) : ERASED_BYTE;
        crc = std::uint16_t(crc ^ byte << 8);
        for (unsigned bit = 0; bit < 8; ++bit)
            crc = std::uint16_t(crc & 0x8000 ? crc << 1 ^ 0x1021 : crc << 1);
    }
    return crc;
}
} // namespace

// ---- Frames and common steps ----

unsigned PGME_SFL_ALGORITHM::data_register_bits(unsigned position) const
{
    if (position >= m_speed_mode_enhanced_sfl_data_reg_size.size() || m_speed_mode_enhanced_sfl_data_reg_size[position] == 0)
        pgme_internal_error(SFL_ALGORITHM_SOURCE, "m_speed_mode_enhanced_sfl_data_reg_size[k] != 0", __LINE__);
    return unsigned(m_speed_mode_enhanced_sfl_data_reg_size[position]);
}

void PGME_SFL_ALGORITHM::pack_speed_mode_frame(PGM_BIT_ARRAY& field, unsigned address_bits, std::uint32_t address,
                                               unsigned start_bits, unsigned n_data_bytes, const std::uint8_t* data,
                                               bool with_write_enable)
{
    if (address_bits % 8 != 0)
        pgme_internal_error(SFL_ALGORITHM_SOURCE, "(n_bits_to_copy % 8) == 0", __LINE__);
    if (field.get_size() < 24 + address_bits + start_bits + std::size_t(n_data_bytes) * 8)
        pgme_internal_error(SFL_ALGORITHM_SOURCE, "ba.n_bits() >= 24 + n_bits_to_copy + start_index + n_data_bytes*8", __LINE__);
    if (with_write_enable)
        field.set_data_in_dword(0, 8, reverse_bits(OP_WRITE_ENABLE, 8));
    field.set_data_in_dword(16, 8, reverse_bits(OP_PAGE_PROGRAM, 8));
    store_address(field, 24, address_bits, address);
    store_data_bytes(field, 24 + address_bits + start_bits, n_data_bytes, data);
}

bool PGME_SFL_ALGORITHM::pulse_control_register(int device_index)
{
    const auto pulse = [&](std::uint8_t value) {
        const bool loaded = device_index < 0 ? load_node_ir(NODE_LOAD_OPCODE) && load_chain_ir(PGM_INSTR_USER0, true)
                                             : load_node_ir_at(NODE_LOAD_OPCODE, unsigned(device_index)) &&
                                                   load_chain_ir_at(PGM_INSTR_USER0, unsigned(device_index), true);
        const std::vector<bool> selected = active_positions(device_index);
        size_fields(8, [&](unsigned i) { return selected[i]; });
        for (unsigned i = 0; i < size(); ++i)
            if (selected[i])
                chain()[i]->pdata.set_data_in_dword(0, 8, value);
        return scan_chain(false) && loaded;
    };
    // Both edges are sent even when the first failed, so that the register is not left open.
    const bool opened = pulse(GATE_OPEN);
    return pulse(0x00) && opened;
}

// The bytes of an image the speed-mode paths use: a half-size flash fed a 16-Mbit file takes its
// first half.
std::uint64_t PGME_SFL_ALGORITHM::speed_mode_length(unsigned position, const char* kind, bool warn)
{
    const PGMDEV_FLASH_RECORD* record = m_flash_manager->get_record(position);
    const std::uint64_t bytes = file_bits(position) / 8;
    if (!(record && record->half_size && file_bits(position) == HALF_SIZE_FILE_BITS))
        return bytes;
    if (warn)
        pgme_post_message(WPGME_PGME_SPI_SPECIAL_SUPPORT, 16, 8, position + 1);
    trace(kind, position + 1);
    return bytes / 2;
}

bool PGME_SFL_ALGORITHM::shift_buffer(const PGM_BIT_ARRAY& tdi)
{
    const unsigned n = unsigned(tdi.get_size());
    if (const int error = hwl_access_dr(handle(), n, 16, 0, n, tdi.get_data(), 0, 0, nullptr)) {
        report_hwl_error(error);
        return false;
    }
    return true;
}

bool PGME_SFL_ALGORITHM::load_speed_program()
{
    return load_node_ir(NODE_SPEED_PROGRAM) && load_chain_ir(PGM_INSTR_USER0, true);
}

// After the shift that handed over the frame for `offset`: each active device whose frame went to
// another cascaded flash selects it, so that the next shift runs the frame there.
bool PGME_SFL_ALGORITHM::follow_cascade(const std::vector<std::uint64_t>& lengths, std::uint64_t offset, bool* changed)
{
    for (unsigned i = 0; i < size(); ++i) {
        if (!m_op_mask[i].active() || offset >= lengths[i])
            continue;
        const std::uint64_t flash_bytes = std::uint64_t(m_flash_manager->get_record(i)->size_bits) / 8;
        const unsigned flash = unsigned(offset / flash_bytes);
        if (flash == m_selected_flash[i])
            continue;
        if (flash >= std::max(1u, flash_count(i)) || !select_cascaded_flash(i, flash))
            return false;
        *changed = true;
    }
    return true;
}

// ---- Program ----

bool PGME_SFL_ALGORITHM::program_speed_mode(int device_index)
{
    set_active_device(0, device_index, 0, PGM_OP_PROGRAM);
    const std::vector<bool> saved = active_positions(DEFAULT_STATE);
    deactivate_all_devices();
    bool ok = true, others = false;
    for (unsigned i = 0; i < size() && ok; ++i) {
        if (!saved[i])
            continue;
        if (m_flash_manager->get_record(i)->word_program) {
            m_op_mask[i].set_active(true);
            ok = program_sst_aai(device_index);
            m_op_mask[i].set_active(false);
        } else {
            others = true;
        }
    }
    if (!ok)
        return false;
    if (!others)
        return true;
    return cfg_is_on("perform_enhanced_asc_bulk_erase", false) ? program_pages_speed_mode(device_index)
                                                               : program_sectors_speed_mode(device_index);
}

// The wait after each frame (the page form adds user setting 87 only with setting 86), the devices
// of the program stage without the word-program flashes, their image lengths and data.
bool PGME_SFL_ALGORITHM::prepare_speed_program(int device_index, bool sectors, SPEED_PROGRAM& run)
{
    trace(sectors ? "Sector Program in Speed Mode" : "Program in Speed Mode");
    run.wait_us = m_flash_manager->sfl_get_chain_longest_program_utime();
    if (sectors || cfg_user_ini_is_on(86, false)) {
        if (!sectors)
            trace("Overwrite the static wait time");
        run.wait_us += unsigned(cfg_get_user_ini_int_value(87, 0));
    }
    if (!sectors && run.wait_us == 0)
        pgme_internal_error(SFL_ALGORITHM_SOURCE, "program_time > 0", __LINE__);
    run.poll = cfg_is_on("PGM_ENHANCED_SFL_POLL_STATUS", false);
    if (run.poll)
        trace("Polling Status after program");
    else
        trace("Program Static Time: %d", run.wait_us);
    set_progress(0, 1);
    set_active_device(0, device_index, 0, PGM_OP_PROGRAM);
    run.lengths.assign(size(), 0);
    run.images.assign(size(), {});
    for (unsigned i = 0; i < size(); ++i) {
        if (m_op_mask[i].active() && m_flash_manager->get_record(i)->word_program)
            m_op_mask[i].set_active(false);
        if (!m_op_mask[i].active())
            continue;
        if (!page_fits(i, "Program")) {
            release_lock();
            return false;
        }
        run.lengths[i] = speed_mode_length(i, HALF_SIZE_TRACE, true);
        run.images[i] = file_data(i);
        run.total = std::max(run.total, run.lengths[i]);
        run.page = page_size(i);
    }
    return true;
}

// After a bulk erase: page after page for every device at once; a device whose image ends drops
// out, and the page it dropped out at is sent again to the others.
bool PGME_SFL_ALGORITHM::program_pages_speed_mode(int device_index)
{
    SPEED_PROGRAM run;
    if (!prepare_speed_program(device_index, false, run))
        return false;
    const auto& [lengths, images, page, total, wait_us, poll] = run;
    pgme_post_message(IPGME_PERFORMING_PROGRAM);
    if (!pulse_control_register(DEFAULT_STATE) || !load_speed_program()) {
        release_lock();
        return false;
    }
    bool pending = false;
    PGM_BIT_ARRAY last;
    for (std::uint64_t pos = 0; pos < total;) {
        if (user_stop()) {
            release_lock();
            return false;
        }
        bool data = false;
        for (unsigned i = 0; i < size() && !data; ++i)
            data = m_op_mask[i].active() && pos < lengths[i] && !blank_at(images[i], pos, page);
        bool ok = true;
        if (data) {
            pending = true;
            std::vector<bool> finished(size(), false);
            size_fields(0, [](unsigned) { return false; });
            for (unsigned i = 0; i < size(); ++i) {
                if (!m_op_mask[i].active())
                    continue;
                if (pos == 0)
                    trace("Performing enhanced program operation at device %d", i + 1);
                zero_bits(chain()[i]->pdata, data_register_bits(i));
                if (pos < lengths[i]) {
                    std::vector<std::uint8_t> padded;
                    const std::span<const std::uint8_t> bytes = page_at(images[i], lengths[i], pos, page, padded);
                    const std::uint64_t flash_bytes = std::uint64_t(m_flash_manager->get_record(i)->size_bits) / 8;
                    pack_speed_mode_frame(chain()[i]->pdata, needs_four_byte(i) ? 32 : 24,
                                          std::uint32_t(pos % flash_bytes), 0, page, bytes.data(), true);
                } else {
                    finished[i] = true;
                }
            }
            concat_chain(chain(), last);
            const bool shifted = shift_buffer(last);
            if (poll) {
                ok = load_node_ir(NODE_FRAME_DONE) && wait_ready(FRAME_POLL_LIMIT_S);
                if (!ok)
                    trace("Fail polling status at page %d", pos / page);
                ok = ok && load_speed_program();
            } else {
                ok = delay_us(wait_us);
            }
            ok = ok && shifted;
            bool selected = false;
            ok = ok && follow_cascade(lengths, pos, &selected);
            if (ok && selected)
                ok = load_speed_program();
            if (std::find(finished.begin(), finished.end(), true) != finished.end()) {
                if (ok) {
                    trace("Changing Page at page %d", pos / page);
                    const bool pulsed = pulse_control_register(DEFAULT_STATE);
                    for (unsigned i = 0; i < size(); ++i)
                        if (finished[i])
                            m_op_mask[i].set_active(false);
                    pending = false;
                    ok = pulsed && load_speed_program();
                }
            } else {
                pos += page;
            }
        } else {
            pos += page;
        }
        set_progress(pos, total);
        if (!ok) {
            release_lock();
            return false;
        }
    }
    bool ok = true;
    if (pending) {
        if (!shift_buffer(last)) {
            release_lock();
            return false;
        }
        if (poll)
            ok = load_node_ir(NODE_FRAME_DONE) && wait_ready(FRAME_POLL_LIMIT_S) && load_speed_program();
        else
            ok = delay_us(wait_us);
    }
    ok = ok && pulse_control_register(DEFAULT_STATE) && restore_first_flash();
    if (!ok)
        release_lock();
    return ok;
}

// After a sector erase: each pass sends the page at one offset to the devices with data there
// (a device with a blank page joins when a device before it has data), each at its address within
// its own cascaded flash.
bool PGME_SFL_ALGORITHM::program_sectors_speed_mode(int device_index)
{
    SPEED_PROGRAM run;
    if (!prepare_speed_program(device_index, true, run))
        return false;
    const auto& [lengths, images, page, total, wait_us, poll] = run;
    const bool enabled = send_flash_command(OP_WRITE_ENABLE);
    const std::vector<bool> saved = active_positions(DEFAULT_STATE);
    const auto restore = [&] {
        for (unsigned i = 0; i < size(); ++i)
            m_op_mask[i].set_active(saved[i]);
    };
    pgme_post_message(IPGME_PERFORMING_PROGRAM);
    if (!pulse_control_register(DEFAULT_STATE) || !enabled) {
        release_lock();
        return false;
    }
    const bool factory_only = factory_option_only();
    // One frame shift, its wait or poll, and the flag-status wait.
    // Copies, as a lambda may not capture a structured binding in every compiler the build takes.
    const bool poll_status = poll;
    const unsigned long frame_wait_us = wait_us;
    const auto send = [&](const PGM_BIT_ARRAY& tdi) {
        const bool loaded = load_speed_program();
        const bool shifted = shift_buffer(tdi);
        const bool setup = load_node_ir(NODE_FRAME_DONE) && load_chain_ir(PGM_INSTR_USER0, true);
        bool ok = loaded && setup;
        if (poll_status)
            ok = ok && wait_ready(FRAME_POLL_LIMIT_S);
        else
            ok = delay_us(frame_wait_us) && ok;
        return shifted && ok && wait_ready(FRAME_POLL_LIMIT_S, true);
    };
    bool sent = false, ok = true;
    PGM_BIT_ARRAY frames;
    for (std::uint64_t pos = 0; pos < total && ok; pos += page) {
        if (user_stop()) {
            release_lock();
            restore();
            return false;
        }
        bool any = false;
        size_fields(0, [](unsigned) { return false; });
        deactivate_all_devices();
        for (unsigned i = 0; i < size(); ++i) {
            if (!saved[i] || pos >= lengths[i])
                continue;
            any = any || !blank_at(images[i], pos, page);
            const PGMDEV_FLASH_RECORD* record = m_flash_manager->get_record(i);
            if (factory_only && pos >= record->sector_size)
                any = false;
            if (!any)
                continue;
            if (pos == 0)
                trace("Performing enhanced program operation at device %d", i + 1);
            std::vector<std::uint8_t> padded;
            const std::span<const std::uint8_t> bytes = page_at(images[i], lengths[i], pos, page, padded);
            zero_bits(chain()[i]->pdata, data_register_bits(i));
            pack_speed_mode_frame(chain()[i]->pdata, needs_four_byte(i) ? 32 : 24,
                                  std::uint32_t(pos % (std::uint64_t(record->size_bits) / 8)), 0, page, bytes.data(), true);
            m_op_mask[i].set_active(true);
        }
        if (any) {
            sent = true;
            concat_chain(chain(), frames);
            ok = send(frames);
            bool selected = false;
            ok = ok && follow_cascade(lengths, pos, &selected);
        }
        set_progress(pos + page, total);
    }
    if (ok && sent) {
        size_fields(0, [](unsigned) { return false; });
        for (unsigned i = 0; i < size(); ++i) {
            m_op_mask[i].set_active(saved[i]);
            if (saved[i])
                zero_bits(chain()[i]->pdata, data_register_bits(i));
        }
        concat_chain(chain(), frames);
        ok = send(frames);
    }
    ok = ok && pulse_control_register(DEFAULT_STATE);
    restore();
    ok = ok && restore_first_flash();
    if (!ok)
        release_lock();
    return ok;
}

// Word-program flashes: one auto-address-increment sequence per run of pages with data (the whole
// image from its start when it has several runs).
bool PGME_SFL_ALGORITHM::program_sst_aai(int device_index)
{
    trace("Program in SST Genius Algorithm");
    trace("Static Wait after program (Forced) - %d", SST_WAIT_US);
    set_progress(0, 1);
    const unsigned position = first_active();
    data_register_bits(position);
    const std::uint64_t length =
        speed_mode_length(position, "This is special case at device %d (SST 8M device), the total page size is reduced to half", true);
    const PGME_SFL_IMAGE image = file_data(position);
    // The two bytes of a word, blank past the file's data.
    const auto word_at = [&image](std::uint64_t at) { return std::array<std::uint8_t, 2>{image[at], image[at + 1]}; };
    const unsigned page = page_size(position);
    if (page == 0 || page % 2 != 0) {
        pgme_post_message(EPGME_OPERATION_FAILED_FOR_DEVICE, "Program", position + 1);
        release_lock();
        return false;
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
    bool open = false;
    for (std::uint64_t pos = 0; pos < length; pos += page) {
        if (blank_at(image, pos, page)) {
            open = false;
            continue;
        }
        if (!open)
            runs.emplace_back(pos, 0);
        open = true;
        // A partial last page is written whole: the padding is blank.
        runs.back().second += page;
    }
    pgme_post_message(IPGME_PERFORMING_PROGRAM);
    if (runs.size() > 1)
        runs = {{0, (length + page - 1) / page * page}};
    const auto fail = [this] {
        release_lock();
        return false;
    };
    for (const auto& [start, bytes] : runs) {
        if (user_stop())
            return fail();
        if (!pulse_control_register(DEFAULT_STATE) || !send_flash_command(OP_WRITE_ENABLE))
            return fail();
        trace("Performing SST programming operation at device %d at address 0x%08X of size of 0x%08X", position + 1,
              start, bytes);
        size_fields_active(48);
        pack_command_with_data(OP_WORD_PROGRAM, chain()[position]->pdata, 24, std::uint32_t(start), 0, 2,
                               word_at(start).data());
        PGM_BIT_ARRAY tdi = concat_chain(chain());
        if (!(load_node_ir(NODE_SST_LOAD_FIRST) && load_chain_ir(PGM_INSTR_USER0, true)) || !shift_buffer(tdi))
            return fail();
        const bool loaded = load_node_ir(NODE_SST_EXECUTE_FIRST) && load_chain_ir(PGM_INSTR_USER0, true);
        const bool shifted = shift_buffer(tdi);
        const bool waited = delay_us(SST_WAIT_US);
        if (!shifted || !loaded || !waited)
            return fail();
        bool ok = true;
        for (std::uint64_t e = 2; e < bytes && ok; e += 2) {
            if (user_stop())
                return fail();
            size_fields_active(24);
            pack_command_with_data(OP_WORD_PROGRAM, chain()[position]->pdata, 0, 0, 0, 2, word_at(start + e).data());
            tdi = concat_chain(chain());
            if (e == 2) {
                if (!(load_node_ir(NODE_SST_LOAD_NEXT) && load_chain_ir(PGM_INSTR_USER0, true)) || !shift_buffer(tdi))
                    return fail();
                ok = load_node_ir(NODE_SST_EXECUTE_NEXT) && load_chain_ir(PGM_INSTR_USER0, true);
            } else {
                // Every word is checked: a lost one would shift the rest of the run by two bytes.
                if (!shift_buffer(tdi) || !delay_us(SST_WAIT_US))
                    return fail();
            }
            set_progress(start + e, length);
        }
        if (!ok)
            return fail();
        const bool last = shift_buffer(tdi);
        const bool last_waited = delay_us(SST_WAIT_US);
        if (!last || !last_waited || !send_flash_command(OP_WRITE_DISABLE))
            return fail();
    }
    set_progress(1, 1);
    return pulse_control_register(DEFAULT_STATE);
}

// ---- Read-back ----

bool PGME_SFL_ALGORITHM::speed_mode_read_back(int device_index, unsigned op_mask)
{
    const int word = cfg_get_user_ini_int_value(SFL_USER_SETTING, 0);
    set_progress(0, 1);
    const bool crc = op_mask != PGM_OP_EXAMINE && (cfg_user_ini_is_on(83, false) || (word & CRC_COMPARE_BIT) != 0);
    if (op_mask == PGM_OP_BLANK_CHECK)
        pgme_post_message(IPGME_PERFORMING_BLANK_CHECK);
    else if (op_mask == PGM_OP_VERIFY)
        pgme_post_message(IPGME_PERFORMING_VERIFY, crc ? "CRC " : "standard ");
    else if (op_mask == PGM_OP_EXAMINE)
        pgme_post_message(IPGME_PERFORMING_EXAMINE);
    else
        return false;
    set_active_device(0, device_index, 0, op_mask);
    const std::vector<bool> saved = active_positions(device_index);
    deactivate_all_devices();
    std::vector<MEM_BYTES> examined(size());
    bool ok = true;
    for (unsigned k = 0; k < size() && ok; ++k) {
        if (!saved[k])
            continue;
        data_register_bits(k);
        m_op_mask[k].set_active(true);
        if (!page_fits(k, "Read")) {
            ok = false;
            break;
        }
        const PGME_SFL_IMAGE image = file_data(k);
        const std::uint64_t n = speed_mode_length(k, HALF_SIZE_TRACE, false);
        // Only an examine keeps what it reads: the bytes it does not reach are blank.
        if (op_mask == PGM_OP_EXAMINE)
            examined[k].assign(image.size(), ERASED_BYTE);
        SPEED_READ read{k, op_mask, page_size(k), n, image, examined[k], {m_flash_manager->get_record(k)->sector_size, n}};
        ok = op_mask == PGM_OP_EXAMINE || !crc ? speed_mode_byte_read(read) : speed_mode_crc_read(read);
        if (ok && op_mask != PGM_OP_EXAMINE)
            tell_blank_sectors_left_alone(k, op_mask, read.blank);
        m_op_mask[k].set_active(false);
    }
    if (ok)
        for (unsigned i = 0; i < size(); ++i)
            m_op_mask[i].set_active(saved[i]);
    if (!restore_first_flash())
        ok = false;
    if (ok && op_mask == PGM_OP_EXAMINE) {
        own_file_images();
        for (unsigned i = 0; i < size(); ++i)
            if (saved[i]) {
                chain()[i]->init_sec_bitfield(std::move(examined[i]), 0);
                chain()[i]->set_sfl(true);
            }
        trace("New Examine status is 0x%x", 1);
    } else {
        trace("New Verify status is 0x%x", ok ? 1 : 0);
    }
    return ok;
}

void PGME_SFL_ALGORITHM::set_read_command(unsigned k, std::uint32_t address)
{
    size_fields_at(data_register_bits(k), k);
    pack_command(OP_READ, chain()[k]->pdata, needs_four_byte(k) ? 32 : 24, address);
}

// The first read command of a stream (at flash 0) and the stream instruction.
bool PGME_SFL_ALGORITHM::start_read_stream(unsigned k)
{
    if (!select_cascaded_flash(k, 0) || !load_node_ir_at(NODE_READ_FIRST, k) ||
        !load_chain_ir_at(PGM_INSTR_USER0, k, true))
        return false;
    set_read_command(k, 0);
    return scan_chain(false) && load_node_ir_at(NODE_READ_STREAM, k) && load_chain_ir_at(PGM_INSTR_USER0, k, true);
}

bool PGME_SFL_ALGORITHM::speed_mode_byte_read(SPEED_READ& read)
{
    const unsigned k = read.position;
    static constexpr const char* texts[] = {"Performing BYTE blank checking at device %d",
                                            "Performing BYTE verifying at device %d",
                                            "Performing BYTE examining at device %d"};
    trace(texts[read.op_mask == PGM_OP_BLANK_CHECK ? 0 : read.op_mask == PGM_OP_VERIFY ? 1 : 2], k + 1);
    if (!pulse_control_register(int(k)) || !start_read_stream(k))
        return false;
    set_progress(0, 1);
    const bool every_page = cfg_is_on("perform_enhanced_asc_bulk_erase", false) || read.op_mask == PGM_OP_EXAMINE;
    const std::uint64_t flash_bytes = std::uint64_t(m_flash_manager->get_record(k)->size_bits) / 8;
    const unsigned header = needs_four_byte(k) ? 41 : 33;
    for (std::uint64_t a = 0; a < read.length; a += read.page) {
        if (user_stop())
            return false;
        const std::uint64_t next = a + read.page;
        size_fields_at(data_register_bits(k), k);
        if (next < read.length)
            set_read_command(k, std::uint32_t(next % flash_bytes));
        const bool captured = every_page || !blank_at(read.image, a, read.page);
        read.blank.step(a, read.page, !captured);
        if (captured) {
            if (!scan_chain(true))
                return false;
        } else if (!shift_buffer(concat_chain(chain()))) {
            // The shift also carries the next page's read command.
            return false;
        }
        if (captured) {
            if (a == 0)
                trace(read_back_push_text(read.op_mask), k + 1);
            PGM_BIT_ARRAY page(std::size_t(read.page) * 8);
            page.copy_bits(0, chain()[k]->vdata, header, std::size_t(read.page) * 8);
            if (!check_speed_page(read, a, page))
                return false;
        }
        // The next command went to another flash: it runs after the selection.
        if (next < read.length && next / flash_bytes != m_selected_flash[k] &&
            !(select_cascaded_flash(k, unsigned(next / flash_bytes)) && load_node_ir_at(NODE_READ_STREAM, k) &&
              load_chain_ir_at(PGM_INSTR_USER0, k, true)))
            return false;
        set_progress(next, read.length);
    }
    return true;
}

// One page read back in 32-bit words; only the image's bytes take part.
bool PGME_SFL_ALGORITHM::check_speed_page(SPEED_READ& read, std::uint64_t a, const PGM_BIT_ARRAY& page)
{
    const unsigned n = unsigned(std::min<std::uint64_t>(read.page, std::min<std::uint64_t>(read.length, read.image.size()) - a));
    for (unsigned b = 0; b < n; ++b) {
        const std::uint8_t byte = std::uint8_t(page.get_data_in_dword(std::size_t(b) * 8, 8));
        if (read.op_mask == PGM_OP_EXAMINE) {
            read.examined[a + b] = byte;
            continue;
        }
        const bool verify = read.op_mask == PGM_OP_VERIFY;
        if (byte != (verify ? read.image[a + b] : ERASED_BYTE)) {
            pgme_post_message(verify ? EPGME_DEVICE_VERIFY_ERROR : EPGME_DEVICE_BLANK_CHECK_ERROR, read.position + 1);
            trace(verify ? "Fail verification at device %d, at location page of %d, DWORD of %d"
                         : "Fail blank check at device %d, at location page of %d, DWORD of %d",
                  read.position + 1, a / 256, b / 4);
            return false;
        }
    }
    return true;
}

const char* PGME_SFL_ALGORITHM::read_back_push_text(unsigned op_mask)
{
    return op_mask == PGM_OP_BLANK_CHECK ? "Push blank_check operation at devive %d"
           : op_mask == PGM_OP_VERIFY    ? "Push verify operation at devive %d"
                                         : "Push examine operation at devive %d";
}

// The loader's page CRCs against the image's: the whole range after a bulk erase, else flash by
// flash over the pages that hold data. A block of fewer than 512 pages is padded with repeated
// reads of its last page, and only its own pages are compared. Either way the stream follows the
// image onto each cascaded flash in turn: the loader reads through one chip select at a time, so
// addresses past the first flash would read that flash again.
bool PGME_SFL_ALGORITHM::speed_mode_crc_read(SPEED_READ& read)
{
    const unsigned k = read.position;
    const bool whole_range = cfg_is_on("perform_enhanced_asc_bulk_erase", false);
    const bool verify = read.op_mask == PGM_OP_VERIFY;
    if (whole_range)
        trace(verify ? "Performing CRC verifying at device %d" : "Performing CRC blank checking at device %d", k + 1);
    else
        trace(verify ? "Performing CRC verifying at device %d in sector mode"
                     : "Performing CRC blank checking at device %d in sector mode",
              k + 1);
    set_progress(0, 1);
    const std::uint64_t flash_bytes = std::uint64_t(m_flash_manager->get_record(k)->size_bits) / 8;
    CRC_BLOCK block;
    block.whole_range = whole_range;
    bool ok = true;
    for (std::uint64_t a = 0; a < read.length && ok; a += read.page) {
        if (user_stop()) {
            ok = false;
            break;
        }
        const bool passed_over = !whole_range && blank_at(read.image, a, read.page);
        read.blank.step(a, read.page, passed_over);
        if (passed_over)
            continue;
        const unsigned flash = unsigned(a / flash_bytes);
        // A block lies on one flash: a new flash first compares what the last one read.
        if (flash != m_selected_flash[k] || block.count == 0) {
            if (block.count > 0)
                ok = compare_crc_block(read, block);
            ok = ok && (flash == m_selected_flash[k] || select_cascaded_flash(k, flash));
        }
        if (!ok)
            break;
        block.expected[block.count] = page_crc(read.image, a, read.page, verify);
        block.addresses[block.count] = a;
        const bool first = block.count == 0;
        if (first && !(load_node_ir_at(NODE_READ_FIRST, k) && load_chain_ir_at(PGM_INSTR_USER0, k, true))) {
            ok = false;
            break;
        }
        set_read_command(k, std::uint32_t(a % flash_bytes));
        concat_chain(chain(), block.last);
        ok = shift_buffer(block.last);
        if (ok && first)
            ok = load_node_ir_at(NODE_READ_STREAM, k) && load_chain_ir_at(PGM_INSTR_USER0, k, true);
        if (ok && ++block.count == CRC_BLOCK_PAGES)
            ok = compare_crc_block(read, block);
        set_progress(a + read.page, read.length);
    }
    if (ok && block.count > 0)
        ok = compare_crc_block(read, block);
    return ok;
}

// Runs the block's reads (the last one repeated up to 512), reads the loader's CRCs and compares
// the block's own pages; the block is empty again afterwards.
bool PGME_SFL_ALGORITHM::compare_crc_block(SPEED_READ& read, CRC_BLOCK& block)
{
    const unsigned k = read.position;
    bool ok = true;
    for (unsigned shifts = block.count; shifts < CRC_BLOCK_PAGES + 1 && ok; ++shifts)
        ok = shift_buffer(block.last);
    ok = ok && load_node_ir_at(NODE_READ_CRCS, k) && load_chain_ir_at(PGM_INSTR_USER0, k, true);
    if (ok) {
        size_fields_at(CRC_BITS, k);
        ok = scan_chain(true);
    }
    if (ok && block.whole_range && block.count > 0 && block.addresses[0] == 0)
        trace("Push CRC verifying operation at devive %d", k + 1);
    bool mismatch = false;
    for (unsigned j = 0; j < block.count && ok && !mismatch; ++j) {
        const std::uint16_t loader = std::uint16_t(chain()[k]->vdata.get_data_in_dword(16 * std::size_t(j), 16));
        if (loader != block.expected[j]) {
            trace("Fail CRC verify/blank check (IP VS Programmer) at location %d is %.4X VS %.4X",
                  block.addresses[j] / 256, loader, block.expected[j]);
            mismatch = true;
        }
    }
    block.count = 0;
    // Only a real mismatch is reported as one; a client error was reported by the scan.
    if (mismatch)
        pgme_post_message(read.op_mask == PGM_OP_VERIFY ? EPGME_DEVICE_VERIFY_ERROR : EPGME_DEVICE_BLANK_CHECK_ERROR,
                          k + 1);
    return ok && !mismatch;
}
