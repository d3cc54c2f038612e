/*
 * Has the engine read a chain description into raw element pointers, then gives each an owner
 * returned in the same result.
 */
#include "pgmrun_description.h"

#include "platform/corelib/corelib_fileio.h"
#include "platform/proglib/proglib_chain_element.h"

PGMRUN_DESCRIPTION pgmrun_read_description(PGME_PROGRAMMER& programmer, const std::string& path)
{
    PGMRUN_DESCRIPTION description;
    unsigned long value = 0;
    description.read = programmer.read_cdf(FIO_PATH(path), description.mode, description.chain, value, nullptr, true);
    // Runs even when the read failed, so any elements left in the chain are still freed.
    for (PGM_CHAIN_ELEMENT* element : description.chain)
        description.owned.emplace_back(element);
    return description;
}
