/*
 * Serves reads of an opened file through one kept piece of 8192 bytes, and goes straight to the
 * file for ranges that no piece covers.
 */
#include "platform/proglib/bitstream/bitasm_file_source.h"

#include <algorithm>

bool BITASM_FILE_SOURCE::open(const std::string& path, std::string* reason)
{
    m_piece_offset = UINT64_MAX;
    m_shrank = false;
    return m_file.open(path, reason);
}

void BITASM_FILE_SOURCE::read(uint64_t offset, unsigned char* dest, std::size_t length)
{
    const bool kept = m_piece_offset != UINT64_MAX && offset >= m_piece_offset &&
                      offset + length <= m_piece_offset + PIECE;
    if (!kept) {
        // Offset 5000 gives piece 4096, which ends at 12288: 100 bytes come from it, while 8000
        // bytes would end at 13000 and bypass it.
        const uint64_t piece = offset / BLOCK * BLOCK;
        if (offset + length > piece + PIECE) {
            read_from_file(offset, dest, length);
            return;
        }
        read_from_file(piece, m_piece.data(), PIECE);
        m_piece_offset = piece;
    }
    std::copy_n(m_piece.data() + (offset - m_piece_offset), length, dest);
}

void BITASM_FILE_SOURCE::read_from_file(uint64_t offset, unsigned char* dest, std::size_t length)
{
    const std::size_t got = m_file.read_at(offset, dest, length);
    std::fill(dest + got, dest + length, 0);
    if (got < length && offset + got < size())
        m_shrank = true;
}
