// What the sources of PGME_QPFL_ALGORITHM share: the loader's node instructions, the gate's
// operation masks and position flags, the user settings it reads, and the command-word, trace and
// internal-error helpers. Private to pgm/pgme/pgme_qpfl_algorithm*.
#pragma once

#include "pgm/pgme/pgme_algorithm.h"
#include "pgm/pgme/pgme_engine.h"
#include "pgm/pgme/pgme_messages.h"
#include "platform/corelib/corelib_general.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

namespace pgme_qpfl
{
constexpr const char* QPFL_ALGORITHM_SOURCE = "pgm/pgme/pgme_qpfl_algorithm";
constexpr unsigned QPFL_NODE_TYPE = 11;
constexpr unsigned OLD_NODE_TYPE = 6;
constexpr unsigned QPFL_WORD_BITS = 49;
constexpr unsigned CHUNK_BITS = 268;
constexpr unsigned CHUNK_DATA_BYTES = 33;
constexpr unsigned CHUNK_BUFFER_BYTES = 34;
constexpr unsigned ON_CHIP_GROUP_ROWS = 64;
constexpr unsigned long IP_READY_TIMEOUT_S = 5;

// Node instructions.
enum : unsigned
{
    IR_START_CONFIG = 0,
    IR_SELECT = 1,
    IR_LOAD_WORD = 2,
    IR_RUN = 3,
    IR_RUN_DATA16 = 4,
    IR_ERASE32 = 5,
    IR_STREAM_FIRST = 8,
    IR_COMPARE_START = 9,
    IR_IP_INFO = 16,
    IR_RUN_DATA8 = 19,
    IR_ERASE24 = 20,
    IR_READ_ID = 21,
    IR_STREAM_NEXT = 24,
    IR_COMPARE_STATUS = 25,
    IR_RAW_CLOCK = 250,
    IR_RESET = 255,
};

// Operation masks of the gate.
constexpr unsigned QPFL_OP_PROGRAM = 0x01;
constexpr unsigned QPFL_OP_VERIFY = 0x02;
constexpr unsigned QPFL_OP_BLANK_CHECK = 0x04;
constexpr unsigned QPFL_OP_EXAMINE = 0x08;
constexpr unsigned QPFL_OP_ERASE = 0x80;
constexpr unsigned OP_ALL = 143;

// User settings.
constexpr int USER_ON_CHIP_VERIFY = 83;
constexpr int USER_EXTRA_DELAY_ON = 86;
constexpr int USER_EXTRA_DELAY = 87;

// Flags of a position.
enum : unsigned
{
    F_ERASE = 4,
    F_BLANK_AFTER_ERASE = 5,
    F_BLANK = 6,
    F_PROGRAM = 7,
    F_VERIFY_AFTER_PROGRAM = 8,
    F_VERIFY = 9,
    F_VERIFY_AFTER_PROGRAM_2 = 10,
    F_VERIFY_2 = 11,
    F_EXAMINE = 12,
    F_SECURE = 13,
};

// A broken invariant of the loader, reported under its source name with the check's text and the
// line it stands on, by the engine's one helper for them: the loader declares no reporting function
// of its own that could meet another family's in a batch.
#define QPFL_CHECK(condition) \
    ((condition) ? void() \
                 : pgme_internal_error(pgme_qpfl::QPFL_ALGORITHM_SOURCE, #condition, __LINE__))

inline void qpfl_debug(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline void qpfl_debug(const char* format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    pgme_debug_print(2, "%s", text);
}

inline unsigned long long qpfl_seconds_now()
{
    return gen_clock_now_us() / 1000000ULL;
}

// The 49-bit command word: the opcode bit-reversed in bits 0-7, the argument bit-reversed over its
// width from bit 8.
inline uint64_t make_command_word(unsigned opcode, uint32_t argument = 0, unsigned bits = 0)
{
    QPFL_CHECK(bits <= 32 && (bits % 8) == 0);
    return pgme_reverse_bits(opcode & 0xFF, 8) | (uint64_t(pgme_reverse_bits(argument, bits)) << 8);
}

inline bool contains(const std::string& text, const char* part)
{
    return text.find(part) != std::string::npos;
}

inline bool bit_of(const unsigned char* bytes, unsigned bit)
{
    return (bytes[bit / 8] >> (bit % 8)) & 1;
}
} // namespace pgme_qpfl
