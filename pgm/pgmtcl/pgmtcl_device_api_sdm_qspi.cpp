// The QSPI flash behind the SDM: open and close with the chip select, register and memory access,
// erase, verify, SFDP, configuration and reset, and the identification of the flash from its JEDEC
// identifier through the part database and the flash-device manager.
#include "pgm/pgmtcl/pgmtcl_device_api_sdm.h"

#include "h/pgm_safe_format.h"
#include "pgm/pgmtcl/pgmtcl_debug.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/proglib/algo/pgmalgo_do_sdm_util.h"
#include "platform/proglib/algo/pgmalgo_sdm_protocol.h"
#include "platform/proglib/proglib_common.h"
#include "platform/proglib/proglib_flash_devices.h"
#include "platform/proglib/proglib_partdb.h"

#include <algorithm>
#include <cctype>
#include <memory>

namespace {

const char* const QSPI_API_MODULE = "PGMTCL";
const char* const QSPI_API_SOURCE = "pgm/pgmtcl/pgmtcl_device_api_sdm";

constexpr uint32_t READ_ID_OPCODE = 0x9F;
constexpr uint32_t READ_ID_MULTI_IO_OPCODE = 0xAF;
constexpr int SERIAL_FLASH_FAMILY = 10;
// The largest erase, in bytes, that the utility's 32-bit byte count can carry.
constexpr uint64_t MAX_ERASE_BYTES = 0xFFFFFFFFull;

// Both register reads test their count here, so 0 and anything above 8 is refused before a request
// reaches the utility.
bool is_valid_byte_count(uint32_t n_bytes)
{
    return n_bytes >= 1 && n_bytes <= 8;
}

std::string upper(std::string text)
{
    // The lambda takes unsigned char because toupper is undefined for negative values, which a
    // plain char above 0x7F can be.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

struct FLASH_NAMES {
    std::string manufacturer;
    std::string density;
    std::string size;
};

// Looks up the whole identifier, unmasked. On a miss names is left untouched, so the flash-device
// table that is tried next starts from empty strings.
bool identify_in_part_database(uint32_t id, FLASH_NAMES& names)
{
    const GFPDB_FLASH_MANAGER* manager = GFPDB_HELPER::get_flash_manager(SERIAL_FLASH_FAMILY, false);
    if (!manager) {
        MSG_INTERNAL_ERROR::report("mgr", QSPI_API_MODULE, QSPI_API_SOURCE, __LINE__);
    }
    const GFPDB_FLASH_RECORD* record = manager->lookup_flash(id, -1, 0);
    if (!record) {
        return false;
    }
    names.manufacturer = record->get_text_property(GFPDB_TEXT_MANUFACTURER);
    names.density = record->get_text_property(GFPDB_TEXT_DENSITY);
    names.size = DER_URARIV::convert_dword_to_hex_string(record->get_numeric_value(), 4, true);
    return true;
}

// The fallback when the part database has no record. Only the low three bytes of the identifier
// are compared, so a fourth byte from a four-byte read does not affect the match.
bool identify_in_flash_devices(uint32_t id, FLASH_NAMES& names)
{
    const PGMDEV_FLASH_MANAGER manager(true, 1, false, false);
    if (manager.get_flash_count() == 0) {
        MSG_INTERNAL_ERROR::report("flash_count > 0", QSPI_API_MODULE, QSPI_API_SOURCE, __LINE__);
    }
    bool found = false;
    for (const PGMDEV_FLASH_RECORD& record : manager.get_records()) {
        if (!record.enabled || !record.has_jedec_id() || record.get_id() != (id & 0xFFFFFF)) {
            continue;
        }
        found = true;
        // Bits become bytes, printed in decimal: 0x8000000 bits give 16777216.
        names.size = safe_format("%d", static_cast<int>(record.size_bits >> 3));
        names.manufacturer = record.part_name.find("MT25Q") != std::string::npos ? "Micron" : record.manufacturer;
        // Sizes from 0x40000000 bits are shifted down by 30 and sizes from 0x8000000 by 20, so
        // 0x10000000 bits give the number 256. A smaller part sets no density here, and the
        // capacity entry then shows only its hexadecimal byte.
        if (record.size_bits > 0x3FFFFFFF) {
            names.density = safe_format("%d GB", static_cast<int>(record.size_bits >> 30));
        } else if (record.size_bits > 0x7FFFFFF) {
            names.density = safe_format("%d MB", static_cast<int>(record.size_bits >> 20));
        }
        // The search normally goes on after a match, so a later record with the same identifier
        // overwrites these names. A match whose third name is "NONE" ends it at once.
        if (record.third_name == "NONE") {
            break;
        }
    }
    return found;
}

// Fills the flash-information keys from a JEDEC identifier; true when a table knows the flash.
bool identify_flash(uint32_t id, PGMTCL_QSPI_FLASH_INFO& info)
{
    FLASH_NAMES names;
    // The order matters: the flash-device table is consulted only when the part database does not
    // know the identifier.
    const bool found = identify_in_part_database(id, names) || identify_in_flash_devices(id, names);
    // The three identifier bytes are written whether or not a table knew the flash, so an unknown
    // part still shows its raw values. The identifier 0x0019BA20 gives manufacturer 0x20, memory
    // type 0xBA and capacity 0x19. Plain assignment comes before each appended name, so a second
    // call on the same info replaces the entry instead of lengthening it.
    info[PGMTCL_QSPI_FLASH_INFO_MANUFACTURER] = safe_format("0x%02X", id & 0xFF);
    if (!names.manufacturer.empty()) {
        info[PGMTCL_QSPI_FLASH_INFO_MANUFACTURER] += " (" + upper(names.manufacturer) + ")";
    }
    info[PGMTCL_QSPI_FLASH_INFO_MEMORY_TYPE] = safe_format("0x%02X", (id >> 8) & 0xFF);
    info[PGMTCL_QSPI_FLASH_INFO_CAPACITY] = safe_format("0x%02X", (id >> 16) & 0xFF);
    if (!names.density.empty()) {
        info[PGMTCL_QSPI_FLASH_INFO_CAPACITY] += " (" + names.density + ")";
    }
    if (!names.size.empty()) {
        info[PGMTCL_QSPI_FLASH_INFO_SIZE] = names.size;
    }
    return found;
}

// Packs the bytes with the first one lowest: 20 BA 19 in hexadecimal becomes 0x0019BA20. Bytes
// that are not supplied stay zero, and those past the fourth are ignored.
uint32_t pack_id(const uint8_t* bytes, unsigned n_bytes)
{
    uint32_t id = 0;
    for (unsigned i = 0; i < n_bytes && i < 4; ++i) {
        // Widened to unsigned before the shift: a fourth byte of 0x80 or more, promoted to int,
        // would be shifted into the sign bit.
        id |= uint32_t(bytes[i]) << (8 * i);
    }
    return id;
}

void qspi_trace(const std::string& text)
{
    // The text goes through "%s" so that a percent sign in it is not read as a format.
    pgmtcl_debug_print(2, "%s", text.c_str());
}

}  // namespace

// Opens the flash and, when asked, selects the stored chip. A refused open is answered by one
// close and one more open. If the chip select then fails, the flash is closed again before the
// failure is posted, so the caller need not call qspi_close after false.
bool PGMTCL_DEVICE_API_SDM::qspi_open(bool apply_chip_select)
{
    PGMALGO_DO_SDM_UTIL* sdm = start_call();
    if (!sdm) {
        return false;
    }
    bool ok = sdm->qspi_open();
    if (!ok) {
        ok = sdm->qspi_close() && sdm->qspi_open();
        if (ok) {
            sdm = start_call();  // the first attempt's report is void once the retry opened it
        }
    }
    // Kept apart from ok, which the chip select may still turn false: the cleanup below must close
    // only a flash that was really opened.
    const bool opened = ok;
    if (ok && apply_chip_select) {
        ok = sdm->qspi_init(m_chip_select);
        qspi_trace(safe_format("QPSI_OPEN with QSPI_SET_CS = %u", m_chip_select));
    }
    if (ok) {
        return true;
    }
    if (opened) {
        sdm->qspi_close();
    }
    post_util_failure();
    return false;
}

bool PGMTCL_DEVICE_API_SDM::qspi_close()
{
    return call_util([](PGMALGO_DO_SDM_UTIL& sdm) { return sdm.qspi_close(); });
}

bool PGMTCL_DEVICE_API_SDM::qspi_set_chip_select(uint32_t chip_select)
{
    if (!call_util([&](PGMALGO_DO_SDM_UTIL& sdm) { return sdm.qspi_init(chip_select); })) {
        return false;
    }
    // Stored only after the utility has accepted it. A refused value leaves the earlier one in
    // place for the next qspi_open and for the RSU record reads, which select the same chip.
    m_chip_select = chip_select;
    qspi_trace(safe_format("QSPI_SET_CS = %u", chip_select));
    return true;
}

// Reads the identifier with the first opcode and, if no table knows it, again with the second,
// whose bytes then replace the first ones in info. True means that the reads succeeded, not that
// the flash was recognised.
bool PGMTCL_DEVICE_API_SDM::qspi_read_flash_info(PGMTCL_QSPI_FLASH_INFO& info)
{
    PGMALGO_DO_SDM_UTIL* sdm = start_call();
    if (!sdm) {
        return false;
    }
    uint8_t* bytes = nullptr;
    if (!sdm->qspi_read_register(READ_ID_OPCODE, 4, &bytes)) {
        post_util_failure();
        return false;
    }
    // The array belongs to this method once the utility has handed it over, and is released with
    // delete[] on every return.
    std::unique_ptr<uint8_t[]> owned(bytes);
    // A read that succeeds without handing out bytes leaves info as the caller passed it.
    if (!bytes) {
        return true;
    }
    if (identify_flash(pack_id(bytes, 4), info)) {
        return true;
    }
    // The first array is freed and the pointer cleared before the second read. If that read left
    // the pointer alone, a stale address would otherwise be read and freed again.
    owned.reset();
    bytes = nullptr;
    if (!sdm->qspi_read_register(READ_ID_MULTI_IO_OPCODE, 3, &bytes)) {
        post_util_failure();
        return false;
    }
    owned.reset(bytes);
    if (bytes) {
        identify_flash(pack_id(bytes, 3), info);
    }
    return true;
}

bool PGMTCL_DEVICE_API_SDM::qspi_read_register(uint32_t opcode, uint32_t n_bytes, uint8_t** bytes)
{
    // Cleared before any check, so a refused count or a utility that is not running leaves the
    // caller with null and not with an old pointer.
    if (bytes) {
        *bytes = nullptr;
    }
    if (!is_valid_byte_count(n_bytes)) {
        post_argument_error("Number of bytes must be within 1 to 8 bytes");
        return false;
    }
    return call_util([&](PGMALGO_DO_SDM_UTIL& sdm) { return sdm.qspi_read_register(opcode, n_bytes, bytes); });
}

bool PGMTCL_DEVICE_API_SDM::qspi_read_memory(uint32_t address, uint32_t n_words, uint32_t** words)
{
    // call_util does not run the lambda when the utility is not running, so the caller's pointer
    // has to be cleared here.
    if (words) {
        *words = nullptr;
    }
    return call_util([&](PGMALGO_DO_SDM_UTIL& sdm) { return sdm.qspi_read(address, n_words, words); });
}

bool PGMTCL_DEVICE_API_SDM::qspi_write_memory(uint32_t address, uint32_t n_words, const uint32_t* words)
{
    return call_util([&](PGMALGO_DO_SDM_UTIL& sdm) { return sdm.qspi_write(address, n_words, words); });
}

bool PGMTCL_DEVICE_API_SDM::qspi_erase_memory(uint32_t address, uint32_t size_kb)
{
    // The size in bytes is computed in 64 bits: a size that does not fit the utility's byte count
    // would otherwise wrap round to a small erase somewhere else.
    const uint64_t n_bytes = uint64_t(size_kb) << 10;
    // The largest size that passes is 4194303 KB, which is 0xFFFFFC00 bytes. One KB more is
    // 0x100000000, which would become 0 in 32 bits.
    if (n_bytes > MAX_ERASE_BYTES) {
        post_argument_error(safe_format("An erase of %u KB is larger than the flash can be addressed.", size_kb));
        return false;
    }
    const auto n_erase = static_cast<uint32_t>(n_bytes);
    return call_util([&](PGMALGO_DO_SDM_UTIL& sdm) { return sdm.qspi_erase(address, n_erase); });
}

bool PGMTCL_DEVICE_API_SDM::qspi_verify_memory(uint32_t address, uint32_t n_words, const uint32_t* words)
{
    return call_util([&](PGMALGO_DO_SDM_UTIL& sdm) { return sdm.qspi_verify(address, n_words, words); });
}

// Answers with a mailbox status, where 0 is success, the reverse of the bool methods above. A bad
// byte count gets a status of its own without a request being made.
uint32_t PGMTCL_DEVICE_API_SDM::qspi_read_register_advance(uint32_t opcode, uint32_t n_bytes, uint32_t address,
                                                           uint32_t dummy_cycles, uint32_t mode, uint8_t** bytes)
{
    if (bytes) {
        *bytes = nullptr;
    }
    if (!is_valid_byte_count(n_bytes)) {
        post_argument_error("Number of bytes must be within 1 to 8 bytes");
        return sdm_mbox::INVALID_PARAM;
    }
    return call_util_status([&](PGMALGO_DO_SDM_UTIL& sdm) {
        return sdm.qspi_read_register_advance(opcode, n_bytes, address, dummy_cycles, mode, bytes);
    });
}

uint32_t PGMTCL_DEVICE_API_SDM::qspi_read_config_sfdp(uint32_t** words)
{
    return call_util_status([&](PGMALGO_DO_SDM_UTIL& sdm) { return sdm.qspi_read_config_sfdp(words); });
}

uint32_t PGMTCL_DEVICE_API_SDM::qspi_write_config(const uint32_t* words)
{
    return call_util_status([&](PGMALGO_DO_SDM_UTIL& sdm) { return sdm.qspi_write_config(words); });
}

uint32_t PGMTCL_DEVICE_API_SDM::qspi_reset(bool full)
{
    // A mailbox status again: 0 means that the reset succeeded, so the result must not be tested
    // like a bool.
    return call_util_status([&](PGMALGO_DO_SDM_UTIL& sdm) { return sdm.qspi_reset(full); });
}
