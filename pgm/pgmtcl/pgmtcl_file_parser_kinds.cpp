// The report factory: which report reads which kind of file.
#include "pgm/pgmtcl/pgmtcl_file_parser_akf.h"
#include "pgm/pgmtcl/pgmtcl_file_parser_ccert.h"
#include "pgm/pgmtcl/pgmtcl_file_parser_jic.h"
#include "pgm/pgmtcl/pgmtcl_file_parser_pof.h"
#include "pgm/pgmtcl/pgmtcl_file_parser_rbf.h"
#include "pgm/pgmtcl/pgmtcl_file_parser_rpd.h"

#include <string>
#include <utility>

#include <dlfcn.h>

namespace {

using PARSER_CREATOR = PGMTCL_FILE_PARSER* (*)(const FIO_PATH& path, Tcl_Interp* interp);

template <typename PARSER>
PGMTCL_FILE_PARSER* create_parser(const FIO_PATH& path, Tcl_Interp* interp)
{
    return new PARSER(path, interp);
}

// The reports that read option records need protobuf: they live in a library of their own beside
// this one, loaded with the first of them, so that the other reports start without protobuf.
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

// The option-record library a program named in place of the one beside this library.
std::string& named_option_reports_library()
{
    static std::string path;
    return path;
}

// A creator of the option-record library; null when the library cannot be loaded.
PARSER_CREATOR option_report_creator(const char* name)
{
    static void* const library = [] {
        const std::string& named = named_option_reports_library();
        const std::string path = named.empty() ? library_folder() + OPTION_REPORTS_LIBRARY : named;
        return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    }();
    return library ? reinterpret_cast<PARSER_CREATOR>(dlsym(library, name)) : nullptr;
}

template <const char* NAME>
PGMTCL_FILE_PARSER* create_option_report(const FIO_PATH& path, Tcl_Interp* interp)
{
    const PARSER_CREATOR create = option_report_creator(NAME);
    return create ? create(path, interp) : nullptr;
}

constexpr char SOF_CREATOR[] = "pgmtcl_new_sof_file_parser";
constexpr char PMSF_CREATOR[] = "pgmtcl_new_pmsf_file_parser";

struct FILE_PARSER_KIND
{
    FIO_EXTENSION_TYPE type;
    PARSER_CREATOR create;
};

// The report for each extension type, tested in this order.
const FILE_PARSER_KIND FILE_PARSER_KINDS[] = {
    {FIO_EXTENSION_SOF, &create_option_report<SOF_CREATOR>},
    {FIO_EXTENSION_PMSF, &create_option_report<PMSF_CREATOR>},
    {FIO_EXTENSION_RBF, &create_parser<PGMTCL_FILE_PARSER_RBF>},
    {FIO_EXTENSION_RPD, &create_parser<PGMTCL_FILE_PARSER_RPD>},
    {FIO_EXTENSION_JIC, &create_parser<PGMTCL_FILE_PARSER_JIC>},
    {FIO_EXTENSION_POF, &create_parser<PGMTCL_FILE_PARSER_POF>},
    {FIO_EXTENSION_CCERT, &create_parser<PGMTCL_FILE_PARSER_CCERT>},
    {FIO_EXTENSION_AKF, &create_parser<PGMTCL_FILE_PARSER_AKF>},
};

} // namespace

void pgmtcl_set_option_reports_library(std::string path) noexcept { named_option_reports_library() = std::move(path); }

PGMTCL_FILE_PARSER* pgmtcl_new_file_parser(const FIO_PATH& path, Tcl_Interp* tcl_interp)
{
    if (!FIO_FILE_SYSTEM::exists(path.fullpath()))
        return nullptr;
    const FIO_EXTENSION_TYPE type = fio_get_extension_type(path.extension());
    for (const FILE_PARSER_KIND& kind : FILE_PARSER_KINDS)
        if (kind.type == type)
            return kind.create(path, tcl_interp);
    return nullptr;
}
