// The report factory: which report reads which kind of file.
#include "pgm/pgmtcl/pgmtcl_file_parser_akf.h"
#include "pgm/pgmtcl/pgmtcl_file_parser_ccert.h"
#include "pgm/pgmtcl/pgmtcl_file_parser_jic.h"
#include "pgm/pgmtcl/pgmtcl_file_parser_pof.h"
#include "pgm/pgmtcl/pgmtcl_file_parser_rbf.h"
#include "pgm/pgmtcl/pgmtcl_file_parser_rpd.h"
#include "pgm/pgmtcl/pgmtcl_option_reports.h"

namespace {

using PARSER_CREATOR = PGMTCL_FILE_PARSER* (*)(const FIO_PATH& path, Tcl_Interp* interp);

// A constructor's address cannot be taken, so each instantiation wraps one in a plain function of
// the signature the table needs.
template <typename PARSER>
PGMTCL_FILE_PARSER* create_parser(const FIO_PATH& path, Tcl_Interp* interp)
{
    return new PARSER(path, interp);
}

struct FILE_PARSER_KIND
{
    FIO_EXTENSION_TYPE type;
    PARSER_CREATOR create;
};

// The report for each extension type, tested in this order.
const FILE_PARSER_KIND FILE_PARSER_KINDS[] = {
    {FIO_EXTENSION_SOF, &pgmtcl_new_sof_report},
    {FIO_EXTENSION_PMSF, &pgmtcl_new_pmsf_report},
    {FIO_EXTENSION_RBF, &create_parser<PGMTCL_FILE_PARSER_RBF>},
    {FIO_EXTENSION_RPD, &create_parser<PGMTCL_FILE_PARSER_RPD>},
    {FIO_EXTENSION_JIC, &create_parser<PGMTCL_FILE_PARSER_JIC>},
    {FIO_EXTENSION_POF, &create_parser<PGMTCL_FILE_PARSER_POF>},
    {FIO_EXTENSION_CCERT, &create_parser<PGMTCL_FILE_PARSER_CCERT>},
    {FIO_EXTENSION_AKF, &create_parser<PGMTCL_FILE_PARSER_AKF>},
};

} // namespace

// Chooses by extension type alone. A JIC stream whose extension type is POF gets the POF report,
// whose packet walk then stops at the tag. The parser is handed over as a raw pointer, so the
// caller has to delete it.
PGMTCL_FILE_PARSER* pgmtcl_new_file_parser(const FIO_PATH& path, Tcl_Interp* tcl_interp)
{
    // A missing file yields null whatever its extension; no parser exists yet that could post an
    // error, so the caller must handle null.
    if (!FIO_FILE_SYSTEM::exists(path.fullpath()))
        return nullptr;
    const FIO_EXTENSION_TYPE type = fio_get_extension_type(path.extension());
    for (const FILE_PARSER_KIND& kind : FILE_PARSER_KINDS)
        if (kind.type == type)
            return kind.create(path, tcl_interp);
    // An extension type outside the table also gives null, which callers cannot tell from a
    // missing file.
    return nullptr;
}
