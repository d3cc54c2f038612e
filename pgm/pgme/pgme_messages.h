// The engine's numbered messages: every literal with its number and kind, the creators of the
// frequent ones, and the generic builder behind them that applies the suppression rule.
//
// A literal holds the text, a slash and the identifier; only what follows the last slash is the
// identifier, so texts may hold slashes of their own. The caller of a builder or creator owns the
// message: it posts it (a prompt is prompted) and deletes it.
#pragma once

#include "platform/corelib/corelib_messages.h"

#include <string>
#include <vector>

// What a message of the catalogue is about (pgme_message_catalogue.inc says how its device number is
// counted): a device, the device's file, the cable, or none of these.
enum class PGME_SUBJECT
{
    RUN,
    DEVICE,
    FILE,
    CABLE,
};
struct PGME_ABOUT
{
    PGME_SUBJECT subject = PGME_SUBJECT::RUN;
    // The argument (from 1) that holds the device number; 0 for none.
    unsigned device_argument = 0;
};

// One message of the engine's catalogue.
struct PGME_MESSAGE
{
    unsigned id;
    MSG_POST_TYPE kind;
    const char* literal;
    PGME_ABOUT about;
};

// Builds a message of the catalogue with its arguments. An information or warning number that the
// default message index suppresses gives the null message of its kind; errors and prompts are
// always built in full.
MSG_POST* pgme_new_message_list(const PGME_MESSAGE& message, const std::vector<MSG_ARG>& args);

template <typename... ARGS>
MSG_POST* pgme_new_message(const PGME_MESSAGE& message, const ARGS&... args)
{
    return pgme_new_message_list(message, {MSG_ARG(args)...});
}

// Builds, posts and deletes a message (for the messages that have no creator of their own).
void pgme_post_message_list(const PGME_MESSAGE& message, const std::vector<MSG_ARG>& args);

template <typename... ARGS>
void pgme_post_message(const PGME_MESSAGE& message, const ARGS&... args)
{
    pgme_post_message_list(message, {MSG_ARG(args)...});
}

// The catalogue's message of a number; null for a number that is not the engine's.
const PGME_MESSAGE* pgme_catalogue_message(unsigned id);

// Posts what a debug-hub error code means (nothing for 0): unknown hardware, chain in use, or an
// unexpected error with the code.
void pgme_post_hub_error(int code);

// A broken invariant of the engine, reported under the name the reporting source goes by and the
// line of the failed check; does not return.
[[noreturn]] inline void pgme_internal_error(const char* source, const std::string& text, int line)
{
    MSG_INTERNAL_ERROR::report(text, "PGME", source, line);
}

// Creators of the frequent messages. Devices are numbered from 1 (chain position + 1).
MSG_E* new_epgme_backwards_check_error();
MSG_E* new_epgme_cant_recognize_flash_device(unsigned device);
MSG_E* new_epgme_chain_in_use();
MSG_E* new_epgme_configuration_failed();
MSG_I* new_ipgme_configuration_succeeded(unsigned device_count);
MSG_E* new_epgme_corrupted_file(const std::string& file_name);
MSG_E* new_epgme_device_blank_check_error(unsigned device);
MSG_E* new_epgme_device_is_not_supp();
MSG_E* new_epgme_device_siid_error(unsigned device);
MSG_E* new_epgme_device_verify_error(unsigned device);
MSG_I* new_ipgme_display_idcode(unsigned device, const std::string& idcode_hex);
MSG_I* new_ipgme_display_siid(unsigned device, const std::string& silicon_id);
MSG_W* new_wpgme_enforce_fullchip_operation(unsigned device_index);
MSG_I* new_ipgme_engine_info(const std::string& text);
MSG_E* new_epgme_invalid_operation_clamp();
MSG_I* new_ipgme_jbi_dummy_message(const std::string& text);
MSG_I* new_ipgme_jbi_message(const std::string& text);
MSG_I* new_ipgme_operation_cancelled();
MSG_E* new_epgme_operation_failed();
MSG_I* new_ipgme_operation_succeeded();
MSG_I* new_ipgme_performing_blank_check();
MSG_I* new_ipgme_performing_blank_check_on_device(unsigned device);
MSG_I* new_ipgme_performing_erase(const std::string& device_kind);
MSG_I* new_ipgme_performing_erase_on_device(unsigned device);
MSG_I* new_ipgme_performing_examine();
MSG_I* new_ipgme_performing_examine_on_device(unsigned device);
MSG_I* new_ipgme_performing_program();
MSG_I* new_ipgme_performing_program_on_device(unsigned device);
// The prefix ("high-margin ", "low-margin " or empty) carries its own trailing blank.
MSG_I* new_ipgme_performing_verify(const std::string& prefix);
MSG_I* new_ipgme_performing_verify_on_device(const std::string& prefix, unsigned device);
MSG_W* new_wpgme_pgme_spi_special_support(unsigned file_size_mb, unsigned flash_size_mb, unsigned device);
MSG_I* new_ipgme_pr_message(const std::string& status);
MSG_E* new_epgme_sector_protect_error();
MSG_O* new_opgme_sfl_cant_program_unknown_device_chain();
MSG_E* new_epgme_sfl_granted_failed(unsigned device);
MSG_E* new_epgme_sfl_not_found(unsigned device);
MSG_E* new_epgme_sfl_version_inconsistence();
// error_code: a JTAG-client or debug-hub error code.
MSG_E* new_epgme_unexpected_error(int error_code);
MSG_E* new_epgme_unknown_hardware();
MSG_E* new_epgme_unsupported_adapter();

// The catalogue (pgme_message_catalogue.inc): each row is the message named by its identifier.
namespace pgme_msg {

// The catalogue's `about` column.
inline constexpr PGME_ABOUT ABOUT_RUN{PGME_SUBJECT::RUN, 0};
inline constexpr PGME_ABOUT ABOUT_CABLE{PGME_SUBJECT::CABLE, 0};
constexpr PGME_ABOUT about_device(unsigned argument) { return {PGME_SUBJECT::DEVICE, argument}; }
constexpr PGME_ABOUT about_file(unsigned argument) { return {PGME_SUBJECT::FILE, argument}; }

#define PGME_MESSAGE_ROW(identifier, number, kind, about, text) \
    inline constexpr PGME_MESSAGE identifier{number, kind, text "/" #identifier, about};
#include "pgm/pgme/pgme_message_catalogue.inc"
#undef PGME_MESSAGE_ROW

// Every message of the catalogue, in its order.
inline constexpr const PGME_MESSAGE* CATALOGUE[] = {
#define PGME_MESSAGE_ROW(identifier, number, kind, about, text) &identifier,
#include "pgm/pgme/pgme_message_catalogue.inc"
#undef PGME_MESSAGE_ROW
};

} // namespace pgme_msg
