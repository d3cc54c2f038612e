// The programmer's serial-flash name query: a short-lived serial flash loader names the flash, and
// the part database (or the loader's own flash table) gives the generic name.
#include "h/pgm_safe_format.h"
#include "pgm/pgme/pgme_engine.h"
#include "pgm/pgme/pgme_sfl_algorithm.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_partdb.h"

#include <algorithm>
#include <cctype>

namespace
{
// Names the serial flash behind a device and turns part names or sizes into generic quad-SPI
// names. The query builds a view of the chain, reads a name and two identifiers through a
// temporary loader, and looks the JEDEC identifier up in the part database. Only when that misses
// is the loader's name, or the one from the silicon-ID table, converted and used. The view must
// outlive the loader working on it. The conversions from a name and from a byte count produce
// different formats.
constexpr int LEGACY_SERIAL_FLASH_FAMILY = 10;

// The loader's silicon-ID bytes and the flashes they name, for the legacy detection flow.
struct LEGACY_FLASH
{
    unsigned silicon_id;
    const char* name;
};
constexpr LEGACY_FLASH k_legacy_flashes[] = {
    {16, "KRNS1"},   {18, "KRNS4"},   {68, "KRNS4"},    {102, "KRNS4"},   {141, "KRNS4"},  {20, "KRNS16"},
    {65, "KRNS16"},  {69, "KRNS16"},  {70, "KRNS16"},   {142, "KRNS16"},  {21, "KRNS32"},  {71, "KRNS32"},
    {74, "KRNS32"},  {22, "KRNS64"},  {72, "KRNS64"},   {24, "KRNS128"},  {25, "KRNQ256"}, {32, "KRNQ512"},
    {33, "KRNQ1024"},
};

std::string legacy_silicon_id_flash(unsigned silicon_id)
{
    const auto found = std::find_if(std::begin(k_legacy_flashes), std::end(k_legacy_flashes),
                                    [&](const LEGACY_FLASH& f) { return f.silicon_id == silicon_id; });
    return found == std::end(k_legacy_flashes) ? "" : found->name;
}

std::string trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The leading decimal digits as a number (0 when there are none), and what follows them. A value
// past 32 bits is held there, so the density products below cannot wrap.
std::uint64_t leading_number(const std::string& text, char* next)
{
    // Clamping after each digit also protects the loop itself: value * 10 + 9 stays far below 64
    // bits however long the run of digits is.
    constexpr std::uint64_t CAP = 0xFFFFFFFFull;
    std::size_t digits = 0;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits])))
        ++digits;
    *next = digits < text.size() ? text[digits] : '\0';
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < digits; ++i)
        value = std::min(CAP, value * 10 + unsigned(text[i] - '0'));
    return value;
}

void sfl_trace(const std::string& text)
{
    pgme_debug_print(2, "%s", text.c_str());
}
} // namespace

std::string PGME_PROGRAMMER::get_generic_qspi_name(const std::string& name)
{
    // The order of this list decides, not the position in the name: the first prefix found
    // anywhere in the name sets `at`.
    constexpr const char* prefixes[] = {"KRNQ", "MT25Q", "MX66", "MX25", "S25FL"};
    std::size_t at = std::string::npos;
    for (const char* prefix : prefixes)
        if ((at = name.find(prefix)) != std::string::npos)
            break;
    if (at == std::string::npos)
        return name;
    // The skip covers the prefix and, for some families, one more letter, so that the digits come
    // next: "MT25QU512" and "KRNQ512" both leave "512". A KRNQ name containing an 'A' anywhere is
    // returned unchanged.
    std::size_t skip = 5;
    if (name.find("MT25Q") != std::string::npos)
        skip = 6;
    else if (name.find("KRNQ") != std::string::npos && name.find("KRNQL") == std::string::npos) {
        if (name.find('A') != std::string::npos)
            return name;
        skip = 4;
    }
    std::string density, count_text = "1";
    const std::size_t star = name.find('*');
    if (star != std::string::npos && at < star) {
        // The clamp matters when the star comes sooner than the skip ends. For "MT25Q*2" the skip
        // ends at 6 but the star is at 5; without the clamp the unsigned length would wrap and
        // take in text past the star.
        density = trimmed(name.substr(std::min(at + skip, star), star - std::min(at + skip, star)));
        count_text = trimmed(name.substr(star + 1));
    } else {
        density = at + skip <= name.size() ? name.substr(at + skip) : "";
    }
    char unit = '\0', ignored = '\0';
    const std::uint64_t value = leading_number(density, &unit);
    const std::uint64_t count = leading_number(count_text, &ignored);
    // The count comes from the name: a name that does not fit stays as it is.
    if (count < 1 || count > 3)
        return name;
    // For "MT25QU01G*2" this is 1 * 1024 * 2 = 2048, which gives "QSPI2GB". A name without digits
    // yields 0 and comes back unchanged below.
    const std::uint64_t megabits = value * (unit == 'G' ? 1024u : 1u) * count;
    if (megabits >= 1024)
        return safe_format("QSPI%lluGB", static_cast<unsigned long long>(megabits / 1024));
    if (megabits >= 128)
        return safe_format("QSPI%lluMB", static_cast<unsigned long long>(megabits));
    return name;
}

std::string PGME_PROGRAMMER::get_generic_qspi_name_from_density(unsigned long density)
{
    // The argument is in bytes, and 131072 bytes are one megabit: 134217728 bytes give 1024 and so
    // "QSPI01G". The zero is a fixed character, not padding.
    const unsigned long long megabits = static_cast<unsigned long long>(density) / 131072;
    if (megabits >= 1024)
        return safe_format("QSPI0%lluG", megabits / 1024);
    return safe_format("QSPI%llu", megabits);
}

std::string PGME_PROGRAMMER::get_jic_device_name_from_id(std::vector<PGM_CHAIN_ELEMENT*> chain, unsigned device_index)
{
    if (!get_chain_id() || device_index >= chain.size())
        return "";
    std::vector<PGM_CHAIN_ELEMENT*>* view = get_device_chain_with_dummy_jtag_bit("SFL Rudu Engine", &chain, get_chain_id());
    std::string name;
    unsigned silicon_id = 0, jedec_id = 0;
    {
        // The inner block ends the loader's life before the view it was given is deleted below.
        PGME_SFL_ALGORITHM sfl(this, view, get_chain_id(), unsigned(get_hwl_hardware_id()));
        sfl.set_enhanced(true);
        const unsigned position = unsigned(get_tap_position_in_chain_with_dummy_jtag_bit(view, device_index));
        name = sfl.read_flash_device_name(position, &silicon_id, &jedec_id);
    }
    // With this setting the table's answer replaces the loader's name even when it is empty; a
    // part-database hit on the JEDEC identifier still overrides both.
    if (cfg_is_on("pgme_sfl_legacy_auto_detect_flow", false))
        name = legacy_silicon_id_flash(silicon_id);
    delete_device_chain_with_dummy_jtag_bit(view);
    // A null entry is tolerated: the name is still worked out, only the flag has nowhere to go.
    PGM_CHAIN_ELEMENT* element = device_index < chain.size() ? chain[device_index] : nullptr;
    if (element)
        element->set_flag(PGM_ELEMENT_FLAG_PART_DATABASE, false);
    const GFPDB_FLASH_MANAGER* manager = GFPDB_HELPER::get_flash_manager(LEGACY_SERIAL_FLASH_FAMILY, true);
    if (!manager)
        MSG_INTERNAL_ERROR::report("Failed to get flash manager", "PGME", "pgm/pgme/pgme_engine", __LINE__);
    if (const GFPDB_FLASH_RECORD* record = manager->lookup_flash(jedec_id, -1, 0)) {
        sfl_trace(safe_format("Found flash name %s from gfdb", record->name));
        if (element)
            element->set_flag(PGM_ELEMENT_FLAG_PART_DATABASE, true);
        name = record->get_text_property(GFPDB_TEXT_NAME);
    } else if (!name.empty()) {
        sfl_trace(safe_format("Found flash name %s from legacy database", name));
        name = get_generic_qspi_name(name);
    }
    if (!name.empty())
        sfl_trace(safe_format("Generic flash name = %s", name));
    return name;
}
