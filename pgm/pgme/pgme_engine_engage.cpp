// PGME_PROGRAMMER::engage: one programming run, from the start message to the end message; and the
// chain check a caller may run before it.
#include "pgm/pgme/pgme_engine.h"

#include "pgm/pgme/pgme_algorithm.h"
#include "pgm/pgme/pgme_asc_algorithm.h"
#include "pgm/pgme/pgme_socket_adapter.h"
#include "pgm/pgme/pgme_jbi.h"
#include "pgm/pgme/pgme_jtag.h"
#include "pgm/pgme/pgme_jtag_sequence.h"
#include "pgm/pgme/pgme_messages.h"
#include "platform/corelib/corelib_exit.h"
#include "platform/corelib/corelib_fileio.h"
#include "platform/corelib/corelib_general.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_jbi.h"

#include <algorithm>
#include <cctype>
#include <memory>

using namespace pgme_msg;

namespace
{
constexpr const char* ENGINE_ENGAGE_SOURCE = "pgm/pgme/pgme_engine";
constexpr unsigned ENGAGE_ALL_OPERATIONS = 0xFFFFFFFF;

std::string lower_case(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Strips the dot the file service's extension strings may carry.
std::string bare_extension(const std::string& extension)
{
    return !extension.empty() && extension[0] == '.' ? extension.substr(1) : extension;
}

// Actions a byte-code file offers (PGMIO_BITFIELD::get_jam_device_type).
constexpr std::uint32_t JBI_TYPE_PROGRAM = 0x04;
constexpr std::uint32_t JBI_TYPE_CONFIGURE = 0x08;
constexpr std::uint32_t JBI_TYPE_KEY_PROGRAM = 0x20;
constexpr std::uint32_t JBI_TYPE_KEY_CONFIGURE = 0x40;

} // namespace

bool pgme_is_playable_byte_code(const PGM_CHAIN_ELEMENT* element)
{
    const PGMIO_BITFIELD* bitfield = element->get_bitfield();
    if (!bitfield)
        return false;
    const unsigned char* file = bitfield->get_jam_buffer();
    const std::uint64_t length = bitfield->get_byte_size();
    PGMIO_JBI_HEADER header;
    return PGMIO_JBI_JTAG::jbi_check_crc(file, length) == PGMIO_JBI_JTAG::JBI_SUCCESS &&
           PGMIO_JBI_JTAG::jbi_read_header(file, length, &header) == PGMIO_JBI_JTAG::JBI_SUCCESS;
}

namespace
{

// The player's actions for the element's operation mask: erase, or the action the mask asks for
// (a mask that asks for none succeeds with nothing to do).
bool play_byte_code(PGME_JBI_PLAYER& player, PGM_CHAIN_ELEMENT* element, unsigned mask)
{
    if (mask & PGM_OP_ERASE)
        return player.erase(element);
    return pgme_play_byte_code_action(player, element, mask, false);
}

// The program actions a byte-code file offers, by the device type its header gives.
struct PROGRAM_ACTION
{
    std::uint32_t type;
    int action;
};
constexpr PROGRAM_ACTION PROGRAM_ACTIONS[] = {
    {JBI_TYPE_CONFIGURE, PGME_JBI_PLAYER::ACTION_CONFIGURE},
    {JBI_TYPE_PROGRAM, PGME_JBI_PLAYER::ACTION_PROGRAM},
    {JBI_TYPE_KEY_CONFIGURE, PGME_JBI_PLAYER::ACTION_KEY_CONFIGURE},
    {JBI_TYPE_KEY_PROGRAM, PGME_JBI_PLAYER::ACTION_KEY_PROGRAM},
};

// The device-type bits of the program actions the element's byte code offers.
std::uint32_t program_actions_offered(const PGM_CHAIN_ELEMENT* element)
{
    return element->get_bitfield()->get_jam_device_type() &
           (JBI_TYPE_CONFIGURE | JBI_TYPE_PROGRAM | JBI_TYPE_KEY_CONFIGURE | JBI_TYPE_KEY_PROGRAM);
}
} // namespace

std::vector<int> pgme_byte_code_actions(const PGM_CHAIN_ELEMENT* element, unsigned mask, bool erase_alone)
{
    if (erase_alone && (mask & PGM_OP_ERASE))
        return {PGME_JBI_PLAYER::ACTION_ERASE};
    if (mask & PGM_OP_PROGRAM)
    {
        // The actions are read from the file: one that is no byte code (a text JAM file, a damaged
        // file or header) is reported by the player as for any other action.
        if (!pgme_is_playable_byte_code(element))
            return {PGME_JBI_PLAYER::ACTION_PROGRAM};
        const std::uint32_t type = program_actions_offered(element);
        std::vector<int> actions;
        for (const PROGRAM_ACTION& row : PROGRAM_ACTIONS)
            if (type & row.type)
                actions.push_back(row.action);
        // A key is either configured (when the element asks for a volatile key) or programmed.
        const bool volatile_key = element->get_configure_volatile_security_key();
        std::erase(actions, volatile_key && (type & JBI_TYPE_KEY_CONFIGURE) ? PGME_JBI_PLAYER::ACTION_KEY_PROGRAM
                                                                            : PGME_JBI_PLAYER::ACTION_KEY_CONFIGURE);
        return actions;
    }
    if (mask & PGM_OP_BLANK_CHECK)
        return {PGME_JBI_PLAYER::ACTION_BLANKCHECK};
    if (mask & PGM_OP_VERIFY)
        return {PGME_JBI_PLAYER::ACTION_VERIFY};
    if (mask & PGM_OP_CHECKSUM)
        return {PGME_JBI_PLAYER::ACTION_READ_CHECKSUM};
    return {};
}

bool pgme_is_byte_code_file(const PGM_CHAIN_ELEMENT* element)
{
    const std::string extension = bare_extension(lower_case(element->get_extension()));
    if (extension.empty())
        return false;
    for (const int type : {FIO_EXTENSION_JAM, FIO_EXTENSION_JBC})
        if (extension == bare_extension(lower_case(FIO_EXTENSION_TYPE_INFO::get_extension_string(type))))
            return true;
    return false;
}

bool pgme_is_byte_code_device(const ZOZ_EZIICE* device)
{
    return device != nullptr && device->get_name() == "MULTIPLE";
}

bool pgme_play_byte_code_action(PGME_JBI_PLAYER& player, PGM_CHAIN_ELEMENT* element, unsigned mask, bool refuse_nothing)
{
    const std::vector<int> actions = pgme_byte_code_actions(element, mask, false);
    // A program of a file that offers no program action fails; a mask that selects no action
    // succeeds with nothing to do, unless the caller refuses it.
    const bool no_program_action = (mask & PGM_OP_PROGRAM) && actions.empty() && program_actions_offered(element) == 0;
    if (no_program_action || (actions.empty() && refuse_nothing))
    {
        pgme_post_message(EPGME_OPERATION_FAILED);
        return false;
    }
    for (const int action : actions)
        if (!player.play(action, element))
            return false;
    return true;
}

bool PGME_PROGRAMMER::engage(PGM_PROGRAMMING_MODE mode, std::vector<PGM_CHAIN_ELEMENT*>* chain, bool two_pass,
                             unsigned long* status)
{
    pgme_debug_print(2, "%s", "Engage");
    const PGME_HWL_ERROR_RUN run_errors;
    pgme_post_message(IPGME_PROG_START_TIME, gen_get_date_time_string());
    set_user_stop(false);
    // Each run finds out afresh whether an algorithm serves its chain, and which devices it works on.
    m_device_supported = false;
    m_work_done.clear();
    if (chain)
        for (const PGM_CHAIN_ELEMENT* element : *chain)
            record_blocks_asked(*element);
    set_progress_devices({});
    if (s_last_percent != 0)
        set_percent_complete(0);

    // A caller without a chain runs an empty one.
    std::vector<PGM_CHAIN_ELEMENT*> no_chain;
    m_device_chain = chain ? chain : &no_chain;
    std::vector<PGM_CHAIN_ELEMENT*> working;
    get_device_chain_without_dummy_jtag_bit(&working);
    if (!chain)
        m_device_chain = nullptr;

    bool result = false;
    pgme_debug_print(2, "%s", "Request Hardware");
    if (!m_hardware)
    {
        pgme_post_message(EPGME_HARDWARE_UNAVAILABLE, "Unknown");
    }
    else
    {
        pgme_debug_print(2, "%s", "Using HWL Programmer support");
        if (check_chain(mode, &working) && !refuse_work_without_file(mode, working))
        {
            switch (mode)
            {
            case PGM_MODE_PASSIVE_SERIAL:
                result = configure_sram(&working);
                break;
            case PGM_MODE_ACTIVE_SERIAL:
                result = engage_active_serial(working);
                break;
            case PGM_MODE_JTAG_SOCKET:
            case PGM_MODE_JTAG:
                result = engage_jtag(mode, working, two_pass, status);
                break;
            default:
                pgme_internal_error(ENGINE_ENGAGE_SOURCE, "Unknown programming mode", __LINE__);
            }
        }
        if (result && s_last_percent != 100)
            set_percent_complete(100);
        // A road keeps what a successful run wrote before it tells its success; what a failed one
        // wrote is kept after its failure was told, so a state that cannot be kept follows the
        // failure of the device instead of being taken for it.
        if (!result)
            (void)gen_save_now();
        pgme_debug_print(2, "%s", "Release Hardware");
    }
    pgme_post_message(IPGME_PROG_END_TIME, gen_get_date_time_string());
    return result;
}

bool PGME_PROGRAMMER::check_physical_chain(PGM_PROGRAMMING_MODE mode, std::vector<PGM_CHAIN_ELEMENT*>* chain)
{
    const bool jtag_road = mode == PGM_MODE_JTAG || mode == PGM_MODE_JTAG_SOCKET;
    if (!m_hardware || !chain || !jtag_road || (get_hwl_features() & HWL_FEATURE_SOCKET_ADAPTER))
        return true;
    // The working chain of a run: the algorithms compare it, not the description's dummy positions.
    std::vector<PGM_CHAIN_ELEMENT*>* const run_chain = m_device_chain;
    m_device_chain = chain;
    std::vector<PGM_CHAIN_ELEMENT*> working;
    get_device_chain_without_dummy_jtag_bit(&working);
    m_device_chain = run_chain;
    if (std::any_of(working.begin(), working.end(), pgme_is_byte_code_file))
        return true;
    PGME_ALGORITHM check(this, &working, get_chain_id(), "CHAIN", "physical chain check", "1.0");
    return check.request_hardware() && check.release_hardware();
}

bool PGME_PROGRAMMER::engage_jtag(PGM_PROGRAMMING_MODE mode, std::vector<PGM_CHAIN_ELEMENT*>& working,
                                  bool two_pass, unsigned long* status)
{
    std::unique_ptr<PGME_JTAG_CHAIN> jtag_chain = std::make_unique<PGME_JTAG_CHAIN>(working);
    const auto byte_code_files = std::count_if(working.begin(), working.end(), pgme_is_byte_code_file);

    bool result;
    if (byte_code_files == 0)
    {
        PGME_JTAG_SEQUENCE sequence(*this, mode, working, jtag_chain, two_pass, status);
        result = sequence.run();
    }
    else if (working.size() > 1)
    {
        pgme_post_message(EPGME_MULTIPLE_CHAINS);
        result = false;
    }
    else
    {
        result = engage_byte_code(mode, working);
    }

    if (m_programming_done_callback)
        m_programming_done_callback(working);
    return result;
}

bool PGME_PROGRAMMER::engage_byte_code(PGM_PROGRAMMING_MODE mode, std::vector<PGM_CHAIN_ELEMENT*>& working)
{
    // The player's runners post their own success, cancel and error messages: no run summary here.
    PGM_CHAIN_ELEMENT* element = working.front();
    const unsigned mask = element->get_operation_mask();
    set_progress_devices({element}, {.operations = mask});
    PGME_JBI_PLAYER player(this);
    if (!player.open_chain(get_chain_id()))
        return false;
    // With in-socket adapters, a device that sits in a socket is identified and powered first.
    const bool in_socket = mode == PGM_MODE_JTAG_SOCKET && element->create_pcf_tree(true);
    bool ok = !in_socket || PGME_SOCKET_ADAPTER::prepare_for_player(player.opened(), get_chain_id(), element);
    ok = ok && player.lock_device();
    if (ok)
        ok = play_byte_code(player, element, mask);
    player.close_device();
    return ok;
}

bool PGME_PROGRAMMER::engage_active_serial(std::vector<PGM_CHAIN_ELEMENT*>& working)
{
    // The active-serial algorithm alone, on the one flash of the cable's active-serial port. A
    // failed step leaves four-byte mode and gives the pins back before the handle is closed.
    PGME_ASC_ALGORITHM asc(this, &working, get_chain_id());
    bool ok = true;
    if (asc.num_operation_devices(ENGAGE_ALL_OPERATIONS, false, false, DEFAULT_STATE) != 0)
    {
        ok = asc.init() && asc.run_stages(true) && asc.end();
        if (ok)
            asc.record_stage(ENGAGE_ALL_OPERATIONS, PGM_OP_ALL_BASIC, PGME_STAGE_ON::DEVICE);
        else
            asc.release_after_failure();
    }
    return post_run_summary(ok);
}

bool PGME_PROGRAMMER::post_run_summary(bool ok)
{
    if (!m_device_supported)
    {
        pgme_post_message(EPGME_DEVICE_IS_NOT_SUPP);
        return false;
    }
    if (ok)
    {
        // What the run wrote is kept before its success is told. When it cannot be, the reason
        // posted (naming the state file) is the run's one failure: no device failed.
        if (!gen_save_now())
            return false;
        // engage reports the last progress after this, whichever stage reported last.
        pgme_post_message(IPGME_OPERATION_SUCCEEDED);
        return true;
    }
    if (get_user_stop())
        pgme_post_message(IPGME_OPERATION_CANCELLED);
    else
        pgme_post_message(EPGME_OPERATION_FAILED);
    return false;
}
