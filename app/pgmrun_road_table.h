// pgmrun's road table: what a road takes of the operations a chain description's line asks, where
// that differs from what the engine offers the device's family. A road is a family in a mode, on
// one of its parts, with a kind of file. The engine offers the masks of device_is_legal (and
// check_chain's SDM operations asked alone); a row of this table says, for the roads it names and
// with the reason pgmrun gives:
// - NONE_ON_ROAD: bits a mode's road has no stage for at all (passive serial only configures, a
//   region is reconfigured in the JTAG mode alone);
// - NARROWS: bits the engine's mask offers that the road would not do as asked (refused);
// - WIDENS: bits the mask leaves out that the road does, where the row's condition holds (and
//   refused, with the row's reason, where it does not).
// pgmrun refuses before the run every bit a row refuses, naming the position, the device, the bit
// and why (pgmrun_road.h), so a run never ends in a success that did not do what was asked.
#pragma once

#include "platform/proglib/proglib_io_types.h"

#include <span>
#include <string>
#include <vector>

class PGM_CHAIN_ELEMENT;

// The line's mask a row is about.
enum class PGMRUN_ROAD_MASK
{
    OPS,
    CHILD,     // every childN= of the line
    PR_OPS,
    FUSE_OPS,
};

enum class PGMRUN_ROAD_KIND
{
    NONE_ON_ROAD,
    NARROWS,
    WIDENS,
};

// A mode as a bit of PGMRUN_ROAD_ROW::modes.
constexpr unsigned pgmrun_mode_bit(PGM_PROGRAMMING_MODE mode) { return 1u << static_cast<unsigned>(mode); }
constexpr unsigned PGMRUN_IN_PS = pgmrun_mode_bit(PGM_MODE_PASSIVE_SERIAL);
constexpr unsigned PGMRUN_IN_SOCKET = pgmrun_mode_bit(PGM_MODE_JTAG_SOCKET);
constexpr unsigned PGMRUN_IN_JTAG = pgmrun_mode_bit(PGM_MODE_JTAG);
constexpr unsigned PGMRUN_IN_AS = pgmrun_mode_bit(PGM_MODE_ACTIVE_SERIAL);

struct PGMRUN_ROAD_ROW
{
    PGMRUN_ROAD_KIND kind;
    const char* road;                  // the road in words: families, mode, parts or files
    std::span<const unsigned> families;   // the user family types it covers; empty: every family
    unsigned modes;                    // PGMRUN_IN_* bits
    PGMRUN_ROAD_MASK mask;
    unsigned bits;
    // The part, file or flash of the line the row covers (null: every line of its families), and
    // the condition under which it holds there (null: always): a NONE_ON_ROAD or NARROWS row
    // refuses its bits where both hold, a WIDENS row takes them where both hold and refuses them
    // where it covers the line and its condition fails.
    bool (*covers)(const PGM_CHAIN_ELEMENT& element);
    bool (*holds)(PGM_PROGRAMMING_MODE mode, const PGM_CHAIN_ELEMENT& element);
    // Why, as pgmrun's line says it after the bits ("operation 0x20 (read checksum) <why>",
    // "pr_ops=0x3: operation 0x2 (verify) <why>"). A row of every bit of a mask says it whole, the
    // line's mask where it writes {mask} ("pr_ops=0x1").
    const char* why;
    // Refused by the device's own road lines beside the table (pgmrun_road.cpp), not by the table.
    bool refused_beside = false;
};

std::span<const PGMRUN_ROAD_ROW> pgmrun_road_rows();

// A row that refuses bits of a line in a mode, with the bits of the line's mask it refuses.
struct PGMRUN_ROAD_REFUSAL
{
    const PGMRUN_ROAD_ROW* row;
    unsigned bits;      // for CHILD, of the child below
    unsigned child = 0;
};
// Every refusal the table makes of the line's masks in the mode, rows in table order (a row refused
// beside the table makes none here).
std::vector<PGMRUN_ROAD_REFUSAL> pgmrun_road_refusals(PGM_PROGRAMMING_MODE mode, const PGM_CHAIN_ELEMENT& element);
// The bits of ops the table's widening rows take for the line in the mode, beyond the engine's mask.
unsigned pgmrun_road_widened(PGM_PROGRAMMING_MODE mode, const PGM_CHAIN_ELEMENT& element);
// The bits of ops its narrowing and mode rows refuse of the line in the mode whatever else it asks
// (the rows that hold without a condition): what the device does not take on this road.
unsigned pgmrun_road_never_taken(PGM_PROGRAMMING_MODE mode, const PGM_CHAIN_ELEMENT& element);
// The text of a refusal, as pgmrun's line gives it after the position ("operation 0x20 (read
// checksum) would be done by no stage: ...", "pr_ops=0x3: operation 0x2 (verify) ...").
std::string pgmrun_road_refusal_text(const PGM_CHAIN_ELEMENT& element, const PGMRUN_ROAD_REFUSAL& refusal);

// "0x3".
std::string pgmrun_hex_text(unsigned value);
// "operation 0x2 (verify)", "operations 0x1 (program), 0x2 (verify)".
std::string pgmrun_operations_text(unsigned mask);
