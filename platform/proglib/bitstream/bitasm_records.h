// Records the bitstream analyser fills for its callers. Every text is made by the analyser and is
// printed verbatim by the reports.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// One key of a signature chain. Permission and cancellation are empty for the root key, and the
// cancellation is empty for a key that cannot be cancelled.
struct BITASM_SIGNATURE_ENTRY_INFO
{
    std::string curve;
    std::string x;
    std::string y;
    std::string permission;
    std::string cancellation;
};

// One signature chain: the keychain that signs a file or a section, from the root key down.
struct BITASM_SIGNATURE_CHAIN_INFO
{
    uint32_t block_offset = 0; // where the chain's block starts in the bytes analysed
    uint32_t block_length = 0; // its length in bytes
    std::string fuse;          // root key hash, the value of the owner fuses
    std::string keychain_permission;
    std::string keychain_cancel_id;
    std::string signature_cancel_id;
    std::vector<BITASM_SIGNATURE_ENTRY_INFO> entries;
};

// Bytes read as they are asked for (a file read a piece at a time) rather than held in memory.
class BITASM_BYTE_SOURCE
{
public:
    virtual ~BITASM_BYTE_SOURCE() = default;
    // Copies length bytes at offset into dest; what the source cannot give reads as zeros.
    virtual void read(uint64_t offset, unsigned char* dest, std::size_t length) = 0;
    // Whether the bytes it gives may no longer be those it held at first (a file written or cut
    // while it is read).
    virtual bool changed() const { return false; }
};

// One block of bytes: a whole bitstream section, header first, a copy of a section's signature data,
// or the bytes an analysis reads. `keep` keeps the bytes alive: a buffer of their own, or the buffer
// they are a view into, shared by every block that views it (a file's sections are not copied). A
// block without one views bytes that its maker keeps for as long as the block is used. A block
// without data views the bytes of a source from origin on: they are read through bitasm_read when
// asked for, never held.
struct BITASM_DATA
{
    uint32_t size = 0;
    unsigned char* data = nullptr;
    uint32_t type = 0; // section code (bitasm_sdm_bitstream.h)
    std::shared_ptr<unsigned char[]> keep;
    std::shared_ptr<BITASM_BYTE_SOURCE> source;
    uint64_t origin = 0;

    BITASM_DATA() = default;
    BITASM_DATA(uint32_t size, unsigned char* data, uint32_t type, std::shared_ptr<unsigned char[]> keep = nullptr)
        : size(size), data(data), type(type), keep(std::move(keep))
    {
    }
};

// The whole of a source of size bytes as a block.
inline BITASM_DATA bitasm_source_data(std::shared_ptr<BITASM_BYTE_SOURCE> source, uint32_t size)
{
    BITASM_DATA block;
    block.size = size;
    block.source = std::move(source);
    return block;
}

// Whether the block has bytes to read, in memory or in a source.
inline bool bitasm_has_bytes(const BITASM_DATA& block) { return block.data || block.source; }

inline bool bitasm_fits(const BITASM_DATA& block, uint64_t offset, uint64_t length)
{
    return offset <= block.size && length <= block.size - offset;
}

// Copies length bytes of the block at offset into dest; false, with nothing copied, when they do not
// lie in the block.
inline bool bitasm_read(const BITASM_DATA& block, uint64_t offset, unsigned char* dest, std::size_t length)
{
    if (!bitasm_fits(block, offset, length) || !bitasm_has_bytes(block))
        return false;
    if (block.data)
        std::copy_n(block.data + offset, length, dest);
    else
        block.source->read(block.origin + offset, dest, length);
    return true;
}

// size bytes of the block from offset (they lie in it), a view sharing what keeps the block's bytes.
inline BITASM_DATA bitasm_view(const BITASM_DATA& block, uint64_t offset, uint32_t size, uint32_t type)
{
    BITASM_DATA view(size, block.data ? block.data + offset : nullptr, type, block.keep);
    view.source = block.source;
    view.origin = block.origin + offset;
    return view;
}

// A block of size bytes of its own: a copy of the first `available` bytes of the block from offset,
// zeros after them (and in place of any that do not lie in the block).
inline BITASM_DATA bitasm_copy_of(const BITASM_DATA& block, uint64_t offset, uint32_t available, uint32_t size,
                                  uint32_t type)
{
    std::shared_ptr<unsigned char[]> copy = std::make_shared_for_overwrite<unsigned char[]>(size);
    const uint32_t copied = std::min(available, size);
    if (!bitasm_read(block, offset, copy.get(), copied))
        std::fill(copy.get(), copy.get() + copied, 0);
    std::fill(copy.get() + copied, copy.get() + size, 0);
    return {size, copy.get(), type, std::move(copy)};
}

// The same of bytes in memory.
inline BITASM_DATA bitasm_copy_data(const unsigned char* bytes, uint32_t available, uint32_t size, uint32_t type)
{
    return bitasm_copy_of({available, const_cast<unsigned char*>(bytes), 0}, 0, available, size, type);
}

// What an analysis finds out about the bitstream's device and configuration.
struct BITASM_BITSTREAM_INFO
{
    std::string device_name;   // the part name, as the device index knows it
    std::string family_name;   // the device family's user text
    uint32_t jtag_user_code = 0;
    uint32_t config_scheme = 0; // index of the configuration scheme
    uint32_t hps_dap_pin = 0;   // pin code of the HPS debug access port
};

// A message the analyser leaves for its caller.
struct BITASM_MSG
{
    int type = 0; // 0 error, 1 warning, 2 information
    std::string text;
};

// What the SOF reader learns of a file: its device, the tool that made it, what is wrong with it,
// and the header values the file carries by name.
struct BITASM_SOF_DEVICE_INFO
{
    struct BASIC_INFO
    {
        bool support_bitasm = false; // the file describes its device with option records
    } basic_info;
    std::string family_name;      // the device family, lower case ("tarnwell")
    std::string device_name;
    std::string software_version; // the tool that wrote the file
    std::string state;            // what is wrong with the file, in a word ("invalid", "corrupted")
    std::string detail;           // and in a sentence; empty when nothing is wrong
    std::map<std::string, bool> named_flags;
    std::map<std::string, int32_t> named_ints;
    std::map<std::string, std::vector<unsigned char>> named_bytes;
};

// Releases the blocks (the bytes go with the last block that keeps them) and empties the list.
inline void bitasm_release_data(std::vector<BITASM_DATA>& list) { list.clear(); }
