// pgmrun engage --save DIR: after a run, the data it examined (operation 0x08, of a device or of the
// flash behind it) goes to DIR as programming files that the same chain description programs from
// again: one per examined chain element, named by its device index and display name
// ("3_ZB2C240.pof"; "3_ZB2C240_2.pof" when that name is taken: nothing is overwritten).
// An examine of an SDM device's fuses (fuse_ops with 0x8 on a fuse file) is shown row by row and
// saved as a fuse file ("3_ts1s40.fuse") that programs the same rows again; that of a key file
// (.akf), which reads the rows too, is shown.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

class PGM_CHAIN_ELEMENT;
class PGMIO_BITFIELD;
class PGMIO_FUSE;

// The fuses a run examines: before it, the rows each element's fuse file lists (every row when the
// file lists none or does not exist, or is a key file, whose examine reads the rows back too); after
// it, those rows as the device gave them.
class PGMRUN_FUSE_EXAMINE
{
public:
    PGMRUN_FUSE_EXAMINE();
    ~PGMRUN_FUSE_EXAMINE();
    // False after the fuse-file reader said why a fuse file cannot be read.
    bool prepare(const std::vector<PGM_CHAIN_ELEMENT*>& chain);
    // Whether a fuse file's examine is among them: its rows are saved (a key file's are only shown).
    bool saves_any() const;
    // After a successful run: each examined row on standard output.
    void show(const std::vector<PGM_CHAIN_ELEMENT*>& chain) const;
    // Each examined fuse file's rows as a fuse file in the folder; false after saying which could
    // not be written.
    bool save(const std::string& folder, const std::vector<PGM_CHAIN_ELEMENT*>& chain) const;

private:
    std::vector<std::pair<const PGM_CHAIN_ELEMENT*, std::unique_ptr<PGMIO_FUSE>>> m_listings;
};

class PGMRUN_SAVE
{
public:
    // Before the run: the folder exists and the chain description examines some device or its
    // fuses; false after saying on standard error why not.
    bool prepare(const std::string& folder, const std::vector<PGM_CHAIN_ELEMENT*>& chain,
                 const PGMRUN_FUSE_EXAMINE& fuses);
    // After a successful run over that chain: one file per examined element, and where it went;
    // false after saying which could not be written, or whose examine handed it no data.
    bool save(const std::vector<PGM_CHAIN_ELEMENT*>& chain) const;

private:
    std::string m_folder;
    const PGMRUN_FUSE_EXAMINE* m_fuses = nullptr;
    // Each examining element with the data it held before the run (compared, never used).
    std::vector<std::pair<const PGM_CHAIN_ELEMENT*, const PGMIO_BITFIELD*>> m_before;
};
