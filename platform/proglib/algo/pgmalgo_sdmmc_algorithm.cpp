#include "platform/proglib/algo/pgmalgo_algorithms.h"

#include "platform/proglib/algo/pgmalgo_flash_algorithm.h"
#include "platform/proglib/algo/pgmalgo_sdm_protocol.h"

#include <algorithm>

namespace {

// SD/MMC card behind the SDM: each partition's data goes to its start address and is compared
// there, when the partition was described with that operation; examine reads every described
// partition back, one after the other, into the description's image. A write changes no byte of
// the card outside the partition (another partition's in the same sector, or data the file does
// not name).
class PGMALGO_SDMMC_ALGORITHM : public PGMALGO_FLASH_ALGORITHM {
public:
    using PGMALGO_FLASH_ALGORITHM::PGMALGO_FLASH_ALGORITHM;

    bool execute() override
    {
        PGMALGO_ELEMENT* e = element();
        auto* info = e ? dynamic_cast<PGMALGO_FLASH_INFO_SDMMC*>(e->get_flash_info(0)) : nullptr;
        if (!info)
            return true; // nothing described, nothing to do
        const uint32_t flags = e->get_flags();
        begin_work(info->get_total_data_bytes());
        std::vector<uint8_t> readback;
        for (unsigned i = 0; i < info->get_partition_count(); ++i) {
            const PGMALGO_FLASH_PARTITION_INFO& p = *info->get_flash_partition_info(i);
            const uint32_t ops = flags & p.operation_flags;
            if ((ops & PGMALGO_FLAG_PROGRAM) && p.data &&
                !write_bytes(sdm_mbox::SDMMC_WRITE, sdm_mbox::SDMMC_READ, p.start_address, p.data, p.size))
                return false;
            if ((ops & PGMALGO_FLAG_VERIFY) && p.data && !verify_bytes(sdm_mbox::SDMMC_READ, p.start_address, p.data, p.size))
                return false;
            if (flags & PGMALGO_FLAG_READ_BACK) {
                std::vector<uint8_t> part;
                if (!read_bytes(sdm_mbox::SDMMC_READ, p.start_address, p.size, part))
                    return false;
                readback.insert(readback.end(), part.begin(), part.end());
            }
        }
        if (flags & PGMALGO_FLAG_READ_BACK)
            info->set_readback(std::move(readback));
        report_progress(100);
        return true;
    }
};

} // namespace

PGMALGO* pgmalgo_new_sdmmc_algorithm(const PGMALGO_CREATE_ARGS& args) { return new PGMALGO_SDMMC_ALGORITHM(args); }
