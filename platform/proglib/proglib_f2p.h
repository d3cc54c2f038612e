// PGMIO_F2P: builds the bitstreams the cable shifts from the programming data of chain elements.
#pragma once

#include "platform/proglib/proglib_bit_vector.h"
#include "platform/proglib/proglib_io_types.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class PGM_CHAIN_ELEMENT;
struct PGMALGO_TRACE_LOG_PACKET;

class PGMIO_F2P
{
public:
    // The configuration data of every element of the chain, in chain order, as one bitstream (for
    // a passive-serial download). An element without data is read from its file; one that has
    // neither is skipped, unless `require_data` is set and it asks for programming, which fails.
    //   jtag:        the bitstream is meant for a JTAG shift (no difference in this model: the
    //                vector always carries 32 spare zero bits for the extra clocks);
    //   msb_first:   each byte is sent most significant bit first (its bits are reversed);
    //   parts:       when given, receives one new vector per element used (the caller owns them).
    // Returns a new vector (the caller owns it), or null with *ok cleared and a message; *ok is
    // never set, so a caller may pass the address of a result it already holds. A message numbers
    // the chain's elements from 1.
    static PGMIO_BIT_VECTOR* create_concatenated_bitstream(const std::vector<PGM_CHAIN_ELEMENT*>* chain, bool* ok,
                                                           bool jtag, bool require_data, PGMIO_CONFIG_SCHEME scheme,
                                                           bool msb_first, std::vector<PGMIO_BIT_VECTOR*>* parts);
    // The same for one element, which a message numbers by its position in its run's chain (from
    // 1). `config_value` is the family's configuration word, which this model's bitstreams do not
    // carry.
    static PGMIO_BIT_VECTOR* create_concatenated_bitstream(PGM_CHAIN_ELEMENT* element, bool* ok, bool jtag,
                                                           bool require_data, std::uint32_t config_value,
                                                           PGMIO_CONFIG_SCHEME scheme, bool msb_first,
                                                           std::vector<PGMIO_BIT_VECTOR*>* parts);

    // A raw file as a bit vector (8 bits per byte), or null with a message when it cannot be read.
    static PGMIO_BIT_VECTOR* create_bv_from_file(const std::string& path);

    // Writes n bytes as every output file is written (fio_replace_file): a new file of mode 0600
    // renamed over the name; a link, a FIFO or a device at the name is refused. False when it cannot
    // be written, with the reason in `reason` when given (so for the writers below).
    static bool create_output_file(const std::string& name, const unsigned char* bytes, std::size_t n,
                                   std::string* reason = nullptr);

    // ---- Files written from what an SDM device read back (proglib_f2p_security.cpp) ----
    // Lines of text, each ended by a newline; false for no lines or a file that cannot be written.
    static bool create_output_text_file(const std::string& name, const std::vector<std::string>& lines,
                                        std::string* reason = nullptr);
    // The device information file (text): "PGMDEVINFO 1", then "chip_id 0x<16 hex digits>" and
    // "security_challenge 0x<8 hex digits>" from the run's trace-log packets; false when a packet
    // is missing or short, or the file cannot be written.
    static bool create_device_information_file(const std::string& name,
                                               const std::vector<PGMALGO_TRACE_LOG_PACKET>& packets,
                                               std::string* reason = nullptr);
    // An unsigned certificate (compact-certificate format) of certificate type `type`, subtype 1,
    // whose payload is the n bytes of data and then the 4-byte challenge; the description, list,
    // number, text and flag name what a signing service would add and are not written. False for no
    // data or a file that cannot be written.
    static bool create_cert(const std::string& description, const std::string& name, const unsigned char* data,
                            std::size_t n, std::uint32_t type, const unsigned char* challenge,
                            const std::vector<std::string>& list, unsigned number, const std::string& text, bool flag,
                            std::string* reason = nullptr);
};
