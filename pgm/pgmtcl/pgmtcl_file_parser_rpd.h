// Report on a configuration flash image (RPD): which bitstreams the flash holds, each described as
// the RBF report describes a bitstream, and the structures of a flash laid out for remote system
// update (RSU): the four firmware copies and their pointer blocks, the BOS partition and PUF data,
// the RSU configuration pointer blocks and sub-partition tables, and the application images. The
// JIC and POF reports hand the flash image of their own files to the same analyser.
#pragma once

#include "pgm/pgmtcl/pgmtcl_file_parser_rbf.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class PGMTCL_FILE_PARSER_RPD : public PGMTCL_FILE_PARSER_RBF
{
public:
    PGMTCL_FILE_PARSER_RPD(FIO_PATH file_path, Tcl_Interp* tcl_interp);
    ~PGMTCL_FILE_PARSER_RPD() override;

    bool read_file_info(std::vector<PGMTCL_FILE_INFO_SECTION>& sections) override;
    bool read_opened_file(const std::shared_ptr<BITASM_FILE_SOURCE>& file,
                          std::vector<PGMTCL_FILE_INFO_SECTION>& sections) override;

    // Appends the sections that describe the flash image and posts what is wrong with it (path names
    // the file in the messages); true when the image could be described. An image whose first dword
    // is the firmware magic with its bits reversed byte by byte is read turned around. The sections
    // of an image with a keeper or a source are views into it; without one, copies.
    bool analyze_flash_image(const std::string& path, std::vector<PGMTCL_FILE_INFO_SECTION>& sections,
                             const BITASM_DATA& image);

protected:
    using IMAGE = BITASM_DATA; // the image's bytes and count, read through pgmtcl_report_bytes.h
    using LOADED_FILE = std::shared_ptr<BITASM_FILE_SOURCE>;

    // The file, opened to be read a piece at a time (only what the analysis asks for is read) and
    // watched while it is read. Null, with the message posted, when the file is missing; a file that
    // cannot be opened posts "Cannot save or open file" only when unreadable_is_posted.
    LOADED_FILE load_file(bool unreadable_is_posted) const;
    // length bytes of a loaded file from offset (they lie in it), as an image read from the file as
    // it is asked for, whose sections keep the file open.
    static IMAGE view_of(const LOADED_FILE& file, uint64_t offset, uint64_t length);
    using ADDRESSES = std::vector<uint64_t>;
    using APPLICATION_IMAGES = std::vector<std::pair<uint64_t, uint32_t>>; // start offset, length

    // The image begins as an SDM flash image does: with a firmware or option section, or with a
    // firmware section stored bit-reversed.
    static bool begins_as_sdm_image(const IMAGE& image);
    // Two firmware sections followed by a section named "DCIO".
    static bool is_dcio_first_layout(const IMAGE& image);
    // The length of the run of sections from offset: each section is counted whole, and the run
    // ends at the first section that starts at or past limit bytes, has no magic or has the size 0;
    // for one_bitstream also at a later section that carries an identity record (the first section
    // of the next bitstream).
    static uint32_t measure_image(const IMAGE& image, uint64_t offset, uint32_t limit, bool one_bitstream = false);
    static void release_bitstream_data(DATA_LIST& list);

    // BOS partition and PUF data table.
    void describe_puf_table(GROUPS& groups, const IMAGE& image) const;
    void describe_bos_partition(GROUPS& groups, const IMAGE& image) const;
    void describe_bos_objects(const IMAGE& image, uint32_t block, ITEMS& items) const;
    static uint32_t find_bos_block(const IMAGE& image, uint32_t start);

    // RSU configuration pointer blocks and sub-partition tables named by the first firmware copy.
    void describe_config_pointer_blocks(GROUPS& groups, ADDRESSES& image_pointers, const IMAGE& image) const;
    void describe_sub_partition_tables(GROUPS& groups, APPLICATION_IMAGES& application_images, const IMAGE& image,
                                       ADDRESSES image_pointers) const;

    // Firmware copies and their pointer blocks.
    bool detect_rsu_layout(const IMAGE& image);
    void check_pointer_blocks(const IMAGE& image, ADDRESSES& main_sections, uint32_t& section_count,
                              std::vector<int>& bad_copies) const;
    static bool has_multiple_flash_devices(const BITASM_DATA& copy);
    void describe_cmf_sections(GROUPS& groups, const DATA_LIST& sections, const DATA_LIST& signature_data,
                               const std::vector<int>& bad_copies);
    static bool select_cmf_records(const DATA_LIST& sections, const NAMES& names, DATA_LIST& records);
    static bool select_cmf_signature_data(const DATA_LIST& signature_data, const NAMES& names, DATA_LIST& selected);
    void describe_cmf_signature_chain(ITEMS& items, const BITASM_DATA& record, const BITASM_DATA& signature_data);

    uint32_t copy_distance() const { return m_copy_stride * 262144u; }

    uint32_t m_copy_stride = 0;   // distance between firmware copies, in 256 KB
    uint32_t m_layout_family = 78; // family code of the layout word

private:
    struct ANALYSIS;
    // One analysis of length bytes at offset by the bitstream analyser, its text kept in the state.
    void analyse(ANALYSIS& analysis, uint64_t offset, uint64_t length, bool image_piece) const;
    void analyse_with_device_name(ANALYSIS& analysis, uint64_t offset, uint64_t length) const;
    // Notes what the analysis just split (when it succeeded) for the description of the same bytes.
    static void remember_split(ANALYSIS& analysis, uint64_t offset, uint64_t length, std::size_t first);
    static void forget_split(ANALYSIS& analysis);
    static bool succeeded(const ANALYSIS& analysis);
    // Describes the bitstream just analysed and releases what the analysis handed out.
    void describe(ANALYSIS& analysis, uint64_t offset, uint64_t length, GROUPS& groups);
    // The two messages of a bitstream that was not found; what its analysis handed out is dropped,
    // so that no later description takes it for its own.
    void report_failure(ANALYSIS& analysis, const std::string& label) const;
    void post_corrupted(const ANALYSIS& analysis, const std::string& detail) const;

    void analyze_rsu_image(ANALYSIS& analysis);
    bool analyze_main_sections(ANALYSIS& analysis, GROUPS& main_groups);
    void analyze_firmware_copies(ANALYSIS& analysis);
    void analyze_factory_image(ANALYSIS& analysis);
    void describe_rsu_structures(ANALYSIS& analysis);
    void analyze_application_images(ANALYSIS& analysis, const APPLICATION_IMAGES& images);
    void analyze_dcio_first_image(ANALYSIS& analysis);
    void analyze_plain_image(ANALYSIS& analysis);
};
