// pgmrun engage --save DIR: after a run, the data it examined (operation 0x08, of a device or of the
// flash behind it) goes to DIR as programming files that the same chain description programs from
// again: one per examined chain element, named by its device index and display name
// ("3_ZB2C240.pof"; "3_ZB2C240_2.pof" when that name is taken: nothing is overwritten).
#pragma once

#include <string>
#include <vector>

class PGM_CHAIN_ELEMENT;

// Before the run: the folder exists and the chain description examines some device; false after
// saying on standard error why not.
bool pgmrun_can_save(const std::string& folder, const std::vector<PGM_CHAIN_ELEMENT*>& chain);
// After a successful run: writes one file per examined element and says where; false after saying
// which could not be written.
bool pgmrun_save_examined(const std::string& folder, const std::vector<PGM_CHAIN_ELEMENT*>& chain);
