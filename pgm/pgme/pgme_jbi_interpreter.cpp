// PGME_JBI_PLAYER::execute: runs one action of a byte-code file. Set-up (CRC, header, symbols, init
// list, TCK frequency control), the TAP reset, the entry point, the instruction loop with progress
// and stop, and the clean-up. The file is outside input: every offset, entry, string, array and
// code address is checked against the file before use.
#include "pgm/pgme/pgme_algorithm.h"
#include "pgm/pgme/pgme_engine.h"
#include "pgm/pgme/pgme_jbi_machine.h"
#include "pgm/pgme/pgme_messages.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

using JBI = PGMIO_JBI_JTAG;

namespace
{
constexpr const char* NO_KEY_PROGRAMMING = "Current hardware doesn't support security key programming";
constexpr std::size_t INIT_NAME_LIMIT = 1024;
constexpr std::size_t NOTE_VALUE_SIZE = 1024;
constexpr unsigned PROCEDURE_ENABLED = 0x80;
constexpr unsigned PROCEDURE_DISABLED = 0x40;

// ---- Symbols ----

int load_array(PGME_JBI_MACHINE& m, PGME_JBI_SYMBOL& s, std::uint32_t value)
{
    const unsigned char attribute = s.attribute;
    const bool integers = s.kind == PGME_JBI_SYMBOL::INTEGERS;
    const std::uint64_t bytes = integers ? 4 * s.size : (s.size + 7) / 8;
    const std::uint64_t data = m.header.data_section + value;
    if (!(attribute & JBI::JBI_SYMBOL_INITIALISED))
    {
        s.area = m.allocate(bytes);
        return s.area ? JBIC_SUCCESS : JBIC_OUT_OF_MEMORY;
    }
    if (attribute & JBI::JBI_SYMBOL_COMPRESSED)
    {
        // Only Boolean arrays are stored compressed; the first word gives the bytes they expand to.
        if (integers || data + 4 > m.length)
            return JBIC_IO_ERROR;
        const std::uint64_t expected = JBI::jbi_get_dword(m.program + data);
        // A compressed stream cannot expand more than 256 times.
        if (expected > (m.length - data) * 256)
            return JBIC_IO_ERROR;
        s.area = m.allocate(expected > bytes ? expected : bytes);
        if (!s.area)
            return JBIC_OUT_OF_MEMORY;
        s.attribute |= 0x80;
        const std::uint64_t produced =
            JBI::jbi_uncompress(m.program + data, m.length - data, s.area.get(), expected, m.header.format);
        return produced == expected ? JBIC_SUCCESS : JBIC_IO_ERROR;
    }
    if (data > m.length || bytes > m.length - data)
        return JBIC_IO_ERROR;
    if (!integers)
    {
        s.file_bits = m.program + data;
        return JBIC_SUCCESS;
    }
    s.area = m.allocate(bytes);
    if (!s.area)
        return JBIC_OUT_OF_MEMORY;
    s.attribute |= 0x80;
    std::int32_t* elements = m.integers_of(s);
    for (std::uint64_t i = 0; i < s.size; ++i)
        elements[i] = static_cast<std::int32_t>(JBI::jbi_get_dword(m.program + data + 4 * i));
    return JBIC_SUCCESS;
}

std::uint64_t symbol_entry(const PGME_JBI_MACHINE& m, std::uint64_t i)
{
    return m.header.symbol_table + i * JBI::symbol_entry_size(m.header.format);
}

// The symbol's name offset and its value and size words.
struct SYMBOL_ENTRY
{
    unsigned char attribute;
    std::uint32_t name;
    std::uint32_t value;
    std::uint32_t size;
};

SYMBOL_ENTRY read_symbol(const PGME_JBI_MACHINE& m, std::uint64_t i)
{
    const unsigned char* p = m.program + symbol_entry(m, i);
    if (m.header.format == 1)
        return {p[0], std::uint32_t(p[1]) << 8 | p[2], JBI::jbi_get_dword(p + 3), JBI::jbi_get_dword(p + 7)};
    return {p[0], JBI::jbi_get_dword(p + 1), JBI::jbi_get_dword(p + 5), JBI::jbi_get_dword(p + 9)};
}

int load_symbols(PGME_JBI_MACHINE& m)
{
    m.symbols.resize(m.header.symbol_count);
    for (std::uint64_t i = 0; i < m.header.symbol_count; ++i)
    {
        const SYMBOL_ENTRY entry = read_symbol(m, i);
        PGME_JBI_SYMBOL& s = m.symbols[i];
        s.attribute = entry.attribute & 0x7F;
        if (!(entry.attribute & JBI::JBI_SYMBOL_ARRAY))
        {
            s.kind = PGME_JBI_SYMBOL::SCALAR;
            s.value = entry.attribute & JBI::JBI_SYMBOL_INITIALISED ? static_cast<std::int32_t>(entry.value) : 0;
            continue;
        }
        s.kind = entry.attribute & JBI::JBI_SYMBOL_INTEGER ? PGME_JBI_SYMBOL::INTEGERS : PGME_JBI_SYMBOL::BOOLEANS;
        s.size = entry.size;
        if (const int status = load_array(m, s, entry.value); status != JBIC_SUCCESS)
            return status;
    }
    return JBIC_SUCCESS;
}

// ---- Init list ----

// Calls use(name, value) for every NAME=value entry whose name is not too long.
template <typename USE>
void for_each_init_entry(const char* const* init_list, USE use)
{
    for (; init_list != nullptr && *init_list != nullptr; ++init_list)
    {
        const char* equals = std::strchr(*init_list, '=');
        if (equals == nullptr || std::size_t(equals - *init_list) > INIT_NAME_LIMIT)
            continue;
        const std::string name(*init_list, equals);
        use(name.c_str(), JBI::jbi_atol(equals + 1));
    }
}

void bind_init_list(PGME_JBI_MACHINE& m, const char* const* init_list)
{
    for_each_init_entry(init_list, [&m](const char* name, std::int32_t value) {
        for (std::uint64_t i = 0; i < m.symbols.size(); ++i)
        {
            const char* symbol_name = m.string_at(read_symbol(m, i).name);
            if (symbol_name != nullptr && m.symbols[i].kind == PGME_JBI_SYMBOL::SCALAR &&
                JBI::jbi_stricmp(symbol_name, name) == 0)
                m.symbols[i].value = value;
        }
    });
}

// ---- TCK frequency control of key programming ----

struct FREQUENCY_CONTROL
{
    bool engaged = false;
};

// Unlocks the opened chain, sets parameters under the chain lock, locks the opened chain again:
// whatever fails, the chain lock is given back and the device lock taken again.
int with_chain_parameters(PGME_JBI_JTAG_BUFFER& buffer, const std::pair<const char*, unsigned long>* parameters,
                          std::size_t count)
{
    HWL_CHAIN* chain = buffer.m_programmer->get_chain_id();
    HWL_ERROR error = hwl_unlock(buffer.m_open);
    if (error == HWL_OK)
    {
        error = hwl_lock_chain(chain, 10000);
        if (error == HWL_OK)
        {
            for (std::size_t i = 0; i < count && error == HWL_OK; ++i)
                error = hwl_set_parameter(chain, parameters[i].first, parameters[i].second);
            pgme_release_twice([&] { return hwl_unlock_chain(chain); });
        }
        const HWL_ERROR relock = hwl_lock(buffer.m_open, 10000, HWL_PACK_NONE);
        if (error == HWL_OK)
            error = relock;
    }
    if (error != HWL_OK)
    {
        PGME_ALGORITHM::report_hwl_error(error);
        return JBIC_HARDWARE_ERROR;
    }
    return JBIC_SUCCESS;
}

int engage_frequency_control(PGME_JBI_MACHINE& m, FREQUENCY_CONTROL& control)
{
    char value[NOTE_VALUE_SIZE];
    for (const char* key : {"MAX_FREQUENCY", "MIN_FREQUENCY", "NOM_FREQUENCY"})
    {
        const int status = JBI::jbi_get_note(m.program, m.length, 0, key, value, sizeof value);
        if (status == JBI::JBI_NOT_FOUND)
            return JBIC_SUCCESS;
        if (status != JBI::JBI_SUCCESS)
            return status;
    }
    // value holds NOM_FREQUENCY, the last one read.
    const unsigned long hertz = static_cast<unsigned long>(std::atoi(value));
    char need[8];
    const int status = JBI::jbi_get_note(m.program, m.length, 0, "NEED_FREQUENCY_CONTROL", need, sizeof need);
    if (status == JBI::JBI_SUCCESS && std::strcmp(need, "0") == 0)
        return JBIC_SUCCESS;
    if (status != JBI::JBI_SUCCESS && status != JBI::JBI_NOT_FOUND)
        return status;

    m.buffer.m_plain_messages = true;
    control.engaged = true;
    std::pair<const char*, unsigned long> parameters[2];
    std::size_t count = 0;
    if (hertz != 0)
        parameters[count++] = {"Set_TCK_Frequency_KHz", hertz / 1000};
    parameters[count++] = {"Set_TCK_Frequency_Control", hertz != 0 ? 1ul : 0ul};
    return with_chain_parameters(m.buffer, parameters, count);
}

int release_frequency_control(PGME_JBI_JTAG_BUFFER& buffer)
{
    const std::pair<const char*, unsigned long> off[] = {{"Set_TCK_Frequency_Control", 0}};
    return with_chain_parameters(buffer, off, 1);
}

// ---- Procedures (format 2) ----

const unsigned char* procedure_entry(const PGME_JBI_MACHINE& m, std::uint64_t i)
{
    return m.program + m.header.procedure_table + i * JBI::PROCEDURE_ENTRY_SIZE;
}

bool procedure_runs(const PGME_JBI_MACHINE& m, std::uint64_t i)
{
    const unsigned attribute = m.procedure_attributes[i];
    switch (attribute & 3)
    {
    case 0:
        return true;
    case 1:
        return (attribute & PROCEDURE_ENABLED) != 0;
    default:
        return (attribute & PROCEDURE_DISABLED) == 0;
    }
}

// The procedure after i in its chain; NO_PROCEDURE at the end, 11 for an index outside the table.
int next_in_chain(const PGME_JBI_MACHINE& m, std::uint64_t i, std::uint64_t* next)
{
    const std::uint32_t index = JBI::jbi_get_dword(procedure_entry(m, i) + 4);
    if (index != JBI::NO_PROCEDURE && index >= m.header.procedure_count)
        return JBIC_BOUNDS_ERROR;
    *next = index;
    return JBIC_SUCCESS;
}

// Walks a chain from first, calling visit(i) for each procedure; a chain longer than the table
// goes round in a circle and is refused.
template <typename VISIT>
int walk_chain(const PGME_JBI_MACHINE& m, std::uint64_t first, VISIT visit)
{
    std::uint64_t steps = 0;
    for (std::uint64_t i = first; i != JBI::NO_PROCEDURE;)
    {
        if (i >= m.header.procedure_count || ++steps > m.header.procedure_count)
            return JBIC_BOUNDS_ERROR;
        if (visit(i))
            return JBIC_SUCCESS;
        if (const int status = next_in_chain(m, i, &i); status != JBIC_SUCCESS)
            return status;
    }
    return JBIC_SUCCESS;
}

// Starts the procedure: its code offset must lie in the code section.
int enter_procedure(PGME_JBI_MACHINE& m, std::uint64_t i)
{
    m.current_procedure = i;
    return m.jump(JBI::jbi_get_dword(procedure_entry(m, i) + 9));
}

// Runs the first procedure from `from` on that runs; done when none does (or from is the end).
int run_from(PGME_JBI_MACHINE& m, std::uint64_t from)
{
    std::uint64_t found = JBI::NO_PROCEDURE;
    const int status = walk_chain(m, from, [&](std::uint64_t i) {
        if (!procedure_runs(m, i))
            return false;
        found = i;
        return true;
    });
    if (status != JBIC_SUCCESS)
        return status;
    if (found == JBI::NO_PROCEDURE)
    {
        m.done = true;
        m.exit_code = 0;
        return JBIC_SUCCESS;
    }
    return enter_procedure(m, found);
}

int find_entry_point(PGME_JBI_MACHINE& m, const char* action, const char* const* init_list)
{
    if (m.header.format == 1)
    {
        m.pc = m.header.code_section;
        return JBIC_SUCCESS;
    }
    if (action == nullptr)
        return JBIC_ACTION_NOT_FOUND;
    std::uint64_t first = JBI::NO_PROCEDURE;
    bool found = false;
    for (std::uint64_t i = 0; i < m.header.action_count && !found; ++i)
    {
        const unsigned char* entry = m.program + m.header.action_table + i * JBI::ACTION_ENTRY_SIZE;
        const char* name = m.string_at(JBI::jbi_get_dword(entry));
        if (name != nullptr && JBI::jbi_stricmp(name, action) == 0)
        {
            found = true;
            first = JBI::jbi_get_dword(entry + 8);
        }
    }
    if (!found)
        return JBIC_ACTION_NOT_FOUND;

    m.procedure_attributes.assign(m.header.procedure_count, 0);
    const int status = walk_chain(m, first, [&](std::uint64_t i) {
        unsigned char& attribute = m.procedure_attributes[i];
        attribute = procedure_entry(m, i)[8] & 3;
        const char* name = m.string_at(JBI::jbi_get_dword(procedure_entry(m, i)));
        if (attribute == 0 || name == nullptr)
            return false;
        for_each_init_entry(init_list, [&](const char* key, std::int32_t value) {
            if (JBI::jbi_stricmp(key, name) == 0)
                attribute = static_cast<unsigned char>((attribute & 3) | (value != 0 ? PROCEDURE_ENABLED : PROCEDURE_DISABLED));
        });
        return false;
    });
    if (status != JBIC_SUCCESS)
        return status;
    return run_from(m, first);
}

// ---- Progress and stop ----

int progress_tick(PGME_JBI_JTAG_BUFFER& buffer)
{
    const int t = ++buffer.m_tick_count;
    int& expected = PGME_JBI_PLAYER::s_expected_ticks;
    int percent = -1;
    if (expected > 0 && expected > t)
    {
        const int p = static_cast<int>(static_cast<long long>(t) * 100 / expected);
        if (p > buffer.m_last_percent)
            percent = p;
    }
    else
    {
        ++expected;
        const int level = buffer.m_last_percent / 10;
        if (buffer.m_last_percent < 99 && level < 20 && t % (10 << level) == 0)
            percent = buffer.m_last_percent + 1;
    }
    PGME_PROGRAMMER* programmer = buffer.m_programmer;
    if (percent >= 0)
    {
        buffer.m_last_percent = percent;
        if (programmer != nullptr)
            programmer->set_percent_complete(static_cast<unsigned>(percent));
    }
    if (t % 10 == 0 && programmer != nullptr && programmer->get_user_stop())
        return JBIC_USER_ABORT;
    return JBIC_SUCCESS;
}

// ---- The loop ----

int run_loop(PGME_JBI_MACHINE& m)
{
    const PGME_JBI_OPCODE* const* dispatch = pgme_jbi_dispatch_table();
    std::uint64_t count = 0;
    while (!m.done)
    {
        // Running off the end of the code ends the program as an EXIT 0 would.
        if (m.pc >= m.header.code_end)
            break;
        const unsigned char code = m.program[m.pc];
        const PGME_JBI_OPCODE* op = dispatch[code];
        if (op == nullptr)
            return JBIC_ILLEGAL_OPCODE;
        const unsigned n_args = code >> 6;
        if (m.pc + 1 + 4 * n_args > m.header.code_end)
            return JBIC_BOUNDS_ERROR;
        std::uint32_t args[3] = {};
        for (unsigned i = 0; i < n_args; ++i)
            args[i] = JBI::jbi_get_dword(m.program + m.pc + 1 + 4 * i);
        m.pc += 1 + 4 * n_args;
        if (!m.has(op->pops))
            return JBIC_STACK_OVERFLOW;
        if (const int status = op->run(m, args); status != JBIC_SUCCESS)
            return status;
        if (m.depth > PGME_JBI_MACHINE::STACK_SIZE - 1)
            return JBIC_STACK_OVERFLOW;
        if (++count % 10 == 0)
            if (const int status = progress_tick(m.buffer); status != JBIC_SUCCESS)
                return status;
    }
    return JBIC_SUCCESS;
}

// Every walk of the run starts from IDLE: a reset that did not reach the chain would send each
// scan of the byte code to whatever state the TAP controllers were left in, so it ends the run.
int reset_chain(PGME_JBI_JTAG_BUFFER& buffer)
{
    buffer.reset_registers();
    HWL_ERROR error = hwl_test_logic_reset(buffer.m_open);
    if (error == HWL_OK)
    {
        error = hwl_run_test_idle(buffer.m_open, 16);
        buffer.m_tap_state = JBI_IDLE;
    }
    if (error != HWL_OK)
    {
        PGME_ALGORITHM::report_hwl_error(error);
        return JBIC_HARDWARE_ERROR;
    }
    return JBIC_SUCCESS;
}

// The silicon-identification text of a PRINT line: from `word` on, with a bracketed two-digit
// hexadecimal number right after `bracket` characters rewritten as " (%X)".
bool capture_silicon_id(const std::string& text, const char* word, std::size_t bracket, char* out)
{
    const std::size_t at = text.find(word);
    if (at == std::string::npos)
        return false;
    JBI::jbi_strncpy(out, text.c_str() + at, 256);
    const std::size_t n = std::strlen(out);
    const auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    if (n == bracket + 4 && out[bracket] == '(' && alnum(out[bracket + 1]) && alnum(out[bracket + 2]) &&
        out[bracket + 3] == ')' && hex(out[bracket + 1]) && hex(out[bracket + 2]))
    {
        const unsigned value = static_cast<unsigned>(std::strtoul(std::string(out + bracket + 1, 2).c_str(), nullptr, 16));
        std::snprintf(out + bracket, 256 - bracket, " (%X)", value);
    }
    return true;
}
} // namespace

void pgme_jbi_post_text(PGME_JBI_JTAG_BUFFER& buffer, const char* text)
{
    const std::string line(text);
    if (line.find("Silicon ID") != std::string::npos || line.find("Copyright") != std::string::npos)
        if (!capture_silicon_id(line, "DORVEX", 8, buffer.m_silicon_id_text))
            capture_silicon_id(line, "A98", 3, buffer.m_silicon_id_text);
    MSG_I* message = buffer.m_plain_messages ? new_ipgme_jbi_dummy_message(line) : new_ipgme_jbi_message(line);
    message->post();
    delete message;
}

void pgme_jbi_post_print_line(PGME_JBI_MACHINE& m)
{
    m.print_line[m.print_length] = '\0';
    pgme_jbi_post_text(m.buffer, m.print_line);
    m.print_length = 0;
}

int pgme_jbi_next_procedure(PGME_JBI_MACHINE& m)
{
    std::uint64_t next = JBI::NO_PROCEDURE;
    if (const int status = next_in_chain(m, m.current_procedure, &next); status != JBIC_SUCCESS)
        return status;
    return run_from(m, next);
}

int PGME_JBI_PLAYER::execute(PGME_JBI_JTAG_BUFFER& buffer, const unsigned char* program, std::uint64_t length,
                             const char* action, const char* const* init_list, int* exit_code, void* receiver)
{
    PGME_JBI_MACHINE m(buffer, program, length);
    m.receiver = receiver;
    FREQUENCY_CONTROL control;
    const bool key_program = action != nullptr && JBI::jbi_stricmp(action, "KEY_PROGRAM") == 0;

    // A file whose CRC does not match is not played at all: nothing of it is read, nothing is
    // posted but the runner's message of the result.
    int status = JBI::jbi_check_crc(program, length);
    if (status != JBIC_CRC_ERROR)
        status = JBI::jbi_read_header(program, length, &m.header);
    if (status == JBIC_SUCCESS)
        status = load_symbols(m);
    if (status == JBIC_SUCCESS && m.header.format == 1)
        bind_init_list(m, init_list);
    if (status == JBIC_SUCCESS && key_program && m.header.note_count > 0)
        status = engage_frequency_control(m, control);

    if (status != JBIC_SUCCESS)
    {
        if (status != JBIC_CRC_ERROR)
            pgme_jbi_post_text(buffer, NO_KEY_PROGRAMMING);
    }
    else
    {
        status = reset_chain(buffer);
        if (status == JBIC_SUCCESS)
            status = find_entry_point(m, action, init_list);
        if (status == JBIC_SUCCESS)
            status = run_loop(m);
    }

    if (control.engaged && key_program)
        if (const int released = release_frequency_control(buffer); released != JBIC_SUCCESS && status == JBIC_SUCCESS)
            status = released;
    buffer.reset_registers();
    m.symbols.clear();
    // The bits still pending are the run's last scans: a run whose end never reached the chain failed.
    if (const int flushed = buffer.flush(nullptr); flushed != JBIC_SUCCESS && status == JBIC_SUCCESS)
        status = flushed;
    if (exit_code != nullptr)
        *exit_code = status == JBIC_SUCCESS ? m.exit_code : 0;
    return status;
}
