/*
 * Runs a key-provisioning session for one device of the chain and serves the plug-in's calls
 * during it. init() stores the options and builds the SDM utility on top of a holder for the
 * chain's algorithm elements; end() takes both down in reverse. In between, send_message() routes
 * packets to the device, wrapped keys to a file, and PUF data to flash and, depending on the
 * settings, to a file too. Packets and flash writes need a live session, while configuration
 * lookups and file saves work from the stored options and settings alone.
 */
#include "pgm/pgme/pgme_bkp_engine.h"

#include "h/pgm_safe_format.h"
#include "pgm/pgme/pgme_engine.h"
#include "pgm/pgme/pgme_messages.h"
#include "pgm/pgme/pgme_unified_custom_engine.h"
#include "platform/corelib/corelib_messages.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/proglib/algo/pgmalgo_do_sdm_util.h"
#include "platform/proglib/algo/pgmalgo_records.h"
#include "platform/proglib/proglib_chain_element.h"
#include "platform/proglib/proglib_device_index.h"
#include "platform/proglib/proglib_f2p.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace {

using namespace pgme_msg;

const char* const BKP_ENGINE_MODULE = "PGME";
const char* const BKP_ENGINE_SOURCE = "pgm/pgme/pgme_bkp_engine";
const char* const PLUGIN_NAME = "BKP PLUGIN";
const char* const ENGINE_NAME = "Key provisioning";

const char* const SAVE_NAME_SETTING = "PGM_BKP_SAVE_PUF_DATA_AS";
const char* const SAVE_TO_MACHINE_SETTING = "BKP_SAVE_WKEY_TO_MACHINE";
const char* const DEFAULT_SAVE_NAME = "bkp_auto.wkey";

// Devices from this version on keep PUF data in the BOS partition, older ones in the PUF data block.
constexpr double BOS_PARTITION_VERSION = 1.5;

// The configuration keys a plug-in may ask for, and the option each answers with.
struct CONFIG_KEY
{
    const char* key;
    std::string PGMBKP_OPTIONS::*option;
};
const CONFIG_KEY CONFIG_KEYS[] = {
    {"bkp_cfg_id", &PGMBKP_OPTIONS::cfg_id},
    {"bkp_ip", &PGMBKP_OPTIONS::ip},
    {"bkp_port", &PGMBKP_OPTIONS::port},
    {"bkp_tls_ca_cert", &PGMBKP_OPTIONS::tls_ca_cert},
    {"bkp_tls_prog_cert", &PGMBKP_OPTIONS::tls_prog_cert},
    {"bkp_tls_prog_key", &PGMBKP_OPTIONS::tls_prog_key},
    {"bkp_tls_prog_key_pass", &PGMBKP_OPTIONS::tls_prog_key_pass},
    {"bkp_proxy_address", &PGMBKP_OPTIONS::proxy_address},
    {"bkp_proxy_user", &PGMBKP_OPTIONS::proxy_user},
    {"bkp_proxy_password", &PGMBKP_OPTIONS::proxy_password},
};

const Message_t SUPPORTED_MESSAGES[] = {MESSAGE_SDM_PACKET,    MESSAGE_WRAPPED_KEY,           MESSAGE_PUF_SECTION_1,
                                        MESSAGE_PUF_SECTION_3, MESSAGE_PUF_SECTION_3_FLAGGED, MESSAGE_PUF_SECTION_4_FLAGGED};

// Where each kind of PUF data goes in flash.
struct PUF_PUSH
{
    Message_t kind;
    unsigned section;
    bool flag;
};
// A kind in neither this table nor the two branches of send_message() ends as STATUS_FAILURE.
const PUF_PUSH PUF_PUSHES[] = {
    {MESSAGE_PUF_SECTION_1, 1, false},
    {MESSAGE_PUF_SECTION_3, 3, false},
    {MESSAGE_PUF_SECTION_3_FLAGGED, 3, true},
    {MESSAGE_PUF_SECTION_4_FLAGGED, 4, true},
};

// The BOS-partition tag of a section; 0 for a section the partition has no tag for.
uint32_t bos_section_tag(unsigned section)
{
    switch (section)
    {
    case 1: return PGMALGO_BOS_SECTION_IID;
    case 3: return PGMALGO_BOS_SECTION_IID_AT;
    case 4: return PGMALGO_BOS_SECTION_PHD;
    default: return PGMALGO_BOS_SECTION_NONE;
    }
}

// The device's version as a number; false for a device without one or a text that holds none.
bool device_version(const ZOZ_EZIICE* device, double* version)
{
    if (!device || !device->has_version_text())
        return false;
    const char* text = device->get_version_text().c_str();
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it, so an older value would be
    // mistaken for a failure here.
    errno = 0;
    *version = std::strtod(text, &end);
    // The whole text has to be a number: "1.5" passes, while "1.5A" and an empty text do not.
    return end != text && *end == '\0' && errno == 0;
}

// The library works with 32-bit counts: a larger count or words missing are refused.
bool words_fit(const uint32_t* words, uint64_t count)
{
    // A null pointer is accepted only with a count of 0.
    return (words || count == 0) && count <= std::numeric_limits<uint32_t>::max();
}

// Posts the reason the SDM utility left for its last failure, and releases it.
void post_pending(PGMALGO* engine)
{
    // The cast is unchecked, so the engine must be the SDM utility that init() creates.
    auto* util = static_cast<PGMALGO_DO_SDM_UTIL*>(engine);
    if (MSG_POST* message = util->m_pending_message)
    {
        // The message is owned here from now on; clearing the utility's pointer keeps it from
        // being posted or deleted a second time.
        util->m_pending_message = nullptr;
        message->post();
        delete message;
    }
}

} // namespace

PGME_BKP_ENGINE::PGME_BKP_ENGINE(std::vector<PGM_CHAIN_ELEMENT*>* device_chain, HWL_CHAIN* chain)
    : m_hwl_chain(chain), m_device_chain(device_chain)
{
    if (!device_chain)
        MSG_INTERNAL_ERROR::report("Device chain cannot be null", BKP_ENGINE_MODULE, BKP_ENGINE_SOURCE, __LINE__);
}

// The utility and its holder are left out, because both engines would otherwise delete them. The
// copy needs its own init() before it can reach the device.
PGME_BKP_ENGINE::PGME_BKP_ENGINE(const PGME_BKP_ENGINE& other)
    : PellwinContext(), m_hwl_chain(other.m_hwl_chain), m_device_chain(other.m_device_chain),
      m_device_index(other.m_device_index), m_options(other.m_options)
{
}

PGME_BKP_ENGINE& PGME_BKP_ENGINE::operator=(const PGME_BKP_ENGINE& other)
{
    if (this != &other)
    {
        // Closes this engine's own session, which belongs to the old chain and index. The other
        // engine's session is not taken over, so init() has to follow.
        end(~0u);
        m_hwl_chain = other.m_hwl_chain;
        m_device_chain = other.m_device_chain;
        m_device_index = other.m_device_index;
        m_options = other.m_options;
    }
    return *this;
}

PGME_BKP_ENGINE::~PGME_BKP_ENGINE() { end(~0u); }

// Can be called again for another device, since it closes an earlier session first. On failure
// nothing stays open, and the options remain stored.
bool PGME_BKP_ENGINE::init(PGMBKP_OPTIONS options, unsigned device_index)
{
    end(~0u);
    m_options = options;
    m_device_index = device_index;
    // Checks the index before anything is built on it; the error is already posted when this
    // returns null.
    if (!provisioned_element())
        return false;
    m_custom_programmer = new PGME_UNIFIED_CUSTOM_ALGORITHM(m_hwl_chain, m_device_chain);
    m_custom_programmer->create_pgmalgo_elements();
    m_custom_engine = PGMALGO::create_custom_pgmalgo_object(PGMALGO_ENGINE_SDM_UTIL,
                                                            m_custom_programmer->get_pgmalgo_elements(),
                                                            m_device_index, m_custom_programmer->get_hwl_chain());
    if (!m_custom_engine)
        MSG_INTERNAL_ERROR::report("Failed to create custom pgmalgo object", BKP_ENGINE_MODULE, BKP_ENGINE_SOURCE, __LINE__);
    // The plug-in's packets go to a mailbox known to answer.
    const bool ok = m_custom_engine->init() && static_cast<PGMALGO_DO_SDM_UTIL*>(m_custom_engine)->mailbox_answers();
    if (!ok)
    {
        // The message hangs on the utility, which end() deletes, so it has to be posted first.
        post_pending(m_custom_engine);
        end(~0u);
    }
    return ok;
}

// The argument is ignored. Both pointers are reset, so a repeated call, such as the destructor's
// after a failed init(), does nothing.
bool PGME_BKP_ENGINE::end(unsigned)
{
    // The utility keeps the address of the holder's elements, so it goes first.
    if (m_custom_engine)
    {
        m_custom_engine->terminate(false);
        delete m_custom_engine;
        m_custom_engine = nullptr;
    }
    if (m_custom_programmer)
    {
        m_custom_programmer->remove_pgmalgo_elements();
        delete m_custom_programmer;
        m_custom_programmer = nullptr;
    }
    return true;
}

void PGME_BKP_ENGINE::log(LogLevel_t level, const std::string& text)
{
    switch (level)
    {
    case LOG_LEVEL_DEBUG:
        // The finished text goes through "%s", so percent signs in the plug-in's text are not read
        // as format directives.
        pgme_debug_print(2, "%s", safe_format("BKP PLUGIN: %s", text).c_str());
        break;
    case LOG_LEVEL_INFO: pgme_post_message(IPGME_PLUGIN_MSG_INFO, PLUGIN_NAME, text); break;
    case LOG_LEVEL_WARNING: pgme_post_message(WPGME_PLUGIN_MSG_WARNING, PLUGIN_NAME, text); break;
    case LOG_LEVEL_ERROR: pgme_post_message(EPGME_PLUGIN_MSG_ERROR, PLUGIN_NAME, text); break;
    default: break;
    }
}

Status_t PGME_BKP_ENGINE::send_message(Message_t kind, const uint32_t* words, uint64_t count, uint32_t** reply,
                                       uint64_t& reply_count)
{
    // Cleared before any work, so that failures and the kinds that have no answer leave null and 0
    // behind.
    if (reply)
        *reply = nullptr;
    reply_count = 0;
    bool ok = false;
    if (kind == MESSAGE_SDM_PACKET)
    {
        // Without a place for the reply the packet is refused before it is sent, as nobody could
        // release the answer.
        ok = reply && do_send_packet(words, count, reply, reply_count);
    }
    else if (kind == MESSAGE_WRAPPED_KEY)
    {
        ok = do_push_wrapped_key(words, count);
    }
    else
    {
        for (const PUF_PUSH& push : PUF_PUSHES)
        {
            if (push.kind == kind)
                ok = do_push_data(words, count, push.section, push.flag);
        }
    }
    return ok ? STATUS_SUCCESS : STATUS_FAILURE;
}

std::string PGME_BKP_ENGINE::get_config(const std::string& key)
{
    // Names must match exactly. An option left empty gives the same result as an unknown key.
    for (const CONFIG_KEY& entry : CONFIG_KEYS)
    {
        if (key == entry.key)
            return m_options.*entry.option;
    }
    return {};
}

uint32_t PGME_BKP_ENGINE::get_supported_commands()
{
    // Kinds 0 to 5 set bits 0 to 5, which makes 0x3F. A kind serves as a shift count here, so it
    // has to stay below 32.
    uint32_t mask = 0;
    for (Message_t kind : SUPPORTED_MESSAGES)
        mask |= 1u << kind;
    return mask;
}

bool PGME_BKP_ENGINE::do_send_packet(const uint32_t* words, uint64_t count, uint32_t** reply, uint64_t& reply_count)
{
    if (!m_custom_engine || !words_fit(words, count))
        return false;
    uint32_t* answer = nullptr;
    uint32_t answer_count = 0;
    static_cast<PGMALGO_DO_SDM_UTIL*>(m_custom_engine)
        ->send_packet(words, static_cast<uint32_t>(count), &answer, &answer_count, nullptr);
    // Success is judged by the answer alone: it needs an array with at least one word. An array
    // with a count of 0 is still released.
    if (!answer || answer_count == 0)
    {
        delete[] answer;
        return false;
    }
    *reply = answer;
    reply_count = answer_count;
    return true;
}

bool PGME_BKP_ENGINE::do_push_wrapped_key(const uint32_t* words, uint64_t count)
{
    std::string name = cfg_get_string_value(SAVE_NAME_SETTING);
    if (name.empty())
        name = DEFAULT_SAVE_NAME;
    // The file is the only result of this message, so a failed save fails the whole request,
    // unlike in do_push_data().
    if (save_puf_data(words, count, name))
        return true;
    pgme_post_message(EPGME_PLUGIN_MSG_ERROR, ENGINE_NAME, "Cannot save the wrapped key to " + name);
    return false;
}

bool PGME_BKP_ENGINE::do_push_data(const uint32_t* words, uint64_t count, unsigned section, bool flag)
{
    // Only the flash write decides the result. The save is tried even when the write failed, and a
    // failed save just posts a warning.
    const bool written = push_puf_data_to_flash(words, count, section, flag);
    std::string name = cfg_get_string_value(SAVE_NAME_SETTING);
    // Unflagged data is saved unless the machine setting is off, under the default name if none is
    // set. Flagged data is saved only under a configured name: with an empty name setting, section
    // 3 unflagged goes to bkp_auto.wkey and section 4 flagged to no file.
    if (!flag)
    {
        if (!cfg_is_on(SAVE_TO_MACHINE_SETTING, true))
            name.clear();
        else if (name.empty())
            name = DEFAULT_SAVE_NAME;
    }
    if (!name.empty() && !save_puf_data(words, count, name))
        pgme_post_message(WPGME_PLUGIN_MSG_WARNING, ENGINE_NAME, "Cannot save the PUF data to " + name);
    return written;
}

bool PGME_BKP_ENGINE::push_puf_data_to_flash(const uint32_t* words, uint64_t count, unsigned section, bool flag)
{
    if (!m_custom_engine || !words_fit(words, count))
        return false;
    const PGM_CHAIN_ELEMENT* element = provisioned_element();
    if (!element)
        return false;
    auto* util = static_cast<PGMALGO_DO_SDM_UTIL*>(m_custom_engine);
    const auto n = static_cast<uint32_t>(count);
    double version = 0;
    // Version 1.5 itself already takes the partition. A missing or unreadable version falls back
    // to the data block. The partition write gets only the section's tag, so the flag matters to
    // the data block alone.
    const bool ok = device_version(element->get_device(), &version) && version >= BOS_PARTITION_VERSION
                        ? util->qspi_write_bos_partition(words, n, bos_section_tag(section))
                        : util->qspi_write_puf_data_block(words, n, section, flag);
    // The reason stays with the utility until it is fetched, so it is posted right after the
    // failed write.
    if (!ok)
        post_pending(m_custom_engine);
    return ok;
}

bool PGME_BKP_ENGINE::save_puf_data(const uint32_t* words, uint64_t count, const std::string& name)
{
    if (!words_fit(words, count))
        return false;
    std::vector<unsigned char> bytes;
    bytes.reserve(count * 4);
    for (uint64_t i = 0; i < count; ++i)
    {
        // Writes the least significant byte first whatever the host's byte order: 0x11223344
        // becomes 44 33 22 11.
        for (unsigned shift = 0; shift < 32; shift += 8)
            bytes.push_back(static_cast<unsigned char>(words[i] >> shift));
    }
    return PGMIO_F2P::create_output_file(name, bytes.data(), bytes.size());
}

const PGM_CHAIN_ELEMENT* PGME_BKP_ENGINE::provisioned_element() const
{
    // The index counts from 0 while the message names devices from 1. An index past the end and an
    // empty slot are reported alike. The chain is read afresh on each call and is not owned, so it
    // must outlive the engine's use of it.
    if (m_device_index < m_device_chain->size() && (*m_device_chain)[m_device_index])
        return (*m_device_chain)[m_device_index];
    pgme_post_message(EPGME_OPERATION_FAILED_FOR_DEVICE, ENGINE_NAME, m_device_index + 1);
    return nullptr;
}
