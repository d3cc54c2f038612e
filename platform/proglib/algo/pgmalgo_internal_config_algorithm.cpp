/*
 * Runs the flash operations that the element's flags select, in a fixed order: erase, program,
 * verify, blank check, read-back. A step that fails ends the run, and the base class moves the
 * bytes, counts progress and honours a stop. Without an element or a flash description there is
 * nothing to do and the run succeeds.
 */
#include "platform/proglib/algo/pgmalgo_algorithms.h"

#include "platform/proglib/algo/pgmalgo_flash_algorithm.h"
#include "platform/proglib/algo/pgmalgo_sdm_protocol.h"

namespace {

// The device's internal configuration flash: erased whole, then written, verified or read back from
// address 0 with the image of the element's first flash description.
class PGMALGO_INTERNAL_CONFIG_ALGORITHM : public PGMALGO_FLASH_ALGORITHM {
public:
    using PGMALGO_FLASH_ALGORITHM::PGMALGO_FLASH_ALGORITHM;

    bool execute() override
    {
        PGMALGO_ELEMENT* e = element();
        PGMALGO_FLASH_INFO* info = e ? e->get_flash_info(0) : nullptr;
        if (!info)
            return true;
        const uint32_t flags = e->get_flags();
        // Without an image the length is 0, so program and verify are skipped, but a program
        // request still erases.
        const uint64_t n = info->get_bv() ? info->get_bv_n_bytes() : 0;
        // The total is an estimate: with a 1 MB image and a 4 MB flash, program plus verify reach
        // 2 of 5 MB, or 40 percent, before the final report of 100.
        begin_work(n + info->get_size());
        if ((flags & (PGMALGO_FLAG_ERASE | PGMALGO_FLAG_PROGRAM)) && !mailbox(sdm_mbox::INTERNAL_FLASH_ERASE, {}))
            return false;
        if ((flags & PGMALGO_FLAG_PROGRAM) && n &&
            !write_bytes(sdm_mbox::INTERNAL_FLASH_WRITE, sdm_mbox::INTERNAL_FLASH_READ, 0, info->get_bv(), n))
            return false;
        if ((flags & PGMALGO_FLAG_VERIFY) && n && !verify_bytes(sdm_mbox::INTERNAL_FLASH_READ, 0, info->get_bv(), n))
            return false;
        if ((flags & PGMALGO_FLAG_BLANK_CHECK) && !blank_check_bytes(sdm_mbox::INTERNAL_FLASH_READ, 0, info->get_size()))
            return false;
        if (flags & PGMALGO_FLAG_READ_BACK) {
            std::vector<uint8_t> bytes;
            if (!read_bytes(sdm_mbox::INTERNAL_FLASH_READ, 0, info->get_size(), bytes))
                return false;
            info->set_readback(std::move(bytes));
        }
        report_progress(100);
        return true;
    }
};

} // namespace

PGMALGO* pgmalgo_new_internal_config_algorithm(const PGMALGO_CREATE_ARGS& args)
{
    return new PGMALGO_INTERNAL_CONFIG_ALGORITHM(args);
}
