/*
 * Checks the generated protobuf classes for the option records, and the name tables by which
 * reports print option values without protobuf. The first group of tests pins the schema's shape,
 * enum numbers and names, defaults, required fields and the treatment of unknown numbers. The
 * second compares each table with the schema's own descriptors, so a table that differs from the
 * schema in number, name or order fails here.
 */
#include "options.pb.h"
#include "pgmtcl_option_enum_names.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <span>
#include <string>

namespace {

// Counts the messages and enums under message, checking that each is named under "PB.OPTIONS.",
// so that the generated code names it OPTIONS_<path>.
int count_nested(const google::protobuf::Descriptor* message, int& enums)
{
    // Works down the tree by recursion. The message itself counts as one, so a message with two
    // childless ones inside gives 3. Enums are only added to the caller's total, which therefore
    // has to start at zero.
    for (int i = 0; i < message->enum_type_count(); ++i)
        EXPECT_EQ(message->enum_type(i)->full_name().rfind("PB.OPTIONS.", 0), 0u) << message->enum_type(i)->full_name();
    enums += message->enum_type_count();
    int messages = 1;
    for (int i = 0; i < message->nested_type_count(); ++i) {
        EXPECT_EQ(message->nested_type(i)->full_name().rfind("PB.OPTIONS.", 0), 0u) << message->nested_type(i)->full_name();
        messages += count_nested(message->nested_type(i), enums);
    }
    return messages;
}

TEST(OptionRecords, EveryMessageAndEnumIsNestedInOptions)
{
    // One top-level message and no top-level enum mean that everything else in the file must lie
    // inside OPTIONS, where count_nested finds it. The 17 messages include OPTIONS itself.
    const google::protobuf::FileDescriptor* file = PB::OPTIONS::descriptor()->file();
    EXPECT_EQ(file->package(), "PB");
    ASSERT_EQ(file->message_type_count(), 1);
    EXPECT_EQ(file->enum_type_count(), 0);
    // The option records' schema: 17 messages and 28 enums in all, every one inside OPTIONS.
    int enums = 0;
    EXPECT_EQ(count_nested(file->message_type(0), enums), 17);
    EXPECT_EQ(enums, 28);
}

TEST(OptionRecords, SlaveDeviceTypeValidity)
{
    for (int valid : {0, 1, 3, 6, 7, 12, 18, 255})
        EXPECT_TRUE(PB::OPTIONS_POWER_MANAGEMENT_SLAVE_DEVICE_TYPE_IsValid(valid)) << valid;
    // The numbers have gaps, so a plain range check would not do. 256 and -1 also catch a value
    // cut to one byte, which would turn them into 0 and 255, both valid.
    for (int invalid : {2, 4, 5, 19, 254, 256, -1, INT_MIN})
        EXPECT_FALSE(PB::OPTIONS_POWER_MANAGEMENT_SLAVE_DEVICE_TYPE_IsValid(invalid)) << invalid;
}

TEST(OptionRecords, EnumNamesThatReportsPrint)
{
    // The lambdas give enumerations of different types one signature that takes an int, so a
    // single table can hold them. A number without a name, such as 2 for the slave device type or
    // 4 for the fuse value, gives an empty string, not an error.
    const struct
    {
        std::function<std::string(int)> name;
        int number;
        const char* expected;
    } rows[] = {
        {[](int v) { return PB::OPTIONS_POWER_MANAGEMENT_SLAVE_DEVICE_TYPE_Name(v); }, 3, "PMR_A"},
        {[](int v) { return PB::OPTIONS_POWER_MANAGEMENT_SLAVE_DEVICE_TYPE_Name(v); }, 255, "OTHER"},
        {[](int v) { return PB::OPTIONS_POWER_MANAGEMENT_SLAVE_DEVICE_TYPE_Name(v); }, 16, "PXE1410CDM_G005"},
        {[](int v) { return PB::OPTIONS_POWER_MANAGEMENT_SLAVE_DEVICE_TYPE_Name(v); }, 2, ""},
        {[](int v) { return PB::OPTIONS_FUSE_ENUM_VALUE_Name(v); }, 2, "ON_STICKY"},
        {[](int v) { return PB::OPTIONS_FUSE_ENUM_VALUE_Name(v); }, 4, ""},
        {[](int v) { return PB::OPTIONS_SDM_KEY_SELECT_Name(v); }, 4, "UDSVOKRAPUFWRAP"},
        {[](int v) { return PB::OPTIONS_ANTI_TAMPER_RESPONSE_LEVEL_Name(v); }, 6, "INVALID"},
        {[](int v) { return PB::OPTIONS_HPS_CONFIG_ORDER_Name(v); }, 2, "HPS_BY_FPGA"},
        {[](int v) { return PB::OPTIONS_HPS_HPS_DAP_Name(v); }, 1, "USE_SDM_PINS"},
        {[](int v) { return PB::OPTIONS_POWER_MANAGEMENT_BUS_SPEED_Name(v); }, 1, "speed_400_KHz"},
        {[](int v) { return PB::OPTIONS_POWER_MANAGEMENT_MODE_Name(v); }, 2, "PWM_MASTER"},
        {[](int v) { return PB::OPTIONS_POWER_MANAGEMENT_VID_MODE_Name(v); }, 2, "DISABLE_ON_VID_PART"},
        {[](int v) { return PB::OPTIONS_POWER_MANAGEMENT_VOLTAGE_UNIT_Name(v); }, 1, "MILLIVOLTS"},
        {[](int v) { return PB::OPTIONS_POWER_MANAGEMENT_VOUT_FORMAT_Name(v); }, 2, "LINEAR"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(row.name(row.number), row.expected) << row.number;

    // The descriptors name values the same way the reports use them.
    EXPECT_EQ(PB::OPTIONS_ANTI_TAMPER_RESPONSE_LEVEL_descriptor()->FindValueByNumber(3)->name(), "TYPEIII");
    // By descriptor, a number the enumeration lacks gives a null pointer, so code that looks names
    // up this way must test for it before reading the name.
    EXPECT_EQ(PB::OPTIONS_FUSE_ENUM_VALUE_descriptor()->FindValueByNumber(9), nullptr);
    EXPECT_EQ(PB::OPTIONS_REQUIRED_FEATURE_TYPE_Name(1000), "FEATURE_RELEASE_22_3");
}

TEST(OptionRecords, UnsetRecordsReadAsDefaults)
{
    // Reading an unset record returns a default instance and creates nothing, so a chain such as
    // device.sdm().power_management() works at any depth. The has_ calls are the only way to tell
    // an unset value from one set to its default.
    const PB::OPTIONS root;
    EXPECT_FALSE(root.has_device());
    const PB::OPTIONS_DEVICE& device = root.device();
    EXPECT_FALSE(device.has_sdm());
    EXPECT_FALSE(device.has_jtag_user_code());
    EXPECT_EQ(device.jtag_user_code(), 0u);
    const PB::OPTIONS_POWER_MANAGEMENT& power = device.sdm().power_management();
    EXPECT_FALSE(power.has_slave_device_type());
    EXPECT_EQ(power.slave_address_size(), 0);
    EXPECT_FALSE(power.direct_format().has_m());
    EXPECT_EQ(device.fuse().disable_jtag(), PB::OPTIONS_FUSE::OFF);
}

TEST(OptionRecords, RequiredFieldsDecideInitialisation)
{
    // The check goes down into nested records. An empty root passes because it holds no feature
    // whose required fields could be missing.
    PB::OPTIONS root;
    EXPECT_TRUE(root.IsInitialized());
    PB::OPTIONS_REQUIRED_FEATURE* feature = root.add_features();
    // A feature needs both its id and its name, so the whole root stays uninitialised until the
    // second is set.
    feature->set_id(3);
    EXPECT_FALSE(root.IsInitialized());
    feature->set_name("MAILBOX_ABORT");
    EXPECT_TRUE(root.IsInitialized());

    // The same holds two levels down: a region mask with a name but no hash makes the root
    // incomplete.
    root.mutable_device()->add_pr_region_masks()->set_name("region");
    EXPECT_FALSE(root.IsInitialized());
    root.mutable_device()->mutable_pr_region_masks(0)->set_hash("abc");
    EXPECT_TRUE(root.IsInitialized());
}

TEST(OptionRecords, UnknownNumbersGoToTheUnknownFields)
{
    PB::OPTIONS_POWER_MANAGEMENT power;
    // A key byte is the field number times 8 plus the wire type, and type 0 is a varint: 0x38 is
    // field 7 and 0x08 is field 1. The value 2 is no slave device type, so the parse succeeds, the
    // field stays unset and the number is kept among the unknown fields.
    ASSERT_TRUE(power.ParseFromString(std::string("\x38\x02\x08\x05", 4))); // slave_device_type 2, version 5
    EXPECT_FALSE(power.has_slave_device_type());
    EXPECT_EQ(power.version(), 5u);
    const auto& unknown = power.GetReflection()->GetUnknownFields(power);
    ASSERT_EQ(unknown.field_count(), 1);
    EXPECT_EQ(unknown.field(0).number(), 7);
    EXPECT_EQ(unknown.field(0).varint(), 2u);

    PB::OPTIONS_DEVICE device;
    // 0x30 is field 6 with the value 1, and 0x28 is field 5 with 0x2A = 42. The unknown field
    // comes first, so the known one after it must still be read.
    ASSERT_TRUE(device.ParseFromString(std::string("\x30\x01\x28\x2A", 4))); // field 6, jtag_user_code 42
    EXPECT_EQ(device.jtag_user_code(), 42u);
    const auto& device_unknown = device.GetReflection()->GetUnknownFields(device);
    ASSERT_EQ(device_unknown.field_count(), 1);
    EXPECT_EQ(device_unknown.field(0).number(), 6);
}

// The tables the build writes from options.proto, by which the reports print option values without
// protobuf, against the schema as protobuf itself reads it.
using NAMES = std::span<const PGMTCL_OPTIONS::OPTION_VALUE_NAME>;

// The span only refers to a table, so the table has to outlive the row.
struct ENUM_ROW
{
    const char* full_name;
    NAMES names;
};

TEST(OptionEnumNames, EveryTableHoldsItsEnumerationsValuesInTheSchemasOrder)
{
    const ENUM_ROW rows[] = {
        {"PB.OPTIONS.POWER_MANAGEMENT.MODE", PGMTCL_OPTIONS::OPTIONS_POWER_MANAGEMENT_MODE_NAMES},
        {"PB.OPTIONS.POWER_MANAGEMENT.BUS_SPEED", PGMTCL_OPTIONS::OPTIONS_POWER_MANAGEMENT_BUS_SPEED_NAMES},
        {"PB.OPTIONS.POWER_MANAGEMENT.SLAVE_DEVICE_TYPE",
         PGMTCL_OPTIONS::OPTIONS_POWER_MANAGEMENT_SLAVE_DEVICE_TYPE_NAMES},
        {"PB.OPTIONS.POWER_MANAGEMENT.VOUT_FORMAT", PGMTCL_OPTIONS::OPTIONS_POWER_MANAGEMENT_VOUT_FORMAT_NAMES},
        {"PB.OPTIONS.POWER_MANAGEMENT.VOLTAGE_UNIT", PGMTCL_OPTIONS::OPTIONS_POWER_MANAGEMENT_VOLTAGE_UNIT_NAMES},
        {"PB.OPTIONS.HPS.CONFIG_ORDER", PGMTCL_OPTIONS::OPTIONS_HPS_CONFIG_ORDER_NAMES},
        {"PB.OPTIONS.HPS.HPS_DAP", PGMTCL_OPTIONS::OPTIONS_HPS_HPS_DAP_NAMES},
        {"PB.OPTIONS.SDM.KEY_SELECT", PGMTCL_OPTIONS::OPTIONS_SDM_KEY_SELECT_NAMES},
        {"PB.OPTIONS.ANTI_TAMPER.RESPONSE_LEVEL", PGMTCL_OPTIONS::OPTIONS_ANTI_TAMPER_RESPONSE_LEVEL_NAMES},
        {"PB.OPTIONS.FUSE.ENUM_VALUE", PGMTCL_OPTIONS::OPTIONS_FUSE_ENUM_VALUE_NAMES},
        {"PB.OPTIONS.SECTOR.TALMOR_STATE", PGMTCL_OPTIONS::OPTIONS_SECTOR_TALMOR_STATE_NAMES},
    };
    // The pool is taken from the file that defines OPTIONS, so lookups by full name search the
    // schema compiled into this test.
    const google::protobuf::DescriptorPool* pool = PB::OPTIONS::descriptor()->file()->pool();
    for (const ENUM_ROW& row : rows) {
        const google::protobuf::EnumDescriptor* schema = pool->FindEnumTypeByName(row.full_name);
        ASSERT_NE(schema, nullptr) << row.full_name;
        // The sizes have to agree before the loop, which indexes the table by the schema's count.
        // Equal sizes also rule out extra entries at the table's end.
        ASSERT_EQ(row.names.size(), std::size_t(schema->value_count())) << row.full_name;
        for (int i = 0; i < schema->value_count(); ++i) {
            // Entries are compared by position, so the same values in another order fail as well.
            EXPECT_EQ(row.names[std::size_t(i)].number, schema->value(i)->number()) << row.full_name;
            EXPECT_EQ(row.names[std::size_t(i)].name, schema->value(i)->name()) << row.full_name;
        }
    }
}

// The enumerators carry the numbers protoc gives the generated ones of the same name.
TEST(OptionEnumNames, EnumeratorsMatchTheGeneratedOnes)
{
    // The two sides are different enum types, so both are converted to int for the comparison.
    EXPECT_EQ(int(PGMTCL_OPTIONS::OPTIONS_POWER_MANAGEMENT_MODE_PMBUS_SLAVE),
              int(PB::OPTIONS_POWER_MANAGEMENT_MODE_PMBUS_SLAVE));
    EXPECT_EQ(int(PGMTCL_OPTIONS::OPTIONS_HPS_CONFIG_ORDER_HPS_FIRST), int(PB::OPTIONS_HPS_CONFIG_ORDER_HPS_FIRST));
    EXPECT_EQ(int(PGMTCL_OPTIONS::OPTIONS_HPS_CONFIG_ORDER_HPS_AFTER_INIT_DONE),
              int(PB::OPTIONS_HPS_CONFIG_ORDER_HPS_AFTER_INIT_DONE));
    EXPECT_EQ(int(PGMTCL_OPTIONS::OPTIONS_POWER_MANAGEMENT_SLAVE_DEVICE_TYPE_OTHER),
              int(PB::OPTIONS_POWER_MANAGEMENT_SLAVE_DEVICE_TYPE_OTHER));
}

} // namespace
