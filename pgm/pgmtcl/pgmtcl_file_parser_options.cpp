// What the reports on SOF and PMSF files share: they read the option records (protobuf), so they
// live in a library of their own (pgmtcl_option_reports.h).
#include "options.pb.h"
#include "pgm/pgmtcl/pgmtcl_file_parser_pmsf.h"
#include "pgm/pgmtcl/pgmtcl_file_parser_sof.h"
#include "pgm/pgmtcl/pgmtcl_options_codec.h"
#include "pgm/pgmtcl/pgmtcl_option_reports.h"
#include "platform/corelib/corelib_memory.h"
#include "platform/proglib/bitstream/bitasm_mgr.h"
#include "platform/proglib/proglib_common.h"

// Opens the file for either report and posts the reason when it returns null. A reader that is
// returned belongs to the caller and has to go back through BITASM_MGR::delete_sof_reader_ptr, as
// the PMSF report arranges with a unique_ptr.
BITASM_SOF_READER* PGMTCL_FILE_PARSER::open_sof_reader(BITASM_SOF_DEVICE_INFO& info) const
{
    const std::string path = m_file_path.fullpath();
    if (!FIO_FILE_SYSTEM::exists(path)) {
        post_file_io_error();
        return nullptr;
    }
    // Comes before the reader is requested, so the codec is in place while the file is analysed.
    pgmtcl_register_options_codec();
    // The call needs these lists, but their contents are dropped on return; the text for a failure
    // comes from info.
    std::vector<BITASM_DATA> data, more_data;
    std::vector<BITASM_MSG> messages;
    BITASM_SOF_READER* reader =
        BITASM_MGR::get_sof_reader_ptr(path, "", info, true, false, false, data, more_data, messages, nullptr);
    if (!reader)
        post_corrupted_file(info.state, info.detail);
    return reader;
}

// Covers the case where a reader was obtained and info still carries a detail: the fault becomes a
// group of the report instead of ending it. An empty detail adds nothing.
void PGMTCL_FILE_PARSER::add_error_group(std::vector<PGMTCL_FILE_INFO_GROUP>& groups,
                                         const BITASM_SOF_DEVICE_INFO& info, const char* kind)
{
    if (info.detail.empty())
        return;
    groups.push_back({"Error",
                      {{"Error info", MEM_DETAIL::stl_raw_sprintf("The %s file is %s.", kind, info.state.c_str())},
                       {"Error detail", info.detail}}});
}

// Each region gives two rows numbered by its position, not by its ID: two regions give the ID and
// hash of POF0, then those of POF1.
void PGMTCL_FILE_PARSER::add_pr_region_rows(const PB::OPTIONS* secondary, ITEMS& items)
{
    // The null test must come first. The flag must be both present and true, otherwise no rows are
    // added.
    if (!secondary || !secondary->has_device() || !secondary->device().has_enable_pr_pof_id() ||
        !secondary->device().enable_pr_pof_id())
        return;
    for (int i = 0; i < secondary->prpof_id_size(); ++i) {
        const PB::OPTIONS_PRPOF_ID& region = secondary->prpof_id(i);
        const std::string& hash = region.hash();
        // The hash is passed with its size, so zero bytes inside it do not cut it short.
        items.emplace_back(MEM_DETAIL::stl_raw_sprintf("POF%d region ID", i), dword_to_hex_string(region.rid()));
        items.emplace_back(MEM_DETAIL::stl_raw_sprintf("POF%d hash", i),
                           DER_URARIV::convert_byte_array_to_hex_string(
                               reinterpret_cast<const unsigned char*>(hash.data()), hash.size(), true, false));
    }
}

// The entries, looked up by name where the library is loaded.
extern "C" {

// C linkage keeps the name unmangled and default visibility keeps it exported; renaming either
// entry breaks the lookup by name. The caller takes over the new object.
__attribute__((visibility("default"))) PGMTCL_FILE_PARSER* pgmtcl_new_sof_file_parser(const FIO_PATH& path,
                                                                                       Tcl_Interp* tcl_interp)
{
    return new PGMTCL_FILE_PARSER_SOF(path, tcl_interp);
}

__attribute__((visibility("default"))) PGMTCL_FILE_PARSER* pgmtcl_new_pmsf_file_parser(const FIO_PATH& path,
                                                                                        Tcl_Interp* tcl_interp)
{
    return new PGMTCL_FILE_PARSER_PMSF(path, tcl_interp);
}
}
