/*
 * Reads and writes the sections of a programming file through one table, k_sections, that pairs a
 * reader and a writer with each section tag. Readers put texts, words and small records straight
 * into the bitfield, but queue bulk data in reading.data with the address of the block it belongs
 * to. Writers take texts and words from the element's file information and data from the bitfield
 * they are given. pgmio_join_own_flash_image then makes or checks the flash image of serial
 * configuration devices, and needs the queued data to be in the blocks by then.
 */
#include "platform/proglib/proglib_file_sections.h"

#include "platform/proglib/proglib_bitfield.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/proglib/proglib_header_values.h"
#include "platform/proglib/proglib_messages.h"
#include "platform/proglib/proglib_partdb.h"

#include <fmt/format.h>

#include <algorithm>

namespace
{
const PGMIO_FILE_INFO& info_of(const PGM_CHAIN_ELEMENT& element)
{
    return element.file().info;
}

// ---- Reading ----------------------------------------------------------------------------------

bool read_device(PGMIO_SECTIONS_READ& reading)
{
    // The device is the one section whose absence is refused; a text that cannot be decoded and an
    // empty name get the same message, while a name the index does not know gets its own.
    const PGMIO_SECTION* section = reading.reader.find(PGMIO_TAG_DEVICE);
    std::string name;
    if (section == nullptr || !PGMIO_CONTAINER_READER::decode_text(*section, &name) || name.empty())
        return reading.bad("the file names no device");
    reading.device = ZOZ_EZIICE_INDEX::lookup_device(name);
    if (reading.device == nullptr)
        return reading.unknown_device(name);
    // Set only after the lookup has succeeded, and kept as the file spells it.
    reading.bitfield.file_info().device_name = name;
    return true;
}

// Tag and field are template parameters, so that each text section gives a plain function the
// table can point to. A missing section is no error and leaves the field as it was; bad returns
// false, so the last operand both posts the message and makes the result.
template <PGMIO_SECTION_TAG TAG, std::string PGMIO_FILE_INFO::*FIELD>
bool read_text(PGMIO_SECTIONS_READ& reading)
{
    const PGMIO_SECTION* section = reading.reader.find(TAG);
    return section == nullptr ||
           PGMIO_CONTAINER_READER::decode_text(*section, &(reading.bitfield.file_info().*FIELD)) ||
           reading.bad("a text section is malformed");
}

// The word of the first section of the tag; true with the word left alone when there is none.
bool read_word(PGMIO_SECTIONS_READ& reading, PGMIO_SECTION_TAG tag, std::uint32_t* word)
{
    // The word is decoded in place, so whatever the caller put there before is the default for a
    // file without the section.
    const PGMIO_SECTION* section = reading.reader.find(tag);
    return section == nullptr || PGMIO_CONTAINER_READER::decode_u32(*section, word) ||
           reading.bad("a word section is malformed");
}

bool read_usercode(PGMIO_SECTIONS_READ& reading)
{
    return read_word(reading, PGMIO_TAG_USERCODE, &reading.bitfield.file_info().usercode);
}

bool read_checksum(PGMIO_SECTIONS_READ& reading)
{
    PGMIO_FILE_INFO& info = reading.bitfield.file_info();
    // Presence is kept apart from the value, so that a stated checksum of 0 is not taken for a
    // missing one; write_checksum goes by this flag.
    info.has_checksum = reading.reader.find(PGMIO_TAG_CHECKSUM) != nullptr;
    return read_word(reading, PGMIO_TAG_CHECKSUM, &info.checksum);
}

// Only the exact automotive value sets the flag. Another value is not refused but clears it, and a
// file without the section is judged by the 0 that grade starts with.
bool read_grade(PGMIO_SECTIONS_READ& reading)
{
    std::uint32_t grade = 0;
    if (!read_word(reading, PGMIO_TAG_GRADE, &grade))
        return false;
    reading.bitfield.set_zebii_automotive(grade == PGMIO_GRADE_AUTOMOTIVE);
    return true;
}

// The bits of the first section of the tag go to the block once the reading is done.
template <PGMIO_SECTION_TAG TAG, PGMIO_DATA_BLOCK& (PGMIO_BITFIELD::*BLOCK)()>
bool read_bits(PGMIO_SECTIONS_READ& reading)
{
    const PGMIO_SECTION* section = reading.reader.find(TAG);
    if (section == nullptr)
        return true;
    PGMIO_SECTION_BITS bits;
    if (!PGMIO_CONTAINER_READER::decode_bits(*section, &bits))
        return reading.bad("a data section is malformed");
    // The entry keeps the address of a block inside the bitfield, so the bitfield must stay where
    // it is until the queue has been worked off.
    reading.data.push_back({bits, &(reading.bitfield.*BLOCK)()});
    return true;
}

// Adds one block per section, in file order, and queues its data. Once this has run, nothing may
// add or remove blocks until the queue has been worked off, since the entries hold the addresses
// of the blocks' data.
bool read_flash_blocks(PGMIO_SECTIONS_READ& reading)
{
    const std::vector<const PGMIO_SECTION*> sections = reading.reader.find_all(PGMIO_TAG_FLASH_BLOCK);
    std::vector<PGMIO_SEC_BLOCK>& blocks = reading.bitfield.sec_blocks();
    blocks.reserve(blocks.size() + sections.size());   // the blocks stay where reading.data points
    for (const PGMIO_SECTION* section : sections)
    {
        PGMIO_SECTION_FLASH_BLOCK block;
        if (!PGMIO_CONTAINER_READER::decode_flash_block(*section, &block))
            return reading.bad("a flash block is malformed");
        // A flash the device index does not know may still be one of the part database's.
        if (ZOZ_EZIICE_INDEX::lookup_device(block.device_name) == nullptr &&
            GFPDB_HELPER::get_flash_manager(block.device_name, true, true) == nullptr)
            return reading.unknown_device(block.device_name);
        PGMIO_SEC_BLOCK sec;
        sec.device_name = block.device_name;
        sec.start_address = block.start_address;
        blocks.push_back(std::move(sec));
        reading.data.push_back({block.data, &blocks.back().data});
    }
    return true;
}

// The flash of each of the file's flash blocks, which read_flash_blocks has read: without the
// section every block stays on flash 0.
bool read_block_flashes(PGMIO_SECTIONS_READ& reading)
{
    // This has to run after read_flash_blocks, because it only fills in the flash of blocks that
    // are already in the list.
    const PGMIO_SECTION* section = reading.reader.find(PGMIO_TAG_BLOCK_FLASHES);
    if (section == nullptr)
        return true;
    const std::span<const std::uint8_t> flashes = section->payload;
    std::vector<PGMIO_SEC_BLOCK>& blocks = reading.bitfield.sec_blocks();
    // Counts the file's own sections and not the blocks in the list, which may have held others
    // before this file was read.
    const std::size_t n_blocks = reading.reader.find_all(PGMIO_TAG_FLASH_BLOCK).size();
    // The check gives null when the bytes fit the blocks. It comes before the loop, which reads
    // one byte per block without testing the length again.
    if (const char* fault = pgmio_block_flashes_fault(flashes, n_blocks))
        return reading.bad(fault);
    // The file's blocks are the last ones in the list: with 5 blocks there and 3 from this file,
    // its first is at index 2. Had the blocks not been added yet, this unsigned subtraction could
    // wrap.
    const std::size_t first = blocks.size() - n_blocks;
    for (std::size_t b = 0; b < n_blocks; ++b)
        blocks[first + b].flash = flashes[b];
    return true;
}

bool read_flash_key(PGMIO_SECTIONS_READ& reading)
{
    const PGMIO_SECTION* section = reading.reader.find(PGMIO_TAG_KEY_DATA);
    if (section == nullptr)
        return true;
    // The three copies below read the payload without further tests, so its exact size has to be
    // settled first.
    if (section->payload.size() != PGMIO_FLASH_KEY_DATA::SIZE)
        return reading.bad("the key data section is not 147 bytes");
    PGMIO_FLASH_KEY_DATA key;
    const std::uint8_t* from = section->payload.data();
    // The three fields lie back to back with no lengths between them; write_flash_key joins them
    // in the same order, and the two must change together.
    std::copy_n(from, key.address.size(), key.address.begin());
    std::copy_n(from + key.address.size(), key.words.size(), key.words.begin());
    std::copy_n(from + key.address.size() + key.words.size(), key.icb_words.size(), key.icb_words.begin());
    reading.bitfield.set_flash_key_data(key);
    return true;
}

// The record is taken as raw bytes with no check of its content, and replaces what the bitfield
// held. An empty section gives an empty record, which write_options would leave out.
bool read_options(PGMIO_SECTIONS_READ& reading)
{
    if (const PGMIO_SECTION* section = reading.reader.find(PGMIO_TAG_OPTIONS))
        reading.bitfield.option_records().assign(section->payload.begin(), section->payload.end());
    return true;
}

bool read_named_values(PGMIO_SECTIONS_READ& reading)
{
    // Every section of this tag is visited, since a file has one per value, where the text and
    // word readers take just the first.
    for (const PGMIO_SECTION* section : reading.reader.find_all(PGMIO_TAG_NAMED_VALUE))
    {
        PGMIO_NAMED_VALUE value;
        // A section that cannot be decoded is refused even if its name would have meant nothing
        // here; only a well-formed value with an unknown name is passed over.
        if (!PGMIO_CONTAINER_READER::decode_named_value(*section, &value))
            return reading.bad("a named header value is malformed");
        // Header values that tell how the data is laid over the device's flashes, and the scheme the
        // file was made for; others are left to the reports that know them.
        if (const PGMIO_HEADER_VALUE* known = pgmio_header_value_of(value); known && !known->read(value.number, reading.bitfield))
            return reading.bad(known->refusal);
    }
    return true;
}

// ---- Writing ----------------------------------------------------------------------------------

void write_device(const PGM_CHAIN_ELEMENT& element, const PGMIO_BITFIELD&, PGMIO_CONTAINER_WRITER& writer)
{
    // The device pointer is used untested, so the caller must have made sure that the element has
    // a device.
    writer.add_text(PGMIO_TAG_DEVICE, element.get_device()->get_name());
}

void write_creator(const PGM_CHAIN_ELEMENT& element, const PGMIO_BITFIELD&, PGMIO_CONTAINER_WRITER& writer)
{
    // The creator section is written in every case: an element whose file information names none
    // gets the examine creator.
    const std::string& creator = info_of(element).creator;
    writer.add_text(PGMIO_TAG_CREATOR, creator.empty() ? PGMIO_EXAMINE_CREATOR : creator);
}

void write_comment(const PGM_CHAIN_ELEMENT& element, const PGMIO_BITFIELD&, PGMIO_CONTAINER_WRITER& writer)
{
    if (!info_of(element).comment.empty())
        writer.add_text(PGMIO_TAG_COMMENT, info_of(element).comment);
}

// Written even when it is 0, unlike the checksum, which is left out unless the element's file
// stated one.
void write_usercode(const PGM_CHAIN_ELEMENT& element, const PGMIO_BITFIELD&, PGMIO_CONTAINER_WRITER& writer)
{
    writer.add_u32(PGMIO_TAG_USERCODE, info_of(element).usercode);
}

void write_checksum(const PGM_CHAIN_ELEMENT& element, const PGMIO_BITFIELD&, PGMIO_CONTAINER_WRITER& writer)
{
    if (info_of(element).has_checksum)
        writer.add_u32(PGMIO_TAG_CHECKSUM, info_of(element).checksum);
}

// A missing section stands for no automotive grade, so nothing is written for other parts.
void write_grade(const PGM_CHAIN_ELEMENT& element, const PGMIO_BITFIELD&, PGMIO_CONTAINER_WRITER& writer)
{
    if (info_of(element).zebii_automotive)
        writer.add_u32(PGMIO_TAG_GRADE, PGMIO_GRADE_AUTOMOTIVE);
}

// The counterpart of read_bits: the block is reached through a pointer to the const accessor, so
// one template serves each plain data section.
template <PGMIO_SECTION_TAG TAG, const PGMIO_DATA_BLOCK& (PGMIO_BITFIELD::*BLOCK)() const>
void write_bits(const PGM_CHAIN_ELEMENT&, const PGMIO_BITFIELD& data, PGMIO_CONTAINER_WRITER& writer)
{
    const PGMIO_DATA_BLOCK& block = (data.*BLOCK)();
    // An empty block writes no section at all, which read_bits accepts as a file without that
    // data.
    if (block.n_bits != 0)
        writer.add_bits(TAG, block.bytes.data(), block.n_bits);
}

// The flash a child's block belongs to: the block's own name, else the child's flash.
std::string flash_name(const PGM_CHAIN_ELEMENT& element, const PGMIO_SEC_BLOCK& block, std::size_t child)
{
    if (!block.device_name.empty())
        return block.device_name;
    // A block beyond the children, or a child with no flash device, gives an empty name instead of
    // an access out of range.
    const ZOZ_EZIICE* flash = child < element.children().size() ? element.children()[child].sec_device : nullptr;
    return flash != nullptr ? flash->get_name() : std::string();
}

// A block without data is left out of a written file.
bool is_written(const PGMIO_SEC_BLOCK& block)
{
    // write_flash_blocks and write_block_flashes both ask this, and must leave out the same
    // blocks: the flash bytes are matched to the blocks by position alone.
    return block.data.n_bits != 0;
}

void write_flash_blocks(const PGM_CHAIN_ELEMENT& element, const PGMIO_BITFIELD& data, PGMIO_CONTAINER_WRITER& writer)
{
    // The index counts blocks that are left out as well, so it stays the child's index: when block
    // 0 is empty, block 1 is the first one written but still takes its name from child 1.
    for (std::size_t c = 0; c < data.sec_blocks().size(); ++c)
    {
        const PGMIO_SEC_BLOCK& block = data.sec_blocks()[c];
        if (is_written(block))
            writer.add_flash_block(block.start_address, flash_name(element, block, c), block.data.bytes.data(),
                                   block.data.n_bits);
    }
}

// Stated only for a file with a block beyond the loader's first flash: a file without the section
// reads as all on flash 0.
void write_block_flashes(const PGM_CHAIN_ELEMENT&, const PGMIO_BITFIELD& data, PGMIO_CONTAINER_WRITER& writer)
{
    // One byte per written block, in list order: blocks on flashes 0, 2 and 1, of which the second
    // is empty, give the bytes 0 and 1.
    std::vector<std::uint8_t> flashes;
    for (const PGMIO_SEC_BLOCK& block : data.sec_blocks())
        if (is_written(block))
            flashes.push_back(static_cast<std::uint8_t>(block.flash));
    // One block off flash 0 is enough to write the whole list, zeros included, since the reader
    // expects a byte for each block.
    if (std::any_of(flashes.begin(), flashes.end(), [](std::uint8_t flash) { return flash != 0; }))
        writer.add_raw(PGMIO_TAG_BLOCK_FLASHES, flashes);
}

void write_flash_key(const PGM_CHAIN_ELEMENT&, const PGMIO_BITFIELD& data, PGMIO_CONTAINER_WRITER& writer)
{
    const PGMIO_FLASH_KEY_DATA* key = data.get_flash_key_data();
    if (key == nullptr)
        return;
    // Address, words and ICB words follow each other as read_flash_key takes them apart.
    std::vector<std::uint8_t> payload(key->address.begin(), key->address.end());
    payload.insert(payload.end(), key->words.begin(), key->words.end());
    payload.insert(payload.end(), key->icb_words.begin(), key->icb_words.end());
    writer.add_raw(PGMIO_TAG_KEY_DATA, payload);
}

void write_options(const PGM_CHAIN_ELEMENT& element, const PGMIO_BITFIELD&, PGMIO_CONTAINER_WRITER& writer)
{
    if (!info_of(element).option_records.empty())
        writer.add_raw(PGMIO_TAG_OPTIONS, info_of(element).option_records);
}

void write_named_values(const PGM_CHAIN_ELEMENT& element, const PGMIO_BITFIELD&, PGMIO_CONTAINER_WRITER& writer)
{
    for (const PGMIO_HEADER_VALUE& value : pgmio_header_values())
    {
        // No number means that the value does not apply to this element and is left out. A number
        // of 0 is still written, as a false flag or as the integer 0.
        const std::optional<std::int32_t> number = value.written(element);
        if (!number)
            continue;
        if (value.kind == PGMIO_NAMED_FLAG)
            writer.add_named_flag(value.name, *number != 0);
        else
            writer.add_named_integer(value.name, *number);
    }
}

// clang-format off
const PGMIO_FILE_SECTION k_sections[] = {
    {PGMIO_TAG_DEVICE,      "device",                           &read_device,   &write_device},
    {PGMIO_TAG_CREATOR,     "creator",                          &read_text<PGMIO_TAG_CREATOR, &PGMIO_FILE_INFO::creator>, &write_creator},
    {PGMIO_TAG_COMMENT,     "comment",                          &read_text<PGMIO_TAG_COMMENT, &PGMIO_FILE_INFO::comment>, &write_comment},
    {PGMIO_TAG_USERCODE,    "user code",                        &read_usercode, &write_usercode},
    {PGMIO_TAG_CHECKSUM,    "checksum",                         &read_checksum, &write_checksum},
    {PGMIO_TAG_GRADE,       "grade",                            &read_grade,    &write_grade},
    {PGMIO_TAG_CONFIG_DATA, "configuration data",
     &read_bits<PGMIO_TAG_CONFIG_DATA, &PGMIO_BITFIELD::primary>, &write_bits<PGMIO_TAG_CONFIG_DATA, &PGMIO_BITFIELD::primary>},
    {PGMIO_TAG_USER_FLASH,  "user flash",
     &read_bits<PGMIO_TAG_USER_FLASH, &PGMIO_BITFIELD::user_flash>, &write_bits<PGMIO_TAG_USER_FLASH, &PGMIO_BITFIELD::user_flash>},
    {PGMIO_TAG_FLASH_BLOCK, "flash block",                      &read_flash_blocks, &write_flash_blocks},
    {PGMIO_TAG_BLOCK_FLASHES, "block flashes",                  &read_block_flashes, &write_block_flashes},
    {PGMIO_TAG_PR_MASK,     "partial-reconfiguration mask",
     &read_bits<PGMIO_TAG_PR_MASK, &PGMIO_BITFIELD::pr_mask>, &write_bits<PGMIO_TAG_PR_MASK, &PGMIO_BITFIELD::pr_mask>},
    {PGMIO_TAG_IOCSR_DATA,  "I/O configuration",
     &read_bits<PGMIO_TAG_IOCSR_DATA, &PGMIO_BITFIELD::iocsr>, &write_bits<PGMIO_TAG_IOCSR_DATA, &PGMIO_BITFIELD::iocsr>},
    {PGMIO_TAG_KEY_DATA,    "flash FPGA key",                   &read_flash_key, &write_flash_key},
    {PGMIO_TAG_OPTIONS,     "option record",                    &read_options,  &write_options},
    {PGMIO_TAG_NAMED_VALUE, "header values",                    &read_named_values, &write_named_values},
};
// clang-format on
} // namespace

namespace
{
// Devices whose configuration data is the image of their own flash, which their flash blocks lay
// out in parts: the serial configuration devices, on the active-serial port or in a socket.
constexpr DEV_FAMILY_ENUM k_own_flash_image_families[] = {DEV_FAMILY_KSC, DEV_FAMILY_KSC_SOCKET};

// A null device is allowed and simply holds no such image.
bool holds_own_flash_image(const ZOZ_EZIICE* device)
{
    return device != nullptr && std::find(std::begin(k_own_flash_image_families), std::end(k_own_flash_image_families),
                                          device->get_family()) != std::end(k_own_flash_image_families);
}

std::string block_named(const PGMIO_SEC_BLOCK& block, std::size_t index)
{
    return fmt::format("flash block {} ({} at 0x{:08X})", index, block.device_name, block.start_address);
}

// The bytes of the device's flash (0 when the index does not say).
std::uint64_t flash_bytes_of(const ZOZ_EZIICE& device)
{
    const PGM_PCF_CONTAINER* pcf = device.get_pcf_info();
    // Only the first entry counts, and its size is in bits: 16777216 bits are 2097152 bytes.
    return pcf != nullptr && !pcf->entries().empty() ? pcf->entries().front().device_bit_count / 8 : 0;
}

// The image of a file of flash blocks alone: each block at its address, blank (0xFF) between them.
// False when a block lies past the device's flash (`fault` says which); blocks that give one byte
// different values are found by the comparison that follows.
bool build_image_from_blocks(const std::vector<PGMIO_SEC_BLOCK>& blocks, const ZOZ_EZIICE& device,
                             PGMIO_DATA_BLOCK& image, std::string& fault)
{
    // When the size is not known it is 0 here, and any block that ends past address 0 is then
    // refused.
    const std::uint64_t flash_bytes = flash_bytes_of(device);
    std::uint64_t end = 0;
    for (std::size_t b = 0; b < blocks.size(); ++b)
    {
        // The first address after the block: one that starts at 0x100 and holds 2048 bits ends at
        // 0x200.
        const std::uint64_t block_end = blocks[b].start_address + blocks[b].data.n_bits / 8;
        if (block_end > flash_bytes)
        {
            fault = fmt::format("{} lies past the end of {} (0x{:08X} bytes)", block_named(blocks[b], b),
                                device.get_name(), flash_bytes);
            return false;
        }
        end = std::max(end, block_end);
    }
    // The image reaches to the end of the highest block, not to the end of the flash. All blocks
    // have been checked by now, so a stray address cannot make this allocation larger than the
    // flash.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(end), 0xFF);
    // Where blocks overlap, the later one in the list overwrites the earlier. The earlier one then
    // no longer matches the image, which is how block_fault finds the conflict.
    for (const PGMIO_SEC_BLOCK& block : blocks)
        std::copy_n(block.data.bytes.data(), block.data.n_bits / 8, bytes.begin() + block.start_address);
    image.bytes.copy_from(bytes);
    image.n_bits = end * 8;
    return true;
}

// Why a block is no part of the image it should repeat (the configuration data, or the image its
// blocks make, `built`); "" when it is.
std::string block_fault(const PGMIO_SEC_BLOCK& block, std::size_t index, const PGMIO_DATA_BLOCK& image, bool built)
{
    const std::uint64_t image_bytes = image.n_bits / 8;
    const std::uint64_t n = block.data.n_bits / 8;
    // Has to come first: the comparison below reads n bytes of the image from the block's start
    // address without a limit of its own.
    if (block.start_address + n > image_bytes)
        return fmt::format("{} lies past the end of the configuration data (0x{:08X} bytes)", block_named(block, index),
                           image_bytes);
    const std::uint8_t* held = image.bytes.data() + block.start_address;
    // Gives the first position at which the two differ; reaching the block's end means that all
    // its bytes agree.
    const auto differs = std::mismatch(block.data.bytes.data(), block.data.bytes.data() + n, held);
    if (differs.first == block.data.bytes.data() + n)
        return "";
    // Turns the position in the block into a flash address for the message: the sixth byte of a
    // block at 0x100 is at 0x105.
    const std::uint64_t at = block.start_address + std::uint64_t(differs.first - block.data.bytes.data());
    // An image made from the blocks can only differ from a block where a later one overwrote it,
    // so the message blames that one and not the configuration data.
    return built ? fmt::format("{} and a later block give the byte at 0x{:08X} different values",
                               block_named(block, index), at)
                 : fmt::format("{} differs from the configuration data at 0x{:08X}", block_named(block, index), at);
}
} // namespace

// Needs the blocks' data in place, as it compares their bytes. The bitfield is left as it is for
// other devices, for a file without flash blocks and when a block ends within a byte; otherwise
// the configuration data is built from the blocks if there is none, and each block is then
// compared with it.
bool pgmio_join_own_flash_image(PGMIO_SECTIONS_READ& reading)
{
    PGMIO_BITFIELD& bitfield = reading.bitfield;
    const std::vector<PGMIO_SEC_BLOCK>& blocks = bitfield.sec_blocks();
    // A block of bits that are not whole bytes is refused where the element takes the file.
    const bool whole_bytes = std::all_of(blocks.begin(), blocks.end(),
                                         [](const PGMIO_SEC_BLOCK& block) { return block.data.n_bits % 8 == 0; });
    if (!holds_own_flash_image(reading.device) || blocks.empty() || !whole_bytes)
        return true;
    std::string fault;
    // Taken before the build fills the primary block; afterwards the two cases could not be told
    // apart for the messages.
    const bool built = bitfield.get_bit_count() == 0;
    if (built && !build_image_from_blocks(blocks, *reading.device, bitfield.primary(), fault))
        return reading.bad(fault.c_str());
    // Runs for a built image too, since only this comparison finds overlapping blocks that
    // disagree. The first block at fault ends it, so one message is posted.
    for (std::size_t b = 0; b < blocks.size(); ++b)
        if (fault = block_fault(blocks[b], b, bitfield.primary(), built); !fault.empty())
            return reading.bad(fault.c_str());
    return true;
}

// Returns false in every case, so that a reader can post its message and fail in one return
// statement.
bool PGMIO_SECTIONS_READ::bad(const char* what) const
{
    pgmio_post_error(PGMIO_MSG_FILE_FORMAT, EPGMIO_FILE_FORMAT, file_name, what);
    return false;
}

bool PGMIO_SECTIONS_READ::unknown_device(const std::string& name) const
{
    pgmio_post_error(PGMIO_MSG_UNKNOWN_DEVICE, EPGMIO_UNKNOWN_DEVICE, file_name, name);
    return false;
}

// The sections have to be read in table order, because the block flashes entry relies on the flash
// blocks entry before it. The span views a table with static storage, so it stays valid for the
// whole run.
std::span<const PGMIO_FILE_SECTION> pgmio_file_sections()
{
    return k_sections;
}
