// Silicon identification by direct JTAG access: the flash CPLDs' silicon ID and the early rv5m20
// samples.
#include "pgm/pgme/pgme_algorithm.h"
#include "pgm/pgme/pgme_engine.h"

#include "pgm/pgme/pgme_messages.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/jtagapi/jtagapi_rudu.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"

#include <array>
#include <cstring>
#include <memory>
#include <vector>

namespace
{
// The devices are opened under the engine's client name and locked for as long as every other
// lock of the engine (PGME_CLIENT_NAME, PGME_LOCK_TIMEOUT_MS).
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

    if (hwl_lock(handle, PGME_LOCK_TIMEOUT_MS, HWL_PACK_SINGLE) != 0)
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

    bool ok = hwl_lock_chain(chain, PGME_LOCK_TIMEOUT_MS) == 0;
    if (ok)
    {
        ok = read_chain(chain);
        for (std::size_t i = 0; ok && i < elements->size(); ++i)
            ok = hwl_open_device(chain, (*elements)[i]->get_position(), &handles[i], claims, 1, PGME_CLIENT_NAME) == 0;
        pgme_release_twice([&] { return hwl_unlock_chain(chain); });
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

// ---- The flash CPLDs' silicon ID ----

namespace
{
constexpr const char* SIID_CLIENT_NAME = "Programmer Auto-Detect Zeb II/V and KRNE";
constexpr unsigned SIID_WORDS = 5;
constexpr unsigned SIID_PAST_USER_FLASH = 32;
constexpr unsigned FLAGS = 16;

// Instruction-table entries of the silicon-ID read.
enum SIID_ENTRY : int
{
    SIID_ISP_ENABLE = 25,
    SIID_ADDRESS = 10,
    SIID_READ = 15,
    SIID_ISP_DISABLE = 26,
    SIID_USER1 = 24,
    SIID_USER0 = 23,
};
constexpr std::array<int, 6> k_siid_entries = {SIID_ISP_ENABLE, SIID_ADDRESS, SIID_READ, SIID_ISP_DISABLE, SIID_USER1, SIID_USER0};

// The KRNE behind the hub: its two identification words and its JTAG ID.
constexpr std::uint32_t HUB_WORD_1 = 0x8086E0A;
constexpr std::uint32_t HUB_WORD_2 = 0x3806E00;
constexpr unsigned KRNE_ENTRY = 1113;
constexpr unsigned KRNE_ENTRY_BITS = 11;
constexpr std::uint32_t KRNE_IDCODE = 0x100A0DD;

// One opened flash CPLD: instruction loads and data scans by table entry, each false after a
// client error.
class SIID_READER
{
public:
    SIID_READER(HWL_OPEN* handle, const PGM_CHAIN_ELEMENT& element) : m_handle(handle), m_element(element) {}

    bool instruction(int entry, unsigned long idle_clocks)
    {
        return hwl_access_ir(m_handle, m_element.instr(entry).get_data_in_dword(0, 10), nullptr, 0) == 0 &&
               (idle_clocks == 0 || idle(idle_clocks));
    }
    bool delay(unsigned long microseconds) { return hwl_delay(m_handle, microseconds) == 0; }
    bool idle(unsigned long clocks) { return hwl_run_test_idle(m_handle, clocks) == 0; }
    // A data scan writing `value` (length bits up to 32) and reading as many into *read.
    bool scan(unsigned length, std::uint32_t value, std::uint32_t* read)
    {
        unsigned char tdi[4], tdo[4] = {};
        for (unsigned i = 0; i < 4; ++i)
            tdi[i] = static_cast<unsigned char>(value >> (8 * i));
        if (hwl_access_dr(m_handle, length, FLAGS, 0, length, tdi, 0, read ? length : 0, read ? tdo : nullptr) != 0)
            return false;
        if (read)
            *read = std::uint32_t(tdo[0]) | std::uint32_t(tdo[1]) << 8 | std::uint32_t(tdo[2]) << 16 |
                    std::uint32_t(tdo[3]) << 24;
        return true;
    }
    // Eight 4-bit reads of SIID_USER0, the first giving bits 0..3.
    bool read_nibbles(std::uint32_t& word)
    {
        word = 0;
        for (unsigned k = 0; k < 8; ++k)
        {
            std::uint32_t nibble = 0;
            if (!scan(4, 0, &nibble))
                return false;
            word |= (nibble & 0xF) << (4 * k);
        }
        return true;
    }

private:
    HWL_OPEN* m_handle;
    const PGM_CHAIN_ELEMENT& m_element;
};

// The five silicon-ID words at the address (width bits, most significant first), each as its 16
// bits in reverse order; ISP is entered before and left after.
bool read_siid_words(SIID_READER& reader, std::uint32_t address, unsigned width, std::uint16_t (&words)[SIID_WORDS])
{
    std::uint32_t captured = 0;
    if (!reader.instruction(SIID_ISP_ENABLE, 16) || !reader.delay(1) || !reader.instruction(SIID_ADDRESS, 16) ||
        !reader.scan(width, address, &captured) || !reader.idle(1) || !reader.instruction(SIID_READ, 16))
        return false;
    for (std::uint16_t& word : words)
    {
        std::uint32_t bits = 0;
        if (!reader.scan(16, 0, &bits) || !reader.idle(1))
            return false;
        word = static_cast<std::uint16_t>(pgme_reverse_bits(bits, 16));
    }
    return reader.instruction(SIID_ISP_DISABLE, 16) && reader.delay(500);
}

// Whether the KRNE answers behind the hub; false in `ok` after a client error.
bool answers_as_krne(SIID_READER& reader, bool& ok)
{
    std::uint32_t w1 = 0, w2 = 0, id = 0;
    ok = reader.instruction(SIID_USER1, 0) && reader.scan(32, 0, nullptr) && reader.instruction(SIID_USER0, 0) &&
         reader.read_nibbles(w1) && reader.read_nibbles(w2);
    if (!ok || w1 != HUB_WORD_1 || w2 != HUB_WORD_2)
        return false;
    ok = reader.instruction(SIID_USER1, 0) && reader.scan(KRNE_ENTRY_BITS, KRNE_ENTRY, nullptr) &&
         reader.instruction(SIID_USER0, 0) && reader.scan(32, 0, &id);
    return ok && id == KRNE_IDCODE;
}
} // namespace

bool PGME_PROGRAMMER::get_zeb_siid(HWL_HARDWARE* cable, std::string device_name, char** siid, HWL_DEVICE*,
                                   unsigned long, unsigned long tap_position, bool& is_krne)
{
    // The part is the caller's word: an unknown one is refused with a message.
    const ZOZ_EZIICE* part = device_name.empty() ? nullptr : ZOZ_EZIICE_INDEX::lookup_device(device_name);
    if (!part)
    {
        pgme_post_message(pgme_msg::EPGME_DEVICE_SIID_ERROR, static_cast<unsigned>(tap_position + 1));
        return false;
    }
    if (!cable)
        return false;
    is_krne = false;
    if (!siid || !*siid)
        return false;

    auto element = std::make_unique<PGM_CHAIN_ELEMENT>(part);
    const bool completed = PGM_CHAIN_ELEMENT::create_chain_element(element.get(), true, nullptr, false,
                                                                   PGMIO_CONFIG_SCHEME(0), false, false, false);
    HWL_CLAIM claims[k_siid_entries.size()];
    for (std::size_t i = 0; i < k_siid_entries.size(); ++i)
        claims[i] = {HWL_CLAIM_EXCLUSIVE, element->instr(k_siid_entries[i]).get_data_in_dword(0, 10)};
    HWL_OPEN* handle = nullptr;
    if (RUDU::open_hwl_device(cable->chain, tap_position, &handle, claims, k_siid_entries.size(), SIID_CLIENT_NAME,
                              true, true) != 0)
        return false;

    bool ok = false;
    const auto blocks = part->get_user_memory_blocks();
    if (completed && !blocks.empty() && blocks.front().address_register_bits <= 32)
    {
        const DEV_USER_MEMORY_BLOCK& block = blocks.front();
        if (block.size_bits % 16 != 0)
            MSG_INTERNAL_ERROR::report("Size must be multiple of 16", "PGME", "pgm/pgme/pgme_engine", __LINE__);
        const unsigned width = block.address_register_bits;
        const std::uint32_t address =
            pgme_reverse_bits(block.start_word_address + block.size_bits / 16 + SIID_PAST_USER_FLASH, width);
        SIID_READER reader(handle, *element);
        std::uint16_t words[SIID_WORDS];
        if (read_siid_words(reader, address, width, words))
        {
            char* bytes = *siid;
            for (unsigned j = 0; j < SIID_WORDS; ++j)
            {
                bytes[2 * j] = static_cast<char>(words[j] & 0xFF);
                bytes[2 * j + 1] = static_cast<char>(words[j] >> 8);
            }
            if (std::memcmp(bytes, "DORVEX", 6) != 0)
                ok = false;
            else if (std::memcmp(bytes + 6, "04", 2) != 0)
                ok = true;
            else
            {
                is_krne = true;
                const bool krne = answers_as_krne(reader, ok);
                is_krne = ok && krne;
            }
        }
    }
    hwl_unlock(handle);
    hwl_close_device(handle);
    return ok;
}
