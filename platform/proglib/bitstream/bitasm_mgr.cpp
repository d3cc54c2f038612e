/*
 * Answers questions about programming files by obtaining their bytes, passing them to the format
 * parsers and reporting an empty text or a message. The bitstream overloads converge on two
 * helpers: analyze takes the device from the identity record, analyze_with_opn from a part name
 * the caller gives. Both collect sections in local lists and device fields in a copy of the info,
 * and pass them on after the last check. The one thing held here between calls is the per-thread
 * hash buffer of get_akf_fuse_info.
 */
#include "platform/proglib/bitstream/bitasm_mgr.h"

#include "platform/corelib/corelib_fileio.h"
#include "platform/proglib/bitstream/bitasm_key_file.h"
#include "platform/proglib/bitstream/bitasm_sdm_bitstream.h"
#include "platform/proglib/bitstream/pgmio_compact_cert_reader.h"
#include "platform/devdb/devdb_strings.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/proglib/proglib_security_files.h"

#include <fmt/format.h>

#include <limits>

std::string BITASM_MGR::analyze_keychain(const std::string& path, BITASM_SIGNATURE_CHAIN_INFO& chain)
{
    MEM_BYTES bytes;
    std::string reason;
    // A reason that already starts with "The " is a full sentence and is returned as it stands;
    // other reasons get a lead-in so that the caller can show either kind.
    if (!pgmio_read_security_file(path, &bytes, &reason, "akf"))
        return reason.rfind("The ", 0) == 0 ? reason : "The file cannot be read: " + reason;
    BITASM_KEYCHAIN_LAYOUT layout;
    return bitasm_parse_key_file(BITASM_BYTE_READER(bytes.data(), bytes.size()), chain, layout);
}

std::string BITASM_MGR::analyze_ccert_signature(const unsigned char* bytes, uint32_t count,
                                                std::vector<BITASM_SIGNATURE_CHAIN_INFO>& chains)
{
    PGMIO_COMPACT_CERT_LAYOUT layout;
    std::string error = PGMIO_COMPACT_CERT_READER::locate(bytes, count, layout);
    if (!error.empty())
        return error;
    const BITASM_BYTE_READER certificate(bytes, count);
    // The sub-reader counts from zero at the first signature block, so the parser is also given
    // where that block lies within the certificate.
    return bitasm_parse_signature_blocks(
        certificate.sub(layout.signatures_offset, count - layout.signatures_offset), layout.signatures_offset, chains);
}

namespace {

// Fills info's device fields from a part of the device index.
bool name_device(const ZOZ_EZIICE* device, BITASM_BITSTREAM_INFO& info)
{
    // An unknown device and a user device are refused alike, before info is touched.
    if (!device || device->is_user_device())
        return false;
    info.device_name = device->get_name();
    info.family_name = dstr_get_user_string(device->get_family());
    return true;
}

// Copies the identity fields that do not depend on the device index. The IDCODE is left out, as
// analyze resolves it to names separately.
void take_identity(const BITASM_IDENTITY& identity, BITASM_BITSTREAM_INFO& info)
{
    info.jtag_user_code = identity.jtag_user_code;
    info.config_scheme = identity.config_scheme;
    info.hps_dap_pin = identity.hps_dap_pin;
}

// Hands the blocks over, or releases them when the caller wants none.
void hand_over(std::vector<BITASM_DATA>& blocks, std::vector<BITASM_DATA>* data)
{
    // A null list means the caller wants none of the blocks. Otherwise they are appended, so
    // entries from earlier calls stay in the list.
    if (data)
        data->insert(data->end(), std::make_move_iterator(blocks.begin()), std::make_move_iterator(blocks.end()));
    bitasm_release_data(blocks);
}

// The sections of a bitstream, and their signature data when the caller wants it.
std::string split(const BITASM_DATA& bytes, std::vector<BITASM_DATA>& sections,
                  std::vector<BITASM_DATA>& signature_data, bool with_signature_data)
{
    return with_signature_data ? bitasm_split_sdm_sections(bytes, sections, signature_data)
                               : bitasm_split_sdm_sections(bytes, sections);
}

// The analysis of a bitstream: its sections, handed out as bitasm_split_sdm_sections makes them, and
// its device, named by its identity record.
std::string analyze(const BITASM_DATA& bytes, std::vector<BITASM_DATA>& data, BITASM_BITSTREAM_INFO& info,
                    bool image_piece, bool copy_sections, std::vector<BITASM_DATA>* signature_data)
{
    std::vector<BITASM_DATA> sections, signatures;
    std::string error = split(bytes, sections, signatures, signature_data != nullptr);
    if (!error.empty())
        return error;
    // Starting from the caller's info keeps its device names when an image piece has no identity
    // record, and a failure below discards just this copy.
    BITASM_BITSTREAM_INFO named = info;
    BITASM_IDENTITY identity;
    if (bitasm_read_identity(bytes, identity)) {
        if (!name_device(ZOZ_EZIICE_INDEX::lookup_device(int(identity.idcode), false), named))
            error = fmt::format("The bitstream's device, IDCODE 0x{:08X}, is not in the device index", identity.idcode);
        take_identity(identity, named);
    } else if (!image_piece) {
        // A whole bitstream must carry an identity record. A piece of a flash image may lack one,
        // but if it has one, its IDCODE must still be found in the index.
        error = "The bitstream does not name its device";
    }
    if (!error.empty())
        return error;
    // No error return follows from here on, which is what keeps the lists and the info unchanged
    // on failure.
    hand_over(sections, copy_sections ? &data : nullptr);
    hand_over(signatures, signature_data);
    info = named;
    return {};
}

// The same for bytes whose device the caller names.
std::string analyze_with_opn(const BITASM_DATA& bytes, std::vector<BITASM_DATA>& data, BITASM_BITSTREAM_INFO& info,
                             const std::string& part_name, std::vector<BITASM_DATA>* signature_data)
{
    BITASM_BITSTREAM_INFO named = info;
    // The part is looked up before the bytes are split, so an unknown name ends the call without
    // any sections having been made.
    if (!name_device(ZOZ_EZIICE_INDEX::lookup_device(part_name), named))
        return fmt::format("The part {} is not in the device index", part_name);
    std::vector<BITASM_DATA> sections, signatures;
    std::string error = split(bytes, sections, signatures, signature_data != nullptr);
    if (!error.empty())
        return error;
    BITASM_IDENTITY identity;
    // The record is optional here, and its IDCODE is not compared with the part: the caller's name
    // decides the device, while user code, configuration scheme and HPS pin still come from the
    // record.
    if (bitasm_read_identity(bytes, identity))
        take_identity(identity, named);
    hand_over(sections, &data);
    hand_over(signatures, signature_data);
    info = named;
    return {};
}

// Bytes of the caller's, viewed without a keeper: their sections are copied.
BITASM_DATA unkept(const unsigned char* bytes, uint32_t count) { return {count, const_cast<unsigned char*>(bytes), 0}; }

} // namespace

std::string BITASM_MGR::analyze_bitstream(const unsigned char* bytes, uint32_t count, std::vector<BITASM_DATA>& data,
                                          BITASM_BITSTREAM_INFO& info, bool image_piece, bool copy_sections)
{
    return analyze(unkept(bytes, count), data, info, image_piece, copy_sections, nullptr);
}

std::string BITASM_MGR::analyze_bitstream(const BITASM_DATA& bytes, std::vector<BITASM_DATA>& data,
                                          BITASM_BITSTREAM_INFO& info, bool image_piece, bool copy_sections,
                                          std::vector<BITASM_DATA>* signature_data)
{
    return analyze(bytes, data, info, image_piece, copy_sections, signature_data);
}

std::string BITASM_MGR::analyze_bitstream(const std::string& path, std::vector<BITASM_DATA>& data,
                                          BITASM_BITSTREAM_INFO& info, bool image_piece)
{
    std::size_t size = 0;
    std::shared_ptr<unsigned char[]> bytes = fio_read_file_buffer(path, &size);
    if (!bytes)
        return "The file cannot be read";
    // The byte count of BITASM_DATA is filled from 32 bits: 4294967295 bytes still pass, while one
    // more would be cut to a count of 0.
    if (size > std::numeric_limits<uint32_t>::max())
        return "The file is too large for a bitstream";
    // The shared buffer goes along as the keeper, so sections that are views into it stay valid
    // after this function's own pointer is gone.
    return analyze_bitstream(BITASM_DATA{uint32_t(size), bytes.get(), 0, bytes}, data, info, image_piece, true);
}

std::string BITASM_MGR::analyze_bitstream_with_opn(const unsigned char* bytes, uint32_t count,
                                                   std::vector<BITASM_DATA>& data, BITASM_BITSTREAM_INFO& info,
                                                   const std::string& part_name)
{
    return analyze_with_opn(unkept(bytes, count), data, info, part_name, nullptr);
}

std::string BITASM_MGR::analyze_bitstream_with_opn(const BITASM_DATA& bytes, std::vector<BITASM_DATA>& data,
                                                   BITASM_BITSTREAM_INFO& info, const std::string& part_name,
                                                   std::vector<BITASM_DATA>* signature_data)
{
    return analyze_with_opn(bytes, data, info, part_name, signature_data);
}

std::string BITASM_MGR::analyze_signature_block(const unsigned char* section, const unsigned char* signature_data,
                                                const std::string& family,
                                                std::vector<BITASM_SIGNATURE_CHAIN_INFO>& chains)
{
    // The section is only tested for presence; the chains come from the signature data and the
    // family.
    if (!section)
        return "There is no section";
    return bitasm_parse_sdm_signatures(signature_data, family, chains);
}

unsigned char* BITASM_MGR::get_akf_fuse_info(const std::string& path, uint32_t& count, bool new_buffer)
{
    thread_local std::vector<unsigned char> kept;
    // Set before the first possible return, so each null result comes with a count of 0.
    count = 0;
    MEM_BYTES bytes;
    if (!pgmio_read_security_file(path, &bytes, nullptr, "akf"))
        return nullptr;
    BITASM_SIGNATURE_CHAIN_INFO chain;
    BITASM_KEYCHAIN_LAYOUT layout;
    if (!bitasm_parse_key_file(BITASM_BYTE_READER(bytes.data(), bytes.size()), chain, layout).empty())
        return nullptr;

    // The key file parser has already moved this offset past the 8-byte header, so it indexes the
    // file's bytes directly.
    const auto hash = bytes.begin() + layout.root_hash_offset;
    count = layout.root_hash_length;
    if (new_buffer) {
        unsigned char* copy = new unsigned char[count];
        std::copy(hash, hash + count, copy);
        return copy;
    }
    // Assigning overwrites, and may reallocate, the buffer that an earlier call on this thread
    // returned. A caller that needs two hashes at once has to copy the first or ask for new
    // buffers.
    kept.assign(hash, hash + count);
    return kept.data();
}

BITASM_SOF_READER* BITASM_MGR::get_sof_reader_ptr(const std::string& path, const std::string&,
                                                  BITASM_SOF_DEVICE_INFO& info, bool, bool, bool,
                                                  std::vector<BITASM_DATA>&, std::vector<BITASM_DATA>&,
                                                  std::vector<BITASM_MSG>&, void*)
{
    return BITASM_SOF_READER::open(path, info);
}

// Deleting null does nothing, so the result of a failed get_sof_reader_ptr may be passed too.
void BITASM_MGR::delete_sof_reader_ptr(BITASM_SOF_READER* reader) { delete reader; }
