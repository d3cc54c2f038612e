/*
 * Builds the package's numbered messages. Each creator pairs a message number with its text and
 * passes both, with any arguments, to make_message, which allocates the object the caller then
 * owns. Two parallel tables list the numbers and their kinds for the message service. The number,
 * its kind in the table and the class a creator picks have to agree, since posting treats errors
 * and other messages differently.
 */
#include "pgm/pgmtcl/pgmtcl_messages.h"

namespace {

// The arguments fill the numbered placeholders in order: the first replaces %1!d! or %1!s!, the
// second %2!s!. The list may be empty, as for the missing cable.
template <typename MESSAGE, typename... ARGS>
MSG_POST* make_message(unsigned id, const char* literal, const ARGS&... args)
{
    auto* message = new MESSAGE;
    message->fill_args(literal, args...);
    message->set_id(id);
    return message;
}

}  // namespace

// Matched by position with pgmtcl_message_kinds, so a new number needs its kind at the same index
// and a larger PGMTCL_MESSAGE_COUNT.
const unsigned pgmtcl_message_ids[PGMTCL_MESSAGE_COUNT] = {22582, 22583, 22584, 22585, 22586, 22587,
                                                         22588, 22589, 22600, 22613, 22614, 22650};
// Index 6 holds the one MSG_INFO, for 22588. With too few entries the array would still compile,
// its tail filled with zero values.
const MSG_POST_TYPE pgmtcl_message_kinds[PGMTCL_MESSAGE_COUNT] = {
    MSG_ERROR, MSG_ERROR, MSG_ERROR, MSG_ERROR, MSG_ERROR, MSG_ERROR,
    MSG_INFO,  MSG_ERROR, MSG_ERROR, MSG_ERROR, MSG_ERROR, MSG_ERROR,
};

MSG_POST* new_epgmtcl_invalid_device_index(uint32_t device_index)
{
    // The text ends with a slash and the enumerator's name, as do the others here.
    return make_message<MSG_E>(
        EPGMTCL_INVALID_DEVICE_INDEX,
        "Device index %1!d! is invalid. The device index must start with 1./EPGMTCL_INVALID_DEVICE_INDEX", device_index);
}

MSG_POST* new_epgmtcl_unsupported_operation_on_device(uint32_t device_index)
{
    return make_message<MSG_E>(EPGMTCL_UNSUPPORTED_OPERATION_ON_DEVICE,
                               "Requested operation is not supported for the target device at device index "
                               "%1!d!./EPGMTCL_UNSUPPORTED_OPERATION_ON_DEVICE",
                               device_index);
}

MSG_POST* new_epgmtcl_chain_is_smaller(uint32_t device_index)
{
    return make_message<MSG_E>(EPGMTCL_CHAIN_IS_SMALLER,
                               "Device index %1!d! must be less than device index of physical JTAG chain. Check board "
                               "or choose legal device index./EPGMTCL_CHAIN_IS_SMALLER",
                               device_index);
}

MSG_POST* new_epgmtcl_no_hardware_cable()
{
    return make_message<MSG_E>(EPGMTCL_NO_HARDWARE_CABLE,
                               "Programming hardware cable not detected/EPGMTCL_NO_HARDWARE_CABLE");
}

MSG_POST* new_epgmtcl_multiple_hardware_cables()
{
    return make_message<MSG_E>(EPGMTCL_MULTIPLE_HARDWARE_CABLES,
                               "More than one programming cable found in available hardware list but correct "
                               "programming cable is not specified/EPGMTCL_MULTIPLE_HARDWARE_CABLES");
}

MSG_POST* new_ipgmtcl_hardware_frequency_auto_adjusted(const std::string& clock_text)
{
    // A suppressed message still yields an object, so the caller can own and post the result
    // without testing for null.
    if (MSG_INDEX::get_default_index().is_suppressed(IPGMTCL_HARDWARE_FREQUENCY_AUTO_ADJUSTED)) {
        return new MSG_I_NULL;
    }
    return make_message<MSG_I>(IPGMTCL_HARDWARE_FREQUENCY_AUTO_ADJUSTED,
                               "Hardware frequency is auto-adjusted to %1!s!/IPGMTCL_HARDWARE_FREQUENCY_AUTO_ADJUSTED",
                               clock_text);
}

// The scan's own code appears only in the text; the Tcl errorCode carries the message number,
// 22589.
MSG_POST* new_epgmtcl_fail_to_scan_chain(int32_t error_code)
{
    return make_message<MSG_E>(EPGMTCL_FAIL_TO_SCAN_CHAIN,
                               "Fail to scan JTAG chain. Error code %1!d!./EPGMTCL_FAIL_TO_SCAN_CHAIN", error_code);
}

// One number covers both saving and opening, so a script cannot tell the two apart by errorCode.
MSG_POST* new_epgmtcl_file_io_error(const std::string& file_name)
{
    return make_message<MSG_E>(EPGMTCL_FILE_IO_ERROR, "Cannot save or open file %1!s!/EPGMTCL_FILE_IO_ERROR",
                               file_name);
}

MSG_POST* new_epgmtcl_rsu_sub_partition_table_missing()
{
    return make_message<MSG_E>(EPGMTCL_RSU_SUB_PARTITION_TABLE_MISSING,
                               "Failed to find the Remote System Update (RSU) sub-partition table (SPT) from flash. "
                               "Ensure the flash device is formatted with the RSU "
                               "layout./EPGMTCL_RSU_SUB_PARTITION_TABLE_MISSING");
}

MSG_POST* new_epgmtcl_rsu_config_pointer_block_missing()
{
    return make_message<MSG_E>(EPGMTCL_RSU_CONFIG_POINTER_BLOCK_MISSING,
                               "Failed to find the Remote System Update (RSU) configuration pointer block (CPB) from "
                               "flash. Ensure the flash device is formatted with the RSU "
                               "layout./EPGMTCL_RSU_CONFIG_POINTER_BLOCK_MISSING");
}

// The text adds the full stops itself: "a.jic", "corrupted" and "Bad header" give "File a.jic is
// corrupted. Bad header."
MSG_POST* new_epgmtcl_corrupted_file(const std::string& file_name, const std::string& state, const std::string& detail)
{
    return make_message<MSG_E>(EPGMTCL_CORRUPTED_FILE, "File %1!s! is %2!s!. %3!s!./EPGMTCL_CORRUPTED_FILE", file_name,
                               state, detail);
}
