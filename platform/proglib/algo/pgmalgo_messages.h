#pragma once
// Messages of the SDM algorithm library. Each literal holds the text and, after the last slash,
// the identifier; the number travels beside it.

#include <string>
#include <vector>

class MSG_POST;

struct PGMALGO_MESSAGE {
    const char* literal;
    unsigned id;
};

namespace pgmalgo_msg {
constexpr PGMALGO_MESSAGE MAILBOX_ERROR = {
    "Mailbox command 0x%1!03X! failed with error code 0x%2!03X! (%3!s!)/EPGMALGO_MAILBOX_ERROR", 291001};
constexpr PGMALGO_MESSAGE NO_RESPONSE = {
    "Device did not respond to mailbox command 0x%1!03X!/EPGMALGO_NO_RESPONSE", 291002};
constexpr PGMALGO_MESSAGE SHORT_RESPONSE = {
    "Response to mailbox command 0x%1!03X! holds %2!d! data words but its header announces %3!d!/EPGMALGO_SHORT_RESPONSE",
    291003};
constexpr PGMALGO_MESSAGE JTAG_ERROR = {
    "Cannot access the device at index %1!d! through the JTAG server -- error code %2!d!/EPGMALGO_JTAG_ERROR", 291004};
constexpr PGMALGO_MESSAGE STOPPED = {"Operation stopped by the user/EPGMALGO_OPERATION_STOPPED", 291005};
constexpr PGMALGO_MESSAGE CONFIG_FAILED = {
    "Device at index %1!d! failed to configure -- error location 0x%2!08X!, error details 0x%3!08X!/EPGMALGO_CONFIG_FAILED",
    291006};
constexpr PGMALGO_MESSAGE VERIFY_FAILED = {
    "Verify failed at flash address 0x%1!08X!: expected 0x%2!08X!, read 0x%3!08X!/EPGMALGO_VERIFY_FAILED", 291007};
constexpr PGMALGO_MESSAGE BLANK_CHECK_FAILED = {
    "Blank-check failed at flash address 0x%1!08X!/EPGMALGO_BLANK_CHECK_FAILED", 291008};
constexpr PGMALGO_MESSAGE INVALID_ARGUMENT = {"Invalid argument: %1!s!/EPGMALGO_INVALID_ARGUMENT", 291009};
constexpr PGMALGO_MESSAGE NO_ELEMENT = {"No device at index %1!d!/EPGMALGO_NO_ELEMENT", 291010};
constexpr PGMALGO_MESSAGE UNKNOWN_FUNCTION = {"Unknown library function %1!s!/EPGMALGO_UNKNOWN_FUNCTION", 291011};
constexpr PGMALGO_MESSAGE FILE_ERROR = {"Cannot write file %1!s!/EPGMALGO_FILE_ERROR", 291012};
constexpr PGMALGO_MESSAGE MISSING_DATA = {"No %2!s! data to send to the device at index %1!d!/EPGMALGO_MISSING_DATA",
                                          291013};
constexpr PGMALGO_MESSAGE NO_DATA_RETURNED = {"Device %1!d! (%2!s!) returned no %3!s! data/EPGMALGO_NO_DATA_RETURNED",
                                              291014};
// A blown fuse stays blown: data that leaves clear a bit the device's row already holds is refused
// before anything is written.
constexpr PGMALGO_MESSAGE FUSE_CANNOT_CLEAR = {
    "Device %1!d! (%2!s!): row %4!s! of fuse bank %3!s! holds 0x%5!s!, which the %6!s! does not set (0x%7!s!); a "
    "blown fuse cannot be cleared, so nothing is written/EPGMALGO_FUSE_CANNOT_CLEAR",
    291015};
// The engine's number and text for a device whose IDCODE is not the described one, so that an SDM
// device in the wrong place reads as every other family's does. The engine registers the number.
constexpr PGMALGO_MESSAGE DEVICE_IDCODE_ERROR = {
    "Can't configure device. Expected JTAG ID code 0x%2!s! for device %1!d!, but found JTAG ID code 0x%3!s!. Make "
    "sure the location of the target device on the circuit board matches the device's location in the device "
    "chain in the Chain Description File (.cdf)./EPGMALGO_DEVICE_IDCODE_ERROR",
    209015};
} // namespace pgmalgo_msg

// Builds the error message of one literal with its arguments (texts; numbers already formatted are
// passed as MSG_ARG values by the helpers below).
MSG_POST* pgmalgo_new_error(const PGMALGO_MESSAGE& message, const std::vector<std::string>& args);
MSG_POST* pgmalgo_new_error_n(const PGMALGO_MESSAGE& message, const std::vector<long long>& numbers,
                              const std::string& text = "");
// A number followed by texts ("Device 3 (ts1s40) ...").
MSG_POST* pgmalgo_new_error_for_device(const PGMALGO_MESSAGE& message, unsigned device_number,
                                       const std::vector<std::string>& texts);
