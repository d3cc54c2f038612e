/*
 * Builds the engine's numbered messages from the rows of a constant catalogue and registers their
 * numbers when the library is loaded. A creator passes its row and arguments through new_typed()
 * to pgme_new_message_list(), where create_message() picks the class from the row's kind and the
 * suppression state, and the text and number are then filled in. The creators hand the new object
 * to the caller, who owns it, while the two posting functions build, post and delete in one call.
 * Suppression is looked up again for each information or warning message built, so no state is
 * kept here besides the registrar.
 */
#include "pgm/pgme/pgme_messages.h"

#include "platform/debughub/debughub_api.h"

#include <vector>

namespace {

// Numbers the engine registers with no message of its own: no operation posts them.
struct REGISTERED_NUMBER
{
    unsigned id;
    MSG_POST_TYPE kind;
};
constexpr REGISTERED_NUMBER NUMBERS_WITHOUT_MESSAGE[] = {
    {209003, MSG_ERROR}, {209049, MSG_ERROR}, {11650, MSG_WARNING}, {20527, MSG_ERROR}};

// Registers with the message service every message of the catalogue but the prompt (shown without
// registration), and the numbers without a message; the registrar lives as long as the library.
MSG_ID_REGISTRAR register_catalogue()
{
    // The two vectors run in parallel: the kind at an index belongs to the number at the same
    // index, so both must grow together.
    std::vector<unsigned> ids;
    std::vector<MSG_POST_TYPE> kinds;
    for (const PGME_MESSAGE* message : pgme_msg::CATALOGUE)
        if (message->kind != MSG_PROMPT) {
            ids.push_back(message->id);
            kinds.push_back(message->kind);
        }
    for (const REGISTERED_NUMBER& number : NUMBERS_WITHOUT_MESSAGE) {
        ids.push_back(number.id);
        kinds.push_back(number.kind);
    }
    return MSG_ID_REGISTRAR(ids.data(), kinds.data(), ids.size());
}

// Initialized during static initialization. The catalogue and the table above are constexpr, so
// they are ready by then whatever order the source files are initialized in.
const MSG_ID_REGISTRAR registrar = register_catalogue();

bool is_suppressed(const PGME_MESSAGE& message)
{
    return MSG_INDEX::get_default_index().is_suppressed(message.id);
}

// A new, empty message of the literal's kind, or the null message when the number is suppressed.
MSG_POST* create_message(const PGME_MESSAGE& message)
{
    // A suppressed number still yields an object, so callers can post and delete the result
    // without testing for a null pointer.
    switch (message.kind) {
    case MSG_INFO:
        if (is_suppressed(message))
            return new MSG_I_NULL;
        return new MSG_I;
    case MSG_WARNING:
        if (is_suppressed(message))
            return new MSG_W_NULL;
        return new MSG_W;
    case MSG_PROMPT:
        return new MSG_O;
    // Errors leave the switch for the return below it, which also gives a MSG_E for a kind that
    // has no case here. Suppression is not consulted on this path.
    case MSG_ERROR:
        break;
    }
    return new MSG_E;
}

// The cast is unchecked, so KIND must agree with the kind in the message's row: a row changed from
// warning to information needs its creator's return type changed as well.
template <typename KIND, typename... ARGS>
KIND* new_typed(const PGME_MESSAGE& message, const ARGS&... args)
{
    return static_cast<KIND*>(pgme_new_message(message, args...));
}

} // namespace

// Scans the catalogue in order and returns a pointer to the constant row itself, which the caller
// must not delete. Prompts are found too, but the table of numbers without a message is not
// searched.
const PGME_MESSAGE* pgme_catalogue_message(unsigned id)
{
    for (const PGME_MESSAGE* message : pgme_msg::CATALOGUE)
        if (message->id == id)
            return message;
    return nullptr;
}

MSG_POST* pgme_new_message_list(const PGME_MESSAGE& message, const std::vector<MSG_ARG>& args)
{
    MSG_POST* built = create_message(message);
    // A null message keeps neither text nor number, so the arguments of a suppressed message are
    // not formatted into it here.
    if (!built->is_null()) {
        built->fill_args_list(message.literal, args);
        built->set_id(message.id);
    }
    return built;
}

// The creators used here all make errors, which are not subject to suppression, so a nonzero code
// gives a full message. Code 0 leaves the pointer null, and deleting null does nothing.
void pgme_post_hub_error(int code)
{
    MSG_POST* message = nullptr;
    if (code == DHUB_ERR_UNKNOWN_HARDWARE)
        message = new_epgme_unknown_hardware();
    else if (code == DHUB_ERR_IN_USE)
        message = new_epgme_chain_in_use();
    else if (code != 0)
        message = new_epgme_unexpected_error(code);
    if (message != nullptr)
        message->post();
    delete message;
}

// Calls post() whatever the kind, so it suits information, warnings and errors; a prompt has to be
// prompted by its owner instead.
void pgme_post_message_list(const PGME_MESSAGE& message, const std::vector<MSG_ARG>& args)
{
    const MSG_POST* built = pgme_new_message_list(message, args);
    built->post();
    delete built;
}

using namespace pgme_msg;

// The creators from here on each tie one catalogue row to its message class. Arguments are
// numbered from 1 in the order they are passed, and a row's device_argument counts the same way,
// so reordering them means changing the row too.
MSG_E* new_epgme_backwards_check_error() { return new_typed<MSG_E>(EPGME_BACKWARDS_CHECK_ERROR); }
MSG_E* new_epgme_cant_recognize_flash_device(unsigned device)
{
    return new_typed<MSG_E>(EPGME_CANT_RECOGNIZE_FLASH_DEVICE, device);
}
MSG_E* new_epgme_chain_in_use() { return new_typed<MSG_E>(EPGME_CHAIN_IN_USE); }
MSG_E* new_epgme_configuration_failed() { return new_typed<MSG_E>(EPGME_CONFIGURATION_FAILED); }
// The argument is a number of devices, not the position of one.
MSG_I* new_ipgme_configuration_succeeded(unsigned device_count)
{
    return new_typed<MSG_I>(IPGME_CONFIGURATION_SUCCEEDED, device_count);
}
MSG_E* new_epgme_corrupted_file(const std::string& file_name)
{
    return new_typed<MSG_E>(EPGME_CORRUPTED_FILE, file_name);
}
MSG_E* new_epgme_device_blank_check_error(unsigned device)
{
    return new_typed<MSG_E>(EPGME_DEVICE_BLANK_CHECK_ERROR, device);
}
MSG_E* new_epgme_device_is_not_supp() { return new_typed<MSG_E>(EPGME_DEVICE_IS_NOT_SUPP); }
MSG_E* new_epgme_device_siid_error(unsigned device)
{
    return new_typed<MSG_E>(EPGME_DEVICE_SIID_ERROR, device);
}
MSG_E* new_epgme_device_verify_error(unsigned device)
{
    return new_typed<MSG_E>(EPGME_DEVICE_VERIFY_ERROR, device);
}
MSG_I* new_ipgme_display_idcode(unsigned device, const std::string& idcode_hex)
{
    return new_typed<MSG_I>(IPGME_DISPLAY_IDCODE, device, idcode_hex);
}
MSG_I* new_ipgme_display_siid(unsigned device, const std::string& silicon_id)
{
    return new_typed<MSG_I>(IPGME_DISPLAY_SIID, device, silicon_id);
}
// The value is passed on unchanged: despite the parameter's name no 1 is added here, so the caller
// supplies the number to be shown.
MSG_W* new_wpgme_enforce_fullchip_operation(unsigned device_index)
{
    return new_typed<MSG_W>(WPGME_ENFORCE_FULLCHIP_OPERATION, device_index);
}
// The text travels as an argument and not as part of the literal, so a slash in it does not
// disturb the split between the literal's text and its identifier.
MSG_I* new_ipgme_engine_info(const std::string& text) { return new_typed<MSG_I>(IPGME_ENGINE_INFO, text); }
MSG_E* new_epgme_invalid_operation_clamp() { return new_typed<MSG_E>(EPGME_INVALID_OPERATION_CLAMP); }
MSG_I* new_ipgme_jbi_dummy_message(const std::string& text)
{
    return new_typed<MSG_I>(IPGME_JBI_DUMMY_MESSAGE, text);
}
MSG_I* new_ipgme_jbi_message(const std::string& text) { return new_typed<MSG_I>(IPGME_JBI_MESSAGE, text); }
MSG_I* new_ipgme_operation_cancelled() { return new_typed<MSG_I>(IPGME_OPERATION_CANCELLED); }
MSG_E* new_epgme_operation_failed() { return new_typed<MSG_E>(EPGME_OPERATION_FAILED); }
MSG_I* new_ipgme_operation_succeeded() { return new_typed<MSG_I>(IPGME_OPERATION_SUCCEEDED); }
MSG_I* new_ipgme_performing_blank_check() { return new_typed<MSG_I>(IPGME_PERFORMING_BLANK_CHECK); }
MSG_I* new_ipgme_performing_blank_check_on_device(unsigned device)
{
    return new_typed<MSG_I>(IPGME_PERFORMING_BLANK_CHECK_ON_DEVICE, device);
}
MSG_I* new_ipgme_performing_erase(const std::string& device_kind)
{
    return new_typed<MSG_I>(IPGME_PERFORMING_ERASE, device_kind);
}
MSG_I* new_ipgme_performing_erase_on_device(unsigned device)
{
    return new_typed<MSG_I>(IPGME_PERFORMING_ERASE_ON_DEVICE, device);
}
MSG_I* new_ipgme_performing_examine() { return new_typed<MSG_I>(IPGME_PERFORMING_EXAMINE); }
MSG_I* new_ipgme_performing_examine_on_device(unsigned device)
{
    return new_typed<MSG_I>(IPGME_PERFORMING_EXAMINE_ON_DEVICE, device);
}
MSG_I* new_ipgme_performing_program() { return new_typed<MSG_I>(IPGME_PERFORMING_PROGRAM); }
MSG_I* new_ipgme_performing_program_on_device(unsigned device)
{
    return new_typed<MSG_I>(IPGME_PERFORMING_PROGRAM_ON_DEVICE, device);
}
// An empty prefix is still passed as argument 1, so the row receives the same number of arguments
// with or without a margin.
MSG_I* new_ipgme_performing_verify(const std::string& prefix)
{
    return new_typed<MSG_I>(IPGME_PERFORMING_VERIFY, prefix);
}
// The prefix comes first, which makes the device argument 2 here, whereas it is argument 1 in the
// other creators for an operation on a device.
MSG_I* new_ipgme_performing_verify_on_device(const std::string& prefix, unsigned device)
{
    return new_typed<MSG_I>(IPGME_PERFORMING_VERIFY_ON_DEVICE, prefix, device);
}
// The device comes last, as argument 3 after the two sizes.
MSG_W* new_wpgme_pgme_spi_special_support(unsigned file_size_mb, unsigned flash_size_mb, unsigned device)
{
    return new_typed<MSG_W>(WPGME_PGME_SPI_SPECIAL_SUPPORT, file_size_mb, flash_size_mb, device);
}
MSG_I* new_ipgme_pr_message(const std::string& status) { return new_typed<MSG_I>(IPGME_PR_MESSAGE, status); }
MSG_E* new_epgme_sector_protect_error() { return new_typed<MSG_E>(EPGME_SECTOR_PROTECT_ERROR); }
// The one creator here that returns a prompt. Its number is neither registered nor checked for
// suppression, so the caller gets a full MSG_O.
MSG_O* new_opgme_sfl_cant_program_unknown_device_chain()
{
    return new_typed<MSG_O>(OPGME_SFL_CANT_PROGRAM_UNKNOWN_DEVICE_CHAIN);
}
MSG_E* new_epgme_sfl_granted_failed(unsigned device)
{
    return new_typed<MSG_E>(EPGME_SFL_GRANTED_FAILED, device);
}
MSG_E* new_epgme_sfl_not_found(unsigned device) { return new_typed<MSG_E>(EPGME_SFL_NOT_FOUND, device); }
MSG_E* new_epgme_sfl_version_inconsistence() { return new_typed<MSG_E>(EPGME_SFL_VERSION_INCONSISTENCE); }
// Also the fallback of pgme_post_hub_error() for codes without a message of their own; the code
// stays signed on its way to the argument.
MSG_E* new_epgme_unexpected_error(int error_code)
{
    return new_typed<MSG_E>(EPGME_UNEXPECTED_ERROR, error_code);
}
MSG_E* new_epgme_unknown_hardware() { return new_typed<MSG_E>(EPGME_UNKNOWN_HARDWARE); }
MSG_E* new_epgme_unsupported_adapter() { return new_typed<MSG_E>(EPGME_UNSUPPORTED_ADAPTER); }
