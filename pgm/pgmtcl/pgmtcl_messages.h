// The package's numbered messages (with the reports, in libpgmtclreport) and the rule by which it
// posts them (pgmtcl_post_message.cpp, in chainshell).
#pragma once

#include "platform/corelib/corelib_messages.h"

#include <cstddef>
#include <cstdint>
#include <string>

struct Tcl_Interp;

enum PGMTCL_MESSAGE_ID : unsigned {
    EPGMTCL_INVALID_DEVICE_INDEX = 22583,
    EPGMTCL_UNSUPPORTED_OPERATION_ON_DEVICE = 22584,
    EPGMTCL_CHAIN_IS_SMALLER = 22585,
    EPGMTCL_NO_HARDWARE_CABLE = 22586,
    EPGMTCL_MULTIPLE_HARDWARE_CABLES = 22587,
    IPGMTCL_HARDWARE_FREQUENCY_AUTO_ADJUSTED = 22588,
    EPGMTCL_FAIL_TO_SCAN_CHAIN = 22589,
    EPGMTCL_FILE_IO_ERROR = 22600,
    EPGMTCL_RSU_SUB_PARTITION_TABLE_MISSING = 22613,
    EPGMTCL_RSU_CONFIG_POINTER_BLOCK_MISSING = 22614,
    EPGMTCL_CORRUPTED_FILE = 22650,
};

// The package's message numbers and their kinds, registered with the message service at load.
constexpr size_t PGMTCL_MESSAGE_COUNT = 12;
extern const unsigned pgmtcl_message_ids[PGMTCL_MESSAGE_COUNT];
extern const MSG_POST_TYPE pgmtcl_message_kinds[PGMTCL_MESSAGE_COUNT];

// Each creator returns a new message owned by the caller.
MSG_POST* new_epgmtcl_invalid_device_index(uint32_t device_index);
MSG_POST* new_epgmtcl_unsupported_operation_on_device(uint32_t device_index);
MSG_POST* new_epgmtcl_chain_is_smaller(uint32_t device_index);
MSG_POST* new_epgmtcl_no_hardware_cable();
MSG_POST* new_epgmtcl_multiple_hardware_cables();
MSG_POST* new_ipgmtcl_hardware_frequency_auto_adjusted(const std::string& clock_text);
MSG_POST* new_epgmtcl_fail_to_scan_chain(int32_t error_code);
MSG_POST* new_epgmtcl_file_io_error(const std::string& file_name);
MSG_POST* new_epgmtcl_rsu_sub_partition_table_missing();
MSG_POST* new_epgmtcl_rsu_config_pointer_block_missing();
MSG_POST* new_epgmtcl_corrupted_file(const std::string& file_name, const std::string& state, const std::string& detail);

// The first word of the errorCode of every failed command of the package: {PGMTCL <message number>}
// after a numbered message, {PGMTCL USAGE} for a bad command line, {PGMTCL VALUE} for a bad option
// value, {PGMTCL NO_SESSION}, {PGMTCL SDM <error code>} for a command the device refused and
// {PGMTCL FAILED} for any other failure.
constexpr const char* PGMTCL_ERROR_CODE = "PGMTCL";

// With an interpreter an error becomes its error result (and its errorCode {PGMTCL number}) and
// any other message is printed to it; without one the message service gets it. The message is
// deleted; a null one is ignored.
void pgmtcl_post_message(MSG_POST* message, Tcl_Interp* interp);
