// The option groups of the SOF report, built from the reader's option records.
#include "h/pgm_ddb_struct_auto_export.h"
#include "options.pb.h"
#include "pgm/pgmtcl/pgmtcl_config_pin_names.h"
#include "pgm/pgmtcl/pgmtcl_file_parser_sof.h"
#include "platform/corelib/corelib_memory.h"

#include <array>

namespace {

// add_tiles indexes this array with the number of a sector's talmor_state, so 0 reads USED and 1
// reads UNUSED. The order of the two strings carries the meaning and must follow that enum.
const std::array<std::string, 2> used_state_names = {"USED", "UNUSED"};

// Tiles by a pattern of their die code; the first pattern found in a sector's code names it.
struct TILE_ROW
{
    const char* pattern;
    const char* name;
};

// The patterns are matched as case-sensitive substrings, from the top down. Two patterns may share
// a name: a code containing EHIPA is reported as E-Tile, just like one containing ETILE. If a code
// could contain two patterns, the higher row wins, so a new row's position matters.
constexpr TILE_ROW TILES[] = {
    {"ETILE", "E-Tile"}, {"EHIPA", "E-Tile"}, {"PTILE", "P-Tile"}, {"PCIE5", "P-Tile"}, {"RTILE", "R-Tile"},
    {"FTILE", "F-Tile"}, {"HTILE", "H-Tile"}, {"LTILE", "L-Tile"}, {"ZTILE", "Z-Tile"}, {"UTILE", "U-Tile"},
    {"STILE", "S-Tile"},
};

// The degree sign in UTF-8, so that Tcl and a terminal show it.
const char* const DEGREE = "\xC2\xB0";

} // namespace

// Groups are appended in the order of these calls. Only add_security can fail, and then the
// remaining groups are not added while the earlier ones stay in `groups`, so a caller that gets
// false holds a partial list.
bool PGMTCL_FILE_PARSER_SOF::add_option_groups(GROUPS& groups, const SOURCE& source) const
{
    add_configuration(groups, source);
    add_pin_options(groups, source);
    add_power_management(groups, source);
    add_error_detection(groups, source);
    add_cvp(groups, source);
    add_partial_reconfiguration(groups, source);
    if (!add_security(groups, source))
        return false;
    add_anti_tamper(groups, source);
    add_temperature(groups, source);
    add_attestation(groups, source);
    add_security_options(groups, source);
    add_tiles(groups, source);
    return true;
}

void PGMTCL_FILE_PARSER_SOF::add_configuration(GROUPS& groups, const SOURCE& source) const
{
    const PB::OPTIONS_DEVICE& device = source.primary.device();
    // Stands in for a missing header, so that the lookups below can work on a reference and need
    // no null check of their own. It has to outlive `header`, which may refer to it.
    const BITASM_SOF_DEVICE_INFO empty;
    const BITASM_SOF_DEVICE_INFO& header = source.header ? *source.header : empty;
    ITEMS items;
    const int scheme = lookup_named_int(header.named_ints, "prog_mode", nullptr, true, 0);
    // A scheme number outside the name table leaves the row out instead of indexing past the
    // array. The cast to size_t comes only after negative numbers are ruled out, since -1 would
    // turn into a huge index.
    if (scheme >= 0 && scheme < int(config_scheme_names.size()))
        items.emplace_back("Configuration scheme", config_scheme_names[std::size_t(scheme)]);
    // The integer division drops the fraction of a megahertz: 125000000 Hz gives "125 MHz" and
    // 33333333 Hz gives "33 MHz". The init clock only selects the wording; its own frequency is
    // not printed.
    items.emplace_back("Active serial clock source",
                       MEM_DETAIL::stl_raw_sprintf("%u MHz %s", device.active_serial_clock_hz() / 1000000,
                                                   device.device_init_clock_hz() != 0
                                                       ? "Clock Frequency"
                                                       : "maximum using Internal Oscillator"));
    items.emplace_back("Remote system update MAX_RETRY count",
                       int_to_string(lookup_named_int(header.named_ints, "rsu_max_retry", nullptr, true, 0)));
    // A flag that is absent and one stored as false both count as no HPS. find() is used because
    // the header is const and operator[] would need to insert a missing entry.
    const auto hps_present = header.named_flags.find("hps_present");
    const bool hps = hps_present != header.named_flags.end() && hps_present->second;
    items.emplace_back("HPS present", bool_to_string(hps));
    if (hps) {
        items.emplace_back("HPS/FPGA configuration order", PB::OPTIONS_HPS_CONFIG_ORDER_Name(device.hps().config_order()));
        items.emplace_back("HPS debug access port (DAP)", PB::OPTIONS_HPS_HPS_DAP_Name(device.hps().hps_dap_split_mode()));
        items.emplace_back("Allow HPS debug without certificate",
                           bool_to_string(device.allow_jtag_debug_wo_certificate()));
    }
    groups.push_back({"Configuration", std::move(items)});
}

void PGMTCL_FILE_PARSER_SOF::add_pin_options(GROUPS& groups, const SOURCE& source) const
{
    const PB::OPTIONS_SDM& sdm = source.primary.device().sdm();
    ITEMS items;
    // The pin number is the entry's position in the list, so the third entry becomes SDM_IO2. An
    // entry with no usage text still gets its row, because skipping or reordering entries would
    // attach usages to the wrong pins.
    for (int i = 0; i < sdm.pinmux_size(); ++i)
        items.emplace_back(MEM_DETAIL::stl_raw_sprintf("SDM_IO%d", i), sdm.pinmux(i).usage());
    groups.push_back({"Configuration Pin Options", std::move(items)});
}

void PGMTCL_FILE_PARSER_SOF::add_power_management(GROUPS& groups, const SOURCE& source) const
{
    const PB::OPTIONS_SDM& sdm = source.primary.device().sdm();
    // A protobuf getter returns the default for an absent field, so without these presence tests a
    // missing VID mode would be reported as if the file had set one. The group is still added,
    // with the error as its one row, and the rest of the report carries on.
    if (!sdm.has_power_management() || !sdm.power_management().has_vid_mode()) {
        groups.push_back({"Power Management & VID",
                          {{"Error", "Cannot locate power management or vid mode or both parameters in SOF options."}}});
        return;
    }
    const PB::OPTIONS_POWER_MANAGEMENT& power = sdm.power_management();
    // Two upper-case hexadecimal digits without a prefix: address 7 gives "07" and 74 gives "4A".
    // The row labels say that the number is hexadecimal.
    auto address = [](const PB::OPTIONS_POWER_MANAGEMENT_SLAVE_ADDRESS& entry) {
        return MEM_DETAIL::stl_raw_sprintf("%02X", entry.slave_address());
    };
    ITEMS items;
    items.emplace_back("Version", uint_to_string(power.version()));
    const bool vid = power.vid_mode() == PB::OPTIONS_POWER_MANAGEMENT_VID_MODE_ENABLE;
    // Any mode other than ENABLE counts as off, and its enum name goes into the parentheses so
    // that the reader can tell which one it was. In that case the group ends after this row, as
    // all later rows depend on `vid`.
    items.emplace_back("VID enable", vid ? std::string("TRUE")
                                         : "FALSE (" + PB::OPTIONS_POWER_MANAGEMENT_VID_MODE_Name(power.vid_mode()) + ")");
    if (vid) {
        items.emplace_back("VID mode of operation", PB::OPTIONS_POWER_MANAGEMENT_MODE_Name(power.mode()));
        // The mode decides what the address list means. In slave mode the first entry is this
        // device's own address and further entries are not shown; in the other modes each entry is
        // a separate PMBus device, numbered from 0.
        if (power.mode() == PB::OPTIONS_POWER_MANAGEMENT_MODE_PMBUS_SLAVE) {
            // A slave-mode record without an address has no row to show.
            if (power.slave_address_size() > 0)
                items.emplace_back("Device address in PMBus Slave mode (Hex)", address(power.slave_address(0)));
        } else {
            items.emplace_back("Bus speed mode", PB::OPTIONS_POWER_MANAGEMENT_BUS_SPEED_Name(power.bus_speed_mode_khz()));
            items.emplace_back("Slave device type",
                               PB::OPTIONS_POWER_MANAGEMENT_SLAVE_DEVICE_TYPE_Name(power.slave_device_type()));
            for (int d = 0; d < power.slave_address_size(); ++d)
                items.emplace_back(MEM_DETAIL::stl_raw_sprintf("PMBus device %d slave address (Hex)", d),
                                   address(power.slave_address(d)));
            items.emplace_back("Voltage output format", PB::OPTIONS_POWER_MANAGEMENT_VOUT_FORMAT_Name(power.vout_format()));
            // The coefficients of the direct format and the N of the linear format are both listed
            // whatever output format is selected, so the format row above tells which of them
            // apply.
            items.emplace_back("Direct format coefficient m", int_to_string(power.direct_format().m()));
            items.emplace_back("Direct format coefficient b", int_to_string(power.direct_format().b()));
            items.emplace_back("Direct format coefficient R", int_to_string(power.direct_format().r()));
            items.emplace_back("Linear format N", int_to_string(power.linear_format_n()));
            items.emplace_back("Translated voltage value unit",
                               PB::OPTIONS_POWER_MANAGEMENT_VOLTAGE_UNIT_Name(power.voltage_unit()));
            items.emplace_back("Enable PAGE command", bool_to_string(power.page_command_enable()));
            // Shown even when the PAGE command is disabled. The value is padded to two digits, so
            // a payload of 5 gives "0x05".
            items.emplace_back("Page value", MEM_DETAIL::stl_raw_sprintf("0x%02X", power.page_command_payload()));
            // These two rows depend on the field being recorded, not on its value: a recorded
            // false is shown, while an absent field gives no row and so is not mistaken for an
            // explicit setting.
            if (power.has_enable_status_byte())
                items.emplace_back("Enable status byte", bool_to_string(power.enable_status_byte()));
            if (power.has_enable_pmf_diag())
                items.emplace_back("Enable PMF Diagnostic", bool_to_string(power.enable_pmf_diag()));
        }
    }
    groups.push_back({"Power Management & VID", std::move(items)});
}

void PGMTCL_FILE_PARSER_SOF::add_error_detection(GROUPS& groups, const SOURCE& source) const
{
    const PB::OPTIONS_SDM& sdm = source.primary.device().sdm();
    ITEMS items;
    items.emplace_back("Enable error detection check", bool_to_string(sdm.seu_enable()));
    // The interval belongs to the check, so it is listed only when the check is on. The scrubbing
    // and fault injection rows below do not depend on the check.
    if (sdm.seu_enable())
        items.emplace_back("Minimum SEU interval", uint_to_string(sdm.seu_min_interval()));
    items.emplace_back("Enable internal scrubbing", bool_to_string(sdm.seu_auto_correction_enable()));
    items.emplace_back("Allow SEU fault injection", bool_to_string(sdm.seu_fault_injection()));
    // Both conditions are needed: an older device gets no row even if the field is recorded, and a
    // newer device gets none if it is absent. The CRAM integrity row follows the same rule.
    if (is_newer_device() && sdm.has_seu_external_correction_enable())
        items.emplace_back("Enable external scrubbing", bool_to_string(sdm.seu_external_correction_enable()));
    if (is_newer_device() && sdm.has_enable_cram_integrity())
        items.emplace_back("Enable CRAM integrity check", bool_to_string(sdm.enable_cram_integrity()));
    groups.push_back({"Error Detection CRC", std::move(items)});
}

void PGMTCL_FILE_PARSER_SOF::add_cvp(GROUPS& groups, const SOURCE& source) const
{
    // The last HSSI sector decides.
    bool cvp = false;
    // Each HSSI sector overwrites the result of the one before. With two such sectors, the first
    // enabled and the second not, the report says OFF. It also says OFF when the device is not CvP
    // capable or has no HSSI sector, since the flag starts as false.
    if (source.primary.device().cvp_capable())
        for (const PB::OPTIONS_SECTOR& sector : source.primary.sectors())
            if (sector.type() == PB::OPTIONS_SECTOR_TYPE_HSSI)
                cvp = sector.talmor_presence() && sector.cvp_enable();
    groups.push_back({"CvP settings", {{"Configuration via Protocol", cvp ? "INITIALIZATION AND UPDATE" : "OFF"}}});
}

void PGMTCL_FILE_PARSER_SOF::add_partial_reconfiguration(GROUPS& groups, const SOURCE& source) const
{
    ITEMS items;
    // The region rows come from the secondary options, while the other groups here read the
    // primary ones. Without any row the group is left out altogether.
    add_pr_region_rows(source.secondary, items);
    if (!items.empty())
        groups.push_back({"Partial Reconfiguration", std::move(items)});
}

// Collects its rows locally and adds the group only at the end, so a failure while hashing the
// owner root key returns false without leaving a half-filled Security group behind.
bool PGMTCL_FILE_PARSER_SOF::add_security(GROUPS& groups, const SOURCE& source) const
{
    const PB::OPTIONS_DEVICE& device = source.primary.device();
    const PB::OPTIONS_SDM& sdm = device.sdm();
    ITEMS items;
    // Null when the source has no header. has_key tests the pointer first and is then false, so
    // the dereference in the key branch below is reached only with a real map.
    const auto* blobs = source.header ? &source.header->named_bytes : nullptr;
    // The presence of the entry alone turns authentication on. An entry with no bytes still
    // reports true and still gets the multi-authority row; only the key hash is skipped, as there
    // is nothing to hash.
    const bool has_key = blobs && blobs->count("device_design_akf") != 0;
    items.emplace_back("Enable configuration bitstream authentication", bool_to_string(has_key));
    if (has_key) {
        const std::vector<unsigned char> key_file = lookup_named_bytes(*blobs, "device_design_akf");
        if (!key_file.empty() && !add_owner_root_key_hash(key_file, items))
            return false;
        items.emplace_back("Enable multi-authority", bool_to_string(device.enable_multi_authority()));
    }
    // An absent field counts as not encrypted, whatever default the message definition gives it.
    // The key storage, update ratio and scrambling rows all hang on this result.
    const bool encrypted = sdm.has_encryption() && sdm.encryption();
    items.emplace_back("Enable configuration bitstream encryption", bool_to_string(encrypted));
    if (encrypted) {
        items.emplace_back("Encryption key storage location", PB::OPTIONS_SDM_KEY_SELECT_Name(sdm.encryption_key_select()));
        // Only older devices list the ratio. A recorded 0 means that updates are off and prints
        // DISABLED, while 31 prints "31:1"; a field that was not recorded gives no row.
        if (!is_newer_device() && sdm.has_encryption_update_ratio()) {
            const uint32_t ratio = sdm.encryption_update_ratio();
            items.emplace_back("Encryption update ratio",
                               ratio ? MEM_DETAIL::stl_raw_sprintf("%u:1", ratio) : std::string("DISABLED"));
        }
        items.emplace_back("Enable scrambling", bool_to_string(sdm.cnoc_scrambling()));
    }
    // Ownership transfer and SPDM routing stand outside the encryption branch, so a newer device
    // lists them for an unencrypted bitstream as well.
    if (is_newer_device() && sdm.has_ownership_transfer_mode())
        items.emplace_back("Ownership Transfer Mode", bool_to_string(sdm.ownership_transfer_mode()));
    if (is_newer_device() && sdm.has_spdm_secure_msg_routing())
        items.emplace_back("SPDM Secure Message Routing", bool_to_string(sdm.spdm_secure_msg_routing()));
    groups.push_back({"Security", std::move(items)});
    return true;
}

void PGMTCL_FILE_PARSER_SOF::add_anti_tamper(GROUPS& groups, const SOURCE& source) const
{
    const PB::OPTIONS_DEVICE& device = source.primary.device();
    // A file without a recorded response gets no Anti-Tamper group, whereas a recorded DISABLE
    // gets the group with the response as its single row. The report can thus tell "not stated"
    // from "switched off".
    if (!device.has_anti_tamper() || !device.anti_tamper().has_response())
        return;
    const PB::OPTIONS_ANTI_TAMPER& tamper = device.anti_tamper();
    ITEMS items;
    items.emplace_back("Anti-tamper response", PB::OPTIONS_ANTI_TAMPER_RESPONSE_LEVEL_Name(tamper.response()));
    if (tamper.response() != PB::OPTIONS_ANTI_TAMPER_RESPONSE_LEVEL_DISABLE) {
        // Adds a row only when the field is recorded; `set` takes the matching has_ result. The
        // value argument is evaluated in either case, which is harmless because a protobuf getter
        // returns the default for an absent field and the lambda then drops it.
        auto flag = [&](bool set, const char* label, bool value) {
            if (set)
                items.emplace_back(label, bool_to_string(value));
        };
        // Suffix for both temperature bounds, appended straight after the number without a blank.
        const std::string degrees = std::string(DEGREE) + "c";
        flag(tamper.has_enable_fpga_tamper_detection(), "Enable FPGA tamper detection",
             tamper.enable_fpga_tamper_detection());
        flag(tamper.has_enable_self_kill_fpga_tamper(), "Enable FPGA tamper device self-kill",
             tamper.enable_self_kill_fpga_tamper());
        flag(tamper.has_enable_frequency_detection(), "Enable frequency tamper detection",
             tamper.enable_frequency_detection());
        flag(tamper.has_enable_self_kill_frequency_tamper(), "Enable frequency tamper device self-kill",
             tamper.enable_self_kill_frequency_tamper());
        // The doubled percent sign prints as a single one, so a recorded 10 gives "+/-10%".
        if (tamper.has_frequency_range_detection_in_percentage())
            items.emplace_back("Frequency tamper detection range",
                               MEM_DETAIL::stl_raw_sprintf("+/-%u%%", tamper.frequency_range_detection_in_percentage()));
        flag(tamper.has_enable_temperature_detection(), "Enable temperature tamper detection",
             tamper.enable_temperature_detection());
        flag(tamper.has_enable_self_kill_temperature_tamper(), "Enable temperature tamper device self-kill",
             tamper.enable_self_kill_temperature_tamper());
        if (tamper.has_temperature_detection_upper_value())
            items.emplace_back("Temperature tamper upper bound",
                               int_to_string(tamper.temperature_detection_upper_value()) + degrees);
        if (tamper.has_temperature_detection_lower_value())
            items.emplace_back("Temperature tamper lower bound",
                               int_to_string(tamper.temperature_detection_lower_value()) + degrees);
        flag(tamper.has_enable_vccl_voltage_detection(), "Enable VCCL voltage tamper detection",
             tamper.enable_vccl_voltage_detection());
        flag(tamper.has_enable_vccl_sdm_voltage_detection(), "Enable VCCL SDM voltage tamper detection",
             tamper.enable_vccl_sdm_voltage_detection());
        flag(tamper.has_enable_vccl_hps_voltage_detection(), "Enable VCCL HPS voltage tamper detection",
             tamper.enable_vccl_hps_voltage_detection());
        flag(tamper.has_enable_self_kill_voltage_tamper(), "Enable voltage tamper device self-kill",
             tamper.enable_self_kill_voltage_tamper());
        // Unlike the frequency range, this value is printed without a sign: 10 gives "10%".
        if (tamper.has_voltage_range_detection_in_percentage())
            items.emplace_back("Voltage tamper detection trigger",
                               MEM_DETAIL::stl_raw_sprintf("%u%%", tamper.voltage_range_detection_in_percentage()));
    }
    groups.push_back({"Anti-Tamper", std::move(items)});
}

void PGMTCL_FILE_PARSER_SOF::add_temperature(GROUPS& groups, const SOURCE& source) const
{
    const PB::OPTIONS_DEVICE& device = source.primary.device();
    // has_threshold_temp tests whether the field is recorded and not its value, so a threshold of
    // 0 is still reported. On an older device, or without the field, there is no Temperature group
    // at all.
    if (is_newer_device() && device.has_threshold_temp())
        groups.push_back(
            {"Temperature", {{"Temperature threshold", int_to_string(device.threshold_temp()) + DEGREE + "C"}}});
}

void PGMTCL_FILE_PARSER_SOF::add_attestation(GROUPS& groups, const SOURCE& source) const
{
    const PB::OPTIONS_DEVICE& device = source.primary.device();
    // The family name is compared exactly, including case. Without a header the name is empty and
    // matches neither family, so no group is added. As the two tests exclude each other, the group
    // never has more than one row.
    const std::string family = source.header ? source.header->family_name : std::string();
    ITEMS items;
    if (family == "ostrand" && device.has_enable_vx10_attestation_commands())
        items.emplace_back("Enable Vexaron 10 attestation commands",
                           bool_to_string(device.enable_vx10_attestation_commands()));
    if (family == "tarnwell" && device.has_attestation() && device.attestation().has_crl_distribution_point())
        items.emplace_back("CRL distribution point", device.attestation().crl_distribution_point());
    if (!items.empty())
        groups.push_back({"Attestation", std::move(items)});
}

void PGMTCL_FILE_PARSER_SOF::add_security_options(GROUPS& groups, const SOURCE& source) const
{
    const PB::OPTIONS_DEVICE& device = source.primary.device();
    if (!device.has_fuse())
        return;
    const PB::OPTIONS_FUSE& fuse = device.fuse();
    enum VERSIONS { ALL, OLDER, NEWER };
    struct FUSE_ROW
    {
        bool set;
        int value;
        const char* label;
        VERSIONS versions;
    };
    // One row for each fuse option: whether the field is recorded, its value, its label and the
    // device generations that list it. The order of the rows is the order in the report. A new
    // fuse needs a row here and no other code in this method.
    const FUSE_ROW rows[] = {
        {fuse.has_disable_jtag(), fuse.disable_jtag(), "Disable JTAG", ALL},
        {fuse.has_force_sdm_clock_to_int_osc(), fuse.force_sdm_clock_to_int_osc(),
         "Force SDM clock to internal oscillator", ALL},
        {fuse.has_force_encryption_key_update(), fuse.force_encryption_key_update(), "Force encryption key update",
         OLDER},
        {fuse.has_use_uds_puf(), fuse.use_uds_puf(), "Use UDS Vokra PUF", NEWER},
        {fuse.has_user_uds_puf(), fuse.user_uds_puf(), "User UDS Vokra PUF", NEWER},
        {fuse.has_disable_virtual_efuses(), fuse.disable_virtual_efuses(), "Disable virtual eFuses", ALL},
        {fuse.has_lock_security_efuses(), fuse.lock_security_efuses(), "Lock security eFuses", ALL},
        {fuse.has_disable_hps_debug(), fuse.disable_hps_debug(), "Disable HPS debug", ALL},
        {fuse.has_disable_encryption_key_in_efuses(), fuse.disable_encryption_key_in_efuses(),
         "Disable encryption key in eFuses", ALL},
        {fuse.has_disable_encryption_key_in_bbram(), fuse.disable_encryption_key_in_bbram(),
         "Disable encryption key in BBRAM", ALL},
        {fuse.has_disable_puf_wrapped_encryption_key(), fuse.disable_puf_wrapped_encryption_key(),
         "Disable Intrinsic ID PUF-wrapped encryption key in Quad SPI", ALL},
    };
    // The device generation is always OLDER or NEWER, never ALL; ALL appears only in rows, as a
    // wildcard that the loop tests separately.
    const VERSIONS versions = is_newer_device() ? NEWER : OLDER;
    ITEMS items;
    for (const FUSE_ROW& row : rows)
        if (row.set && (row.versions == ALL || row.versions == versions))
            items.emplace_back(row.label, PB::OPTIONS_FUSE_ENUM_VALUE_Name(row.value));
    if (!items.empty())
        groups.push_back({"Security Options", std::move(items)});
}

void PGMTCL_FILE_PARSER_SOF::add_tiles(GROUPS& groups, const SOURCE& source) const
{
    ITEMS items;
    for (const PB::OPTIONS_SECTOR& sector : source.primary.sectors()) {
        // A sector counts only if its type, both coordinates and its tile state are recorded and a
        // tile is present. The type and coordinates are tested for presence alone and are not
        // printed, while the state is read further down as an index.
        if (!sector.has_type() || !sector.has_x0() || !sector.has_x1() || !sector.has_talmor_state() ||
            !sector.talmor_presence())
            continue;
        for (const TILE_ROW& tile : TILES)
            if (sector.talmor_type().find(tile.pattern) != std::string::npos) {
                items.emplace_back(tile.name, used_state_names[std::size_t(sector.talmor_state())]);
                // Stops at the first match so that a sector gives at most one row. A code that
                // matches no pattern gives none. Sectors are not merged: two with an E-Tile give
                // two rows with the same label.
                break;
            }
    }
    if (!items.empty())
        groups.push_back({"Tiles", std::move(items)});
}
