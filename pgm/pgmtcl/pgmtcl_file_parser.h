// Reports on programming files. A derived class knows one file kind: its read_file_info fills titled
// sections of named groups of name/value pairs, and get_file_info renders them as plain text. The
// reports link neither Tcl nor protobuf: the Tcl package installs how their messages reach an
// interpreter, and the reports that read option records (SOF, PMSF) live in a library of their own.
#pragma once

#include "platform/corelib/corelib_fileio.h"
#include "platform/proglib/bitstream/bitasm_records.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct Tcl_Interp;
class MSG_POST;
class BITASM_SOF_READER;
namespace PB {
class OPTIONS;
}

struct PGMTCL_FILE_INFO_GROUP
{
    std::string name;
    std::vector<std::pair<std::string, std::string>> items;
};

struct PGMTCL_FILE_INFO_SECTION
{
    std::string title; // empty: the section prints no banner
    std::vector<PGMTCL_FILE_INFO_GROUP> groups;
};

class PGMTCL_FILE_PARSER
{
public:
    PGMTCL_FILE_PARSER(FIO_PATH file_path, Tcl_Interp* tcl_interp);
    PGMTCL_FILE_PARSER(const PGMTCL_FILE_PARSER& other) = default;
    PGMTCL_FILE_PARSER& operator=(const PGMTCL_FILE_PARSER& other) = default;
    virtual ~PGMTCL_FILE_PARSER();

    // Reads the file and appends its sections; true when the report could be made. A reader that
    // refuses the file has posted why.
    virtual bool read_file_info(std::vector<PGMTCL_FILE_INFO_SECTION>& sections) = 0;

    // Renders the report into text. On false the text is left as the caller passed it.
    virtual bool get_file_info(std::string& text);

    Tcl_Interp* get_tcl_interp() const { return m_tcl_interp; }
    void set_verbose(bool verbose) { m_verbose = verbose; }

protected:
    using ITEMS = std::vector<std::pair<std::string, std::string>>;

    static std::string bool_to_string(bool value);
    static std::string word_to_hex_string(uint16_t value);
    static std::string dword_to_hex_string(uint32_t value);
    static std::string qword_to_hex_string(uint64_t value);
    static std::string int_to_string(int32_t value);
    static std::string uint_to_string(uint32_t value);

    // A device's version text read as a number the way std::stof reads it (leading blanks skipped,
    // longest numeric prefix), without throwing: a text that is no number, or is out of range,
    // gives current back unchanged.
    static float version_from_text(const std::string& text, float current);

    // Appends the lines that say how the file is signed: a short summary, or every chain and key
    // when verbose.
    void read_signature_chain(std::vector<BITASM_SIGNATURE_CHAIN_INFO> chains, ITEMS& items) const;

    // What the SOF and PMSF reports share, defined with them (pgmtcl_file_parser_options.cpp) as it
    // needs the option records. The analyser's SOF reader of this report's file, released with
    // BITASM_MGR::delete_sof_reader_ptr; null, with the message posted, when the file is missing or
    // refused. info is the record the analyser fills.
    BITASM_SOF_READER* open_sof_reader(BITASM_SOF_DEVICE_INFO& info) const;
    // The "Error" group when the analyser found fault with the file; kind names the file ("SOF").
    static void add_error_group(std::vector<PGMTCL_FILE_INFO_GROUP>& groups, const BITASM_SOF_DEVICE_INFO& info,
                                const char* kind);
    // The "POF%d region ID" and "POF%d hash" rows of a secondary option record that lists its
    // partial-reconfiguration regions.
    static void add_pr_region_rows(const PB::OPTIONS* secondary, ITEMS& items);
    // The "Owner root key hash" row of the key file the header names "device_design_akf"; false, with
    // the message posted, when the temporary key file cannot be written.
    bool add_owner_root_key_hash(const std::vector<unsigned char>& key_file, ITEMS& items) const;

    // Posts "Cannot save or open file" for this report's file.
    void post_file_io_error() const;
    // Posts "File ... is <kind>. <detail>." for this report's file; kind is "invalid" or "corrupted".
    void post_corrupted_file(const std::string& kind, const std::string& detail) const;

    // Posts an error message, which it deletes; several errors of one read are all kept. Once the
    // watched file has changed, the message gives way to the one that says so.
    void post_error(MSG_POST* message) const;
    // Watches the source the read under way takes the file's bytes from: a file that changes while it
    // is read gives one message that says so, not the errors its changed bytes would give.
    void watch_source(std::shared_ptr<const BITASM_BYTE_SOURCE> source) const { m_watched = std::move(source); }
    // Whether the watched file has changed since it was opened; the message is posted the first time.
    bool source_changed() const;
    // Posts a message, which it deletes: to the interpreter when there is one, else to the message
    // service. after_earlier: an error that follows earlier ones of the same read keeps them.
    void post_message(MSG_POST* message, bool after_earlier) const;

    // While one lives, the messages the parser posts wait in it, in order: for work done before it is
    // known whether its messages stand. release() posts them as they would have been posted; those
    // not released are deleted with it, and the errors they counted forgotten.
    class HELD_MESSAGES
    {
    public:
        explicit HELD_MESSAGES(const PGMTCL_FILE_PARSER& parser);
        ~HELD_MESSAGES();
        HELD_MESSAGES(const HELD_MESSAGES&) = delete;
        HELD_MESSAGES& operator=(const HELD_MESSAGES&) = delete;

        void release();

    private:
        friend class PGMTCL_FILE_PARSER;

        const PGMTCL_FILE_PARSER& m_parser;
        std::vector<std::pair<std::unique_ptr<MSG_POST>, bool>> m_messages; // each with after_earlier
        const unsigned m_errors_before;
        const bool m_change_posted_before;
    };

    FIO_PATH m_file_path;
    Tcl_Interp* m_tcl_interp;
    bool m_verbose = false;

private:
    mutable unsigned m_errors_posted = 0; // by the read under way
    mutable std::shared_ptr<const BITASM_BYTE_SOURCE> m_watched;
    mutable bool m_change_posted = false;
    mutable HELD_MESSAGES* m_holder = nullptr;
};

// A new report parser for the file, owned by the caller; null when the file does not exist or no
// report reads its kind.
PGMTCL_FILE_PARSER* pgmtcl_new_file_parser(const FIO_PATH& path, Tcl_Interp* tcl_interp);

// How a report's message reaches the interpreter it was made for; installed by the Tcl package.
// The poster deletes the message.
using PGMTCL_REPORT_POSTER = void (*)(MSG_POST* message, Tcl_Interp* interp, bool after_earlier);
void pgmtcl_set_report_poster(PGMTCL_REPORT_POSTER poster);
