// The engine's numbered messages: every literal with its number and kind, the creators of the
// frequent ones, and the generic builder behind them that applies the suppression rule.
//
// A literal holds the text, a slash and the identifier; only what follows the last slash is the
// identifier, so texts may hold slashes of their own. The caller of a builder or creator owns the
// message: it posts it (a prompt is prompted) and deletes it.
#pragma once

#include "platform/corelib/corelib_messages.h"

#include <string>
#include <vector>

// One message of the engine's catalogue.
struct PGME_MESSAGE
{
    unsigned id;
    MSG_POST_TYPE kind;
    const char* literal;
};

// Builds a message of the catalogue with its arguments. An information or warning number that the
// default message index suppresses gives the null message of its kind; errors and prompts are
// always built in full.
MSG_POST* pgme_new_message_list(const PGME_MESSAGE& message, const std::vector<MSG_ARG>& args);

template <typename... ARGS>
MSG_POST* pgme_new_message(const PGME_MESSAGE& message, const ARGS&... args)
{
    return pgme_new_message_list(message, {MSG_ARG(args)...});
}

// Builds, posts and deletes a message (for the messages that have no creator of their own).
void pgme_post_message_list(const PGME_MESSAGE& message, const std::vector<MSG_ARG>& args);

template <typename... ARGS>
void pgme_post_message(const PGME_MESSAGE& message, const ARGS&... args)
{
    pgme_post_message_list(message, {MSG_ARG(args)...});
}

// Posts what a debug-hub error code means (nothing for 0): unknown hardware, chain in use, or an
// unexpected error with the code.
void pgme_post_hub_error(int code);

// Creators of the frequent messages. Devices are numbered from 1 (chain position + 1).
MSG_E* new_epgme_backwards_check_error();
MSG_E* new_epgme_cant_recognize_flash_device(unsigned device);
MSG_E* new_epgme_chain_in_use();
MSG_E* new_epgme_configuration_failed();
MSG_I* new_ipgme_configuration_succeeded(unsigned device_count);
MSG_E* new_epgme_corrupted_file(const std::string& file_name);
MSG_E* new_epgme_device_blank_check_error(unsigned device);
MSG_E* new_epgme_device_is_not_supp();
MSG_E* new_epgme_device_siid_error(unsigned device);
MSG_E* new_epgme_device_verify_error(unsigned device);
MSG_I* new_ipgme_display_idcode(unsigned device, const std::string& idcode_hex);
MSG_I* new_ipgme_display_siid(unsigned device, const std::string& silicon_id);
MSG_W* new_wpgme_enforce_fullchip_operation(unsigned device_index);
MSG_I* new_ipgme_engine_info(const std::string& text);
MSG_E* new_epgme_invalid_operation_clamp();
MSG_I* new_ipgme_jbi_dummy_message(const std::string& text);
MSG_I* new_ipgme_jbi_message(const std::string& text);
MSG_I* new_ipgme_operation_cancelled();
MSG_E* new_epgme_operation_failed();
MSG_I* new_ipgme_operation_succeeded();
MSG_I* new_ipgme_performing_blank_check();
MSG_I* new_ipgme_performing_blank_check_on_device(unsigned device);
MSG_I* new_ipgme_performing_erase(const std::string& device_kind);
MSG_I* new_ipgme_performing_erase_on_device(unsigned device);
MSG_I* new_ipgme_performing_examine();
MSG_I* new_ipgme_performing_examine_on_device(unsigned device);
MSG_I* new_ipgme_performing_program();
MSG_I* new_ipgme_performing_program_on_device(unsigned device);
// The prefix ("high-margin ", "low-margin " or empty) carries its own trailing blank.
MSG_I* new_ipgme_performing_verify(const std::string& prefix);
MSG_I* new_ipgme_performing_verify_on_device(const std::string& prefix, unsigned device);
MSG_W* new_wpgme_pgme_spi_special_support(unsigned file_size_mb, unsigned flash_size_mb, unsigned device);
MSG_I* new_ipgme_pr_message(const std::string& status);
MSG_E* new_epgme_sector_protect_error();
MSG_O* new_opgme_sfl_cant_program_unknown_device_chain();
MSG_E* new_epgme_sfl_granted_failed(unsigned device);
MSG_E* new_epgme_sfl_not_found(unsigned device);
MSG_E* new_epgme_sfl_version_inconsistence();
// error_code: a JTAG-client or debug-hub error code.
MSG_E* new_epgme_unexpected_error(int error_code);
MSG_E* new_epgme_unknown_hardware();
MSG_E* new_epgme_unsupported_adapter();

// The catalogue. Texts are exact, including their punctuation, doubled blanks and missing final
// full stops; identifiers keep their historical spellings.
namespace pgme_msg {

// Run frame and overall results
inline constexpr PGME_MESSAGE IPGME_PROG_START_TIME{209060, MSG_INFO,
    "Started Programmer operation at %1!s!/IPGME_PROG_START_TIME"};
inline constexpr PGME_MESSAGE IPGME_PROG_END_TIME{209061, MSG_INFO,
    "Ended Programmer operation at %1!s!/IPGME_PROG_END_TIME"};
inline constexpr PGME_MESSAGE IPGME_OPERATION_SUCCEEDED{209011, MSG_INFO,
    "Successfully performed operation(s)/IPGME_OPERATION_SUCCEEDED"};
inline constexpr PGME_MESSAGE EPGME_OPERATION_FAILED{209012, MSG_ERROR,
    "Operation failed/EPGME_OPERATION_FAILED"};
inline constexpr PGME_MESSAGE IPGME_OPERATION_CANCELLED{209028, MSG_INFO,
    "Operation canceled/IPGME_OPERATION_CANCELLED"};
inline constexpr PGME_MESSAGE EPGME_DEVICE_IS_NOT_SUPP{24306, MSG_ERROR,
    "The selected device is not supported in the selected programming mode or for the "
    "requested operation. Select a device that supports the selected operation or select an "
    "operation the device supports./EPGME_DEVICE_IS_NOT_SUPP"};
inline constexpr PGME_MESSAGE EPGME_HARDWARE_UNAVAILABLE{209030, MSG_ERROR,
    "Can't access programming hardware %1!s!/EPGME_HARDWARE_UNAVAILABLE"};
inline constexpr PGME_MESSAGE EPGME_MULTIPLE_CHAINS{209055, MSG_ERROR,
    "Multiple files specified in Programmer/EPGME_MULTIPLE_CHAINS"};
inline constexpr PGME_MESSAGE EPGME_UNSUPPORTED_COMPATIBILTY_MODE{209054, MSG_ERROR,
    "Can't program %2!s! device with %1!s! Programmer Object File in current version of the "
    "Pellwin software/EPGME_UNSUPPORTED_COMPATIBILTY_MODE"};
inline constexpr PGME_MESSAGE IPGME_ENGINE_INFO{19845, MSG_INFO, "%1!s!/IPGME_ENGINE_INFO"};
inline constexpr PGME_MESSAGE EPGME_TRACEWELL_OPEN_PROGRAMMER_FAILURE{209029, MSG_ERROR,
    "Can't invoke Programmer to configure device/EPGME_TRACEWELL_OPEN_PROGRAMMER_FAILURE"};
inline constexpr PGME_MESSAGE IPGME_HARDWARE_FREQUENCY_AUTO_ADJUSTED{20419, MSG_INFO,
    "Hardware frequency is auto-adjusted to %1!s!/IPGME_HARDWARE_FREQUENCY_AUTO_ADJUSTED"};
inline constexpr PGME_MESSAGE EPGME_KORRINII_EOL{24415, MSG_ERROR,
    "Korrin II is end-of-life. The operation you are trying to perform is no longer "
    "supported./EPGME_KORRINII_EOL"};
inline constexpr PGME_MESSAGE EPGME_OPERATION_FAILED_FOR_DEVICE{209048, MSG_ERROR,
    "%1!s! failure on device number %2!d!/EPGME_OPERATION_FAILED_FOR_DEVICE"};

// JTAG server, cable and chain
inline constexpr PGME_MESSAGE EPGME_NOT_RESPONDING{209052, MSG_ERROR,
    "Device not responding/EPGME_NOT_RESPONDING"};
inline constexpr PGME_MESSAGE EPGME_UNKNOWN_HARDWARE{209036, MSG_ERROR,
    "Unknown hardware detected/EPGME_UNKNOWN_HARDWARE"};
inline constexpr PGME_MESSAGE EPGME_CHAIN_IN_USE{209035, MSG_ERROR, "Device chain in use/EPGME_CHAIN_IN_USE"};
inline constexpr PGME_MESSAGE EPGME_DEVICE_IN_USE{209042, MSG_ERROR,
    "Application %1!s! is using the target device/EPGME_DEVICE_IN_USE"};
inline constexpr PGME_MESSAGE EPGME_NET_DOWN{209034, MSG_ERROR, "Can't find JTAG Server/EPGME_NET_DOWN"};
inline constexpr PGME_MESSAGE IPGME_SERVER_ERROR{209033, MSG_INFO,
    "JTAG Server not running/IPGME_SERVER_ERROR"};
inline constexpr PGME_MESSAGE EPGME_OUT_OF_MEMORY{209032, MSG_ERROR,
    "JTAG Server out of memory/EPGME_OUT_OF_MEMORY"};
inline constexpr PGME_MESSAGE EPGME_PORT_IN_USE{209041, MSG_ERROR, "Selected port is busy/EPGME_PORT_IN_USE"};
inline constexpr PGME_MESSAGE EPGME_SERVER_HARDWARE_UNAVAILABLE{209037, MSG_ERROR,
    "JTAG Server can't access selected programming hardware/EPGME_SERVER_HARDWARE_UNAVAILABLE"};
inline constexpr PGME_MESSAGE EPGME_BAD_JTAG_CHAIN{209040, MSG_ERROR,
    "Can't access JTAG chain/EPGME_BAD_JTAG_CHAIN"};
inline constexpr PGME_MESSAGE EPGME_HARDWARE_IS_DISABLED{11098, MSG_ERROR,
    "Selected on-board programming hardware is disabled/EPGME_HARDWARE_IS_DISABLED"};
inline constexpr PGME_MESSAGE EPGME_UNEXPECTED_ERROR{209053, MSG_ERROR,
    "Unexpected error in JTAG server -- error code %1!d!/EPGME_UNEXPECTED_ERROR"};
inline constexpr PGME_MESSAGE EPGME_CHAIN_LENGTH_MISMATCH{209031, MSG_ERROR,
    "Device chain in Chain Description File does not match physical device chain -- expected "
    "%1!d! device(s) but found %2!d! device(s)./EPGME_CHAIN_LENGTH_MISMATCH"};
inline constexpr PGME_MESSAGE EPGME_UNKNOWN_JTAG_IR_LENGTH{209066, MSG_ERROR,
    "The instruction register length for the %1!s! device at position %2!d! in the JTAG chain "
    "is unknown/EPGME_UNKNOWN_JTAG_IR_LENGTH"};
inline constexpr PGME_MESSAGE EPGME_UNABLE_TO_DEFINE_NO_IDCODE_DEVICE{209065, MSG_ERROR,
    "The %1!s! device at position %2!d! with instruction register length = %3!d! in the JTAG "
    "chain couldn't be automatically defined/EPGME_UNABLE_TO_DEFINE_NO_IDCODE_DEVICE"};
inline constexpr PGME_MESSAGE EPGME_DEVICE_IDCODE_ERROR{209015, MSG_ERROR,
    "Can't configure device. Expected JTAG ID code 0x%2!s! for device %1!d!, but found JTAG "
    "ID code 0x%3!s!. Make sure the location of the target device on the circuit board "
    "matches the device's location in the device chain in the Chain Description File "
    "(.cdf)./EPGME_DEVICE_IDCODE_ERROR"};
inline constexpr PGME_MESSAGE IPGME_DISPLAY_IDCODE{209017, MSG_INFO,
    "Device %1!d! contains JTAG ID code 0x%2!s!/IPGME_DISPLAY_IDCODE"};
inline constexpr PGME_MESSAGE IPGME_DISPLAY_SIID{209018, MSG_INFO,
    "Device %1!d! silicon ID is %2!s!/IPGME_DISPLAY_SIID"};
inline constexpr PGME_MESSAGE EPGME_DEVICE_SIID_ERROR{209025, MSG_ERROR,
    "Can't recognize silicon ID for device %1!d!. A device's silicon ID is different from its "
    "JTAG ID. Verify that all cables are securely connected, select a different device, or "
    "check the power on the target system. Make sure the device pins are connected and "
    "configured correctly./EPGME_DEVICE_SIID_ERROR"};

// Stage progress and stage results
inline constexpr PGME_MESSAGE IPGME_PERFORMING_BLANK_CHECK{209019, MSG_INFO,
    "Blank-checking device(s)/IPGME_PERFORMING_BLANK_CHECK"};
inline constexpr PGME_MESSAGE IPGME_PERFORMING_BLANK_CHECK_ON_DEVICE{209020, MSG_INFO,
    "Blank-checking device %1!d!/IPGME_PERFORMING_BLANK_CHECK_ON_DEVICE"};
inline constexpr PGME_MESSAGE IPGME_PERFORMING_PROGRAM{209023, MSG_INFO,
    "Programming device(s)/IPGME_PERFORMING_PROGRAM"};
inline constexpr PGME_MESSAGE IPGME_PERFORMING_PROGRAM_ON_DEVICE{209024, MSG_INFO,
    "Programming device %1!d!/IPGME_PERFORMING_PROGRAM_ON_DEVICE"};
inline constexpr PGME_MESSAGE IPGME_PERFORMING_VERIFY{209021, MSG_INFO,
    "Performing %1!s!verification on device(s)/IPGME_PERFORMING_VERIFY"};
inline constexpr PGME_MESSAGE IPGME_PERFORMING_VERIFY_ON_DEVICE{209022, MSG_INFO,
    "Performing %1!s!verification on device %2!d!/IPGME_PERFORMING_VERIFY_ON_DEVICE"};
inline constexpr PGME_MESSAGE IPGME_PERFORMING_EXAMINE{209038, MSG_INFO,
    "Examining devices/IPGME_PERFORMING_EXAMINE"};
inline constexpr PGME_MESSAGE IPGME_PERFORMING_EXAMINE_ON_DEVICE{209039, MSG_INFO,
    "Examining device %1!d!/IPGME_PERFORMING_EXAMINE_ON_DEVICE"};
inline constexpr PGME_MESSAGE IPGME_PERFORMING_ERASE{209044, MSG_INFO,
    "Erasing %1!s! configuration device(s)/IPGME_PERFORMING_ERASE"};
inline constexpr PGME_MESSAGE IPGME_PERFORMING_ERASE_ON_DEVICE{209043, MSG_INFO,
    "Erasing device %1!d!/IPGME_PERFORMING_ERASE_ON_DEVICE"};
inline constexpr PGME_MESSAGE EPGME_DEVICE_BLANK_CHECK_ERROR{209026, MSG_ERROR,
    "Blank-Check failed on device %1!d!/EPGME_DEVICE_BLANK_CHECK_ERROR"};
inline constexpr PGME_MESSAGE EPGME_DEVICE_VERIFY_ERROR{209027, MSG_ERROR,
    "Verification failed for device number %1!d!/EPGME_DEVICE_VERIFY_ERROR"};
inline constexpr PGME_MESSAGE WPGME_ENFORCE_FULLCHIP_OPERATION{16139, MSG_WARNING,
    "Perform full chip erase and program at device index "
    "%1!d!/WPGME_ENFORCE_FULLCHIP_OPERATION"};

// Configuration
inline constexpr PGME_MESSAGE IPGME_CONFIGURATION_SUCCEEDED{209007, MSG_INFO,
    "Configuration succeeded -- %1!d! device(s) configured/IPGME_CONFIGURATION_SUCCEEDED"};
inline constexpr PGME_MESSAGE EPGME_CONFIGURATION_FAILED{209008, MSG_ERROR,
    "Configuration failed/EPGME_CONFIGURATION_FAILED"};
inline constexpr PGME_MESSAGE EPGME_PASSIVESERIAL_NODATASENT{209009, MSG_ERROR,
    "Unable to reset device before configuration/EPGME_PASSIVESERIAL_NODATASENT"};
inline constexpr PGME_MESSAGE EPGME_PASSIVESERIAL_FAILED{209010, MSG_ERROR,
    "Device did not accept configuration data (after %1!d! bits "
    "sent)/EPGME_PASSIVESERIAL_FAILED"};
inline constexpr PGME_MESSAGE EPGME_CONDONE_ERROR{209013, MSG_ERROR,
    "CONF_DONE pin failed to go high/EPGME_CONDONE_ERROR"};
inline constexpr PGME_MESSAGE EPGME_PASSIVESERIAL_FAILED_INDEX{209056, MSG_ERROR,
    "Device number %1!d! failed to configure in passive serial "
    "chain/EPGME_PASSIVESERIAL_FAILED_INDEX"};
inline constexpr PGME_MESSAGE IPGME_JTAG_CONFIG_STARTED{209016, MSG_INFO,
    "Configuring device index %1!d!/IPGME_JTAG_CONFIG_STARTED"};
inline constexpr PGME_MESSAGE EPGME_DEVICE_CONDONE_ERROR{209014, MSG_ERROR,
    "CONF_DONE pin failed to go high in device %1!d!. Make sure all communication cables are "
    "securely connected, select a different device, check the power on the target system, or "
    "make sure all nCE pins are connected to GND. The Vokra FPGA Knowledge Database contains "
    "many articles with specific details on how to resolve this error. Visit the Knowledge "
    "Database at https://support.example.invalid/knowledge-base/search and search for this "
    "specific error message number. /EPGME_DEVICE_CONDONE_ERROR"};
inline constexpr PGME_MESSAGE EPGME_PGME_SRAM_DEVICE_TOO_LARGE{209073, MSG_ERROR,
    "The firmware of the connected EthernetZapline download cable does not support "
    "configuration of the %1!s! device at position %2!d!.  Upgrade the EthernetZapline "
    "firmware to the latest available version to configure this "
    "device./EPGME_PGME_SRAM_DEVICE_TOO_LARGE"};

// Byte-code player and socket adapter
inline constexpr PGME_MESSAGE IPGME_JBI_MESSAGE{209005, MSG_INFO,
    "Programming status: %1!s!/IPGME_JBI_MESSAGE"};
inline constexpr PGME_MESSAGE IPGME_JBI_DUMMY_MESSAGE{209006, MSG_INFO, "%1!s!/IPGME_JBI_DUMMY_MESSAGE"};
inline constexpr PGME_MESSAGE EPGME_JAM_DEVICE_VERIFY_ERROR{209000, MSG_ERROR,
    "Can't verify device/EPGME_JAM_DEVICE_VERIFY_ERROR"};
inline constexpr PGME_MESSAGE EPGME_JAM_DEVICE_IDCODE_ERROR{209001, MSG_ERROR,
    "JTAG ID code specified in JEDEC STAPL Format File does not match any valid JTAG ID codes "
    "for device. Verify that the target device's location on the circuit board matches the "
    "device's location in the device chain./EPGME_JAM_DEVICE_IDCODE_ERROR"};
inline constexpr PGME_MESSAGE EPGME_JAM_DEVICE_BLANK_CHECK_ERROR{209002, MSG_ERROR,
    "Blank-Check failed on device/EPGME_JAM_DEVICE_BLANK_CHECK_ERROR"};
inline constexpr PGME_MESSAGE EPGME_PROCESSING_ERROR{209004, MSG_ERROR,
    "Programming error: %1!s!/EPGME_PROCESSING_ERROR"};
inline constexpr PGME_MESSAGE EPGME_BACKWARDS_CHECK_ERROR{209045, MSG_ERROR,
    "Orientation of device in socket is backwards/EPGME_BACKWARDS_CHECK_ERROR"};
inline constexpr PGME_MESSAGE EPGME_WRONG_ADAPTER_ERROR{209046, MSG_ERROR,
    "Current adapter cannot be used with device %1!s!/EPGME_WRONG_ADAPTER_ERROR"};
inline constexpr PGME_MESSAGE EPGME_UNSUPPORTED_ADAPTER{209047, MSG_ERROR,
    "Adapter not recognized/EPGME_UNSUPPORTED_ADAPTER"};
inline constexpr PGME_MESSAGE EPGME_SOCKET_EMPTY{209050, MSG_ERROR,
    "Socket must contain device/EPGME_SOCKET_EMPTY"};
inline constexpr PGME_MESSAGE EPGME_MULTIPLE_DEVICES{209051, MSG_ERROR,
    "Multiple devices in adapter/EPGME_MULTIPLE_DEVICES"};
inline constexpr PGME_MESSAGE EPGME_FAILED_CONTINUITY{209058, MSG_ERROR,
    "Device has pin continuity failure/EPGME_FAILED_CONTINUITY"};
inline constexpr PGME_MESSAGE EPGME_MUTLIPLE_EXAMINE{209057, MSG_ERROR,
    "Can't examine more than one device in Chain Description File/EPGME_MUTLIPLE_EXAMINE"};

// Flash loaders
inline constexpr PGME_MESSAGE EPGME_SFL_NOT_FOUND{209062, MSG_ERROR,
    "Flash Loader IP not loaded on device %1!d!/EPGME_SFL_NOT_FOUND"};
inline constexpr PGME_MESSAGE EPGME_FLASH_ACCESS_TIME_OUT{209064, MSG_ERROR,
    "Failed to get access to the flash interface/EPGME_FLASH_ACCESS_TIME_OUT"};
inline constexpr PGME_MESSAGE EPGME_CFI_IP_SIZE_MISMATCH{209067, MSG_ERROR,
    "The attached CFI Flash device, CFI_%1!d!Mb, is larger than the size selected in the PFL "
    "IP, CFI_%2!d!Mb./EPGME_CFI_IP_SIZE_MISMATCH"};
inline constexpr PGME_MESSAGE EPGME_CFI_POF_SIZE_MISMATCH{209068, MSG_ERROR,
    "The attached Programmer Object File, CFI_%1!d!Mb, is larger than the CFI Flash device, "
    "CFI_%2!d!Mb/EPGME_CFI_POF_SIZE_MISMATCH"};
inline constexpr PGME_MESSAGE EPGME_IP_POF_SIZE_MISMATCH{209069, MSG_ERROR,
    "The attached Programmer Object File, CFI_%1!d!Mb, is larger than the size selected in "
    "the PFL IP, CFI_%2!d!Mb/EPGME_IP_POF_SIZE_MISMATCH"};
inline constexpr PGME_MESSAGE WPGME_WARN_CFI_IP_SIZE_MISMATCH{209070, MSG_WARNING,
    "The attached CFI Flash device, CFI_%1!d!Mb, is larger than the size selected in the PFL "
    "IP, CFI_%2!d!Mb -- %3!d!. The higher-order address lines are assumed to be driven low "
    "during PFL IP operation./WPGME_WARN_CFI_IP_SIZE_MISMATCH"};
inline constexpr PGME_MESSAGE WPGME_WARN_POF_SIZE_IS_SMALLER_THAN_CFI_FLASH_SIZE{209078, MSG_WARNING,
    "The Programmer Object File assigned to device %3!d! (CFI_%2!d!Mb) is for a smaller "
    "capacity device (CFI_%1!d!Mb)./WPGME_WARN_POF_SIZE_IS_SMALLER_THAN_CFI_FLASH_SIZE"};
inline constexpr PGME_MESSAGE EPGME_QPFL_POF_SIZE_MISMATCH{209079, MSG_ERROR,
    "Programmer Object File (%1!d!Mb) is larger than the Quad SPI Flash device "
    "QSPI_%2!d!Mb/EPGME_QPFL_POF_SIZE_MISMATCH"};
inline constexpr PGME_MESSAGE EPGME_SFL_VERSION_INCONSISTENCE{209072, MSG_ERROR,
    "SFL IP version loaded in the device chain is not "
    "consistent./EPGME_SFL_VERSION_INCONSISTENCE"};
inline constexpr PGME_MESSAGE EPGME_SFL_GRANTED_FAILED{209075, MSG_ERROR,
    "Serial Flash Loader Active Serial Memory Interface on device %1!d! is not granted "
    "./EPGME_SFL_GRANTED_FAILED"};
inline constexpr PGME_MESSAGE EPGME_INCOMPATIBLE_SFL_IP{209080, MSG_ERROR,
    "Can't perform operation on KRNS%1!d! with current SFL IP version for device "
    "%2!d!/EPGME_INCOMPATIBLE_SFL_IP"};
inline constexpr PGME_MESSAGE EPGME_SECTOR_PROTECT_ERROR{209077, MSG_ERROR,
    "Can't erase or program protected sectors in the KRNS/KRNQ "
    "device/EPGME_SECTOR_PROTECT_ERROR"};
inline constexpr PGME_MESSAGE WPGME_PGME_SPI_SPECIAL_SUPPORT{209074, MSG_WARNING,
    "The attached JTAG Indirect Configuration File (.jic) or Programming Object File (.pof), "
    "%1!d!Mb, is larger than the Serial Flash device, %2!d!Mb at device %3!d! -- Only the "
    "first %2!d!Mb JTAG Indirect Configuration File or Programming Object File data will be "
    "programmed to the device/WPGME_PGME_SPI_SPECIAL_SUPPORT"};
inline constexpr PGME_MESSAGE EPGME_INCONSISTENT_MULTI_SPI_FLASH{16280, MSG_ERROR,
    "Multiple serial flash devices at index %1!d! do not match. The Programmer supports only "
    "identical multiple serial flash devices. Change your flash devices so that flash devices "
    "are exactly the same with the same part number./EPGME_INCONSISTENT_MULTI_SPI_FLASH"};
inline constexpr PGME_MESSAGE EPGME_MISMATCH_SFL_FLASH_SETUP{16281, MSG_ERROR,
    "Device at index %1!d! only supports 256 Mb and larger serial flash devices. Expected "
    "serial flash of %2!d! %3!d! Mb, but found serial flash devices of %4!d! %5!d! Mb. Ensure "
    "that the flash setup for the programming file and the hardware is "
    "identical./EPGME_MISMATCH_SFL_FLASH_SETUP"};
inline constexpr PGME_MESSAGE EPGME_DOES_NOT_SUPPORT_MULTI_FLASH{16284, MSG_ERROR,
    "Device at index %1!d! does not support multiple flash devices. Make sure your "
    "programming file is generated for a single flash "
    "device./EPGME_DOES_NOT_SUPPORT_MULTI_FLASH"};
inline constexpr PGME_MESSAGE EPGME_CANT_RECOGNIZE_FLASH_DEVICE{18591, MSG_ERROR,
    "Cannot recognize the flash device attached to device %1!d!. The flash device is not "
    "supported by the Vokra Pellwin software./EPGME_CANT_RECOGNIZE_FLASH_DEVICE"};
inline constexpr PGME_MESSAGE EPGME_INVALID_FLASH_DEVICE{20647, MSG_ERROR,
    "Cannot recognize the flash device %1!s! that is attached to the device index %2!d!. If "
    "this is a custom-defined flash device, ensure that you have set the correct custom "
    "database directory./EPGME_INVALID_FLASH_DEVICE"};
inline constexpr PGME_MESSAGE IPGME_DUMMY_PART{19844, MSG_INFO,
    "Device %1!d! is a dummy bit in JTAG chain./IPGME_DUMMY_PART"};
inline constexpr PGME_MESSAGE EPGME_DATA_SIZE_MISMATCH{209081, MSG_ERROR,
    "The data at device index %1!d! (%3!s!) are larger than the device %2!s! they are "
    "made for (%4!s!)/EPGME_DATA_SIZE_MISMATCH"};
inline constexpr PGME_MESSAGE EPGME_NAND_POF_SIZE_MISMATCH{209082, MSG_ERROR,
    "The attached Programmer Object File, ending at byte address 0x%1!08X!, is larger than the "
    "NAND Flash device, NAND_%2!d!Mb (%3!d! bytes), at device %4!d!/EPGME_NAND_POF_SIZE_MISMATCH"};
inline constexpr PGME_MESSAGE EPGME_NAND_DATA_IN_RESERVED_AREA{209083, MSG_ERROR,
    "The attached Programmer Object File holds data at byte addresses 0x%1!08X! to 0x%2!08X!, "
    "inside the reserved block area of the NAND Flash device at device %3!d!, which starts at "
    "0x%4!08X!. The reserved block area is never programmed from a "
    "file./EPGME_NAND_DATA_IN_RESERVED_AREA"};
inline constexpr PGME_MESSAGE EPGME_UNSUPPORTED_FLASH_SIZE_DETECTION{209084, MSG_ERROR,
    "Flash size detection does not support the flash device %1!s! attached to device "
    "%2!d!/EPGME_UNSUPPORTED_FLASH_SIZE_DETECTION"};
inline constexpr PGME_MESSAGE OPGME_SFL_CANT_PROGRAM_UNKNOWN_DEVICE_CHAIN{209076, MSG_PROMPT,
    "Operation on ASP configuration devices fails because the JTAG chain contains unknown "
    "device./OPGME_SFL_CANT_PROGRAM_UNKNOWN_DEVICE_CHAIN"};

// CPLD, configuration-device and flash-FPGA algorithms
inline constexpr PGME_MESSAGE EPGME_HALDEN_OSKIN_ERROR{11504, MSG_ERROR,
    "Device %1!d! is detected as KRN device instead of ZEB II/ZEB V./EPGME_HALDEN_OSKIN_ERROR"};
inline constexpr PGME_MESSAGE EPGME_DEVICE_DHUB_ERROR{11708, MSG_ERROR,
    "Can't recognize DHUB node for device %1!d!/EPGME_DEVICE_DHUB_ERROR"};
inline constexpr PGME_MESSAGE WPGME_USERMODE_BACKGROUND_PROG{16328, MSG_WARNING,
    "The real-time ISP option for Zeb 10 is selected. Ensure all Zeb 10 devices being "
    "programmed are in user mode when requesting this programming "
    "option/WPGME_USERMODE_BACKGROUND_PROG"};
inline constexpr PGME_MESSAGE WPGME_WARN_JTAG_SECURE_MODE_ENABLED{22050, MSG_WARNING,
    "Operation failed on device %1!d!. If JTAG secure mode is enabled, retry with JTAG secure "
    "mode disabled./WPGME_WARN_JTAG_SECURE_MODE_ENABLED"};

// Partial reconfiguration and key programming
inline constexpr PGME_MESSAGE IPGME_PARTIAL_RECONFIG_STARTED{12898, MSG_INFO,
    "Performing Partial Reconfiguration at device index %1!d!/IPGME_PARTIAL_RECONFIG_STARTED"};
inline constexpr PGME_MESSAGE IPGME_PR_MESSAGE{12895, MSG_INFO,
    "Partial Reconfiguration status: %1!s!/IPGME_PR_MESSAGE"};
inline constexpr PGME_MESSAGE EPGME_PR_ERROR_MESSAGE{12897, MSG_ERROR,
    "Partial Reconfiguration status: %1!s!/EPGME_PR_ERROR_MESSAGE"};
inline constexpr PGME_MESSAGE EPGME_PR_IP_NOT_IN_CHAIN{12896, MSG_ERROR,
    "Partial Reconfiguration status: Cannot recognize Partial Reconfiguration IP in the "
    "device chain./EPGME_PR_IP_NOT_IN_CHAIN"};
inline constexpr PGME_MESSAGE EPGME_PR_ACCESS_TIMEOUT{12872, MSG_ERROR,
    "Partial Reconfiguration status: Cannot access the Partial Reconfiguration IP in JTAG "
    "debug mode./EPGME_PR_ACCESS_TIMEOUT"};
inline constexpr PGME_MESSAGE IPGME_PERFORMING_KEY_SECURE_PROGRAM_ON_DEVICE{209071, MSG_INFO,
    "Programming the %1!s! device at position %2!d! for exclusive-secure bitstream "
    "configuration/IPGME_PERFORMING_KEY_SECURE_PROGRAM_ON_DEVICE"};
inline constexpr PGME_MESSAGE WPGME_SKIP_SECURED_FUSE_PROGRAM{18839, MSG_WARNING,
    "The Tamper Protection Mode fuse has been programmed. Skipping programming of this fuse "
    "for device %1!d!./WPGME_SKIP_SECURED_FUSE_PROGRAM"};

// SDM algorithm and key-provisioning plug-in
inline constexpr PGME_MESSAGE IPGME_REMOVE_DEVICE_FROM_CHAIN_AFTER_CONFIGURATION{20103, MSG_INFO,
    "Removed %1!s! from device index %2!d! after "
    "reconfiguration./IPGME_REMOVE_DEVICE_FROM_CHAIN_AFTER_CONFIGURATION"};
inline constexpr PGME_MESSAGE IPGME_INSERT_DEVICE_TO_CHAIN_AFTER_CONFIGURATION{20104, MSG_INFO,
    "Added %1!s! at device index %2!d! after configuration "
    "succeeded./IPGME_INSERT_DEVICE_TO_CHAIN_AFTER_CONFIGURATION"};
inline constexpr PGME_MESSAGE EPGME_CORRUPTED_FILE{21837, MSG_ERROR,
    "File %1!s! is corrupted./EPGME_CORRUPTED_FILE"};
inline constexpr PGME_MESSAGE EPGME_INVALID_INPUT_FILE{22502, MSG_ERROR,
    "Invalid %1!s! input file '%2!s!'. %3!s!/EPGME_INVALID_INPUT_FILE"};
inline constexpr PGME_MESSAGE EPGME_INVALID_CHIP_SELECT_PARAM{24059, MSG_ERROR,
    "\"qspi_cs\" option is not supported for multiple flash virtual "
    "devices./EPGME_INVALID_CHIP_SELECT_PARAM"};
inline constexpr PGME_MESSAGE EPGME_INVALID_INPUT_FLASH_EXAMINE{23956, MSG_ERROR,
    "Examine operation is not supported for flash %1!s!. If multiple flashes are connected, "
    "only single flash can be examined at a time./EPGME_INVALID_INPUT_FLASH_EXAMINE"};
inline constexpr PGME_MESSAGE EPGME_INVALID_OPERATION_CLAMP{24208, MSG_ERROR,
    "ISP clamp is not supported. Ensure the program operation is "
    "selected./EPGME_INVALID_OPERATION_CLAMP"};
inline constexpr PGME_MESSAGE IPGME_PMF_DIAGNOSTIC_STATUS{24366, MSG_INFO,
    "Power Management Firmware (PMF) diagnostic status: %1!s!/IPGME_PMF_DIAGNOSTIC_STATUS"};
inline constexpr PGME_MESSAGE IPGME_PLUGIN_MSG_INFO{20511, MSG_INFO, "%1!s!: %2!s!/IPGME_PLUGIN_MSG_INFO"};
inline constexpr PGME_MESSAGE WPGME_PLUGIN_MSG_WARNING{20512, MSG_WARNING,
    "%1!s!: %2!s!/WPGME_PLUGIN_MSG_WARNING"};
inline constexpr PGME_MESSAGE EPGME_PLUGIN_MSG_ERROR{20513, MSG_ERROR, "%1!s!: %2!s!/EPGME_PLUGIN_MSG_ERROR"};
inline constexpr PGME_MESSAGE EPGME_PLUGIN_NOT_LOADABLE{20514, MSG_ERROR,
    "Cannot load %1!s! plugin object. The specific plugin object is not "
    "loadable./EPGME_PLUGIN_NOT_LOADABLE"};
inline constexpr PGME_MESSAGE EPGME_FAIL_TO_LOCATE_FILE{20515, MSG_ERROR,
    "Cannot find %1!s!. Make sure the file is located at the expected "
    "location./EPGME_FAIL_TO_LOCATE_FILE"};
inline constexpr PGME_MESSAGE EPGME_PLUGIN_FUNC_NOT_FOUND{20516, MSG_ERROR,
    "Cannot find %1!s! function in %2!s! plugin object./EPGME_PLUGIN_FUNC_NOT_FOUND"};

} // namespace pgme_msg
