// PGME_SFL_ALGORITHM: status polling, the block-protection checks and the erase stage.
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


// Sent in place of OP_READ_STATUS when a flag status is asked for, and just to flashes whose
// record has flag_status_polling set.
constexpr std::uint8_t OP_READ_FLAG_STATUS = 0x70;
constexpr std::uint8_t OP_BULK_ERASE = 0xC7;
constexpr std::uint8_t OP_SECTOR_ERASE = 0xD8;

// Eight opcode bits, one more bit, then the eight status bits.
constexpr unsigned STATUS_FRAME_BITS = 17;
// Status bit 0, the busy bit, arrives last because the flash sends its most significant bit first.
constexpr unsigned BUSY_CAPTURE_BIT = 16;
constexpr unsigned long BUSY_DELAY_US = 100;
constexpr unsigned long BULK_ERASE_DELAY_US = 500;
// The limits are in seconds and the pauses above in microseconds; the wait methods multiply a
// limit by 1000000 before comparing.
constexpr unsigned long long BULK_ERASE_LIMIT_S = 400;
constexpr unsigned long long LEGACY_BULK_ERASE_LIMIT_S = 160;
constexpr unsigned long long LEGACY_SECTOR_ERASE_LIMIT_S = 4;
// With this user setting on, the erase writes the status registers to lift the protection instead
// of first examining it. Flashes with a bank register are exempt and are still examined.
constexpr int UNPROTECT_SETTING = 84;
// A flash without a record is taken to have the block-protect bits most parts have; a record names
// its own (a quad part's fourth bit is status bit 6).
constexpr std::uint8_t LEGACY_PROTECT_BITS = 0x1C;
// A record with this level gives no way to turn a protection level into an area of the flash, so
// such a part is unprotected as a whole.
constexpr std::uint8_t ALL_PROTECTION_UNKNOWN = 255;

// What a speed-mode stage says of the blank sectors of the file it passed over.
struct PASSED_OVER_TEXT
{
    // The stage is the key; the two texts are put into the message of
    // tell_blank_sectors_left_alone.
    unsigned stage;
    const char* stage_name;
    const char* left;
};
// A speed-mode stage that starts to report blank sectors needs a row here, or the lookup ends in
// an internal error.
constexpr PASSED_OVER_TEXT PASSED_OVER_TEXTS[] = {
    {PGM_OP_ERASE_STAGE, "erase", "neither erased nor verified, and keep what the flash held"},
    {PGM_OP_VERIFY, "verify", "not verified: the flash may hold anything there"},
    {PGM_OP_BLANK_CHECK, "blank-check", "not blank-checked: the flash may hold anything there"},
};

// Status bit k of a 17-bit status capture is capture bit 16 - k.
std::uint8_t status_of(const PGM_BIT_ARRAY& capture)
{
    // Capture bits 16 down to 9 become status bits 0 up to 7: a capture with just bits 16 and 15
    // set gives 0x03.
    std::uint8_t status = 0;
    for (unsigned k = 0; k < 8; ++k)
        status = std::uint8_t(status | capture.get_bit(BUSY_CAPTURE_BIT - k) << k);
    return status;
}

// The status seen through the protection mask: each set mask bit gives the next level bit.
unsigned protection_level(std::uint8_t status, std::uint8_t mask)
{
    // Packs scattered protect bits into a plain number. With mask 0x5C (bits 2, 3, 4 and 6) and
    // status 0x48 (bits 3 and 6) the level is binary 1010, that is 10. An empty mask gives 0,
    // which reads as unprotected.
    unsigned level = 0, next = 0;
    for (unsigned bit = 0; bit < 8; ++bit)
        if (mask >> bit & 1)
            level |= unsigned(status >> bit & 1) << next++;
    return level;
}
} // namespace

// ---- Status polling ----

bool PGME_SFL_ALGORITHM::user_stop() const
{
    // Without a programmer there is no one to ask, and the work runs on.
    return m_programmer && m_programmer->get_user_stop();
}

// erase() calls this when unprotecting or erasing has failed. Without a handle there is nothing to
// unlock.
void PGME_SFL_ALGORITHM::release_lock()
{
    if (handle())
        pgme_release_twice([this] { return hwl_unlock(handle()); });
}

// Reports a hardware error here and passes on just success or failure, so callers need not report
// it again.
bool PGME_SFL_ALGORITHM::delay_us(unsigned long microseconds)
{
    const int error = hwl_delay(handle(), microseconds);
    report_hwl_error(error);
    return error == 0;
}

bool PGME_SFL_ALGORITHM::flush()
{
    const int error = hwl_flush(handle());
    report_hwl_error(error);
    return error == 0;
}

void PGME_SFL_ALGORITHM::set_progress(std::uint64_t done, std::uint64_t total)
{
    // A total of 0 counts as complete, and a done value above the total is cut to it, so the
    // result stays within 0 to 100. The division rounds down: 1 of 3 gives 33.
    set_percent_complete(total == 0 ? 100 : unsigned(std::min<std::uint64_t>(done, total) * 100 / total));
}

// The load half of a status read for one device. poll_busy is the execute half and expects this to
// have gone before it.
bool PGME_SFL_ALGORITHM::issue_status_read(unsigned device_index, bool flag_status)
{
    const PGMDEV_FLASH_RECORD* record = m_flash_manager->get_record(device_index);
    // A flash without flag status polling has nothing to be sent, which counts as success.
    if (flag_status && !(record && record->flag_status_polling))
        return true;
    if (!load_node_ir_alone(NODE_LOAD_8, device_index) || !load_chain_ir_alone(PGM_INSTR_USER0, device_index, true))
        return false;
    // Opcode and status byte without the extra bit; that bit belongs to the execute half.
    size_field_alone(16, device_index);
    chain()[device_index]->pdata.set_data_in_dword(0, 8, reverse_bits(flag_status ? OP_READ_FLAG_STATUS : OP_READ_STATUS, 8));
    return scan_chain_alone(device_index);
}

// A return of false means either ready or not read, so the caller must look at failed before
// trusting it.
bool PGME_SFL_ALGORITHM::poll_busy(unsigned device_index, bool flag_status, bool& failed)
{
    failed = false;
    const PGMDEV_FLASH_RECORD* record = m_flash_manager->get_record(device_index);
    if (flag_status && !(record && record->flag_status_polling))
        return false;
    // A status that was not read says nothing: it is never taken for a ready flash.
    failed = !load_node_ir_alone(NODE_EXECUTE_8, device_index) || !load_chain_ir_alone(PGM_INSTR_USER0, device_index, true);
    if (failed)
        return false;
    size_field_alone(STATUS_FRAME_BITS, device_index);
    chain()[device_index]->pdata.set_data_in_dword(0, 8, reverse_bits(flag_status ? OP_READ_FLAG_STATUS : OP_READ_STATUS, 8));
    // The flag status is shifted through but its contents are not examined. It is therefore not
    // reported as busy, and wait_ready makes one pass over the devices for it.
    if (flag_status) {
        failed = !scan_chain_alone(device_index);
        return false;
    }
    failed = !scan_stream_alone(device_index, STATUS_FRAME_BITS);
    if (failed)
        return false;
    // Bit 0 of the status: set while the flash is still erasing or writing.
    const bool busy = chain()[device_index]->vdata.get_bit(BUSY_CAPTURE_BIT);
    // The pause is made here, once for the busy device, so the loop in wait_ready has none of its
    // own. If the pause or the flush fails, the whole wait fails.
    if (busy)
        failed = !(delay_us(BUSY_DELAY_US) && flush());
    return busy;
}

bool PGME_SFL_ALGORITHM::wait_ready(unsigned long long limit_s, bool flag_status)
{
    // The devices' fields are sized for each in turn from what the last left (size_field_alone):
    // known only inside this call, where nothing else changes them.
    m_field_alone = NO_FIELD_ALONE;
    // Resets the remembered field on each way out of the function, the early returns included.
    const struct FORGET_FIELD_ALONE
    {
        unsigned& alone;
        ~FORGET_FIELD_ALONE() { alone = NO_FIELD_ALONE; }
    } forget{m_field_alone};
    const unsigned long long started = gen_clock_now_us();
    bool result = true;
    for (;;) {
        if (user_stop())
            return false;
        // Measured before the devices are polled: a wait that has run over its limit still gets
        // one last poll, and a flash found ready in it counts as ready.
        const bool late = gen_clock_now_us() - started > limit_s * 1000000;
        if (late)
            trace("timeout");
        bool busy = false;
        for (unsigned i = 0; i < size(); ++i) {
            if (!m_op_mask[i].active())
                continue;
            // A failed load half does not end the wait at once, but the final answer will be false
            // even if the flashes turn out ready.
            if (!issue_status_read(i, flag_status))
                result = false;
            bool failed = false;
            // One busy device settles the pass, so the ones after it are not polled. They still
            // get their load half.
            if (!busy)
                busy = poll_busy(i, flag_status, failed);
            if (failed)
                return false;
        }
        // With no active device the first pass ends here with success.
        if (!busy)
            return result;
        if (late)
            return false;
    }
}

// The legacy counterpart of wait_ready. It polls the active devices together with one stream over
// the chain, and does not look for a user stop.
bool PGME_SFL_ALGORITHM::wait_ready_legacy(unsigned long long limit_s)
{
    const unsigned long long started = gen_clock_now_us();
    // Sized and filled once, since each pass streams the same read-status command again.
    size_fields_active(STATUS_FRAME_BITS);
    for (unsigned i = 0; i < size(); ++i)
        if (m_op_mask[i].active())
            chain()[i]->pdata.set_data_in_dword(0, 8, reverse_bits(OP_READ_STATUS, 8));
    for (;;) {
        const bool late = gen_clock_now_us() - started > limit_s * 1000000;
        if (late)
            trace("timeout");
        bool setup = false;
        if (!stream_legacy(&setup))
            return false;
        bool busy = false;
        // The chain is busy as long as one active device is.
        for (unsigned i = 0; i < size() && !busy; ++i)
            busy = m_op_mask[i].active() && chain()[i]->vdata.get_bit(BUSY_CAPTURE_BIT);
        // A stream whose set-up did not succeed may show a clear busy bit that means nothing, so
        // the answer is the set-up result and not plain success.
        if (!busy)
            return setup;
        // After a late or badly set-up pass there is no further one; the pause before it is made
        // all the same.
        if (!delay_us(BUSY_DELAY_US) || !flush() || late || !setup)
            return false;
    }
}

// ---- Block protection ----

int PGME_SFL_ALGORITHM::check_protection_legacy()
{
    // Returns 1 for protected and 0 for unprotected. One device showing protection is enough for
    // 1.
    size_fields_active(STATUS_FRAME_BITS);
    for (unsigned i = 0; i < size(); ++i)
        if (m_op_mask[i].active())
            chain()[i]->pdata.set_data_in_dword(0, 8, reverse_bits(OP_READ_STATUS, 8));
    // As with the enhanced loader, a status that was not read counts as protected.
    bool setup = false;
    if (!stream_legacy(&setup) || !setup)
        return 1;
    int result = 0;
    for (unsigned i = 0; i < size(); ++i) {
        if (!m_op_mask[i].active())
            continue;
        const std::uint8_t status = status_of(chain()[i]->vdata);
        const PGMDEV_FLASH_RECORD* record = m_flash_manager->get_record(i);
        // A record's own mask takes precedence. Without one the fixed bits decide: status 0x04
        // shares bit 2 with 0x1C and counts as protected.
        if (record ? protection_level(status, record->protect_mask) != 0 : (status & LEGACY_PROTECT_BITS) != 0) {
            trace("Legacy: Protected sector(s) detected in device %d", i + 1);
            result = 1;
        }
    }
    return result;
}

unsigned PGME_SFL_ALGORITHM::read_protection_level(unsigned device_index, bool* bottom, bool* read)
{
    *read = false;
    // Behind a node or chain instruction that did not arrive the capture is not the status.
    const bool selected =
        load_node_ir_at(NODE_EXECUTE_8, device_index) && load_chain_ir_at(PGM_INSTR_USER0, device_index, true);
    // The shift is made even when the selection failed, but its capture is then thrown away and
    // the read flag stays false.
    size_fields_at(STATUS_FRAME_BITS, device_index);
    chain()[device_index]->pdata.set_data_in_dword(0, 8, reverse_bits(OP_READ_STATUS, 8));
    if (!scan_stream(device_index, STATUS_FRAME_BITS) || !selected)
        return 0;
    *read = true;
    const std::uint8_t status = status_of(chain()[device_index]->vdata);
    const PGMDEV_FLASH_RECORD* record = m_flash_manager->get_record(device_index);
    // Without a record there is no mask to apply. The status counts as read and the device as
    // unprotected.
    if (!record)
        return 0;
    // This sets the bottom flag but does not clear it, so the caller has to start it at false. A
    // null pointer is accepted when the caller does not care.
    if (bottom && record->top_bottom_mask != 0 && (status & record->top_bottom_mask) != 0)
        *bottom = true;
    return protection_level(status, record->protect_mask);
}

// The level of the last device read (return_last), or 1 when any device shows protection. A status
// read that fails counts as protected: nothing may be erased on a guess.
unsigned PGME_SFL_ALGORITHM::check_protection_enhanced(int device_index, bool return_last, bool* bottom, bool* failed)
{
    unsigned result = 0, level = 0;
    bool opened = true;
    for (unsigned i = 0; i < size(); ++i) {
        if (!m_op_mask[i].active() || (device_index != DEFAULT_STATE && unsigned(device_index) != i))
            continue;
        // Once a load half has failed, the flag stays false and the later devices in this call
        // count as failed too.
        opened = opened && issue_status_read(i, false);
        bool read = false;
        level = read_protection_level(i, bottom, &read);
        if (!read || !opened) {
            // The failure is reported apart from the level because a caller using return_last
            // would otherwise see level 0 and take it for unprotected.
            if (failed)
                *failed = true;
            result = 1;
        }
        if (level != 0) {
            trace("Enhanced: Protected sector(s) detected in device %d", i + 1);
            result = 1;
        }
    }
    // The last level is useful when a single device is examined; with several, the earlier levels
    // are lost and the combined result is the one to use.
    return return_last ? level : result;
}

// Runs `step` once for every chip select in use: round n takes the devices with a flash on chip
// select n (selected); afterwards the active flags are back and chip select 0 is selected again.
template <typename STEP>
bool PGME_SFL_ALGORITHM::for_each_flash(STEP step)
{
    const std::vector<bool> active = active_positions(DEFAULT_STATE);
    // A legacy loader has no chip selects to switch, so it gets one round.
    unsigned rounds = 1;
    for (unsigned i = 0; i < size(); ++i)
        if (active[i] && m_enhanced)
            rounds = std::max(rounds, flash_count(i));
    bool ok = true;
    for (unsigned n = 0; n < rounds && ok; ++n) {
        // With flash counts 1 and 3 there are three rounds: both devices in round 0, the second
        // device alone in rounds 1 and 2. Round 0 also takes a device whose count is 0.
        for (unsigned i = 0; i < size(); ++i)
            m_op_mask[i].set_active(active[i] && (n == 0 || flash_count(i) > n));
        // When no device has a second flash, chip select 0 is left as it stands and no scan is
        // spent on it.
        for (unsigned i = 0; i < size() && ok; ++i)
            if (m_op_mask[i].active() && rounds > 1)
                ok = select_cascaded_flash(i, n);
        ok = ok && step();
    }
    // The flags must be back before the chip selects are reset below, because
    // select_cascaded_flash insists on an active device. Both steps run after a failed round as
    // well.
    for (unsigned i = 0; i < size(); ++i)
        m_op_mask[i].set_active(active[i]);
    if (rounds > 1)
        for (unsigned i = 0; i < size(); ++i)
            if (active[i] && flash_count(i) > 1 && !select_cascaded_flash(i, 0))
                ok = false;
    return ok;
}

bool PGME_SFL_ALGORITHM::unprotect()
{
    // The status write needs the write enable sent just before it. The pause stands first in the
    // return so that it is made even after a failed command.
    return for_each_flash([this] {
        const bool ok = send_flash_command(OP_WRITE_ENABLE) && write_status_register();
        return delay_us(UNPROTECT_DELAY_US) && ok;
    });
}

// Whether the protected area of the flash hides a sector of the file that holds data.
bool PGME_SFL_ALGORITHM::protected_area_holds_data(unsigned position, unsigned level, bool bottom,
                                                   const PGME_SFL_IMAGE& data, std::uint64_t first_sector,
                                                   std::uint64_t file_sectors) const
{
    // Requires a record and a level below the record's all_protected_level; the caller has sorted
    // out the other cases.
    const PGMDEV_FLASH_RECORD* record = m_flash_manager->get_record(position);
    const std::uint64_t sector_bytes = record->sector_size;
    const std::uint64_t sectors = std::uint64_t(record->size_bits) / 8 / sector_bytes;
    // Each level below the full one halves the protected area. With 128 sectors, a full level of 7
    // and a level of 5, the shift is 2 and 32 sectors are protected: 0 to 31 at the bottom, or 96
    // to 127 at the top.
    const unsigned shift = unsigned(record->all_protected_level) - level;
    // Shifting a 64-bit value by 64 or more is undefined in C++, hence the test.
    const std::uint64_t protected_sectors = shift >= 64 ? 0 : sectors >> shift;
    for (std::uint64_t j = 0; j < file_sectors; ++j) {
        // Here j counts within one flash, while the offset below adds first_sector to reach the
        // matching place in the file.
        const bool in_area = bottom ? j < protected_sectors : j >= sectors - protected_sectors;
        const std::uint64_t offset = (first_sector + j) * sector_bytes;
        if (!in_area || offset >= data.size())
            continue;
        // A blank sector is no obstacle, since the speed-mode erase passes over it unless a forced
        // erase is set.
        if (!blank_at(data, offset, sector_bytes))
            return true;
    }
    return false;
}

// A part that keeps its top/bottom bit in the configuration register (the active device's flash).
bool PGME_SFL_ALGORITHM::read_config_bottom(const PGMDEV_FLASH_RECORD& record, bool& bottom)
{
    // read_flash_register answers for the first active device, so the device in question must be
    // the one left active.
    std::uint32_t config = 0;
    if (!read_flash_register(OP_READ_CONFIG, 8, config))
        return false;
    bottom = (config & record.config_top_bottom_mask) != 0;
    return true;
}

bool PGME_SFL_ALGORITHM::check_protection_speed_mode(int device_index)
{
    // The loop below changes the active flags for each device, so it goes by the backup to know
    // which ones were active at the start.
    backup_active_devices();
    bool result = true;
    for (unsigned position = 0; position < size() && result; ++position) {
        if (!m_backup_active_device[position] || (device_index != DEFAULT_STATE && unsigned(device_index) != position))
            continue;
        // One device at a time: the level, the configuration register and the chip select all
        // belong to a single device.
        for (unsigned i = 0; i < size(); ++i)
            m_op_mask[i].set_active(i == position);
        const PGME_SFL_IMAGE data = image_prefix(file_data(position), speed_mode_length(position, HALF_SIZE_TRACE, false));
        const PGMDEV_FLASH_RECORD* record = m_flash_manager->get_record(position);
        const unsigned flashes = std::max(1u, flash_count(position));
        // Here the protection is lifted on each flash of the device, including those the file does
        // not reach, and no level is read.
        if (cfg_user_ini_is_on(UNPROTECT_SETTING, false) && !record->spansion_kind) {
            for (unsigned n = 0; n < flashes && result; ++n) {
                // The pause is made whether or not the commands succeeded; the order of the
                // operands in the second line sees to that.
                result = select_cascaded_flash(position, n) && send_flash_command(OP_WRITE_ENABLE) &&
                         write_status_register();
                result = delay_us(UNPROTECT_DELAY_US) && result;
            }
        } else {
            // Every flash the file reaches is examined, the partial last sector included.
            const std::uint64_t sector_bytes = record->sector_size;
            const std::uint64_t flash_bytes = std::uint64_t(record->size_bits) / 8;
            // Both file sizes are rounded up. With 64 KB sectors, 16 MB flashes and a 20 MB file
            // there are 320 file sectors, 256 sectors per flash and 2 flashes to examine. An empty
            // file leaves none.
            const std::uint64_t file_sectors = (data.size() + sector_bytes - 1) / sector_bytes;
            const std::uint64_t sectors_per_flash = flash_bytes / sector_bytes;
            const unsigned examined =
                unsigned(std::min<std::uint64_t>(flashes, (data.size() + flash_bytes - 1) / flash_bytes));
            bool bottom = false;
            for (unsigned n = 0; n < examined && result; ++n) {
                if (!select_cascaded_flash(position, n)) {
                    pgme_post_message(EPGME_SECTOR_PROTECT_ERROR);
                    result = false;
                    break;
                }
                bool failed = false;
                // With return_last and a single active device, this is the real level of the
                // selected flash and not just 0 or 1.
                const unsigned level = check_protection_enhanced(device_index, true, &bottom, &failed);
                // For such a part the configuration register replaces the bottom flag taken from
                // the status. It is read just when there is protection to locate.
                if (!failed && level != 0 && record->config_top_bottom_mask != 0)
                    failed = !read_config_bottom(*record, bottom);
                if (failed) {
                    result = false;
                } else if (level == 0) {
                    continue;
                } else if (record->all_protected_level == ALL_PROTECTION_UNKNOWN) {
                    trace("Device %d is protected in a unknown manner -- unprotect all!", position + 1);
                    // Happens even with the unprotect setting off, because the area cannot be
                    // worked out from the level.
                    result = send_flash_command(OP_WRITE_ENABLE) && write_status_register();
                    result = delay_us(UNPROTECT_DELAY_US) && result;
                } else if (level < record->all_protected_level) {
                    // Limits the test to the part of the file on this flash. In the 20 MB example,
                    // flash 1 starts at file sector 256 and holds 64 of them.
                    const std::uint64_t first = n * sectors_per_flash;
                    const std::uint64_t count = std::min(sectors_per_flash, file_sectors - first);
                    result = !protected_area_holds_data(position, level, bottom, data, first, count);
                } else {
                    // A fully protected flash fails outright, without a look at whether its part
                    // of the file is blank.
                    trace("Device %d is all protected", position + 1);
                    result = false;
                }
                if (!result)
                    pgme_post_message(EPGME_SECTOR_PROTECT_ERROR);
            }
            // Done after a failure too, so the device is left on its first flash.
            if (flashes > 1 && !select_cascaded_flash(position, 0))
                result = false;
        }
    }
    restore_active_devices();
    return result;
}

// Whether a flash of the active devices shows block protection. After an unprotect only the flashes
// it leaves alone are looked at: a Spansion flash's status is written only with its configuration.
bool PGME_SFL_ALGORITHM::protection_found(int device_index, bool after_unprotect)
{
    const std::vector<bool> active = active_positions(DEFAULT_STATE);
    bool any = false;
    for (unsigned i = 0; i < size(); ++i) {
        const PGMDEV_FLASH_RECORD* record = m_flash_manager->get_record(i);
        // Narrowing the active flags is enough: both checks below go by them.
        m_op_mask[i].set_active(active[i] && (!after_unprotect || (record && record->spansion_kind)));
        any = any || m_op_mask[i].active();
    }
    // Each step answers true for an unprotected flash, so the rounds stop at the first protected
    // one. A chip select that fails counts as protection found, and with no device left to look at
    // nothing is sent.
    const bool found =
        any && (m_enhanced ? !for_each_flash([&] { return check_protection_enhanced(device_index, false, nullptr, nullptr) == 0; })
                           : check_protection_legacy() == 1);
    for (unsigned i = 0; i < size(); ++i)
        m_op_mask[i].set_active(active[i]);
    return found;
}

// ---- Erase ----

bool PGME_SFL_ALGORITHM::erase(int device_index)
{
    // A speed-mode loader erases by sector unless a setting asks for the bulk erase. The other
    // loaders do the reverse: bulk erase unless a setting asks for sectors.
    if (m_speed_mode && !cfg_is_on("perform_enhanced_asc_bulk_erase", false))
        return erase_sectors_speed_mode(device_index);
    const bool sector_mode = !m_speed_mode && cfg_is_on("perform_asc_sector_erase", false);
    pgme_post_message(IPGME_PERFORMING_ERASE, "ASP");
    set_active_device(0, device_index, 0, PGM_OP_ERASE_STAGE);
    const bool unprotecting = cfg_user_ini_is_on(UNPROTECT_SETTING, false);
    // Comes before the protection check, which afterwards has just the exempt flashes left to look
    // at.
    if (unprotecting && !unprotect()) {
        release_lock();
        return false;
    }
    if (protection_found(device_index, unprotecting)) {
        pgme_post_message(EPGME_SECTOR_PROTECT_ERROR);
        return false;
    }
    // The bulk erase acts on the selected flash, so for_each_flash repeats it for each chip
    // select. erase_sectors picks the flash for each sector itself.
    const bool ok = sector_mode ? erase_sectors(device_index) : for_each_flash([this] { return bulk_erase(); });
    if (!ok)
        release_lock();
    return ok;
}

// Erases the flash now selected behind each active device, all at once, and returns when none is
// busy any more.
bool PGME_SFL_ALGORITHM::bulk_erase()
{
    if (!send_flash_command(OP_WRITE_ENABLE))
        return false;
    const auto fill = [this] {
        size_fields_active(m_enhanced ? 8 : 9);
        for (unsigned i = 0; i < size(); ++i)
            if (m_op_mask[i].active())
                chain()[i]->pdata.set_data_in_dword(0, 8, reverse_bits(OP_BULK_ERASE, 8));
    };
    for (unsigned i = 0; i < size(); ++i)
        if (m_op_mask[i].active())
            trace("Performing erase operation at device %d", i + 1);
    // A failed set-up or shift fails the erase: the flash would keep its old contents.
    bool setup = false, shifted = false;
    // Set-up and shift results are gathered separately and judged together after the pause, so
    // either one failing fails the erase.
    if (m_enhanced) {
        trace("Erasing in Enhance SFL IP");
        setup = load_node_ir(NODE_LOAD_OPCODE) && load_chain_ir(PGM_INSTR_USER0, true);
        fill();
        shifted = scan_chain(false);
        setup = setup && load_node_ir(NODE_EXECUTE_OPCODE) && load_chain_ir(PGM_INSTR_USER0, true);
        fill();
        shifted = scan_chain(false) && shifted;
    } else {
        trace("Erasing in Default SFL IP");
        fill();
        shifted = stream_legacy(&setup);
    }
    // The pause and flush come before the first status poll, giving the flashes time to start.
    const bool waited = delay_us(BULK_ERASE_DELAY_US) && flush();
    if (!setup || !shifted || !waited)
        return false;
    // The erase command has merely started the work; success is decided by the status polls.
    return m_enhanced ? wait_ready(BULK_ERASE_LIMIT_S) : wait_ready_legacy(LEGACY_BULK_ERASE_LIMIT_S);
}

// Sector by sector over the longest image, the partial last sector included. A legacy loader
// streams the 24-bit command through its window; an enhanced one has no window and takes the
// command in its 32-bit command register.
bool PGME_SFL_ALGORITHM::erase_sectors(int device_index)
{
    std::uint64_t total = 0;
    std::uint32_t sector = 0;
    for (unsigned i = 0; i < size(); ++i)
        if (m_op_mask[i].active()) {
            // Checked for the active devices before the first sector is erased, so an image too
            // large to address fails with the flashes untouched.
            if (!addresses_fit(i))
                return false;
            total = std::max<std::uint64_t>(total, file_bits(i) / 8);
            sector = m_flash_manager->get_record(i)->sector_size;
        }
    if (sector == 0)
        internal_error("Expected value for sector_size not null.", __LINE__);
    const std::vector<bool> active = active_positions(device_index);
    bool ok = true;
    // The last, partial sector is reached because the test looks at its start: for 150000 bytes
    // and 65536-byte sectors the offsets are 0, 65536 and 131072.
    for (std::uint64_t s = 0; s * sector < total && ok; ++s) {
        const std::uint64_t offset = s * sector;
        // The devices are erased in step, and one with a shorter image drops out when the offset
        // passes its end.
        for (unsigned i = 0; i < size(); ++i)
            m_op_mask[i].set_active(active[i] && offset < file_bits(i) / 8);
        std::vector<std::uint32_t> addresses(size(), 0);
        // Each device gets its own address, since the same file offset may need a different flash
        // to be selected.
        for (unsigned i = 0; i < size() && ok; ++i)
            if (m_op_mask[i].active())
                ok = select_flash_for(i, offset, addresses[i]);
        if (!ok || !send_flash_command(OP_WRITE_ENABLE))
            break;
        if (m_enhanced) {
            ok = send_command_32(OP_SECTOR_ERASE, addresses, 24) && wait_ready(LEGACY_SECTOR_ERASE_LIMIT_S);
        } else {
            // Eight opcode bits, 24 address bits and the extra bit a legacy loader takes.
            size_fields_active(33);
            for (unsigned i = 0; i < size(); ++i)
                if (m_op_mask[i].active())
                    pack_command(OP_SECTOR_ERASE, chain()[i]->pdata, 24, addresses[i]);
            bool setup = false;
            ok = stream_legacy(&setup) && setup && wait_ready_legacy(LEGACY_SECTOR_ERASE_LIMIT_S);
        }
    }
    // The loop narrowed the flags to the devices still being erased; here the ones chosen by
    // device_index are active again.
    for (unsigned i = 0; i < size(); ++i)
        m_op_mask[i].set_active(active[i]);
    return ok && restore_first_flash();
}

// Load and execute of a command with an address through the 32-bit command register (40 bits with
// a four-byte address).
bool PGME_SFL_ALGORITHM::send_command_32(std::uint8_t opcode, const std::vector<std::uint32_t>& addresses,
                                         unsigned address_bits)
{
    // The addresses are indexed by chain position, so the vector needs an entry for each device,
    // active or not.
    const auto fill = [&] {
        size_fields_active(8 + address_bits);
        for (unsigned i = 0; i < size(); ++i)
            if (m_op_mask[i].active())
                pack_command(opcode, chain()[i]->pdata, address_bits, addresses[i]);
    };
    // A failed set-up is carried along and makes the final result false, although the scans after
    // it are still made.
    const bool setup = load_node_ir(NODE_LOAD_COMMAND_32) && load_chain_ir(PGM_INSTR_USER0, true);
    fill();
    if (!scan_chain(false))
        return false;
    const bool second = setup && load_node_ir(NODE_EXECUTE_COMMAND_32) && load_chain_ir(PGM_INSTR_USER0, true);
    fill();
    return scan_chain(false) && second;
}

void PGME_SFL_ALGORITHM::deactivate_all_devices()
{
    for (unsigned i = 0; i < size(); ++i)
        m_op_mask[i].set_active(false);
}

bool PGME_SFL_ALGORITHM::erase_sectors_speed_mode(int device_index)
{
    pgme_post_message(IPGME_PERFORMING_ERASE, "ASP");
    set_active_device(0, device_index, 0, PGM_OP_ERASE_STAGE);
    // Protection is dealt with before the first sector is erased. If that fails, the loop below
    // does not run at all.
    bool result = check_protection_speed_mode(device_index);
    // Device by device the flags are cleared and one is set, so the starting state is saved here
    // and put back at the end, after a failure too.
    const std::vector<bool> saved = active_positions(DEFAULT_STATE);
    const bool factory_only = factory_option_only();
    for (unsigned position = 0; position < size() && result; ++position) {
        deactivate_all_devices();
        if (!saved[position] || (device_index != DEFAULT_STATE && unsigned(device_index) != position))
            continue;
        const bool force = chain()[position]->get_force_erase();
        m_op_mask[position].set_active(true);
        const PGME_SFL_IMAGE data = image_prefix(file_data(position), speed_mode_length(position, HALF_SIZE_TRACE, false));
        const PGMDEV_FLASH_RECORD* record = m_flash_manager->get_record(position);
        const std::uint64_t sector_bytes = record->sector_size;
        if (sector_bytes == 0)
            internal_error("sector_byte_size > 0", __LINE__);
        // Rounded up, so a partly filled last sector is erased as a whole.
        const std::uint64_t sectors = (data.size() + sector_bytes - 1) / sector_bytes;
        const std::uint64_t flash_bytes = std::uint64_t(record->size_bits) / 8;
        set_progress(0, 1);
        // Must agree with the chip select made on the next line: the loop switches flashes just
        // when the sector's flash differs from this number.
        unsigned current = 0;
        result = select_cascaded_flash(position, 0);
        m_sector_erase_time = record->max_sector_erase_s;
        BLANK_SECTORS blank{sector_bytes, data.size()};
        for (std::uint64_t s = 0; s < sectors && result; ++s) {
            const std::uint64_t offset = s * sector_bytes;
            // With the force flag set blank sectors are erased as well; otherwise they are passed
            // over and counted for the message at the end.
            const bool erased = force || !blank_at(data, offset, sector_bytes);
            blank.step(offset, sector_bytes, !erased);
            if (erased) {
                // Splits the file offset into a flash and an address on it: with 16 MB flashes,
                // offset 0x1010000 is address 0x10000 on flash 1.
                const unsigned flash = unsigned(offset / flash_bytes);
                if (flash != current) {
                    current = flash;
                    result = select_cascaded_flash(position, flash);
                }
                result = result && erase_sector_speed_mode(std::uint32_t(offset % flash_bytes), device_index);
            }
            set_progress(s, sectors);
            // The factory option area is one sector, so the loop ends after sector 0, blank or
            // not.
            if (factory_only)
                break;
        }
        // Saves a scan when the loop did not leave the first flash.
        if (result && current != 0)
            result = select_cascaded_flash(position, 0);
        if (result)
            tell_blank_sectors_left_alone(position, PGM_OP_ERASE_STAGE, blank);
    }
    for (unsigned i = 0; i < size(); ++i)
        m_op_mask[i].set_active(saved[i]);
    return result;
}

// The program and the read-back of a speed-mode loader pass over a blank page of the file as well, so
// such a sector keeps whatever the flash held: the first stage of the run that passes over it says so.
void PGME_SFL_ALGORITHM::tell_blank_sectors_left_alone(unsigned position, unsigned stage, const BLANK_SECTORS& blank)
{
    // At most one report for each chain position. The mark is set even when no blank sector was
    // counted, so a later stage stays silent as well.
    if (m_blank_sectors_told[position])
        return;
    m_blank_sectors_told[position] = true;
    if (blank.count == 0)
        return;
    const auto text = std::find_if(std::begin(PASSED_OVER_TEXTS), std::end(PASSED_OVER_TEXTS),
                                   [stage](const PASSED_OVER_TEXT& row) { return row.stage == stage; });
    // The texts cover the erase, verify and blank-check stages; another stage here is a
    // programming error.
    if (text == std::end(PASSED_OVER_TEXTS))
        internal_error("a speed-mode stage that passes over blank sectors", __LINE__);
    pgme_post_message(IPGME_JBI_MESSAGE,
                      safe_format("speed-mode %s at device chain position %d: %u sector(s) of %u KB that the file "
                                  "leaves blank (all 0xFF) were %s",
                                  text->stage_name, int(position + 1), unsigned(blank.count),
                                  unsigned(blank.sector_bytes / 1024), text->left));
}

// Erases one sector on the selected flash of the single device the caller left active. The offset
// is counted from the start of that flash, not of the file.
bool PGME_SFL_ALGORITHM::erase_sector_speed_mode(std::uint32_t offset, int device_index)
{
    if (!send_flash_command(OP_WRITE_ENABLE))
        return false;
    // One entry for each chain position, as send_command_32 requires; the inactive ones go unused.
    std::vector<std::uint32_t> addresses(size(), offset);
    const unsigned position = first_active();
    // Four-byte parts take a 32-bit address, giving a 40-bit command; the others take 24 bits.
    if (!send_command_32(OP_SECTOR_ERASE, addresses, needs_four_byte(position) ? 32 : 24))
        return false;
    (void)device_index;
    // Waits the record's longest erase time in full, converted from seconds to microseconds. The
    // result then depends on the pause alone; the flag status is read afterwards but does not
    // affect it.
    if (cfg_is_on("PGM_ENHANCED_SFL_SECTOR_ERASE_STATIC_WAIT", false)) {
        trace("Static Wait after sector erase");
        const bool waited = delay_us(m_sector_erase_time * 1000000ul);
        wait_ready(m_sector_erase_time, true);
        return waited;
    }
    // The busy bit decides the result. The flag status pass follows for parts that have it, and
    // its own outcome is not used.
    const bool ready = wait_ready(m_sector_erase_time, false);
    if (ready)
        wait_ready(m_sector_erase_time, true);
    return ready;
}
