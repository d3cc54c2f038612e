/*
 * Checks the programmer's messages against two hand-written tables: one for messages built by a
 * creator function, the other for messages built in place from a catalogue entry. The tests walk
 * these tables, build each message and compare its number, kind and identifier, and its text where
 * the row gives one, with the row. Further tests cover suppression, placeholders filled out of
 * order, and delivery to the user. Suppression is state of the default message index, which
 * outlives a single test, so the fixture clears it after each of its tests. The last test joins
 * both tables to compare them with the registered kinds and to find catalogue entries that have no
 * row.
 */
#include "pgm/pgme/pgme_messages.h"

#include "support/message_recorder.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// One creator call with fixed arguments and the message it must give. A creator may have several
// rows, as new_ipgme_performing_verify does for an empty and a filled prefix; those rows then
// share number and identifier and differ in text only.
struct CREATOR_CASE
{
    // Held as a call, not as a finished message, because the moment of building matters: the
    // suppression test changes the message index first and builds afterwards. Each call is
    // expected to give a new message that the caller owns, so the tests put the result into a
    // unique_ptr at once.
    std::function<MSG_POST*()> create;
    // Besides being compared, the kind decides what the other tests expect: whether suppression
    // may null the message, whether it is posted there, and whether its number has to be
    // registered.
    MSG_POST_TYPE kind;
    // Also the key under which the message is suppressed and under which its registered kind is
    // looked up.
    unsigned id;
    // The bare name, without the slash that parts it from the text in a catalogue literal. It
    // labels failures as well.
    const char* identifier;
    // The finished text, with the arguments of `create` already in their places.
    const char* text;
};

// The table sits in a function so that it is built on the first call, when a test asks for it, and
// then shared by the tests that walk it. The reference stays good until the program ends.
const std::vector<CREATOR_CASE>& creator_cases()
{
    // The arguments are picked to show in the text. Note who supplies a hexadecimal prefix: the
    // JTAG ID row passes "020F30DD" and the message adds the 0x, while the silicon ID row passes
    // "0x12" and the message adds nothing. Swapping the two habits would give a doubled or a lost
    // prefix.
    static const std::vector<CREATOR_CASE> cases = {
        {[] { return new_epgme_backwards_check_error(); }, MSG_ERROR, 209045, "EPGME_BACKWARDS_CHECK_ERROR",
         "Orientation of device in socket is backwards"},
        {[] { return new_epgme_cant_recognize_flash_device(2); }, MSG_ERROR, 18591,
         "EPGME_CANT_RECOGNIZE_FLASH_DEVICE",
         "Cannot recognize the flash device attached to device 2. The flash device is not supported by the "
         "Vokra Pellwin software."},
        {[] { return new_epgme_chain_in_use(); }, MSG_ERROR, 209035, "EPGME_CHAIN_IN_USE", "Device chain in use"},
        {[] { return new_epgme_configuration_failed(); }, MSG_ERROR, 209008, "EPGME_CONFIGURATION_FAILED",
         "Configuration failed"},
        {[] { return new_ipgme_configuration_succeeded(3); }, MSG_INFO, 209007, "IPGME_CONFIGURATION_SUCCEEDED",
         "Configuration succeeded -- 3 device(s) configured"},
        {[] { return new_epgme_corrupted_file("a/b.sof"); }, MSG_ERROR, 21837, "EPGME_CORRUPTED_FILE",
         "File a/b.sof is corrupted."},
        {[] { return new_epgme_device_blank_check_error(4); }, MSG_ERROR, 209026,
         "EPGME_DEVICE_BLANK_CHECK_ERROR", "Blank-Check failed on device 4"},
        {[] { return new_epgme_device_is_not_supp(); }, MSG_ERROR, 24306, "EPGME_DEVICE_IS_NOT_SUPP",
         "The selected device is not supported in the selected programming mode or for the requested "
         "operation. Select a device that supports the selected operation or select an operation the device "
         "supports."},
        {[] { return new_epgme_device_siid_error(1); }, MSG_ERROR, 209025, "EPGME_DEVICE_SIID_ERROR",
         "Can't recognize silicon ID for device 1. A device's silicon ID is different from its JTAG ID. Verify "
         "that all cables are securely connected, select a different device, or check the power on the target "
         "system. Make sure the device pins are connected and configured correctly."},
        {[] { return new_epgme_device_verify_error(2); }, MSG_ERROR, 209027, "EPGME_DEVICE_VERIFY_ERROR",
         "Verification failed for device number 2"},
        {[] { return new_ipgme_display_idcode(1, "020F30DD"); }, MSG_INFO, 209017, "IPGME_DISPLAY_IDCODE",
         "Device 1 contains JTAG ID code 0x020F30DD"},
        {[] { return new_ipgme_display_siid(2, "0x12"); }, MSG_INFO, 209018, "IPGME_DISPLAY_SIID",
         "Device 2 silicon ID is 0x12"},
        {[] { return new_wpgme_enforce_fullchip_operation(5); }, MSG_WARNING, 16139,
         "WPGME_ENFORCE_FULLCHIP_OPERATION", "Perform full chip erase and program at device index 5"},
        {[] { return new_ipgme_engine_info("100% done"); }, MSG_INFO, 19845, "IPGME_ENGINE_INFO", "100% done"},
        {[] { return new_epgme_invalid_operation_clamp(); }, MSG_ERROR, 24208, "EPGME_INVALID_OPERATION_CLAMP",
         "ISP clamp is not supported. Ensure the program operation is selected."},
        {[] { return new_ipgme_jbi_dummy_message("x/y"); }, MSG_INFO, 209006, "IPGME_JBI_DUMMY_MESSAGE", "x/y"},
        {[] { return new_ipgme_jbi_message("erasing"); }, MSG_INFO, 209005, "IPGME_JBI_MESSAGE",
         "Programming status: erasing"},
        {[] { return new_ipgme_operation_cancelled(); }, MSG_INFO, 209028, "IPGME_OPERATION_CANCELLED",
         "Operation canceled"},
        {[] { return new_epgme_operation_failed(); }, MSG_ERROR, 209012, "EPGME_OPERATION_FAILED",
         "Operation failed"},
        {[] { return new_ipgme_operation_succeeded(); }, MSG_INFO, 209011, "IPGME_OPERATION_SUCCEEDED",
         "Successfully performed operation(s)"},
        {[] { return new_ipgme_performing_blank_check(); }, MSG_INFO, 209019, "IPGME_PERFORMING_BLANK_CHECK",
         "Blank-checking device(s)"},
        {[] { return new_ipgme_performing_blank_check_on_device(3); }, MSG_INFO, 209020,
         "IPGME_PERFORMING_BLANK_CHECK_ON_DEVICE", "Blank-checking device 3"},
        {[] { return new_ipgme_performing_erase("KRNS"); }, MSG_INFO, 209044, "IPGME_PERFORMING_ERASE",
         "Erasing KRNS configuration device(s)"},
        {[] { return new_ipgme_performing_erase_on_device(1); }, MSG_INFO, 209043,
         "IPGME_PERFORMING_ERASE_ON_DEVICE", "Erasing device 1"},
        {[] { return new_ipgme_performing_examine(); }, MSG_INFO, 209038, "IPGME_PERFORMING_EXAMINE",
         "Examining devices"},
        {[] { return new_ipgme_performing_examine_on_device(2); }, MSG_INFO, 209039,
         "IPGME_PERFORMING_EXAMINE_ON_DEVICE", "Examining device 2"},
        {[] { return new_ipgme_performing_program(); }, MSG_INFO, 209023, "IPGME_PERFORMING_PROGRAM",
         "Programming device(s)"},
        {[] { return new_ipgme_performing_program_on_device(6); }, MSG_INFO, 209024,
         "IPGME_PERFORMING_PROGRAM_ON_DEVICE", "Programming device 6"},
        // The prefix sits right before "verification": empty gives one blank, a prefix brings its own.
        {[] { return new_ipgme_performing_verify(""); }, MSG_INFO, 209021, "IPGME_PERFORMING_VERIFY",
         "Performing verification on device(s)"},
        {[] { return new_ipgme_performing_verify("high-margin "); }, MSG_INFO, 209021, "IPGME_PERFORMING_VERIFY",
         "Performing high-margin verification on device(s)"},
        {[] { return new_ipgme_performing_verify_on_device("low-margin ", 2); }, MSG_INFO, 209022,
         "IPGME_PERFORMING_VERIFY_ON_DEVICE", "Performing low-margin verification on device 2"},
        // The second argument appears twice.
        {[] { return new_wpgme_pgme_spi_special_support(128, 64, 1); }, MSG_WARNING, 209074,
         "WPGME_PGME_SPI_SPECIAL_SUPPORT",
         "The attached JTAG Indirect Configuration File (.jic) or Programming Object File (.pof), 128Mb, is "
         "larger than the Serial Flash device, 64Mb at device 1 -- Only the first 64Mb JTAG Indirect "
         "Configuration File or Programming Object File data will be programmed to the device"},
        {[] { return new_ipgme_pr_message("done"); }, MSG_INFO, 12895, "IPGME_PR_MESSAGE",
         "Partial Reconfiguration status: done"},
        // A slash inside the text stays in the text.
        {[] { return new_epgme_sector_protect_error(); }, MSG_ERROR, 209077, "EPGME_SECTOR_PROTECT_ERROR",
         "Can't erase or program protected sectors in the KRNS/KRNQ device"},
        {[] { return new_opgme_sfl_cant_program_unknown_device_chain(); }, MSG_PROMPT, 209076,
         "OPGME_SFL_CANT_PROGRAM_UNKNOWN_DEVICE_CHAIN",
         "Operation on ASP configuration devices fails because the JTAG chain contains unknown device."},
        {[] { return new_epgme_sfl_granted_failed(2); }, MSG_ERROR, 209075, "EPGME_SFL_GRANTED_FAILED",
         "Serial Flash Loader Active Serial Memory Interface on device 2 is not granted ."},
        {[] { return new_epgme_sfl_not_found(3); }, MSG_ERROR, 209062, "EPGME_SFL_NOT_FOUND",
         "Flash Loader IP not loaded on device 3"},
        {[] { return new_epgme_sfl_version_inconsistence(); }, MSG_ERROR, 209072,
         "EPGME_SFL_VERSION_INCONSISTENCE", "SFL IP version loaded in the device chain is not consistent."},
        {[] { return new_epgme_unexpected_error(87); }, MSG_ERROR, 209053, "EPGME_UNEXPECTED_ERROR",
         "Unexpected error in JTAG server -- error code 87"},
        {[] { return new_epgme_unknown_hardware(); }, MSG_ERROR, 209036, "EPGME_UNKNOWN_HARDWARE",
         "Unknown hardware detected"},
        {[] { return new_epgme_unsupported_adapter(); }, MSG_ERROR, 209047, "EPGME_UNSUPPORTED_ADAPTER",
         "Adapter not recognized"},
    };
    return cases;
}

// Records what reaches the user and leaves the message index as it found it.
class PgmeMessages : public ::testing::Test
{
protected:
    // GoogleTest runs this even when a fatal assertion has left the test body early, so a failed
    // test can't leave numbers suppressed. Without it, a later test in the same process would get
    // nulled information and warning messages, and its text and number checks would fail.
    void TearDown() override { MSG_INDEX::get_default_index().clear_suppressed(); }

    // GoogleTest makes a new fixture object for each test, so each test has a recorder of its own.
    // It must stay declared before m_posted: members are initialised in the order of their
    // declaration, and the reference below binds to this object's records.
    PGMTEST_MESSAGE_RECORDER m_recorder;
    // A reference, not a copy, so messages posted during the test body show up here.
    std::vector<MSG_RECORD>& m_posted = m_recorder.records;
};

// Needs an index without suppressed numbers, since a suppressed information or warning message
// would come back null, with number 0 and an empty text.
TEST_F(PgmeMessages, EveryCreatorBuildsItsCatalogueMessage)
{
    for (const CREATOR_CASE& c : creator_cases()) {
        // The unique_ptr frees the message at the end of each turn, whether or not the checks
        // below hold.
        std::unique_ptr<MSG_POST> message(c.create());
        // The loop runs the same checks for each row, so without this trace a failure would not
        // tell which message it is about.
        SCOPED_TRACE(c.identifier);
        EXPECT_EQ(message->get_type(), c.kind);
        // Checked beside the kind because a nulled message still reports its kind: the check of
        // get_type alone would not notice one.
        EXPECT_FALSE(message->is_null());
        EXPECT_EQ(message->get_id(), c.id);
        EXPECT_EQ(message->get_identifier(), c.identifier);
        // Compares the whole text, so a changed blank or full stop fails too. "Serial Flash Loader
        // Active Serial Memory Interface on device 2 is not granted ." has to keep the blank
        // before its full stop.
        EXPECT_EQ(message->get_text(), c.text);
    }
}

// Suppresses the number of each row, whatever its kind, and then looks at which messages give way.
// Two things are checked: the state of the built message, and what arrives at the recorder when it
// is posted.
TEST_F(PgmeMessages, SuppressionNullsInformationAndWarningsButNeverErrorsOrPrompts)
{
    // A loop of its own, finished before any message is built, because the null state is looked at
    // right after building. Number 209021 has two rows and is simply set twice.
    for (const CREATOR_CASE& c : creator_cases())
        MSG_INDEX::get_default_index().set_suppressed(c.id, true);
    for (const CREATOR_CASE& c : creator_cases()) {
        std::unique_ptr<MSG_POST> message(c.create());
        SCOPED_TRACE(c.identifier);
        // The expectation comes from the row's kind, not from the message, so a message built with
        // the wrong kind can't adjust its own test.
        const bool suppressible = c.kind == MSG_INFO || c.kind == MSG_WARNING;
        // Compares in both directions: an information message that stays alive fails, and so does
        // an error that is nulled. For IPGME_ENGINE_INFO is_null must be true, for
        // EPGME_CHAIN_IN_USE false.
        EXPECT_EQ(message->is_null(), suppressible);
        // Nulling takes away number and text but not the kind, so code that asks for the kind
        // still gets the one it would have had.
        EXPECT_EQ(message->get_type(), c.kind);
        if (suppressible) {
            // A nulled message carries number 0 in place of its own: a suppressed
            // IPGME_ENGINE_INFO reports 0, not 19845.
            EXPECT_EQ(message->get_id(), 0u);
            EXPECT_EQ(message->get_text(), "");
        }
        // Null messages are posted as well, on purpose, to show that posting one delivers nothing.
        // Prompts are only built and checked above; one that reached the recorder would fail the
        // loop below, which accepts errors alone.
        if (c.kind != MSG_PROMPT)
            message->post();
    }
    // Only the errors reached the user.
    for (const MSG_RECORD& record : m_posted)
        EXPECT_EQ(record.type, MSG_ERROR) << record.identifier;
    // Without this check the loop above would pass on an empty list, and a run in which not even
    // the errors got through would look like a success.
    EXPECT_FALSE(m_posted.empty());
}

// The messages that have no creator: the operation that posts one builds it in place from its
// catalogue entry. Texts are kept byte for byte, with their doubled blanks and missing full stops.
struct IN_PLACE_CASE
{
    // Points at the catalogue entry under test and does not own it. The fields below are written
    // out by hand instead of being read from the entry, so a change in the catalogue shows up as a
    // difference.
    const PGME_MESSAGE* message;
    const char* identifier;
    unsigned id;
    MSG_POST_TYPE kind;
    const char* text; // null: checked on its own (below, or where the message is posted)
};

// Gives the first two fields of a row from one name: IN_PLACE(EPGME_NET_DOWN) becomes
// &pgme_msg::EPGME_NET_DOWN, "EPGME_NET_DOWN". The entry and its expected identifier can't drift
// apart, and a name the catalogue lacks does not compile. The names are therefore spelled as the
// catalogue spells them.
#define IN_PLACE(name) &pgme_msg::name, #name

// Works like creator_cases(): built on the first call and shared from then on. A message that gets
// a new catalogue entry needs a row in one of the two tables, or the registration test fails.
const std::vector<IN_PLACE_CASE>& in_place_cases()
{
    // The texts here still hold their placeholders, unlike those of the creators. In %2!d! the 2
    // is the number of the argument and the d its format, so the numbers need not rise through the
    // text: EPGME_UNSUPPORTED_COMPATIBILTY_MODE names %2 before %1.
    static const std::vector<IN_PLACE_CASE> cases = {
        {IN_PLACE(IPGME_PROG_START_TIME), 209060, MSG_INFO, "Started Programmer operation at %1!s!"},
        {IN_PLACE(IPGME_PROG_END_TIME), 209061, MSG_INFO, "Ended Programmer operation at %1!s!"},
        {IN_PLACE(EPGME_HARDWARE_UNAVAILABLE), 209030, MSG_ERROR, "Can't access programming hardware %1!s!"},
        {IN_PLACE(EPGME_MULTIPLE_CHAINS), 209055, MSG_ERROR, "Multiple files specified in Programmer"},
        {IN_PLACE(EPGME_UNSUPPORTED_COMPATIBILTY_MODE), 209054, MSG_ERROR,
         "Can't program %2!s! device with %1!s! Programmer Object File in current version of the Pellwin software"},
        {IN_PLACE(EPGME_TRACEWELL_OPEN_PROGRAMMER_FAILURE), 209029, MSG_ERROR,
         "Can't invoke Programmer to configure device"},
        {IN_PLACE(IPGME_HARDWARE_FREQUENCY_AUTO_ADJUSTED), 20419, MSG_INFO,
         "Hardware frequency is auto-adjusted to %1!s!"},
        {IN_PLACE(EPGME_KORRINII_EOL), 24415, MSG_ERROR,
         "Korrin II is end-of-life. The operation you are trying to perform is no longer supported."},
        {IN_PLACE(EPGME_OPERATION_FAILED_FOR_DEVICE), 209048, MSG_ERROR, "%1!s! failure on device number %2!d!"},
        {IN_PLACE(EPGME_NOT_RESPONDING), 209052, MSG_ERROR, "Device not responding"},
        {IN_PLACE(EPGME_DEVICE_IN_USE), 209042, MSG_ERROR, "Application %1!s! is using the target device"},
        {IN_PLACE(EPGME_NET_DOWN), 209034, MSG_ERROR, "Can't find JTAG Server"},
        {IN_PLACE(IPGME_SERVER_ERROR), 209033, MSG_INFO, "JTAG Server not running"},
        {IN_PLACE(EPGME_OUT_OF_MEMORY), 209032, MSG_ERROR, "JTAG Server out of memory"},
        {IN_PLACE(EPGME_PORT_IN_USE), 209041, MSG_ERROR, "Selected port is busy"},
        {IN_PLACE(EPGME_SERVER_HARDWARE_UNAVAILABLE), 209037, MSG_ERROR,
         "JTAG Server can't access selected programming hardware"},
        {IN_PLACE(EPGME_BAD_JTAG_CHAIN), 209040, MSG_ERROR, "Can't access JTAG chain"},
        {IN_PLACE(EPGME_HARDWARE_IS_DISABLED), 11098, MSG_ERROR,
         "Selected on-board programming hardware is disabled"},
        {IN_PLACE(EPGME_CHAIN_LENGTH_MISMATCH), 209031, MSG_ERROR,
         "Device chain in Chain Description File does not match physical device chain -- expected %1!d! device(s) but "
         "found %2!d! device(s)."},
        {IN_PLACE(EPGME_UNKNOWN_JTAG_IR_LENGTH), 209066, MSG_ERROR,
         "The instruction register length for the %1!s! device at position %2!d! in the JTAG chain is unknown"},
        {IN_PLACE(EPGME_UNABLE_TO_DEFINE_NO_IDCODE_DEVICE), 209065, MSG_ERROR,
         "The %1!s! device at position %2!d! with instruction register length = %3!d! in the JTAG chain couldn't be "
         "automatically defined"},
        {IN_PLACE(EPGME_DEVICE_IDCODE_ERROR), 209015, MSG_ERROR,
         "Can't configure device. Expected JTAG ID code 0x%2!s! for device %1!d!, but found JTAG ID code 0x%3!s!. Make "
         "sure the location of the target device on the circuit board matches the device's location in the device chain "
         "in the Chain Description File (.cdf)."},
        {IN_PLACE(EPGME_PASSIVESERIAL_NODATASENT), 209009, MSG_ERROR, "Unable to reset device before configuration"},
        {IN_PLACE(EPGME_PASSIVESERIAL_FAILED), 209010, MSG_ERROR,
         "Device did not accept configuration data (after %1!d! bits sent)"},
        {IN_PLACE(EPGME_CONDONE_ERROR), 209013, MSG_ERROR, "CONF_DONE pin failed to go high"},
        {IN_PLACE(EPGME_PASSIVESERIAL_FAILED_INDEX), 209056, MSG_ERROR,
         "Device number %1!d! failed to configure in passive serial chain"},
        {IN_PLACE(IPGME_JTAG_CONFIG_STARTED), 209016, MSG_INFO, "Configuring device index %1!d!"},
        {IN_PLACE(EPGME_DEVICE_CONDONE_ERROR), 209014, MSG_ERROR, nullptr},
        {IN_PLACE(EPGME_PGME_SRAM_DEVICE_TOO_LARGE), 209073, MSG_ERROR,
         "The firmware of the connected EthernetZapline download cable does not support configuration of the %1!s! "
         "device at position %2!d!.  Upgrade the EthernetZapline firmware to the latest available version to configure "
         "this device."},
        {IN_PLACE(EPGME_JAM_DEVICE_VERIFY_ERROR), 209000, MSG_ERROR, "Can't verify device"},
        {IN_PLACE(EPGME_JAM_DEVICE_IDCODE_ERROR), 209001, MSG_ERROR,
         "JTAG ID code specified in JEDEC STAPL Format File does not match any valid JTAG ID codes for device. Verify "
         "that the target device's location on the circuit board matches the device's location in the device chain."},
        {IN_PLACE(EPGME_JAM_DEVICE_BLANK_CHECK_ERROR), 209002, MSG_ERROR, "Blank-Check failed on device"},
        {IN_PLACE(EPGME_PROCESSING_ERROR), 209004, MSG_ERROR, "Programming error: %1!s!"},
        {IN_PLACE(EPGME_WRONG_ADAPTER_ERROR), 209046, MSG_ERROR, "Current adapter cannot be used with device %1!s!"},
        {IN_PLACE(EPGME_SOCKET_EMPTY), 209050, MSG_ERROR, "Socket must contain device"},
        {IN_PLACE(EPGME_MULTIPLE_DEVICES), 209051, MSG_ERROR, "Multiple devices in adapter"},
        {IN_PLACE(EPGME_FAILED_CONTINUITY), 209058, MSG_ERROR, "Device has pin continuity failure"},
        {IN_PLACE(EPGME_MUTLIPLE_EXAMINE), 209057, MSG_ERROR,
         "Can't examine more than one device in Chain Description File"},
        {IN_PLACE(EPGME_FLASH_ACCESS_TIME_OUT), 209064, MSG_ERROR, "Failed to get access to the flash interface"},
        {IN_PLACE(EPGME_CFI_IP_SIZE_MISMATCH), 209067, MSG_ERROR,
         "The attached CFI Flash device, CFI_%1!d!Mb, is larger than the size selected in the PFL IP, CFI_%2!d!Mb."},
        {IN_PLACE(EPGME_CFI_POF_SIZE_MISMATCH), 209068, MSG_ERROR,
         "The attached Programmer Object File, CFI_%1!d!Mb, is larger than the CFI Flash device, CFI_%2!d!Mb"},
        {IN_PLACE(EPGME_IP_POF_SIZE_MISMATCH), 209069, MSG_ERROR,
         "The attached Programmer Object File, CFI_%1!d!Mb, is larger than the size selected in the PFL IP, CFI_%2!d!Mb"},
        {IN_PLACE(WPGME_WARN_CFI_IP_SIZE_MISMATCH), 209070, MSG_WARNING,
         "The attached CFI Flash device, CFI_%1!d!Mb, is larger than the size selected in the PFL IP, CFI_%2!d!Mb -- "
         "%3!d!. The higher-order address lines are assumed to be driven low during PFL IP operation."},
        {IN_PLACE(WPGME_WARN_POF_SIZE_IS_SMALLER_THAN_CFI_FLASH_SIZE), 209078, MSG_WARNING,
         "The Programmer Object File assigned to device %3!d! (CFI_%2!d!Mb) is for a smaller capacity device "
         "(CFI_%1!d!Mb)."},
        {IN_PLACE(EPGME_QPFL_POF_SIZE_MISMATCH), 209079, MSG_ERROR,
         "Programmer Object File (%1!d!Mb) is larger than the Quad SPI Flash device QSPI_%2!d!Mb"},
        {IN_PLACE(EPGME_INCOMPATIBLE_SFL_IP), 209080, MSG_ERROR,
         "Can't perform operation on KRNS%1!d! with current SFL IP version for device %2!d!"},
        {IN_PLACE(EPGME_INCONSISTENT_MULTI_SPI_FLASH), 16280, MSG_ERROR,
         "Multiple serial flash devices at index %1!d! do not match. The Programmer supports only identical multiple "
         "serial flash devices. Change your flash devices so that flash devices are exactly the same with the same part "
         "number."},
        {IN_PLACE(EPGME_MISMATCH_SFL_FLASH_SETUP), 16281, MSG_ERROR,
         "Device at index %1!d! only supports 256 Mb and larger serial flash devices. Expected serial flash of %2!d! "
         "%3!d! Mb, but found serial flash devices of %4!d! %5!d! Mb. Ensure that the flash setup for the programming "
         "file and the hardware is identical."},
        {IN_PLACE(EPGME_DOES_NOT_SUPPORT_MULTI_FLASH), 16284, MSG_ERROR,
         "Device at index %1!d! does not support multiple flash devices. Make sure your programming file is generated "
         "for a single flash device."},
        {IN_PLACE(EPGME_INVALID_FLASH_DEVICE), 20647, MSG_ERROR,
         "Cannot recognize the flash device %1!s! that is attached to the device index %2!d!. If this is a "
         "custom-defined flash device, ensure that you have set the correct custom database directory."},
        {IN_PLACE(IPGME_DUMMY_PART), 19844, MSG_INFO, "Device %1!d! is a dummy bit in JTAG chain."},
        {IN_PLACE(EPGME_HALDEN_OSKIN_ERROR), 11504, MSG_ERROR,
         "Device %1!d! is detected as KRN device instead of ZEB II/ZEB V."},
        {IN_PLACE(EPGME_DEVICE_DHUB_ERROR), 11708, MSG_ERROR, "Can't recognize DHUB node for device %1!d!"},
        {IN_PLACE(WPGME_USERMODE_BACKGROUND_PROG), 16328, MSG_WARNING,
         "The real-time ISP option for Zeb 10 is selected. Ensure all Zeb 10 devices being programmed are in user mode "
         "when requesting this programming option"},
        {IN_PLACE(WPGME_WARN_JTAG_SECURE_MODE_ENABLED), 22050, MSG_WARNING,
         "Operation failed on device %1!d!. If JTAG secure mode is enabled, retry with JTAG secure mode disabled."},
        {IN_PLACE(IPGME_PARTIAL_RECONFIG_STARTED), 12898, MSG_INFO,
         "Performing Partial Reconfiguration at device index %1!d!"},
        {IN_PLACE(EPGME_PR_ERROR_MESSAGE), 12897, MSG_ERROR, "Partial Reconfiguration status: %1!s!"},
        {IN_PLACE(EPGME_PR_IP_NOT_IN_CHAIN), 12896, MSG_ERROR,
         "Partial Reconfiguration status: Cannot recognize Partial Reconfiguration IP in the device chain."},
        {IN_PLACE(EPGME_PR_ACCESS_TIMEOUT), 12872, MSG_ERROR,
         "Partial Reconfiguration status: Cannot access the Partial Reconfiguration IP in JTAG debug mode."},
        {IN_PLACE(IPGME_PERFORMING_KEY_SECURE_PROGRAM_ON_DEVICE), 209071, MSG_INFO,
         "Programming the %1!s! device at position %2!d! for exclusive-secure bitstream configuration"},
        {IN_PLACE(WPGME_SKIP_SECURED_FUSE_PROGRAM), 18839, MSG_WARNING,
         "The Tamper Protection Mode fuse has been programmed. Skipping programming of this fuse for device %1!d!."},
        {IN_PLACE(IPGME_REMOVE_DEVICE_FROM_CHAIN_AFTER_CONFIGURATION), 20103, MSG_INFO,
         "Removed %1!s! from device index %2!d! after reconfiguration."},
        {IN_PLACE(IPGME_INSERT_DEVICE_TO_CHAIN_AFTER_CONFIGURATION), 20104, MSG_INFO,
         "Added %1!s! at device index %2!d! after configuration succeeded."},
        {IN_PLACE(EPGME_INVALID_INPUT_FILE), 22502, MSG_ERROR, "Invalid %1!s! input file '%2!s!'. %3!s!"},
        {IN_PLACE(EPGME_INVALID_CHIP_SELECT_PARAM), 24059, MSG_ERROR,
         "\"qspi_cs\" option is not supported for multiple flash virtual devices."},
        {IN_PLACE(EPGME_INVALID_INPUT_FLASH_EXAMINE), 23956, MSG_ERROR,
         "Examine operation is not supported for flash %1!s!. If multiple flashes are connected, only single flash can "
         "be examined at a time."},
        {IN_PLACE(IPGME_PMF_DIAGNOSTIC_STATUS), 24366, MSG_INFO,
         "Power Management Firmware (PMF) diagnostic status: %1!s!"},
        {IN_PLACE(IPGME_PLUGIN_MSG_INFO), 20511, MSG_INFO, "%1!s!: %2!s!"},
        {IN_PLACE(WPGME_PLUGIN_MSG_WARNING), 20512, MSG_WARNING, "%1!s!: %2!s!"},
        {IN_PLACE(EPGME_PLUGIN_MSG_ERROR), 20513, MSG_ERROR, "%1!s!: %2!s!"},
        {IN_PLACE(EPGME_PLUGIN_NOT_LOADABLE), 20514, MSG_ERROR,
         "Cannot load %1!s! plugin object. The specific plugin object is not loadable."},
        {IN_PLACE(EPGME_FAIL_TO_LOCATE_FILE), 20515, MSG_ERROR,
         "Cannot find %1!s!. Make sure the file is located at the expected location."},
        {IN_PLACE(EPGME_PLUGIN_FUNC_NOT_FOUND), 20516, MSG_ERROR,
         "Cannot find %1!s! function in %2!s! plugin object."},
        // Added to the engine after its first catalogue; their texts are checked where they are posted.
        {IN_PLACE(EPGME_DATA_SIZE_MISMATCH), 209081, MSG_ERROR, nullptr},
        {IN_PLACE(EPGME_NAND_POF_SIZE_MISMATCH), 209082, MSG_ERROR, nullptr},
        {IN_PLACE(EPGME_NAND_DATA_IN_RESERVED_AREA), 209083, MSG_ERROR, nullptr},
        {IN_PLACE(EPGME_UNSUPPORTED_FLASH_SIZE_DETECTION), 209084, MSG_ERROR, nullptr},
    };
    return cases;
}
#undef IN_PLACE

// Looks at each entry twice: at the stored fields, and at a message built from it. An entry could
// be right while the building mixes up its parts, for instance by cutting the identifier at the
// wrong slash.
TEST_F(PgmeMessages, EveryInPlaceMessageKeepsItsNumberKindAndText)
{
    for (const IN_PLACE_CASE& c : in_place_cases()) {
        SCOPED_TRACE(c.identifier);
        EXPECT_EQ(c.message->id, c.id);
        EXPECT_EQ(c.message->kind, c.kind);
        // Rows with a null text skip only the comparison of the literal; their number, kind and
        // identifier are checked like those of the other rows.
        if (c.text) {
            // The catalogue keeps text and identifier in one literal with a slash between them, as
            // in "Device not responding/EPGME_NOT_RESPONDING". Starting from a std::string makes +
            // join the parts and == compare characters, not addresses.
            EXPECT_EQ(c.message->literal, std::string(c.text) + "/" + c.identifier);
        }
        // What a run posts carries the same number, kind and identifier.
        std::unique_ptr<MSG_POST> built(pgme_new_message(*c.message));
        // The message was built without arguments, even where its text has placeholders. That is
        // enough here, because only number, kind and identifier are read and none of them depends
        // on the arguments.
        EXPECT_EQ(built->get_id(), c.id);
        EXPECT_EQ(built->get_type(), c.kind);
        EXPECT_EQ(built->get_identifier(), c.identifier);
    }
}

// Arguments are passed in the order of their placeholder numbers, not in the order in which the
// sentence uses them. The cases cover texts that name them out of order, texts in plain order,
// five arguments at once, and none at all.
TEST_F(PgmeMessages, InPlaceMessagesFillPlaceholdersInAnyOrder)
{
    struct CASE
    {
        // Owned by nobody until the loop below takes it over, so nothing that can leave the test
        // belongs between the table and the loop.
        MSG_POST* message;
        const char* text;
    };
    // Traced for the first case: argument 1 is device 2, argument 2 the expected code 020F30DD and
    // argument 3 the found code 020F10DD, while the sentence asks for %2, %1, %3. Filling in
    // reading order would print the 2 as the expected code and 020F30DD as the device.
    const CASE cases[] = {
        // %2 comes before %1 in the text.
        {pgme_new_message(pgme_msg::EPGME_DEVICE_IDCODE_ERROR, 2u, "020F30DD", "020F10DD"),
         "Can't configure device. Expected JTAG ID code 0x020F30DD for device 2, but found JTAG ID code "
         "0x020F10DD. Make sure the location of the target device on the circuit board matches the device's "
         "location in the device chain in the Chain Description File (.cdf)."},
        // %3, %2, %1.
        {pgme_new_message(pgme_msg::WPGME_WARN_POF_SIZE_IS_SMALLER_THAN_CFI_FLASH_SIZE, 64u, 128u, 1u),
         "The Programmer Object File assigned to device 1 (CFI_128Mb) is for a smaller capacity device "
         "(CFI_64Mb)."},
        {pgme_new_message(pgme_msg::EPGME_HALDEN_OSKIN_ERROR, 3u),
         "Device 3 is detected as KRN device instead of ZEB II/ZEB V."},
        {pgme_new_message(pgme_msg::EPGME_PGME_SRAM_DEVICE_TOO_LARGE, "ZX5", 1u),
         "The firmware of the connected EthernetZapline download cable does not support configuration of the "
         "ZX5 device at position 1.  Upgrade the EthernetZapline firmware to the latest available version to "
         "configure this device."},
        {pgme_new_message(pgme_msg::EPGME_INVALID_CHIP_SELECT_PARAM),
         "\"qspi_cs\" option is not supported for multiple flash virtual devices."},
        {pgme_new_message(pgme_msg::EPGME_MISMATCH_SFL_FLASH_SETUP, 1u, 2u, 512u, 1u, 256u),
         "Device at index 1 only supports 256 Mb and larger serial flash devices. Expected serial flash of 2 "
         "512 Mb, but found serial flash devices of 1 256 Mb. Ensure that the flash setup for the programming "
         "file and the hardware is identical."},
    };
    for (const CASE& c : cases) {
        // Takes over the message of this row. The check after it is non-fatal, so a wrong text
        // does not end the loop and the remaining messages are still taken over and freed.
        std::unique_ptr<MSG_POST> message(c.message);
        EXPECT_EQ(message->get_text(), c.text);
    }
}

// Stands in for the text that the table of in-place messages leaves null for this entry. The
// start, the address and the end are checked one by one, and the words between them are left open.
TEST_F(PgmeMessages, ConfDoneErrorPointsAtThePlaceholderSupportAddress)
{
    std::unique_ptr<MSG_POST> message(pgme_new_message(pgme_msg::EPGME_DEVICE_CONDONE_ERROR, 2u));
    const std::string& text = message->get_text();
    // With 0 as its second argument, rfind can match at position 0 only, so this asks whether the
    // text starts with these words. It gives 0 if so and npos otherwise, without searching the
    // rest of the text. The 2 shows that the argument was filled in.
    EXPECT_EQ(text.rfind("CONF_DONE pin failed to go high in device 2. ", 0), 0u);
    EXPECT_NE(text.find("Visit the Knowledge Database at https://support.example.invalid/"), std::string::npos);
    // The blank after the full stop belongs to the message and is part of the check.
    const std::string ending = " and search for this specific error message number. ";
    // Fatal on purpose: the sizes are unsigned, so with a text shorter than the ending the
    // subtraction below would wrap to a huge position and substr would throw.
    ASSERT_GE(text.size(), ending.size());
    EXPECT_EQ(text.substr(text.size() - ending.size()), ending);
    EXPECT_EQ(message->get_identifier(), "EPGME_DEVICE_CONDONE_ERROR");
}

// Posts the same message before and after its number is suppressed. The recorder must hold the
// first post once and nothing of the second.
TEST_F(PgmeMessages, PostHelperDeliversOnceAndRespectsSuppression)
{
    pgme_post_message(pgme_msg::IPGME_PROG_START_TIME, "Sun Dec 13 10:00:00 2026");
    // Must come after the first post, which would otherwise be swallowed as well. Only this number
    // is suppressed, and TearDown lifts it again.
    MSG_INDEX::get_default_index().set_suppressed(pgme_msg::IPGME_PROG_START_TIME.id, true);
    pgme_post_message(pgme_msg::IPGME_PROG_START_TIME, "later");
    // One record rules out a lost first post, a double delivery and a suppressed post that got
    // through. It is fatal because the lines below read element 0, which an empty list does not
    // have.
    ASSERT_EQ(m_posted.size(), 1u);
    EXPECT_EQ(m_posted[0].id, 209060u);
    EXPECT_EQ(m_posted[0].identifier, "IPGME_PROG_START_TIME");
    // The argument "later" of the second post would show here if the wrong one of the two had been
    // delivered.
    EXPECT_EQ(m_posted[0].text, "Started Programmer operation at Sun Dec 13 10:00:00 2026");
}

// Every message listed above is registered with its kind (the prompt is shown without registration),
// and so are the numbers that have no message in the engine; the engine holds no message that the
// lists above do not check.
TEST(PgmeMessageRegistration, LoadRegistersEachMessageWithItsKind)
{
    // Gathers the identifiers of both tables while their registration is checked; the loop over
    // the catalogue at the end looks them up. Rows that share an identifier, like the two of
    // IPGME_PERFORMING_VERIFY, leave one entry in the set.
    std::set<std::string> listed;
    // Checks one number and notes its identifier in `listed`, which it captures by reference. The
    // test builds no message and registers nothing itself: it only reads which kinds are already
    // known.
    auto expect_registered = [&](unsigned id, MSG_POST_TYPE kind, const std::string& identifier) {
        listed.insert(identifier);
        // Has no value until the lookup finds the number, so it may be read only under `found`.
        MSG_POST_TYPE registered;
        const bool found = msg_get_registered_kind(id, &registered);
        // Holds both ways: a missing registration fails for an error, a warning or an information
        // message, and an existing one fails for a prompt.
        // OPGME_SFL_CANT_PROGRAM_UNKNOWN_DEVICE_CHAIN is the row for which the lookup must find
        // nothing.
        EXPECT_EQ(found, kind != MSG_PROMPT) << identifier;
        if (found) {
            EXPECT_EQ(registered, kind) << identifier;
        }
    };
    for (const CREATOR_CASE& c : creator_cases())
        expect_registered(c.id, c.kind, c.identifier);
    for (const IN_PLACE_CASE& c : in_place_cases())
        expect_registered(c.id, c.kind, c.identifier);
    // These numbers have no row in either table, so their expected kinds are stated here. Dropping
    // a registration because no message uses the number would fail the test.
    const std::pair<unsigned, MSG_POST_TYPE> without_message[] = {
        {209003, MSG_ERROR}, {209049, MSG_ERROR}, {11650, MSG_WARNING}, {20527, MSG_ERROR}};
    // The number written as text takes the place of the identifier, so that a failure still names
    // the culprit. It also lands in `listed`, where it matches no identifier of the tables.
    for (const auto& [id, kind] : without_message)
        expect_registered(id, kind, std::to_string(id));

    // The opposite direction of the loops above: they go from the tables to the registrations,
    // this one from the catalogue to the tables. It is what makes an entry without a row fail.
    for (const PGME_MESSAGE* message : pgme_msg::CATALOGUE) {
        const std::string literal = message->literal;
        // Searches from the end because the text may hold slashes itself: "Device %1!d! is
        // detected as KRN device instead of ZEB II/ZEB V./EPGME_HALDEN_OSKIN_ERROR" must give the
        // part after the last one. In a literal without any slash, npos + 1 wraps to 0, so the
        // whole literal is looked up and not found.
        EXPECT_EQ(listed.count(literal.substr(literal.rfind('/') + 1)), 1u) << literal;
    }
}

} // namespace
