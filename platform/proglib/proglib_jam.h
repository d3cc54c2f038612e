// PGMIO_JAM: writes a chain's operations as a STAPL (JAM) text program, as far as the model knows
// them. The program has the actions READ_IDCODE (every device with a TAP and an operation) and,
// when some device can be configured over JTAG, CONFIGURE, which checks the IDCODEs and then loads
// each such device's configuration data and starts it up. Devices are reached through BYPASS
// padding (PREIR, POSTIR, PREDR, POSTDR).
#pragma once

#include "platform/corelib/corelib_fileio.h"

#include <string>
#include <vector>

class PGM_CHAIN_ELEMENT;

class PGMIO_JAM
{
public:
    PGMIO_JAM() = default;

    // Writes the program. `byte_code` asks for the compiled form, which this writer does not make:
    // such a request is refused with a message, as are an empty chain and a file that cannot be
    // written.
    bool create_output_file(std::vector<PGM_CHAIN_ELEMENT*>* chain, const FIO_PATH& path, bool byte_code) const;
    bool create_output_text(const std::vector<PGM_CHAIN_ELEMENT*>& chain, std::string* text) const;
    // The file's content in memory, for a caller that writes it itself; `name` names it in messages.
    bool create_output_content(const std::vector<PGM_CHAIN_ELEMENT*>& chain, bool byte_code, const std::string& name,
                               std::string* content) const;
};
