// The process's state files: each cable's state read as the world is built, claimed by the process
// with its first lock, written at the save points (whole, or what changed as a record of its
// journal) and folded as the process ends (sim_state.h, sim_state_journal.h).
#include "platform/sim/sim_state_parts.h"
#include "platform/sim/sim_state_journal.h"

#include "platform/corelib/corelib_exit.h"
#include "platform/corelib/corelib_fileio.h"
#include "platform/corelib/corelib_general.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/sim/sim_hardware_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace sim_state_io {
namespace {

constexpr unsigned MSG_SIM_BAD_STATE_FILE = 290002;
constexpr unsigned MSG_SIM_STATE_NOT_FOLDED = 290003;
const unsigned k_state_message_ids[] = {MSG_SIM_BAD_STATE_FILE, MSG_SIM_STATE_NOT_FOLDED};
const MSG_POST_TYPE k_state_message_kinds[] = {MSG_ERROR, MSG_WARNING};
const MSG_ID_REGISTRAR s_state_registrar(k_state_message_ids, k_state_message_kinds, 2);

// ---- The process's claims ----------------------------------------------------------------------

// What the process knows of one cable's state file.
struct CABLE_FILE
{
    std::string power_up;       // the cable's state as the world was built (no state restored)
    struct stat seen{};         // the file as last written or read (st_ino 0: none)
    std::unique_ptr<FIO_PROCESS_LOCK> lock;
    std::string fault;          // why the last write failed ("": it did not)
    std::size_t kept = 0;       // the digest of the state the file holds, as last written or read
                                // (0 while a journal follows it)
    SIM_JOURNAL_BASE base;      // the file as last written or read (size 0: none)
    struct stat journal_seen{}; // the journal as last written or read
    uint64_t journal_whole = 0; // its header and whole records (0: no journal follows the file)
    unsigned journal_records = 0;
    bool write_whole = false;   // the next save writes the state whole (an append failed)
    SAVED_DIGESTS saved;        // the digests of what was saved last
    SAVED_PAGES pages;          // the memory pages the journal wrote
};

struct PROCESS_STATE
{
    std::string folder;
    unsigned long world_serial = 0;
    std::map<unsigned long, CABLE_FILE> cables;  // by cable id
    unsigned long files_written = 0;
    unsigned long long bytes_written = 0;
    std::atomic<bool> exiting{false};  // the process ends: the journals are folded into their states
};

std::size_t digest_of(std::string_view text) { return std::hash<std::string_view>{}(text); }

// Never destroyed: threads still at work as the process ends may keep their cables' state.
PROCESS_STATE& process_state()
{
    static PROCESS_STATE* const state = new PROCESS_STATE;
    return *state;
}

std::string state_path(const std::string& folder, const SIM_CABLE& cable)
{
    return folder + "/cable-" + std::to_string(cable.id()) + ".state";
}

bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The state file as it is now (st_ino 0: there is none); a symbolic link is seen as the link.
struct stat file_now(const std::string& path)
{
    struct stat now{};
    if (::lstat(path.c_str(), &now) != 0)
        now = {};
    return now;
}

// What the devices hold is what was saved last: a save that follows writes only what changes after.
void take_as_saved(SIM_CABLE& cable, CABLE_FILE& file)
{
    std::string none;
    file.saved.clear();
    file.pages.clear();
    visit_changes(cable, none, file.saved, file.pages, false);
}

// The file is there but cannot be the state (or its journal): why, or "".
std::string unusable_file(const struct stat& seen)
{
    // The state is written by renaming a new file over the old one, which would replace a link
    // instead of writing where it points: refused now, before the run, not at its first save.
    if (S_ISLNK(seen.st_mode))
        return "it is a symbolic link, and the state is not written through one";
    if (!S_ISREG(seen.st_mode))
        return "it is no regular file";
    return "";
}

// What a state file's first lines say it is of (its cable, devices and ports), read from its head
// alone: "" when they are the cable's, or when the head does not tell (a damaged line is left to the
// whole file's reading).
std::string head_identity_fault(FIO_FILE_READER& file, SIM_CABLE& cable)
{
    std::string header;
    write_state_header(cable, header);
    // Room for the lines of other hardware's state beyond this cable's own.
    constexpr std::size_t HEAD_ROOM = 64 << 10;
    std::string head(static_cast<std::size_t>(std::min<uint64_t>(file.size(), 2 * header.size() + HEAD_ROOM)), '\0');
    head.resize(file.read_at(0, head.data(), head.size()));
    std::size_t end = head.find('\n') + 1;
    for (std::size_t next = end; next < head.size(); end = next) {
        const std::size_t stop = head.find('\n', next);
        if (stop == std::string::npos)
            break;
        const std::vector<std::string_view> words = words_of_line(std::string_view(head).substr(next, stop - next));
        if (words.empty() || !STATE_FILE_ONLY.count(words[0]))
            break;
        next = stop + 1;
    }
    CABLE_STATE state;
    std::string fault;
    if (!parse_lines(std::string_view(head).substr(head.find('\n') + 1, end - head.find('\n') - 1), 2, state, fault))
        return "";
    return identity_fault(cable, state);
}

// The state file's text, judged before it is read whole: by its first line, then by what it says it
// is of, then by its size against what the state writer writes for the cable's devices; a large
// file that is no state of these devices, or larger than theirs can be, is refused unread.
bool read_text(const std::string& path, SIM_CABLE& cable, MEM_BYTES& bytes, std::string& fault)
{
    std::string reason;
    FIO_FILE_READER file;
    if (file.open(path, &reason)) {
        std::string head(FIRST_LINE_MOST, '\0');
        head.resize(file.read_at(0, head.data(), head.size()));
        if (fault = first_line_fault(head); !fault.empty())
            return false;
        if (fault = head_identity_fault(file, cable); !fault.empty())
            return false;
        if (const uint64_t most = sim_state_most(cable); file.size() > most) {
            fault = "it is " + std::to_string(file.size()) + " bytes, more than the state of the cable's devices can take (" +
                    std::to_string(most) + ")";
            return false;
        }
        if (fio_read_file(path, &bytes, &reason))
            return true;
    }
    fault = "it cannot be read: " + reason;
    return false;
}

// The journal's text, no more of it than a journal of the state holds: a journal that follows
// another state is read no further than its header, and one larger than the state's journal grows is
// refused unread. False with the fault.
bool read_journal_text(const std::string& path, SIM_JOURNAL_BASE base, std::string& text, std::string& fault)
{
    FIO_FILE_READER reader;
    std::string reason;
    if (!reader.open(path, &reason)) {
        fault = "it cannot be read: " + reason;
        return false;
    }
    text.resize(std::min(reader.size(), SIM_JOURNAL_HEADER_MOST));
    text.resize(reader.read_at(0, text.data(), text.size()));
    if (sim_journal_header(text, base) != SIM_JOURNAL_HEADER::FOLLOWS)
        return true;  // the parser leaves it out, or finds its header damaged
    if (reader.size() > sim_journal_most(base)) {
        fault = "it is " + std::to_string(reader.size()) + " bytes, more than the journal of its state file holds (" +
                std::to_string(sim_journal_most(base)) + ")";
        return false;
    }
    // A record another process appends meanwhile may be cut short here, and is left out as such.
    text.resize(reader.size());
    text.resize(reader.read_at(0, text.data(), text.size()));
    return true;
}

// A journal's record after what came before: its fields replace theirs, its memory runs go over
// theirs in turn.
void follow_with(CABLE_STATE& state, CABLE_STATE& changes)
{
    for (auto& [name, record] : changes.records) {
        const auto found = state.records.find(name);
        if (found == state.records.end() || !record.is_memory || !found->second.is_memory) {
            state.records[name] = std::move(record);
            continue;
        }
        RECORD& kept = found->second;
        kept.layered = true;
        kept.pieces.insert(kept.pieces.end(), std::make_move_iterator(record.pieces.begin()),
                           std::make_move_iterator(record.pieces.end()));
    }
}

// Reads the journal that follows the state file into state, each record checked against the cable
// as the state file is. False with the fault.
bool read_journal(const std::string& path, SIM_CABLE& cable, CABLE_FILE& file, CABLE_STATE& state, std::string& fault)
{
    file.journal_seen = file_now(path);
    if (file.journal_seen.st_ino == 0)
        return true;
    fault = unusable_file(file.journal_seen);
    // Kept with the state, whose records are views of it.
    const auto kept = std::make_shared<std::string>();
    std::string& text = *kept;
    if (!fault.empty() || !read_journal_text(path, file.base, text, fault))
        return false;
    state.texts.push_back(kept);
    SIM_JOURNAL journal;
    if (!sim_journal_parse(text, file.base, journal, fault))
        return false;
    for (std::size_t r = 0; r < journal.records.size(); ++r) {
        CABLE_STATE changes;
        if (!parse_lines(journal.records[r].lines, int(journal.records[r].first_line), changes, fault, true))
            return false;
        if (!fields_fit(cable, changes, fault)) {
            fault = "record " + std::to_string(r + 1) + ": " + fault;
            return false;
        }
        follow_with(state, changes);
    }
    file.journal_whole = journal.whole_length;
    file.journal_records = static_cast<unsigned>(journal.records.size());
    if (!journal.records.empty())
        file.kept = 0;
    return true;
}

// Reads the cable's state file, and the journal that follows it, and checks them against the cable.
// False with the file at fault and why when one is there but unusable (a link, not a plain file),
// damaged or made for other hardware; true with found false when there is no state file.
bool read_state_file(const std::string& path, SIM_CABLE& cable, CABLE_STATE& state, bool& found, CABLE_FILE& file,
                     std::string& at_fault, std::string& fault)
{
    at_fault = path;
    file.seen = file_now(path);
    file.base = {};
    file.journal_seen = {};
    file.journal_whole = 0;
    file.journal_records = 0;
    found = file.seen.st_ino != 0;
    if (!found)
        return true;
    fault = unusable_file(file.seen);
    MEM_BYTES bytes;
    if (!fault.empty() || !read_text(path, cable, bytes, fault))
        return false;
    // Kept with the state, whose records are views of it.
    const auto kept = std::make_shared<const MEM_BYTES>(std::move(bytes));
    state.texts.push_back(kept);
    const std::string_view text(reinterpret_cast<const char*>(kept->data()), kept->size());
    file.kept = digest_of(text);
    if (!parse_state(text, state, fault) || !restore_cable(cable, state, false, fault))
        return false;
    file.base = sim_journal_base_of(text);
    at_fault = sim_journal_path(path);
    return read_journal(at_fault, cable, file, state, fault);
}

void post_refusal(const std::string& path, const std::string& fault)
{
    MSG_E message;
    message.fill_args("Simulated state file %1!s!: %2!s!/ESIM_BAD_STATE_FILE", path, fault);
    message.set_id(MSG_SIM_BAD_STATE_FILE);
    message.post();
}

void post_folder_refusal(const std::string& folder, const std::string& reason)
{
    MSG_E message;
    message.fill_args("Simulated state folder %1!s! cannot hold the devices' state: %2!s!/ESIM_BAD_STATE_FILE", folder,
                      reason);
    message.set_id(MSG_SIM_BAD_STATE_FILE);
    message.post();
}

// Why the folder cannot hold the cables' states and their locks ("" when it can): it is made when
// missing, then a file is made in it and removed.
std::string folder_fault(const std::string& folder)
{
    std::error_code made;
    std::filesystem::create_directories(folder, made);
    if (made)
        return made.message();
    std::string probe = folder + "/.probe-XXXXXX";
    const int fd = ::mkstemp(probe.data());
    if (fd < 0)
        return std::strerror(errno);
    ::close(fd);
    ::unlink(probe.c_str());
    return "";
}

// A write that a killed process left half done: the temporary's own name (fio_replacement_prefix)
// and mkstemp's six characters, nothing else.
void remove_temporaries(const std::string& folder, const std::string& path)
{
    const std::string prefix = std::filesystem::path(fio_replacement_prefix(path)).filename().string();
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0 &&
            entry.is_regular_file(error))
            std::filesystem::remove(entry.path(), error);
    }
}

// Writes the cable's state unless the file holds it already (a device left in ISP and taken out
// again); false with the reason it could not be written, the cable still marked changed so the next
// save point tries again. The new file is not forced to the disk: it replaces the old one whole, so
// a process killed at any moment leaves the last complete save.
bool replace_state(PROCESS_STATE& process, SIM_CABLE& cable, CABLE_FILE& file, bool powered, std::string& reason)
{
    // Megabytes of hex for a large flash: made in one buffer as large as the last save.
    std::string text;
    text.reserve(static_cast<std::size_t>(file.seen.st_size) + (std::size_t(1) << 16));
    write_state_text(cable, powered, text);
    const std::size_t digest = digest_of(text);
    if (digest == file.kept) {
        cable.changed_since_saved() = false;
        take_as_saved(cable, file);
        return true;
    }
    const std::string path = state_path(process.folder, cable);
    remove_temporaries(process.folder, path);
    if (!fio_replace_file(path, text, &reason, FIO_REPLACE::CACHED))
        return false;
    // The journal followed the state written before: this one holds it.
    ::unlink(sim_journal_path(path).c_str());
    ++process.files_written;
    process.bytes_written += text.size();
    file.kept = digest;
    file.base = sim_journal_base_of(text);
    file.journal_whole = 0;
    file.journal_records = 0;
    file.write_whole = false;
    file.journal_seen = {};
    cable.changed_since_saved() = false;
    file.seen = file_now(path);
    take_as_saved(cable, file);
    return true;
}

// The same, posting why it could not be written (once for the same reason): what the devices
// changed is then not kept.
bool write_state(PROCESS_STATE& process, SIM_CABLE& cable, CABLE_FILE& file, bool powered)
{
    std::string reason;
    if (replace_state(process, cable, file, powered, reason)) {
        file.fault.clear();
        return true;
    }
    if (reason != file.fault)
        post_refusal(state_path(process.folder, cable), "it cannot be written: " + reason);
    file.fault = reason;
    return false;
}

// As the process ends, the journal is folded into the state file. The journal holds every save, so
// a fold that cannot be written (a full disk) loses nothing: the next process reads the journal, and
// this one only warns.
void fold_journal(PROCESS_STATE& process, SIM_CABLE& cable, CABLE_FILE& file)
{
    std::string reason;
    if (replace_state(process, cable, file, true, reason))
        return;
    MSG_W message;
    message.fill_args("Simulated state file %1!s!: it could not be written whole as the process ended (%2!s!); its "
                      "journal keeps what was saved, and the next process reads it/WSIM_STATE_NOT_FOLDED",
                      state_path(process.folder, cable), reason);
    message.set_id(MSG_SIM_STATE_NOT_FOLDED);
    message.post();
}

// Appends what the devices changed since the last save to the cable's journal; the state is written
// whole instead when there is no state file for a journal to follow, after an append failed, and
// when the journal would grow past the state's own size. False after posting why it could not be
// written; the next save then writes the state whole.
bool save_changes(PROCESS_STATE& process, SIM_CABLE& cable, CABLE_FILE& file)
{
    if (file.base.size == 0 || file.write_whole)
        return write_state(process, cable, file, true);
    std::string lines;
    visit_changes(cable, lines, file.saved, file.pages, true);
    if (lines.empty()) {
        cable.changed_since_saved() = false;
        return true;
    }
    const std::string record = sim_journal_record(file.journal_records + 1, lines);
    if (!sim_journal_has_room(file.base, file.journal_whole, record.size()))
        return write_state(process, cable, file, true);
    const std::string path = sim_journal_path(state_path(process.folder, cable));
    if (file.journal_whole == 0)
        remove_temporaries(process.folder, path);
    std::string reason;
    if (!sim_journal_append(path, file.base, file.journal_whole, record, reason)) {
        if (reason != file.fault)
            post_refusal(path, "it cannot be written: " + reason);
        file.fault = reason;
        file.write_whole = true;
        return false;
    }
    file.journal_seen = file_now(path);
    const uint64_t length = static_cast<uint64_t>(file.journal_seen.st_size);
    ++process.files_written;
    process.bytes_written += length - file.journal_whole;
    file.journal_whole = length;
    ++file.journal_records;
    file.fault.clear();
    file.kept = 0;
    cable.changed_since_saved() = false;
    return true;
}

// The cable's file record when this process holds the cable in the current world; else null.
CABLE_FILE* held_file(PROCESS_STATE& process, const SIM_CABLE& cable)
{
    if (process.folder.empty() || process.world_serial != sim_world().serial())
        return nullptr;
    auto found = process.cables.find(cable.id());
    if (found == process.cables.end() || !found->second.lock || !found->second.lock->held())
        return nullptr;
    return &found->second;
}

// Run by the process's exit before its savers (registered after them): their save folds the
// journals.
void fold_at_exit() { process_state().exiting = true; }

std::string holder_text()
{
    return std::string(program_invocation_short_name) + " (process " + std::to_string(::getpid()) + ")";
}

} // namespace
} // namespace sim_state_io

bool sim_state_load(SIM_WORLD& world, std::string& error)
{
    using namespace sim_state_io;
    const std::string folder = gen_get_sim_state_folder();
    if (folder.empty())
        return true;
    if (const std::string reason = folder_fault(folder); !reason.empty()) {
        error = "Simulated state folder " + folder + " cannot hold the devices' state: " + reason;
        post_folder_refusal(folder, reason);
        return false;
    }
    PROCESS_STATE& process = process_state();
    // Read and check every cable's file before anything is restored: a refused state leaves the
    // world as built.
    std::vector<std::pair<SIM_CABLE*, CABLE_STATE>> states;
    std::map<unsigned long, CABLE_FILE> cables;
    for (std::size_t c = 0; c < world.cable_count(); ++c) {
        SIM_CABLE& cable = world.cable(c);
        CABLE_FILE& file = cables[cable.id()];
        file.power_up = sim_state_text(cable, true);
        const std::string path = state_path(folder, cable);
        CABLE_STATE state;
        bool found = false;
        std::string at_fault, fault;
        if (!read_state_file(path, cable, state, found, file, at_fault, fault)) {
            error = "Simulated state file " + at_fault + ": " + fault;
            post_refusal(at_fault, fault);
            return false;
        }
        if (found)
            states.emplace_back(&cable, std::move(state));
        else
            file.kept = digest_of(file.power_up);
    }
    for (auto& [cable, state] : states) {
        std::string fault;
        restore_cable(*cable, state, true, fault);
        cable->changed_since_saved() = false;
    }
    for (std::size_t c = 0; c < world.cable_count(); ++c)
        take_as_saved(world.cable(c), cables[world.cable(c).id()]);
    process.folder = folder;
    process.world_serial = world.serial();
    process.cables = std::move(cables);
    gen_at_exit_save(sim_state_save);
    static const bool folds_at_exit = std::atexit(fold_at_exit) == 0;
    (void)folds_at_exit;
    return true;
}

SIM_CLAIM sim_state_claim(SIM_CABLE& cable, std::string& holder)
{
    using namespace sim_state_io;
    if (!cable.in_use_by().empty()) {
        holder = cable.in_use_by();
        return SIM_CLAIM::IN_USE;
    }
    PROCESS_STATE& process = process_state();
    if (process.folder.empty() || process.world_serial != sim_world().serial())
        return SIM_CLAIM::TAKEN;
    CABLE_FILE& file = process.cables[cable.id()];
    if (file.lock && file.lock->held())
        return SIM_CLAIM::TAKEN;
    std::error_code ignored;
    std::filesystem::create_directories(process.folder, ignored);
    auto lock = std::make_unique<FIO_PROCESS_LOCK>();
    bool unusable = false;
    if (!lock->try_take(state_path(process.folder, cable) + ".lock", holder_text(), &holder, &unusable)) {
        if (!unusable)
            return SIM_CLAIM::IN_USE;
        post_folder_refusal(process.folder, holder);
        return SIM_CLAIM::REFUSED;
    }
    // Another process may have saved the cable since this world was built: its state counts.
    const std::string path = state_path(process.folder, cable);
    const struct stat now = file_now(path);
    if (now.st_ino != 0 && (!same_file(now, file.seen) || !same_file(file_now(sim_journal_path(path)), file.journal_seen))) {
        CABLE_STATE state;
        bool found = false;
        std::string at_fault, fault;
        if (!read_state_file(path, cable, state, found, file, at_fault, fault)) {
            post_refusal(at_fault, fault);
            return SIM_CLAIM::REFUSED;
        }
        // Back to the board as built, then the state saved: what that state lacks is as at power-up.
        sim_state_restore(cable, file.power_up, fault);
        restore_cable(cable, state, true, fault);
        cable.changed_since_saved() = false;
        take_as_saved(cable, file);
    }
    file.lock = std::move(lock);
    return SIM_CLAIM::TAKEN;
}

bool sim_state_save()
{
    using namespace sim_state_io;
    std::lock_guard<THR_REENTRANT_LOCK> guard(sim_world_mutex());
    PROCESS_STATE& process = process_state();
    if (process.folder.empty())
        return true;
    SIM_WORLD& world = sim_world();
    const bool powered = !gen_get_sim_power_off();
    bool saved = true;
    for (std::size_t c = 0; c < world.cable_count(); ++c) {
        SIM_CABLE& cable = world.cable(c);
        CABLE_FILE* file = held_file(process, cable);
        if (!file)
            continue;
        // Without power every held cable is saved whole: what the power cycle took is gone.
        if (!powered) {
            saved = write_state(process, cable, *file, powered) && saved;
            continue;
        }
        if (cable.changed_since_saved() && !save_changes(process, cable, *file)) {
            saved = false;
            continue;
        }
        if (process.exiting && file->journal_whole != 0)
            fold_journal(process, cable, *file);
    }
    return saved;
}

unsigned long long sim_state_bytes_written()
{
    using namespace sim_state_io;
    std::lock_guard<THR_REENTRANT_LOCK> guard(sim_world_mutex());
    return process_state().bytes_written;
}

unsigned long sim_state_files_written()
{
    using namespace sim_state_io;
    std::lock_guard<THR_REENTRANT_LOCK> guard(sim_world_mutex());
    return process_state().files_written;
}
