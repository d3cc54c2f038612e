// Report on a raw bitstream of a device configured through its SDM: the analyser splits it into
// sections and names its device; the report walks the section headers itself and describes the
// option block, the security settings, the firmware and each section's signature chains. The flash
// image reports describe every bitstream they find the same way.
#pragma once

#include "pgm/pgmtcl/pgmtcl_file_parser.h"
#include "platform/proglib/bitstream/bitasm_file_source.h"

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

class PGMTCL_FILE_PARSER_RBF : public PGMTCL_FILE_PARSER
{
public:
    PGMTCL_FILE_PARSER_RBF(FIO_PATH file_path, Tcl_Interp* tcl_interp);
    ~PGMTCL_FILE_PARSER_RBF() override;

    bool read_file_info(std::vector<PGMTCL_FILE_INFO_SECTION>& sections) override;
    // The report's reading of the file once it is open: read_file_info opens the file and hands it
    // here. The file is watched: should it change before the report is done, one message says so.
    virtual bool read_opened_file(const std::shared_ptr<BITASM_FILE_SOURCE>& file,
                                  std::vector<PGMTCL_FILE_INFO_SECTION>& sections);

protected:
    using GROUPS = std::vector<PGMTCL_FILE_INFO_GROUP>;
    using DATA_LIST = std::vector<BITASM_DATA>;
    using NAMES = std::vector<std::string>;

    // Records where each section starts and appends a copy of each section's signature data, which
    // the caller releases.
    void build_section_map(const BITASM_DATA& data, DATA_LIST& signature_data);
    // The same for data the analyser has just split, from what the split took (its sections and
    // their signature data, which is moved into signature_data): the data is not read again.
    void take_section_map(const BITASM_DATA& data, std::span<const BITASM_DATA> sections,
                          DATA_LIST& split_signature_data, DATA_LIST& signature_data);
    // Looks the device up, then appends every group of the bitstream.
    void describe_bitstream(GROUPS& groups, const BITASM_BITSTREAM_INFO& info, const DATA_LIST& sections,
                            const DATA_LIST& signature_data);

    static int section_code(const std::string& name);
    static std::string section_name(int code);
    static bool section_codes(const NAMES& names, std::vector<int>& codes);
    // The name in a section's header, when the section is whole blocks with the magics of its kind.
    static bool read_section_name(const BITASM_DATA& section, std::string& name);
    // The section of the first name that has one, when its header checks out.
    static bool find_section(const DATA_LIST& sections, const NAMES& names, BITASM_DATA& found);
    static bool find_signature_data(const DATA_LIST& signature_data, const NAMES& names, BITASM_DATA& found);

    // The rows every firmware description begins with: where the firmware starts, its version, type
    // and upgrade support, and the number of sections its pointer block announces.
    static void describe_firmware_header(ITEMS& items, const BITASM_DATA& firmware, uint32_t offset);

    // For a file the analyser refused: the firmware its bytes begin with, if any.
    bool describe_raw_firmware(GROUPS& groups, const BITASM_DATA& bytes);
    // The signature chains of a section, from its signature data, in the layout of the family
    // ("ostrand" or "tarnwell").
    void describe_signature_block(ITEMS& items, const BITASM_DATA& section, const BITASM_DATA& signature_data,
                                  const char* family) const;

    // One group per walked section other than the firmware, each with where that section starts.
    void describe_sections(GROUPS& groups, const DATA_LIST& sections, const DATA_LIST& signature_data);

    int32_t m_family_code = 78;
    float m_device_version = 1.0f;
    // Where each walked section of a name starts, in walk order: a name may occur several times.
    std::map<std::string, std::vector<uint32_t>> m_section_offsets;

private:
    // Takes the family code and device version of the named device of the device index.
    void take_device_record(const std::string& device_name, bool only_with_information);
    void describe_groups(GROUPS& groups, const BITASM_BITSTREAM_INFO& info, const DATA_LIST& sections,
                         const DATA_LIST& signature_data);

    void describe_general(GROUPS& groups, const DATA_LIST& sections, const BITASM_BITSTREAM_INFO& info);
    void describe_configuration(GROUPS& groups, const DATA_LIST& sections, const BITASM_BITSTREAM_INFO& info);
    void describe_pin_options(GROUPS& groups, const DATA_LIST& sections);
    void describe_power_management(GROUPS& groups, const DATA_LIST& sections);
    void describe_error_detection(GROUPS& groups, const DATA_LIST& sections);
    void describe_cvp(GROUPS& groups, const DATA_LIST& sections);
    void describe_partial_reconfiguration(GROUPS& groups, const DATA_LIST& sections);
    void describe_temperature(GROUPS& groups, const DATA_LIST& sections);
    void describe_hashes(ITEMS& items, const DATA_LIST& sections);
    // Appends the rows of the entries of one kind in the list a locating dword points at; false when
    // the dword locates no list.
    bool describe_entry_list(int& counter, ITEMS& items, const BITASM_DATA& section, uint32_t locator, int kind);

    void describe_security(GROUPS& groups, const DATA_LIST& sections, const DATA_LIST& signature_data);
    void describe_anti_tamper(GROUPS& groups, const DATA_LIST& sections);
    void describe_attestation(GROUPS& groups, const DATA_LIST& sections);
    void describe_security_options(GROUPS& groups, const DATA_LIST& sections);
    bool is_multi_authority(const DATA_LIST& sections) const;

    void describe_firmware(GROUPS& groups, const DATA_LIST& sections, const DATA_LIST& signature_data);
    void describe_signature_chains(ITEMS& items, const std::string& name, const DATA_LIST& sections,
                                   const DATA_LIST& signature_data);

    bool is_newer_device() const { return m_device_version >= 1.5f; }
};
