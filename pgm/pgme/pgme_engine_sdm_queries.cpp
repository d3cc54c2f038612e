// PGME_PROGRAMMER: the flash behind a device's SDM and the SDM's status, each asked through a
// short-lived custom object of the algorithm library; and the flash-loader IP on a device's debug hub.
#include "h/pgm_safe_format.h"
#include "pgm/pgme/pgme_engine.h"
#include "pgm/pgme/pgme_messages.h"
#include "pgm/pgme/pgme_unified_algorithm.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/corelib/corelib_settings.h"
#include "pgm/pgme/pgme_debug_hub.h"
#include "platform/debughub/debughub_api.h"
#include "platform/proglib/algo/pgmalgo.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_flash_devices.h"
#include "platform/proglib/proglib_partdb.h"

#include <algorithm>
#include <memory>

namespace
{
// Finds out which flash sits behind a device and whether the device's status checks pass. A query
// hands a lambda to with_custom_object, which builds the library object, runs the lambda on it and
// takes everything down again. Inside, the order is detect mode where it is used, then init, the
// named function and terminate; a detected identifier or size is then turned into a name through
// the flash tables. The search for a loader node goes through the debug hub instead and shares its
// device list with the caller through in-out pointers.
constexpr const char* ENGINE_SDM_QUERIES_SOURCE = "pgm/pgme/pgme_engine";
constexpr int SERIAL_FLASH_FAMILY = 10;
constexpr int SDMMC_FLASH_FAMILY = 60;
constexpr unsigned LOADER_MANUFACTURER = 110;

void trace_query(const std::string& text)
{
    pgme_debug_print(2, "%s", text.c_str());
}

// Runs one query on a custom object of `type` for the device at device_index, over the library's
// view of the chain; `none` when there is no cable, no such device or no object.
template <typename RESULT, typename QUERY>
RESULT with_custom_object(PGME_PROGRAMMER& programmer, std::vector<PGM_CHAIN_ELEMENT*>& chain, unsigned device_index,
                          PGMALGO_ENGINE_TYPE type, RESULT none, QUERY query)
{
    HWL_CHAIN* cable = programmer.get_chain_id();
    if (!cable || device_index >= chain.size())
        return none;
    PGME_UNIFIED_ALGORITHM unified(&programmer, &chain, cable);
    unified.end(-1);
    // This value also survives a failed element list or a missing object, so a caller cannot tell
    // those cases from a query that returned the same value.
    RESULT result = none;
    if (unified.create_pgmalgo_elements()) {
        // The object is built on the algorithm's element list, so it lives in this inner block:
        // the unique_ptr destroys it before remove_pgmalgo_elements takes the list away.
        const std::unique_ptr<PGMALGO> object(
            PGMALGO::create_custom_pgmalgo_object(type, &unified.pgmalgo_elements(), device_index, cable));
        if (object)
            result = query(*object);
    }
    unified.remove_pgmalgo_elements();
    return result;
}

bool set_flash_detect_mode(PGMALGO& object)
{
    return object.do_func("set_flash_detect_mode", {PGMALGO_PARAM::alloc_bool(&object, true, true, "")});
}

// The legacy flash table's name for a JEDEC identifier: the last enabled match, unless a match
// marked "NONE" comes first, which has the last word. Empty when nothing matches.
std::string legacy_flash_name(std::uint32_t id)
{
    const PGMDEV_FLASH_MANAGER manager(true, 1, false, false);
    if (manager.get_flash_count() == 0)
        pgme_internal_error(ENGINE_SDM_QUERIES_SOURCE, "Invalid flash count", __LINE__);
    std::string name;
    for (const PGMDEV_FLASH_RECORD& record : manager.get_records()) {
        // Only the low 24 bits of the identifier count: 0x1020BA18 is compared as 0x20BA18. A
        // table entry with higher bits set therefore does not match.
        if (!record.enabled || !record.has_jedec_id() || record.get_id() != (id & 0xFFFFFF))
            continue;
        name = record.part_name;
        if (record.third_name == "NONE")
            break;
    }
    return name;
}

// The generic name of the quad-SPI flash the detected identifier names; the size fallback when
// neither flash table knows it.
std::string qspi_flash_name(PGMALGO& object, std::uint32_t id, PGM_CHAIN_ELEMENT* element,
                            const std::vector<PGMALGO_PARAM*>& size)
{
    // Cleared first so that a mark from an earlier query cannot outlast this one; only a
    // part-database hit sets it again. The element is used without a null check, so the chain
    // entry must exist.
    element->set_flag(PGM_ELEMENT_FLAG_PART_DATABASE, false);
    const GFPDB_FLASH_MANAGER* manager = GFPDB_HELPER::get_flash_manager(SERIAL_FLASH_FAMILY, true);
    if (!manager)
        pgme_internal_error(ENGINE_SDM_QUERIES_SOURCE, "Failed to get flash manager", __LINE__);
    if (const GFPDB_FLASH_RECORD* record = manager->lookup_flash(id, -1, 0)) {
        trace_query(safe_format("Found flash name %s from gfpdb", record->name));
        element->set_flag(PGM_ELEMENT_FLAG_PART_DATABASE, true);
        return record->get_text_property(GFPDB_TEXT_NAME);
    }
    const std::string legacy = legacy_flash_name(id);
    if (!legacy.empty()) {
        trace_query(safe_format("Found flash name %s from legacy database", legacy));
        return PGME_PROGRAMMER::get_generic_qspi_name(legacy);
    }
    if (!object.do_func("get_flash_size", size))
        return "";
    const std::uint32_t bytes = size[0]->get_dword(0);
    // A size of zero gives an empty name, where the conversion would give "QSPI0"; 16777216 bytes
    // give "QSPI128".
    return bytes == 0 ? "" : PGME_PROGRAMMER::get_generic_qspi_name_from_density(bytes);
}

void trace_generic_name(const std::string& name)
{
    if (!name.empty())
        trace_query(safe_format("Generic flash name = %s", name));
}
} // namespace

// The vector is a copy, but its elements are the caller's, so the part-database flag set on the
// way is visible outside. The flag is touched only once an identifier has been read; when
// detection fails it keeps its old value.
std::string PGME_PROGRAMMER::get_sdm_qspi_flash_name(std::vector<PGM_CHAIN_ELEMENT*> chain, unsigned device_index)
{
    const std::string name = with_custom_object(
        *this, chain, device_index, PGMALGO_ENGINE_QSPI, std::string(), [&](PGMALGO& object) -> std::string {
            const std::vector<PGMALGO_PARAM*> id{PGMALGO_PARAM::alloc_dword(&object, 0, true, "")};
            if (!set_flash_detect_mode(object) || !object.init() || !object.do_func("get_flash_id", id)) {
                object.terminate(false);
                return "";
            }
            object.terminate(false);
            const std::uint32_t flash_id = id[0]->get_dword(0);
            trace_query(safe_format("Auto detect found flash ID = 0x%06x", flash_id));
            return qspi_flash_name(object, flash_id, chain[device_index], id);
        });
    trace_generic_name(name);
    return name;
}

std::string PGME_PROGRAMMER::get_sdm_sdmmc_flash_name(std::vector<PGM_CHAIN_ELEMENT*> chain, unsigned device_index)
{
    const std::string name = with_custom_object(
        *this, chain, device_index, PGMALGO_ENGINE_SDMMC, std::string(), [&](PGMALGO& object) -> std::string {
            const std::vector<PGMALGO_PARAM*> size{PGMALGO_PARAM::alloc_dword(&object, 0, true, ""),
                                                   PGMALGO_PARAM::alloc_dword(&object, 0, true, "")};
            const bool ok = set_flash_detect_mode(object) && object.init() &&
                            object.do_func("get_flash_size_bytes", size);
            object.terminate(false);
            if (!ok)
                return "";
            // The first parameter is the high half, the second the low one. The cast comes before
            // the shift because shifting a 32-bit value by 32 is undefined. With 7 and 0x40000000
            // the size is 0x740000000 bytes.
            const std::uint64_t bytes = std::uint64_t(size[0]->get_dword(0)) << 32 | size[1]->get_dword(0);
            trace_query(safe_format("Auto detect found flash size = 0x%16llx", static_cast<unsigned long long>(bytes)));
            const GFPDB_FLASH_MANAGER* manager = GFPDB_HELPER::get_flash_manager(SDMMC_FLASH_FAMILY, true);
            if (!manager)
                pgme_internal_error(ENGINE_SDM_QUERIES_SOURCE, "Failed to get SDMMC flash info", __LINE__);
            // The database sizes cards in megabits.
            const std::uint64_t megabits = bytes >> 17;
            // The size 0x740000000 gives 237568 megabits. The lookup takes 32 bits, so a larger
            // count is treated as not found instead of being cut down to a number that could match
            // another card.
            const GFPDB_FLASH_RECORD* record =
                megabits <= 0xFFFFFFFFull ? manager->lookup_flash_by_size(std::uint32_t(megabits)) : nullptr;
            if (!record)
                return "";
            trace_query(safe_format("Found flash name %s from gfpdb", record->name));
            return record->get_text_property(GFPDB_TEXT_NAME);
        });
    trace_generic_name(name);
    return name;
}

// False stands for a missing cable, an index past the chain or an object that could not be made,
// as well as for a failed check. No detect mode is set here, unlike in the flash queries.
bool PGME_PROGRAMMER::check_sdm_status(std::vector<PGM_CHAIN_ELEMENT*> chain, unsigned device_index)
{
    const bool ok = with_custom_object(*this, chain, device_index, PGMALGO_ENGINE_CONFIG, false, [](PGMALGO& object) {
        const std::vector<PGMALGO_PARAM*> params{
            PGMALGO_PARAM::alloc_dword(&object, 0, true, ""), PGMALGO_PARAM::alloc_dword(&object, 1, true, ""),
            PGMALGO_PARAM::alloc_bool(&object, false, true, ""), PGMALGO_PARAM::alloc_bool(&object, false, true, "")};
        const bool result = object.init() && object.do_func("cb_status_check", params);
        object.terminate(false);
        return result;
    });
    trace_query(safe_format("Check SDM status = %d", ok ? 1 : 0));
    return ok;
}

bool PGME_PROGRAMMER::check_sdm_trampoline(std::vector<PGM_CHAIN_ELEMENT*> chain, unsigned device_index)
{
    const bool ok = with_custom_object(*this, chain, device_index, PGMALGO_ENGINE_QSPI, false, [](PGMALGO& object) {
        if (!set_flash_detect_mode(object))
            return false;
        object.init(); // the write-status check opens the flash itself
        // This result alone decides: a failing init does not by itself make the check fail.
        const bool result = object.do_func("write_status_check", {PGMALGO_PARAM::alloc_dword(&object, 1, true, ""),
                                                                  PGMALGO_PARAM::alloc_bool(&object, false, true, "")});
        object.terminate(false);
        return result;
    });
    trace_query(safe_format("Check SDM trampoline status = %d", ok ? 1 : 0));
    return ok;
}

namespace
{
// Node types of flash-loader IPs under the loader manufacturer; the older two only on request.
constexpr unsigned k_loader_node_types[] = {4, 5, 11, 12};
constexpr unsigned k_old_loader_node_types[] = {6, 7};

bool is_loader_node(const DHUB_NODE_INFO& info)
{
    if (info.manufacturer != LOADER_MANUFACTURER)
        return false;
    // Generic so that one lambda serves the arrays of four and of two entries; taking them by
    // reference keeps the array type that std::begin and std::end need.
    const auto listed = [&](const auto& types) {
        return std::find(std::begin(types), std::end(types), info.node_type) != std::end(types);
    };
    return listed(k_loader_node_types) ||
           (listed(k_old_loader_node_types) && cfg_is_on("pgm_enable_old_pfl_node_id", false));
}

// The loader node type among the hub's nodes (0: none); a hub error in *error.
PGM_JIC_ID find_loader_node(DHUB_HUB hub, DHUB_ERROR* error)
{
    unsigned count = 0;
    // A return of 0 can mean no loader node or a hub error, so the caller must look at *error
    // first. The first error ends the search, and so does the first loader node in hub order.
    if ((*error = dhub_hub_get_number_of_nodes(hub, &count)) != DHUB_OK)
        return 0;
    for (unsigned i = 0; i < count; ++i) {
        DHUB_NODE_INFO info{};
        if ((*error = dhub_hub_get_node_info(hub, i, &info)) != DHUB_OK)
            return 0;
        if (is_loader_node(info))
            return info.node_type;
    }
    return 0;
}
} // namespace

// The device list goes in and out through the last two pointers, so a caller walking a chain can
// fetch it once and pass it along. Either pointer may be null; the list is then fetched anew on
// each call.
PGM_JIC_ID PGME_PROGRAMMER::check_for_jic_ip(PGM_CHAIN_ELEMENT* element, const char* hardware_name,
                                             unsigned long* device_count, const char* const** device_names)
{
    if (!hardware_name)
        pgme_internal_error(ENGINE_SDM_QUERIES_SOURCE, "Hardware cannot be empty", __LINE__);
    if (!element)
        pgme_internal_error(ENGINE_SDM_QUERIES_SOURCE, "Element cannot be empty", __LINE__);
    const unsigned index = element->get_position();
    // The order of these tests guards each dereference. The passed list is used only if it reaches
    // this position and has a non-empty name there: with a count of 2, position 1 can be served
    // but position 2 makes the list be fetched again.
    const bool cached = device_count && device_names && *device_count > index && *device_names &&
                        (*device_names)[index] && (*device_names)[index][0] != '\0';
    unsigned count = cached ? unsigned(*device_count) : 0;
    const char* const* names = cached ? *device_names : nullptr;
    const auto keep_list = [&] {
        if (device_count && device_names) {
            *device_count = count;
            *device_names = names;
        }
    };
    // Clearing the caller's list makes the next call fetch a fresh one, since a count of 0 reaches
    // no position. The result is passed through, because one caller already has an answer.
    const auto hub_error = [&](DHUB_ERROR error, PGM_JIC_ID found) {
        pgme_post_message(pgme_msg::EPGME_UNEXPECTED_ERROR, error);
        if (device_count && device_names) {
            *device_count = 0;
            *device_names = nullptr;
        }
        return found;
    };
    if (!cached) {
        if (DHUB_ERROR error = dhub_get_device(hardware_name, &count, &names))
            return hub_error(error, 0);
        if (index >= count)
            return hub_error(DHUB_ERR_NO_DEVICE, 0);
    }
    DHUB_HUB hub = 0;
    const DHUB_ERROR opened = dhub_hub_open(hardware_name, names[index], &hub);
    // A device without a hub is an ordinary answer, not an error: nothing is posted and the list
    // stays usable for the next device.
    if (opened == DHUB_ERR_NO_HUB) {
        keep_list();
        return 0;
    }
    if (opened != DHUB_OK)
        return hub_error(opened, 0);
    DHUB_ERROR error = DHUB_OK;
    const PGM_JIC_ID found = find_loader_node(hub, &error);
    if (error != DHUB_OK) {
        pgme_close_hub(hub);
        return hub_error(error, 0);
    }
    // A failed close is reported and drops the list, but the node type already found is still
    // returned.
    if ((error = pgme_close_hub(hub)) != DHUB_OK)
        return hub_error(error, found);
    keep_list();
    return found;
}
