// The option reports of the shared report library: loaded from libpgmtcloptions.so beside it with the
// first of them.
#include "pgm/pgmtcl/pgmtcl_option_reports.h"

#include <string>

#include <dlfcn.h>

namespace {

using PARSER_CREATOR = PGMTCL_FILE_PARSER* (*)(const FIO_PATH& path, Tcl_Interp* interp);

constexpr const char* OPTION_REPORTS_LIBRARY = "libpgmtcloptions.so";

// The folder of this library, with its trailing slash ("" when it cannot be told).
std::string library_folder()
{
    Dl_info self{};
    if (!dladdr(reinterpret_cast<void*>(&library_folder), &self) || !self.dli_fname)
        return {};
    const std::string path = self.dli_fname;
    return path.substr(0, path.rfind('/') + 1);
}

// The option-record library's entry of that name; null when the library cannot be loaded.
PARSER_CREATOR option_report_entry(const char* name)
{
    static void* const library =
        dlopen((library_folder() + OPTION_REPORTS_LIBRARY).c_str(), RTLD_NOW | RTLD_LOCAL);
    return library ? reinterpret_cast<PARSER_CREATOR>(dlsym(library, name)) : nullptr;
}

PGMTCL_FILE_PARSER* new_option_report(const char* entry, const FIO_PATH& path, Tcl_Interp* tcl_interp)
{
    const PARSER_CREATOR create = option_report_entry(entry);
    return create ? create(path, tcl_interp) : nullptr;
}

} // namespace

PGMTCL_FILE_PARSER* pgmtcl_new_sof_report(const FIO_PATH& path, Tcl_Interp* tcl_interp)
{
    return new_option_report("pgmtcl_new_sof_file_parser", path, tcl_interp);
}

PGMTCL_FILE_PARSER* pgmtcl_new_pmsf_report(const FIO_PATH& path, Tcl_Interp* tcl_interp)
{
    return new_option_report("pgmtcl_new_pmsf_file_parser", path, tcl_interp);
}
