#pragma once
// Common steps of the flash algorithms (QSPI, SD/MMC, internal configuration flash): moving byte
// images through the mailbox's word reads and writes in pieces, with progress and the stop flag.

#include "platform/proglib/algo/pgmalgo.h"

class PGMALGO_FLASH_ALGORITHM : public PGMALGO {
public:
    using PGMALGO::PGMALGO;

protected:
    // Progress of the whole run: a step reports done / total of the bytes it moves.
    void begin_work(uint64_t total_bytes) { m_total = total_bytes ? total_bytes : 1; m_done = 0; }

    // Byte blocks at any address and of any length; the memory is read and written in whole words
    // from word addresses, and the bytes beside a block are kept (a write reads the words it
    // shares with them through read_code first).
    bool write_bytes(uint32_t write_code, uint32_t read_code, uint64_t address, const uint8_t* data, uint64_t n);
    bool read_bytes(uint32_t read_code, uint64_t address, uint64_t n, std::vector<uint8_t>& out);
    bool verify_bytes(uint32_t read_code, uint64_t address, const uint8_t* data, uint64_t n);
    bool blank_check_bytes(uint32_t read_code, uint64_t address, uint64_t n);
    // The mailbox addresses 4 GB; a range beyond it is refused with a message.
    bool range_ok(uint64_t address, uint64_t n);
    // Runs steps that a stop must not part (an erase and the write-back of the bytes it took beside
    // its block, which would otherwise be lost): a stop asked while they run is honoured once they
    // are done.
    template <class STEPS>
    bool without_stop_between(STEPS steps)
    {
        ++m_stop_held;
        const bool ok = steps();
        --m_stop_held;
        return ok && step_done(0);
    }

private:
    // Counts n bytes moved and honours a stop, unless the steps under way hold it.
    bool step_done(uint64_t n);
    bool read_words(uint32_t read_code, uint64_t address, uint64_t n, std::vector<uint8_t>& out);

    uint64_t m_total = 1;
    uint64_t m_done = 0;
    unsigned m_stop_held = 0;
};
