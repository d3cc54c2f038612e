/*
 * Reads and writes key programming files as little-endian words and bit blocks. Parsing checks the
 * header and the stated length first, then lets one reader walk through the key block and the fuse
 * block, and hands the result over only if the whole file fits the form. Writing appends the same
 * fields in the same order and fills in the length last. Faults come back as text, with an empty
 * text meaning success.
 */
#include "platform/proglib/proglib_ekp_file.h"

namespace
{
constexpr std::size_t HEADER_BYTES = 20;

// A cursor over the file's bytes. A read checks what is left before it moves m_at, so m_at never
// passes the end and the subtraction size - m_at cannot wrap.
class EKP_READER
{
public:
    explicit EKP_READER(std::span<const std::uint8_t> bytes) : m_bytes(bytes) {}

    bool word(std::uint32_t& value)
    {
        if (m_bytes.size() - m_at < 4)
            return false;
        value = 0;
        for (unsigned i = 0; i < 4; ++i)
            value |= std::uint32_t(m_bytes[m_at + i]) << (8 * i);
        m_at += 4;
        return true;
    }
    // A bit count and its bits; the text of what is wrong, or empty.
    std::string bits(const char* what, std::uint32_t min_bits, PGMIO_SECRET_BLOCK& block)
    {
        std::uint32_t n_bits = 0;
        if (!word(n_bits))
            return std::string("the file ends before the ") + what + " bit count";
        // This range check comes before the rounding below, so n_bits + 7 cannot overflow. A count
        // of 9 bits, for example, takes (9 + 7) / 8 = 2 bytes.
        if (n_bits < min_bits || n_bits > PGMIO_EKP_MAX_BITS)
            return std::string("the ") + what + " bit count " + std::to_string(n_bits) + " is outside " +
                   std::to_string(min_bits) + " to " + std::to_string(PGMIO_EKP_MAX_BITS);
        const std::size_t n_bytes = (n_bits + 7) / 8;
        if (m_bytes.size() - m_at < n_bytes)
            return std::string("the file ends inside the ") + what + " bits";
        block.bytes.assign(m_bytes.begin() + std::ptrdiff_t(m_at), m_bytes.begin() + std::ptrdiff_t(m_at + n_bytes));
        block.n_bits = n_bits;
        m_at += n_bytes;
        return {};
    }
    std::size_t at() const { return m_at; }

private:
    std::span<const std::uint8_t> m_bytes;
    std::size_t m_at = 0;
};

void put_word(std::vector<std::uint8_t>& out, std::uint32_t value)
{
    for (unsigned i = 0; i < 4; ++i)
        out.push_back(std::uint8_t(value >> (8 * i)));
}

// Writes exactly as many bytes as the bit count calls for: missing bytes become zero and surplus
// ones are dropped, so the count and the data that follows it always agree.
void put_bits(std::vector<std::uint8_t>& out, const PGMIO_SECRET_BLOCK& block)
{
    put_word(out, std::uint32_t(block.n_bits));
    const std::size_t n_bytes = std::size_t((block.n_bits + 7) / 8);
    for (std::size_t i = 0; i < n_bytes; ++i)
        out.push_back(i < block.bytes.size() ? block.bytes[i] : 0);
}
} // namespace

std::string pgmio_parse_ekp(std::span<const std::uint8_t> bytes, PGMIO_KEY_DATA& data)
{
    data = PGMIO_KEY_DATA{};
    if (bytes.size() < HEADER_BYTES)
        return "the file is shorter than a key file header";
    EKP_READER reader(bytes);
    std::uint32_t magic = 0, length = 0;
    PGMIO_KEY_DATA read;
    // The results of these four reads can be ignored because the size check above guarantees 20
    // bytes and they take 16. The key's bit count is the remaining word, read by bits().
    reader.word(magic);
    reader.word(length);
    reader.word(read.device_type);
    reader.word(read.tck_freq_hz);
    if (magic != PGMIO_EKP_MAGIC)
        return "the file is not a key programming file";
    if (std::string fault = pgmio_ekp_length_fault(length, bytes.size()); !fault.empty())
        return fault;
    std::string fault = reader.bits("key", 1, read.key);
    if (fault.empty())
        fault = reader.bits("fuse", 0, read.fuse);
    // The stated length matching the file's size does not show that the blocks fill it, so the
    // reader must also have stopped exactly at the end.
    if (fault.empty() && reader.at() != bytes.size())
        fault = "bytes follow the fuse bits";
    if (fault.empty())
        data = read;
    return fault;
}

std::string pgmio_ekp_key_length_fault(std::uint64_t key_bits, unsigned register_bits)
{
    if (register_bits == 0)
        return "the file holds a key, but the device has no key register";
    if (key_bits == register_bits)
        return {};
    return "the file holds " + std::to_string(key_bits) + " key bits, but the device's key register takes " +
           std::to_string(register_bits);
}

std::string pgmio_ekp_length_fault(std::uint32_t stated, std::uint64_t size)
{
    // The header (with the key's bit count), the key's bits, the fuses' bit count and bits.
    constexpr std::uint64_t MOST = HEADER_BYTES + PGMIO_EKP_MAX_BITS / 8 + 4 + PGMIO_EKP_MAX_BITS / 8;
    if (stated > MOST)
        return "the stated length " + std::to_string(stated) + " is more than a key file holds (" +
               std::to_string(MOST) + ")";
    if (stated != size)
        return "the stated length " + std::to_string(stated) + " is not the file's size " + std::to_string(size);
    return {};
}

bool pgmio_is_ekp_file(std::span<const std::uint8_t> bytes)
{
    return bytes.size() >= 4 && (std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 | std::uint32_t(bytes[2]) << 16 |
                                 std::uint32_t(bytes[3]) << 24) == PGMIO_EKP_MAGIC;
}

std::vector<std::uint8_t> pgmio_write_ekp(const PGMIO_KEY_DATA& data)
{
    std::vector<std::uint8_t> out;
    put_word(out, PGMIO_EKP_MAGIC);
    // Holds the place of the length, which is known only once both blocks are written; the loop
    // below overwrites bytes 4 to 7. A 1-bit key without fuses gives 20 + 1 + 4 = 25.
    put_word(out, 0);
    put_word(out, data.device_type);
    put_word(out, data.tck_freq_hz);
    put_bits(out, data.key);
    put_bits(out, data.fuse);
    const auto length = std::uint32_t(out.size());
    for (unsigned i = 0; i < 4; ++i)
        out[4 + i] = std::uint8_t(length >> (8 * i));
    return out;
}
