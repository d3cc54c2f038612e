// PGMIO_JAM: writes a chain's operations as a STAPL (JAM) text program, as far as the model knows
// them. The program has the actions READ_IDCODE (every device with a TAP and an operation) and,
// when some device can be configured over JTAG, CONFIGURE, which checks the IDCODEs and then loads
// each such device's configuration data and starts it up. Devices are reached through BYPASS
// padding (PREIR, POSTIR, PREDR, POSTDR).
//
// The byte-code form (.jbc) is written for product-term CPLDs of the KQ2 families, the other
// elements of the chain standing by in BYPASS: each such device's IDCODE is checked, then its rows
// are worked through its array instructions (see byte_code_listing). Its actions are BLANKCHECK
// for a blank-check pass, EXAMINE when an examine position is set, else PROGRAM (bulk erase,
// program, and the blank-check, verify and secure the player's variables ask for), VERIFY and
// BLANKCHECK. Within an action each device takes the stages its element's operation mask asks for
// (an erase with a program or an erase; a secure only ever for a device whose element asks for
// one; VERIFY and BLANKCHECK alike blank-check, then verify, each device as it asks), unless the
// file is written for every stage: then each action works every device.
// EXAMINE exports each row of the examined device it reads, 640 bits (80 column words of 8 bits,
// bit 8w + b is bit b of word w), under the key EXAMINED_ROW_KEY followed by the row number.
#pragma once

#include "platform/corelib/corelib_fileio.h"
#include "platform/proglib/proglib_scan_plan.h"

#include <string>
#include <utility>
#include <vector>

class PGM_CHAIN_ELEMENT;

class PGMIO_JAM
{
public:
    PGMIO_JAM() = default;

    static constexpr const char* EXAMINED_ROW_KEY = "ROW_";

    // What the byte-code form is written for: the examine of the element at a chain position, a
    // blank-check pass, and whether each action works every device in every stage (a file that a
    // line plays later with a mask of its own) or only in the stages its element asks for (a run's
    // pass, the default).
    void set_examine(bool examine, unsigned position)
    {
        m_examine = examine;
        m_examine_position = position;
    }
    void set_blank_check_pass(bool blank_pass) { m_blank_pass = blank_pass; }
    void set_every_stage(bool every_stage) { m_every_stage = every_stage; }
    // The TAPs of the cable's chain that the chain written leaves out, padded over in every scan.
    void set_hidden_taps(PGMIO_HIDDEN_TAPS hidden) { m_hidden = std::move(hidden); }

    // Writes the program, as text or (`byte_code`) compiled. An empty chain, a byte-code request
    // for a device the byte-code form cannot work, and a file that cannot be written are refused
    // with a message.
    bool create_output_file(std::vector<PGM_CHAIN_ELEMENT*>* chain, const FIO_PATH& path, bool byte_code) const;
    bool create_output_text(const std::vector<PGM_CHAIN_ELEMENT*>& chain, std::string* text) const;
    // The file's content in memory, for a caller that writes it itself; `name` names it in messages.
    bool create_output_content(const std::vector<PGM_CHAIN_ELEMENT*>& chain, bool byte_code, const std::string& name,
                               std::string* content) const;
    // The byte-code program as an assembler listing (proglib_jbc_assembler.h); false when a
    // device with an operation is not a KQ2 CPLD with row data.
    bool byte_code_listing(const std::vector<PGM_CHAIN_ELEMENT*>& chain, std::string* listing) const;

private:
    PGMIO_HIDDEN_TAPS m_hidden;
    bool m_examine = false;
    unsigned m_examine_position = 0;
    bool m_blank_pass = false;
    bool m_every_stage = false;
};
