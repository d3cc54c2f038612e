// PGMIO_DEVICE_FILE_READER: reads a programming file into a bitfield and finds its device.
//
// SOF, POF and PMSF files are containers (proglib_container.h) that name their device; their
// extension must agree with the kind the container declares. RBF, RPD, JAM and JBC files are read
// as raw bytes and name no device; EKP key files (proglib_ekp_file.h) name none either and fill the
// bitfield's key data, the file's bytes wiped once read. Every refusal posts one message that names the file.
#pragma once

#include "platform/corelib/corelib_fileio.h"
#include "platform/proglib/proglib_bit_vector.h"
#include "platform/proglib/proglib_bitfield.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class ZOZ_EZIICE;

// Extra data a caller may ask for. The container carries no sensitivity or region data, so those
// requests only accept the flags; the partial-reconfiguration mask comes from a PMSF file.
struct PGMIO_READ_EXTRAS
{
    bool sensitivity = false;
    void* sensitivity_map = nullptr;
    bool pr_mask = false;
    PGMIO_BIT_VECTOR* pr_mask_out = nullptr;
    bool region = false;
    PGMIO_BIT_VECTOR* region_mask_out = nullptr;
    // The whole file's CRC-16 (PGMIO_FILE_INFO::file_crc), taken only when asked: it is shown by a
    // report and read by nothing else. Left 0 otherwise.
    bool file_crc = false;
};

class PGMIO_DEVICE_FILE_READER
{
public:
    // Reads `path`. On success *bitfield receives a new bitfield (the caller owns it), *device the
    // file's device (null for a raw file), *file_size the file's size in bytes. A second file other
    // than "" or "none" is refused: the model has nothing to combine it with. `device_hint` names
    // the device a raw file is meant for, for messages only.
    static bool read_file(const FIO_PATH& path, std::uint64_t* file_size, PGMIO_BITFIELD** bitfield,
                          const ZOZ_EZIICE** device, const FIO_PATH& second_file, const std::string& device_hint,
                          const PGMIO_READ_EXTRAS& extras = {});

    // The same for a chain element, the image shared: while some holder keeps the image read from a
    // file, another read of the same file (the same path, device hint and file: device, inode,
    // size, modification and change times) hands out that image instead of reading the file again.
    // A file changed while it was read, or so recently that a further change might not show in its
    // times, is read each time; so is one whose image lacks the file CRC asked for. A shared image is read-only: a holder that writes to it asks
    // own_for_writing first.
    static bool read_file_shared(const FIO_PATH& path, std::uint64_t* file_size,
                                 std::shared_ptr<PGMIO_BITFIELD>* bitfield, const ZOZ_EZIICE** device,
                                 const FIO_PATH& second_file, const std::string& device_hint,
                                 const PGMIO_READ_EXTRAS& extras = {});
    // True when the holder of `bitfield` may write to it in place: no one else holds it, and no later
    // read will hand it out (it is no longer the file's image). False: the holder takes a copy.
    static bool own_for_writing(const std::shared_ptr<PGMIO_BITFIELD>& bitfield);

    // True for the extensions this reader takes.
    static bool is_supported_extension(const std::string& extension);
    // The extensions it reads as raw bytes, each judged by its size before it is read
    // (proglib_raw_file_most.h).
    static std::vector<FIO_EXTENSION_TYPE> raw_extensions();
};
