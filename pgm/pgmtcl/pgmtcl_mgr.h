// The package's process-wide entry object: it owns the package's one programmer, keeps one device
// session per Tcl interpreter and creates the report parser that fits a programming file. It lives
// as long as the process, so that a thread still at work as the process ends never finds it gone.
#pragma once

#include "pgm/pgmtcl/pgmtcl_interp_slots.h"
#include "platform/corelib/corelib_fileio.h"

#include <tcl.h>

#include <vector>

class PGME_PROGRAMMER;
class PGMTCL_DEVICE;
class PGMTCL_FILE_PARSER;

class PGMTCL_MGR {
public:
    // The singleton, built at the first call.
    static PGMTCL_MGR& get_manager();
    // Drops the interpreter's session when the manager exists (the package leaves the interpreter).
    static void release_interpreter(Tcl_Interp* interp);

    PGMTCL_MGR(const PGMTCL_MGR&) = delete;
    PGMTCL_MGR& operator=(const PGMTCL_MGR&) = delete;

    // The interpreter's device session; the manager keeps it until the interpreter is deleted.
    // Null while no session can be made for it.
    PGMTCL_DEVICE* get_device(Tcl_Interp* interp);
    // A new session (made on this manager's programmer) becomes the interpreter's, replacing the one
    // it had; the manager owns it.
    void replace_device(Tcl_Interp* interp, PGMTCL_DEVICE* session);

    // A new report parser for the file, owned by the caller; null when the file does not exist or
    // no report reads its kind.
    PGMTCL_FILE_PARSER* get_file_parser(FIO_PATH path, Tcl_Interp* interp);
    // The file types the package reports on.
    std::vector<FIO_FILE_TYPE> get_supported_file_ext() const;

    PGME_PROGRAMMER* get_programmer() const { return m_programmer; }

private:
    PGMTCL_MGR();
    ~PGMTCL_MGR() = delete;

    PGMTCL_INTERP_SLOTS<PGMTCL_DEVICE> m_devices;
    PGME_PROGRAMMER* m_programmer = nullptr;
};
