/*
 * Carries out mailbox commands on one shared SIM_SDM_STATE, each handler taking the argument words
 * and answering with ok and its data words or with fail and an error code. Configuration runs over
 * several commands: reconfig sets the expected size, reconfig_data collects bytes, and the chunk
 * that completes the count finishes a full or a partial stream. The handlers check their arguments
 * before they change the state, so a refused command mostly leaves it as it was.
 */
#include "platform/sim/sdm/sim_sdm_commands.h"

#include "platform/sim/sim_tap.h"

namespace sim_sdm_commands {

namespace {

// A byte payload at args[at]: its byte count, then the bytes in words. False when the words run short.
bool take_bytes(const SIM_SDM_ARGS& args, size_t at, std::vector<uint8_t>& out)
{
    // At index 1, a payload of 5 bytes needs four argument words: the one before it, the count and
    // two of data. Surplus words are ignored, and out is untouched when the answer is false.
    if (args.size() <= at)
        return false;
    const size_t n_bytes = args[at];
    const size_t n_words = args.size() - at - 1;
    if ((n_bytes + 3) / 4 > n_words)
        return false;
    out = sim_mbox::unpack_bytes(args.data() + at + 1, n_words, n_bytes);
    return true;
}

uint32_t word_at(const std::vector<uint8_t>& bytes, size_t at)
{
    // Bytes past the end count as zero, so a short vector is no error here.
    uint32_t w = 0;
    for (size_t i = 0; i < 4 && at + i < bytes.size(); ++i)
        w |= uint32_t(bytes[at + i]) << (8 * i);
    return w;
}

// The options word at index `word` of a design stream that carries it; 0 otherwise.
uint32_t design_option(const std::vector<uint8_t>& design, size_t word)
{
    // Word 5 needs a design of at least 24 bytes; one of 20 bytes yields 0 for it, even with the
    // magic in place.
    const bool has_options = design.size() >= 16 && word_at(design, 0) == SIM_SDM_DESIGN_MAGIC;
    return has_options && design.size() >= 4 * (word + 1) ? word_at(design, 4 * word) : 0;
}

// Ends the configuration in error at the stream's byte `location`, with the details word.
void fail_configuration(SIM_SDM_STATE& s, uint32_t location, uint32_t details)
{
    s.config_state = SIM_SDM_CONFIG_STATE::FAILED;
    s.error_location = location;
    s.error_details = details;
    // A TAP that an earlier design added goes away with the failure.
    s.extra_tap = {};
}

// The stream is recorded and counted before it is judged, so a configuration that ends in error
// also raises the counter and replaces the old design and its regions.
void finish_configuration(SIM_SDM_STATE& s)
{
    s.configured_design = s.received;
    ++s.configurations;
    s.design_id = design_option(s.received, 4);
    s.design_regions = design_option(s.received, 5);
    s.regions.clear();
    const uint32_t flags = design_option(s.received, 1);
    if (flags & SIM_SDM_DESIGN_CORRUPT)
        return fail_configuration(s, 0x00000010, 0x80000001);
    const bool adds_tap = (flags & SIM_SDM_DESIGN_ADDS_TAP) != 0;
    constexpr size_t TAP_IR_AT = 12;
    // Set flags imply a stream of 16 bytes or more with the magic, so the words at bytes 8 and 12
    // are there. A length of 0 passes the check below.
    const uint32_t tap_ir = adds_tap ? word_at(s.received, TAP_IR_AT) : 0;
    // A TAP the design cannot have: refused before any of it is built.
    if (tap_ir > SIM_TAP_IR_MOST || (tap_ir != 0 && tap_ir < SIM_TAP_IR_LEAST))
        return fail_configuration(s, TAP_IR_AT, tap_ir);
    s.config_state = SIM_SDM_CONFIG_STATE::CONFIGURED;
    s.error_location = 0;
    s.error_details = 0;
    s.extra_tap.present = adds_tap;
    s.extra_tap.idcode = adds_tap ? word_at(s.received, 8) : 0;
    s.extra_tap.ir_length = tap_ir;
}

// A partial stream goes into its region of the running design, which runs on whatever happens.
SIM_SDM_REPLY finish_partial_reconfiguration(SIM_SDM_STATE& s)
{
    // Cleared before the checks, so a refused stream also ends the transfer and a new RECONFIG is
    // needed.
    s.receiving_partial = false;
    const std::vector<uint8_t>& stream = s.received;
    if (stream.size() < SIM_SDM_PARTIAL_HEADER_BYTES || word_at(stream, 0) != SIM_SDM_PARTIAL_MAGIC ||
        word_at(stream, 4) != s.design_id)
        return fail(sim_mbox::PR_INCOMPATIBLE);
    const uint32_t region = word_at(stream, 8);
    // A design with 2 regions takes numbers 0 and 1. One without an options header has ID 0 and no
    // regions, so it is refused here at the latest.
    if (region >= s.design_regions)
        return fail(sim_mbox::PR_NO_REGION);
    // The header is stripped, and whatever the region held before is replaced.
    s.regions[region].assign(stream.begin() + SIM_SDM_PARTIAL_HEADER_BYTES, stream.end());
    return ok();
}

} // namespace

SIM_SDM_REPLY noop(SIM_SDM_STATE&, const SIM_SDM_ARGS&) { return ok(); }

// With the design running and no failure both pins and soft are 7. A failed configuration pulls
// bit 0 of pins to 0.
SIM_SDM_REPLY config_status(SIM_SDM_STATE& s, const SIM_SDM_ARGS&)
{
    const bool failed = s.config_state == SIM_SDM_CONFIG_STATE::FAILED;
    const uint32_t done = s.conf_done() ? 1 : 0;
    const uint32_t pins = (failed ? 0u : 1u) | (done << 1) | (done << 2); // nSTATUS, CONF_DONE, INIT_DONE
    const uint32_t soft = done | (done << 1) | (done << 2);                 // user mode, CONF_DONE, INIT_DONE
    return ok({static_cast<uint32_t>(s.config_state), s.firmware_version, pins, soft, s.error_location,
               s.error_details});
}

// Needs two argument words, the size with its low half first: 0x10 and 1 mean 0x100000010 bytes. A
// refusal comes before any change, so a transfer already under way can go on.
SIM_SDM_REPLY reconfig(SIM_SDM_STATE& s, const SIM_SDM_ARGS& args)
{
    const uint64_t total = args[0] | (uint64_t(args[1]) << 32);
    const bool partial = args.size() > 2 && (args[2] & sim_mbox::RECONFIG_PARTIAL);
    if (total == 0 || total > sim_sdm_design_most())
        return fail(sim_mbox::INVALID_PARAM);
    if (partial && !s.conf_done())
        return fail(sim_mbox::NO_BASE_DESIGN);
    s.expected_bytes = total;
    s.received.clear();
    // The running design stays configured while a partial stream comes in.
    s.receiving_partial = partial;
    if (!partial)
        s.config_state = SIM_SDM_CONFIG_STATE::RECEIVING;
    return ok();
}

// A chunk that would overshoot the announced size is refused whole, and the bytes received so far
// stay. When the last byte of a full stream arrives the reply is ok even if the design turns out
// bad; CONFIG_STATUS tells the outcome. A partial stream's errors come back in this reply.
SIM_SDM_REPLY reconfig_data(SIM_SDM_STATE& s, const SIM_SDM_ARGS& args)
{
    if (s.config_state != SIM_SDM_CONFIG_STATE::RECEIVING && !s.receiving_partial)
        return fail(sim_mbox::NOT_ALLOWED);
    std::vector<uint8_t> bytes;
    if (!take_bytes(args, 0, bytes))
        return fail(sim_mbox::INVALID_LENGTH);
    if (s.received.size() + bytes.size() > s.expected_bytes)
        return fail(sim_mbox::INVALID_PARAM);
    s.received.insert(s.received.end(), bytes.begin(), bytes.end());
    if (s.received.size() != s.expected_bytes)
        return ok();
    if (s.receiving_partial)
        return finish_partial_reconfiguration(s);
    finish_configuration(s);
    return ok();
}

SIM_SDM_REPLY get_idcode(SIM_SDM_STATE& s, const SIM_SDM_ARGS&) { return ok({s.idcode}); }
SIM_SDM_REPLY get_chipid(SIM_SDM_STATE& s, const SIM_SDM_ARGS&) { return ok({s.chip_id[0], s.chip_id[1]}); }
SIM_SDM_REPLY get_usercode(SIM_SDM_STATE& s, const SIM_SDM_ARGS&) { return ok({s.usercode}); }
SIM_SDM_REPLY get_boot_status(SIM_SDM_STATE& s, const SIM_SDM_ARGS&) { return ok(s.boot_status); }

// No argument and an argument of 0 both mean a cold reset.
SIM_SDM_REPLY reboot_hps(SIM_SDM_STATE& s, const SIM_SDM_ARGS& args)
{
    if (args.size() > 1 || (args.size() == 1 && args[0] > 1))
        return fail(sim_mbox::INVALID_PARAM);
    const bool warm = args.size() == 1 && args[0] == 1;
    ++(warm ? s.hps.warm_resets : s.hps.cold_resets);
    s.hps.last_reset_warm = warm;
    return ok();
}

SIM_SDM_REPLY rsu_status(SIM_SDM_STATE& s, const SIM_SDM_ARGS&)
{
    const SIM_SDM_RSU_STATE& r = s.rsu;
    // The 64-bit addresses travel as two words, low half first.
    return ok({uint32_t(r.current_image), uint32_t(r.current_image >> 32), uint32_t(r.failing_image),
               uint32_t(r.failing_image >> 32), r.state, r.version, r.error_location, r.error_details,
               r.retry_counter});
}

// The address must lie below the flash size. An accepted one becomes the current image at once and
// is added to the list of updates.
SIM_SDM_REPLY rsu_update(SIM_SDM_STATE& s, const SIM_SDM_ARGS& args)
{
    const uint64_t address = args[0] | (uint64_t(args[1]) << 32);
    // The image to load next is in the boot flash (chip select 0): an address past it names none.
    const SIM_SDM_QSPI_FLASH* boot_flash = s.qspi[0].get();
    if (!boot_flash)
        return fail(sim_mbox::QSPI_NO_FLASH);
    if (address >= boot_flash->size())
        return fail(sim_mbox::OUT_OF_RANGE);
    s.rsu.updates.push_back(address);
    s.rsu.current_image = address;
    return ok();
}

// The two bits work independently: 3 does both, and a word with neither set changes nothing and
// still gets ok.
SIM_SDM_REPLY hps_stage_notify(SIM_SDM_STATE& s, const SIM_SDM_ARGS& args)
{
    if (args[0] & 0x1) {
        s.rsu.retry_counter = 0;
        ++s.rsu.retry_counter_resets;
    }
    if (args[0] & 0x2) {
        s.rsu.failing_image = 0;
        s.rsu.error_location = 0;
        s.rsu.error_details = 0;
        ++s.rsu.log_clears;
    }
    return ok();
}

SIM_SDM_REPLY trace_set_level(SIM_SDM_STATE& s, const SIM_SDM_ARGS& args)
{
    if (args[0] > 3)
        return fail(sim_mbox::INVALID_PARAM);
    s.trace_level = args[0];
    return ok();
}

SIM_SDM_REPLY trace_read(SIM_SDM_STATE& s, const SIM_SDM_ARGS&)
{
    // The oldest words go first and leave the buffer as they are read; what exceeds one reply
    // waits for the next read.
    const size_t n = std::min<size_t>(s.trace_buffer.size(), SIM_SDM_STATE::TRACE_BUFFER_WORDS);
    std::vector<uint32_t> words(s.trace_buffer.begin(), s.trace_buffer.begin() + static_cast<std::ptrdiff_t>(n));
    s.trace_buffer.erase(s.trace_buffer.begin(), s.trace_buffer.begin() + static_cast<std::ptrdiff_t>(n));
    return ok(std::move(words));
}

SIM_SDM_REPLY pmf_diag_status(SIM_SDM_STATE& s, const SIM_SDM_ARGS&)
{
    return ok(sim_mbox::pack_bytes(std::vector<uint8_t>(s.pmf_diag_status.begin(), s.pmf_diag_status.end())));
}

SIM_SDM_REPLY fuse_read(SIM_SDM_STATE& s, const SIM_SDM_ARGS& args)
{
    const auto bank = s.fuse_banks.find(args[0]);
    if (bank == s.fuse_banks.end())
        return fail(sim_mbox::INVALID_PARAM);
    return ok(bank->second);
}

// The first word names the bank and the rest go to its words from 0 up. The length is checked
// ahead of the loop, so a write that is too long changes no fuse.
SIM_SDM_REPLY fuse_write(SIM_SDM_STATE& s, const SIM_SDM_ARGS& args)
{
    const auto bank = s.fuse_banks.find(args[0]);
    if (bank == s.fuse_banks.end() || args.size() - 1 > bank->second.size())
        return fail(sim_mbox::INVALID_PARAM);
    // Fuses can be set but not cleared: 0x2 written over 0x5 gives 0x7.
    for (size_t i = 1; i < args.size(); ++i)
        bank->second[i - 1] |= args[i];
    return ok();
}

// Bit 0 of the first word picks the volatile key, which a later one replaces. Other keys pile up
// to SIM_SDM_PROGRAMMED_MOST, and one more is refused before a fuse is blown.
SIM_SDM_REPLY key_program(SIM_SDM_STATE& s, const SIM_SDM_ARGS& args)
{
    std::vector<uint8_t> key;
    if (!take_bytes(args, 1, key) || key.empty())
        return fail(sim_mbox::INVALID_LENGTH);
    if (args[0] & 0x1) {
        s.volatile_key = std::move(key);
    } else {
        if (s.programmed_keys.size() == SIM_SDM_PROGRAMMED_MOST)
            return fail(sim_mbox::NOT_ALLOWED);
        // Has to come before the push_back, which moves the key's bytes away.
        blow_owner_fuses(s, key);
        s.programmed_keys.push_back(std::move(key));
    }
    return ok();
}

// Unlike a key, the entropy may be empty: a byte count of 0 is accepted and clears the earlier
// one.
SIM_SDM_REPLY volatile_options(SIM_SDM_STATE& s, const SIM_SDM_ARGS& args)
{
    std::vector<uint8_t> entropy;
    if (!take_bytes(args, 1, entropy))
        return fail(sim_mbox::INVALID_LENGTH);
    s.volatile_program = (args[0] & 0x1) != 0;
    s.user_entropy = std::move(entropy);
    return ok();
}

SIM_SDM_REPLY puf_write(SIM_SDM_STATE& s, const SIM_SDM_ARGS& args)
{
    // take_bytes writes its output on success alone, so a malformed payload leaves the earlier
    // data in place.
    return take_bytes(args, 0, s.puf_data) ? ok() : fail(sim_mbox::INVALID_LENGTH);
}

SIM_SDM_REPLY puf_read(SIM_SDM_STATE& s, const SIM_SDM_ARGS&) { return ok(sim_mbox::pack_bytes(s.puf_data)); }

SIM_SDM_REPLY wrapped_key_write(SIM_SDM_STATE& s, const SIM_SDM_ARGS& args)
{
    return take_bytes(args, 0, s.wrapped_key) ? ok() : fail(sim_mbox::INVALID_LENGTH);
}

SIM_SDM_REPLY wrapped_key_read(SIM_SDM_STATE& s, const SIM_SDM_ARGS&)
{
    return ok(sim_mbox::pack_bytes(s.wrapped_key));
}

// The first argument word is the lookup key, and the certificate goes back behind its byte count,
// which tells the reader where the zero padding starts.
SIM_SDM_REPLY get_attestation_cert(SIM_SDM_STATE& s, const SIM_SDM_ARGS& args)
{
    const auto cert = s.certificates.find(args[0]);
    if (cert == s.certificates.end())
        return fail(sim_mbox::NOT_FOUND);
    return ok(sim_mbox::pack_bytes(cert->second));
}

} // namespace sim_sdm_commands
