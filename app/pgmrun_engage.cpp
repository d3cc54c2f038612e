// pgmrun engage CHAIN-DESCRIPTION [--mode MODE] [--cable NAME] [--save DIR]: compares the cable's
// chain with the description as the engine's algorithms do (a mismatch ends it before any device is
// touched), then runs every operation the chain description asks for through the engine, with a
// progress bar on a terminal (a line per tenth otherwise) and the engine's numbered messages; a
// failure ends in pgmrun's line naming the device and, where the run shows it, the stage and the
// reason, and a success in a line for each position asked for work, from the engine's record of
// what its stages did (pgmrun_run_account.h). The mode is the chain description's own unless --mode names another;
// --save keeps what the run examined as programming files (pgmrun_save.h); Ctrl-C stops the run
// after its clean-up (pgmrun_stop.h). Exit status 0 when the run succeeded, 1 when it failed, 2 for
// a bad command line.
#include "pgmrun_bar_label.h"
#include "pgmrun_commands.h"
#include "pgmrun_description.h"
#include "pgmrun_flash.h"
#include "pgmrun_ir_length.h"
#include "pgmrun_mode.h"
#include "pgmrun_no_file.h"
#include "pgmrun_road.h"
#include "pgmrun_run_account.h"
#include "pgmrun_save.h"
#include "pgmrun_stop.h"

#include "pgm/pgme/pgme_algorithm.h"
#include "pgm/pgme/pgme_engine.h"
#include "pgm/pgme/pgme_jbi.h"
#include "pgm/pgme/pgme_jtag_sequence.h"
#include "pgm/pgme/pgme_loader_algorithm.h"
#include "pgm/pgme/pgme_messages.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/proglib/proglib_cdf.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_container.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/proglib/proglib_jtag_info.h"
#include "platform/proglib/proglib_jbi.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
constexpr const char* ENGAGE_SYNOPSIS = "engage CHAIN-DESCRIPTION [--mode ps|jtag|jtag_socket|as] [--cable NAME] [--save DIR]";
constexpr unsigned BAR_WIDTH = 40;
constexpr unsigned MSG_CHAIN_LENGTH_MISMATCH = pgme_msg::EPGME_CHAIN_LENGTH_MISMATCH.id;
constexpr unsigned MSG_CHAIN_IN_USE = pgme_msg::EPGME_CHAIN_IN_USE.id;
constexpr unsigned MSG_IDCODE_MISMATCH = pgme_msg::EPGME_DEVICE_IDCODE_ERROR.id;
constexpr unsigned MSG_BAD_JTAG_CHAIN = pgme_msg::EPGME_BAD_JTAG_CHAIN.id;
constexpr unsigned MSG_OPERATION_FAILED = pgme_msg::EPGME_OPERATION_FAILED.id;
constexpr unsigned MSG_PIN_CONTINUITY = pgme_msg::EPGME_FAILED_CONTINUITY.id;
constexpr unsigned MSG_CORRUPTED_FILE = pgme_msg::EPGME_CORRUPTED_FILE.id;
// The operations that change what a device holds.
constexpr unsigned WRITING_OPERATIONS = PGM_OP_PROGRAM | PGM_OP_ERASE;

// The messages that start a stage: what the stage does and whether it writes the device (the device,
// when the message names one, is the one the engine's catalogue marks). A row that does nothing ends
// the stage under way: a failure after it is not the stage's.
struct STAGE_MESSAGE
{
    unsigned id;
    const char* doing;
    bool writes;
};
constexpr STAGE_MESSAGE STAGE_MESSAGES[] = {
    {209016, "configuring", true},     {209023, "programming", true},  {209024, "programming", true},
    {209044, "erasing", true},         {209043, "erasing", true},      {209019, "blank-checking", false},
    {209020, "blank-checking", false}, {209021, "verifying", false},   {209022, "verifying", false},
    {209038, "examining", false},      {209039, "examining", false},   {12898, "reconfiguring", true},
    {209007, nullptr, false},          {209071, nullptr, false},
};

// Errors that tell the stage they come from, whatever stage the messages began last: a failure is
// told with the stage that failed (a region's reconfiguration after a verify that passed).
constexpr STAGE_MESSAGE ERROR_STAGES[] = {
    {209026, "blank-checking", false},          {209002, "blank-checking", false},
    {209027, "verifying", false},               {209000, "verifying", false},
    {209014, "configuring", true},              {209013, "configuring", true},
    {209010, "configuring", true},              {209056, "configuring", true},
    {12896, "reconfiguring a region", true},    {12897, "reconfiguring a region", true},
    {12872, "reconfiguring a region", true},
};

// An error that names the operation that failed in its first argument ("Verify failure on device
// number 2"), and the stage of each such operation.
constexpr unsigned MSG_OPERATION_FAILED_FOR_DEVICE = pgme_msg::EPGME_OPERATION_FAILED_FOR_DEVICE.id;
struct OPERATION_STAGE
{
    const char* operation;
    STAGE_MESSAGE stage;
};
constexpr OPERATION_STAGE OPERATION_STAGES[] = {
    {"Verify", {MSG_OPERATION_FAILED_FOR_DEVICE, "verifying", false}},
    {"Blank-Check", {MSG_OPERATION_FAILED_FOR_DEVICE, "blank-checking", false}},
    {"Program", {MSG_OPERATION_FAILED_FOR_DEVICE, "programming", true}},
};

// The stage the error tells of itself; null when it tells none.
const STAGE_MESSAGE* own_stage_of(const MSG_RECORD& error)
{
    const auto own = std::find_if(std::begin(ERROR_STAGES), std::end(ERROR_STAGES),
                                  [&error](const STAGE_MESSAGE& row) { return row.id == error.id; });
    if (own != std::end(ERROR_STAGES))
        return own;
    if (error.id != MSG_OPERATION_FAILED_FOR_DEVICE || error.args.empty())
        return nullptr;
    const auto named = std::find_if(std::begin(OPERATION_STAGES), std::end(OPERATION_STAGES),
                                    [&error](const OPERATION_STAGE& row) { return error.args[0] == row.operation; });
    return named != std::end(OPERATION_STAGES) ? &named->stage : nullptr;
}

// What the screen shows of the run: the bar (on a terminal) and the messages, kept apart so that a
// message never lands in the middle of the bar. Errors and warnings go to standard error.
struct SCREEN
{
    bool terminal = false;
    bool bar_shown = false;
    bool error_shown = false;
    // The number of the run's first error: what made it fail (later errors follow from it).
    unsigned first_error = 0;
    unsigned percent = 0;
    // The stage under way (null before the first): whether it writes a device, and which device
    // (in pgmrun cables' numbers, 0 when the stage's message names none).
    const STAGE_MESSAGE* stage = nullptr;
    bool writing = false;
    unsigned writing_device = 0;
    // The stage under way when the first error came, or the one it tells of itself (then the stage
    // of the device it names).
    const STAGE_MESSAGE* failed_stage = nullptr;
    bool stage_told_by_error = false;
    // The bar shown is of a stage that has ended, and no progress came since.
    bool bar_of_ended_stage = false;

    // A run fills the bar once per stage: the label says which stage and device the bar is of.
    PGMRUN_BAR_LABEL label;
    std::string stage_label() const
    {
        const std::string text = label.text();
        return text.empty() ? "" : " " + text;
    }
    void draw_bar()
    {
        const unsigned filled = percent * BAR_WIDTH / 100;
        std::printf("\r[%s%s] %3u%%%s\033[K", std::string(filled, '#').c_str(),
                    std::string(BAR_WIDTH - filled, ' ').c_str(), percent, stage_label().c_str());
        std::fflush(stdout);
        bar_shown = true;
    }
    void clear_bar()
    {
        if (bar_shown)
            std::printf("\r\033[K");
        bar_shown = false;
    }
    void progress(unsigned value)
    {
        const unsigned before = percent;
        percent = value > 100 ? 100 : value;
        label.refresh(true);
        bar_of_ended_stage = false;
        if (terminal)
        {
            // An empty bar says nothing yet, and comes before the message that names its stage.
            if (percent == 0)
                return;
            draw_bar();
            if (percent == 100)
            {
                std::printf("\n");
                bar_shown = false;
            }
        }
        else if (percent / 10 != before / 10 || (percent == 100 && before != 100))
        {
            std::printf("Progress: %u%%\n", percent);
        }
    }
    // A message of the run, and the device it names (0: none).
    void message(const MSG_RECORD& record, unsigned named_device)
    {
        clear_bar();
        label.refresh(false);
        msg_print_for_user(record);
        follow_stage(record, named_device);
        if (record.type == MSG_ERROR && !error_shown)
        {
            first_error = record.id;
            const STAGE_MESSAGE* own = own_stage_of(record);
            failed_stage = own ? own : stage;
            stage_told_by_error = own != nullptr;
        }
        error_shown = error_shown || record.type == MSG_ERROR;
        // The bar of a stage that a message ended (or replaced) is not drawn again: the next
        // progress draws the next stage's.
        if (terminal && percent > 0 && percent < 100 && !bar_of_ended_stage)
            draw_bar();
        std::fflush(stdout);
    }
    void follow_stage(const MSG_RECORD& record, unsigned named_device)
    {
        for (const STAGE_MESSAGE& row : STAGE_MESSAGES)
            if (row.id == record.id)
            {
                bar_of_ended_stage = true;
                stage = row.doing ? &row : nullptr;
                writing = row.writes;
                writing_device = named_device;
                if (stage)
                    label.stage_began(stage->doing, writing_device);
                else
                    label.stage_ended();
            }
    }
};

SCREEN g_screen;
PGMRUN_RUN_ACCOUNT g_account;

bool asks_for_work(const std::vector<PGM_CHAIN_ELEMENT*>& chain)
{
    return std::any_of(chain.begin(), chain.end(),
                       [](const PGM_CHAIN_ELEMENT* element) { return pgmrun_asks_for_work(*element); });
}

// Whether the element's operations change what the device holds (its own, its flash children's or
// its region's).
bool writes(const PGM_CHAIN_ELEMENT& element)
{
    const unsigned mask =
        element.get_operation_mask() | element.get_pr_operation_mask() | element.get_children_operation_mask();
    return (mask & WRITING_OPERATIONS) != 0;
}

// The devices being written when a stop came, as pgmrun's lines name them: the one numbered
// `named`, or when that is 0 each the run was to write ("2 (x), 3 (y) or 5 (z)"); "" for none.
std::string written_devices_text(const std::vector<PGM_CHAIN_ELEMENT*>& chain, unsigned named)
{
    std::vector<std::string> devices;
    const std::vector<PGM_CHAIN_ELEMENT*> positions = pgmrun_chain_positions(chain);
    for (std::size_t i = 0; i < positions.size(); ++i)
        if (named == 0 ? writes(*positions[i]) : i + 1 == named)
            devices.push_back(pgmrun_device_text(chain, *positions[i]));
    std::string text = devices.empty() ? "" : devices[0];
    for (std::size_t i = 1; i < devices.size(); ++i)
        text += (i + 1 == devices.size() ? " or " : ", ") + devices[i];
    return text;
}

// After a stop: what the stop left. A stop during a write names the device, which may now hold part
// of the new data: the one the stage named, else the devices the run was to write (one of them);
// a stop after the last operation cut nothing short. A pass that posts no stage message (an SDM
// device's operation) is known by what the engine says its progress does, and to which device.
void explain_stop(bool ok, const PGME_PROGRAMMER& programmer, const std::vector<PGM_CHAIN_ELEMENT*>& chain)
{
    if (ok)
    {
        std::fputs("pgmrun: the stop came after every operation had finished; nothing was cut short\n", stderr);
        return;
    }
    bool writing = g_screen.writing;
    unsigned writing_device = g_screen.writing_device;
    const std::vector<const PGM_CHAIN_ELEMENT*>& passing = programmer.get_progress_devices();
    if (!writing && (programmer.get_progress_work().operations & WRITING_OPERATIONS) && passing.size() == 1)
    {
        writing = true;
        writing_device = pgmrun_device_number(chain, passing[0]);
    }
    if (!writing)
        return;
    const std::string devices = written_devices_text(chain, writing_device);
    if (!devices.empty())
        std::fprintf(stderr, "pgmrun: the stop came while device %s was being written: it may now hold neither its "
                             "old image nor the new one\n", devices.c_str());
}

// What pgmrun adds to the engine's words on why a run failed, by the run's first error: a pin without
// continuity is what pgmrun cables says it may be.
std::string failure_reason(unsigned first_error)
{
    const std::string says = first_error == MSG_PIN_CONTINUITY ? pgmrun_socket_fault(first_error) : "";
    return says.empty() ? "" : ": " + says;
}

// After a failed run: a device whose design was shifted in and whose start-up never came (a later
// device failed first) holds the design without running it, which no message of the engine says.
void explain_designs_not_started(const PGME_PROGRAMMER& programmer, const std::vector<PGM_CHAIN_ELEMENT*>& chain)
{
    for (const PGM_CHAIN_ELEMENT* element : pgmrun_chain_positions(chain))
        if (const PGME_WORK_DONE* done = programmer.work_done(element);
            done && done->design_shifted && !done->configured)
            std::fprintf(stderr, "pgmrun: device %s holds its new design but was not started: the run stopped before "
                                 "the start-up of the devices it configured\n",
                         pgmrun_device_text(chain, *element).c_str());
}

// After a failed run: which device (or cable, or file) failed, as far as the run's messages show it
// (pgmrun_run_account.h), with the stage under way.
void explain_failure(const HWL_HARDWARE& cable)
{
    const STAGE_MESSAGE* stage = g_screen.failed_stage;
    const std::string line =
        g_account.failure_line(cable, stage ? stage->doing : nullptr, failure_reason(g_screen.first_error),
                               g_screen.stage_told_by_error);
    if (!line.empty())
        std::fprintf(stderr, "%s\n", line.c_str());
}

// After a run that failed with no reason given (the engine's summary alone): a loader FPGA whose flash
// operations found no flash loader IP in it, as the serial flash and quad-SPI loaders say of
// themselves. False when every loader the run needs runs.
bool explain_missing_loader(PGME_PROGRAMMER& programmer, const HWL_HARDWARE& cable,
                            const std::vector<PGM_CHAIN_ELEMENT*>& chain)
{
    if (g_screen.first_error != MSG_OPERATION_FAILED)
        return false;
    const std::vector<PGM_CHAIN_ELEMENT*> positions = pgmrun_chain_positions(chain);
    for (std::size_t i = 0; i < positions.size(); ++i)
        if (pgmrun_loader_missing(programmer, cable, *positions[i], static_cast<unsigned>(i)))
        {
            std::fprintf(stderr, "pgmrun: flash loader IP not loaded on device %s: it is not configured with a "
                                 "loader design\n", pgmrun_device_text(chain, *positions[i]).c_str());
            return true;
        }
    return false;
}

// Whether the described element is the TAP, as the engine's chain check compares them: by IDCODE
// where the TAP has one; a TAP without one fits a device the description gives by its IR length
// alone, as the engine defines the TAP with that length before it compares.
bool element_fits_tap(const PGM_CHAIN_ELEMENT& element, HWL_DEVICE tap)
{
    if (tap.idcode == 0)
        tap.ir_length = static_cast<std::uint8_t>(std::min(element.get_device()->get_jtag_info()->get_ir_length(), 255u));
    return PGME_ALGORITHM::element_matches_scan(&element, tap);
}

// The bytes a flash block of the element covers, as pgmrun --report shows them.
std::string block_addresses(const PGM_CHILD& child)
{
    return pgmio_flash_block_addresses(child.start_address, child.bitstream_bits);
}

// After a run refused for a corrupted file: two flash blocks of one flash that lie on the same bytes
// are what the engine found corrupted, and its message names only the file. False when no element
// has such blocks.
bool explain_overlapping_blocks(const std::vector<PGM_CHAIN_ELEMENT*>& chain)
{
    if (g_screen.first_error != MSG_CORRUPTED_FILE)
        return false;
    for (const PGM_CHAIN_ELEMENT* element : pgmrun_chain_positions(chain))
    {
        const auto& children = element->children();
        for (const PGM_CHILD& child : children)
        {
            const auto overlap = pgme_overlapping_flash_blocks(*element, child.flash_index);
            if (!overlap)
                continue;
            const auto [first, second] = *overlap;
            std::fprintf(stderr, "pgmrun: device %s: flash blocks %u (%s) and %u (%s) of %s lie on the same bytes of "
                                 "the flash: whichever was written last would hide the other\n",
                         pgmrun_device_text(chain, *element).c_str(), first,
                         block_addresses(children[first]).c_str(), second, block_addresses(children[second]).c_str(),
                         msg_escape_controls(element->get_path().text()).c_str());
            return true;
        }
    }
    return false;
}

// Whether byte code (by its first word) ends before its header or before the check sum its header
// places: a file cut short, which the player takes for a file error or a CRC mismatch.
bool byte_code_cut_short(const unsigned char* file, std::uint64_t length)
{
    using JBI = PGMIO_JBI_JTAG;
    if (file == nullptr || length < 4)
        return false;
    const std::uint32_t magic = JBI::jbi_get_dword(file);
    const unsigned format = magic == JBI::MAGIC_FORMAT_1 ? 1 : magic == JBI::MAGIC_FORMAT_2 ? 2 : 0;
    if (format == 0)
        return false;
    return length <= JBI::header_size(format) ||
           std::uint64_t(JBI::jbi_get_dword(file + JBI::crc_word_offset(format))) + 2 > length;
}

// After a failed run of a byte-code file that does not begin as byte code (any other file under a .jbc
// name, or the STAPL text of a .jam file), or is cut short: the player's messages blame the hardware,
// a file error or the CRC, pgmrun names the file and what is wrong with it. False when the file is
// whole byte code (a damaged one the player's own message names).
bool explain_not_byte_code(const std::vector<PGM_CHAIN_ELEMENT*>& chain)
{
    for (const PGM_CHAIN_ELEMENT* element : chain)
    {
        const PGMIO_BITFIELD* bitfield = element->get_bitfield();
        if (!pgme_is_byte_code_file(element) || !bitfield)
            continue;
        const unsigned char* bytes = bitfield->get_jam_buffer();
        const std::uint64_t length = bitfield->get_byte_size();
        if (byte_code_cut_short(bytes, length))
        {
            std::fprintf(stderr, "pgmrun: %s is cut short: its %llu bytes end before the byte code its header "
                                 "describes (copy the whole file again)\n",
                         msg_escape_controls(element->get_path().text()).c_str(), static_cast<unsigned long long>(length));
            return true;
        }
        if (PGMIO_JBI_JTAG::jbi_format(bytes, length) != 0)
            continue;
        const bool jam = element->get_path().lower_extension() == "jam";
        std::fprintf(stderr, "pgmrun: %s is not STAPL byte code: the byte-code player plays compiled byte code "
                             "only%s\n",
                     msg_escape_controls(element->get_path().text()).c_str(),
                     jam ? "; the STAPL text of a .jam file (as pgmrun export writes it) is not compiled here" : "");
        return true;
    }
    return false;
}

// After the cable's chain did not match the description: the first position where they part. With
// as many devices on both, only the positions the engine compares count: those with operations. A
// check that failed without a word on a cable that no longer answers failed on the cable.
void explain_length_mismatch(HWL_CHAIN* cable_chain, const HWL_HARDWARE& cable,
                             const std::vector<PGM_CHAIN_ELEMENT*>& chain)
{
    std::vector<HWL_DEVICE> taps;
    if (const HWL_ERROR read = pgmrun_read_taps(cable_chain, taps); read != HWL_OK)
    {
        if (read == HWL_ERR_HARDWARE_UNAVAILABLE && !g_screen.error_shown)
            std::fprintf(stderr, "%s\n", pgmrun_cable_failure_line(cable).c_str());
        return;
    }
    std::erase_if(taps, [](const HWL_DEVICE& tap) { return (tap.features & HWL_DEVICE_FEATURE_DUMMY) != 0; });
    const std::vector<PGM_CHAIN_ELEMENT*> described = pgmrun_chain_positions(chain);
    const bool same_count = taps.size() == described.size();
    for (std::size_t i = 0; i < std::max(taps.size(), described.size()); ++i)
    {
        const bool both = i < taps.size() && i < described.size();
        if (both && (element_fits_tap(*described[i], taps[i]) || (same_count && described[i]->get_operation_mask() == 0)))
            continue;
        const std::string on_cable = i < taps.size() ? pgmrun_tap_text(taps[i]) : "nothing";
        const std::string in_file = i < described.size() ? described[i]->get_device()->get_name() : "nothing";
        std::fprintf(stderr, "pgmrun: position %zu: the cable's chain has %s, the chain description %s (pgmrun cables lists the chain)\n",
                     i + 1, msg_escape_controls(on_cable).c_str(), msg_escape_controls(in_file).c_str());
        return;
    }
}

// After a successful run that only detected a serial flash: the run's success is the engine's, but
// it wrote no flash, so pgmrun says why, what was found and that nothing was written.
void explain_detection_only(PGME_PROGRAMMER& programmer, const std::vector<PGM_CHAIN_ELEMENT*>& chain)
{
    if (!pgme_sfl_detection_only())
        return;
    std::vector<PGM_CHAIN_ELEMENT*> positions = pgmrun_chain_positions(chain);
    const auto loader = std::find_if(positions.begin(), positions.end(), pgme_is_sfl_loader);
    if (loader == positions.end())
        return;
    // Size code 0 after a successful run: no loader line asked for work, so the engine identified no
    // flash (a flash it cannot name fails the run).
    if (pgme_sfl_detected_size_code() == 0)
    {
        std::printf("pgmrun: setting %d has bit 0x%X (flash size detection only): no line of a loader asks for "
                    "work, so the run identified no flash and kept size code 0 in the setting; it wrote nothing "
                    "to the flash\n",
                    PGME_SFL_SETTING, PGME_SFL_DETECT_ONLY);
        return;
    }
    const auto index = static_cast<unsigned>(loader - positions.begin());
    // The name query posts nothing a user needs here: the run has told its own story.
    const MSG_SINK previous = msg_set_sink([](const MSG_RECORD&) {});
    const std::string flash = programmer.get_jic_device_name_from_id(positions, index);
    msg_set_sink(previous);
    std::printf("pgmrun: setting %d has bit 0x%X (flash size detection only): the run found %s behind device %s and "
                "kept its size code %d in the setting; it wrote nothing to the flash (clear the bit to program it)\n",
                PGME_SFL_SETTING, PGME_SFL_DETECT_ONLY, flash.empty() ? "a serial flash" : msg_escape_controls(flash).c_str(),
                pgmrun_device_text(chain, **loader).c_str(),
                pgme_sfl_detected_size_code());
}

// The attestation flows that write a file: 1 the certificates, 2 the certificate service's URLs.
constexpr unsigned ATTESTATION_CERTIFICATES = 1;
constexpr unsigned ATTESTATION_URLS = 2;

// After a successful run: an attestation asked for with a flow that writes no file (flow 0 creates and
// reloads the device's attestation) leaves the file the description names unwritten; pgmrun says so.
void explain_unwritten_attestation(const std::vector<PGM_CHAIN_ELEMENT*>& chain)
{
    for (const PGM_CHAIN_ELEMENT* element : pgmrun_chain_positions(chain))
    {
        const unsigned flow = element->get_attestation_flow();
        const std::string extension = element->get_fuse_path(0).lower_extension();
        if (!element->get_attestation_request() || flow == ATTESTATION_CERTIFICATES || flow == ATTESTATION_URLS ||
            (extension != "der" && extension != "txt"))
            continue;
        std::printf("pgmrun: device %s: no attestation file was written to %s: attestation_flow=%u %s; "
                    "attestation_flow=1 writes the certificates, 2 the certificate service's URLs\n",
                    pgmrun_device_text(chain, *element).c_str(),
                    msg_escape_controls(element->get_fuse_path(0).text()).c_str(), flow,
                    flow == 0 ? "(the default) creates and reloads the device's attestation and writes no file"
                              : "is no flow the device runs");
    }
}

int run_engage(const std::vector<std::string>& args)
{
    std::string mode_text;
    std::string cable_name;
    std::string save_folder;
    std::vector<std::string> words;
    const std::string fault = pgmrun_parse(
        args, {{"--mode", "MODE", &mode_text}, {"--cable", "NAME", &cable_name}, {"--save", "DIR", &save_folder}},
        words);
    if (!fault.empty())
        return pgmrun_usage_error(ENGAGE_SYNOPSIS, fault);
    if (const std::string wrong = pgmrun_word_count_fault(words, 1, "engage needs a CHAIN-DESCRIPTION"); !wrong.empty())
        return pgmrun_usage_error(ENGAGE_SYNOPSIS, wrong);
    PGM_PROGRAMMING_MODE mode = PGM_MODE_JTAG;
    if (!mode_text.empty() && !PGMIO_CDF::mode_of_name(mode_text, mode))
        return pgmrun_usage_error(ENGAGE_SYNOPSIS, "unknown mode \"" + mode_text + "\" (ps, jtag, jtag_socket or as)");
    if (pgmrun_refuse_programming_file(words[0]))
        return PGMRUN_EXIT_FAILED;

    g_screen = SCREEN{};   // a run in a process that ran others (tests run commands in-process)
    g_screen.terminal = isatty(STDOUT_FILENO) != 0;
    g_account = PGMRUN_RUN_ACCOUNT{};
    const MSG_SINK previous = msg_set_sink([](const MSG_RECORD& record) {
        g_account.note(record);
        g_screen.message(record, g_account.device_named(record));
    });
    struct RESTORE
    {
        MSG_SINK sink;
        ~RESTORE()
        {
            g_screen.clear_bar();
            msg_set_sink(sink);
        }
    } restore{previous};

    PGME_PROGRAMMER programmer;
    PGMRUN_DESCRIPTION description = pgmrun_read_description(programmer, words[0]);
    std::vector<PGM_CHAIN_ELEMENT*>& raw = description.chain;
    const bool read = description.read;
    const PGM_PROGRAMMING_MODE described = description.mode;
    g_account = PGMRUN_RUN_ACCOUNT(&raw);
    PGMRUN_SAVE save;
    PGMRUN_FUSE_EXAMINE fuses;
    if (!read || !fuses.prepare(raw) || (!save_folder.empty() && !save.prepare(save_folder, raw, fuses)))
        return PGMRUN_EXIT_FAILED;
    if (mode_text.empty())
        mode = described;
    if (!asks_for_work(raw))
    {
        std::fprintf(stderr, "pgmrun: %s asks for no operation: every device's ops= (and its childN=, pr_ops= and "
                             "fuse_ops=) is 0x0\n", msg_escape_controls(words[0]).c_str());
        return PGMRUN_EXIT_FAILED;
    }
    if (pgmrun_refuse_description(mode, raw))
        return PGMRUN_EXIT_FAILED;

    HWL_HARDWARE cable{};
    if (!pgmrun_select_cable(cable_name, cable))
        return PGMRUN_EXIT_FAILED;
    std::string mode_note;
    if (!pgmrun_cable_serves_mode(mode, cable, raw, mode_note) || pgmrun_refuse_in_mode(mode, raw))
        return PGMRUN_EXIT_FAILED;
    if (!programmer.set_hardware(cable.id))
        return PGMRUN_EXIT_FAILED; // the engine has posted why
    std::printf("Using cable %s, %s mode%s.\n", msg_escape_controls(cable.name).c_str(), pgmrun_mode_text(mode),
                mode_note.c_str());
    // Before the checks on the cable, whose refusals go to standard error: in a log of both, this line
    // comes first.
    std::fflush(stdout);

    programmer.set_progress_func([](unsigned percent) { g_screen.progress(percent); });
    g_screen.label.follow(&programmer, &raw);
    bool ok = false;
    bool chain_matches = false;
    {
        const PGMRUN_STOP_ON_SIGNALS stop(programmer);
        if (pgmrun_stop_signalled())
        {
            std::fputs("pgmrun: stopped before the run began\n", stderr);
            return PGMRUN_EXIT_FAILED;
        }
        // Not every algorithm compares the chain before it works on it: compared first, any
        // description on the wrong cable gets the mismatch and where it is.
        chain_matches = programmer.check_physical_chain(mode, &raw);
        if (chain_matches && mode == PGM_MODE_JTAG && !pgmrun_ir_lengths_add_up(cable, raw))
            return PGMRUN_EXIT_FAILED;
        ok = chain_matches && programmer.engage(mode, &raw, false, nullptr);
    }
    pgme_release_elements_out_of_chain(description.owned, raw);
    const bool in_use = g_screen.first_error == MSG_CHAIN_IN_USE;
    // The chain check failed on the chains' difference, not on a cable or a device that failed it.
    const unsigned first = g_screen.first_error;
    const bool mismatch = first == MSG_CHAIN_LENGTH_MISMATCH || first == MSG_IDCODE_MISMATCH ||
                          (!chain_matches && !g_screen.error_shown);
    if (!ok && mismatch && !in_use)
        explain_length_mismatch(programmer.get_chain_id(), cable, raw);
    if (!ok && in_use)
        pgmrun_tell_holder(cable);
    if (!ok && first == MSG_BAD_JTAG_CHAIN)
        pgmrun_tell_scan_fault(cable);
    // A state that could not be kept has said so, naming its file: no device failed.
    const bool state_failed = g_screen.first_error == PGMRUN_MSG_SIM_STATE;
    if (!ok)
        explain_designs_not_started(programmer, raw);
    if (programmer.get_user_stop())
        explain_stop(ok, programmer, raw);
    else if (!ok && g_screen.error_shown && !mismatch && !in_use && !state_failed &&
             !explain_missing_loader(programmer, cable, raw) && !explain_not_byte_code(raw) &&
             !explain_overlapping_blocks(raw))
        explain_failure(cable);
    // A chain the engine refuses for the mode fails without a numbered message.
    if (!ok && !g_screen.error_shown && chain_matches && !programmer.get_user_stop())
        std::fprintf(stderr, "pgmrun: the chain description does not suit the %s mode\n", pgmrun_mode_text(mode));
    if (ok)
    {
        for (const std::string& line : g_account.work_lines(programmer))
            std::printf("%s\n", line.c_str());
        fuses.show(raw);
        explain_detection_only(programmer, raw);
        explain_unwritten_attestation(raw);
    }
    if (!save_folder.empty() && !ok)
        std::fputs("pgmrun: the run did not succeed; no examined data is saved\n", stderr);
    if (!save_folder.empty() && ok && !save.save(raw))
        return PGMRUN_EXIT_FAILED;
    return ok ? 0 : PGMRUN_EXIT_FAILED;
}

const PGMRUN_COMMAND s_engage(
    "engage", ENGAGE_SYNOPSIS, "run the operations of a chain description", &run_engage,
    "  --mode MODE     ps, jtag, jtag_socket or as: runs the description in this mode instead of the\n"
    "                  one its `mode` line names\n"
    "  --cable NAME    the cable to run on: a unique start of its name will do; default the first\n"
    "  --save DIR      after a successful run, keeps what its examines (operation 0x8) read in DIR, an\n"
    "                  existing folder pgmrun may write in (checked before the run), as\n"
    "                  <device index>_<display name>.pof (.fuse for fuses, .rpd or\n"
    "                  .rbf for a raw file); nothing in DIR is overwritten. Pointing the description's\n"
    "                  file= at a saved file programs it again\n");
} // namespace
