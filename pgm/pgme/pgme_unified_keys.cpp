// PGME_UNIFIED_ALGORITHM: key files, fuse files, PUF data and wrapped keys (engine types 4-7, 12,
// 13): registration of the fuse file, the data loaded into the element before a run and what a
// read-back writes after it.
#include "pgm/pgme/pgme_unified_algorithm.h"

#include "h/pgm_safe_format.h"
#include "pgm/pgme/pgme_messages.h"
#include "pgm/pgme/pgme_unified_internal.h"
#include "platform/proglib/algo/pgmalgo.h"
#include "platform/proglib/algo/pgmalgo_element.h"
#include "platform/proglib/algo/pgmalgo_messages.h"
#include "platform/proglib/bitstream/bitasm_mgr.h"
#include "platform/proglib/bitstream/pgmio_compact_cert_writer.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/proglib/proglib_f2p.h"
#include "platform/proglib/proglib_messages.h"
#include "platform/proglib/proglib_security_files.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>


namespace {

constexpr int FAMILY_PUF_LAYOUT = 52; // the user family whose PUF files have a layout of their own
// Sends a "ccert" file to PGMALGO_ENGINE_CCERT_FIPS. A different type, including the 0 that stands
// for an unreadable file, goes to PGMALGO_ENGINE_CCERT.
constexpr uint32_t CCERT_TYPE_FIPS = 10;

// The fuse-file extensions (exact, case kept) and the engine type each registers; the key types
// 4 and 6 stand for 5 and 7 when the element configures a volatile security key. A compact
// certificate ("ccert") registers by its type.
struct FUSE_EXTENSION
{
    const char* extension;
    PGMALGO_ENGINE_TYPE type;
    // Repeats the first type in the cert, puf and wkey rows, so the lookup can pick a column by
    // the volatile setting without treating those rows specially.
    PGMALGO_ENGINE_TYPE volatile_type;
};
// Compared with ==, so the asterisk in "fuse*" is a literal character of the extension and not a
// pattern; "fuse2" would match no row.
const FUSE_EXTENSION FUSE_EXTENSIONS[] = {
    {"akf", PGMALGO_ENGINE_AKF, PGMALGO_ENGINE_AKF_VOLATILE},
    {"fuse", PGMALGO_ENGINE_FUSE, PGMALGO_ENGINE_FUSE_VOLATILE},
    {"fuse*", PGMALGO_ENGINE_FUSE, PGMALGO_ENGINE_FUSE_VOLATILE},
    {"cert", PGMALGO_ENGINE_CERT, PGMALGO_ENGINE_CERT},
    {"puf", PGMALGO_ENGINE_PUF, PGMALGO_ENGINE_PUF},
    {"wkey", PGMALGO_ENGINE_WKEY, PGMALGO_ENGINE_WKEY},
};

// The attestation flows and the operation each inserts (other flows insert nothing).
const char* const ATTESTATION_OPERATIONS[] = {"CREATE_RELOAD", "EXAMINE", "GENERATE_VPCS_URL"};

// The compact-certificate type that decides between types 16 and 11: the element's, else the
// file's (0 when it cannot be read).
uint32_t compact_cert_type(const PGM_CHAIN_ELEMENT* element, const FIO_PATH& path)
{
    // A type set on the element wins and the file is then not opened, so a nonzero setting decides
    // the engine even if the file's own type differs.
    if (const unsigned type = element->get_compact_cert_info().type; type != 0)
        return type;
    MEM_BYTES bytes;
    if (!pgmio_read_security_file(path.fullpath(), &bytes, nullptr, "ccert"))
        return 0;
    return PGMIO_COMPACT_CERT_WRITER::get_compact_cert_type(bytes.data(), bytes.size());
}

// The fuse object's banks and their fuse lists as the element's banks.
void add_fuse_banks(PGMIO_FUSE& fuse, PGMALGO_ELEMENT* algo_element)
{
    // The banks reach the element in the fuse object's index order. The fuse object must already
    // be laid out, by init or by reading a file, because both the count and the row data come from
    // it.
    for (unsigned i = 0; i < fuse.get_fuse_bank_count(); ++i)
    {
        uint32_t first = 0;
        uint32_t second = 0;
        uint32_t rows = 0;
        unsigned char* data = nullptr;
        unsigned char* buffer2 = nullptr;
        unsigned char* buffer3 = nullptr;
        if (!fuse.get_fuse_bank_info(i, first, second, rows, &data, &buffer2, &buffer3))
            pgme_internal_error(pgme_unified::UNIFIED_ALGORITHM_SOURCE, safe_format("Failed to get fuse bank info at index %d", i), __LINE__);
        if (!data || rows == 0)
            pgme_internal_error(pgme_unified::UNIFIED_ALGORITHM_SOURCE, "Invalid bitstream or row count", __LINE__);
        auto* bank = new PGMALGO_FUSE_BANK_INFO(first, second, rows, data, buffer2, buffer3);
        // The element gets the pointer first and the fuse list is filled in afterwards through
        // that same pointer, so the bank must stay alive after this call; nothing here deletes it.
        algo_element->add_fuse_bank_info(bank);
        bank->clear_fuse_info();
        for (const PGMIO_FUSE_INFO& entry : fuse.get_fuse_info_list(i))
            bank->add_fuse_info({entry.get_bank(), entry.get_start_row(), entry.get_row_count(), entry.get_row_hidden()});
    }
}

// The operation bits of the mask that a file of the engine type has no operation key for under
// base_key; `served` gets the bits it has keys for. 0 (and nothing served) when the device has no
// such road at all.
unsigned unserved_operations(unsigned mask, const std::string& base_key, PGMALGO_ENGINE_TYPE type, unsigned& served)
{
    served = 0;
    // Probes each bit of an unsigned, not just those in the mask, so that the caller's message can
    // list what the device does take. The loop ends when the shift pushes the single set bit out
    // and leaves 0.
    for (unsigned bit = 1; bit != 0; bit <<= 1)
    {
        // A fresh map for each bit: with a shared one, the keys of an earlier bit would make all
        // later bits look served.
        std::map<std::string, PGMALGO_ENGINE_TYPE> keys;
        PGMALGO::gen_operation_keys(bit, base_key, type, &keys);
        if (!keys.empty())
            served |= bit;
    }
    // With mask 0x5 and served 0x3 the result is 0x5 & ~0x3 = 0x4, the one requested operation
    // without a key.
    return served == 0 ? 0 : mask & ~served;
}

// The engine type that reads the element's fuse file, chosen by its extension; none for a file no
// algorithm reads. An attestation request is asked for by its flow, not by a type.
std::optional<PGMALGO_ENGINE_TYPE> fuse_file_type(const PGM_CHAIN_ELEMENT* element, const FIO_PATH& path)
{
    const std::string extension = path.extension();
    // The extension table is tried before the device-info flag, so an element that asks for device
    // info but names a "puf" file is still handled as PUF.
    for (const FUSE_EXTENSION& row : FUSE_EXTENSIONS)
        if (extension == row.extension)
            return element->get_configure_volatile_security_key() ? row.volatile_type : row.type;
    if (extension == "ccert")
        return compact_cert_type(element, path) == CCERT_TYPE_FIPS ? PGMALGO_ENGINE_CCERT_FIPS : PGMALGO_ENGINE_CCERT;
    // Reached with an extension that is neither in the table nor "ccert": for a device-info
    // request the file name is where the output goes, so its extension is not restricted.
    if (element->is_read_device_info())
        return PGMALGO_ENGINE_DEVICE_INFO;
    return std::nullopt;
}

// Needs both the request flag and a "der" or "txt" extension. With the flag alone, the file is
// still classified by fuse_file_type.
bool is_attestation(const PGM_CHAIN_ELEMENT* element, const FIO_PATH& path)
{
    const std::string extension = path.extension();
    return element->get_attestation_request() && (extension == "der" || extension == "txt");
}

// Gives the stem that operation names are appended to: prefix "GENERIC" yields "GENERIC:", the
// engine type's name and a closing ":".
std::string base_key(const std::string& prefix, PGMALGO_ENGINE_TYPE type)
{
    return prefix + ":" + PGMALGO_STRING::get_engine_type_name(type) + ":";
}

} // namespace

// Answers without registering anything, so it can be asked before a run. The served pointer must
// not be null: it is set to 0 ahead of the early returns. A result of 0 also covers an empty file
// name, an attestation request and an unknown file type, which register_fuse_file tells apart
// itself.
unsigned PGME_UNIFIED_ALGORITHM::fuse_operations_not_taken(const PGM_CHAIN_ELEMENT& element, unsigned* served)
{
    const FIO_PATH path = element.get_fuse_path(0);
    *served = 0;
    if (path.filename().empty() || is_attestation(&element, path))
        return 0;
    const std::optional<PGMALGO_ENGINE_TYPE> type = fuse_file_type(&element, path);
    if (!type)
        return 0;
    return unserved_operations(element.get_fuse_operation_mask(),
                               base_key(pgme_unified::key_prefix(*element.get_device()), *type), *type, *served);
}

// Adds the operation keys for the element's first fuse file to the map. True can mean that nothing
// was added, as for an element without a fuse file; false means a message was posted and the run
// should not go on with this element.
bool PGME_UNIFIED_ALGORITHM::register_fuse_file(PGM_CHAIN_ELEMENT* element,
                                                std::map<std::string, PGMALGO_ENGINE_TYPE>& keys,
                                                const std::string& prefix)
{
    const FIO_PATH path = element->get_fuse_path(0);
    const unsigned mask = element->get_fuse_operation_mask();
    pgme_unified::debug(
        safe_format("fuse mask = 0x%08x, file = %s, ext = %s", mask, path.filename(), path.extension()));
    if (path.filename().empty())
        return true;
    // Must come before the type lookup: "der" and "txt" are not in the extension table, so an
    // attestation file would otherwise be rejected as corrupted or taken for a device-info
    // request.
    if (is_attestation(element, path))
    {
        const unsigned flow = element->get_attestation_flow();
        // The flow is the index into the table, so its order matters: flow 1 adds the EXAMINE key.
        // Flow 3 or above is past the end, adds no key and still counts as success.
        if (flow < std::size(ATTESTATION_OPERATIONS))
            keys.emplace(base_key(prefix, PGMALGO_ENGINE_ATTESTATION) + ATTESTATION_OPERATIONS[flow],
                         PGMALGO_ENGINE_ATTESTATION);
        return true;
    }
    const std::optional<PGMALGO_ENGINE_TYPE> type = fuse_file_type(element, path);
    if (!type)
    {
        // A file no algorithm reads is the user's mistake, not an impossible state.
        pgme_unified::post_corrupted_file(path);
        return false;
    }
    // An operation the file's road does not do would be dropped without a word: it is named with
    // the device before anything runs (front ends refuse it before the run, from the same answer).
    // The device is served all the same, so the run ends as a failed one.
    unsigned served = 0;
    if (const unsigned unserved = fuse_operations_not_taken(*element, &served); unserved != 0)
    {
        pgme_post_message(pgme_msg::EPGME_PROCESSING_ERROR,
                          safe_format("device %d (%s) does no operation 0x%X of fuse_ops=0x%X on %s: it takes 0x%X",
                                      int(element->get_position() + 1), element->get_device()->get_name(), unserved,
                                      mask, path.filename(), served));
        m_programmer->mark_device_supported();
        return false;
    }
    // The full mask can be used here because the check above has already turned away a mask mixing
    // served and unserved operations.
    PGMALGO::gen_operation_keys(mask, base_key(prefix, *type), *type, &keys);
    return true;
}

// Lays out the element's banks for the device without reading a fuse file. The init call comes
// first because add_fuse_banks takes its banks from the fuse object.
void PGME_UNIFIED_ALGORITHM::copy_fuse_banks(PGM_CHAIN_ELEMENT* element, PGMALGO_ELEMENT* algo_element)
{
    PGMIO_FUSE* fuse = element->get_fuse_info();
    fuse->init(element->get_device());
    add_fuse_banks(*fuse, algo_element);
}

// Key and fuse files have work to do only when the run takes input; without that flag they succeed
// at once. PUF and wrapped-key runs are always passed on, since an examine needs setup too. A type
// without a case here lands in prepare_puf, which treats whatever is not PUF as a wrapped key.
bool PGME_UNIFIED_ALGORITHM::prepare_keys_and_fuses(PGMALGO_ENGINE_TYPE type, unsigned flags,
                                                    PGM_CHAIN_ELEMENT* element, PGMALGO_ELEMENT* algo_element)
{
    const bool input = (flags & PGMALGO_FLAG_INPUT) != 0;
    switch (type)
    {
    case PGMALGO_ENGINE_AKF_VOLATILE:
    case PGMALGO_ENGINE_AKF:
        return !input || prepare_key_files(element, algo_element);
    case PGMALGO_ENGINE_FUSE_VOLATILE:
    case PGMALGO_ENGINE_FUSE:
        return !input || prepare_fuse_file(flags, element, algo_element);
    default:
        return prepare_puf(type, flags, element, algo_element);
    }
}

// Joins the key files of all slots into one buffer for the library. It loads them first and
// allocates afterwards, because the total size is known only once the last file is read. A single
// unreadable file fails the whole step before the element is changed.
bool PGME_UNIFIED_ALGORITHM::prepare_key_files(PGM_CHAIN_ELEMENT* element, PGMALGO_ELEMENT* algo_element)
{
    struct KEY_FILE
    {
        std::unique_ptr<unsigned char[]> data;
        uint32_t size;
    };
    const unsigned slots = element->get_device()->get_max_supported_akf_files();
    std::vector<KEY_FILE> files;
    uint64_t total = 0;
    for (unsigned i = 0; i < slots; ++i)
    {
        const FIO_PATH path = element->get_fuse_path(i);
        // Slots may have gaps. With three slots and files in slots 0 and 2, the key file count
        // becomes 2 while the maximum passed on stays 3.
        if (path.filename().empty())
            continue;
        pgme_unified::debug(safe_format("unified engine get_akf_fuse_info from %s", path.fullpath()));
        uint32_t size = 0;
        std::unique_ptr<unsigned char[]> data(BITASM_MGR::get_akf_fuse_info(path.fullpath(), size, true));
        // A key file the analyser cannot read is the user's input, not an impossible state.
        if (!data || size == 0)
        {
            pgme_unified::post_corrupted_file(path);
            return false;
        }
        total += size;
        files.push_back({std::move(data), size});
    }
    // No slot names a file: this is a success, and the element keeps its settings untouched.
    if (total == 0)
        return true;
    auto* keys = new unsigned char[total];
    uint64_t at = 0;
    for (KEY_FILE& file : files)
    {
        // Files are packed in slot order without separators: sizes 100 and 60 go to offsets 0 and
        // 100 of a 160-byte buffer.
        std::memcpy(keys + at, file.data.get(), file.size);
        at += file.size;
        // Wipes the key bytes before the buffer is freed. A plain memset could be dropped by the
        // compiler as a dead store; explicit_bzero is not.
        explicit_bzero(file.data.get(), file.size);
    }
    algo_element->set_base_name(element->get_path().base());
    algo_element->set_key_file_count(static_cast<unsigned>(files.size()));
    algo_element->set_key_bv_and_size(keys, total);
    algo_element->set_key_options(element->get_key_options());
    algo_element->set_max_key_file_count(slots);
    return true;
}

// Loads the fuse file into the element's own PGMIO_FUSE, then copies its banks, counters and
// options to the library's element. The getters below depend on the file having been read.
bool PGME_UNIFIED_ALGORITHM::prepare_fuse_file(unsigned flags, PGM_CHAIN_ELEMENT* element,
                                               PGMALGO_ELEMENT* algo_element)
{
    algo_element->set_base_name(element->get_path().base());
    // Drops the banks of an earlier preparation, so that preparing the same element again does not
    // leave old banks beside the new ones.
    algo_element->clear_fuse_bank_info();
    const std::string path = element->get_fuse_path(0).fullpath();
    pgme_unified::debug(safe_format("unified engine read_fuse_file from %s", path));
    PGMIO_FUSE* fuse = element->get_fuse_info();
    // The second argument is true for a run without the program flag, such as a verify.
    if (!fuse->read_fuse_file(path, (flags & PGMALGO_FLAG_PROGRAM) == 0))
        return false;
    add_fuse_banks(*fuse, algo_element);

    uint32_t vab[6] = {};
    uint32_t fp = 0;
    uint32_t user[3] = {};
    fuse->get_fuse_vab_counters(vab[0], vab[1], vab[2], vab[3], vab[4], vab[5]);
    fuse->get_fuse_fp_counters(fp);
    fuse->get_user_fuses_info(user[0], user[1], user[2]);
    PGMALGO_FUSE_DETAILS details;
    details.set_security_options(fuse->get_fuse_security_options());
    details.set_vab_counters(vab[0], vab[1], vab[2], vab[3], vab[4], vab[5]);
    details.set_fp_counters(fp);
    details.set_user_fuses_info({user[0], user[1], user[2], false});
    details.set_gdr_sp0_access(fuse->get_fuse_gdr_sp0_access());
    details.set_full_seu(fuse->get_fuse_full_seu());
    algo_element->set_fuse_details(details);
    return true;
}

// Covers three cases: a run with input loads and checks the PUF or wrapped-key file, a wrapped-key
// read-back that is not from flash needs a certificate as its input, and other runs need no data
// beyond the PUF settings.
bool PGME_UNIFIED_ALGORITHM::prepare_puf(PGMALGO_ENGINE_TYPE type, unsigned flags, PGM_CHAIN_ELEMENT* element,
                                         PGMALGO_ELEMENT* algo_element)
{
    const FIO_PATH path = element->get_fuse_path(0);
    algo_element->set_base_name(path.base());
    // Set before any data is attached: the set_bv calls further on write into this PUF info, and
    // setting it later would replace them.
    algo_element->set_puf_info(
        PGMALGO_PUF_INFO(convert_puf_type(element->get_device_puf_type()), element->get_puf_exam_from_flash()));
    if (flags & PGMALGO_FLAG_INPUT)
    {
        const bool puf = type == PGMALGO_ENGINE_PUF;
        pgme_unified::debug(safe_format(puf ? "unified engine read PUF file from %s" : "unified engine read WKEY file from %s",
                                        path.fullpath()));
        std::size_t size = 0;
        unsigned char* data = read_input_file(path, size);
        // The order of the tests matters: the content checks run only on a non-null buffer with at
        // least one byte.
        const bool usable = data && size > 0 &&
                            (puf ? PGMALGO_PUF_INFO::check_puf_content(data, size)
                                 : PGMALGO_PUF_INFO::check_wkey_content(data, size));
        if (!usable)
            return reject_input(path, data, size, true);
        // The raw buffer is handed on here and not deleted in this class's method, so later code
        // must not free it through this local pointer.
        algo_element->get_puf_info().set_bv(data);
        algo_element->get_puf_info().set_bv_size(size);
        return true;
    }
    // Considered only without the input flag, because the branch above returns first. Both the
    // certificate and a wrapped-key file travel in the same PUF info buffer, so one run can carry
    // just one of them.
    if (type == PGMALGO_ENGINE_WKEY && (flags & PGMALGO_FLAG_READ_BACK) && !element->get_puf_exam_from_flash())
        return prepare_examine_certificate(element, algo_element);
    return true;
}

// Takes the device-ID certificate from the file the element names, or else generates one from the
// element's certificate settings. Either way the bytes end up in the PUF info buffer as the input
// of the examine.
bool PGME_UNIFIED_ALGORITHM::prepare_examine_certificate(PGM_CHAIN_ELEMENT* element, PGMALGO_ELEMENT* algo_element)
{
    const PGM_COMPACT_CERT::INFO& info = element->get_compact_cert_info();
    std::size_t size = 0;
    unsigned char* data = nullptr;
    if (!info.file_name.empty())
    {
        const FIO_PATH path(info.file_name);
        pgme_unified::debug(safe_format("unified engine read ccert file from %s", info.file_name));
        data = read_input_file(path, size);
        // A named file must pass each test in turn: it was read, it is not empty, it is of the
        // device-ID type, and its key chain verifies for this device. A failure does not fall back
        // to a generated certificate.
        const bool usable =
            data && size > 0 &&
            PGMIO_COMPACT_CERT_WRITER::get_compact_cert_type(data, size) == PGMIO_COMPACT_CERT_TYPE_DEVICE_ID &&
            PGMIO_COMPACT_CERT_WRITER::verify_compact_cert_keychain(element->get_device(), data, size);
        if (!usable)
            return reject_input(path, data, size, true);
    }
    else
    {
        pgme_unified::debug("unified engine generate_compact_cert_data");
        uint32_t generated = 0;
        data = PGMIO_COMPACT_CERT_WRITER::generate_compact_cert_data(generated, info, nullptr);
        size = generated;
        // Neither a certificate file nor a type to make one of: the run says what it lacks.
        if (!data || size == 0)
        {
            const std::unique_ptr<MSG_POST> missing(pgmalgo_new_error_n(
                pgmalgo_msg::MISSING_DATA, {algo_element->get_index() + 1}, "device-ID compact certificate"));
            missing->post();
            // The message is already posted, so the last argument is false and the empty path goes
            // unused. The buffer may be null here, which reject_input accepts.
            return reject_input(FIO_PATH(), data, size, false);
        }
    }
    algo_element->get_puf_info().set_bv(data);
    algo_element->get_puf_info().set_bv_size(size);
    return true;
}

// Routes what the run read to the writer for its kind. Types without a case have nothing to write
// and count as success.
bool PGME_UNIFIED_ALGORITHM::write_security_output(PGMALGO_ENGINE_TYPE type, PGM_CHAIN_ELEMENT* element,
                                                   PGMALGO_ELEMENT* algo_element, unsigned device_index)
{
    switch (type)
    {
    case PGMALGO_ENGINE_AKF_VOLATILE:
    case PGMALGO_ENGINE_AKF:
    case PGMALGO_ENGINE_FUSE_VOLATILE:
    case PGMALGO_ENGINE_FUSE:
        return write_back_fuse_banks(element, algo_element, device_index);
    case PGMALGO_ENGINE_PUF:
    case PGMALGO_ENGINE_WKEY:
        return write_puf_output(type, element, algo_element);
    case PGMALGO_ENGINE_CERT:
    case PGMALGO_ENGINE_CCERT:
    case PGMALGO_ENGINE_DEVICE_INFO:
    case PGMALGO_ENGINE_ATTESTATION:
    case PGMALGO_ENGINE_CCERT_FIPS:
        return write_certificate_output(type, element, algo_element, device_index);
    default:
        return true;
    }
}

// Copies the rows read from the device back into the element's PGMIO_FUSE, not into a file. Banks
// are handled one at a time, so when a later one has no content, the earlier ones are already
// updated.
bool PGME_UNIFIED_ALGORITHM::write_back_fuse_banks(PGM_CHAIN_ELEMENT* element, PGMALGO_ELEMENT* algo_element,
                                                   unsigned device_index)
{
    PGMIO_FUSE* fuse = element->get_fuse_info();
    for (unsigned i = 0; i < algo_element->get_fuse_bank_count(); ++i)
    {
        const PGMALGO_FUSE_BANK_INFO* bank = algo_element->get_fuse_bank_info(i);
        if (!bank)
            pgme_internal_error(pgme_unified::UNIFIED_ALGORITHM_SOURCE, "Failed to get fuse bank info", __LINE__);
        const std::vector<uint8_t>& content = bank->get_content();
        // Empty content means nothing was read for this bank, which fails the device, unlike a
        // short answer, which is padded below. The message names the fuse engine for key types as
        // well.
        if (content.empty())
            return fail_missing_data(PGMALGO_ENGINE_FUSE, device_index);
        // A device that answers fewer rows than the bank has leaves the rest blank.
        const std::size_t n = std::size_t(bank->get_rows()) * 4;
        auto* buffer = new unsigned char[n]();
        // A row is 4 bytes, so 8 rows make a 32-byte buffer. If 20 bytes were read, the last 12
        // stay zero from the value-initialised allocation; if 40 were read, the excess 8 are left
        // out.
        std::memcpy(buffer, content.data(), std::min(n, content.size()));
        // A return of 0 means the fuse object did not accept the bank. The buffer is passed along
        // and not freed here.
        if (fuse->set_fuse_bank_info(bank->get_first(), bank->get_second(), bank->get_rows(), buffer) == 0)
            pgme_internal_error(pgme_unified::UNIFIED_ALGORITHM_SOURCE, "Failed to set fuse bank info", __LINE__);
    }
    return true;
}

bool PGME_UNIFIED_ALGORITHM::write_puf_output(PGMALGO_ENGINE_TYPE type, PGM_CHAIN_ELEMENT* element,
                                              PGMALGO_ELEMENT* algo_element)
{
    const FIO_PATH path = element->get_fuse_path(0);
    PGMALGO_PUF_INFO& puf = algo_element->get_puf_info();
    // Wrapped keys and PUF data examined from flash are written byte for byte; other PUF data go
    // through create_puf, which builds the file in the layout of the device's family.
    if (type == PGMALGO_ENGINE_WKEY || puf.get_exam_from_flash())
        return write_output_file(path, puf.get_readback_bv(), puf.get_readback_bv_size());
    const bool family_layout = element->get_device()->get_user_family_type() == FAMILY_PUF_LAYOUT;
    std::string reason;
    if (PGMIO_COMPACT_CERT_WRITER::create_puf(path.fullpath(), puf.get_readback_bv(), puf.get_readback_bv_size(),
                                              family_layout, &reason))
        return true;
    pgmio_post_write_error(path.fullpath(), reason);
    return false;
}

// Returns a new[] buffer that the caller must pass on, either to the PUF info or to reject_input.
// Null means the path was empty or the file could not be read.
unsigned char* PGME_UNIFIED_ALGORITHM::read_input_file(const FIO_PATH& path, std::size_t& size)
{
    size = 0;
    // Judged by its kind before it is read whole: a key, certificate or PUF file longer than its kind
    // holds is none, and is not read.
    MEM_BYTES bytes;
    if (path.empty() || !pgmio_read_security_file(path.fullpath(), &bytes))
        return nullptr;
    // At least one byte is allocated, so an empty file gives a non-null buffer with size 0.
    // Callers therefore have to test the size as well as the pointer.
    auto* data = new unsigned char[std::max<std::size_t>(bytes.size(), 1)];
    std::copy(bytes.begin(), bytes.end(), data);
    size = bytes.size();
    // An empty file holds no bytes to clear, and may have no buffer at all.
    if (!bytes.empty())
        explicit_bzero(bytes.data(), bytes.size());
    return data;
}

// The common way out for unusable input. It takes over the buffer, wipes it and keeps it with the
// other kept buffers instead of freeing it, so the caller must not use or delete it afterwards.
// The result is always false, so callers can return it directly.
bool PGME_UNIFIED_ALGORITHM::reject_input(const FIO_PATH& path, unsigned char* buffer, std::size_t size, bool post)
{
    if (buffer)
    {
        explicit_bzero(buffer, size);
        m_kept_buffers.emplace_back(buffer);
    }
    if (post)
        pgme_unified::post_corrupted_file(path);
    return false;
}

// The index counts from 0 and the message from 1: index 0 is reported as device 1. Always returns
// false, for direct use in a return statement.
bool PGME_UNIFIED_ALGORITHM::fail_missing_data(PGMALGO_ENGINE_TYPE type, unsigned device_index)
{
    pgme_post_message(pgme_msg::EPGME_OPERATION_FAILED_FOR_DEVICE, PGMALGO_STRING::get_engine_type_name(type), device_index + 1);
    return false;
}

bool PGME_UNIFIED_ALGORITHM::write_output_file(const FIO_PATH& path, const unsigned char* bytes, std::size_t n)
{
    std::string reason;
    // Null or empty data are treated as a write error without creating a file; the reason text is
    // then still empty when the error is posted.
    if (bytes && n > 0 && PGMIO_F2P::create_output_file(path.fullpath(), bytes, n, &reason))
        return true;
    pgmio_post_write_error(path.fullpath(), reason);
    return false;
}
