// libFuzzer target: the network-cable discovery reads whatever datagram it is given as a cable's
// answer and either fills a record or refuses it.
#include "pgm/pgme/pgme_ncz_locate.h"

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A buffer of exactly the datagram's length, so a read past its end is caught.
    std::vector<char> datagram(data, data + size);
    PGME_NCZ_NODE record;
    std::memset(&record, 0, sizeof record);
    if (pgme_ncz_read_reply(datagram.data(), int(datagram.size()), &record))
        if (::strnlen(record.product, sizeof record.product) == sizeof record.product ||
            ::strnlen(record.hostname, sizeof record.hostname) == sizeof record.hostname ||
            ::strnlen(record.ipaddress, sizeof record.ipaddress) == sizeof record.ipaddress)
            __builtin_trap(); // a text left without its terminator
    return 0;
}
