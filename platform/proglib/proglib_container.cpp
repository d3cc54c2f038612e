#include "platform/proglib/proglib_container.h"

#include "platform/corelib/corelib_fileio.h"
#include "platform/proglib/proglib_common.h"
#include "platform/proglib/proglib_common_crc.h"
#include "platform/proglib/proglib_file_crc.h"

#include <fmt/format.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <zlib.h>

namespace
{
constexpr std::uint8_t k_container_magic[4] = {'P', 'G', 'M', 'C'};
constexpr std::size_t k_section_header = 8;


void put_le16(std::vector<std::uint8_t>& out, std::uint16_t v)
{
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_le32(std::vector<std::uint8_t>& out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_le64(std::vector<std::uint8_t>& out, std::uint64_t v)
{
    put_le32(out, static_cast<std::uint32_t>(v));
    put_le32(out, static_cast<std::uint32_t>(v >> 32));
}

// The CRC of bytes[first, size).
std::uint32_t crc_of(const std::uint8_t* bytes, std::size_t size, std::size_t first = 0)
{
    return pgmio_crc32(0, bytes + first, size - first);
}

// The cores this process may run on.
unsigned cores_available()
{
    cpu_set_t cores;
    if (::sched_getaffinity(0, sizeof cores, &cores) == 0)
        return static_cast<unsigned>(std::max(1, CPU_COUNT(&cores)));
    return std::max(1u, std::thread::hardware_concurrency());
}

struct FILE_RANGE
{
    std::uint64_t first;
    std::uint64_t end;
};

// The file is read into a buffer of this size, small enough to stay in the core's own cache between
// the read and the CRC.
constexpr std::size_t READ_PIECE = std::size_t(256) << 10;

// The CRC of the file's bytes in the range, read a piece at a time into `buffer` (READ_PIECE bytes).
// Bytes the file no longer has count as zeros.
std::uint32_t file_crc_of_range(const FIO_FILE_READER& file, const FILE_RANGE& range, std::uint8_t* buffer)
{
    std::uint32_t crc = 0;
    for (std::uint64_t at = range.first; at < range.end; at += READ_PIECE) {
        const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(READ_PIECE, range.end - at));
        const std::size_t got = file.read_at(at, buffer, piece);
        std::fill(buffer + got, buffer + piece, 0);
        crc = pgmio_crc32(crc, buffer, piece);
    }
    return crc;
}

// [first, end) cut into chunks of a few megabytes, handed out to the threads one at a time: a thread
// that the processor runs less often than the others takes fewer chunks instead of holding up the end.
std::vector<FILE_RANGE> chunks_of(std::uint64_t first, std::uint64_t end)
{
    constexpr std::uint64_t CHUNK = std::uint64_t(4) << 20;
    std::vector<FILE_RANGE> chunks;
    for (std::uint64_t at = first; at < end; at += CHUNK)
        chunks.push_back({at, std::min(end, at + CHUNK)});
    return chunks;
}

// The threads worth starting for a span: one per core the process may run on, at most eight, each
// with at least a few chunks to read.
unsigned threads_for(std::uint64_t span)
{
    constexpr std::uint64_t LEAST_BYTES_PER_THREAD = std::uint64_t(8) << 20;
    constexpr unsigned MOST_THREADS = 8;
    return static_cast<unsigned>(std::max<std::uint64_t>(
        1, std::min<std::uint64_t>({span / LEAST_BYTES_PER_THREAD, cores_available(), MOST_THREADS})));
}

// The CRC of [first, end) of a file, begun on threads of its own as it is made: a large span is read
// chunk by chunk, and the chunks' CRCs are joined in order. The thread that asks for the value takes
// chunks too, once it has done what it does meanwhile. The threads' buffers are one allocation made
// here, so that no thread sets up a heap of its own.
class FILE_CRC
{
public:
    FILE_CRC(const FIO_FILE_READER& file, std::uint64_t first, std::uint64_t end)
        : m_file(file), m_chunks(chunks_of(first, end)), m_crcs(m_chunks.size()), m_threads(threads_for(end - first)),
          m_buffers(new std::uint8_t[m_threads * READ_PIECE])
    {
        for (unsigned t = 1; t < m_threads; ++t) {
            try {
                m_workers.emplace_back([this, t] { read_chunks(t); });
            } catch (const std::system_error&) {
                break; // no more threads to be had: those started and the asking one read the rest
            }
        }
    }
    ~FILE_CRC() { join(); }
    FILE_CRC(const FILE_CRC&) = delete;
    FILE_CRC& operator=(const FILE_CRC&) = delete;

    std::uint32_t value()
    {
        read_chunks(0);
        join();
        std::uint32_t crc = 0;
        for (std::size_t c = 0; c < m_chunks.size(); ++c)
            crc = static_cast<std::uint32_t>(
                crc32_combine(crc, m_crcs[c], static_cast<z_off_t>(m_chunks[c].end - m_chunks[c].first)));
        return crc;
    }

private:
    void read_chunks(unsigned thread)
    {
        std::uint8_t* const buffer = m_buffers.get() + std::size_t(thread) * READ_PIECE;
        for (std::size_t c = m_next++; c < m_chunks.size(); c = m_next++)
            m_crcs[c] = file_crc_of_range(m_file, m_chunks[c], buffer);
    }

    void join()
    {
        for (std::thread& worker : m_workers)
            worker.join();
        m_workers.clear();
    }

    const FIO_FILE_READER& m_file;
    const std::vector<FILE_RANGE> m_chunks;
    std::vector<std::uint32_t> m_crcs;
    const unsigned m_threads;
    const std::unique_ptr<std::uint8_t[]> m_buffers;
    std::atomic<std::size_t> m_next{0};
    std::vector<std::thread> m_workers;
};

// Bit data at the start of `payload`, its bytes those of `bulk` when the reader holds them apart;
// `used` receives the bytes of `payload` it takes.
bool decode_bits_at(std::span<const std::uint8_t> payload, std::span<const std::uint8_t> bulk, PGMIO_SECTION_BITS* bits,
                    std::size_t* used)
{
    if (payload.size() < 8)
        return false;
    const std::uint64_t n_bits = DER_URARIV::get_qword(payload.data());
    const std::uint64_t n_bytes = n_bits / 8 + (n_bits % 8 != 0);
    if (n_bits > (std::uint64_t{1} << 62))
        return false;
    if (!bulk.empty())
    {
        bits->n_bits = n_bits;
        bits->bytes = bulk;
        *used = 8;
        return n_bytes == bulk.size();
    }
    if (n_bytes > payload.size() - 8)
        return false;
    bits->n_bits = n_bits;
    bits->bytes = payload.subspan(8, static_cast<std::size_t>(n_bytes));
    *used = 8 + static_cast<std::size_t>(n_bytes);
    return true;
}

// The sections that hold bit data, and what comes before it in their payload: bit data begins with
// its u64 count; a flash block's first has its u32 address, its u16 name length and the name.
struct DATA_SECTION_ROW
{
    std::uint32_t tag;
    bool named;
};
constexpr DATA_SECTION_ROW k_data_sections[] = {
    {PGMIO_TAG_CONFIG_DATA, false}, {PGMIO_TAG_USER_FLASH, false}, {PGMIO_TAG_PR_MASK, false},
    {PGMIO_TAG_IOCSR_DATA, false},  {PGMIO_TAG_FLASH_BLOCK, true},
};

// Where the bits of a data section begin in its payload, told from the payload's first bytes
// (`head`); 0 for a section of another tag, or a head too short to tell.
std::size_t bit_data_start(std::uint32_t tag, std::span<const std::uint8_t> head)
{
    for (const DATA_SECTION_ROW& row : k_data_sections)
    {
        if (row.tag != tag)
            continue;
        if (!row.named)
            return 8;
        return head.size() < 6 ? 0 : std::size_t(6) + (head[4] | head[5] << 8) + 8;
    }
    return 0;
}

// What find_bulk looks at of a section: its header and enough of its payload to tell where a flash
// block's bits begin (bit_data_start needs no more than the name's length).
constexpr std::size_t SECTION_LOOK = k_section_header + 6;

// A window on a file for walking its section headers: refilled, a window's size at a time, only
// where a walk leaves it. Small and kept on the stack: the walk leaves nothing behind on the heap.
class HEADER_WINDOW
{
public:
    explicit HEADER_WINDOW(const FIO_FILE_READER& file) : m_file(file) {}

    // The file's bytes [at, at + size), or fewer where the file ends.
    std::span<const std::uint8_t> look(std::uint64_t at, std::size_t size)
    {
        const bool to_the_end = m_at + m_held >= m_file.size();
        if (at < m_at || (at + size > m_at + m_held && !to_the_end))
        {
            m_at = at;
            m_held = m_file.read_at(at, m_bytes.data(), m_bytes.size());
        }
        const auto from = static_cast<std::size_t>(std::min<std::uint64_t>(at - m_at, m_held));
        return std::span<const std::uint8_t>(m_bytes).subspan(from, std::min(size, m_held - from));
    }

private:
    const FIO_FILE_READER& m_file;
    std::array<std::uint8_t, 4096> m_bytes;
    std::uint64_t m_at = 0;
    std::size_t m_held = 0;
};

// Why a file's first bytes (up to its header's size) begin no container this reader takes; "" when
// they do.
std::string header_fault(std::span<const std::uint8_t> head)
{
    if (head.size() < PGMIO_CONTAINER_HEADER_SIZE)
        return "the file is shorter than its header";
    if (std::memcmp(head.data(), k_container_magic, sizeof k_container_magic) != 0)
        return "the file does not begin with a programming-file header";
    if (pgmio_container_kind_of(head) == 0)
        return fmt::format("unknown file kind {}", head[4] | head[5] << 8);
    if (const unsigned version = head[6] | head[7] << 8; version != PGMIO_CONTAINER_VERSION)
        return fmt::format("unsupported format version {}", version);
    return "";
}

// The faults of the sections' layout, section i counted from 0.
std::string cut_off(std::uint32_t i, std::uint32_t count)
{
    return fmt::format("section {} of {} is cut off (file truncated)", i + 1, count);
}
std::string past_the_end(std::uint32_t i, std::uint32_t count)
{
    return fmt::format("section {} of {} runs past the end of the file (file truncated)", i + 1, count);
}
std::string bytes_follow(std::uint64_t extra)
{
    return fmt::format("{} unexpected bytes follow the last section", extra);
}
}

unsigned pgmio_container_kind_of(std::span<const std::uint8_t> head)
{
    if (head.size() < 6 || std::memcmp(head.data(), k_container_magic, sizeof k_container_magic) != 0)
        return 0;
    const unsigned kind = head[4] | head[5] << 8;
    return kind >= PGMIO_CONTAINER_SOF && kind <= PGMIO_CONTAINER_PMSF ? kind : 0;
}

unsigned pgmio_file_crc_threads(std::uint64_t span)
{
    return threads_for(span);
}

bool PGMIO_CONTAINER_READER::fail(std::string reason)
{
    m_error = std::move(reason);
    m_sections.clear();
    return false;
}

bool PGMIO_CONTAINER_READER::parse(MEM_BYTES bytes)
{
    m_bulk.clear();
    m_bytes = std::move(bytes);
    const std::span<const std::uint8_t> kept = m_bytes;
    return parse_bytes(kept, [kept](std::size_t first) { return crc_of(kept.data(), kept.size(), first); });
}

bool PGMIO_CONTAINER_READER::parse(MEM_BYTES bytes, const PGMIO_CONTAINER_CRC& crc)
{
    m_bulk.clear();
    m_bytes = std::move(bytes);
    return parse_bytes(m_bytes, [value = crc.value()](std::size_t) { return value; });
}

bool PGMIO_CONTAINER_READER::parse_apart(MEM_BYTES bytes, MEM_BYTES bulk,
                                         PGMIO_FILE_PART bulk_part, const PGMIO_CONTAINER_CRC& crc)
{
    m_bytes = std::move(bytes);
    m_bulk = std::move(bulk);
    bulk_part.size = m_bulk.size();
    return parse_bytes(m_bytes, [value = crc.value()](std::size_t) { return value; }, bulk_part);
}

std::string PGMIO_CONTAINER_READER::layout_fault(const FIO_FILE_READER& file)
{
    return walk_section_headers(file, [](const PGMIO_SECTION_HEADER&) {});
}

std::string PGMIO_CONTAINER_READER::walk_section_headers(const FIO_FILE_READER& file,
                                                         const std::function<void(const PGMIO_SECTION_HEADER&)>& visit)
{
    const std::uint64_t size = file.size();
    HEADER_WINDOW window(file);
    const std::span<const std::uint8_t> header = window.look(0, PGMIO_CONTAINER_HEADER_SIZE);
    if (const std::string fault = header_fault(header); !fault.empty())
        return fault;
    const std::uint32_t count = DER_URARIV::get_dword(header.data() + 8);
    std::uint64_t at = PGMIO_CONTAINER_HEADER_SIZE;
    for (std::uint32_t i = 0; i < count; ++i)
    {
        const std::span<const std::uint8_t> section = window.look(at, k_section_header);
        if (section.size() < k_section_header)
            return cut_off(i, count);
        const std::uint32_t length = DER_URARIV::get_dword(section.data() + 4);
        at += k_section_header;
        if (length > size - at)
            return past_the_end(i, count);
        visit({DER_URARIV::get_dword(section.data()), at, length});
        at += length;
    }
    return at == size ? "" : bytes_follow(size - at);
}

bool PGMIO_CONTAINER_READER::read_text_section(const FIO_FILE_READER& file, std::uint32_t tag, std::size_t longest,
                                               std::string* text)
{
    std::optional<PGMIO_SECTION_HEADER> found;
    const std::string fault = walk_section_headers(file, [&](const PGMIO_SECTION_HEADER& section) {
        if (section.tag == tag && !found)
            found = section;
    });
    if (!fault.empty() || !found || found->length > longest)
        return false;
    text->assign(found->length, '\0');
    return file.read_at(found->payload_at, text->data(), found->length) == found->length &&
           text->find('\0') == std::string::npos;
}

bool PGMIO_CONTAINER_READER::has_section(const FIO_FILE_READER& file, std::uint32_t tag)
{
    bool found = false;
    const std::string fault =
        walk_section_headers(file, [&](const PGMIO_SECTION_HEADER& section) { found = found || section.tag == tag; });
    return fault.empty() && found;
}

PGMIO_FILE_PART PGMIO_CONTAINER_READER::find_bulk(const FIO_FILE_READER& file)
{
    const std::uint64_t size = file.size();
    HEADER_WINDOW window(file);
    const std::span<const std::uint8_t> header = window.look(0, PGMIO_CONTAINER_HEADER_SIZE);
    if (header.size() < PGMIO_CONTAINER_HEADER_SIZE)
        return {};
    const std::uint32_t count = DER_URARIV::get_dword(header.data() + 8);
    std::uint64_t at = PGMIO_CONTAINER_HEADER_SIZE;
    // Past the middle of the file no section can hold half of it.
    for (std::uint32_t i = 0; i < count && (size - at) * 2 >= size; ++i)
    {
        const std::span<const std::uint8_t> section = window.look(at, SECTION_LOOK);
        if (section.size() < k_section_header)
            return {};
        const std::uint32_t tag = DER_URARIV::get_dword(section.data());
        const std::uint32_t length = DER_URARIV::get_dword(section.data() + 4);
        const std::uint64_t payload_at = at + k_section_header;
        if (length > size - payload_at)
            return {};
        const std::size_t data_at = bit_data_start(tag, section.subspan(k_section_header));
        if (data_at != 0 && data_at < length && (length - data_at) * 2 >= size)
            return {payload_at + data_at, length - data_at};
        at = payload_at + length;
    }
    return {};
}

void PGMIO_CONTAINER_CRC::add(const std::uint8_t* piece, std::size_t size)
{
    const std::uint64_t header_left = PGMIO_CONTAINER_HEADER_SIZE - std::min<std::uint64_t>(m_seen, PGMIO_CONTAINER_HEADER_SIZE);
    const auto skipped = static_cast<std::size_t>(std::min<std::uint64_t>(size, header_left));
    m_crc = pgmio_crc32(m_crc, piece + skipped, size - skipped);
    m_seen += size;
}

bool PGMIO_CONTAINER_READER::parse_view(std::span<const std::uint8_t> bytes)
{
    m_bytes.clear();
    m_bulk.clear();
    return parse_bytes(bytes, [bytes](std::size_t first) { return crc_of(bytes.data(), bytes.size(), first); });
}

bool PGMIO_CONTAINER_READER::parse_view(std::span<const std::uint8_t> bytes, const FIO_FILE_READER& file,
                                        const std::function<void()>& meanwhile)
{
    m_bytes.clear();
    m_bulk.clear();
    return parse_bytes(bytes, [&](std::size_t first) {
        FILE_CRC crc(file, first, bytes.size());
        if (meanwhile)
            meanwhile();
        return crc.value();
    });
}

bool PGMIO_CONTAINER_READER::parse_bytes(std::span<const std::uint8_t> bytes, const CRC_OF& crc_of_rest,
                                         PGMIO_FILE_PART hole)
{
    m_sections.clear();
    m_error.clear();
    const std::uint8_t* p = bytes.data();
    const std::size_t size = bytes.size() + hole.size;   // the file's, offsets below are the file's
    const std::uint64_t hole_end = hole.first + hole.size;
    // The bytes at a file offset outside the hole.
    const auto at_file = [&](std::size_t offset) { return p + (offset < hole.first ? offset : offset - hole.size); };
    bool hole_placed = hole.size == 0;
    if (const std::string fault = header_fault({p, std::min(bytes.size(), PGMIO_CONTAINER_HEADER_SIZE)}); !fault.empty())
        return fail(fault);
    if (!hole_placed && hole.first < PGMIO_CONTAINER_HEADER_SIZE)
        return fail("the file changed while it was read");
    m_kind = static_cast<PGMIO_CONTAINER_KIND>(pgmio_container_kind_of({p, PGMIO_CONTAINER_HEADER_SIZE}));
    const std::uint32_t count = DER_URARIV::get_dword(p + 8);
    const std::uint32_t crc = DER_URARIV::get_dword(p + 12);

    std::size_t at = PGMIO_CONTAINER_HEADER_SIZE;
    for (std::uint32_t i = 0; i < count; ++i)
    {
        if (size - at < k_section_header)
            return fail(cut_off(i, count));
        if (!hole_placed && at < hole_end && at + k_section_header > hole.first)
            return fail("the file changed while it was read");
        const std::uint32_t tag = DER_URARIV::get_dword(at_file(at));
        const std::uint32_t length = DER_URARIV::get_dword(at_file(at) + 4);
        at += k_section_header;
        if (length > size - at)
            return fail(past_the_end(i, count));
        if (hole_placed || hole.first >= at + length)
            m_sections.push_back({tag, at, std::span<const std::uint8_t>(at_file(at), length), {}});
        else
        {
            // The hole was found as this section's bit data: it still is, unless the file changed.
            const auto head = std::span<const std::uint8_t>(at_file(at), static_cast<std::size_t>(hole.first - at));
            if (head.empty() || hole_end != at + length || bit_data_start(tag, head) != head.size())
                return fail("the file changed while it was read");
            m_sections.push_back({tag, at, head, m_bulk});
            hole_placed = true;
        }
        at += length;
    }
    if (!hole_placed)
        return fail("the file changed while it was read");
    if (at != size)
        return fail(bytes_follow(size - at));
    if (crc_of_rest(PGMIO_CONTAINER_HEADER_SIZE) != crc)
        return fail("the file's CRC does not match its contents");
    return true;
}

bool PGMIO_CONTAINER_READER::read_file(const std::string& path)
{
    MEM_BYTES bytes;
    std::string reason;
    FIO_FILE_READER file;
    m_bytes.clear();
    if (!file.open(path, &reason))
        return fail("the file cannot be read: " + reason);
    // Judged by its headers before it is read whole.
    if (std::string fault = layout_fault(file); !fault.empty())
        return fail(std::move(fault));
    if (!fio_read_file(path, &bytes, &reason))
        return fail("the file cannot be read: " + reason);
    return parse(std::move(bytes));
}

MEM_BYTES PGMIO_CONTAINER_READER::take_bulk()
{
    m_sections.clear();
    MEM_BYTES taken = std::move(m_bulk);
    m_bulk.clear();
    return taken;
}

const PGMIO_SECTION* PGMIO_CONTAINER_READER::find(std::uint32_t tag) const
{
    for (const PGMIO_SECTION& section : m_sections)
        if (section.tag == tag)
            return &section;
    return nullptr;
}

std::vector<const PGMIO_SECTION*> PGMIO_CONTAINER_READER::find_all(std::uint32_t tag) const
{
    std::vector<const PGMIO_SECTION*> found;
    for (const PGMIO_SECTION& section : m_sections)
        if (section.tag == tag)
            found.push_back(&section);
    return found;
}

bool PGMIO_CONTAINER_READER::decode_text(const PGMIO_SECTION& section, std::string* text)
{
    text->assign(section.payload.begin(), section.payload.end());
    return text->find('\0') == std::string::npos;
}

bool PGMIO_CONTAINER_READER::decode_u32(const PGMIO_SECTION& section, std::uint32_t* value)
{
    if (section.payload.size() != 4)
        return false;
    *value = DER_URARIV::get_dword(section.payload.data());
    return true;
}

bool PGMIO_CONTAINER_READER::decode_bits(const PGMIO_SECTION& section, PGMIO_SECTION_BITS* bits)
{
    std::size_t used = 0;
    return decode_bits_at(section.payload, section.bulk, bits, &used) && used == section.payload.size();
}

std::string pgmio_flash_block_addresses(std::uint32_t start_address, std::uint64_t n_bits)
{
    if (n_bits == 0)
        return fmt::format("none (an empty block at 0x{:08X})", start_address);
    return fmt::format("0x{:08X}-0x{:08X}", start_address, start_address + (n_bits + 7) / 8 - 1);
}

const char* pgmio_block_flashes_fault(std::span<const std::uint8_t> flashes, std::size_t n_blocks)
{
    if (flashes.size() != n_blocks)
        return "the block flashes section does not give one flash for each flash block";
    if (std::any_of(flashes.begin(), flashes.end(), [](std::uint8_t flash) { return flash > PGMIO_LAST_BLOCK_FLASH; }))
        return "a flash block names a flash beyond the 16 a loader can have";
    // A loader works its flashes one after the other, each from its first child on.
    if (!std::is_sorted(flashes.begin(), flashes.end()))
        return "the flash blocks do not list each flash's blocks together, in the order of the flashes";
    return nullptr;
}

std::optional<std::pair<std::size_t, std::size_t>> pgmio_overlapping_flash_spans(std::span<const PGMIO_FLASH_SPAN> spans)
{
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < spans.size(); ++i)
        if (spans[i].n_bits != 0)
            order.push_back(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return spans[a].start_address < spans[b].start_address; });
    const auto end_of = [&](std::size_t i) { return spans[i].start_address + (spans[i].n_bits + 7) / 8; };
    for (std::size_t k = 1; k < order.size(); ++k)
        if (spans[order[k]].start_address < end_of(order[k - 1]))
            return std::make_pair(order[k - 1], order[k]);
    return std::nullopt;
}

bool PGMIO_CONTAINER_READER::decode_named_value(const PGMIO_SECTION& section, PGMIO_NAMED_VALUE* value)
{
    const std::span<const std::uint8_t> payload = section.payload;
    if (payload.size() < 2 || payload[1] == 0 || payload.size() < std::size_t(2) + payload[1])
        return false;
    value->name.assign(payload.begin() + 2, payload.begin() + 2 + payload[1]);
    value->bytes = payload.subspan(std::size_t(2) + payload[1]);
    value->number = 0;
    switch (payload[0])
    {
    case PGMIO_NAMED_FLAG:
        if (value->bytes.size() != 1 || value->bytes[0] > 1)
            return false;
        value->kind = PGMIO_NAMED_FLAG;
        value->number = value->bytes[0];
        return true;
    case PGMIO_NAMED_INTEGER:
        if (value->bytes.size() != 4)
            return false;
        value->kind = PGMIO_NAMED_INTEGER;
        value->number = static_cast<std::int32_t>(DER_URARIV::get_dword(value->bytes.data()));
        return true;
    case PGMIO_NAMED_BYTES:
        value->kind = PGMIO_NAMED_BYTES;
        return true;
    default:
        return false;
    }
}

bool PGMIO_CONTAINER_READER::decode_flash_block(const PGMIO_SECTION& section, PGMIO_SECTION_FLASH_BLOCK* block)
{
    const std::span<const std::uint8_t> payload = section.payload;
    if (payload.size() < 6)
        return false;
    const std::size_t name_length = payload[4] | payload[5] << 8;
    if (name_length > payload.size() - 6)
        return false;
    block->start_address = DER_URARIV::get_dword(payload.data());
    block->device_name.assign(payload.begin() + 6, payload.begin() + 6 + static_cast<std::ptrdiff_t>(name_length));
    std::size_t used = 0;
    return decode_bits_at(payload.subspan(6 + name_length), section.bulk, &block->data, &used) &&
           used == payload.size() - 6 - name_length;
}

void PGMIO_CONTAINER_WRITER::add_raw(std::uint32_t tag, std::span<const std::uint8_t> payload)
{
    put_le32(m_body, tag);
    put_le32(m_body, static_cast<std::uint32_t>(payload.size()));
    m_body.insert(m_body.end(), payload.begin(), payload.end());
    ++m_count;
}

void PGMIO_CONTAINER_WRITER::add_text(std::uint32_t tag, const std::string& text)
{
    add_raw(tag, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void PGMIO_CONTAINER_WRITER::add_u32(std::uint32_t tag, std::uint32_t value)
{
    std::vector<std::uint8_t> payload;
    put_le32(payload, value);
    add_raw(tag, payload);
}

void PGMIO_CONTAINER_WRITER::add_bits(std::uint32_t tag, const std::uint8_t* bytes, std::uint64_t n_bits)
{
    std::vector<std::uint8_t> payload;
    put_le64(payload, n_bits);
    payload.insert(payload.end(), bytes, bytes + (n_bits + 7) / 8);
    add_raw(tag, payload);
}

void PGMIO_CONTAINER_WRITER::add_flash_block(std::uint32_t start_address, const std::string& device_name,
                                             const std::uint8_t* bytes, std::uint64_t n_bits)
{
    std::vector<std::uint8_t> payload;
    put_le32(payload, start_address);
    put_le16(payload, static_cast<std::uint16_t>(device_name.size()));
    payload.insert(payload.end(), device_name.begin(), device_name.end());
    put_le64(payload, n_bits);
    payload.insert(payload.end(), bytes, bytes + (n_bits + 7) / 8);
    add_raw(PGMIO_TAG_FLASH_BLOCK, payload);
}

namespace
{
std::vector<std::uint8_t> named_value_head(PGMIO_NAMED_VALUE_KIND kind, const std::string& name)
{
    std::vector<std::uint8_t> payload = {kind, static_cast<std::uint8_t>(name.size())};
    payload.insert(payload.end(), name.begin(), name.end());
    return payload;
}
}

void PGMIO_CONTAINER_WRITER::add_named_flag(const std::string& name, bool value)
{
    std::vector<std::uint8_t> payload = named_value_head(PGMIO_NAMED_FLAG, name);
    payload.push_back(value ? 1 : 0);
    add_raw(PGMIO_TAG_NAMED_VALUE, payload);
}

void PGMIO_CONTAINER_WRITER::add_named_integer(const std::string& name, std::int32_t value)
{
    std::vector<std::uint8_t> payload = named_value_head(PGMIO_NAMED_INTEGER, name);
    put_le32(payload, static_cast<std::uint32_t>(value));
    add_raw(PGMIO_TAG_NAMED_VALUE, payload);
}

std::vector<std::uint8_t> PGMIO_CONTAINER_WRITER::bytes() const
{
    std::vector<std::uint8_t> out(k_container_magic, k_container_magic + sizeof k_container_magic);
    put_le16(out, m_kind);
    put_le16(out, PGMIO_CONTAINER_VERSION);
    put_le32(out, m_count);
    put_le32(out, crc_of(m_body.data(), m_body.size()));
    out.insert(out.end(), m_body.begin(), m_body.end());
    return out;
}

bool PGMIO_CONTAINER_WRITER::write_file(const std::string& path) const
{
    const std::vector<std::uint8_t> out = bytes();
    return fio_replace_file(path, out.data(), out.size());
}
