// Report on an SRAM Object File: the analyser's SOF reader gives the device and the option records
// the design was compiled with; a file without option records is read through a chain element
// instead. The option groups live in pgmtcl_sof_option_groups.cpp.
#pragma once

#include "pgm/pgmtcl/pgmtcl_file_parser.h"

class PGMTCL_FILE_PARSER_SOF : public PGMTCL_FILE_PARSER
{
public:
    PGMTCL_FILE_PARSER_SOF(FIO_PATH file_path, Tcl_Interp* tcl_interp);
    ~PGMTCL_FILE_PARSER_SOF() override;

    bool read_file_info(std::vector<PGMTCL_FILE_INFO_SECTION>& sections) override;

protected:
    float m_device_version = 1.0f;

private:
    using GROUPS = std::vector<PGMTCL_FILE_INFO_GROUP>;

    // What the option groups read: the header record and both option records of the reader.
    struct SOURCE
    {
        const BITASM_SOF_DEVICE_INFO* header;
        const PB::OPTIONS& primary;
        const PB::OPTIONS* secondary;
    };

    bool read_legacy(std::vector<PGMTCL_FILE_INFO_SECTION>& sections) const;
    void add_general_group(GROUPS& groups, const BITASM_SOF_DEVICE_INFO* header, const PB::OPTIONS* primary) const;

    bool add_option_groups(GROUPS& groups, const SOURCE& source) const;
    void add_configuration(GROUPS& groups, const SOURCE& source) const;
    void add_pin_options(GROUPS& groups, const SOURCE& source) const;
    void add_power_management(GROUPS& groups, const SOURCE& source) const;
    void add_error_detection(GROUPS& groups, const SOURCE& source) const;
    void add_cvp(GROUPS& groups, const SOURCE& source) const;
    void add_partial_reconfiguration(GROUPS& groups, const SOURCE& source) const;
    bool add_security(GROUPS& groups, const SOURCE& source) const;
    void add_anti_tamper(GROUPS& groups, const SOURCE& source) const;
    void add_temperature(GROUPS& groups, const SOURCE& source) const;
    void add_attestation(GROUPS& groups, const SOURCE& source) const;
    void add_security_options(GROUPS& groups, const SOURCE& source) const;
    void add_tiles(GROUPS& groups, const SOURCE& source) const;

    bool is_newer_device() const { return m_device_version >= 1.5f; }
};
