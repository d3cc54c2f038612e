// Remote System Update through the SDM: status and notifications, and the configuration pointer
// block and sub-partition table read from the QSPI flash.
#include "pgm/pgmtcl/pgmtcl_device_api_sdm.h"

#include "h/pgm_safe_format.h"
#include "pgm/pgmtcl/pgmtcl_debug.h"
#include "pgm/pgmtcl/pgmtcl_messages.h"
#include "pgm/pgmtcl/pgmtcl_rsu.h"
#include "platform/proglib/algo/pgmalgo_do_sdm_util.h"

#include <memory>

namespace {

void rsu_trace(const std::string& text)
{
    pgmtcl_debug_print(2, "%s", text.c_str());
}

// Words handed out by the utility, released with delete[].
using RSU_WORDS = std::unique_ptr<uint32_t[]>;

// The error that a CPB or SPT could not be found or read.
MSG_POST* new_record_missing(bool pointer_block)
{
    return pointer_block ? new_epgmtcl_rsu_config_pointer_block_missing()
                         : new_epgmtcl_rsu_sub_partition_table_missing();
}

}  // namespace

// Copies the utility's texts into the caller's map only after the call has succeeded, so a failure
// leaves status unchanged.
bool PGMTCL_DEVICE_API_SDM::rsu_get_status(PGMTCL_RSU_STATUS& status)
{
    PGMALGO_RSU_STATUS record;
    if (!call_util([&](PGMALGO_DO_SDM_UTIL& sdm) { return sdm.rsu_get_status(record); })) {
        return false;
    }
    // Without the extended part the copy stops at the error details, that key included, and later
    // keys are not touched. The key doubles as the index into the texts, so the enumeration and
    // the utility's array must keep the same order.
    const int last = record.has_extended ? PGMTCL_RSU_STATUS_LAST : PGMTCL_RSU_STATUS_ERROR_DETAILS;
    for (int key = 0; key <= last; ++key) {
        status[PGMTCL_RSU_STATUS_PARAM(key)] = record.texts[key];
    }
    return true;
}

bool PGMTCL_DEVICE_API_SDM::rsu_image_update(uint64_t address)
{
    return call_util([&](PGMALGO_DO_SDM_UTIL& sdm) { return sdm.rsu_image_update(address); });
}

bool PGMTCL_DEVICE_API_SDM::rsu_reset_retry_counter()
{
    // The same notification serves this method and rsu_clean_log; they differ only in which of the
    // first two flags is set.
    return call_util([&](PGMALGO_DO_SDM_UTIL& sdm) { return sdm.rsu_stage_notify(true, false, false, 0); });
}

bool PGMTCL_DEVICE_API_SDM::rsu_clean_log()
{
    return call_util([&](PGMALGO_DO_SDM_UTIL& sdm) { return sdm.rsu_stage_notify(false, true, false, 0); });
}

// Opens the flash, selects the stored chip, reads the address block and then one record copy, and
// closes the flash again. The result holds either RECORD_WORDS words or none; an empty vector is
// the only sign of failure, and by then the messages have been posted.
std::vector<uint32_t> PGMTCL_DEVICE_API_SDM::read_rsu_record(bool pointer_block, bool first)
{
    using namespace pgmtcl_rsu;
    PGMALGO_DO_SDM_UTIL* sdm = start_call();
    if (!sdm) {
        return {};
    }
    const bool opened = sdm->qspi_open();
    std::vector<uint32_t> record;
    // When the open or the chip select fails, nothing is known about the record, so only the
    // utility's own failure is posted and not a missing record.
    if (opened && sdm->qspi_init(m_chip_select)) {
        rsu_trace(safe_format(pointer_block ? "Read CMF Pointer Block addresses from offset 0x%08x"
                                        : "Read Sub-Partition Table addresses from offset 0x%08x",
                          ADDRESS_BLOCK_OFFSET));
        uint32_t* block = nullptr;
        const bool read = sdm->qspi_read(ADDRESS_BLOCK_OFFSET, ADDRESS_BLOCK_WORDS, &block);
        // Owned even if the read failed, so a block handed out by a failing call is still freed.
        const RSU_WORDS owned_block(block);
        RECORD_ADDRESSES addresses;
        if (read && block) {
            addresses = pointer_block ? cpb_addresses(block, ADDRESS_BLOCK_WORDS)
                                      : spt_addresses(block, ADDRESS_BLOCK_WORDS);
            if (pointer_block) {
                rsu_trace(safe_format("CMF Pointer Block0 address = 0x%08x", addresses.copy0));
                rsu_trace(safe_format("CMF Pointer Block1 address = 0x%08x", addresses.copy1));
            } else {
                rsu_trace(safe_format("Sub-Partition Table0 address = 0x%08llx", (unsigned long long)addresses.copy0));
                rsu_trace(safe_format("Sub-Partition Table1 address = 0x%08llx", (unsigned long long)addresses.copy1));
            }
        }
        // Both copies must have a valid address although only one is read, so one bad entry makes
        // the whole record count as missing. The tests on the read and the block come first
        // because the addresses are filled only when both hold.
        if (!read || !block || !is_valid_address(addresses.copy0) || !is_valid_address(addresses.copy1)) {
            post(new_record_missing(pointer_block));
        } else {
            const uint32_t address = first ? addresses.copy0 : addresses.copy1;
            if (pointer_block) {
                rsu_trace(safe_format("Read CMF Pointer Block%d content at address 0x%08x", first ? 0 : 1, address));
            }
            uint32_t* words = nullptr;
            if (sdm->qspi_read(address, RECORD_WORDS, &words) && words) {
                // The words are copied so that the utility's array can be freed at once. After a
                // failed read words may still be null, which delete[] accepts.
                record.assign(words, words + RECORD_WORDS);
            }
            delete[] words;
        }
    }
    // One close for all the paths above, skipped only when the open itself failed.
    if (opened) {
        sdm->qspi_close();
    }
    // Runs after the missing-record error, so that one reaches the interpreter ahead of the
    // utility's own report.
    if (record.empty()) {
        post_util_failure();
    }
    return record;
}

bool PGMTCL_DEVICE_API_SDM::parse_rsu_record(bool pointer_block, bool first,
                                             const std::function<bool(const uint32_t*, size_t)>& parse)
{
    const std::vector<uint32_t> words = read_rsu_record(pointer_block, first);
    // read_rsu_record has already posted the reason, so nothing is added here. Only a record that
    // was read but does not parse is reported below.
    if (words.empty()) {
        return false;
    }
    if (!parse(words.data(), words.size())) {
        post(new_record_missing(pointer_block));
        post_util_failure();
        return false;
    }
    return true;
}

PGMTCL_RSU_SUB_PARTITION_TABLE* PGMTCL_DEVICE_API_SDM::rsu_get_sub_partition_table(bool first)
{
    // The table stays owned here until parsing has succeeded, so a partly filled one is freed and
    // the caller gets null. On success the caller takes ownership.
    auto table = std::make_unique<PGMTCL_RSU_SUB_PARTITION_TABLE>();
    const bool ok = parse_rsu_record(false, first, [&](const uint32_t* words, size_t n_words) {
        return pgmtcl_rsu::parse_spt(words, n_words, *table);
    });
    return ok ? table.release() : nullptr;
}

PGMTCL_RSU_CONFIG_POINTER_BLOCK* PGMTCL_DEVICE_API_SDM::rsu_get_configuration_pointer_block(bool first)
{
    // Follows the same ownership rule as the sub-partition table: the caller owns a block only
    // when it was read and parsed in full.
    auto block = std::make_unique<PGMTCL_RSU_CONFIG_POINTER_BLOCK>();
    const bool ok = parse_rsu_record(true, first, [&](const uint32_t* words, size_t n_words) {
        return pgmtcl_rsu::parse_cpb(words, n_words, *block);
    });
    return ok ? block.release() : nullptr;
}
