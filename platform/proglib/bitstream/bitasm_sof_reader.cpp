/*
 * Turns an SOF or PMSF container into a reader object holding the device description and up to two
 * parsed option messages. open() does the work in one pass: it loads the container, gathers the
 * header values in a local record, hands the option payloads to the registered codec and looks the
 * device up in the index. The getters then just return what open() stored. The two codec pointers
 * are shared by the whole process, so registration has to come before open().
 */
#include "platform/proglib/bitstream/bitasm_sof_reader.h"

#include "platform/devdb/devdb_strings.h"
#include "platform/proglib/proglib_container.h"
#include "platform/proglib/proglib_device_index.h"

#include <algorithm>
#include <cctype>

namespace {

BITASM_OPTIONS_PARSER s_parse = nullptr;
BITASM_OPTIONS_RELEASER s_release = nullptr;

bool decode_named_value(const PGMIO_SECTION& section, BITASM_SOF_DEVICE_INFO& info)
{
    PGMIO_NAMED_VALUE value;
    if (!PGMIO_CONTAINER_READER::decode_named_value(section, &value))
        return false;
    // A name that occurs twice keeps the later value, and a kind outside these cases is accepted
    // without being stored.
    switch (value.kind) {
    case PGMIO_NAMED_FLAG:
        // Just the number 1 counts as set; 0 and 2 both give false.
        info.named_flags[value.name] = value.number == 1;
        break;
    case PGMIO_NAMED_INTEGER:
        info.named_ints[value.name] = value.number;
        break;
    case PGMIO_NAMED_BYTES:
        info.named_bytes[value.name].assign(value.bytes.begin(), value.bytes.end());
        break;
    }
    return true;
}

std::string lower_case(std::string text)
{
    // std::tolower is undefined for negative values other than EOF, so each byte goes in as
    // unsigned char.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// Refuses the file: no reader, and the info says why.
BITASM_SOF_READER* refuse(BITASM_SOF_DEVICE_INFO& info, const char* state, std::string detail)
{
    info.state = state;
    info.detail = std::move(detail);
    return nullptr;
}

} // namespace

void bitasm_register_options_codec(BITASM_OPTIONS_PARSER parse, BITASM_OPTIONS_RELEASER release)
{
    s_parse = parse;
    s_release = release;
}

void BITASM_SOF_READER::OPTIONS_DELETER::operator()(PB::OPTIONS* options) const
{
    // The releaser is looked up when a message is dropped, not when it was parsed, so the codec
    // that made it must still be registered then.
    if (options && s_release)
        s_release(options);
}

BITASM_SOF_READER::~BITASM_SOF_READER() = default;

const BITASM_SOF_DEVICE_INFO* BITASM_SOF_READER::get_device_info() const { return &m_info; }

const PB::OPTIONS* BITASM_SOF_READER::get_primary_options() const { return m_primary.get(); }

const PB::OPTIONS* BITASM_SOF_READER::get_secondary_options() const { return m_secondary.get(); }

BITASM_SOF_READER* BITASM_SOF_READER::open(const std::string& path, BITASM_SOF_DEVICE_INFO& info)
{
    PGMIO_CONTAINER_READER container;
    if (!container.read_file(path))
        return refuse(info, "corrupted", container.get_error());
    if (container.get_kind() != PGMIO_CONTAINER_SOF && container.get_kind() != PGMIO_CONTAINER_PMSF)
        return refuse(info, "invalid", "The file holds no SRAM object");

    // Values gather here first, so a refusal changes the caller's state and detail and leaves the
    // other fields as they were.
    BITASM_SOF_DEVICE_INFO read;
    const PGMIO_SECTION* device = container.find(PGMIO_TAG_DEVICE);
    if (!device || !PGMIO_CONTAINER_READER::decode_text(*device, &read.device_name) || read.device_name.empty())
        return refuse(info, "invalid", "The file names no device");
    // The creator is optional: a missing or undecodable one does not refuse the file.
    if (const PGMIO_SECTION* creator = container.find(PGMIO_TAG_CREATOR))
        PGMIO_CONTAINER_READER::decode_text(*creator, &read.software_version);
    for (const PGMIO_SECTION* named : container.find_all(PGMIO_TAG_NAMED_VALUE))
        if (!decode_named_value(*named, read))
            return refuse(info, "corrupted", "A named header value is malformed");

    // The unique_ptr owns the reader until the last line, so a later refusal frees it together
    // with the messages parsed so far.
    std::unique_ptr<BITASM_SOF_READER> reader(new BITASM_SOF_READER());
    const std::vector<const PGMIO_SECTION*> records = container.find_all(PGMIO_TAG_OPTIONS);
    // The slot array below has two entries; this bound keeps its index in range.
    if (records.size() > 2)
        return refuse(info, "corrupted", "The file holds more than two option records");
    if (!records.empty() && s_parse) {
        OPTIONS_PTR* slots[] = {&reader->m_primary, &reader->m_secondary};
        for (std::size_t i = 0; i < records.size(); ++i) {
            slots[i]->reset(s_parse(records[i]->payload.data(), records[i]->payload.size()));
            if (!*slots[i])
                return refuse(info, "corrupted", "An option record cannot be read");
        }
        read.basic_info.support_bitasm = true;
    }

    const ZOZ_EZIICE* part = ZOZ_EZIICE_INDEX::lookup_device(read.device_name);
    if (part && !part->is_user_device()) {
        read.family_name = lower_case(dstr_get_debug_string(part->get_family()));
    } else {
        // Written into the record rather than through refuse(), so that both the caller's info and
        // the reader's own copy carry it.
        read.state = "invalid";
        read.detail = "The device " + read.device_name + " is not in the device index";
    }
    // The copy must precede the move, which gives up the record's contents.
    info = read;
    reader->m_info = std::move(read);
    return reader.release();
}
