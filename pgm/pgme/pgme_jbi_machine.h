// The byte-code player's machine: the state of one execute call (symbols, operand stack, print
// line, program counter) and the checked accessors the instructions use. Internal to the player.
#pragma once

#include "pgm/pgme/pgme_jbi.h"
#include "platform/proglib/proglib_jbi.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

struct PGME_JBI_FREE
{
    void operator()(void* p) const { std::free(p); }
};
using PGME_JBI_AREA = std::unique_ptr<unsigned char[], PGME_JBI_FREE>;

// One symbol of the file: a scalar, or an array of Booleans or of 32-bit integers.
struct PGME_JBI_SYMBOL
{
    enum KIND : unsigned char
    {
        SCALAR,
        BOOLEANS,
        INTEGERS,
    };
    KIND kind = SCALAR;
    unsigned char attribute = 0;            // the file's attribute; 0x80: the run owns the area
    std::int32_t value = 0;                 // a scalar's value
    std::uint64_t size = 0;                 // an array's elements
    const unsigned char* file_bits = nullptr;  // Boolean data still in the file (read-only)
    PGME_JBI_AREA area;                     // owned Boolean bits or integers (native order)
};

struct PGME_JBI_MACHINE
{
    static constexpr int STACK_SIZE = 128;
    static constexpr std::size_t PRINT_LINE = 1024;
    // What one run may allocate for its arrays in all.
    static constexpr std::uint64_t MEMORY_LIMIT = std::uint64_t(256) << 20;
    // Longest preamble or postamble a file may ask for.
    static constexpr std::int64_t MAX_AMBLE_BITS = std::int64_t(1) << 20;

    PGME_JBI_MACHINE(PGME_JBI_JTAG_BUFFER& jtag, const unsigned char* file, std::uint64_t file_length)
        : buffer(jtag), program(file), length(file_length)
    {
    }

    PGME_JBI_JTAG_BUFFER& buffer;
    const unsigned char* program;
    std::uint64_t length;
    PGMIO_JBI_HEADER header;
    void* receiver = nullptr;

    std::vector<PGME_JBI_SYMBOL> symbols;
    std::vector<unsigned char> procedure_attributes;
    std::uint64_t current_procedure = 0;
    std::uint64_t allocated = 0;

    std::int32_t stack[STACK_SIZE] = {};
    int depth = 0;
    char print_line[PRINT_LINE + 1] = {};
    std::size_t print_length = 0;

    std::uint64_t pc = 0;
    int exit_code = 0;
    bool done = false;

    // ---- Stack ----
    bool has(int n) const { return depth >= n; }
    int push(std::int32_t value)
    {
        if (depth >= STACK_SIZE)
            return JBIC_STACK_OVERFLOW;
        stack[depth++] = value;
        return JBIC_SUCCESS;
    }
    std::int32_t pop() { return stack[--depth]; }
    std::int32_t& top() { return stack[depth - 1]; }

    // ---- Code ----
    // Jumps to a code offset; 11 when it leaves the code section.
    int jump(std::uint32_t offset)
    {
        const std::uint64_t target = header.code_section + offset;
        if (target >= header.code_end)
            return JBIC_BOUNDS_ERROR;
        pc = target;
        return JBIC_SUCCESS;
    }
    std::uint32_t return_offset() const { return static_cast<std::uint32_t>(pc - header.code_section); }
    // A string of the string table, or null.
    const char* string_at(std::uint32_t offset) const
    {
        return PGMIO_JBI_JTAG::jbi_get_string(program, length, header, offset);
    }

    // ---- Symbols ----
    PGME_JBI_SYMBOL* symbol(std::uint32_t id, PGME_JBI_SYMBOL::KIND kind)
    {
        return id < symbols.size() && symbols[id].kind == kind ? &symbols[id] : nullptr;
    }
    // A new zeroed area of bytes within the run's budget, or null.
    PGME_JBI_AREA allocate(std::uint64_t bytes)
    {
        if (bytes > MEMORY_LIMIT - allocated)
            return nullptr;
        PGME_JBI_AREA area(static_cast<unsigned char*>(std::calloc(bytes ? bytes : 1, 1)));
        if (area)
            allocated += bytes;
        return area;
    }
    const unsigned char* bits_of(const PGME_JBI_SYMBOL& s) const { return s.area ? s.area.get() : s.file_bits; }
    // The Boolean array's bits for writing: data still in the file is copied first.
    unsigned char* writable_bits(PGME_JBI_SYMBOL& s)
    {
        if (!s.area)
        {
            const std::uint64_t bytes = (s.size + 7) / 8;
            s.area = allocate(bytes);
            if (!s.area)
                return nullptr;
            if (s.file_bits != nullptr && bytes > 0)
                std::copy(s.file_bits, s.file_bits + bytes, s.area.get());
            s.attribute |= 0x80;
        }
        return s.area.get();
    }
    std::int32_t* integers_of(PGME_JBI_SYMBOL& s) { return reinterpret_cast<std::int32_t*>(s.area.get()); }

    // The slice [index, index + count) of an array of size elements, count at least min_count.
    static bool slice_ok(std::int64_t index, std::int64_t count, std::uint64_t size, std::int64_t min_count = 1)
    {
        return index >= 0 && count >= min_count && std::uint64_t(index) + std::uint64_t(count) <= size;
    }
};

// One instruction: its operands (opcode >> 6 of them) already read.
using PGME_JBI_HANDLER = int (*)(PGME_JBI_MACHINE& m, const std::uint32_t* args);

// The instruction set, one row per accepted opcode.
struct PGME_JBI_OPCODE
{
    unsigned char code;
    const char* mnemonic;
    int pops;                // values the instruction needs on the stack
    PGME_JBI_HANDLER run;
    const char* meaning;
};

// The handler of every opcode byte, null for the opcodes the player refuses.
const PGME_JBI_OPCODE* const* pgme_jbi_dispatch_table();

// Posts the print line (and empties it).
void pgme_jbi_post_print_line(PGME_JBI_MACHINE& m);
// Posts one text as a PRINT line would be posted.
void pgme_jbi_post_text(PGME_JBI_JTAG_BUFFER& buffer, const char* text);
// Moves to the next procedure of the action that runs; done when there is none.
int pgme_jbi_next_procedure(PGME_JBI_MACHINE& m);
