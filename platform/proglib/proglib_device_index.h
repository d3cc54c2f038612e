// The device index: ZOZ_EZIICE records for every device the programmer knows (built from the
// device database's part catalogue) and the user devices made up at run time for TAPs the
// catalogue does not know. Records live until the process ends or, for user devices, until they
// are removed; pointers to them stay valid that long.
#pragma once

#include "platform/devdb/devdb_devices.h"
#include "platform/devdb/devdb_families.h"
#include "platform/proglib/proglib_instr.h"
#include "platform/proglib/proglib_jtag_info.h"
#include "platform/proglib/proglib_pcf_info.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

class ZOZ_EZIICE
{
public:
    // A catalogue device. It keeps `row` (its descriptions are built when first asked for), so the
    // row, and the name it points to, outlive the device.
    explicit ZOZ_EZIICE(const DEV_PART_RECORD& row);
    // A user device: a name and its TAP, no family.
    ZOZ_EZIICE(std::string name, const PGM_JTAG_INFO& jtag_info);
    // A catalogue device whose TAP has an instruction register of another length (a hidden TAP's:
    // the dummy part stands for TAPs of any length).
    ZOZ_EZIICE(const DEV_PART_RECORD& row, unsigned ir_length);

    const std::string& get_name() const { return m_name; }
    DEV_DEVICE_ENUM get_device_enum() const { return m_device; }
    DEV_FAMILY_ENUM get_family() const { return m_family; }
    // The family value the algorithms' family masks are indexed by.
    DEV_FAMILY_ENUM get_user_family_type() const { return m_family; }
    // The database's own family value: 0 an invalid family, 56 the dummy part.
    int get_family_type() const { return m_family_type; }
    // The family's row; null for a user device.
    const DEV_FAMILY_RECORD* get_family_record() const { return DEV_FAMILY_MANAGER::get_family(m_family); }
    bool has_trait(DEV_FAMILY_TRAIT trait) const { return DEV_FAMILY_MANAGER::test_trait_of(m_family, trait); }
    bool is_sdm() const { return has_trait(DEV_TRAIT_SDM); }

    const PGM_JTAG_INFO* get_jtag_info() const { return &m_jtag_info; }
    // 10-bit instruction code of a table entry; PGM_INSTR_UNDEFINED_CODE when the device lacks it.
    unsigned get_instruction_code(int entry) const;

    // Lower-case name of the PCF entries, and the container that holds them.
    const std::string& get_pcf() const { return m_pcf_name; }
    const PGM_PCF_CONTAINER* get_pcf_info() const;

    // User memory blocks of a flash device (none for others).
    std::span<const DEV_USER_MEMORY_BLOCK> get_user_memory_blocks() const { return devdb_get_user_memory_blocks(m_device); }

    std::uint32_t get_swid(unsigned index) const { return index == 0 ? m_swid : 0; }
    unsigned get_max_supported_akf_files() const { return m_max_akf_files; }
    // The information record's version text; empty when the record has none.
    const std::string& get_version_text() const { return m_version_text; }
    bool has_version_text() const { return !m_version_text.empty(); }
    std::uint32_t get_config_value() const;
    bool is_hld_oskin() const { return m_hld_oskin; }
    // The number the device's ordering parts are filtered by.
    unsigned get_ordering_code() const { return m_ordering_code; }
    bool is_user_device() const { return m_user; }
    // How the device sits in a socket adapter: its record kind (DEV_RECORD_KIND_DIE for a bare
    // die) and the variant word after its device code; a package and 0 for other devices.
    int get_record_kind() const;
    std::uint32_t get_record_variant() const;

private:
    void build_pcf() const;

    std::string m_name;
    DEV_DEVICE_ENUM m_device = DEV_DEVICE_NONE;
    DEV_FAMILY_ENUM m_family = DEV_FAMILY_NONE;
    int m_family_type = 0;
    PGM_JTAG_INFO m_jtag_info;
    std::array<std::uint16_t, PGM_INSTR_COUNT> m_instructions{};
    std::string m_pcf_name;
    // Built on first use from the catalogue row (none for a user device).
    const DEV_PART_RECORD* m_row = nullptr;
    mutable std::once_flag m_pcf_built;
    mutable PGM_PCF_CONTAINER m_pcf;
    std::uint32_t m_swid = 0;
    unsigned m_max_akf_files = 0;
    std::string m_version_text;
    bool m_hld_oskin = false;
    unsigned m_ordering_code = 0;
    bool m_user = false;
};

class ZOZ_EZIICE_INDEX
{
public:
    // By name, case-insensitively; `found` (when given) tells whether a device was found.
    static const ZOZ_EZIICE* lookup_device(const std::string& name, bool* found = nullptr);
    // By device code.
    static const ZOZ_EZIICE* lookup_device(DEV_DEVICE_ENUM device);
    // By IDCODE under each device's masks, in catalogue order; `include_user_devices` also
    // searches the user devices. Devices without a TAP never match.
    static const ZOZ_EZIICE* lookup_device(int idcode, bool include_user_devices);
    // The user device made up for an IDCODE that no catalogue device has: an existing one is
    // reused, otherwise, when `create` is set, one named "UNKNOWN_%08X" is added with the given
    // instruction-register length. `is_user_device` tells whether the answer is a user device.
    static const ZOZ_EZIICE* lookup_unknown_device(int idcode, bool& is_user_device, bool create,
                                                   unsigned ir_length = 10);

    // The dummy part (PGM_DUMMY_PART, a TAP the JTAG server hides) with an instruction register of
    // ir_length bits: the catalogue's own for its length, else one made for that length once and
    // kept, which its name does not find. Null for a length no TAP has (PGM_IR_LENGTH_LEAST to _MOST).
    static const ZOZ_EZIICE* lookup_dummy_part(unsigned ir_length);

    // Adds a user device; null when the name is empty or taken.
    static const ZOZ_EZIICE* add_user_device(const std::string& name, const PGM_JTAG_INFO* jtag_info);
    // Removes a user device; false for a catalogue device or one not in the index.
    static bool remove_user_device(const ZOZ_EZIICE* device);

    // Every device: the catalogue in its order, then the user devices in the order added.
    static std::vector<const ZOZ_EZIICE*> get_device_list();

    static bool is_hld_oskin_device(const std::string& name);
};
