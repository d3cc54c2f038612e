// A key-provisioning plug-in for the tests: it drives its context as a real plug-in would, and
// reports what it saw through the context's log, so a test reads the plug-in's view in the posted
// messages. Built twice: with every entry point, and (BKP_TEST_PROVISION_ONLY) with provision and
// prefetch only.
#include "pgm/pgme/pgme_bkp_context.h"

#include <cstdio>
#include <string>

namespace {

std::string hex_words(const std::uint32_t* words, std::uint64_t count)
{
    std::string text;
    for (std::uint64_t i = 0; i < count; ++i)
    {
        char word[16];
        std::snprintf(word, sizeof word, "%s%08X", i ? " " : "", words[i]);
        text += word;
    }
    return text;
}

// Sends one mailbox command without arguments and logs the reply words.
bool exchange(PellwinContext& context, std::uint32_t code)
{
    const std::uint32_t command[] = {code};
    std::uint32_t* reply = nullptr;
    std::uint64_t reply_count = 0;
    const Status_t status = context.send_message(MESSAGE_SDM_PACKET, command, 1, &reply, reply_count);
    context.log(LOG_LEVEL_INFO, "reply " + hex_words(reply, reply_count));
    delete[] reply;
    return status == STATUS_SUCCESS;
}

#ifndef BKP_TEST_PROVISION_ONLY
// The PUF data the plug-in hands over for a kind: a marker word and the kind.
Status_t push_puf(PellwinContext& context, Message_t kind)
{
    const std::uint32_t words[] = {0xB0F00000u | kind, 0x01020304u * kind};
    std::uint32_t* reply = nullptr;
    std::uint64_t reply_count = 0;
    return context.send_message(kind, words, 2, &reply, reply_count);
}
#endif

} // namespace

extern "C" Status_t bkp_provision(PellwinContext& context)
{
    context.log(LOG_LEVEL_DEBUG, "provisioning " + context.get_config("bkp_cfg_id"));
    char mask[32];
    std::snprintf(mask, sizeof mask, "commands %02X", context.get_supported_commands());
    context.log(LOG_LEVEL_INFO, mask);
    if (!exchange(context, 0x12))  // chip ID
        return STATUS_FAILURE;
    const std::uint32_t wrapped_key[] = {0x11223344u, 0xAABBCCDDu};
    std::uint32_t* reply = nullptr;
    std::uint64_t reply_count = 0;
    return context.send_message(MESSAGE_WRAPPED_KEY, wrapped_key, 2, &reply, reply_count);
}

extern "C" Status_t bkp_prefetch(PellwinContext& context)
{
    context.log(LOG_LEVEL_INFO, "prefetch");
    return STATUS_SUCCESS;
}

#ifndef BKP_TEST_PROVISION_ONLY
// Pushes the PUF data of every kind the context takes.
extern "C" Status_t bkp_puf_activate(PellwinContext& context, PufType_t)
{
    Status_t result = STATUS_SUCCESS;
    for (Message_t kind : {MESSAGE_PUF_SECTION_1, MESSAGE_PUF_SECTION_3, MESSAGE_PUF_SECTION_3_FLAGGED,
                           MESSAGE_PUF_SECTION_4_FLAGGED})
    {
        if (push_puf(context, kind) != STATUS_SUCCESS)
            result = STATUS_FAILURE;
    }
    return result;
}

// Logs at the level given as the value.
extern "C" Status_t bkp_set_authority(PellwinContext& context, PufType_t puf_type, std::uint8_t value, bool)
{
    context.log(static_cast<LogLevel_t>(value), "authority " + std::to_string(puf_type));
    return STATUS_SUCCESS;
}
#endif
