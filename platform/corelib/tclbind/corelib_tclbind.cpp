/*
 * Parses the arguments of Tcl commands against their option tables, and creates or removes a
 * package's commands in an interpreter. Set-up gathers callback rows in per-thread state between
 * begin and end. The end call copies them to a process-wide registry and gives Tcl pointers to
 * those copies, so a call from Tcl reaches the package's handler through guarded_command. The
 * handler can then check its words with XTCL_ARGS, which keeps the accepted values as text until
 * they are asked for. Failures go through xtcl_error_msg_impl, whose TCL_ERROR return lets callers
 * report and return in one statement.
 */
#include "platform/corelib/tclbind/corelib_tclbind.h"

#include <dlfcn.h>
#include <execinfo.h>

#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>

namespace {

// Indexed by help identifier; identifiers start at 1, so the empty entry fills slot 0.
const char* const HELP_OPTION_NAMES[] = {"", "h", "help", "long_help"};

bool is_help_option(uint32_t id) { return id >= XTCL_HELP_SHORT && id <= XTCL_HELP_LONG; }

const char* type_placeholder(uint32_t type) { return type == XTCL_ARG_UINT ? "<unsigned>" : "<string>"; }

// Formats in two passes, one to measure and one to write. An empty result and a formatting failure
// both give an empty string.
std::string vformat(const char* format, va_list args)
{
    // A va_list can be walked only once, so the measuring pass uses a copy and leaves args for the
    // writing pass.
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length <= 0) {
        return {};
    }
    // vsnprintf also writes a closing zero: four characters of text need a buffer of five, which
    // is cut back to four afterwards.
    std::string text(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(length));
    return text;
}

// Help options are not in the command's own table, so their names come from here and other names
// from the definition's enum_to_name.
std::string option_name(const XTCL_CMD* cmd, uint32_t id)
{
    return is_help_option(id) ? HELP_OPTION_NAMES[id] : cmd->get_definition().enum_to_name(id);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Commands and their arguments

XTCL_CMD::XTCL_CMD(const XTCL_CMD_DEFINITION& definition) : m_definition(definition)
{
    // Identifier 0 ends the table, and a null table gives a command without options. The records
    // are copied, but the definition's strings and functions are still the caller's and must
    // outlive the command.
    for (const XTCL_OPTION_RECORD* option = definition.options; option && option->id != 0; ++option) {
        m_options.push_back(*option);
    }
}

// The pointer leads into m_options, which changes only in the constructor, so it holds as long as
// the command object stays in place.
const XTCL_OPTION_RECORD* XTCL_CMD::find_option(uint32_t id) const
{
    for (const XTCL_OPTION_RECORD& option : m_options) {
        if (option.id == id) {
            return &option;
        }
    }
    return nullptr;
}

// Builds on the usage line: the short form is that line alone, the normal form adds the option
// list, and the long form also adds the category and the help options. Optional options appear in
// brackets, as in "Usage: name -a <string> [-b <unsigned>]". The text has no closing new line,
// because xtcl_print_msg_impl adds one.
std::string XTCL_CMD::get_help_text(uint32_t help_option) const
{
    std::string usage = std::string("Usage: ") + get_name();
    for (const XTCL_OPTION_RECORD& option : m_options) {
        std::string word = std::string("-") + m_definition.enum_to_name(option.id) + " " + type_placeholder(option.type);
        usage += option.optional ? " [" + word + "]" : " " + word;
    }
    if (help_option == XTCL_HELP_SHORT) {
        return usage;
    }
    std::string text;
    if (help_option == XTCL_HELP_LONG) {
        text += std::string("Command: ") + get_name() + " (category " + m_definition.category + ")\n";
    }
    text += usage;
    if (!m_options.empty()) {
        text += "\nOptions:";
        for (const XTCL_OPTION_RECORD& option : m_options) {
            text += std::string("\n  -") + m_definition.enum_to_name(option.id) + " " + type_placeholder(option.type) +
                    (option.optional ? "  (optional)" : "  (required)");
            const auto help = m_option_help.find(option.id);
            if (help != m_option_help.end()) {
                text += "\n      " + help->second;
            }
        }
    }
    if (help_option == XTCL_HELP_LONG) {
        text += "\nHelp options: -h, -help, -long_help";
    }
    return text;
}

// The definition's name_to_enum does the matching, abbreviations included. The search for
// candidates below serves only the error message, so a single candidate there still ends as an
// unknown option.
int XTCL_ARGS::resolve_option(const XTCL_CMD* cmd, const char* typed, uint32_t& id) const
{
    const char* name = typed + 1;  // past the dash
    id = cmd->get_definition().name_to_enum(name);
    // The identifier is checked against the table as well, since name_to_enum may return one that
    // the command does not own, as it does for a lone dash.
    if (is_help_option(id) || cmd->find_option(id)) {
        return TCL_OK;
    }
    // Name every option the typed prefix could mean, so an ambiguous abbreviation says so.
    std::vector<std::string> candidates;
    const size_t length = std::strlen(name);
    auto consider = [&](uint32_t option_id) {
        std::string full = option_name(cmd, option_id);
        // An empty name is a prefix of everything; without the length test a lone dash would be
        // reported as ambiguous.
        if (length > 0 && full.compare(0, length, name) == 0) {
            candidates.push_back("-" + full);
        }
    };
    for (uint32_t help = XTCL_HELP_SHORT; help <= XTCL_HELP_LONG; ++help) {
        consider(help);
    }
    for (const XTCL_OPTION_RECORD& option : cmd->get_options()) {
        consider(option.id);
    }
    if (candidates.size() > 1) {
        std::string list;
        for (const std::string& candidate : candidates) {
            list += (list.empty() ? "" : ", ") + candidate;
        }
        return xtcl_error_msg_impl(m_interp, "Ambiguous option %s for %s: could be %s", typed, cmd->get_name(),
                                   list.c_str());
    }
    return xtcl_error_msg_impl(m_interp, "Unknown option %s for %s. %s", typed, cmd->get_name(),
                               cmd->get_help_text(XTCL_HELP_SHORT).c_str());
}

// Checks a value and keeps it as typed. A repeated option is refused rather than replacing the
// earlier value.
int XTCL_ARGS::store_value(const XTCL_CMD* cmd, const XTCL_OPTION_RECORD& option, const char* text)
{
    const std::string name = option_name(cmd, option.id);
    if (m_values.count(option.id)) {
        return xtcl_error_msg_impl(m_interp, "Option -%s of %s is given more than once", name.c_str(), cmd->get_name());
    }
    if (option.type == XTCL_ARG_UINT) {
        uint32_t value = 0;
        const char* end = text + std::strlen(text);
        // from_chars does not accept a 0x prefix, so it is skipped here and base 16 chosen: "0x1F"
        // is read as 1F, which is 31. A leading zero alone does not mean octal: "010" is 10.
        const bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
        const char* first = hex ? text + 2 : text;
        const auto [stop, error] = std::from_chars(first, end, value, hex ? 16 : 10);
        // Refuses "0x" with no digits, "-1", "4294967296", which does not fit 32 bits, and "12ab",
        // where reading stops before the end.
        if (first == end || error != std::errc() || stop != end) {
            return xtcl_error_msg_impl(m_interp, "Option -%s of %s takes an unsigned integer, not \"%s\"", name.c_str(),
                                       cmd->get_name(), text);
        }
    }
    m_values[option.id] = text;
    return TCL_OK;
}

// Returns at the first error, with the values before it already stored. After TCL_OK the caller
// must look at help first: when it is set, the required options were not checked.
int XTCL_ARGS::process_tcl_command_arguments(const XTCL_CMD* cmd, bool& help, int argc, const char* argv[])
{
    help = false;
    m_values.clear();
    // Word 0 is the command's own name.
    for (int index = 1; index < argc; ++index) {
        const char* typed = argv[index];
        if (typed[0] != '-') {
            return xtcl_error_msg_impl(m_interp, "Unexpected argument \"%s\" for %s. %s", typed, cmd->get_name(),
                                       cmd->get_help_text(XTCL_HELP_SHORT).c_str());
        }
        uint32_t id = 0;
        if (resolve_option(cmd, typed, id) != TCL_OK) {
            return TCL_ERROR;
        }
        if (is_help_option(id)) {
            // -h asks for the help as -help does; the usage line alone goes with a usage error.
            const uint32_t asked = id == XTCL_HELP_SHORT ? XTCL_HELP : id;
            xtcl_print_msg_impl(m_interp, "%s", cmd->get_help_text(asked).c_str());
            help = true;
            // Words after a help option are not looked at, but an error in a word before it has
            // already been returned.
            return TCL_OK;
        }
        if (index + 1 >= argc) {
            return xtcl_error_msg_impl(m_interp, "Option -%s of %s needs a value", option_name(cmd, id).c_str(),
                                       cmd->get_name());
        }
        // The record cannot be null here: resolve_option accepted the identifier and help options
        // have returned above. The next word is taken as the value even when it starts with a
        // dash.
        if (store_value(cmd, *cmd->find_option(id), argv[++index]) != TCL_OK) {
            return TCL_ERROR;
        }
    }
    for (const XTCL_OPTION_RECORD& option : cmd->get_options()) {
        if (!option.optional && !m_values.count(option.id)) {
            return xtcl_error_msg_impl(m_interp, "Missing required option -%s for %s. %s",
                                       option_name(cmd, option.id).c_str(), cmd->get_name(),
                                       cmd->get_help_text(XTCL_HELP_SHORT).c_str());
        }
    }
    return TCL_OK;
}

// Leaves value untouched when the option was not given.
bool XTCL_ARGS::get_one_arg_option(uint32_t id, std::string& value) const
{
    const auto found = m_values.find(id);
    if (found == m_values.end()) {
        return false;
    }
    value = found->second;
    return true;
}

// Converts the stored text again by the same prefix rule as store_value. For an XTCL_ARG_UINT
// option that method has already refused trailing characters and overflow, so the error code is
// enough here.
bool XTCL_ARGS::get_uint_arg_option(uint32_t id, uint32_t& value) const
{
    std::string text;
    if (!get_one_arg_option(id, text)) {
        return false;
    }
    const bool hex = text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* first = text.c_str() + (hex ? 2 : 0);
    return std::from_chars(first, text.c_str() + text.size(), value, hex ? 16 : 10).ec == std::errc();
}

// ---------------------------------------------------------------------------------------------
// Package set-up

namespace {

// What one set-up has gathered so far; xtcl_end_package_setup takes it and leaves an empty one.
struct PACKAGE_SETUP {
    std::string name_space;
    std::string version;
    bool unregistering = false;
    std::vector<XTCL_CALLBACK> callbacks;
};

thread_local Tcl_Interp* t_interp = nullptr;
thread_local PACKAGE_SETUP t_setup;

// The commands each package registered, kept so that unregistering can delete them.
std::mutex s_packages_mutex;
// The map is shared by all threads, so s_packages_mutex must be held while it is searched or added
// to.
std::map<std::string, std::vector<XTCL_CALLBACK>>& registered_packages()
{
    static auto* const packages = new std::map<std::string, std::vector<XTCL_CALLBACK>>;  // never destroyed
    return *packages;
}

std::string command_path(const std::string& name_space, const char* name) { return name_space + "::" + name; }

// Runs a package's command procedure so that no C++ exception unwinds through Tcl's frames.
int guarded_command(ClientData data, Tcl_Interp* interp, int argc, const char* argv[])
{
    // The row that xtcl_end_package_setup gave to Tcl_CreateCommand. The handler does not see it:
    // its own client data is null.
    const XTCL_CALLBACK* callback = static_cast<const XTCL_CALLBACK*>(data);
    try {
        return callback->handler(nullptr, interp, argc, argv);
    } catch (const std::exception& error) {
        // The message goes in as an argument, so a percent sign in it is not read as a format.
        return xtcl_error_msg_impl(interp, "%s", error.what());
    } catch (...) {
        return xtcl_error_msg_impl(interp, "Internal error in command %s", callback->name);
    }
}

}  // namespace

namespace {
void forget_interpreter(ClientData, Tcl_Interp* interp)
{
    if (t_interp == interp) {
        t_interp = nullptr;
    }
}
}  // namespace

void xtcl_set_interpreter(Tcl_Interp* interp)
{
    if (t_interp == interp) {
        return;
    }
    // A deleted interpreter stops being current, so no later set-up reaches a dangling pointer.
    if (t_interp) {
        // Takes the callback off the old interpreter, so callbacks do not pile up when a thread
        // switches back and forth.
        Tcl_DontCallWhenDeleted(t_interp, &forget_interpreter, nullptr);
    }
    t_interp = interp;
    if (interp) {
        Tcl_CallWhenDeleted(interp, &forget_interpreter, nullptr);
    }
}

Tcl_Interp* xtcl_get_interpreter() { return t_interp; }

void xtcl_begin_package_setup(const char* name_space, const char* version, const char* library_name,
                              const char* function_prefix, bool unregistering)
{
    // Replaces whatever an unfinished set-up on this thread had gathered.
    t_setup = PACKAGE_SETUP{name_space, version, unregistering, {}};
}

// Adds to the rows gathered so far, up to the first one without a handler; a null table adds
// nothing. Only the name pointer is copied, and the registry keeps it for the life of the process,
// so the names must last as long.
void xtcl_register_callbacks(const XTCL_CALLBACK* callbacks)
{
    for (const XTCL_CALLBACK* row = callbacks; row && row->handler; ++row) {
        t_setup.callbacks.push_back(*row);
    }
}

// Creates the gathered commands in the thread's current interpreter. When unregistering, or with
// no rows, it only clears the set-up and succeeds; without an interpreter it fails before the
// registry is touched.
int xtcl_end_package_setup()
{
    // Taken out first, so that each return below leaves the thread's set-up empty.
    PACKAGE_SETUP setup = std::move(t_setup);
    t_setup = PACKAGE_SETUP{};
    if (setup.unregistering || setup.callbacks.empty()) {
        return TCL_OK;
    }
    Tcl_Interp* interp = xtcl_get_interpreter();
    if (!interp) {
        return TCL_ERROR;
    }
    // This pointer is used after the lock is released. That works because a map keeps its entries
    // in place as others are added, and the rows are written only while the entry is empty. A
    // second set-up of the namespace therefore creates commands from the first one's rows, and
    // pointers held by other interpreters stay valid.
    std::vector<XTCL_CALLBACK>* kept = nullptr;
    {
        std::lock_guard<std::mutex> lock(s_packages_mutex);
        kept = &registered_packages()[setup.name_space];
        if (kept->empty()) {
            *kept = setup.callbacks;
        }
    }
    Tcl_Namespace* name_space = Tcl_FindNamespace(interp, setup.name_space.c_str(), nullptr, 0);
    if (!name_space) {
        name_space = Tcl_CreateNamespace(interp, setup.name_space.c_str(), nullptr, nullptr);
    }
    if (!name_space) {
        return TCL_ERROR;
    }
    // The rows handed to Tcl live in the process-wide registry, which never shrinks.
    for (const XTCL_CALLBACK& row : *kept) {
        const std::string path = command_path(setup.name_space, row.name);
        Tcl_CreateCommand(interp, path.c_str(), &guarded_command, const_cast<XTCL_CALLBACK*>(&row), nullptr);
        if (Tcl_Export(interp, name_space, row.name, 0) != TCL_OK) {
            return TCL_ERROR;
        }
    }
    return TCL_OK;
}

// Takes the namespace from the thread's open set-up, so it must run after xtcl_begin_package_setup
// and before xtcl_end_package_setup, which clears the name. The registry entry stays, since
// commands in other interpreters may still point to its rows.
int xtcl_unregister_package(Tcl_Interp* interp)
{
    if (!interp) {
        return TCL_ERROR;
    }
    // Copied under the lock so that the mutex is not held while Tcl deletes the commands.
    std::vector<XTCL_CALLBACK> callbacks;
    {
        std::lock_guard<std::mutex> lock(s_packages_mutex);
        const auto found = registered_packages().find(t_setup.name_space);
        if (found != registered_packages().end()) {
            callbacks = found->second;
        }
    }
    for (const XTCL_CALLBACK& row : callbacks) {
        Tcl_DeleteCommand(interp, command_path(t_setup.name_space, row.name).c_str());
    }
    // "package forget" has no C interface; the words go in as separate objects, never as a script.
    Tcl_Obj* words[] = {Tcl_NewStringObj("package", -1), Tcl_NewStringObj("forget", -1),
                        Tcl_NewStringObj(t_setup.name_space.c_str(), -1)};
    // New objects start with no references; holding one on each keeps the words alive through the
    // evaluation, until they are released below.
    for (Tcl_Obj* word : words) {
        Tcl_IncrRefCount(word);
    }
    const int status = Tcl_EvalObjv(interp, 3, words, TCL_EVAL_GLOBAL);
    for (Tcl_Obj* word : words) {
        Tcl_DecrRefCount(word);
    }
    return status;
}

// Looks for a return address on the call stack that lies in the same loaded object as
// Tcl_CreateInterp; equal dli_fbase values mean the same object.
bool xtcl_is_dynamically_loading()
{
    // Tcl's load command runs a library's static initialisers from inside the Tcl library; a
    // library linked into the program runs them before any Tcl code is on the stack.
    Dl_info tcl_library;
    if (!dladdr(reinterpret_cast<void*>(&Tcl_CreateInterp), &tcl_library)) {
        return false;
    }
    void* frames[128];
    const int count = backtrace(frames, 128);
    // Frame 0 is this function itself. Only the innermost 128 frames are examined.
    for (int index = 1; index < count; ++index) {
        Dl_info frame;
        if (dladdr(frames[index], &frame) && frame.dli_fbase == tcl_library.dli_fbase) {
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Results and prints

int xtcl_error_msg_impl(Tcl_Interp* interp, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string text = vformat(format, args);
    va_end(args);
    // Without an interpreter the text is dropped, and the caller still gets TCL_ERROR.
    if (interp) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj(text.c_str(), static_cast<int>(text.size())));
    }
    return TCL_ERROR;
}

void xtcl_print_msg_impl(Tcl_Interp* interp, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    text += '\n';
    // The interpreter's own stdout comes first; if it has none, the process's standard channel is
    // used, and with neither the text is dropped.
    Tcl_Channel channel = interp ? Tcl_GetChannel(interp, "stdout", nullptr) : nullptr;
    if (!channel) {
        channel = Tcl_GetStdChannel(TCL_STDOUT);
    }
    if (channel) {
        Tcl_WriteChars(channel, text.c_str(), static_cast<int>(text.size()));
        // Flushed at once, so the text does not wait in the channel's buffer.
        Tcl_Flush(channel);
    }
}

// The list must not be shared, as Tcl panics on appending to a shared object. If it is not a valid
// list, the result is TCL_ERROR, with the message left in interp unless that is null.
int xtcl_add_obj_to_tcl_list(Tcl_Interp* interp, Tcl_Obj* list, Tcl_Obj* obj)
{
    return Tcl_ListObjAppendElement(interp, list, obj);
}
