// Builder of chain descriptions for tests: devices in chain order with their files and operations,
// written in the chain-description text format.
#pragma once

#include "platform/proglib/proglib_io_types.h"

#include <memory>
#include <string>
#include <vector>

class PGM_CHAIN_ELEMENT;

struct PGMTEST_CDF
{
    struct DEVICE
    {
        std::string name;
        unsigned ops = 0;
        std::string file;       // empty: none
        std::string display;    // empty: none
    };

    PGM_PROGRAMMING_MODE mode = PGM_MODE_JTAG;
    unsigned long value = 0;
    std::vector<DEVICE> devices;

    PGMTEST_CDF& add(const std::string& name, unsigned ops, const std::string& file = "", const std::string& display = "")
    {
        devices.push_back({name, ops, file, display});
        return *this;
    }
    std::string text() const;
    bool write(const std::string& path) const;
};

// The chain of a description text, its elements read with their files and owned by `owned`; empty
// when the text is refused.
std::vector<PGM_CHAIN_ELEMENT*> pgmtest_read_chain(const std::string& text,
                                                   std::vector<std::unique_ptr<PGM_CHAIN_ELEMENT>>& owned);
