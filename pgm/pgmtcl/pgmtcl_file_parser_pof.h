// Report on a Programmer Object File (POF) of configuration flash: the descriptive packets of its
// packet stream (the stream of the JIC report) as the group "POF Header" with the configuration
// scheme of its ASC Mode packet, then each flash record of its address-and-data packets described by
// the flash-image analyser.
//
// The engine's own POF, a programming-file container (platform/proglib/proglib_container.h), gets a
// report of the same shape: its device, creator, flash devices, configuration scheme (the integer
// header value "prog_mode") and CRC-32 as the "POF Header", and each flash block's data handed to
// the flash-image analyser; a block that does not begin as an SDM flash image (the image of a flash
// behind a loader) gets the titled line "Flash block N holds no SDM flash image." instead.
//
// Without an ASC Mode packet before it, an address-and-data packet's image begins with an address
// table (pairs of u32 (first, second), ended by a first word of 0xFFFFFFFF; a pair names the words
// from (first AND 0x0FFFF800) to second, counted in u32 words from the image's start), and each
// record it names is a run of blocks (u32 header whose upper 16 bits are the data length in bytes,
// then the data), joined before the analysis.
#pragma once

#include "pgm/pgmtcl/pgmtcl_file_parser_jic.h"

class PGMIO_CONTAINER_READER;

#include <string>
#include <vector>

class PGMTCL_FILE_PARSER_POF : public PGMTCL_FILE_PARSER_JIC
{
public:
    PGMTCL_FILE_PARSER_POF(FIO_PATH file_path, Tcl_Interp* tcl_interp);
    ~PGMTCL_FILE_PARSER_POF() override;

    bool read_opened_file(const std::shared_ptr<BITASM_FILE_SOURCE>& file,
                          std::vector<PGMTCL_FILE_INFO_SECTION>& sections) override;

protected:
    using RECORDS = std::vector<PGMTCL_FLASH_SPAN>;

    // The scheme name of an ASC Mode packet's data (its low 5 bits index the scheme names).
    static std::string read_config_scheme(const FILE_BYTES& file, uint32_t data_offset);
    static std::string config_scheme_name(uint32_t value);
    bool read_pof_packets(const FILE_BYTES& file, std::string& scheme, RECORDS& records,
                          std::vector<PGMTCL_FILE_INFO_SECTION>& sections) const;
    bool read_packet_stream(const LOADED_FILE& file, std::vector<PGMTCL_FILE_INFO_SECTION>& sections);
    bool read_container(const LOADED_FILE& file, std::vector<PGMTCL_FILE_INFO_SECTION>& sections);
    // The report of a container whose sections are parsed (file: its bytes as mapped); false, posted,
    // when it is no POF or a section it describes is malformed, or when an image's analysis fails.
    bool describe_container(const PGMIO_CONTAINER_READER& container, const FILE_BYTES& file, const LOADED_FILE& loaded,
                            std::vector<PGMTCL_FILE_INFO_SECTION>& sections);
    // The records an address table names; false, posted, for a pair outside its image.
    bool split_address_table(const FILE_BYTES& file, const PGMTCL_FLASH_SPAN& span, RECORDS& records) const;
    // The data of a record's blocks, one after another; false, posted, for a block past the record.
    bool join_blocks(const BITASM_DATA& record, std::vector<unsigned char>& joined) const;
};
