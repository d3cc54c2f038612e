#include "platform/proglib/proglib_device_index.h"

#include "platform/devdb/devdb_bsr.h"
#include "platform/devdb/devdb_flash_cpld.h"
#include "platform/devdb/devdb_kq1.h"
#include "platform/devdb/devdb_krn1.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <strings.h>

namespace
{
std::string to_lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// BYPASS, all ones, in the 10 bits an instruction code is kept in.
unsigned bypass_code(unsigned ir_length)
{
    return ir_length >= 10 ? 0x3FF : (1u << ir_length) - 1;
}

PGM_JTAG_INFO jtag_info_of(const DEV_PART_RECORD& row)
{
    std::vector<PGM_IDCODE> ids;
    for (std::uint32_t id : row.idcodes)
        if (id != 0)
            ids.push_back({id, row.idcode_mask});
    return PGM_JTAG_INFO(row.ir_length, std::move(ids), row.allow_idcode_zero);
}

// The constants a flash CPLD's programming-file entries carry: its user memory blocks (together its
// user flash) and its flash-CPLD record; null for other devices.
std::shared_ptr<const PGMIO_ZEBII_CONSTANTS> zebii_constants_of(DEV_DEVICE_ENUM device)
{
    const DEV_FLASH_CPLD_RECORD* record = devdb_get_flash_cpld_record(device);
    const auto blocks = devdb_get_user_memory_blocks(device);
    if (record == nullptr || blocks.empty())
        return nullptr;
    auto constants = std::make_shared<PGMIO_ZEBII_CONSTANTS>();
    constants->ufm_base = blocks.front().start_word_address;
    constants->address_width = static_cast<std::uint8_t>(blocks.front().address_register_bits);
    for (const DEV_USER_MEMORY_BLOCK& block : blocks)
        constants->unvm_bit_count += block.size_bits;
    constants->done_bit = record->done_bit;
    constants->security_bit_1 = record->security_bit_1;
    constants->security_bit_2 = record->security_bit_2;
    constants->n_siid = static_cast<std::uint8_t>(record->silicon_ids.size());
    constants->n_total_siid_bits = static_cast<std::uint16_t>(record->silicon_ids.size() * 80);
    for (const DEV_SILICON_ID& id : record->silicon_ids)
    {
        constants->siid_table.insert(constants->siid_table.end(), id.text, id.text + sizeof id.text);
        constants->siid_table.push_back(id.reserved);
        constants->siid_table.push_back(id.revision);
        constants->entry_flags.push_back(id.flag);
    }
    return constants;
}

// A product-term CPLD's description: row 0 holds the program-done column, row 1 the security word
// lines, the rows between the data and the last row the signature (its bytes 0..7 the silicon ID's
// characters, 8 and 9 the timing codes, 10 the revision). Every row has 80 column words of B block
// bits and one word of G extra bits.
void add_kq1_description(const DEV_KQ1_RECORD& record, PGMIO_PCF_FILE_INFO& info)
{
    constexpr unsigned COLUMN_WORDS = 80;
    // A device in a socket has no extra word: its rows are the column words alone.
    const DEV_KQ2_SUPPLY_RECORD* supplies = devdb_get_kq2_supply_record(record.device);
    const unsigned ROW_WORDS = supplies ? COLUMN_WORDS : COLUMN_WORDS + 1;
    const std::uint32_t block_bits = record.blocks >= 32 ? 0xFFFFFFFFu : (1u << record.blocks) - 1;
    const std::uint32_t extra_bits = record.extra_bits >= 32 ? 0xFFFFFFFFu : (1u << record.extra_bits) - 1;
    auto layout = std::make_shared<PGMIO_PCF_KQ_LAYOUT>();
    layout->block_count = record.blocks;
    layout->extra_bits = record.extra_bits;
    layout->address_length = record.address_length;
    for (unsigned j = 0; j < record.extra_bits; ++j)
        layout->gia_masks.push_back(1u << j);
    layout->parameters.flags = record.flags;
    layout->parameters.polarity = static_cast<std::uint16_t>(record.polarity);
    layout->parameters.bulk_erase = static_cast<std::uint16_t>(record.bulk_erase);
    if (supplies)
    {
        const auto mv = [](unsigned value) { return static_cast<std::uint16_t>(value); };
        layout->parameters.vcc = mv(supplies->vcc);
        layout->parameters.read_mv = mv(supplies->read);
        for (unsigned i = 0; i < 2; ++i)
        {
            layout->parameters.verify_mv[i] = mv(supplies->verify[i]);
            layout->parameters.blank_check_mv[i] = mv(supplies->blank_check[i]);
        }
        for (unsigned i = 0; i < 4; ++i)
            layout->parameters.socket_mv[i] = mv(supplies->socket[i]);
    }
    const unsigned signature_row = record.rows - 1;
    layout->fields.push_back({static_cast<std::uint16_t>(signature_row), 0, 1, 9, 8, 0x10});
    layout->silicon_id_count = 1;
    for (char c : record.silicon_id)
        layout->silicon_ids.push_back(static_cast<std::uint8_t>(c));
    layout->silicon_ids.push_back(record.revision);
    info.kq = layout;

    PGMIO_PCF_ISP_DATA& isp = info.isp;
    isp.read_steps.push_back({signature_row, 0, 8, std::vector<std::uint32_t>(8, 0xFF), {}});
    isp.read_steps.push_back({signature_row, 10, 1, {0xFF}, {}});
    // A device in a socket is secured through a 16-word line of row 1 (every fifth column word).
    if (supplies)
        isp.security_lines.push_back({1, 0, 16, std::vector<std::uint32_t>(16, 0), std::vector<std::uint32_t>(16, block_bits)});
    else
        isp.security_lines.push_back({1, 10, 2, {0, 0}, {~block_bits, ~block_bits}});
    isp.done_columns.push_back({0, 5, 4, {0, 0, 0, 0}, std::vector<std::uint32_t>(4, ~block_bits)});
    // Every row but the signature's has the same masks; the rows share them, and the erased words.
    std::vector<std::uint32_t> row_masks(ROW_WORDS, block_bits);
    if (!supplies)
        row_masks.back() = extra_bits;
    const PGMIO_PCF_WORDS masks(std::move(row_masks));
    const PGMIO_PCF_WORDS signature_masks(std::vector<std::uint32_t>(ROW_WORDS, 0));
    const PGMIO_PCF_WORDS cleared = signature_masks;
    isp.rows.reserve(record.rows);
    for (unsigned r = 0; r < record.rows; ++r)
    {
        PGMIO_PCF_ROW row;
        row.base_word = r * ROW_WORDS;
        row.word_count = ROW_WORDS;
        const bool signature = r == signature_row;
        row.mask_a = signature ? signature_masks : masks;
        row.mask_b = row.mask_a;
        row.captured = cleared;
        if (r >= 2 && !signature)
            row.expected = row.mask_a;
        isp.rows.push_back(std::move(row));
    }
}

// A KRN1 device's layout: its signature reads, its blocks (every word compared and requested, the
// forced bits left out of the comparison), its candidates with their id words and pin timing, the
// descriptors of the id words (characters, then revision) and of the forced bits. The first
// candidate's record is the one in use. Built once per device; its entries and elements share it.
std::shared_ptr<const PGMIO_PCF_KRN1_LAYOUT> krn1_layout(const DEV_KRN1_RECORD& record, const PGMIO_PIN_TIMING& socket_timing)
{
    constexpr std::uint32_t WORD_MASK = 0xFFFF;
    constexpr std::uint32_t ID_CHARACTER_MASK = 0xFF;
    constexpr std::uint32_t FIRST_BLOCK_BIT = 0x800;
    constexpr unsigned TIMED_GROUPS[] = {2, 3, 11, 12, 13, 15};
    auto tree = std::make_shared<PGMIO_PCF_KRN1_LAYOUT>();
    unsigned id_words = 0;
    for (const DEV_KRN1_SIGNATURE_READ& read : record.signature)
    {
        tree->signature.push_back({read.command, 0, read.words, std::vector<std::uint32_t>(read.words, ID_CHARACTER_MASK)});
        tree->descriptors.push_back({0, static_cast<std::uint16_t>(id_words), 1, static_cast<std::uint16_t>(read.words), 0, 0x10});
        id_words += read.words;
    }
    const std::uint32_t forced_address = (record.forced_block + 1) * record.block_words - 1;
    tree->descriptors.push_back({static_cast<std::uint16_t>(record.forced_block), static_cast<std::uint16_t>(forced_address),
                                 1, 1, record.forced_mask, 0x400});
    // Mask sets: every word (the requests, and the compare masks of most blocks), the forced
    // block's compare masks, and block 0's, whose word 1 carries the first-block bit that the
    // programmer may leave out.
    const std::vector<std::uint32_t> every_word(record.block_words, WORD_MASK);
    tree->mask_sets = {every_word, every_word, every_word};
    enum : std::uint32_t { EVERY_WORD, FORCED_BLOCK, FIRST_BLOCK };
    tree->mask_sets[FORCED_BLOCK].back() &= ~std::uint32_t{record.forced_mask};
    tree->mask_sets[FIRST_BLOCK][1] &= ~FIRST_BLOCK_BIT;
    if (record.forced_block == 0)
        tree->mask_sets[FIRST_BLOCK].back() &= ~std::uint32_t{record.forced_mask};
    tree->blocks.reserve(record.blocks);
    for (std::uint32_t b = 0; b < record.blocks; ++b)
    {
        const std::uint32_t compare = b == 0 ? FIRST_BLOCK : b == record.forced_block ? FORCED_BLOCK : EVERY_WORD;
        tree->blocks.push_back({b * record.block_words, record.block_words, EVERY_WORD, compare});
    }
    for (const DEV_KRN1_CANDIDATE& candidate : record.candidates)
    {
        PGMIO_PCF_RECORD description;
        description.parameters.flags = candidate.flags;
        description.parameters.polarity = candidate.polarity;
        description.parameters.program_value = candidate.program_value;
        description.parameters.block_header = candidate.block_header;
        description.pin_timing = socket_timing;
        description.pin_timing.set_word_at(PGMIO_PIN_TIMING::Z_OFFSET, candidate.z_value);
        for (unsigned group : TIMED_GROUPS)
        {
            const std::array<std::size_t, 4>& offsets = *PGMIO_PIN_TIMING::group_offsets(group);
            description.pin_timing.set_word_at(offsets[0], candidate.group_a);
            description.pin_timing.set_word_at(offsets[1], candidate.group_a);
        }
        tree->candidates.push_back(description);
        for (char c : candidate.silicon_id)
            tree->expected_ids.push_back(static_cast<std::uint8_t>(c));
        tree->expected_ids.push_back(candidate.revision);
    }
    return tree;
}

// The catalogue's entries are built as they are first looked up (a lookup by name or IDCODE reads the
// database rows, not the entries), so a run pays only for the devices it names.
struct INDEX
{
    std::mutex mutex;
    std::span<const DEV_PART_RECORD> rows = devdb_get_part_records();
    std::vector<std::unique_ptr<ZOZ_EZIICE>> catalogue{rows.size()};   // by row; null until looked up
    std::vector<std::unique_ptr<ZOZ_EZIICE>> user;
    // The dummy part by the length of its instruction register, made as asked for.
    std::array<std::unique_ptr<ZOZ_EZIICE>, PGM_IR_LENGTH_MOST + 1> dummies;

    const ZOZ_EZIICE* entry(std::size_t row)
    {
        if (!catalogue[row])
            catalogue[row] = std::make_unique<ZOZ_EZIICE>(rows[row]);
        return catalogue[row].get();
    }

    template <typename MATCH>
    const ZOZ_EZIICE* find_row(MATCH match)
    {
        for (std::size_t row = 0; row < rows.size(); ++row)
            if (match(rows[row]))
                return entry(row);
        return nullptr;
    }

    const ZOZ_EZIICE* find_name(const std::string& name)
    {
        if (const ZOZ_EZIICE* device =
                find_row([&name](const DEV_PART_RECORD& row) { return strcasecmp(row.name, name.c_str()) == 0; }))
            return device;
        for (const auto& device : user)
            if (strcasecmp(device->get_name().c_str(), name.c_str()) == 0)
                return device.get();
        return nullptr;
    }
};

// Never destroyed: threads still at work as the process ends go on using its devices.
INDEX& index()
{
    static INDEX* const s_index = new INDEX;
    return *s_index;
}

// The internal flash of the flash FPGAs: block 6 the ICB, 1 and 2 the user-flash sectors, 3 to 5 the
// configuration-flash sectors (absent: none), block 8 the control words, whose check words start
// right behind the control block.
struct INTERNAL_FLASH_ROW
{
    const char* device;
    PGMIO_INTERNAL_FLASH_CONSTANTS::BLOCK block;
};

constexpr INTERNAL_FLASH_ROW k_internal_flash[] = {
    {"ts1e02", {6, 32, 0x1000, 0}},
    {"ts1e02", {1, 32, 0x7000, 0x1000}},
    {"ts1e02", {2, 32, 0x8000, 0x8000}},
    {"zb10s04", {8, 64, 0x4000, 0x4000}},
    {"zb10s04", {6, 64, 0x800, 0}},
    {"zb10s04", {1, 64, 0x1000, 0x8000}},
    {"zb10s04", {2, 64, 0x1000, 0x9000}},
    {"zb10s04", {5, 64, 0x4000, 0xA000}},
    {"zb10m08", {8, 64, 0x8000, 0x8000}},
    {"zb10m08", {6, 64, 0x800, 0}},
    {"zb10m08", {1, 64, 0x2000, 0x10000}},
    {"zb10m08", {2, 64, 0x2000, 0x12000}},
    {"zb10m08", {3, 64, 0x4000, 0x14000}},
    {"zb10m08", {4, 64, 0x4000, 0x18000}},
    {"zb10m08", {5, 64, 0x4000, 0x1C000}},
    {"zb10m16", {8, 128, 0x10000, 0x10000}},
    {"zb10m16", {6, 128, 0x800, 0}},
    {"zb10m16", {1, 128, 0x2000, 0x20000}},
    {"zb10m16", {2, 128, 0x2000, 0x22000}},
    {"zb10m16", {3, 128, 0x4000, 0x24000}},
    {"zb10m16", {4, 128, 0x4000, 0x28000}},
    {"zb10m16", {5, 128, 0x4000, 0x2C000}},
};

// The ICB fields of the flash FPGAs and where the backup ICB keeps their copies.
// clang-format off
std::shared_ptr<const std::vector<PGMIO_ICB_OPTION>> frettle_icb_options()
{
    static const auto s_options = std::make_shared<const std::vector<PGMIO_ICB_OPTION>>(std::vector<PGMIO_ICB_OPTION>{
        // type, ICB bit, ICB bits, backup bits, backup bit, keep
        {22, 0,  8,  8, 0,  false},   // configuration settings
        {23, 32, 32, 1, 8,  false},   // check word of the first image
        {36, 64, 2,  2, 9,  false},   // CFM_ADD: where the configuration image starts
        {37, 66, 1,  1, 11, false},   // dual image
        {33, 67, 1,  1, 12, false},
        {5,  68, 4,  0, 0,  false},   // no copy: cleared
        {6,  72, 4,  0, 0,  true},    // no copy: kept erased
    });
    return s_options;
}
// clang-format on

PGMIO_INTERNAL_FLASH_CONSTANTS internal_flash_of(const char* device)
{
    PGMIO_INTERNAL_FLASH_CONSTANTS constants;
    for (const INTERNAL_FLASH_ROW& row : k_internal_flash)
        if (std::string(row.device) == device)
            constants.blocks.push_back(row.block);
    return constants;
}

bool has_tap(const ZOZ_EZIICE& device)
{
    return device.get_jtag_info()->get_ir_length() != 0 && device.get_jtag_info()->n_idcodes() != 0;
}

// The pin timing a socket adapter loads for the device (all 0 for a device no adapter takes).
PGMIO_PIN_TIMING socket_pin_timing(DEV_DEVICE_ENUM device)
{
    PGMIO_PIN_TIMING timing;
    if (const DEV_SOCKET_RECORD* socket = devdb_get_socket_record(device))
    {
        timing.set_word_at(PGMIO_PIN_TIMING::Z_OFFSET, socket->z_value);
        const std::array<std::size_t, 4>& group1 = *PGMIO_PIN_TIMING::group_offsets(1);
        for (std::size_t i = 0; i < group1.size(); ++i)
            timing.set_word_at(group1[i], socket->group1[i]);
    }
    return timing;
}
}

ZOZ_EZIICE::ZOZ_EZIICE(const DEV_PART_RECORD& row)
    : m_name(row.name), m_device(row.device), m_family(row.family), m_jtag_info(jtag_info_of(row)),
      m_pcf_name(to_lower(row.name)), m_row(&row), m_swid(row.swid), m_max_akf_files(row.max_akf_files),
      m_version_text(row.version_text != nullptr ? row.version_text : ""), m_hld_oskin(row.hld_oskin),
      m_ordering_code(row.ordering_code)
{
    const DEV_FAMILY_RECORD* family = DEV_FAMILY_MANAGER::get_family(row.family);
    m_family_type = row.family_type >= 0 ? row.family_type : (family != nullptr ? family->family_type : 0);
    m_instructions.fill(PGM_INSTR_UNDEFINED_CODE);
    for (const DEV_INSTRUCTION_CODE& code : devdb_get_instruction_set(row.instruction_set))
        if (code.entry >= 0 && code.entry < PGM_INSTR_COUNT)
            m_instructions[static_cast<std::size_t>(code.entry)] = static_cast<std::uint16_t>(code.code);
}

const PGM_PCF_CONTAINER* ZOZ_EZIICE::get_pcf_info() const
{
    std::call_once(m_pcf_built, [this] { build_pcf(); });
    return &m_pcf;
}

// One PCF entry per IDCODE the device may answer with (at least one), or as many as the device's
// socket records ask for (the later ones with the last IDCODE). Some devices carry large
// descriptions (a KRN1 device's blocks), so they are built when an algorithm first asks for them.
void ZOZ_EZIICE::build_pcf() const
{
    if (m_row == nullptr)
        return;
    const DEV_PART_RECORD& row = *m_row;
    const DEV_KQ2_SUPPLY_RECORD* supplies = devdb_get_kq2_supply_record(row.device);
    const unsigned n_idcodes = m_jtag_info.n_idcodes();
    const unsigned n_entries = std::max({n_idcodes, 1u, supplies ? supplies->pcf_entries : 0u});
    const DEV_KRN1_RECORD* krn1_record = devdb_get_krn1_record(row.device);
    const std::shared_ptr<const PGMIO_PCF_KRN1_LAYOUT> krn1 =
        krn1_record ? krn1_layout(*krn1_record, socket_pin_timing(row.device)) : nullptr;
    for (unsigned i = 0; i < n_entries; ++i)
    {
        PGMIO_PCF_FILE_INFO info;
        info.name = m_pcf_name;
        const PGM_IDCODE id = m_jtag_info.idcode(std::min(i, std::max(n_idcodes, 1u) - 1));
        info.idcode = id.value;
        info.idcode_mask = id.mask;
        info.device_bit_count = row.config_bits;
        info.status_register_length = row.status_register_length;
        info.conf_done_bit = row.conf_done_bit;
        info.pin_timing = socket_pin_timing(row.device);
        info.zebii = zebii_constants_of(row.device);
        if (const DEV_KQ1_RECORD* kq1 = devdb_get_kq1_record(row.device))
            add_kq1_description(*kq1, info);
        info.krn1.layout = krn1;
        if (krn1 && !krn1->candidates.empty())
            info.set_pcf_record(krn1->candidates.front());
        info.internal_flash = internal_flash_of(row.name);
        if (!info.internal_flash.blocks.empty())
            info.icb_options = frettle_icb_options();
        if (const DEV_BSR_RECORD* bsr = devdb_get_bsr_record(row.device))
            std::copy(std::begin(bsr->release_cells), std::end(bsr->release_cells), info.isp_clamp_release_cells);
        info.cfi_density_class = row.family == DEV_FAMILY_FLASH;
        // Serial configuration flashes are programmed in pages of 256 bytes.
        info.page_size = row.family == DEV_FAMILY_KSC ? 256 : 0;
        m_pcf.add(std::move(info));
    }
}

ZOZ_EZIICE::ZOZ_EZIICE(std::string name, const PGM_JTAG_INFO& jtag_info)
    : m_name(std::move(name)), m_jtag_info(jtag_info), m_pcf_name(to_lower(m_name)), m_user(true)
{
    // A made-up device only knows BYPASS and IDCODE.
    m_instructions.fill(PGM_INSTR_UNDEFINED_CODE);
    m_instructions[PGM_INSTR_BYPASS] = static_cast<std::uint16_t>(bypass_code(jtag_info.get_ir_length()));
}

ZOZ_EZIICE::ZOZ_EZIICE(const DEV_PART_RECORD& row, unsigned ir_length) : ZOZ_EZIICE(row)
{
    m_jtag_info = PGM_JTAG_INFO(ir_length, m_jtag_info.get_idcodes(), m_jtag_info.allows_idcode_zero());
    m_instructions[PGM_INSTR_BYPASS] = static_cast<std::uint16_t>(bypass_code(ir_length));
}

unsigned ZOZ_EZIICE::get_instruction_code(int entry) const
{
    return entry >= 0 && entry < PGM_INSTR_COUNT ? m_instructions[static_cast<std::size_t>(entry)]
                                                 : PGM_INSTR_UNDEFINED_CODE;
}

std::uint32_t ZOZ_EZIICE::get_config_value() const
{
    const DEV_FAMILY_RECORD* family = get_family_record();
    return family != nullptr ? family->config_value : 0;
}

const ZOZ_EZIICE* ZOZ_EZIICE_INDEX::lookup_device(const std::string& name, bool* found)
{
    INDEX& idx = index();
    std::lock_guard lock(idx.mutex);
    const ZOZ_EZIICE* device = idx.find_name(name);
    if (found != nullptr)
        *found = device != nullptr;
    return device;
}

const ZOZ_EZIICE* ZOZ_EZIICE_INDEX::lookup_device(DEV_DEVICE_ENUM device)
{
    INDEX& idx = index();
    std::lock_guard lock(idx.mutex);
    return idx.find_row([device](const DEV_PART_RECORD& row) { return row.device == device; });
}

const ZOZ_EZIICE* ZOZ_EZIICE_INDEX::lookup_device(int idcode, bool include_user_devices)
{
    INDEX& idx = index();
    std::lock_guard lock(idx.mutex);
    const auto value = static_cast<std::uint32_t>(idcode);
    if (const ZOZ_EZIICE* device =
            idx.find_row([value](const DEV_PART_RECORD& row) { return devdb_part_answers_idcode(row, value); }))
        return device;
    if (include_user_devices)
        for (const auto& entry : idx.user)
            if (has_tap(*entry) && entry->get_jtag_info()->compare_idcode(value, false))
                return entry.get();
    return nullptr;
}

const ZOZ_EZIICE* ZOZ_EZIICE_INDEX::lookup_unknown_device(int idcode, bool& is_user_device, bool create,
                                                          unsigned ir_length)
{
    is_user_device = false;
    const auto value = static_cast<std::uint32_t>(idcode);
    const std::string name = fmt::format("UNKNOWN_{:08X}", value);
    INDEX& idx = index();
    std::lock_guard lock(idx.mutex);
    for (const auto& entry : idx.user)
        if (entry->get_name() == name)
        {
            is_user_device = true;
            return entry.get();
        }
    if (!create || ir_length == 0)
        return nullptr;
    idx.user.push_back(std::make_unique<ZOZ_EZIICE>(name, PGM_JTAG_INFO(ir_length, value, 0xFFFFFFFF)));
    is_user_device = true;
    return idx.user.back().get();
}

const ZOZ_EZIICE* ZOZ_EZIICE_INDEX::add_user_device(const std::string& name, const PGM_JTAG_INFO* jtag_info)
{
    if (name.empty() || jtag_info == nullptr)
        return nullptr;
    INDEX& idx = index();
    std::lock_guard lock(idx.mutex);
    if (idx.find_name(name) != nullptr)
        return nullptr;
    idx.user.push_back(std::make_unique<ZOZ_EZIICE>(name, *jtag_info));
    return idx.user.back().get();
}

const ZOZ_EZIICE* ZOZ_EZIICE_INDEX::lookup_dummy_part(unsigned ir_length)
{
    if (ir_length < PGM_IR_LENGTH_LEAST || ir_length > PGM_IR_LENGTH_MOST)
        return nullptr;
    INDEX& idx = index();
    std::lock_guard lock(idx.mutex);
    const auto row = std::find_if(idx.rows.begin(), idx.rows.end(),
                                  [](const DEV_PART_RECORD& part) { return part.device == DEV_DEVICE_DUMMY_PART; });
    if (row == idx.rows.end())
        return nullptr;
    if (row->ir_length == ir_length)
        return idx.entry(static_cast<std::size_t>(row - idx.rows.begin()));
    std::unique_ptr<ZOZ_EZIICE>& made = idx.dummies[ir_length];
    if (!made)
        made = std::make_unique<ZOZ_EZIICE>(*row, ir_length);
    return made.get();
}

bool ZOZ_EZIICE_INDEX::remove_user_device(const ZOZ_EZIICE* device)
{
    INDEX& idx = index();
    std::lock_guard lock(idx.mutex);
    const auto it = std::find_if(idx.user.begin(), idx.user.end(), [device](const auto& entry) { return entry.get() == device; });
    if (it == idx.user.end())
        return false;
    idx.user.erase(it);
    return true;
}

std::vector<const ZOZ_EZIICE*> ZOZ_EZIICE_INDEX::get_device_list()
{
    INDEX& idx = index();
    std::lock_guard lock(idx.mutex);
    std::vector<const ZOZ_EZIICE*> list;
    for (std::size_t row = 0; row < idx.rows.size(); ++row)
        list.push_back(idx.entry(row));
    for (const auto& entry : idx.user)
        list.push_back(entry.get());
    return list;
}

bool ZOZ_EZIICE_INDEX::is_hld_oskin_device(const std::string& name)
{
    const ZOZ_EZIICE* device = lookup_device(name);
    return device != nullptr && device->is_hld_oskin();
}

int ZOZ_EZIICE::get_record_kind() const
{
    const DEV_SOCKET_RECORD* socket = devdb_get_socket_record(m_device);
    return socket != nullptr ? socket->kind : DEV_RECORD_KIND_PACKAGE;
}

std::uint32_t ZOZ_EZIICE::get_record_variant() const
{
    const DEV_SOCKET_RECORD* socket = devdb_get_socket_record(m_device);
    return socket != nullptr ? socket->variant : 0;
}
