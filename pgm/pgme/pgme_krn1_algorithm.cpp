#include "pgm/pgme/pgme_krn1_algorithm.h"

#include "h/pgm_safe_format.h"
#include "pgm/pgme/pgme_cpld_algorithm.h"
#include "pgm/pgme/pgme_engine.h"
#include "pgm/pgme/pgme_jtag.h"
#include "pgm/pgme/pgme_messages.h"
#include "pgm/pgme/pgme_socket_adapter.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"

#include <algorithm>
#include <cstring>

using namespace pgme_msg;

namespace
{
constexpr const char* KRN1_ALGORITHM_SOURCE = "pgm/pgme/pgme_krn1_algorithm";
constexpr unsigned FAMILY_KRN1 = 25;
// The chain lock waits as long as every other lock of the engine (PGME_LOCK_TIMEOUT_MS).
constexpr int KRN1_DEVICE_NUMBER = 1;   // the one device in the socket

constexpr std::size_t SIGNATURE_WORDS = 256;
constexpr std::uint32_t SILICON_ID_DESCRIPTOR = 0x10;
constexpr std::uint32_t FORCED_BITS_DESCRIPTOR = 0x400;
constexpr std::uint32_t FIRST_BLOCK_BIT_HANDLED = 0x2000;
constexpr std::uint32_t LAST_ID_WORD_TOLERATED = 0x10000;
constexpr std::uint32_t FORCED_BITS_SET = 0x80;
constexpr unsigned long NO_FILE_WORDS = 255;

// Pin-timing groups (mode 16: b takes a's value).
constexpr unsigned TIMING_MODE = 16;
constexpr unsigned GROUP_EXAMINE = 2;
constexpr unsigned GROUP_VERIFY_AFTER_PROGRAM = 3;
constexpr unsigned GROUP_PROGRAM_READ_BACK = 11;
constexpr unsigned GROUP_PROGRAM = 12;
constexpr unsigned GROUP_BLANK_CHECK = 13;
constexpr unsigned GROUP_VERIFY = 15;

// The first-block bit: bit 11 of word 1 of block 0, cleared when the first 64 words hold data and
// block 1024 starts with bit 0 set.
constexpr std::size_t FIRST_BLOCK_WORDS = 64;
constexpr std::size_t FIRST_BLOCK_BIT_WORD = 1;
constexpr std::uint32_t FIRST_BLOCK_BIT = 0x800;
constexpr std::size_t MARK_BLOCK = 1024;
constexpr std::uint32_t BLANK_WORD = 0xFFFF;

// Flags of the device (PGME_ALG_OP_MASK).
constexpr unsigned FLAG_VERIFY_AFTER_PROGRAM = 8;
constexpr unsigned FLAG_VERIFY_AFTER_PROGRAM_TESTED = 10;

struct STAGE_MESSAGE
{
    unsigned op_mask;
    const PGME_MESSAGE* message;
};
constexpr STAGE_MESSAGE k_stage_messages[] = {
    {PGM_OP_PROGRAM, &IPGME_PERFORMING_PROGRAM_ON_DEVICE},
    {PGM_OP_VERIFY, &IPGME_PERFORMING_VERIFY_ON_DEVICE},
    {PGM_OP_BLANK_CHECK, &IPGME_PERFORMING_BLANK_CHECK_ON_DEVICE},
    {PGM_OP_EXAMINE, &IPGME_PERFORMING_EXAMINE_ON_DEVICE},
};

// A word is blank when its masked bits read as an erased word does (all 1 with polarity 1).
bool is_blank_word(std::uint32_t word, std::uint32_t mask, bool polarity_one)
{
    return polarity_one ? (word & mask) == mask : (word & mask) == 0;
}
} // namespace

PGME_KRN1_ALGORITHM::PGME_KRN1_ALGORITHM(PGME_PROGRAMMER* programmer, std::vector<PGM_CHAIN_ELEMENT*>* chain,
                                         HWL_CHAIN* hwl_chain)
    : PGME_ALGORITHM(programmer, chain, hwl_chain, "KRN1", "single-device KRN1 programming algorithm", "1.0", false),
      m_element(chain && !chain->empty() ? chain->front() : nullptr)
{
    set_family(FAMILY_KRN1);
    set_active_device(DEFAULT_STATE, DEFAULT_STATE);
}

// ---- Flags, tree and parameters ----------------------------------------------------------------

bool PGME_KRN1_ALGORITHM::set_active_device(int device_index, unsigned op_mask)
{
    const unsigned element_mask = m_element ? m_element->get_operation_mask() : 0;
    if (element_mask != 0)
        pgme_write_op_flags(m_device_flags, true, op_mask & element_mask);
    m_current_device = device_index;
    return device_index == DEFAULT_STATE || m_device_flags.active();
}

PGMIO_PCF_FILE_INFO* PGME_KRN1_ALGORITHM::current_tree()
{
    if (!m_element)
        return nullptr;
    PGMIO_PCF_INFO* pcf = m_element->get_pcf_info();
    const unsigned index = pcf->get_current_index();
    return index < pcf->entries.size() ? &pcf->entries[index] : nullptr;
}

const PGMIO_PCF_FILE_INFO* PGME_KRN1_ALGORITHM::current_tree() const
{
    return const_cast<PGME_KRN1_ALGORITHM*>(this)->current_tree();
}

std::uint32_t PGME_KRN1_ALGORITHM::record_flags() const
{
    const PGMIO_PCF_FILE_INFO* tree = current_tree();
    return tree ? tree->record.flags : 0;
}

void PGME_KRN1_ALGORITHM::restore_pcf_parameters()
{
    if (PGMIO_PCF_FILE_INFO* tree = current_tree(); tree && m_saved_pcf_parameters)
        tree->set_pcf_record(*m_saved_pcf_parameters);
}

int PGME_KRN1_ALGORITHM::set(const char* name, unsigned long value)
{
    return hwl_set_parameter(m_chain, name, value);
}

int PGME_KRN1_ALGORITHM::set_words(const char* name, const std::vector<std::uint32_t>& words)
{
    std::vector<unsigned char> bytes;
    bytes.reserve(words.size() * 4);
    for (std::uint32_t word : words)
        for (unsigned shift = 0; shift < 32; shift += 8)
            bytes.push_back(static_cast<unsigned char>(word >> shift));
    return hwl_set_parameter(m_chain, name, bytes.data(), static_cast<unsigned long>(bytes.size()));
}

int PGME_KRN1_ALGORITHM::get(const char* name, unsigned long& value)
{
    return hwl_get_parameter(m_chain, name, &value);
}

bool PGME_KRN1_ALGORITHM::read_words(std::vector<std::uint32_t>& words, std::size_t count)
{
    words.resize(count);
    for (std::uint32_t& word : words)
    {
        unsigned long value = 0;
        if (get("e", value) != 0)
            return false;
        word = static_cast<std::uint32_t>(value);
    }
    return true;
}

// ---- Hardware ------------------------------------------------------------------------------------

bool PGME_KRN1_ALGORITHM::request_hardware()
{
    pgme_debug_print(2, "%s", safe_format("request_hardware(%d): Requesting hardware", 904).c_str());
    if (const int error = hwl_lock_chain(m_chain, PGME_LOCK_TIMEOUT_MS); error != 0)
    {
        report_hwl_error(error);
        return false;
    }
    m_hardware_held = true;
    if (m_element)
        m_element->get_pcf_info()->set_current_index(0);
    PGME_SOCKET_ADAPTER adapter(nullptr, m_chain, m_element);
    adapter.set_krn_element(m_element);
    if (m_element && adapter.check_krn_socket())
        return true;
    release_hardware();
    return false;
}

bool PGME_KRN1_ALGORITHM::release_hardware()
{
    if (!m_hardware_held)
        return true;
    m_hardware_held = false;
    return PGME_ALGORITHM::release_hardware();
}

bool PGME_KRN1_ALGORITHM::finish()
{
    restore_pcf_parameters();
    release_hardware();
    return true;
}

bool PGME_KRN1_ALGORITHM::end(int)
{
    return finish();
}

bool PGME_KRN1_ALGORITHM::close_devices(bool all)
{
    const bool closed = PGME_ALGORITHM::close_devices(all);
    finish();
    return closed;
}

unsigned PGME_KRN1_ALGORITHM::fail_stage()
{
    finish();
    return 0;
}

// ---- The KRN2 probe ------------------------------------------------------------------------------

std::unique_ptr<PGME_KRN1_ALGORITHM::KRN2_CHAIN> PGME_KRN1_ALGORITHM::create_krn2_chain()
{
    auto krn2 = std::make_unique<KRN2_CHAIN>();
    krn2->element = std::make_unique<PGM_CHAIN_ELEMENT>(ZOZ_EZIICE_INDEX::lookup_device("KRN2"));
    if (!krn2->element->get_device())
        pgme_internal_error(KRN1_ALGORITHM_SOURCE, "new_element != 0", __LINE__);
    krn2->element->set_operation_mask(m_element ? m_element->get_operation_mask() : 0);
    PGM_CHAIN_ELEMENT::create_chain_element(krn2->element.get(), true, nullptr, false, PGMIO_CONFIG_SCHEME(0), false,
                                            false, false);
    krn2->element->get_pcf_info()->set_current_index(1);
    krn2->chain.push_back(krn2->element.get());
    return krn2;
}

bool PGME_KRN1_ALGORITHM::probe_krn2()
{
    std::unique_ptr<KRN2_CHAIN> krn2 = create_krn2_chain();
    PGME_JTAG_CHAIN shifter(krn2->chain);
    PGME_CPLD_ALGORITHM probe(m_programmer, &shifter, m_chain, true);
    const bool found = probe.init(DEFAULT_STATE);
    probe.close_devices(true);
    return found;
}

// ---- Identification ------------------------------------------------------------------------------

bool PGME_KRN1_ALGORITHM::init(int device_index)
{
    set_active_device(device_index, static_cast<unsigned>(DEFAULT_STATE));
    if (m_element && !pgme_described_array_fit(*m_element))
        return false;
    if (const PGMIO_PCF_FILE_INFO* tree = current_tree())
        m_saved_pcf_parameters = tree->get_pcf_record();
    if (m_device_flags.active() && request_hardware())
    {
        if (set("F", 0) == 0)
            return read_silicon_id(device_index) == 1;
        // A start the cable refused leaves nothing held.
        release_hardware();
    }
    restore_pcf_parameters();
    return false;
}

unsigned PGME_KRN1_ALGORITHM::read_silicon_id(int)
{
    std::vector<std::uint32_t> words;
    bool ok = m_element != nullptr;
    if (ok)
        m_element->get_pcf_info()->set_current_index(0);
    PGMIO_PCF_FILE_INFO* tree = current_tree();
    ok = ok && tree;
    const std::size_t n_items = tree && tree->krn1.layout ? tree->krn1.layout->signature.size() : 0;
    if (tree)
        tree->krn1.signature_words.resize(n_items);
    for (std::size_t i = 0; ok && i < n_items; ++i)
    {
        const PGMIO_PCF_SIGNATURE_ITEM& item = tree->krn1.layout->signature[i];
        std::vector<std::uint32_t>& read = tree->krn1.signature_words[i];
        read.assign(item.word_count, 0);
        for (std::uint32_t w = 0; ok && w < item.word_count; ++w)
        {
            // More words than the buffer holds are not a signature this design reads.
            unsigned long value = 0;
            ok = words.size() < SIGNATURE_WORDS && set_words("m", {item.command, item.start_address + w}) == 0 &&
                 get("e", value) == 0;
            if (!ok)
                break;
            words.push_back(static_cast<std::uint32_t>(value));
            read[w] = static_cast<std::uint32_t>(value);
        }
    }
    if (ok && match_silicon_id(words))
    {
        m_element->get_pcf_info()->set_current_index(0);
        return 1;
    }
    pgme_post_message(EPGME_DEVICE_SIID_ERROR, KRN1_DEVICE_NUMBER);
    restore_pcf_parameters();
    release_hardware();
    return 0;
}

bool PGME_KRN1_ALGORITHM::match_silicon_id(const std::vector<std::uint32_t>& words)
{
    PGMIO_PCF_FILE_INFO* tree = current_tree();
    if (!tree || !tree->krn1.layout)
        return false;
    const PGMIO_PCF_KRN1_LAYOUT& krn1 = *tree->krn1.layout;
    std::size_t id_words = 0;
    for (const PGMIO_PCF_FIELD& descriptor : krn1.descriptors)
        if (descriptor.kind & SILICON_ID_DESCRIPTOR)
            id_words += std::size_t{descriptor.row_count} * descriptor.word_count;
    std::size_t item_words = 0;
    for (const PGMIO_PCF_SIGNATURE_ITEM& item : krn1.signature)
        item_words += item.word_count;
    // The items must hold exactly the id words, and every one must have been read.
    if (id_words == 0 || item_words != id_words || words.size() != id_words)
        return false;

    for (std::size_t c = 0; c < krn1.candidates.size(); ++c)
    {
        // A candidate without its full set of expected words ends the list.
        if ((c + 1) * id_words > krn1.expected_ids.size())
            return false;
        const PGMIO_PCF_RECORD& candidate = krn1.candidates[c];
        const std::uint16_t* expected = krn1.expected_ids.data() + c * id_words;
        const bool tolerate_last = (candidate.parameters.flags & LAST_ID_WORD_TOLERATED) && candidate.parameters.polarity == 1;
        std::uint8_t text[SIGNATURE_WORDS] = {};
        bool same = true;
        std::size_t i = 0;
        for (const PGMIO_PCF_SIGNATURE_ITEM& item : krn1.signature)
            for (std::uint32_t w = 0; same && w < item.word_count; ++w, ++i)
            {
                const std::uint32_t mask = w < item.masks.size() ? item.masks[w] : 0;
                text[i] = static_cast<std::uint8_t>(expected[i] & mask);
                if ((words[i] & mask) != (expected[i] & mask) && !(tolerate_last && i + 1 == id_words))
                    same = false;
            }
        if (!same)
            continue;
        const std::string characters(reinterpret_cast<const char*>(text), strnlen(reinterpret_cast<const char*>(text), 8));
        pgme_post_message(IPGME_DISPLAY_SIID, KRN1_DEVICE_NUMBER, safe_format("%s (%X)", characters.c_str(), unsigned(text[8])));
        tree->set_pcf_record(candidate);
        return true;
    }
    return false;
}

// ---- Stages --------------------------------------------------------------------------------------

void PGME_KRN1_ALGORITHM::begin_stage(int device_index, unsigned op_mask)
{
    if (PGME_PROGRAMMER::get_last_percent() != 0)
        set_percent_complete(0);
    set_active_device(device_index, op_mask);
    for (const STAGE_MESSAGE& row : k_stage_messages)
        if (row.op_mask == op_mask)
        {
            if (op_mask == PGM_OP_VERIFY)
                pgme_post_message(*row.message, "", KRN1_DEVICE_NUMBER);
            else
                pgme_post_message(*row.message, KRN1_DEVICE_NUMBER);
        }
}

void PGME_KRN1_ALGORITHM::report_block(std::size_t block, std::size_t n_blocks)
{
    set_percent_complete(static_cast<unsigned>(block * 100 / n_blocks));
}

bool PGME_KRN1_ALGORITHM::set_timing(PGME_SOCKET_ADAPTER& adapter, unsigned long value, unsigned group)
{
    return set("H", value) == 0 && adapter.set_pin_timing(group, TIMING_MODE);
}

unsigned PGME_KRN1_ALGORITHM::program(int device_index)
{
    begin_stage(device_index, PGM_OP_PROGRAM);
    PGMIO_PCF_FILE_INFO* tree = current_tree();
    if (!tree)
        return fail_stage();
    const PGMIO_PCF_PARAMETERS record = tree->record;
    const PGMIO_PCF_KRN1_TREE& blocks = tree->krn1;
    PGME_SOCKET_ADAPTER adapter(nullptr, m_chain, m_element);
    // Programming under a value or timing the cable did not take could damage the device.
    if (!set_timing(adapter, record.program_value, GROUP_PROGRAM))
    {
        pgme_post_message(EPGME_OPERATION_FAILED_FOR_DEVICE, "Program", KRN1_DEVICE_NUMBER);
        return fail_stage();
    }
    const bool cleared = (record.flags & FIRST_BLOCK_BIT_HANDLED) && clear_first_block_bit();

    const std::size_t n_blocks = blocks.block_count();
    bool ok = set("I", static_cast<unsigned long>(n_blocks)) == 0;
    for (std::size_t n = 0; ok && n < n_blocks; ++n)
    {
        if (!m_device_flags.active())
            continue;
        if (!blocks.has_file_words(n))
        {
            ok = set("K", NO_FILE_WORDS) == 0;
            continue;
        }
        const std::vector<std::uint32_t>& file_words = blocks.words(n).file_words;
        std::vector<std::uint32_t> packet{blocks.layout->blocks[n].word_count, record.block_header};
        packet.insert(packet.end(), file_words.begin(), file_words.end());
        ok = set_words("o", packet) == 0;
    }
    for (std::size_t n = 0; ok && n < n_blocks; ++n)
    {
        unsigned long status = 0;
        ok = set("J", static_cast<unsigned long>(n)) == 0 && get("f", status) == 0 && status == 1;
        report_block(n, n_blocks);
        ok = ok && !user_stop();
    }
    if (ok && m_device_flags.get(FLAG_VERIFY_AFTER_PROGRAM))
        ok = read_blocks(GROUP_PROGRAM_READ_BACK);
    if (cleared)
        restore_first_block_bit();
    return ok ? 1 : fail_stage();
}

bool PGME_KRN1_ALGORITHM::read_blocks(unsigned group)
{
    PGMIO_PCF_FILE_INFO* tree = current_tree();
    if (!tree)
        return false;
    PGME_SOCKET_ADAPTER adapter(nullptr, m_chain, m_element);
    bool ok = set_timing(adapter, 0, group);
    pgme_debug_print(2, "%s", safe_format("initial verify for device %d", KRN1_DEVICE_NUMBER).c_str());
    PGMIO_PCF_KRN1_TREE& blocks = tree->krn1;
    const std::size_t n_blocks = blocks.block_count();
    for (std::size_t b = 0; ok && b < n_blocks; ++b)
    {
        if (m_device_flags.active() && blocks.has_file_words(b))
        {
            const PGMIO_PCF_BLOCK& block = blocks.layout->blocks[b];
            const std::vector<std::uint32_t>& request_words = blocks.layout->request_words(b);
            const std::vector<std::uint32_t>& compare_masks = blocks.layout->compare_masks(b);
            std::vector<std::uint32_t>& device_words = blocks.fill(b).device_words;
            std::vector<std::uint32_t> request{block.start_address, block.word_count};
            request.insert(request.end(), request_words.begin(), request_words.end());
            ok = set("G", static_cast<unsigned long>(b)) == 0 && set_words("n", request) == 0 &&
                 read_words(device_words, block.word_count);
            for (std::size_t i = 0; ok && i < device_words.size(); ++i)
                device_words[i] &= i < compare_masks.size() ? compare_masks[i] : 0;
        }
        report_block(b, n_blocks);
        ok = ok && !user_stop();
    }
    force_descriptor_bits(false);
    return ok;
}

unsigned PGME_KRN1_ALGORITHM::count_differences(bool use_request_mask) const
{
    const PGMIO_PCF_FILE_INFO* tree = current_tree();
    if (!tree)
        return 0;
    const bool polarity_one = tree->record.polarity == 1;
    unsigned differences = 0;
    bool file_data = false, device_data = false;
    const PGMIO_PCF_KRN1_TREE& blocks = tree->krn1;
    for (std::size_t b = 0; b < blocks.block_count(); ++b)
    {
        if (!blocks.has_file_words(b))
            continue;
        const PGMIO_PCF_BLOCK_WORDS& words = blocks.words(b);
        const std::vector<std::uint32_t>& compare_masks = blocks.layout->compare_masks(b);
        const std::vector<std::uint32_t>& request_words = blocks.layout->request_words(b);
        for (std::size_t i = 0; i < blocks.layout->blocks[b].word_count; ++i)
        {
            const std::uint32_t f = i < words.file_words.size() ? words.file_words[i] : 0;
            const std::uint32_t d = i < words.device_words.size() ? words.device_words[i] : 0;
            const std::uint32_t g = i < compare_masks.size() ? compare_masks[i] : 0;
            const std::uint32_t m = use_request_mask ? (i < request_words.size() ? request_words[i] : 0) : g;
            if ((d ^ f) & m)
                ++differences;
            if (!file_data && !device_data)
            {
                file_data = !is_blank_word(f, g, polarity_one);
                device_data = !is_blank_word(d, g, polarity_one);
            }
        }
    }
    return file_data || device_data ? differences : 0;
}

unsigned PGME_KRN1_ALGORITHM::verify(int device_index)
{
    begin_stage(device_index, PGM_OP_VERIFY);
    const bool after_program = m_device_flags.get(FLAG_VERIFY_AFTER_PROGRAM_TESTED);
    const bool cleared = !after_program && (record_flags() & FIRST_BLOCK_BIT_HANDLED) && clear_first_block_bit();
    const bool ok = read_blocks(after_program ? GROUP_VERIFY_AFTER_PROGRAM : GROUP_VERIFY) && count_differences(false) == 0;
    if (cleared)
        restore_first_block_bit();
    if (ok)
        return 1;
    pgme_post_message(EPGME_DEVICE_VERIFY_ERROR, KRN1_DEVICE_NUMBER);
    return fail_stage();
}

unsigned PGME_KRN1_ALGORITHM::blank_check(int device_index)
{
    begin_stage(device_index, PGM_OP_BLANK_CHECK);
    PGMIO_PCF_FILE_INFO* tree = current_tree();
    if (!tree)
        return fail_stage();
    PGME_SOCKET_ADAPTER adapter(nullptr, m_chain, m_element);
    bool ok = set_timing(adapter, 0, GROUP_BLANK_CHECK);
    PGMIO_PCF_KRN1_TREE& blocks = tree->krn1;
    const std::size_t n_blocks = blocks.block_count();
    for (std::size_t m = 0; ok && m < n_blocks; ++m)
    {
        if (blocks.has_file_words(m))
        {
            const PGMIO_PCF_BLOCK& block = blocks.layout->blocks[m];
            const std::vector<std::uint32_t>& compare_masks = blocks.layout->compare_masks(m);
            std::vector<std::uint32_t>& device_words = blocks.fill(m).device_words;
            std::vector<std::uint32_t> request{block.start_address, block.word_count};
            request.insert(request.end(), compare_masks.begin(), compare_masks.end());
            ok = set("G", static_cast<unsigned long>(m)) == 0 && set_words("n", request) == 0 &&
                 read_words(device_words, block.word_count);
            for (std::size_t i = 0; ok && i < device_words.size(); ++i)
            {
                const std::uint32_t mask = i < compare_masks.size() ? compare_masks[i] : 0;
                if ((device_words[i] & mask) == mask)
                    continue;
                pgme_post_message(EPGME_DEVICE_BLANK_CHECK_ERROR, KRN1_DEVICE_NUMBER);
                pgme_debug_print(2, "%s", safe_format("Blank-check failed at address %04X:%04X", unsigned(m),
                                                      unsigned(block.start_address + i)).c_str());
                ok = false;
            }
        }
        report_block(m, n_blocks);
        ok = ok && !user_stop();
    }
    return ok ? 1 : fail_stage();
}

unsigned PGME_KRN1_ALGORITHM::exam(int device_index)
{
    begin_stage(device_index, PGM_OP_EXAMINE);
    PGMIO_PCF_FILE_INFO* tree = current_tree();
    if (!tree || !read_blocks(GROUP_EXAMINE))
        return fail_stage();
    for (PGMIO_PCF_BLOCK_WORDS& words : tree->krn1.block_words)
        if (!words.file_words.empty())
            words.file_words = words.device_words;
    std::uint64_t n_bits = 0;
    PGMIO_PCF_INFO* pcf = m_element->get_pcf_info();
    MEM_BYTES image = pcf->svf_update_tree(pcf->get_current_index(), n_bits);
    auto* bitfield = new PGMIO_BITFIELD("Programmer");
    bitfield->primary().bytes.copy_from(std::span<const std::uint8_t>(image).first(std::size_t((n_bits + 7) / 8)));
    bitfield->primary().n_bits = n_bits;
    m_element->set_bitfield(bitfield);
    return 1;
}

// ---- Bits the device handles itself --------------------------------------------------------------

bool PGME_KRN1_ALGORITHM::clear_first_block_bit()
{
    PGMIO_PCF_FILE_INFO* tree = current_tree();
    if (!tree || tree->krn1.block_count() <= MARK_BLOCK || !tree->krn1.has_file_words(0))
        return false;
    std::vector<std::uint32_t>& first = tree->krn1.fill(0).file_words;
    const std::vector<std::uint32_t>& mark = tree->krn1.words(MARK_BLOCK).file_words;
    // A block too short, or without data, has no bit to clear.
    if (first.size() < FIRST_BLOCK_WORDS || mark.empty())
        return false;
    const bool has_data = std::any_of(first.begin(), first.begin() + FIRST_BLOCK_WORDS,
                                      [](std::uint32_t word) { return (word & BLANK_WORD) != BLANK_WORD; });
    if (!has_data || !(mark[0] & 1u) || !(first[FIRST_BLOCK_BIT_WORD] & FIRST_BLOCK_BIT))
        return false;
    first[FIRST_BLOCK_BIT_WORD] &= ~FIRST_BLOCK_BIT;
    return true;
}

void PGME_KRN1_ALGORITHM::restore_first_block_bit()
{
    PGMIO_PCF_FILE_INFO* tree = current_tree();
    if (tree && tree->krn1.words(0).file_words.size() > FIRST_BLOCK_BIT_WORD)
        tree->krn1.fill(0).file_words[FIRST_BLOCK_BIT_WORD] |= FIRST_BLOCK_BIT;
}

void PGME_KRN1_ALGORITHM::force_descriptor_bits(bool file)
{
    PGMIO_PCF_FILE_INFO* tree = current_tree();
    if (!tree || !tree->krn1.layout)
        return;
    const bool set_bits = (tree->record.flags & FORCED_BITS_SET) || tree->record.polarity == 1;
    PGMIO_PCF_KRN1_TREE& blocks = tree->krn1;
    for (const PGMIO_PCF_FIELD& descriptor : blocks.layout->descriptors)
    {
        if (descriptor.kind != FORCED_BITS_DESCRIPTOR)
            continue;
        // Only words a file or a read filled have bits to force.
        for (std::size_t b = descriptor.first_row;
             b < std::size_t{descriptor.first_row} + descriptor.row_count && b < blocks.block_words.size(); ++b)
        {
            std::vector<std::uint32_t>& words = file ? blocks.block_words[b].file_words : blocks.block_words[b].device_words;
            const std::int64_t first = std::int64_t{descriptor.first_word} - blocks.layout->blocks[b].start_address;
            for (std::int64_t w = first; w < first + descriptor.word_count; ++w)
            {
                if (w < 0 || w >= std::int64_t(words.size()))
                    continue;
                std::uint32_t& word = words[std::size_t(w)];
                word = set_bits ? (word | descriptor.bits) : (word & ~descriptor.bits);
            }
        }
    }
}
