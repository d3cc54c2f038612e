/*
 * Builds one unnamed report section for a SOF, taking one of two routes once a reader has been
 * opened. If the basic info shows no bitasm support, a chain element supplies a single General
 * group; otherwise the header and primary options fill General and the option groups follow it.
 * The device version is settled before any group is built, since is_newer_device() depends on it.
 * The caller's list is extended only on success, so a false return leaves it as it was.
 */
#include "pgm/pgmtcl/pgmtcl_file_parser_sof.h"

#include "options.pb.h"
#include "platform/corelib/corelib_memory.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/proglib/bitstream/bitasm_mgr.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"

#include <memory>

namespace {

const char* const MODULE = "PGMTCL";
const char* const SOURCE_FILE = "pgmtcl_file_parser_sof";

} // namespace

PGMTCL_FILE_PARSER_SOF::PGMTCL_FILE_PARSER_SOF(FIO_PATH file_path, Tcl_Interp* tcl_interp)
    : PGMTCL_FILE_PARSER(std::move(file_path), tcl_interp)
{
}

PGMTCL_FILE_PARSER_SOF::~PGMTCL_FILE_PARSER_SOF() = default;

bool PGMTCL_FILE_PARSER_SOF::read_file_info(std::vector<PGMTCL_FILE_INFO_SECTION>& sections)
{
    BITASM_SOF_DEVICE_INFO info;
    // The deleter gives the reader back to BITASM_MGR on each return path; unique_ptr does not
    // call it for a null reader.
    std::unique_ptr<BITASM_SOF_READER, void (*)(BITASM_SOF_READER*)> reader(open_sof_reader(info),
                                                                            &BITASM_MGR::delete_sof_reader_ptr);
    if (!reader)
        return false;
    if (!info.basic_info.support_bitasm)
        return read_legacy(sections);

    const BITASM_SOF_DEVICE_INFO* header = reader->get_device_info();
    // A device that is not in the index or has no version text leaves m_device_version unchanged:
    // 1.0 on a fresh object, which is_newer_device() counts as not newer.
    if (header) {
        const ZOZ_EZIICE* device = ZOZ_EZIICE_INDEX::lookup_device(header->device_name);
        if (device && device->has_version_text())
            m_device_version = version_from_text(device->get_version_text(), m_device_version);
    }
    GROUPS groups;
    add_error_group(groups, info, "SOF");
    const PB::OPTIONS* primary = reader->get_primary_options();
    add_general_group(groups, header, primary);
    // Without a device record the report still succeeds with the groups gathered so far; a failure
    // while adding option groups drops them all.
    if (primary && primary->has_device() &&
        !add_option_groups(groups, {header, *primary, reader->get_secondary_options()}))
        return false;
    sections.push_back({"", std::move(groups)});
    return true;
}

bool PGMTCL_FILE_PARSER_SOF::read_legacy(std::vector<PGMTCL_FILE_INFO_SECTION>& sections) const
{
    std::unique_ptr<PGM_CHAIN_ELEMENT> element(new PGM_CHAIN_ELEMENT(nullptr));
    if (!element)
        MSG_INTERNAL_ERROR::report("element", MODULE, SOURCE_FILE, __LINE__);
    // create_chain_element is passed no path, so the element has to carry it beforehand.
    element->set_path(m_file_path);
    if (!PGM_CHAIN_ELEMENT::create_chain_element(element.get(), true, nullptr, true, PGMIO_CONFIG_SCHEME(0), false,
                                                 false, false, true))
        return false;
    sections.push_back({"",
                        {{"General",
                          {{"Device name", element->get_user_display_name()},
                           {"Software version", element->get_file_creator()},
                           {"JTAG user code", dword_to_hex_string(element->get_usercode())},
                           {"Data checksum", dword_to_hex_string(element->get_checksum(true))},
                           {"Comment", element->get_file_comment()},
                           {"File CRC", word_to_hex_string(element->get_file_crc())}}}}});
    return true;
}

void PGMTCL_FILE_PARSER_SOF::add_general_group(GROUPS& groups, const BITASM_SOF_DEVICE_INFO* header,
                                               const PB::OPTIONS* primary) const
{
    // Either source may be null: its items are left out, and no empty group is added.
    ITEMS items;
    if (header) {
        items.emplace_back("Device name", header->device_name);
        items.emplace_back("Software version", header->software_version);
    }
    if (primary) {
        // If the device record is absent, protobuf returns a default instance, so the items below
        // show default values.
        const PB::OPTIONS_DEVICE& device = primary->device();
        items.emplace_back("JTAG user code", dword_to_hex_string(device.jtag_user_code()));
        const uint32_t clock = device.device_init_clock_hz();
        // Integer division drops fractions of a MHz: 125000000 shows as 125, 25500000 as 25.
        items.emplace_back("Configuration clock source",
                           clock ? MEM_DETAIL::stl_raw_sprintf("%u MHz OSC_CLK_1 pin", clock / 1000000)
                                 : std::string("Internal Oscillator"));
        if (clock == 0)
            items.emplace_back("Run configuration CPU from internal oscillator",
                               bool_to_string(device.run_config_cpu_from_int_osc()));
        // Tests presence, not value: a field explicitly set to false is still listed.
        if (device.has_enable_external_voltage_reference())
            items.emplace_back("Use external voltage reference",
                               bool_to_string(device.enable_external_voltage_reference()));
    }
    if (!items.empty())
        groups.push_back({"General", std::move(items)});
}
