// pgmrun's refusal, before a run, of work that takes a programming file on a line that names none.
#pragma once

#include "platform/proglib/proglib_io_types.h"

#include <vector>

class PGM_CHAIN_ELEMENT;

// Says on stderr, for each position whose line names no file (file= absent or empty) but asks for
// work that takes a file's data in the mode (pgme_work_without_file), its position, device and that
// work; true when one was refused.
bool pgmrun_refuse_work_without_file(PGM_PROGRAMMING_MODE mode, const std::vector<PGM_CHAIN_ELEMENT*>& chain);
