// PGME_UNIFIED_ALGORITHM: certificates, attestation and device information (engine types 9, 11,
// 14, 15 and 16): what a run hands the element and the files it writes from what the device gave.
#include "pgm/pgme/pgme_unified_algorithm.h"

#include "h/pgm_safe_format.h"
#include "pgm/pgme/pgme_messages.h"
#include "pgm/pgme/pgme_unified_internal.h"
#include "platform/corelib/corelib_fileio.h"
#include "platform/proglib/algo/pgmalgo_element.h"
#include "platform/proglib/algo/pgmalgo_messages.h"
#include "platform/proglib/bitstream/pgmio_compact_cert_reader.h"
#include "platform/proglib/bitstream/pgmio_compact_cert_writer.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/proglib/proglib_f2p.h"
#include "platform/proglib/proglib_messages.h"
#include "platform/proglib/proglib_security_files.h"

#include <algorithm>
#include <iterator>
#include <memory>

namespace {

using namespace pgme_msg;

// Both packet numbers are looked up by write_hps_debug_certificate, and a run that lacks either
// packet yields no certificate.
constexpr uint32_t PACKET_CHIP_ID = 11;
constexpr uint32_t PACKET_SECURITY_CHALLENGE = 12;
// Each of the two packets opens with this many bytes before its content, so sizes are checked
// against it and pointers moved past it before use.
constexpr uint32_t PACKET_HEADER_BYTES = 4;
constexpr uint32_t CHALLENGE_BYTES = 4;
constexpr uint32_t HPS_DEBUG_CERT_TYPE = 0x1000000;
// A FIPS run takes only a certificate with exactly this type and subtype: type 10 with subtype 25
// is refused even when its keychain verifies.
constexpr uint32_t FIPS_CCERT_TYPE = 10;
constexpr uint32_t FIPS_CCERT_SUBTYPE = 26;
// Used twice in prepare_compact_certificate, as the key of the fuse lookup and as the name in the
// details given to the library, so both stay the same text.
constexpr const char* FIPS_USER_FUSE = "Decommission FIPS";

// The short name of each attestation certificate type, the end of its file's base name.
struct CERT_TYPE_NAME
{
    // Matched as a whole value, not as a bit mask: 3 finds no row although 1 and 2 both have one.
    uint32_t type;
    const char* short_name;
};
constexpr CERT_TYPE_NAME CERT_TYPE_SHORT_NAMES[] = {
    {1, "firmware"},
    {2, "deviceid_self"},
    {4, "enrol_deviceid"},
    {8, "enrol_self"},
    {16, "alias"},
    {32, "bkp"},
    {64, "uds_iid_puf_alias"},
    {128, "uds_iid_puf_bkp"},
    {0x20000000, "device_id_csr"},
    {0x60000000, "ext_device_id_csr"},
};

// Searches the table from the front. A type without a row gives an empty string, not an error, so
// messages and file names built from it simply lack the name.
std::string short_name(uint32_t type)
{
    const auto row = std::find_if(std::begin(CERT_TYPE_SHORT_NAMES), std::end(CERT_TYPE_SHORT_NAMES),
                                  [type](const CERT_TYPE_NAME& r) { return r.type == type; });
    return row == std::end(CERT_TYPE_SHORT_NAMES) ? std::string() : row->short_name;
}

// Reads type and subtype from the raw bytes and wants both between 1 and their maximum. The
// keychain check stands last, so it runs only for a certificate whose type and subtype are in
// range.
bool valid_compact_cert(const ZOZ_EZIICE* device, const unsigned char* data, std::size_t size)
{
    const uint32_t type = PGMIO_COMPACT_CERT_WRITER::get_compact_cert_type(data, size);
    const uint32_t subtype = PGMIO_COMPACT_CERT_WRITER::get_compact_cert_subtype(data, size);
    return type >= 1 && type <= PGMIO_COMPACT_CERT_MAX_TYPE && subtype >= 1 &&
           subtype <= PGMIO_COMPACT_CERT_MAX_SUBTYPE &&
           PGMIO_COMPACT_CERT_WRITER::verify_compact_cert_keychain(device, data, size);
}

// Returns false in every case so that a caller can write "create(...) || post_file_error(...)":
// success skips the message, and failure posts it and makes the whole expression false. The reason
// is filled by the left side before this call reads it.
bool post_file_error(const FIO_PATH& path, const std::string& reason)
{
    pgmio_post_write_error(path.fullpath(), reason);
    return false;
}

// "Device 1 (ts1s40) returned no attestation certificate type 64 (uds_iid_puf_alias) data".
bool fail_missing_certificate(const PGM_CHAIN_ELEMENT* element, uint32_t type, unsigned device_index)
{
    const std::string what = "attestation certificate type " + std::to_string(type) + " (" + short_name(type) + ")";
    // The index counts from 0 and the message from 1, so index 0 is reported as device 1. The
    // unique_ptr frees the message once it has been posted.
    const std::unique_ptr<MSG_POST> message(pgmalgo_new_error_for_device(
        pgmalgo_msg::NO_DATA_RETURNED, device_index + 1, {element->get_device()->get_name(), what}));
    message->post();
    return false;
}

} // namespace

// Fills the algorithm element with what the engine type needs before the run. False means an input
// file was refused; the attestation and device information cases read no file here and cannot
// fail.
bool PGME_UNIFIED_ALGORITHM::prepare_certificates(PGMALGO_ENGINE_TYPE type, unsigned flags,
                                                  PGM_CHAIN_ELEMENT* element, PGMALGO_ELEMENT* algo_element)
{
    switch (type)
    {
    case PGMALGO_ENGINE_ATTESTATION: {
        PGMALGO_ATTESTATION_INFO& info = algo_element->get_attestation_info();
        // Starting from a fresh object drops the certificate list and data of an earlier run;
        // without it the loop below would add to the old list, and write_attestation_files could
        // take old data for new.
        info = PGMALGO_ATTESTATION_INFO();
        info.set_attestation_flow(static_cast<int>(element->get_attestation_flow()));
        for (unsigned cert : element->get_attestation_certs())
            info.add_attestation_cert(cert);
        return true;
    }
    case PGMALGO_ENGINE_CCERT:
    case PGMALGO_ENGINE_CCERT_FIPS:
        return prepare_compact_certificate(type, flags, element, algo_element);
    case PGMALGO_ENGINE_DEVICE_INFO:
        algo_element->set_base_name(element->get_fuse_path(0).base());
        return true;
    default:
        // Other engine types need a file only when the run takes input; without that flag the
        // element is left untouched.
        return (flags & PGMALGO_FLAG_INPUT) == 0 || prepare_binary_input(element, algo_element);
    }
}

// Input is handled first and returns, so a run with both flags follows the input path alone. A run
// with neither flag needs no preparation.
bool PGME_UNIFIED_ALGORITHM::prepare_compact_certificate(PGMALGO_ENGINE_TYPE type, unsigned flags,
                                                         PGM_CHAIN_ELEMENT* element, PGMALGO_ELEMENT* algo_element)
{
    const FIO_PATH path = element->get_fuse_path(0);
    if (flags & PGMALGO_FLAG_INPUT)
    {
        std::size_t size = 0;
        unsigned char* data = read_input_file(path, size);
        // A file its header or size refuses as a certificate has data, and no valid ones.
        if (!data || size == 0)
            return reject_input(path, data, size, !pgmio_security_file_fault(path.fullpath()).empty());
        // Must precede the type and subtype tests below, which rely on bytes already accepted as a
        // certificate. From here on each refusal also hands the buffer to reject_input.
        if (!valid_compact_cert(element->get_device(), data, size))
            return reject_input(path, data, size, true);
        const uint32_t cert_type = PGMIO_COMPACT_CERT_WRITER::get_compact_cert_type(data, size);
        if (type == PGMALGO_ENGINE_CCERT_FIPS &&
            (cert_type != FIPS_CCERT_TYPE ||
             PGMIO_COMPACT_CERT_WRITER::get_compact_cert_subtype(data, size) != FIPS_CCERT_SUBTYPE))
        {
            pgme_post_message(EPGME_INVALID_INPUT_FILE, FIO_EXTENSION_TYPE_INFO::get_extension_string(FIO_EXTENSION_CCERT),
                              path.fullpath(),
                              "The file is corrupted or not supported for program operation on target device.");
            return reject_input(path, data, size, false);
        }
        // Asked only for the plain engine, since the FIPS engine has its own type and subtype test
        // above. It works from the file's path, not from the buffer already read.
        if (type == PGMALGO_ENGINE_CCERT && !PGMIO_COMPACT_CERT_WRITER::is_programmable(path.fullpath(), element))
            return reject_input(path, data, size, false);
        // The element is changed only after every check has passed, so a refused file leaves no
        // name, data or type behind from this method.
        algo_element->set_base_name(path.base());
        algo_element->set_key_bv_and_size(data, size);
        algo_element->set_ccert_type(cert_type);
        algo_element->set_volatile_program(element->get_configure_volatile_security_key());
        return true;
    }
    if ((flags & PGMALGO_FLAG_READ_BACK) == 0)
        return true;
    // A read-back has no input file to take the type from, so it comes from the certificate
    // information held by the chain element.
    algo_element->set_ccert_type(element->get_compact_cert_info().type);
    if (type == PGMALGO_ENGINE_CCERT_FIPS)
    {
        // The zeros and "Unknown" are starting values, so the details below are built from defined
        // values even if the lookup leaves the record as it is.
        FUSE_INFO record{0, 0, 0, "Unknown", "", true, true};
        uint32_t count = 0;
        element->get_fuse_info()->get_fuse_info_based_on_user_name(record, count, FIPS_USER_FUSE);
        PGMALGO_FUSE_DETAILS details;
        details.set_basic_fuse_info(count, record.bank, record.start_row, record.row_count, FIPS_USER_FUSE);
        algo_element->set_fuse_details(details);
    }
    return true;
}

bool PGME_UNIFIED_ALGORITHM::prepare_binary_input(PGM_CHAIN_ELEMENT* element, PGMALGO_ELEMENT* algo_element)
{
    const FIO_PATH path = element->get_fuse_path(0);
    std::size_t size = 0;
    unsigned char* data = read_input_file(path, size);
    // An unreadable or empty file is the user's input, not an impossible state.
    if (!data || size == 0)
        return reject_input(path, data, size, true);
    algo_element->set_base_name(path.base());
    algo_element->set_bv(data);
    algo_element->set_bv_size(size);
    // The element gets a bare pointer, so the buffer is kept here to stay valid while the run uses
    // it.
    m_kept_buffers.emplace_back(data);
    return true;
}

// Runs after the device has answered, and picks the writer by engine type. Any type not named here
// is treated as an HPS debug certificate, so a new engine type with other output needs its own
// case.
bool PGME_UNIFIED_ALGORITHM::write_certificate_output(PGMALGO_ENGINE_TYPE type, PGM_CHAIN_ELEMENT* element,
                                                      PGMALGO_ELEMENT* algo_element, unsigned device_index)
{
    const FIO_PATH path = element->get_fuse_path(0);
    std::string reason;
    switch (type)
    {
    case PGMALGO_ENGINE_ATTESTATION:
        return write_attestation_files(element, algo_element, device_index);
    case PGMALGO_ENGINE_CCERT:
    case PGMALGO_ENGINE_CCERT_FIPS:
        return PGMIO_COMPACT_CERT_WRITER::create_compact_cert(path.fullpath(), element->get_compact_cert_info(),
                                                              algo_element->get_trace_log_packets(), &reason) ||
               post_file_error(path, reason);
    case PGMALGO_ENGINE_DEVICE_INFO:
        return PGMIO_F2P::create_device_information_file(path.fullpath(), algo_element->get_trace_log_packets(),
                                                         &reason) ||
               post_file_error(path, reason);
    default:
        return write_hps_debug_certificate(element, algo_element, device_index);
    }
}

// Flow 1 writes one file per requested certificate type, flow 2 writes a single text file of URLs,
// and any other flow writes nothing and still succeeds.
bool PGME_UNIFIED_ALGORITHM::write_attestation_files(PGM_CHAIN_ELEMENT* element, PGMALGO_ELEMENT* algo_element,
                                                     unsigned device_index)
{
    const PGMALGO_ATTESTATION_INFO& info = algo_element->get_attestation_info();
    const FIO_PATH base(element->get_fuse_path(0).fullpath());
    switch (info.get_attestation_flow())
    {
    case 1:
        // An empty request would pass both loops below and report success without a file, so it
        // fails here.
        if (info.get_attestation_certs().empty())
            return fail_missing_data(PGMALGO_ENGINE_ATTESTATION, device_index);
        // Every type asked for, or no file at all: a run that wrote only some would pass for whole.
        for (uint32_t type : info.get_attestation_certs())
            if (!info.get_cert_data(type))
                return fail_missing_certificate(element, type, device_index);
        for (uint32_t type : info.get_attestation_certs())
        {
            const PGMALGO_CERT_DATA* data = info.get_cert_data(type);
            // Each name starts again from the base, so suffixes do not pile up. Type 64 adds
            // "_uds_iid_puf_alias" to the base name and keeps the extension.
            FIO_PATH file = base;
            file.extension(base.extension(), "_" + short_name(type));
            if (!write_output_file(file, data->data, data->size))
                return false;
        }
        return true;
    case 2:
    {
        std::string reason;
        return PGMIO_F2P::create_output_text_file(base.fullpath(), info.get_vpcs_urls(), &reason) ||
               post_file_error(base, reason);
    }
    default:
        return true;
    }
}

// Builds the unsigned certificate from two packets of the run's trace log, the chip ID and the
// security challenge. Both must be present and long enough before the file is created.
bool PGME_UNIFIED_ALGORITHM::write_hps_debug_certificate(PGM_CHAIN_ELEMENT* element, PGMALGO_ELEMENT* algo_element,
                                                         unsigned device_index)
{
    const std::vector<PGMALGO_TRACE_LOG_PACKET>& packets = algo_element->get_trace_log_packets();
    if (packets.empty())
        return fail_missing_data(PGMALGO_ENGINE_CERT, device_index);
    PGMALGO_TRACE_LOG_MGR manager;
    manager.set_packet_list(packets);
    uint32_t chip_id_size = 0;
    uint32_t challenge_size = 0;
    const uint8_t* chip_id = manager.get_packet(PACKET_CHIP_ID, chip_id_size, false);
    const uint8_t* challenge = manager.get_packet(PACKET_SECURITY_CHALLENGE, challenge_size, false);
    // A packet no longer than its header carries nothing to certify.
    if (!chip_id || chip_id_size <= PACKET_HEADER_BYTES || !challenge ||
        challenge_size < PACKET_HEADER_BYTES + CHALLENGE_BYTES)
        return fail_missing_data(PGMALGO_ENGINE_CERT, device_index);
    const FIO_PATH path = element->get_fuse_path(0);
    std::string reason;
    // Both pointers skip the packet header: a chip ID packet of 12 bytes gives 8 bytes of ID. The
    // challenge is passed without a length, so the size check above is what guarantees 4 bytes
    // behind its pointer.
    return PGMIO_F2P::create_cert("unsigned HPS debug certificate", path.fullpath(), chip_id + PACKET_HEADER_BYTES,
                                  chip_id_size - PACKET_HEADER_BYTES, HPS_DEBUG_CERT_TYPE,
                                  challenge + PACKET_HEADER_BYTES, {}, 0, "", false, &reason) ||
           post_file_error(path, reason);
}
