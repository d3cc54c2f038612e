/*
 * Opens the file through the shared SOF reader, refuses it when its option records are not
 * supported, and builds the groups from the header record and the secondary options. Either record
 * may be null, and the rows that depend on it are then left out. Groups are collected locally and
 * pushed as one section at the end, so a failure on the way adds nothing to the report. The reader
 * stays alive until the function returns, which covers each use of the pointers taken from it.
 */
#include "pgm/pgmtcl/pgmtcl_file_parser_pmsf.h"

#include "h/pgm_ddb_struct_auto_export.h"
#include "options.pb.h"
#include "platform/proglib/bitstream/bitasm_mgr.h"

#include <memory>

PGMTCL_FILE_PARSER_PMSF::PGMTCL_FILE_PARSER_PMSF(FIO_PATH file_path, Tcl_Interp* tcl_interp)
    : PGMTCL_FILE_PARSER(std::move(file_path), tcl_interp)
{
}

PGMTCL_FILE_PARSER_PMSF::~PGMTCL_FILE_PARSER_PMSF() = default;

bool PGMTCL_FILE_PARSER_PMSF::read_file_info(std::vector<PGMTCL_FILE_INFO_SECTION>& sections)
{
    BITASM_SOF_DEVICE_INFO info;
    // The library's own delete function is the deleter, so each return path releases the reader;
    // unique_ptr does not call it for null.
    std::unique_ptr<BITASM_SOF_READER, void (*)(BITASM_SOF_READER*)> reader(open_sof_reader(info),
                                                                            &BITASM_MGR::delete_sof_reader_ptr);
    if (!reader)
        return false;
    // A mask file is only described through its option records.
    if (!info.basic_info.support_bitasm) {
        post_corrupted_file("invalid", "The file carries no option records");
        return false;
    }

    std::vector<PGMTCL_FILE_INFO_GROUP> groups;
    add_error_group(groups, info, "PMSF");
    const BITASM_SOF_DEVICE_INFO* header = reader->get_device_info();
    const PB::OPTIONS* secondary = reader->get_secondary_options();
    ITEMS general;
    if (header) {
        general.emplace_back("Device name", header->device_name);
        general.emplace_back("Software version", header->software_version);
    }
    add_pr_region_rows(secondary, general);
    // Without a header and without region rows the group would be empty, so it is left out.
    if (!general.empty())
        groups.push_back({"General", std::move(general)});
    if (!add_security(groups, header, secondary))
        return false;
    sections.push_back({"", std::move(groups)});
    return true;
}

// Returns false only when the root key hash cannot be added. With either record absent it succeeds
// without a "Security" group.
bool PGMTCL_FILE_PARSER_PMSF::add_security(std::vector<PGMTCL_FILE_INFO_GROUP>& groups,
                                           const BITASM_SOF_DEVICE_INFO* header, const PB::OPTIONS* secondary) const
{
    if (!header || !secondary)
        return true;
    // Protobuf getters return a default instance for an unset submessage, so these references are
    // valid even before has_device() is asked.
    const PB::OPTIONS_DEVICE& device = secondary->device();
    const PB::OPTIONS_SDM& sdm = device.sdm();
    ITEMS items;
    // The entry's presence alone counts as having a key. If its bytes are empty, the row still
    // says so, and only the hash is skipped.
    const bool has_key = header->named_bytes.count("device_design_akf") != 0;
    items.emplace_back("Enable configuration bitstream authentication", bool_to_string(has_key));
    if (has_key) {
        const std::vector<unsigned char> key_file = lookup_named_bytes(header->named_bytes, "device_design_akf");
        // A false here makes read_file_info return before it pushes its section, so the "General"
        // rows are lost too.
        if (!key_file.empty() && !add_owner_root_key_hash(key_file, items))
            return false;
        items.emplace_back("Enable multi-authority", bool_to_string(device.enable_multi_authority()));
    }
    // Without a device record the encryption row is omitted, so default values are not shown as if
    // the file had stated them.
    if (secondary->has_device()) {
        const bool encrypted = sdm.has_encryption() && sdm.encryption();
        items.emplace_back("Enable configuration bitstream encryption", bool_to_string(encrypted));
        // The key location, update ratio and scrambling are listed only when encryption is on.
        if (encrypted) {
            items.emplace_back("Encryption key storage location",
                               PB::OPTIONS_SDM_KEY_SELECT_Name(sdm.encryption_key_select()));
            items.emplace_back("Encryption update ratio", uint_to_string(sdm.encryption_update_ratio()));
            items.emplace_back("Enable scrambling", bool_to_string(sdm.cnoc_scrambling()));
        }
    }
    groups.push_back({"Security", std::move(items)});
    return true;
}
