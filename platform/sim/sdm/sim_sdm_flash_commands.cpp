/*
 * Answers the mailbox's storage commands for QSPI flash, SD/MMC card and internal flash. QSPI
 * commands work within a session: open comes first, and most then go through on_selected_flash to
 * the flash on the current chip select. Word reads and writes share two templates that check the
 * count and the bounds before a callback touches the memory, so a refused command changes nothing.
 * Handlers index their arguments without checking how many there are, relying on the minimum in
 * the mailbox's command table.
 */
#include "platform/sim/sdm/sim_sdm_commands.h"

#include <algorithm>

namespace sim_sdm_commands {

namespace {

// Keeps a read's reply below the 0x7FF data words the mailbox can announce in a response header.
constexpr uint32_t MAX_WORDS_PER_READ = 1024;

// Runs a command on the flash of the selected chip select, or answers what keeps it from the flash.
template <typename WORK>
SIM_SDM_REPLY on_selected_flash(SIM_SDM_STATE& s, WORK work)
{
    // The session is checked before the flash, so a closed session answers QSPI_NOT_OPEN even if
    // the chip select is empty. The index is used unchecked here, as qspi_set_cs refuses one out
    // of range.
    if (!s.qspi_open)
        return fail(sim_mbox::QSPI_NOT_OPEN);
    SIM_SDM_QSPI_FLASH* flash = s.qspi[s.qspi_chip_select].get();
    return flash ? work(*flash) : fail(sim_mbox::QSPI_NO_FLASH);
}

// The data of a write: the words after the address and the word count, as bytes. False when there
// are not as many words as the count says.
bool write_data(const SIM_SDM_ARGS& args, std::vector<uint8_t>& bytes)
{
    const uint64_t n_words = args[1];
    // Needs at least two arguments, or the unsigned subtraction would wrap. Address, count 2 and
    // two data words make 4 arguments, so 4 - 2 matches and 8 bytes come out; a surplus word is
    // refused like a missing one.
    if (args.size() - 2 != n_words)
        return false;
    bytes = sim_mbox::unpack_bytes(args.data() + 2, n_words, n_words * 4);
    return true;
}

std::vector<uint32_t> bytes_to_words(const std::vector<uint8_t>& bytes)
{
    std::vector<uint32_t> words = sim_mbox::pack_bytes(bytes);
    // The first word pack_bytes yields is not part of the data and is left out of the reply.
    words.erase(words.begin());
    return words;
}

// Compares without adding address and n, so the sum cannot wrap. A range may end exactly at size.
bool in_range(uint64_t size, uint64_t address, uint64_t n) { return address <= size && n <= size - address; }

// A read of args[1] words from byte args[0] of a memory of size bytes; read(address, out, n) fetches
// them.
template <typename READ>
SIM_SDM_REPLY read_words_with(uint64_t size, const SIM_SDM_ARGS& args, READ read)
{
    const uint64_t address = args[0];
    const uint64_t n_words = args[1];
    // The count is limited before the buffer is allocated, so a command can ask for 4096 bytes at
    // most. The 64-bit count also keeps the multiplication by 4 from overflowing.
    if (n_words > MAX_WORDS_PER_READ)
        return fail(sim_mbox::INVALID_PARAM);
    if (!in_range(size, address, n_words * 4))
        return fail(sim_mbox::OUT_OF_RANGE);
    std::vector<uint8_t> bytes(n_words * 4);
    read(address, bytes.data(), bytes.size());
    return ok(bytes_to_words(bytes));
}

// A write of the words after args[1] from byte args[0] of a memory of size bytes; write(address,
// bytes) stores them.
template <typename WRITE>
SIM_SDM_REPLY write_words_with(uint64_t size, const SIM_SDM_ARGS& args, WRITE write)
{
    const uint64_t address = args[0];
    std::vector<uint8_t> bytes;
    // The count is checked before the bounds, so a write that is wrong in both ways answers
    // INVALID_LENGTH.
    if (!write_data(args, bytes))
        return fail(sim_mbox::INVALID_LENGTH);
    if (!in_range(size, address, bytes.size()))
        return fail(sim_mbox::OUT_OF_RANGE);
    write(address, bytes);
    return ok();
}

} // namespace

SIM_SDM_REPLY read_words(const std::vector<uint8_t>& memory, const SIM_SDM_ARGS& args)
{
    return read_words_with(memory.size(), args, [&](uint64_t address, uint8_t* out, uint64_t n) {
        std::copy_n(memory.begin() + static_cast<std::ptrdiff_t>(address), n, out);
    });
}

SIM_SDM_REPLY write_words(std::vector<uint8_t>& memory, const SIM_SDM_ARGS& args)
{
    return write_words_with(memory.size(), args, [&](uint64_t address, const std::vector<uint8_t>& bytes) {
        // Bytes are replaced outright, so bits can go from 0 to 1 without an erase, unlike in the
        // QSPI flash.
        std::copy(bytes.begin(), bytes.end(), memory.begin() + static_cast<std::ptrdiff_t>(address));
    });
}

// A second open is refused until the session is closed. Neither open nor close touches the chip
// select, so a new session starts on the one last selected.
SIM_SDM_REPLY qspi_open(SIM_SDM_STATE& s, const SIM_SDM_ARGS&)
{
    if (s.qspi_open)
        return fail(sim_mbox::DEVICE_BUSY);
    s.qspi_open = true;
    return ok();
}

SIM_SDM_REPLY qspi_close(SIM_SDM_STATE& s, const SIM_SDM_ARGS&)
{
    if (!s.qspi_open)
        return fail(sim_mbox::QSPI_NOT_OPEN);
    s.qspi_open = false;
    return ok();
}

SIM_SDM_REPLY qspi_set_cs(SIM_SDM_STATE& s, const SIM_SDM_ARGS& args)
{
    if (!s.qspi_open)
        return fail(sim_mbox::QSPI_NOT_OPEN);
    // The index is checked before it is used on the array, and a refusal keeps the previous
    // selection.
    if (args[0] >= s.qspi.size())
        return fail(sim_mbox::INVALID_PARAM);
    if (!s.qspi[args[0]])
        return fail(sim_mbox::QSPI_NO_FLASH);
    s.qspi_chip_select = args[0];
    return ok();
}

SIM_SDM_REPLY qspi_read_device_reg(SIM_SDM_STATE& s, const SIM_SDM_ARGS& args)
{
    return on_selected_flash(s, [&](SIM_SDM_QSPI_FLASH& flash) {
        // The length is in bytes, 1 to 8, while the reply comes in words.
        if (args[1] < 1 || args[1] > 8)
            return fail(sim_mbox::INVALID_PARAM);
        return ok(bytes_to_words(flash.read_register(uint8_t(args[0]), args[1])));
    });
}

SIM_SDM_REPLY qspi_write_device_reg(SIM_SDM_STATE& s, const SIM_SDM_ARGS& args)
{
    return on_selected_flash(s, [&](SIM_SDM_QSPI_FLASH& flash) {
        // The byte count is rounded up to words: 5 bytes need 2. The limit of 8 is tested first,
        // so adding 3 cannot wrap. Surplus words are accepted here, unlike in write_data.
        if (args[1] < 1 || args[1] > 8 || (args[1] + 3) / 4 > args.size() - 2)
            return fail(sim_mbox::INVALID_PARAM);
        const std::vector<uint8_t> data = sim_mbox::unpack_bytes(args.data() + 2, args.size() - 2, args[1]);
        return flash.write_register(uint8_t(args[0]), data) ? ok() : fail(sim_mbox::INVALID_PARAM);
    });
}

SIM_SDM_REPLY qspi_send_device_op(SIM_SDM_STATE& s, const SIM_SDM_ARGS& args)
{
    return on_selected_flash(s, [&](SIM_SDM_QSPI_FLASH& flash) {
        return flash.send_operation(uint8_t(args[0])) ? ok() : fail(sim_mbox::INVALID_PARAM);
    });
}

SIM_SDM_REPLY qspi_erase(SIM_SDM_STATE& s, const SIM_SDM_ARGS& args)
{
    return on_selected_flash(s, [&](SIM_SDM_QSPI_FLASH& flash) {
        // The range is tested apart from the erase to tell the errors apart: past the end is
        // OUT_OF_RANGE, and what the flash still refuses, bounds off a sector, is FLASH_FAILED.
        // The length is in bytes here, not in words.
        if (!in_range(flash.size(), args[0], args[1]))
            return fail(sim_mbox::OUT_OF_RANGE);
        return flash.erase(args[0], args[1]) ? ok() : fail(sim_mbox::FLASH_FAILED);
    });
}

SIM_SDM_REPLY qspi_write(SIM_SDM_STATE& s, const SIM_SDM_ARGS& args)
{
    return on_selected_flash(s, [&](SIM_SDM_QSPI_FLASH& flash) {
        std::vector<uint8_t> bytes;
        if (!write_data(args, bytes))
            return fail(sim_mbox::INVALID_LENGTH);
        // Programming fails only on the range, hence the error. It can only clear bits: 0x0F
        // written over 0xF0 leaves 0x00 until the sector is erased.
        return flash.program(args[0], bytes.data(), bytes.size()) ? ok() : fail(sim_mbox::OUT_OF_RANGE);
    });
}

SIM_SDM_REPLY qspi_read(SIM_SDM_STATE& s, const SIM_SDM_ARGS& args)
{
    return on_selected_flash(s, [&](SIM_SDM_QSPI_FLASH& flash) {
        // The result of flash.read can be ignored, since the range was already checked against the
        // same size.
        return read_words_with(flash.size(), args,
                               [&](uint64_t address, uint8_t* out, uint64_t n) { flash.read(address, out, n); });
    });
}

SIM_SDM_REPLY qspi_get_device_info(SIM_SDM_STATE& s, const SIM_SDM_ARGS&)
{
    return on_selected_flash(s, [&](SIM_SDM_QSPI_FLASH& flash) {
        // The 64-bit size goes out low word first: 8 MB gives 0x00800000, then 0.
        return ok({uint32_t(flash.size()), uint32_t(flash.size() >> 32), flash.jedec_id(), flash.sector_size()});
    });
}

SIM_SDM_REPLY sdmmc_read(SIM_SDM_STATE& s, const SIM_SDM_ARGS& args)
{
    return read_words_with(SIM_SDM_STATE::SDMMC_BYTES, args,
                           [&](uint64_t address, uint8_t* out, uint64_t n) { s.sdmmc.read(address, out, n); });
}

SIM_SDM_REPLY sdmmc_write(SIM_SDM_STATE& s, const SIM_SDM_ARGS& args)
{
    return write_words_with(SIM_SDM_STATE::SDMMC_BYTES, args,
                            [&](uint64_t address, const std::vector<uint8_t>& bytes) {
                                s.sdmmc.write(address, bytes.data(), bytes.size());
                            });
}

SIM_SDM_REPLY sdmmc_get_size(SIM_SDM_STATE& s, const SIM_SDM_ARGS&)
{
    // A capacity of 0, the option's default, reports the modelled size. Reads and writes stay
    // bounded by SDMMC_BYTES whatever is reported here.
    const uint64_t size = s.sdmmc_capacity ? s.sdmmc_capacity : SIM_SDM_STATE::SDMMC_BYTES;
    return ok({uint32_t(size), uint32_t(size >> 32)});
}

SIM_SDM_REPLY internal_flash_read(SIM_SDM_STATE& s, const SIM_SDM_ARGS& args)
{
    return read_words(s.internal_flash, args);
}

SIM_SDM_REPLY internal_flash_write(SIM_SDM_STATE& s, const SIM_SDM_ARGS& args)
{
    return write_words(s.internal_flash, args);
}

SIM_SDM_REPLY internal_flash_erase(SIM_SDM_STATE& s, const SIM_SDM_ARGS&)
{
    // Erases the whole memory and ignores any arguments; the size stays as it was.
    std::fill(s.internal_flash.begin(), s.internal_flash.end(), uint8_t(0xFF));
    return ok();
}

} // namespace sim_sdm_commands
