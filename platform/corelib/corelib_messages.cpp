/*
 * Builds numbered messages from a literal and its arguments, and delivers them, prompts, internal
 * errors and debug lines to replaceable callbacks or to the standard streams. Filling a message
 * renders each argument, with control bytes in texts escaped; posting copies the result into a
 * record for the sink or the default printer. Callbacks, suppressed numbers, registered kinds and
 * the debug level live in one service object behind one mutex. The delivery paths copy a callback
 * under that mutex and call it after unlocking, so a callback may itself post or change settings
 * here.
 */
#include "platform/corelib/corelib_messages.h"

#include "platform/corelib/corelib_memory.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

namespace {

// The mutex guards every other field and is not recursive, so no code may call a function that
// locks it while holding it. An empty callback means the default behaviour.
struct MESSAGE_SERVICE
{
    std::mutex mutex;
    MSG_SINK sink;
    MSG_PROMPT_ANSWERER answerer;
    MSG_DEBUG_SINK debug_sink;
    MSG_INTERNAL_ERROR_HOOK internal_error_hook;
    std::set<unsigned> suppressed;
    std::map<unsigned, MSG_POST_TYPE> registered;
    int debug_level = -1; // -1: not yet read from the environment
};

// Never destroyed: threads still at work as the process ends go on posting.
MESSAGE_SERVICE& service()
{
    static auto* const instance = new MESSAGE_SERVICE;
    return *instance;
}

// Keeps the flags, width and precision of a printf conversion and drops its length modifiers, so
// that the value can be printed with one known length.
struct CONVERSION
{
    std::string flags;
    char type = 'd';
};

// For "08X" the flags are "08" and the type is 'X'; for "lu" the 'l' is dropped and the type is
// 'u'. Without a type letter 'd' stands, and with several the last one wins.
CONVERSION parse_conversion(const std::string& text)
{
    CONVERSION conversion;
    for (char c : text) {
        if (std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == ' ' || c == '#' || c == '.')
            conversion.flags += c;
        else if (std::isalpha(static_cast<unsigned char>(c)) && std::string("hlLqjzt").find(c) == std::string::npos)
            conversion.type = c;
    }
    return conversion;
}

// The format's one conversion must match the value's type exactly, since snprintf cannot check it:
// a long long or its unsigned form for "ll", a C string for "s".
std::string format_one(const char* format, auto value)
{
    char buffer[128];
    int length = std::snprintf(buffer, sizeof buffer, format, value);
    if (length < 0)
        return {};
    // snprintf returns the length the whole result would have had, so the length is capped at the
    // 127 characters the buffer really holds.
    return std::string(buffer, std::min<std::size_t>(static_cast<std::size_t>(length), sizeof buffer - 1));
}

// The labels are indexed by the enum's values, so their order must follow MSG_POST_TYPE.
const char* kind_label(MSG_POST_TYPE type)
{
    static const char* const labels[] = {"Error", "Info", "Warning", "Prompt"};
    return type >= MSG_ERROR && type <= MSG_PROMPT ? labels[type] : "Message";
}

MSG_RECORD record_of(const MSG_POST& message)
{
    return {message.get_type(), message.get_id(), message.get_identifier(), message.get_text(), message.get_args()};
}

// The caller holds the mutex. The environment is consulted while the level is negative, so setting
// a negative level makes the next read consult it again. An unset variable or one without a
// leading number gives 0.
int debug_level_locked(MESSAGE_SERVICE& s)
{
    if (s.debug_level < 0) {
        const char* env = std::getenv("PGM_DEBUG_LEVEL");
        s.debug_level = env ? std::atoi(env) : 0;
    }
    return s.debug_level;
}

} // namespace

namespace {

// The length of the valid UTF-8 sequence that starts text[at] (2 to 4), or 0 when none starts there.
// Overlong forms, surrogates and code points past U+10FFFF are not valid.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at)
{
    struct LEAD
    {
        unsigned char first, last;     // lead bytes of this row
        std::size_t length;
        unsigned char second_min, second_max; // the second byte's range, which rules out the invalid forms
    };
    static constexpr LEAD LEADS[] = {
        {0xC2, 0xDF, 2, 0x80, 0xBF}, {0xE0, 0xE0, 3, 0xA0, 0xBF}, {0xE1, 0xEC, 3, 0x80, 0xBF},
        {0xED, 0xED, 3, 0x80, 0x9F}, {0xEE, 0xEF, 3, 0x80, 0xBF}, {0xF0, 0xF0, 4, 0x90, 0xBF},
        {0xF1, 0xF3, 4, 0x80, 0xBF}, {0xF4, 0xF4, 4, 0x80, 0x8F},
    };
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // Bytes 80 to C1 and F5 to FF are in no row and fall through to 0.
    for (const LEAD& lead : LEADS) {
        if (byte(at) < lead.first || byte(at) > lead.last)
            continue;
        // The length is tested first, so that a sequence cut off by the end of the text is refused
        // before its second byte is read. E0 80 80 is refused here, because after E0 the second
        // byte must be at least A0.
        if (at + lead.length > text.size() || byte(at + 1) < lead.second_min || byte(at + 1) > lead.second_max)
            return 0;
        for (std::size_t i = 2; i < lead.length; ++i)
            if ((byte(at + i) & 0xC0) != 0x80)
                return 0;
        return lead.length;
    }
    return 0;
}

// Two digits are written even for small values: 0x1B becomes \x1b and 0x07 becomes \x07.
void append_escaped(std::string& shown, unsigned char byte)
{
    static const char digits[] = "0123456789abcdef";
    shown += "\\x";
    shown += digits[byte >> 4];
    shown += digits[byte & 0xF];
}

} // namespace

// Besides 0x00-0x1F and 0x7F, the C1 controls: encoded in UTF-8 (C2 80 to C2 9F) or as a byte 0x80-0x9F
// outside a valid sequence. Valid multi-byte characters stay as they are, so a non-ASCII name reads
// as written.
std::string msg_escape_controls(std::string_view text)
{
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte < 0x80) {
            if (byte < 0x20 || byte == 0x7F)
                append_escaped(shown, byte);
            else
                shown += text[at];
            ++at;
            continue;
        }
        const std::size_t length = utf8_sequence_length(text, at);
        if (length == 0) {
            // A stray byte: 0x80-0x9F is a C1 control to some terminals; the others are shown as they are.
            if (byte <= 0x9F)
                append_escaped(shown, byte);
            else
                shown += text[at];
            ++at;
            continue;
        }
        // An encoded C1 control (U+0080-U+009F) drives a terminal as the raw byte does.
        if (byte == 0xC2 && static_cast<unsigned char>(text[at + 1]) <= 0x9F) {
            append_escaped(shown, byte);
            append_escaped(shown, static_cast<unsigned char>(text[at + 1]));
            at += 2;
            continue;
        }
        shown.append(text.substr(at, length));
        at += length;
    }
    return shown;
}

// The argument's own kind decides before the conversion does: a text is printed as a string
// whatever letter was asked for, with flags, width and precision still applied. An integer is
// widened to 64 bits, so one length modifier serves all integer arguments: 171 with "08X" is
// printed through "%08llX" as 000000AB.
std::string MSG_ARG::render(const std::string& conversion_text) const
{
    CONVERSION conversion = parse_conversion(conversion_text);
    if (m_is_text) {
        // Texts come from files, devices and users: a control byte in one must not drive the
        // terminal the message is shown on.
        const std::string shown = msg_escape_controls(m_text);
        std::string format = "%" + conversion.flags + "s";
        // Without flags the text is returned directly, and so is not held to the buffer size of
        // format_one.
        if (conversion.flags.empty())
            return shown;
        return format_one(format.c_str(), shown.c_str());
    }
    char type = conversion.type;
    if (type == 's')
        type = m_is_unsigned ? 'u' : 'd';
    std::string format = "%" + conversion.flags + "ll" + type;
    switch (type) {
    case 'd':
    case 'i':
        // An unsigned value keeps its unsigned format even under "d", because a value above the
        // signed maximum would otherwise print as negative.
        return m_is_unsigned ? format_one(("%" + conversion.flags + "llu").c_str(), m_unsigned)
                             : format_one(format.c_str(), m_signed);
    case 'u':
    case 'x':
    case 'X':
    case 'o':
        // A negative number was sign-extended when stored, so -1 with "x" prints sixteen f digits,
        // even if it was passed as an int.
        return format_one(format.c_str(), m_is_unsigned ? m_unsigned : static_cast<unsigned long long>(m_signed));
    case 'c':
        // Only the low byte is used, and flags and width have no effect.
        return std::string(1, static_cast<char>(m_is_unsigned ? m_unsigned : m_signed));
    default:
        return m_is_unsigned ? std::to_string(m_unsigned) : std::to_string(m_signed);
    }
}

// Replaces the text, identifier and argument list of an earlier fill; the message number stays.
// The scan runs over the literal and not over the growing result, so a "%1" inside an argument's
// text is not expanded again.
void MSG_BASE::fill_args_list(const char* literal, const std::vector<MSG_ARG>& args)
{
    std::string whole = literal ? literal : "";
    // Splitting at the last slash lets the text itself hold slashes when an identifier follows.
    std::size_t slash = whole.rfind('/');
    std::string text = slash == std::string::npos ? whole : whole.substr(0, slash);
    m_identifier = slash == std::string::npos ? std::string() : whole.substr(slash + 1);
    m_args.clear();
    for (const MSG_ARG& arg : args)
        m_args.push_back(arg.render("s"));

    // Placeholders are "%N!conversion!"; anything else is copied as it stands.
    m_text.clear();
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '%' && i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
            std::size_t j = i + 1;
            unsigned number = 0;
            while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j])))
                number = number * 10 + static_cast<unsigned>(text[j++] - '0');
            // A bare "%1" renders as "s". So does "%1!d" without its closing mark, and the "!d" is
            // then copied as ordinary text, because j still points at the mark.
            std::string conversion = "s";
            if (j < text.size() && text[j] == '!') {
                std::size_t end = text.find('!', j + 1);
                if (end != std::string::npos) {
                    conversion = text.substr(j + 1, end - j - 1);
                    j = end + 1;
                }
            }
            // Numbers count from 1, so "%0" is left visible like a number past the last argument.
            if (number >= 1 && number <= args.size()) {
                m_text += args[number - 1].render(conversion);
                i = j;
                continue;
            }
            m_text += text.substr(i, j - i); // no such argument: leave the placeholder visible
            i = j;
            continue;
        }
        m_text += text[i++];
    }
}

std::string msg_format_for_user(const MSG_RECORD& record)
{
    std::string line = kind_label(record.type);
    if (record.id != 0)
        line += " (" + std::to_string(record.id) + ")";
    return line + ": " + record.text;
}

// Suppression is not looked up here: only is_null() stops a message, before it reaches the sink or
// the printer.
void MSG_POST::post() const
{
    if (is_null())
        return;
    MSG_RECORD record = record_of(*this);
    MSG_SINK sink;
    {
        std::lock_guard<std::mutex> lock(service().mutex);
        sink = service().sink;
    }
    if (sink) {
        sink(record);
        return;
    }
    msg_print_for_user(record);
}

void msg_print_for_user(const MSG_RECORD& record)
{
    // Errors and warnings go to standard error, the rest to standard output; standard output is
    // flushed first so that the two keep their order on a terminal.
    const bool fault = record.type == MSG_ERROR || record.type == MSG_WARNING;
    std::FILE* stream = fault ? stderr : stdout;
    std::fflush(stdout);
    std::string line = msg_format_for_user(record) + "\n";
    std::fputs(line.c_str(), stream);
    std::fflush(stream);
}

// The question is posted before the answerer runs, so a user sees it before an answer is awaited.
// Both receive the same content.
int MSG_O::prompt() const
{
    MSG_RECORD record = record_of(*this);
    MSG_PROMPT_ANSWERER answerer;
    {
        std::lock_guard<std::mutex> lock(service().mutex);
        answerer = service().answerer;
    }
    post();
    return answerer ? answerer(record) : 0;
}

// The index holds no data of its own; its methods work on the shared service, and it is never
// destroyed, so late callers can still use it.
MSG_INDEX& MSG_INDEX::get_default_index()
{
    static auto* const index = new MSG_INDEX;
    return *index;
}

bool MSG_INDEX::is_suppressed(unsigned id) const
{
    std::lock_guard<std::mutex> lock(service().mutex);
    return service().suppressed.count(id) != 0;
}

void MSG_INDEX::set_suppressed(unsigned id, bool suppressed)
{
    std::lock_guard<std::mutex> lock(service().mutex);
    if (suppressed)
        service().suppressed.insert(id);
    else
        service().suppressed.erase(id);
}

void MSG_INDEX::clear_suppressed()
{
    std::lock_guard<std::mutex> lock(service().mutex);
    service().suppressed.clear();
}

// The two arrays run in parallel and must both hold count entries; a repeated number takes the
// later kind. The numbers are copied for the destructor. Registrars may be global objects, since
// service() builds the shared state on first use.
MSG_ID_REGISTRAR::MSG_ID_REGISTRAR(const unsigned* ids, const MSG_POST_TYPE* kinds, std::size_t count)
{
    std::lock_guard<std::mutex> lock(service().mutex);
    for (std::size_t i = 0; i < count; ++i) {
        service().registered[ids[i]] = kinds[i];
        m_ids.push_back(ids[i]);
    }
}

// The map records no owner, so erasing goes by number alone and registrars alive together need
// distinct numbers.
MSG_ID_REGISTRAR::~MSG_ID_REGISTRAR()
{
    std::lock_guard<std::mutex> lock(service().mutex);
    for (unsigned id : m_ids)
        service().registered.erase(id);
}

// The kind pointer may be null when only the registration matters; on false its target is left
// untouched.
bool msg_get_registered_kind(unsigned id, MSG_POST_TYPE* kind)
{
    std::lock_guard<std::mutex> lock(service().mutex);
    auto found = service().registered.find(id);
    if (found == service().registered.end())
        return false;
    if (kind)
        *kind = found->second;
    return true;
}

std::size_t msg_registered_count()
{
    std::lock_guard<std::mutex> lock(service().mutex);
    return service().registered.size();
}

// A hook that throws leaves this function before anything is printed, with the mutex already
// released.
void MSG_INTERNAL_ERROR::report(const std::string& text, const char* module, const char* file, int line)
{
    MSG_INTERNAL_ERROR_HOOK hook;
    {
        std::lock_guard<std::mutex> lock(service().mutex);
        hook = service().internal_error_hook;
    }
    if (hook)
        hook(text, module ? module : "", file ? file : "", line);
    std::fflush(stdout);
    std::fprintf(stderr, "Internal Error: %s\nModule: %s\nFile: %s\nLine: %d\nExecution stops.\n", text.c_str(),
                 module ? module : "", file ? file : "", line);
    std::fflush(stderr);
    // Ends the process without running exit handlers or static destructors, which is why both
    // streams are flushed by hand above.
    std::_Exit(2);
}

// The text is formatted even when the line is then not shown, and args is used up by it. With no
// sink, a level 2 line appears at channel level 2 or 3 but not at 1, and a level 0 line appears
// even at the default level.
bool msg_local_vdebug(const char* module, int level, const char* format, va_list args)
{
    std::string text = MEM_DETAIL::stl_raw_vsprintf(format, args);
    MSG_DEBUG_SINK sink;
    int shown_level;
    {
        std::lock_guard<std::mutex> lock(service().mutex);
        sink = service().debug_sink;
        shown_level = debug_level_locked(service());
    }
    std::string name = module ? module : "";
    if (sink)
        sink(name, level, text);
    else if (level <= shown_level)
        std::fprintf(stderr, "[%s] %s%s", name.c_str(), text.c_str(),
                     !text.empty() && text.back() == '\n' ? "" : "\n");
    return true;
}

bool msg_local_debug(const char* module, int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    bool result = msg_local_vdebug(module, level, format, args);
    va_end(args);
    return result;
}

void msg_set_debug_level(int level)
{
    std::lock_guard<std::mutex> lock(service().mutex);
    service().debug_level = level;
}

int msg_get_debug_level()
{
    std::lock_guard<std::mutex> lock(service().mutex);
    return debug_level_locked(service());
}

// The swap leaves the previous sink in the parameter, which is returned so that a caller can
// restore it later. A post on another thread may have copied the old sink already and can still
// call it after this returns, so whatever that sink refers to must outlive such calls.
MSG_SINK msg_set_sink(MSG_SINK sink)
{
    std::lock_guard<std::mutex> lock(service().mutex);
    std::swap(service().sink, sink);
    return sink;
}

MSG_PROMPT_ANSWERER msg_set_prompt_answerer(MSG_PROMPT_ANSWERER answerer)
{
    std::lock_guard<std::mutex> lock(service().mutex);
    std::swap(service().answerer, answerer);
    return answerer;
}

MSG_DEBUG_SINK msg_set_debug_sink(MSG_DEBUG_SINK sink)
{
    std::lock_guard<std::mutex> lock(service().mutex);
    std::swap(service().debug_sink, sink);
    return sink;
}

MSG_INTERNAL_ERROR_HOOK msg_set_internal_error_hook(MSG_INTERNAL_ERROR_HOOK hook)
{
    std::lock_guard<std::mutex> lock(service().mutex);
    std::swap(service().internal_error_hook, hook);
    return hook;
}
