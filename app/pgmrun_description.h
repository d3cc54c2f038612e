// A chain description as the engine reads it for a command: its elements, owned here (a run may
// take some out of the chain, pgme_release_elements_out_of_chain), and the mode its `mode` line names.
#pragma once

#include "pgm/pgme/pgme_engine.h"

#include <memory>
#include <string>
#include <vector>

struct PGMRUN_DESCRIPTION
{
    std::vector<PGM_CHAIN_ELEMENT*> chain;
    std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>> owned;
    PGM_PROGRAMMING_MODE mode = PGM_MODE_JTAG;
    bool read = false;  // false after the engine's messages on what it could not read
};

PGMRUN_DESCRIPTION pgmrun_read_description(PGME_PROGRAMMER& programmer, const std::string& path);
