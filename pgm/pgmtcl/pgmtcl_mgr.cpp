#include "pgm/pgmtcl/pgmtcl_mgr.h"

#include "pgm/pgme/pgme_engine.h"
#include "pgm/pgmtcl/pgmtcl_device.h"
#include "pgm/pgmtcl/pgmtcl_file_parser_akf.h"
#include "pgm/pgmtcl/pgmtcl_file_parser_ccert.h"
#include "pgm/pgmtcl/pgmtcl_file_parser_jic.h"
#include "pgm/pgmtcl/pgmtcl_file_parser_pmsf.h"
#include "pgm/pgmtcl/pgmtcl_file_parser_pof.h"
#include "pgm/pgmtcl/pgmtcl_file_parser_rbf.h"
#include "pgm/pgmtcl/pgmtcl_file_parser_rpd.h"
#include "pgm/pgmtcl/pgmtcl_file_parser_sof.h"
#include "pgm/pgmtcl/pgmtcl_package_lock.h"
#include "platform/corelib/corelib_messages.h"

#include <atomic>

namespace {

const char* const MODULE = "PGMTCL";
const char* const SOURCE = "pgm/pgmtcl/pgmtcl_mgr";

using PARSER_CREATOR = PGMTCL_FILE_PARSER* (*)(const FIO_PATH& path, Tcl_Interp* interp);

template <typename PARSER>
PGMTCL_FILE_PARSER* create_parser(const FIO_PATH& path, Tcl_Interp* interp)
{
    return new PARSER(path, interp);
}

struct FILE_PARSER_KIND {
    FIO_EXTENSION_TYPE type;
    PARSER_CREATOR create;  // null while the reader of the kind is not part of the build
};

// The report for each extension type, tested in this order.
const FILE_PARSER_KIND FILE_PARSER_KINDS[] = {
    {FIO_EXTENSION_SOF, &create_parser<PGMTCL_FILE_PARSER_SOF>}, {FIO_EXTENSION_PMSF, &create_parser<PGMTCL_FILE_PARSER_PMSF>}, {FIO_EXTENSION_RBF, &create_parser<PGMTCL_FILE_PARSER_RBF>},
    {FIO_EXTENSION_RPD, &create_parser<PGMTCL_FILE_PARSER_RPD>},  {FIO_EXTENSION_JIC, &create_parser<PGMTCL_FILE_PARSER_JIC>},  {FIO_EXTENSION_POF, &create_parser<PGMTCL_FILE_PARSER_POF>},
    {FIO_EXTENSION_CCERT, &create_parser<PGMTCL_FILE_PARSER_CCERT>},
    {FIO_EXTENSION_AKF, &create_parser<PGMTCL_FILE_PARSER_AKF>},
};

const FIO_FILE_TYPE SUPPORTED_FILE_TYPES[] = {
    FIO_FILE_TYPE_SOF, FIO_FILE_TYPE_PMSF, FIO_FILE_TYPE_RBF,   FIO_FILE_TYPE_RPD,
    FIO_FILE_TYPE_JIC, FIO_FILE_TYPE_POF,  FIO_FILE_TYPE_CCERT, FIO_FILE_TYPE_AKF,
};

std::atomic<bool> s_manager_exists{false};

}  // namespace

PGMTCL_MGR& PGMTCL_MGR::get_manager()
{
    // Never destroyed: interpreters in other threads may still run commands as the process ends.
    static PGMTCL_MGR* const manager = new PGMTCL_MGR;
    return *manager;
}

void PGMTCL_MGR::release_interpreter(Tcl_Interp* interp)
{
    const PGMTCL_PACKAGE_LOCK lock;
    if (s_manager_exists) {
        get_manager().m_devices.drop(interp);
    }
}

PGMTCL_MGR::PGMTCL_MGR() : m_programmer(new PGME_PROGRAMMER())
{
    if (!m_programmer) {
        MSG_INTERNAL_ERROR::report("m_programmer", MODULE, SOURCE, __LINE__);
    }
    s_manager_exists = true;
}

PGMTCL_DEVICE* PGMTCL_MGR::get_device(Tcl_Interp* interp)
{
    return m_devices.get(interp, [this, interp] { return new PGMTCL_DEVICE(m_programmer, interp); });
}

void PGMTCL_MGR::replace_device(Tcl_Interp* interp, PGMTCL_DEVICE* session)
{
    m_devices.replace(interp, session);
}

PGMTCL_FILE_PARSER* PGMTCL_MGR::get_file_parser(FIO_PATH path, Tcl_Interp* interp)
{
    if (!FIO_FILE_SYSTEM::exists(path.fullpath())) {
        return nullptr;
    }
    const FIO_EXTENSION_TYPE type = fio_get_extension_type(path.extension());
    for (const FILE_PARSER_KIND& kind : FILE_PARSER_KINDS) {
        if (kind.type == type) {
            return kind.create ? kind.create(path, interp) : nullptr;
        }
    }
    return nullptr;
}

std::vector<FIO_FILE_TYPE> PGMTCL_MGR::get_supported_file_ext() const
{
    return {std::begin(SUPPORTED_FILE_TYPES), std::end(SUPPORTED_FILE_TYPES)};
}
