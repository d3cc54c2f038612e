// Silicon identification by direct JTAG access: the early rv5m20 samples.
#include "pgm/pgme/pgme_engine.h"

#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"

#include <vector>

namespace
{
constexpr unsigned long LOCK_TIMEOUT_MS = 10000;
constexpr const char* CLIENT_NAME = "Pellwin Programmer";
constexpr unsigned long BOUNDARY_SCAN = 5;
constexpr unsigned SHIFT_BASE_BITS = 4791;
constexpr unsigned ONES_FIRST = 1317;     // TDI bits 1317 .. 2633 are ones
constexpr unsigned ONES_COUNT = 1317;
constexpr unsigned ONES_DELAYED = 2634;   // where the run of ones leaves an early sample, before padding

// Bit i of a buffer of `length` bits; a bit past the shift is none of the tested values.
struct BITS
{
    const std::vector<unsigned char>& bytes;
    unsigned length;

    bool in_range(unsigned first, unsigned count) const { return first + count <= length; }
    bool get(unsigned i) const { return (bytes[i / 8] >> (i % 8)) & 1u; }
    bool all(unsigned first, unsigned count, bool value) const
    {
        if (!in_range(first, count))
            return false;
        for (unsigned i = first; i < first + count; ++i)
            if (get(i) != value)
                return false;
        return true;
    }
};

// Whether the captured bits of a device at position b with a devices after it show the early sample.
bool is_early_sample(const BITS& tdo, unsigned b, unsigned a)
{
    const unsigned f = b + ONES_DELAYED + (a > b ? a - b : 0);
    return tdo.all(b + ONES_FIRST, ONES_COUNT, false) && tdo.all(f, ONES_COUNT, true) && tdo.all(f + ONES_COUNT, 1, false);
}

// Reads the chain's devices (scanning a chain never scanned); false when it cannot be read.
bool read_chain(HWL_CHAIN* chain)
{
    unsigned long count = 0;
    int error = hwl_read_device_chain(chain, &count, nullptr, true);
    if (error == HWL_ERR_NO_DEVICE)
    {
        hwl_scan_device_chain(chain);
        error = hwl_read_device_chain(chain, &count, nullptr, true);
    }
    if (error == HWL_ERR_NEED_BUFFER)
    {
        std::vector<HWL_DEVICE> records(count);
        error = hwl_read_device_chain(chain, &count, records.data(), true);
    }
    return error == 0;
}

// Shifts the test pattern through the device's boundary-scan register and relabels an early
// sample; false after a client error.
bool test_device(HWL_OPEN* handle, PGM_CHAIN_ELEMENT* element, unsigned n)
{
    const unsigned b = element->get_position();
    if (b >= n)
        return true;
    const unsigned a = n - b - 1;
    const unsigned length = SHIFT_BASE_BITS + a;
    std::vector<unsigned char> tdi((length + 7) / 8, 0), tdo((length + 7) / 8, 0);
    for (unsigned i = ONES_FIRST; i < ONES_FIRST + ONES_COUNT; ++i)
        tdi[i / 8] = static_cast<unsigned char>(tdi[i / 8] | (1u << (i % 8)));

    if (hwl_lock(handle, LOCK_TIMEOUT_MS, HWL_PACK_SINGLE) != 0)
        return false;
    const bool shifted = hwl_access_ir(handle, BOUNDARY_SCAN, nullptr, 0) == 0 &&
                         hwl_access_dr(handle, length, 0, 0, length, tdi.data(), 0, length, tdo.data()) == 0;
    if (shifted && is_early_sample(BITS{tdo, length}, b, a))
    {
        element->set_device(ZOZ_EZIICE_INDEX::lookup_device("rv5m20"));
        element->set_user_display_name("RV5M20-ES");
    }
    hwl_unlock(handle);
    return shifted;
}
} // namespace

bool pgme_check_for_y1_device(HWL_CHAIN* chain, std::vector<PGM_CHAIN_ELEMENT*>* elements)
{
    if (!elements)
        return false;
    const HWL_CLAIM claims[] = {{HWL_CLAIM_EXCLUSIVE, BOUNDARY_SCAN}};
    std::vector<HWL_OPEN*> handles(elements->size(), nullptr);

    bool ok = hwl_lock_chain(chain, LOCK_TIMEOUT_MS) == 0;
    if (ok)
    {
        ok = read_chain(chain);
        for (std::size_t i = 0; ok && i < elements->size(); ++i)
            ok = hwl_open_device(chain, (*elements)[i]->get_position(), &handles[i], claims, 1, CLIENT_NAME) == 0;
        hwl_unlock_chain(chain);
    }

    const unsigned n = static_cast<unsigned>(elements->size());
    for (std::size_t i = 0; ok && i < elements->size(); ++i)
    {
        PGM_CHAIN_ELEMENT* element = (*elements)[i];
        if (element->get_device() && element->get_device()->get_device_enum() == DEV_DEVICE_RV5M20_PRODUCTION)
            ok = test_device(handles[i], element, n);
    }

    for (HWL_OPEN* handle : handles)
        if (handle)
            hwl_close_device(handle);
    return ok;
}
