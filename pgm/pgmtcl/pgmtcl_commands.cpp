#include "pgm/pgmtcl/pgmtcl_commands.h"

#include "pgm/pgmtcl/pgmtcl_device.h"
#include "pgm/pgmtcl/pgmtcl_device_api_sdm.h"
#include "pgm/pgmtcl/pgmtcl_hex_words.h"
#include "pgm/pgmtcl/pgmtcl_messages.h"
#include "pgm/pgmtcl/pgmtcl_mgr.h"
#include "pgm/pgmtcl/pgmtcl_package_lock.h"
#include "pgm/pgmtcl/pgmtcl_tcl_args_auto.h"
#include "pgm/pgme/pgme_engine.h"
#include "platform/proglib/algo/pgmalgo_do_sdm_util.h"
#include "platform/proglib/algo/pgmalgo_sdm_protocol.h"
#include "platform/corelib/corelib_exit.h"
#include "platform/proglib/proglib_common.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using PROCESS_ARGUMENTS = int (*)(XTCL_ARGS*, bool&, int, const char*[]);

enum : uint32_t { OPTION_CABLE = 4, OPTION_CMD_CODE = 5, OPTION_CMD_PARAM = 6, OPTION_DEVICE_INDEX = 7 };

// Parses the call; a help request or a parse error ends the command with the binding's status,
// which `done` then says.
int parse(Tcl_Interp* interp, PROCESS_ARGUMENTS process, XTCL_ARGS& args, int argc, const char* argv[], bool& done)
{
    bool help = false;
    const int status = process(&args, help, argc, argv);
    done = status != TCL_OK || help;
    if (status != TCL_OK) {
        Tcl_SetErrorCode(interp, PGMTCL_ERROR_CODE, "USAGE", nullptr);
    }
    return status;
}

// The error result of the text with errorCode {PGMTCL word}.
int fail(Tcl_Interp* interp, const char* word, const std::string& text)
{
    xtcl_error_msg_impl(interp, "%s", text.c_str());
    Tcl_SetErrorCode(interp, PGMTCL_ERROR_CODE, word, nullptr);
    return TCL_ERROR;
}

// What a command wrote to the devices is saved as it returns, so that a process killed after it
// (Ctrl-C in tclsh) keeps it; a command whose changes cannot be saved fails (the reason is posted).
int kept(Tcl_Interp* interp, int status)
{
    if (gen_save_now() || status != TCL_OK) {
        return status;
    }
    return fail(interp, "STATE", "What the command wrote to the device could not be kept.");
}

// Word arrays of one mailbox exchange, released when the command returns.
struct WORDS {
    std::unique_ptr<uint32_t[]> data;
    uint32_t count = 0;
};

// The error result of a failed exchange: the decoded refusal of the device when it answered (with
// errorCode {PGMTCL SDM code}), else the engine's report of the exchange (a command nothing answered,
// named by its code), else the message the session posted on the way.
std::string failure_detail(Tcl_Interp* interp, PGMTCL_DEVICE& session, const WORDS& response)
{
    if (response.data && response.count > 0) {
        const uint32_t code = response.data[0] & 0x7FF;
        Tcl_SetErrorCode(interp, PGMTCL_ERROR_CODE, "SDM", std::to_string(code).c_str(), nullptr);
        return session.decode_response_error_code(code);
    }
    if (auto* util = dynamic_cast<PGMALGO_DO_SDM_UTIL*>(session.get_programmer()->get_unified_custom_engine())) {
        pgmtcl_post_message(std::exchange(util->m_pending_message, nullptr), interp);
    }
    return Tcl_GetStringResult(interp);
}

constexpr const char* NO_SESSION = "No session is started: pgmtcl_start_pct selects a cable and a device first.";

// Sends one command on the interpreter's session; the session's engine runs only for the exchange.
int send_on_session(Tcl_Interp* interp, uint32_t code, const WORDS& params)
{
    PGMTCL_DEVICE* session = PGMTCL_MGR::get_manager().get_device(interp);
    Tcl_ResetResult(interp);
    // A numbered message or the device's refusal replaces this errorCode on the way.
    Tcl_SetErrorCode(interp, PGMTCL_ERROR_CODE, "FAILED", nullptr);
    if (!session || !session->get_chain_element()) {
        return fail(interp, "NO_SESSION", std::string("Operation failed. ") + NO_SESSION);
    }
    WORDS response;
    WORDS command;
    std::string detail;
    // A session without a selected device is refused here: starting it needs a device.
    bool ok = session && session->get_chain_element() && session->init();
    if (ok) {
        uint32_t* response_words = nullptr;
        uint32_t* command_words = nullptr;
        ok = session->send_command(code, params.data.get(), params.count, &response_words, &response.count,
                                   &command_words, &command.count);
        response.data.reset(response_words);
        command.data.reset(command_words);
        if (!ok) {
            detail = failure_detail(interp, *session, response);
        }
    } else {
        detail = Tcl_GetStringResult(interp);
    }
    if (session && session->get_chain_element()) {
        session->terminate();
    }
    if (!ok) {
        // The errorCode set on the way stays: the result text is replaced, not the code.
        return detail.empty() ? xtcl_error_msg_impl(interp, "%s", "Operation failed.")
                              : xtcl_error_msg_impl(interp, "Operation failed. %s", detail.c_str());
    }
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"COMMAND", pgmtcl_words_to_hex_string(command.data.get(), command.count)},
        {"RESPONSE", pgmtcl_words_to_hex_string(response.data.get(), response.count)},
    };
    Tcl_ResetResult(interp);  // drops the errorCode set for a failure
    Tcl_SetObjResult(interp, pgmtcl_pairs_to_tcl_list(interp, pairs));
    return TCL_OK;
}

}  // namespace

Tcl_Obj* pgmtcl_pairs_to_tcl_list(Tcl_Interp* interp, const std::vector<std::pair<std::string, std::string>>& pairs)
{
    Tcl_Obj* list = Tcl_NewListObj(0, nullptr);
    for (const auto& [first, second] : pairs) {
        Tcl_Obj* pair = Tcl_NewListObj(0, nullptr);
        xtcl_add_obj_to_tcl_list(interp, pair, Tcl_NewStringObj(first.c_str(), -1));
        xtcl_add_obj_to_tcl_list(interp, pair, Tcl_NewStringObj(second.c_str(), -1));
        xtcl_add_obj_to_tcl_list(interp, list, pair);
    }
    return list;
}

namespace {

int start_pct(Tcl_Interp* interp, int argc, const char* argv[])
{
    XTCL_ARGS args(interp);
    bool done = false;
    const int status = parse(interp, &pgmtcl_process_start_pct_arguments, args, argc, argv, done);
    if (done) {
        return status;
    }
    std::string cable;
    args.get_one_arg_option(OPTION_CABLE, cable);
    uint32_t index = 1;
    if (!args.get_uint_arg_option(OPTION_DEVICE_INDEX, index)) {
        index = 1;
    }
    // The new session is built beside the running one, which a failure leaves as it was.
    PGMTCL_MGR& manager = PGMTCL_MGR::get_manager();
    std::unique_ptr<PGMTCL_DEVICE> session(new PGMTCL_DEVICE(manager.get_programmer(), interp));
    if (!session->set_device_cable(cable) || !session->set_device_index(index)) {
        return TCL_ERROR;
    }
    manager.replace_device(interp, session.release());
    return TCL_OK;
}

}  // namespace

int pgmtcl_start_pct_handler(ClientData, Tcl_Interp* interp, int argc, const char* argv[])
{
    const PGMTCL_PACKAGE_LOCK lock;
    return kept(interp, start_pct(interp, argc, argv));
}

namespace {

int end_pct(Tcl_Interp* interp, int argc, const char* argv[])
{
    XTCL_ARGS args(interp);
    bool done = false;
    const int status = parse(interp, &pgmtcl_process_end_pct_arguments, args, argc, argv, done);
    if (done) {
        return status;
    }
    PGMTCL_DEVICE* session = PGMTCL_MGR::get_manager().get_device(interp);
    return session && session->clear() ? TCL_OK : TCL_ERROR;
}

}  // namespace

int pgmtcl_end_pct_handler(ClientData, Tcl_Interp* interp, int argc, const char* argv[])
{
    const PGMTCL_PACKAGE_LOCK lock;
    const int status = end_pct(interp, argc, argv);
    // The session has ended either way: a state that cannot be kept is said by the save itself
    // (290002, naming the file), and the command that changed it has failed already.
    if (status == TCL_OK)
        (void)gen_save_now();
    return status;
}

namespace {

int send_command(Tcl_Interp* interp, int argc, const char* argv[])
{
    XTCL_ARGS args(interp);
    bool done = false;
    const int status = parse(interp, &pgmtcl_process_send_command_arguments, args, argc, argv, done);
    if (done) {
        return status;
    }
    std::string code_text;
    std::string param_text;
    args.get_one_arg_option(OPTION_CMD_CODE, code_text);
    args.get_one_arg_option(OPTION_CMD_PARAM, param_text);
    if (code_text.empty()) {
        return fail(interp, "VALUE", "Invalid cmd_code value. The value cannot be empty.");
    }
    bool valid = false;
    const uint32_t code = DER_URARIV::convert_string_to_dword(code_text, false, &valid, nullptr, false);
    if (!valid || code > sdm_mbox::MAX_COMMAND_CODE) {
        return fail(interp, "VALUE", "Invalid cmd_code value " + code_text + ".");
    }
    WORDS params;
    if (!param_text.empty()) {
        unsigned count = 0;
        uint32_t* words = DER_URARIV::convert_string_to_dword_array(param_text, &count, &valid);
        params.data.reset(words);
        params.count = count;
        if (!valid || !words || params.count == 0) {
            return fail(interp, "VALUE", "Invalid cmd_param value " + param_text);
        }
        if (params.count > PGMTCL_DEVICE_API_SDM::MAX_COMMAND_PARAMS) {
            return fail(interp, "VALUE",
                        "Invalid cmd_param value: a mailbox command carries at most " +
                            std::to_string(PGMTCL_DEVICE_API_SDM::MAX_COMMAND_PARAMS) + " parameter words, not " +
                            std::to_string(params.count) + ".");
        }
    }
    return send_on_session(interp, code, params);
}

}  // namespace

int pgmtcl_send_command_handler(ClientData, Tcl_Interp* interp, int argc, const char* argv[])
{
    const PGMTCL_PACKAGE_LOCK lock;
    return kept(interp, send_command(interp, argc, argv));
}
