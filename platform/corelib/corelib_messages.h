// The message service: numbered messages (error, warning, information, prompt), their registration
// and suppression, internal errors and the debug channel.
//
// A message is built from one literal holding its text and identifier separated by the last slash
// ("Device chain in use/EPGME_CHAIN_IN_USE") and from arguments that fill placeholders "%N!fmt!":
// N counts the arguments from 1 in the order they were passed, fmt is a printf conversion
// ("d", "s", "u", "x", "08X" ...). A placeholder may appear in any order and more than once.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

// Registration kinds of the service; prompts are never registered.
enum MSG_POST_TYPE : int { MSG_ERROR = 0, MSG_INFO = 1, MSG_WARNING = 2, MSG_PROMPT = 3 };

// Debug-channel levels: a line is shown when its level is at most the channel's level.
enum MSG_D_LEVEL : int { MSG_D_LEVEL_OFF = 0, MSG_D_LEVEL_1 = 1, MSG_D_LEVEL_2 = 2, MSG_D_LEVEL_3 = 3 };

// The text with every control byte (0x00-0x1F, 0x7F) shown as \xNN, so that it prints as it reads
// and cannot drive a terminal. Every text argument of a message is shown so.
std::string msg_escape_controls(std::string_view text);

// One argument of a message: an integer or a text.
class MSG_ARG
{
public:
    MSG_ARG(int value) : m_signed(value), m_is_text(false) {}
    MSG_ARG(long value) : m_signed(value), m_is_text(false) {}
    MSG_ARG(long long value) : m_signed(value), m_is_text(false) {}
    MSG_ARG(unsigned value) : m_unsigned(value), m_is_unsigned(true), m_is_text(false) {}
    MSG_ARG(unsigned long value) : m_unsigned(value), m_is_unsigned(true), m_is_text(false) {}
    MSG_ARG(unsigned long long value) : m_unsigned(value), m_is_unsigned(true), m_is_text(false) {}
    MSG_ARG(const char* text) : m_text(text ? text : ""), m_is_text(true) {}
    MSG_ARG(const std::string& text) : m_text(text), m_is_text(true) {}

    // Renders the argument with a printf conversion such as "d", "s", "08X" or "lu".
    std::string render(const std::string& conversion) const;

private:
    long long m_signed = 0;
    unsigned long long m_unsigned = 0;
    bool m_is_unsigned = false;
    std::string m_text;
    bool m_is_text;
};

class MSG_BASE
{
public:
    virtual ~MSG_BASE() = default;

    template <typename... ARGS>
    void fill_args(const char* literal, const ARGS&... args)
    {
        fill_args_list(literal, {MSG_ARG(args)...});
    }
    void fill_args_list(const char* literal, const std::vector<MSG_ARG>& args);

    void set_id(unsigned id) { m_id = id; }
    unsigned get_id() const { return m_id; }

    // The text with its arguments filled in, without the identifier.
    const char* get_msg_text_c_str() const { return m_text.c_str(); }
    const std::string& get_text() const { return m_text; }
    const std::string& get_identifier() const { return m_identifier; }
    // The arguments the text was filled from, in order, each as "%N!s!" shows it (a number in
    // decimal).
    const std::vector<std::string>& get_args() const { return m_args; }

private:
    std::string m_text;
    std::vector<std::string> m_args;
    std::string m_identifier;
    unsigned m_id = 0;
};

class MSG_POST : public MSG_BASE
{
public:
    virtual MSG_POST_TYPE get_type() const = 0;
    // A null message stands in for a suppressed one: posting it delivers nothing.
    virtual bool is_null() const { return false; }
    void post() const;
};

class MSG_E : public MSG_POST
{
public:
    MSG_POST_TYPE get_type() const override { return MSG_ERROR; }
};

class MSG_W : public MSG_POST
{
public:
    MSG_POST_TYPE get_type() const override { return MSG_WARNING; }
};

class MSG_I : public MSG_POST
{
public:
    MSG_POST_TYPE get_type() const override { return MSG_INFO; }
};

class MSG_O : public MSG_POST
{
public:
    MSG_POST_TYPE get_type() const override { return MSG_PROMPT; }
    // Delivers the question and returns the answer (the prompt answerer's, 0 without one).
    int prompt() const;
};

class MSG_I_NULL : public MSG_I
{
public:
    bool is_null() const override { return true; }
};

class MSG_W_NULL : public MSG_W
{
public:
    bool is_null() const override { return true; }
};

// Which information and warning numbers are suppressed. Errors and prompts are never suppressed by
// the callers; the index itself only answers for the numbers it was given.
class MSG_INDEX
{
public:
    static MSG_INDEX& get_default_index();

    bool is_suppressed(unsigned id) const;
    void set_suppressed(unsigned id, bool suppressed);
    void clear_suppressed();

private:
    MSG_INDEX() = default;
};

// Registers a library's message numbers and their kinds for as long as the object lives.
class MSG_ID_REGISTRAR
{
public:
    MSG_ID_REGISTRAR(const unsigned* ids, const MSG_POST_TYPE* kinds, std::size_t count);
    ~MSG_ID_REGISTRAR();
    MSG_ID_REGISTRAR(const MSG_ID_REGISTRAR&) = delete;
    MSG_ID_REGISTRAR& operator=(const MSG_ID_REGISTRAR&) = delete;

private:
    std::vector<unsigned> m_ids;
};

// The registered kind of a number; false when the number is not registered.
bool msg_get_registered_kind(unsigned id, MSG_POST_TYPE* kind);
std::size_t msg_registered_count();

// A programming mistake inside the system: reports the text and stops execution.
class MSG_INTERNAL_ERROR
{
public:
    [[noreturn]] static void report(const std::string& text, const char* module, const char* file, int line);
};

// The debug channel: one line of text under a module name at a level. Returns true.
bool msg_local_vdebug(const char* module, int level, const char* format, va_list args);
bool msg_local_debug(const char* module, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void msg_set_debug_level(int level);
int msg_get_debug_level();

// ---- Delivery, and the seams tests use ------------------------------------------------------------

// What a posted message delivers.
struct MSG_RECORD
{
    MSG_POST_TYPE type;
    unsigned id;
    std::string identifier;
    std::string text;
    // The arguments, in order (MSG_BASE::get_args): what a reader of the record takes a number from.
    std::vector<std::string> args = {};
};

// Text of a message as a user reads it: "Error (209012): Operation failed".
std::string msg_format_for_user(const MSG_RECORD& record);
// Prints a message as the default printer does: errors and warnings on stderr, the rest on stdout.
void msg_print_for_user(const MSG_RECORD& record);

// A sink receives every posted message instead of the default printer (msg_print_for_user). An empty function
// restores the default. Returns the previous sink.
using MSG_SINK = std::function<void(const MSG_RECORD&)>;
MSG_SINK msg_set_sink(MSG_SINK sink);

// Answers prompts (MSG_O::prompt); without one a prompt answers 0.
using MSG_PROMPT_ANSWERER = std::function<int(const MSG_RECORD&)>;
MSG_PROMPT_ANSWERER msg_set_prompt_answerer(MSG_PROMPT_ANSWERER answerer);

// Receives debug-channel lines (module, level, text) instead of stderr; every line is handed over,
// whatever the channel's level. An empty function restores the default.
using MSG_DEBUG_SINK = std::function<void(const std::string& module, int level, const std::string& text)>;
MSG_DEBUG_SINK msg_set_debug_sink(MSG_DEBUG_SINK sink);

// Called by MSG_INTERNAL_ERROR::report before the process ends; a test hook throws to keep the test
// alive. When the hook returns, the text is printed and the process ends with exit code 2.
using MSG_INTERNAL_ERROR_HOOK =
    std::function<void(const std::string& text, const char* module, const char* file, int line)>;
MSG_INTERNAL_ERROR_HOOK msg_set_internal_error_hook(MSG_INTERNAL_ERROR_HOOK hook);
