// PGMIO_SVF: writes a chain's operations as a Serial Vector Format file, as far as the model knows
// them: for each device with a TAP and an operation, an IDCODE check, and for each device asked to
// program whose data can be loaded over JTAG, the configuration shift and start-up. Devices are
// reached through BYPASS padding (HIR, TIR, HDR, TDR) around the target.
#pragma once

#include "platform/corelib/corelib_fileio.h"

#include <string>
#include <vector>

class PGM_CHAIN_ELEMENT;

class PGMIO_SVF
{
public:
    // idle_clocks: run-test/idle clocks after each instruction and data load (negative: none);
    // compare_tdo: check the IDCODE read against the device's IDCODE under its mask;
    // tck_hz: the test-clock frequency written into the file;
    // settle_ms: a wait after the configuration data of each device (0: none);
    // drive_trst: drive the test-reset line off instead of declaring it absent.
    PGMIO_SVF(int idle_clocks, bool compare_tdo, unsigned long tck_hz, int settle_ms, bool drive_trst);

    // Writes the file; `header_text` becomes comment lines at its top. False, with a message, when
    // the chain is empty or the file cannot be written.
    bool create_output_file(std::vector<PGM_CHAIN_ELEMENT*>* chain, const std::string& header_text,
                            const FIO_PATH& path) const;
    bool create_output_text(const std::vector<PGM_CHAIN_ELEMENT*>& chain, const std::string& header_text,
                            std::string* text) const;

    unsigned long get_tck_hz() const { return m_tck_hz; }

private:
    int m_idle_clocks;
    bool m_compare_tdo;
    unsigned long m_tck_hz;
    int m_settle_ms;
    bool m_drive_trst;
};
