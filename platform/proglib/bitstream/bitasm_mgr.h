// The bitstream analyser: what programming files, key files and certificates say about their device
// and how they are signed. Its formats are described in bitasm_sdm_bitstream.h,
// bitasm_signature_chain.h, bitasm_key_file.h and pgmio_compact_cert_reader.h.
#pragma once

#include "platform/proglib/bitstream/bitasm_records.h"
#include "platform/proglib/bitstream/bitasm_sof_reader.h"

#include <cstdint>
#include <string>
#include <vector>

class BITASM_MGR
{
public:
    // Reads the key file at path into chain. Returns an empty text, or what is wrong with the file;
    // on failure the chain is left as it was.
    static std::string analyze_keychain(const std::string& path, BITASM_SIGNATURE_CHAIN_INFO& chain);

    // Appends the signature chains of a compact certificate, one per signature block. Returns an
    // empty text, or what is wrong; on failure nothing is appended.
    static std::string analyze_ccert_signature(const unsigned char* bytes, uint32_t count,
                                               std::vector<BITASM_SIGNATURE_CHAIN_INFO>& chains);

    // Splits an SDM bitstream into copies of its sections (appended to data, which the caller
    // releases) and names its device from its identity record. image_piece: the bytes are one piece
    // of a flash image, which may lack the identity record; the info's device fields then stay as
    // they are. copy_sections false leaves the data list alone. Returns an empty text, or what is
    // wrong; on failure neither the list nor the info changes.
    static std::string analyze_bitstream(const unsigned char* bytes, uint32_t count, std::vector<BITASM_DATA>& data,
                                         BITASM_BITSTREAM_INFO& info, bool image_piece, bool copy_sections);
    // The same for bytes that their keeper keeps alive, or that are read from their source: the
    // sections handed out are views into them, sharing it, instead of copies. With signature_data,
    // the sections' signature data is appended to it as bitasm_split_sdm_sections takes it (on
    // failure nothing is).
    static std::string analyze_bitstream(const BITASM_DATA& bytes, std::vector<BITASM_DATA>& data,
                                         BITASM_BITSTREAM_INFO& info, bool image_piece, bool copy_sections,
                                         std::vector<BITASM_DATA>* signature_data = nullptr);
    // The same for a whole file.
    static std::string analyze_bitstream(const std::string& path, std::vector<BITASM_DATA>& data,
                                         BITASM_BITSTREAM_INFO& info, bool image_piece);
    // The same for bytes whose device is named by the caller (a part name of the device index)
    // rather than by an identity record.
    static std::string analyze_bitstream_with_opn(const unsigned char* bytes, uint32_t count,
                                                  std::vector<BITASM_DATA>& data, BITASM_BITSTREAM_INFO& info,
                                                  const std::string& part_name);
    static std::string analyze_bitstream_with_opn(const BITASM_DATA& bytes, std::vector<BITASM_DATA>& data,
                                                  BITASM_BITSTREAM_INFO& info, const std::string& part_name,
                                                  std::vector<BITASM_DATA>* signature_data = nullptr);

    // Appends the signature chains of one section: section is its first byte, signature_data the
    // 4096 bytes of its signature data; family "ostrand" or "tarnwell" chooses the layout. Returns an
    // empty text, or what is wrong; on failure nothing is appended.
    static std::string analyze_signature_block(const unsigned char* section, const unsigned char* signature_data,
                                               const std::string& family,
                                               std::vector<BITASM_SIGNATURE_CHAIN_INFO>& chains);

    // The root key hash of a key file and its length in bytes; null (count 0) when the file cannot be
    // read. new_buffer true: a new buffer the caller releases with delete[]; false: the analyser's
    // own copy, valid until the thread's next call.
    static unsigned char* get_akf_fuse_info(const std::string& path, uint32_t& count, bool new_buffer);

    // A reader of an SOF or PMSF file, released with delete_sof_reader_ptr; null, with the info's
    // state and detail said, when the file cannot be read. The text, flags, lists and the last
    // argument are kept for callers that pass them and are not read.
    static BITASM_SOF_READER* get_sof_reader_ptr(const std::string& path, const std::string& text,
                                                 BITASM_SOF_DEVICE_INFO& info, bool, bool, bool,
                                                 std::vector<BITASM_DATA>& data, std::vector<BITASM_DATA>& more_data,
                                                 std::vector<BITASM_MSG>& messages, void* reserved);
    static void delete_sof_reader_ptr(BITASM_SOF_READER* reader);
};
