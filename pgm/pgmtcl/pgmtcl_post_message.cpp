// How the package's messages reach a Tcl interpreter, its own commands' and its reports'.
#include "pgm/pgmtcl/pgmtcl_file_parser.h"
#include "pgm/pgmtcl/pgmtcl_messages.h"
#include "platform/corelib/tclbind/corelib_tclbind.h"

#include <memory>
#include <string>

namespace {

// A report's message: an error that follows earlier ones of the same read is added below them.
void post_report_message(MSG_POST* message, Tcl_Interp* interp, bool after_earlier)
{
    std::string earlier;
    if (after_earlier)
        earlier = Tcl_GetStringResult(interp);
    pgmtcl_post_message(message, interp);
    if (!earlier.empty()) {
        const std::string text = earlier + "\n" + Tcl_GetStringResult(interp);
        Tcl_SetObjResult(interp, Tcl_NewStringObj(text.c_str(), int(text.size())));
    }
}

// The reports link no Tcl: the package hands them its poster as it loads.
struct REPORT_POSTER_INSTALLATION
{
    REPORT_POSTER_INSTALLATION() { pgmtcl_set_report_poster(&post_report_message); }
};
const REPORT_POSTER_INSTALLATION s_report_poster;

}  // namespace

void pgmtcl_post_message(MSG_POST* message, Tcl_Interp* interp)
{
    const std::unique_ptr<MSG_POST> owned(message);
    if (!owned) {
        return;
    }
    if (!interp) {
        owned->post();
    } else if (owned->get_type() == MSG_ERROR) {
        xtcl_error_msg_impl(interp, "%s", owned->get_msg_text_c_str());
        // A script tells the failures apart by the message number: errorCode {PGMTCL 22586}.
        Tcl_SetErrorCode(interp, PGMTCL_ERROR_CODE, std::to_string(owned->get_id()).c_str(), nullptr);
    } else if (!owned->is_null()) {
        xtcl_print_msg_impl(interp, "%s", owned->get_msg_text_c_str());
    }
}
