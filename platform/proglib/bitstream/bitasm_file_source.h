// A file as a byte source: the analysis of a large flash image or bitstream reads only the section
// headers, pointer blocks and records it walks, each when it asks for it.
#pragma once

#include "platform/corelib/corelib_fileio.h"
#include "platform/proglib/bitstream/bitasm_records.h"

#include <array>
#include <cstdint>
#include <string>

class BITASM_FILE_SOURCE : public BITASM_BYTE_SOURCE
{
public:
    // Opens the file that fio_read_file would read; false, with the reason, when it would refuse it.
    bool open(const std::string& path, std::string* reason = nullptr);
    std::size_t size() const { return m_file.size(); }
    const FIO_FILE_READER& file() const { return m_file; }

    // Reads the bytes asked for; a small read brings in the piece of the file from the block that
    // holds it on, and the piece is kept, as the next read is most often in it too: a section's
    // header and the signature data in the block after it come in one read. Bytes the file no
    // longer has read as zeros.
    void read(uint64_t offset, unsigned char* dest, std::size_t length) override;

    // Whether a read found the file shorter than it was when opened: what was read since may be
    // zeros instead of the file's bytes.
    bool shrank() const { return m_shrank; }
    // Whether the file shrank, or is no longer as it was opened.
    bool changed() const override { return m_shrank || m_file.changed(); }

private:
    static constexpr std::size_t BLOCK = 4096;     // pieces start on a block
    static constexpr std::size_t PIECE = 2 * BLOCK;

    // Reads what the file holds at offset, zeros past that.
    void read_from_file(uint64_t offset, unsigned char* dest, std::size_t length);

    FIO_FILE_READER m_file;
    std::array<unsigned char, PIECE> m_piece{};
    uint64_t m_piece_offset = UINT64_MAX; // none kept yet
    bool m_shrank = false;
};
