// The operation masks the engine offers each device family in each mode, written down here as
// literals from the design, not read from the engine's family table: what
// PGME_PROGRAMMER::device_is_legal answers, and which lines check_chain takes in a mode. Tests hold
// the engine and pgmrun's refusals to them; a family of the device database without a row here
// fails those tests.
#pragma once

#include "platform/devdb/devdb_families.h"
#include "platform/proglib/proglib_io_types.h"

#include <optional>
#include <span>
#include <string>

// device_is_legal answers false: no mask.
constexpr unsigned PGMTEST_REFUSED = ~0u;

struct PGMTEST_OFFER_ROW
{
    DEV_FAMILY_ENUM family;
    unsigned passive_serial;   // with any file but an RBF (an RBF is 0x1 for every family)
    unsigned socket;
    unsigned jtag;             // with a file of no narrower kind
    unsigned jtag_sof;         // with an SOF
    unsigned jtag_jic;         // with a JIC
    unsigned jtag_no_file;     // named without a file, a file not required
    bool jtag_configure_as_sof;   // asked to configure only: as with an SOF, whatever the file
    unsigned active_serial;
    // The modes in which check_chain takes a line of the family that asks for work of the device
    // (bits 1 << mode), whether it takes an SDM operation (0x4, 0x8, 0x800, 0x1000) asked alone in
    // the JTAG mode, and the modes in which it takes a line that asks the device for nothing
    // (ops=0x0: its work is a region's, a fuse file's or a flash block's).
    unsigned line_modes;
    bool sdm_alone;
    unsigned empty_line_modes;
};

std::span<const PGMTEST_OFFER_ROW> pgmtest_offer_rows();
// The family's row; null for a family without one.
const PGMTEST_OFFER_ROW* pgmtest_offer_row(int family);

// What device_is_legal answers for a device of the row's family: nullopt for false, else the mask.
// `extension` with or without its dot, compared in its case (".SOF" is no configuration file).
std::optional<unsigned> pgmtest_offered(const PGMTEST_OFFER_ROW& row, PGM_PROGRAMMING_MODE mode,
                                        const std::string& extension, bool no_file_allowed, bool configure_only);
