#include "platform/proglib/algo/pgmalgo_algorithms.h"

#include "platform/proglib/algo/pgmalgo_flash_algorithm.h"
#include "platform/proglib/algo/pgmalgo_sdm_protocol.h"

#include <algorithm>
#include <string>

namespace {

// Quad-SPI flash behind the SDM: for each flash description of the element, on its chip select,
// erase, program, verify and blank-check the image, or read the whole flash back (examine).
class PGMALGO_QSPI_ALGORITHM : public PGMALGO_ON_ELEMENT<PGMALGO_FLASH_ALGORITHM> {
public:
    using PGMALGO_ON_ELEMENT::PGMALGO_ON_ELEMENT;

protected:
    bool run(PGMALGO_ELEMENT& e) override
    {
        const uint32_t flags = e.get_flags();
        begin_work(total_bytes(e, flags));
        report_progress(0);
        if (e.get_flash_info_count() > 1 && !every_chip_select_holds_a_flash(e))
            return false;
        for (unsigned i = 0; i < e.get_flash_info_count(); ++i) {
            auto* info = dynamic_cast<PGMALGO_FLASH_INFO_QSPI*>(e.get_flash_info(i));
            if (!info || !mailbox(sdm_mbox::QSPI_OPEN, {}))
                return false;
            const bool ok = select_chip(info->get_chip_select()) && run_one(*info, flags);
            const bool closed = mailbox(sdm_mbox::QSPI_CLOSE, {});
            if (!ok || !closed)
                return false;
        }
        // Asked to, the device configures from the image just programmed (the first flash's start).
        if ((flags & PGMALGO_FLAG_INITIATE_CONFIG) && (flags & PGMALGO_FLAG_PROGRAM) && e.get_flash_info_count() != 0) {
            const uint64_t start = e.get_flash_info(0)->get_start_address();
            if (!mailbox(sdm_mbox::RSU_UPDATE, {uint32_t(start), uint32_t(start >> 32)}))
                return false;
        }
        report_progress(100);
        return true;
    }

private:
    // Selects the flash of a chip select; a chip select without one is named with the device.
    bool select_chip(uint32_t chip_select)
    {
        uint32_t error = 0;
        if (mailbox_quiet(sdm_mbox::QSPI_SET_CS, {chip_select}, nullptr, &error))
            return true;
        if (error == sdm_mbox::QSPI_NO_FLASH)
            report_failure(pgmalgo_new_error_n(
                pgmalgo_msg::MAILBOX_ERROR, {sdm_mbox::QSPI_SET_CS, error},
                std::string(sdm_mbox::error_text(error)) + " " + std::to_string(chip_select) + " of device " +
                    std::to_string(device_index() + 1) + " (" + device_name() + ")"));
        else if (error != sdm_mbox::OK)
            report_failure(pgmalgo_new_error_n(pgmalgo_msg::MAILBOX_ERROR, {sdm_mbox::QSPI_SET_CS, error},
                                               sdm_mbox::error_text(error)));
        return false;
    }

    // An image split over several flashes is refused whole when one of its chip selects holds no
    // flash, before any flash is erased.
    bool every_chip_select_holds_a_flash(PGMALGO_ELEMENT& e)
    {
        if (!mailbox(sdm_mbox::QSPI_OPEN, {}))
            return false;
        bool ok = true;
        for (unsigned i = 0; ok && i < e.get_flash_info_count(); ++i) {
            const auto* info = dynamic_cast<const PGMALGO_FLASH_INFO_QSPI*>(e.get_flash_info(i));
            ok = info && select_chip(info->get_chip_select());
        }
        const bool closed = mailbox(sdm_mbox::QSPI_CLOSE, {});
        return ok && closed;
    }

    static uint64_t image_bytes(const PGMALGO_FLASH_INFO& info) { return info.get_bv() ? info.get_bv_n_bytes() : 0; }

    // The bytes a description covers, from its start address: its block, with or without the data
    // to write (the whole flash when it names no block).
    static uint64_t scope_bytes(const PGMALGO_FLASH_INFO& info) { return info.get_bv_n_bytes(); }

    static uint64_t total_bytes(PGMALGO_ELEMENT& e, uint32_t flags)
    {
        uint64_t total = 0;
        for (unsigned i = 0; i < e.get_flash_info_count(); ++i) {
            const PGMALGO_FLASH_INFO& info = *e.get_flash_info(i);
            const uint64_t n = image_bytes(info);
            total += (flags & PGMALGO_FLAG_PROGRAM ? n : 0) + (flags & PGMALGO_FLAG_VERIFY ? n : 0) +
                     (flags & PGMALGO_FLAG_BLANK_CHECK ? scope_bytes(info) : 0) +
                     (flags & PGMALGO_FLAG_READ_BACK ? info.get_size() : 0);
        }
        return total;
    }

    bool run_one(PGMALGO_FLASH_INFO_QSPI& info, uint32_t flags)
    {
        // Program, verify, erase and blank-check take the description's block; read-back takes the
        // whole flash. The steps go in the order of every flash loader: the erase (a program's too),
        // the blank-check of what it left, the program, the verify, and the read-back last.
        const uint64_t start = info.get_start_address();
        const uint64_t n = image_bytes(info);
        const uint64_t sector = info.get_user_min_erase_size() ? info.get_user_min_erase_size() : 4096;
        if ((flags & (PGMALGO_FLAG_ERASE | PGMALGO_FLAG_PROGRAM)) &&
            !erase_keeping_beside(start, scope_bytes(info), sector))
            return false;
        if ((flags & PGMALGO_FLAG_BLANK_CHECK) && !blank_check_bytes(sdm_mbox::QSPI_READ, start, scope_bytes(info)))
            return false;
        if ((flags & PGMALGO_FLAG_PROGRAM) && n &&
            !write_bytes(sdm_mbox::QSPI_WRITE, sdm_mbox::QSPI_READ, start, info.get_bv(), n))
            return false;
        if ((flags & PGMALGO_FLAG_VERIFY) && n && !verify_bytes(sdm_mbox::QSPI_READ, start, info.get_bv(), n))
            return false;
        if (flags & PGMALGO_FLAG_READ_BACK) {
            std::vector<uint8_t> bytes;
            if (!read_bytes(sdm_mbox::QSPI_READ, 0, info.get_size(), bytes))
                return false;
            info.set_readback(std::move(bytes));
        }
        return true;
    }

    // Erases the sectors of [address, address + n), n rounded up to whole sectors.
    bool erase(uint64_t address, uint64_t n, uint64_t sector)
    {
        const uint64_t erase_bytes = (n + sector - 1) / sector * sector;
        if (!range_ok(address, erase_bytes))
            return false;
        return erase_bytes == 0 || mailbox(sdm_mbox::QSPI_ERASE, {uint32_t(address), uint32_t(erase_bytes)});
    }

    // Erases n bytes at address, leaving the flash as it was outside them. The sectors they lie in
    // are erased whole, so the bytes those sectors hold before and after the range are read first
    // and written back; a range on sector bounds reads and writes back nothing. A stop is honoured
    // before the erase or after the write-back, never between them.
    bool erase_keeping_beside(uint64_t address, uint64_t n, uint64_t sector)
    {
        if (n == 0)
            return true;
        const uint64_t first = address / sector * sector;
        const uint64_t end = address + n;
        const uint64_t last = (end + sector - 1) / sector * sector;
        std::vector<uint8_t> before, after;
        if (!read_bytes(sdm_mbox::QSPI_READ, first, address - first, before) ||
            !read_bytes(sdm_mbox::QSPI_READ, end, last - end, after))
            return false;
        return without_stop_between(
            [&] { return erase(first, last - first, sector) && write_kept(first, before) && write_kept(end, after); });
    }

    bool write_kept(uint64_t address, const std::vector<uint8_t>& bytes)
    {
        const bool erased = std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0xFF; });
        return erased || write_bytes(sdm_mbox::QSPI_WRITE, sdm_mbox::QSPI_READ, address, bytes.data(), bytes.size());
    }
};

} // namespace

PGMALGO* pgmalgo_new_qspi_algorithm(const PGMALGO_CREATE_ARGS& args) { return new PGMALGO_QSPI_ALGORITHM(args); }
