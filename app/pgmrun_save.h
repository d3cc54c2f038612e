// pgmrun engage --save DIR: after a run, the data it examined (operation 0x08, of a device or of the
// flash behind it) goes to DIR as programming files that the same chain description programs from
// again: one per examined chain element, named by its device index and display name
// ("3_ZB2C240.pof"; "3_ZB2C240_2.pof" when that name is taken: nothing is overwritten).
#pragma once

#include <string>
#include <utility>
#include <vector>

class PGM_CHAIN_ELEMENT;
class PGMIO_BITFIELD;

class PGMRUN_SAVE
{
public:
    // Before the run: the folder exists and the chain description examines some device; false
    // after saying on standard error why not.
    bool prepare(const std::string& folder, const std::vector<PGM_CHAIN_ELEMENT*>& chain);
    // After a successful run over that chain: one file per examined element, and where it went;
    // false after saying which could not be written, or whose examine handed it no data.
    bool save(const std::vector<PGM_CHAIN_ELEMENT*>& chain) const;

private:
    std::string m_folder;
    // Each examining element with the data it held before the run (compared, never used).
    std::vector<std::pair<const PGM_CHAIN_ELEMENT*, const PGMIO_BITFIELD*>> m_before;
};
