/*
 * Runs the security services of a device element as mailbox commands, choosing the service by the
 * engine type the algorithm was created with. In most services the input flag sends the element's
 * data and the read-back flag then fetches data into the same element, in that order, and a failed
 * write skips the read. Data that would burn fuses is first compared with the fuses the device
 * already holds, because a blown fuse cannot be cleared. Each helper returns false to end the run.
 */
#include "platform/proglib/algo/pgmalgo_algorithms.h"

#include "platform/proglib/algo/pgmalgo_messages.h"
#include "platform/proglib/algo/pgmalgo_sdm_protocol.h"
#include "platform/proglib/bitstream/pgmio_compact_cert_writer.h"
#include "platform/proglib/proglib_common.h"

#include <cstdio>

namespace {

// These numbers serve twice in read_identity: as the first word inside the packet's bytes and as
// the type stored beside them.
constexpr uint32_t PACKET_CHIP_ID = 11;
constexpr uint32_t PACKET_SECURITY_CHALLENGE = 12;
// A non-volatile key blows the owner root key hash: its first bytes, from row 0 of this bank on.
constexpr uint32_t OWNER_BANK = 1;

// The 32-bit row of little-endian bytes at row (the missing bytes of a last partial row are 0).
uint32_t row_of(const uint8_t* bytes, size_t n, size_t row)
{
    // With the six bytes 01 02 03 04 05 06, row 1 is 0x00000605. A row wholly past the end is 0,
    // and the bound on n keeps the loop from reading there.
    uint32_t value = 0;
    for (size_t i = 0; i < 4 && row * 4 + i < n; ++i)
        value |= uint32_t(bytes[row * 4 + i]) << (8 * i);
    return value;
}

std::string hex8(uint32_t value)
{
    // Eight digits and the terminating null.
    char text[9];
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

std::vector<uint8_t> bytes_of(const std::vector<uint32_t>& words, size_t from = 0)
{
    // The test on from keeps the subtraction from wrapping and gives an empty result for an empty
    // answer. The result is a multiple of four bytes long; answers that begin with a byte count
    // are unpacked by that count instead.
    return from < words.size() ? sdm_mbox::unpack_bytes(words.data() + from, words.size() - from,
                                                        (words.size() - from) * 4)
                               : std::vector<uint8_t>();
}

// Keys, fuses, PUF data, wrapped keys, certificates, attestation and device information: the
// security services of the SDM, one mailbox exchange or a few per run.
class PGMALGO_SECURITY_ALGORITHM : public PGMALGO_ON_ELEMENT<PGMALGO> {
public:
    using PGMALGO_ON_ELEMENT::PGMALGO_ON_ELEMENT;

protected:
    // Without either flag, the services that test them send nothing and succeed. Attestation, the
    // volatile options and the default case do not look at the flags.
    bool run(PGMALGO_ELEMENT& e) override
    {
        const uint32_t flags = e.get_flags();
        const bool input = (flags & PGMALGO_FLAG_INPUT) != 0;
        const bool read_back = (flags & PGMALGO_FLAG_READ_BACK) != 0;
        switch (get_create_args().engine_type) {
        case PGMALGO_ENGINE_AKF_VOLATILE:
        case PGMALGO_ENGINE_AKF:
            // Both key engines share program_key and differ only in the volatile argument. Their
            // read-back fetches the fuse banks, not the key.
            return (!input || program_key(e, get_create_args().engine_type == PGMALGO_ENGINE_AKF_VOLATILE)) &&
                   (!read_back || read_fuses(e));
        case PGMALGO_ENGINE_FUSE_VOLATILE:
        case PGMALGO_ENGINE_FUSE:
            return (!input || write_fuses(e)) && (!read_back || read_fuses(e));
        case PGMALGO_ENGINE_CCERT:
        case PGMALGO_ENGINE_CCERT_FIPS:
            // These engines take the certificate from the element's key data and its volatile
            // setting; PGMALGO_ENGINE_CERT below takes the element's main data and is
            // non-volatile. Both read back the device's identity rather than the certificate.
            return (!input || program_certificate(e.get_key_bv(), e.get_key_bv_size(), e.get_volatile_program())) &&
                   (!read_back || read_identity(e));
        case PGMALGO_ENGINE_PUF: return (!input || write_puf(e)) && (!read_back || read_puf(e));
        case PGMALGO_ENGINE_WKEY:
            return (!input || write_bytes(sdm_mbox::WRAPPED_KEY_WRITE, e.get_puf_info().get_bv(), e.get_puf_info().get_bv_size(), "wrapped key")) &&
                   (!read_back || read_into_puf_info(e, sdm_mbox::WRAPPED_KEY_READ, "wrapped key"));
        case PGMALGO_ENGINE_ATTESTATION: return attestation(e);
        case PGMALGO_ENGINE_VOLATILE_PROGRAM: {
            // The flag word goes first, then the entropy's byte count and bytes. Empty entropy
            // still sends its count word, 0, so the command has two argument words.
            std::vector<uint32_t> args{e.get_volatile_program() ? 1u : 0u};
            const std::string& entropy = e.get_user_entropy();
            const std::vector<uint32_t> bytes = sdm_mbox::pack_bytes(std::vector<uint8_t>(entropy.begin(), entropy.end()));
            args.insert(args.end(), bytes.begin(), bytes.end());
            return mailbox(sdm_mbox::VOLATILE_OPTIONS, args);
        }
        case PGMALGO_ENGINE_CERT:
            return (!input || program_certificate(e.get_bv(), e.get_bv_size(), false)) && (!read_back || read_identity(e));
        case PGMALGO_ENGINE_DEVICE_INFO: return !read_back || read_identity(e);
        default: return mailbox(sdm_mbox::NOOP, {}); // operations without data
        }
    }

private:
    bool write_bytes(uint32_t code, const uint8_t* data, uint64_t n, const char* what)
    {
        // Absent data is reported here and no command is sent; the text in what tells the user
        // which data is missing.
        if (!data || n == 0) {
            report_failure(pgmalgo_new_error_n(pgmalgo_msg::MISSING_DATA, {device_index() + 1}, what));
            return false;
        }
        return mailbox(code, sdm_mbox::pack_bytes(std::vector<uint8_t>(data, data + n)));
    }

    bool program_key(PGMALGO_ELEMENT& e, bool is_volatile)
    {
        // This test must stay ahead of the fuse comparison and of the vector built from the
        // pointer range, as both read the key bytes.
        if (!e.get_key_bv() || e.get_key_bv_size() == 0) {
            report_failure(pgmalgo_new_error_n(pgmalgo_msg::MISSING_DATA, {device_index() + 1}, "key"));
            return false;
        }
        // Only a non-volatile key burns fuses, so only that one is compared with the owner bank,
        // and this has to happen before KEY_PROGRAM is sent.
        if (!is_volatile && !key_fits_owner_fuses(e))
            return false;
        // Word 0 is the volatile bit, followed by the packed key. A non-volatile key of 48 bytes
        // gives 0, 48 and 12 data words, 14 in all.
        std::vector<uint32_t> args{is_volatile ? 1u : 0u};
        const std::vector<uint32_t> key =
            sdm_mbox::pack_bytes(std::vector<uint8_t>(e.get_key_bv(), e.get_key_bv() + e.get_key_bv_size()));
        args.insert(args.end(), key.begin(), key.end());
        return mailbox(sdm_mbox::KEY_PROGRAM, args);
    }

    bool program_certificate(const uint8_t* data, uint64_t n, bool is_volatile)
    {
        if (!data || n == 0) {
            report_failure(pgmalgo_new_error_n(pgmalgo_msg::MISSING_DATA, {device_index() + 1}, "certificate"));
            return false;
        }
        // Same layout as a key: the volatile bit, the byte count, then the bytes.
        std::vector<uint32_t> args{is_volatile ? 1u : 0u};
        const std::vector<uint32_t> bytes = sdm_mbox::pack_bytes(std::vector<uint8_t>(data, data + n));
        args.insert(args.end(), bytes.begin(), bytes.end());
        return mailbox(sdm_mbox::CERTIFICATE_PROGRAM, args);
    }

    // The device takes the PUF data without the file's header.
    bool write_puf(PGMALGO_ELEMENT& e)
    {
        const PGMALGO_PUF_INFO& puf = e.get_puf_info();
        // Rejected content goes to write_bytes as null data, which reports it as missing "PUF"
        // data and returns false without a command.
        if (!PGMALGO_PUF_INFO::check_puf_content(puf.get_bv(), puf.get_bv_size()))
            return write_bytes(sdm_mbox::PUF_WRITE, nullptr, 0, "PUF");
        // The header is skipped in both the pointer and the length. The subtraction relies on the
        // check above having accepted the content.
        return write_bytes(sdm_mbox::PUF_WRITE, puf.get_bv() + PGMALGO_PUF_INFO::PUF_HEADER_SIZE,
                           puf.get_bv_size() - PGMALGO_PUF_INFO::PUF_HEADER_SIZE, "PUF");
    }

    // The PUF data as the device gives it; a copy kept in flash is kept as a whole PUF file, so an
    // examine from flash reads the file's bytes.
    bool read_puf(PGMALGO_ELEMENT& e)
    {
        // This stores the device's bare bytes as the read-back, which the steps below may then
        // wrap.
        if (!read_into_puf_info(e, sdm_mbox::PUF_READ, "PUF"))
            return false;
        PGMALGO_PUF_INFO& puf = e.get_puf_info();
        if (!puf.get_exam_from_flash() || puf.get_readback_bv_size() == 0)
            return true;
        // The file is built from the current read-back before set_readback replaces it, so the old
        // bytes are still there while they are read.
        puf.set_readback(
            PGMIO_COMPACT_CERT_WRITER::puf_file_bytes(puf.get_readback_bv(), puf.get_readback_bv_size(), false));
        return true;
    }

    // Whether every row in rows_to_check takes the wanted value without a blown fuse to clear; the
    // first that does not is named.
    bool rows_can_take(uint32_t bank, const std::vector<uint32_t>& rows_to_check,
                       const std::vector<uint32_t>& wanted, const char* what)
    {
        // The bank is read once and all rows are compared against that one answer. The two vectors
        // run in parallel: wanted[k] belongs to row rows_to_check[k], so wanted must be at least
        // as long.
        std::vector<uint32_t> held;
        if (!mailbox(sdm_mbox::FUSE_READ, {bank}, &held))
            return false;
        for (size_t k = 0; k < rows_to_check.size(); ++k) {
            const uint32_t row = rows_to_check[k];
            // A row the device's answer does not reach counts as unblown and therefore fits.
            const uint32_t now = row < held.size() ? held[row] : 0;
            // Finds bits that are blown now but not wanted. Holding 0x4 and wanting 0x5 gives 0,
            // which fits, as one more fuse is blown; holding 0x5 and wanting 0x4 leaves 0x1, which
            // fails.
            if ((now & ~wanted[k]) == 0)
                continue;
            report_failure(pgmalgo_new_error_for_device(
                pgmalgo_msg::FUSE_CANNOT_CLEAR, device_index() + 1,
                {device_name(), std::to_string(bank), std::to_string(row), hex8(now), what, hex8(wanted[k])}));
            return false;
        }
        return true;
    }

    bool key_fits_owner_fuses(PGMALGO_ELEMENT& e)
    {
        // The count is tested before the bank is fetched. An element that does not describe the
        // owner bank skips the comparison, and the key counts as fitting.
        const PGMALGO_FUSE_BANK_INFO* owner =
            OWNER_BANK < e.get_fuse_bank_count() ? e.get_fuse_bank_info(OWNER_BANK) : nullptr;
        if (!owner)
            return true;
        const size_t n = size_t(e.get_key_bv_size());
        std::vector<uint32_t> rows;
        std::vector<uint32_t> wanted;
        // Stops at the end of the bank or of the key, whichever comes first. A 48-byte key covers
        // rows 0 to 11 if the bank has that many; rows beyond the key are not compared.
        for (uint32_t row = 0; row < owner->get_rows() && size_t(row) * 4 < n; ++row) {
            rows.push_back(row);
            wanted.push_back(row_of(e.get_key_bv(), n, row));
        }
        return rows_can_take(OWNER_BANK, rows, wanted, "key file");
    }

    // Rows the fuse file does not list are left as they are: only the listed ones are compared.
    bool fuse_file_fits(PGMALGO_ELEMENT& e)
    {
        for (unsigned i = 0; i < e.get_fuse_bank_count(); ++i) {
            const PGMALGO_FUSE_BANK_INFO& bank = *e.get_fuse_bank_info(i);
            const std::vector<uint8_t>& content = bank.get_content();
            std::vector<uint32_t> rows;
            std::vector<uint32_t> wanted;
            for (uint32_t row = 0; row < bank.get_rows(); ++row)
                if (bank.row_listed(row)) {
                    // Row numbers are collected beside their values because listed rows need not
                    // be adjacent: rows 2 and 7 end up at positions 0 and 1.
                    rows.push_back(row);
                    wanted.push_back(row_of(content.data(), content.size(), row));
                }
            // A bank without listed rows costs no FUSE_READ. The first bank that does not fit ends
            // the check.
            if (!rows.empty() && !rows_can_take(i, rows, wanted, "fuse file"))
                return false;
        }
        return true;
    }

    bool write_fuses(PGMALGO_ELEMENT& e)
    {
        // All banks are compared before the first one is written. Checking each bank just before
        // its own write could find a conflict in a later bank when earlier ones were already blown
        // for good.
        if (!fuse_file_fits(e))
            return false;
        for (unsigned i = 0; i < e.get_fuse_bank_count(); ++i) {
            const std::vector<uint8_t>& content = e.get_fuse_bank_info(i)->get_content();
            // The bank number leads, then the content as words from row 0 on. Each bank is a
            // command of its own, so a failure leaves the banks before it written.
            std::vector<uint32_t> args{i};
            for (size_t at = 0; at + 4 <= content.size(); at += 4)
                args.push_back(DER_URARIV::get_dword(content.data() + at));
            if (!mailbox(sdm_mbox::FUSE_WRITE, args))
                return false;
        }
        return true;
    }

    bool read_fuses(PGMALGO_ELEMENT& e)
    {
        for (unsigned i = 0; i < e.get_fuse_bank_count(); ++i) {
            std::vector<uint32_t> words;
            if (!mailbox(sdm_mbox::FUSE_READ, {i}, &words))
                return false;
            // The device's words replace the bank's content in the element, so after a run that
            // also writes, the element holds what was read and no longer what was sent. If a later
            // bank fails, the earlier ones keep their new content.
            e.get_fuse_bank_info(i)->set_content(bytes_of(words));
        }
        return true;
    }

    // A device that holds none answers with no bytes: the read-back fails, saying so.
    bool read_into_puf_info(PGMALGO_ELEMENT& e, uint32_t code, const char* what)
    {
        std::vector<uint32_t> words;
        if (!mailbox(code, {}, &words))
            return false;
        // The first word is the byte count and the data follows it. An empty answer is handled
        // apart because it has no count word to read, and unpack_bytes cuts a count larger than
        // the words received.
        std::vector<uint8_t> bytes =
            words.empty() ? std::vector<uint8_t>() : sdm_mbox::unpack_bytes(words.data() + 1, words.size() - 1, words[0]);
        if (bytes.empty()) {
            report_failure(pgmalgo_new_error_for_device(pgmalgo_msg::NO_DATA_RETURNED, device_index() + 1,
                                                        {device_name(), what}));
            return false;
        }
        e.get_puf_info().set_readback(std::move(bytes));
        return true;
    }

    // Chip ID and security challenge as trace-log packets: a four-byte packet header, then the data.
    bool read_identity(PGMALGO_ELEMENT& e)
    {
        std::vector<uint32_t> chip_id;
        std::vector<uint32_t> idcode;
        // Both answers are fetched before a packet is added, so a failed exchange leaves the
        // element's trace log unchanged.
        if (!mailbox(sdm_mbox::GET_CHIPID, {}, &chip_id) || !mailbox(sdm_mbox::GET_IDCODE, {}, &idcode))
            return false;
        // The type number as a word becomes the four header bytes 0B 00 00 00. With a chip ID of
        // two words the packet is 12 bytes long. Packets are appended, so earlier ones stay in the
        // log.
        std::vector<uint32_t> chip_packet{PACKET_CHIP_ID};
        chip_packet.insert(chip_packet.end(), chip_id.begin(), chip_id.end());
        std::vector<uint32_t> challenge_packet{PACKET_SECURITY_CHALLENGE};
        challenge_packet.insert(challenge_packet.end(), idcode.begin(), idcode.end());
        e.get_trace_log_packets().push_back({PACKET_CHIP_ID, bytes_of(chip_packet)});
        e.get_trace_log_packets().push_back({PACKET_SECURITY_CHALLENGE, bytes_of(challenge_packet)});
        return true;
    }

    bool attestation(PGMALGO_ELEMENT& e)
    {
        PGMALGO_ATTESTATION_INFO& info = e.get_attestation_info();
        // Flow 2 only builds a URL from the chip ID; other flows fetch the listed certificates.
        if (info.get_attestation_flow() == 2) {
            std::vector<uint32_t> chip_id;
            // Two words are indexed below, so a shorter answer ends the run as a failure.
            if (!mailbox(sdm_mbox::GET_CHIPID, {}, &chip_id) || chip_id.size() < 2)
                return false;
            char url[96];
            // The chip ID arrives low word first and is printed high word first: low 0x89ABCDEF
            // and high 0x01234567 give "vpcs/device/0123456789ABCDEF". That is 28 characters, well
            // within the buffer, and the zero padding keeps the length fixed.
            std::snprintf(url, sizeof url, "vpcs/device/%08X%08X", chip_id[1], chip_id[0]);
            info.add_vpcs_url(url);
            return true;
        }
        for (uint32_t type : info.get_attestation_certs()) {
            std::vector<uint32_t> words;
            uint32_t error = 0;
            // A certificate type the device does not have (NOT_FOUND) is passed over and the next
            // one is tried. Other errors end the run as a failure, and certificates stored before
            // that remain in info. As in the PUF answers, the first word is the byte count.
            if (mailbox_quiet(sdm_mbox::GET_ATTESTATION_CERT, {type}, &words, &error) && !words.empty())
                info.set_cert_data(type, sdm_mbox::unpack_bytes(words.data() + 1, words.size() - 1, words[0]));
            else if (error != sdm_mbox::NOT_FOUND)
                return false;
        }
        return true;
    }
};

} // namespace

// The object is allocated with new and handed over as a plain pointer, so deleting it falls to
// whoever receives it.
PGMALGO* pgmalgo_new_security_algorithm(const PGMALGO_CREATE_ARGS& args) { return new PGMALGO_SECURITY_ALGORITHM(args); }
