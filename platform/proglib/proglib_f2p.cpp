/*
 * Builds the bitstream for a cable download from the data of chain elements, and reads and writes
 * raw files. Both create_concatenated_bitstream overloads end in concatenated, which asks data_of
 * for one element after the other, reverses the bits of each byte when asked, and appends the
 * result to one vector. Errors on that path go through fail, which clears the caller's flag and
 * gives null. Vectors are held by unique_ptr until the whole has succeeded, and only then released
 * to the caller.
 */
#include "platform/proglib/proglib_f2p.h"

#include "platform/corelib/corelib_fileio.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_file_reader.h"
#include "platform/proglib/proglib_messages.h"

#include <algorithm>
#include <cstring>
#include <memory>


namespace
{
// Mirrors the bits of a byte by swapping its nibbles, then the pairs in each nibble, then the bits
// in each pair: 0x01 becomes 0x10, then 0x40, then 0x80.
std::uint8_t reversed(std::uint8_t b)
{
    b = static_cast<std::uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = static_cast<std::uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
    return static_cast<std::uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

// The element's configuration data, from its bitfield or else its file. Null (with a message when
// it asks for programming and data is required) when it has none.
std::unique_ptr<PGMIO_BIT_VECTOR> data_of(const PGM_CHAIN_ELEMENT& element, unsigned number, bool require_data,
                                          bool* failed)
{
    *failed = false;
    // Owns a bitfield that was read from the file; it stays null when the element's own data is
    // used, and the return below chooses by that.
    std::unique_ptr<PGMIO_BITFIELD> read;
    const PGMIO_BITFIELD* bitfield = element.get_bitfield();
    // Data held in the element goes before its file: the file is read only when the element holds
    // no bits and has a path.
    if ((bitfield == nullptr || bitfield->get_bit_count() == 0) && !element.get_path().empty())
    {
        PGMIO_BITFIELD* raw = nullptr;
        if (!PGMIO_DEVICE_FILE_READER::read_file(element.get_path(), nullptr, &raw, nullptr, FIO_PATH("none"),
                                                 std::string()))
        {
            *failed = true;
            return nullptr;
        }
        read.reset(raw);
        bitfield = raw;
    }
    if (bitfield == nullptr || bitfield->get_bit_count() == 0)
    {
        // Having no data is a failure only when data is required and the element is to be
        // programmed. Otherwise null goes back with *failed still false, which concatenated takes
        // as an element to skip.
        if (require_data && (element.get_operation_mask() & PGM_OP_PROGRAM) != 0)
        {
            pgmio_post_error(PGMIO_MSG_NO_DATA, EPGMIO_NO_DATA, number);
            *failed = true;
        }
        return nullptr;
    }
    // Data read here is ours: it moves into the vector instead of being copied. The element's own
    // data is viewed, sharing it, so that it outlives the element's replacing it.
    if (read)
        return std::make_unique<PGMIO_BIT_VECTOR>(std::move(read->primary().bytes), read->get_bit_count());
    const std::shared_ptr<const PGMIO_BITFIELD> shared = element.share_bitfield();
    // The view covers no more bits than there are bytes for: a stated count of 100 bits over 10
    // bytes gives 80.
    const std::uint64_t n_bits =
        std::min<std::uint64_t>(bitfield->get_bit_count(), bitfield->primary().bytes.size() * 8);
    // This shared_ptr points at the data bytes but shares ownership of the whole bitfield, so the
    // bytes live as long as the vector holds it.
    return std::make_unique<PGMIO_BIT_VECTOR>(std::shared_ptr<const std::uint8_t>(shared, shared->get_base_address()),
                                              static_cast<std::size_t>(n_bits));
}

PGMIO_BIT_VECTOR* fail(bool* ok)
{
    if (ok != nullptr)
        *ok = false;
    return nullptr;
}

void reverse_bytes(PGMIO_BIT_VECTOR& vector)
{
    std::uint8_t* bytes = vector.get_base_address();
    for (std::size_t i = 0; i < vector.get_byte_size(); ++i)
        bytes[i] = reversed(bytes[i]);
}
}

namespace
{
// The data of the chain's elements one after the other; messages number chain[i] first_number + i.
PGMIO_BIT_VECTOR* concatenated(const std::vector<PGM_CHAIN_ELEMENT*>& chain, unsigned first_number, bool* ok,
                               bool require_data, bool msb_first, std::vector<PGMIO_BIT_VECTOR*>* parts)
{
    auto whole = std::make_unique<PGMIO_BIT_VECTOR>();
    // Keeps the parts until the end, so that a later element's failure frees them and leaves the
    // caller's list untouched.
    std::vector<std::unique_ptr<PGMIO_BIT_VECTOR>> used;
    for (std::size_t i = 0; i < chain.size(); ++i)
    {
        const PGM_CHAIN_ELEMENT* element = chain[i];
        if (element == nullptr)
            return fail(ok);
        bool failed = false;
        std::unique_ptr<PGMIO_BIT_VECTOR> data =
            data_of(*element, first_number + static_cast<unsigned>(i), require_data, &failed);
        if (failed)
            return fail(ok);
        // A skipped element still counts in i, so messages about later elements keep their chain
        // position.
        if (!data)
            continue;
        // Reversed before it is appended, so that the whole and the separate parts carry the same
        // bit order.
        if (msb_first)
            reverse_bytes(*data);
        // The first part becomes the whole when nobody asks for the parts: no copy.
        if (parts == nullptr && whole->get_bit_size() == 0)
        {
            whole = std::move(data);
            continue;
        }
        whole->append(*data);
        used.push_back(std::move(data));
    }
    // A chain in which no element had data fails even when data is not required; the message then
    // names the first element.
    if (whole->get_bit_size() == 0)
    {
        pgmio_post_error(PGMIO_MSG_NO_DATA, EPGMIO_NO_DATA, first_number);
        return fail(ok);
    }
    if (parts != nullptr)
        for (auto& part : used)
            parts->push_back(part.release());
    return whole.release();
}
} // namespace

PGMIO_BIT_VECTOR* PGMIO_F2P::create_concatenated_bitstream(const std::vector<PGM_CHAIN_ELEMENT*>* chain, bool* ok,
                                                           bool jtag, bool require_data, PGMIO_CONFIG_SCHEME scheme,
                                                           bool msb_first, std::vector<PGMIO_BIT_VECTOR*>* parts)
{
    (void)jtag;
    (void)scheme;
    if (chain == nullptr)
        return fail(ok);
    return concatenated(*chain, 1, ok, require_data, msb_first, parts);
}

PGMIO_BIT_VECTOR* PGMIO_F2P::create_concatenated_bitstream(PGM_CHAIN_ELEMENT* element, bool* ok, bool jtag,
                                                           bool require_data, std::uint32_t config_value,
                                                           PGMIO_CONFIG_SCHEME scheme, bool msb_first,
                                                           std::vector<PGMIO_BIT_VECTOR*>* parts)
{
    (void)jtag;
    (void)scheme;
    (void)config_value;
    if (element == nullptr)
        return fail(ok);
    // One element of a run's chain: its messages name it by its position there.
    return concatenated({element}, element->get_position() + 1, ok, require_data, msb_first, parts);
}

PGMIO_BIT_VECTOR* PGMIO_F2P::create_bv_from_file(const std::string& path)
{
    MEM_BYTES bytes;
    std::string reason;
    if (!fio_read_file(path, &bytes, &reason))
    {
        pgmio_post_error(PGMIO_MSG_FILE_READ, EPGMIO_FILE_READ, path, reason);
        return nullptr;
    }
    // The length is given in bits: a file of 3 bytes makes a vector of 24 bits.
    return new PGMIO_BIT_VECTOR(bytes.data(), bytes.size() * 8);
}

bool PGMIO_F2P::create_output_file(const std::string& name, const unsigned char* bytes, std::size_t n,
                                   std::string* reason)
{
    return fio_replace_file(name, bytes, n, reason);
}
