/*
 * Registers the library's message numbers as errors during static initialization and builds error
 * messages from a literal and its arguments. The three builders differ only in how they make the
 * argument list, whose order must follow the placeholder numbers of the literal. Each returns a
 * newly allocated message.
 */
#include "platform/proglib/algo/pgmalgo_messages.h"

#include "platform/corelib/corelib_messages.h"

namespace {

constexpr unsigned IDS[] = {291001, 291002, 291003, 291004, 291005, 291006, 291007,
                            291008, 291009, 291010, 291011, 291012, 291013, 291014, 291015};
constexpr MSG_POST_TYPE KINDS[] = {MSG_ERROR, MSG_ERROR, MSG_ERROR, MSG_ERROR, MSG_ERROR, MSG_ERROR, MSG_ERROR, MSG_ERROR,
                                   MSG_ERROR, MSG_ERROR, MSG_ERROR, MSG_ERROR, MSG_ERROR, MSG_ERROR, MSG_ERROR};
static_assert(std::size(IDS) == std::size(KINDS));

// Entries pair up by index and one count serves both tables, hence the length check above.
const MSG_ID_REGISTRAR registrar(IDS, KINDS, std::size(IDS));

} // namespace

MSG_POST* pgmalgo_new_error(const PGMALGO_MESSAGE& message, const std::vector<std::string>& args)
{
    auto* msg = new MSG_E;
    std::vector<MSG_ARG> list(args.begin(), args.end());
    msg->fill_args_list(message.literal, list);
    msg->set_id(message.id);
    return msg;
}

MSG_POST* pgmalgo_new_error_n(const PGMALGO_MESSAGE& message, const std::vector<long long>& numbers,
                              const std::string& text)
{
    auto* msg = new MSG_E;
    std::vector<MSG_ARG> list(numbers.begin(), numbers.end());
    // Empty text adds no argument, so MAILBOX_ERROR, whose %3 is the text, needs it non-empty.
    if (!text.empty())
        list.emplace_back(text);
    msg->fill_args_list(message.literal, list);
    msg->set_id(message.id);
    return msg;
}

MSG_POST* pgmalgo_new_error_for_device(const PGMALGO_MESSAGE& message, unsigned device_number,
                                       const std::vector<std::string>& texts)
{
    auto* msg = new MSG_E;
    // The device number becomes %1 and the texts start at %2.
    std::vector<MSG_ARG> list{MSG_ARG(device_number)};
    list.insert(list.end(), texts.begin(), texts.end());
    msg->fill_args_list(message.literal, list);
    msg->set_id(message.id);
    return msg;
}
