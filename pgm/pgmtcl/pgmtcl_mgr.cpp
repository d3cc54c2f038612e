/*
 * Ties the Tcl commands to one shared programmer: the first call of get_manager builds the manager
 * and its programmer, and each interpreter's session is then made on that programmer and kept in
 * m_devices. File parsers are created afresh and not kept here.
 */
#include "pgm/pgmtcl/pgmtcl_mgr.h"

#include "pgm/pgme/pgme_engine.h"
#include "pgm/pgmtcl/pgmtcl_device.h"
#include "pgm/pgmtcl/pgmtcl_file_parser.h"
#include "pgm/pgmtcl/pgmtcl_package_lock.h"
#include "platform/corelib/corelib_messages.h"

#include <atomic>

namespace {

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

// The flag is read under the package lock, and testing it first keeps the deletion of an
// interpreter from building a manager and programmer just to drop nothing.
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
        MSG_INTERNAL_ERROR::report("m_programmer", "PGMTCL", "pgm/pgmtcl/pgmtcl_mgr", __LINE__);
    }
    s_manager_exists = true;
}

PGMTCL_DEVICE* PGMTCL_MGR::get_device(Tcl_Interp* interp)
{
    // The creator is passed as a lambda so that the slots can make the session on demand.
    return m_devices.get(interp, [this, interp] { return new PGMTCL_DEVICE(m_programmer, interp); });
}

void PGMTCL_MGR::replace_device(Tcl_Interp* interp, PGMTCL_DEVICE* session)
{
    m_devices.replace(interp, session);
}

PGMTCL_FILE_PARSER* PGMTCL_MGR::get_file_parser(FIO_PATH path, Tcl_Interp* interp)
{
    return pgmtcl_new_file_parser(path, interp);
}

std::vector<FIO_FILE_TYPE> PGMTCL_MGR::get_supported_file_ext() const
{
    return {std::begin(SUPPORTED_FILE_TYPES), std::end(SUPPORTED_FILE_TYPES)};
}
