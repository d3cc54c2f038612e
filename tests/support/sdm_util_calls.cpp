/*
 * Drives the SDM utility directly and takes over the buffers and messages it hands out.
 */
#include "support/sdm_util_calls.h"

#include "platform/corelib/corelib_messages.h"

#include <memory>

bool sdm_util_send(PGMALGO_DO_SDM_UTIL& util, uint32_t code, std::vector<uint32_t> args,
                   std::vector<uint32_t>* response)
{
    // The size is read before the insertion, so the header counts the arguments without itself.
    args.insert(args.begin(), PGMALGO_DO_SDM_UTIL::build_command_header(code, uint32_t(args.size()), 0, 0));
    uint32_t* words = nullptr;
    uint32_t count = 0;
    const bool ok = util.send_command(args.data(), uint32_t(args.size()), &words, &count, nullptr);
    if (response)
        response->assign(words, words + count);
    delete[] words;
    return ok;
}

std::string sdm_util_take_pending(PGMALGO_DO_SDM_UTIL& util)
{
    std::unique_ptr<MSG_POST> msg(util.m_pending_message);
    // The message is now owned here; clearing the pointer keeps the utility from holding a deleted
    // one.
    util.m_pending_message = nullptr;
    return msg ? msg->get_identifier() : "";
}
