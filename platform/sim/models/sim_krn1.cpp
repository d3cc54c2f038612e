/*
 * Simulates a part driven through one-letter parameters, with the state kept between them. After
 * the start parameter, word packets either fill the upload list or prepare an answer queue, which
 * read_parameter hands out one word at a time. program_block finds its data in the upload list by
 * block number, so blocks must be uploaded in order beforehand, and its outcome waits in m_result
 * for a later read. The cells stay unallocated until programming needs them, and word() reports
 * them as blank until then.
 */
#include "platform/sim/models/sim_krn1.h"
#include "platform/sim/sim_state.h"

#include "platform/sim/sim_tap.h"

#include <algorithm>
#include <cstring>
#include <sstream>

namespace {

constexpr std::uint32_t READ_CHARACTER = 0x0900;
constexpr std::uint32_t READ_REVISION = 0x0901;
constexpr std::uint16_t SIGNATURE_HIGH_BYTE = 0xA500;
constexpr std::uint16_t BLANK = 0xFFFF;

std::uint32_t word_at(const std::vector<unsigned char>& bytes, std::size_t index)
{
    const std::size_t at = index * 4;
    return bytes[at] | std::uint32_t{bytes[at + 1]} << 8 | std::uint32_t{bytes[at + 2]} << 16 |
           std::uint32_t{bytes[at + 3]} << 24;
}

// The packet's 32-bit words; empty when its length is not a whole number of words.
std::vector<std::uint32_t> krn1_words_of(const std::vector<unsigned char>& bytes)
{
    std::vector<std::uint32_t> words;
    if (bytes.size() % 4 != 0)
        return words;
    for (std::size_t i = 0; i < bytes.size() / 4; ++i)
        words.push_back(word_at(bytes, i));
    return words;
}

const DEV_KRN1_RECORD* krn1_record_named(const std::string& name)
{
    for (const DEV_PART_RECORD& part : devdb_get_part_records())
        if (name == part.name)
            return devdb_get_krn1_record(part.device);
    return nullptr;
}

} // namespace

// The candidate list must not be empty. A number past its end is pulled back to the last entry,
// and the ID and revision come from that entry. m_candidate is declared ahead of m_revision, so it
// is already set when m_revision is initialized from it.
SIM_KRN1_DEVICE::SIM_KRN1_DEVICE(std::string name, const DEV_KRN1_RECORD& record, unsigned candidate)
    : m_name(std::move(name)), m_record(record), m_candidate(std::min<unsigned>(candidate, unsigned(record.candidates.size()) - 1)),
      m_revision(record.candidates[m_candidate].revision),
      m_memory_bytes(std::size_t{record.blocks} * record.block_words * 2)
{
    std::memcpy(m_silicon_id, record.candidates[m_candidate].silicon_id, sizeof m_silicon_id);
}

std::unique_ptr<SIM_KRN1_DEVICE> SIM_KRN1_DEVICE::from_options(const std::map<std::string, std::string>& options,
                                                               std::string& fault)
{
    const auto name = options.find("name");
    const DEV_KRN1_RECORD* record = name == options.end() ? nullptr : krn1_record_named(name->second);
    if (!record || record->candidates.empty()) {
        fault = "a krn1 socket device needs the name of a KRN1 device";
        return nullptr;
    }
    unsigned long long candidate = 0, revision = 0;
    std::string silicon_id;
    bool custom = false;
    bool fail_program = false;
    for (const auto& [key, value] : options) {
        if (key == "name")
            continue;
        if (key == "candidate") {
            if (!sim_parse_number(value, candidate) || candidate >= record->candidates.size()) {
                fault = "candidate must name one of the device's silicon, found '" + value + "'";
                return nullptr;
            }
        } else if (key == "silicon_id" && value.size() <= 8) {
            silicon_id = value;
            custom = true;
        } else if (key == "revision" && sim_parse_number(value, revision) && revision <= 0xFF) {
            custom = true;
        } else if (key == "fail_program" && (value == "0" || value == "1")) {
            fail_program = value == "1";
        } else {
            // A known key with a bad value ends up here too, such as a silicon_id of nine
            // characters or revision=256.
            fault = "bad krn1 key or value '" + key + "=" + value + "'";
            return nullptr;
        }
    }
    auto device = std::make_unique<SIM_KRN1_DEVICE>(name->second, *record, static_cast<unsigned>(candidate));
    if (custom) {
        const DEV_KRN1_CANDIDATE& known = record->candidates[candidate];
        // With just one of silicon_id and revision given, the other is taken from the chosen
        // candidate.
        if (!options.count("silicon_id"))
            silicon_id.assign(known.silicon_id, sizeof known.silicon_id);
        device->set_silicon_id(silicon_id, options.count("revision") ? std::uint8_t(revision) : known.revision);
    }
    device->m_fail_program = fail_program;
    return device;
}

void SIM_KRN1_DEVICE::set_silicon_id(const std::string& text, std::uint8_t revision)
{
    std::memset(m_silicon_id, ' ', sizeof m_silicon_id);
    std::memcpy(m_silicon_id, text.data(), std::min(text.size(), sizeof m_silicon_id));
    m_revision = revision;
    // From here on program_block refuses blocks that carry data.
    m_custom_id = true;
}

std::uint16_t SIM_KRN1_DEVICE::signature_word(std::uint32_t command, std::uint32_t address) const
{
    // The cast to unsigned char keeps a character of 0x80 or above from sign-extending over the
    // 0xA5; the letter K gives 0xA54B.
    if (command == READ_CHARACTER && address < sizeof m_silicon_id)
        return static_cast<std::uint16_t>(SIGNATURE_HIGH_BYTE | static_cast<unsigned char>(m_silicon_id[address]));
    if (command == READ_REVISION && address == 0)
        return static_cast<std::uint16_t>(SIGNATURE_HIGH_BYTE | m_revision);
    return BLANK;
}

void SIM_KRN1_DEVICE::on_parameter(const std::string& name, unsigned long value)
{
    if (name == "F") {
        // A start drops uploads and pending answers but keeps the memory, the programming value
        // and the last result.
        m_started = true;
        ++m_starts;
        m_uploads.clear();
        m_answer.clear();
        m_next_answer = 0;
    } else if (name == "H") {
        m_program_value = value;
    } else if (name == "I") {
        m_uploads.clear();
    } else if (name == "K" && value == 255) {
        // The empty entry holds the block's place, since "J" uses its number as an index into
        // m_uploads.
        m_uploads.push_back({});
    } else if (name == "J") {
        m_result = program_block(value) ? 1 : 0;
    }
}

void SIM_KRN1_DEVICE::on_byte_parameter(const std::string& name, const std::vector<unsigned char>& bytes)
{
    if (!m_started)
        return;
    const std::vector<std::uint32_t> words = krn1_words_of(bytes);
    // For "o" and "n" the packet's own count must fit its length: a packet of 5 words has to say
    // 3. One that disagrees is ignored and leaves the previous uploads and answer in place.
    if (name == "m" && words.size() == 2) {
        m_answer.assign(1, signature_word(words[0], words[1]));
        m_next_answer = 0;
    } else if (name == "o" && words.size() >= 2 && words.size() == 2 + std::size_t{words[0]}) {
        UPLOAD upload{words[1], {}};
        for (std::size_t i = 2; i < words.size(); ++i)
            upload.words.push_back(static_cast<std::uint16_t>(words[i]));
        m_uploads.push_back(std::move(upload));
    } else if (name == "n" && words.size() >= 2 && words.size() == 2 + std::size_t{words[1]}) {
        m_answer.clear();
        m_next_answer = 0;
        for (std::size_t i = 0; i < words[1]; ++i) {
            const std::size_t address = std::size_t{words[0]} + i;
            m_answer.push_back(static_cast<std::uint16_t>(word(address) & words[2 + i]));
        }
    }
}

bool SIM_KRN1_DEVICE::program_block(unsigned long block)
{
    const DEV_KRN1_CANDIDATE& silicon = m_record.candidates[m_candidate];
    if (!m_started || block >= m_uploads.size() || block >= m_record.blocks)
        return false;
    const UPLOAD& upload = m_uploads[block];
    if (upload.words.empty())
        return true;    // nothing to program
    // These refusals come before the memory is allocated, so a wrong setup leaves the cells
    // untouched and "f" answers 0.
    if (m_custom_id || m_program_value != silicon.program_value || upload.header != silicon.block_header ||
        upload.words.size() != m_record.block_words)
        return false;
    if (m_memory.empty())
        m_memory.assign(m_memory_bytes, 0xFF);
    const std::size_t start = std::size_t{block} * m_record.block_words;
    sim_state_changed();
    bool holds = true;
    for (std::size_t i = 0; i < upload.words.size() && !m_fail_program; ++i) {
        std::uint8_t* cells = &m_memory[(start + i) * 2];
        // Data 0x0F0F over an old 0x00FF leaves 0x000F. That differs from the data, so holds turns
        // false although the cells have changed.
        cells[0] = static_cast<std::uint8_t>(cells[0] & upload.words[i]);
        cells[1] = static_cast<std::uint8_t>(cells[1] & upload.words[i] >> 8);
        holds = holds && word(start + i) == upload.words[i];
    }
    // With fail_program the loop is skipped, but the block is still counted.
    ++m_programmed;
    return holds && !m_fail_program;
}

bool SIM_KRN1_DEVICE::read_parameter(const std::string& name, unsigned long& value)
{
    if (name == "e") {
        // Past the last word the call fails and value is left as it was.
        if (!m_started || m_next_answer >= m_answer.size())
            return false;
        value = m_answer[m_next_answer++];
        return true;
    }
    if (name == "f") {
        value = m_result;
        return true;
    }
    return false;
}

std::uint16_t SIM_KRN1_DEVICE::word(std::size_t address) const
{
    // This covers unallocated memory as well: its size is 0, so the address is out of range and
    // reads blank.
    if (address * 2 + 1 >= m_memory.size())
        return BLANK;
    return static_cast<std::uint16_t>(m_memory[address * 2] | m_memory[address * 2 + 1] << 8);
}

std::vector<std::uint8_t> SIM_KRN1_DEVICE::memory_bytes() const
{
    // A blank memory is made up at full size, so callers get the same length before and after the
    // first programming.
    return m_memory.empty() ? std::vector<std::uint8_t>(m_memory_bytes, 0xFF) : m_memory;
}

std::vector<std::uint16_t> SIM_KRN1_DEVICE::memory() const
{
    std::vector<std::uint16_t> words(m_memory_bytes / 2);
    for (std::size_t address = 0; address < words.size(); ++address)
        words[address] = word(address);
    return words;
}

std::string SIM_KRN1_DEVICE::describe() const
{
    std::ostringstream line;
    line << "socket_device krn1 name=" << m_name << " candidate=" << m_candidate;
    if (m_custom_id) {
        std::string text(m_silicon_id, sizeof m_silicon_id);
        // For an all-blank ID find_last_not_of gives npos, and npos + 1 is 0, so the whole text is
        // erased.
        text.erase(text.find_last_not_of(' ') + 1);
        line << " silicon_id=" << text << " revision=" << unsigned(m_revision);
    }
    if (m_fail_program)
        line << " fail_program=1";
    return line.str();
}

void SIM_KRN1_DEVICE::visit_state(SIM_STATE_VISITOR& state)
{
    // The full size is passed separately because m_memory may still be empty.
    state.lazy_memory("memory", m_memory, m_memory_bytes, 0xFF);
}
