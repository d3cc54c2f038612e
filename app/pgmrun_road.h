// pgmrun's refusal, before a run, of work that no stage of a device's road would do: a bit of ops
// the device is not offered (the engine's masks) or that its road does not take (the road table,
// pgmrun_road_table.h, by mode, part and file), region and fuse operations without their files or
// on a road that does not do them, flash-block bits no loader acts on, and a debug trace that would
// overwrite a programming file. Without it such a run ends in a success that did nothing.
#pragma once

#include "platform/proglib/proglib_io_types.h"

#include <string>
#include <vector>

class PGM_CHAIN_ELEMENT;

// Says on stderr, for each position that asks for such work, its position, device and what of it
// no stage does, with what the device takes; true when one was refused.
bool pgmrun_refuse_work_no_stage_does(PGM_PROGRAMMING_MODE mode, const std::vector<PGM_CHAIN_ELEMENT*>& chain);

// Every refusal of a chain description's lines before a run, in two parts: those the description
// decides alone (work that needs a file on a line without one, byte code asked to examine or beside
// other lines, a KQ2 erase without its program), and those the mode decides (what the engine takes
// in it, then the work above), which engage asks once its cable has settled the mode. True when
// one refused, after pgmrun's line for each position it refused.
bool pgmrun_refuse_description(PGM_PROGRAMMING_MODE mode, const std::vector<PGM_CHAIN_ELEMENT*>& chain);
bool pgmrun_refuse_in_mode(PGM_PROGRAMMING_MODE mode, const std::vector<PGM_CHAIN_ELEMENT*>& chain);
// Both, in the description's own mode: what cdf checks, as engage does before its run.
bool pgmrun_refuse_before_run(PGM_PROGRAMMING_MODE mode, const std::vector<PGM_CHAIN_ELEMENT*>& chain);
