/*
 * Collects posted messages by standing in as the message sink, and answers questions about them,
 * from plain lists of numbers to a verdict on a whole run.
 */
#include "support/message_recorder.h"

#include <algorithm>

// The records are declared ahead of the saved sink, so they exist before the sink that appends to
// them is installed.
PGMTEST_MESSAGE_RECORDER::PGMTEST_MESSAGE_RECORDER()
    : m_previous_sink(msg_set_sink([this](const MSG_RECORD& record) { records.push_back(record); }))
{
}

PGMTEST_MESSAGE_RECORDER::~PGMTEST_MESSAGE_RECORDER()
{
    msg_set_sink(m_previous_sink);
}

std::vector<unsigned> PGMTEST_MESSAGE_RECORDER::ids() const
{
    std::vector<unsigned> ids;
    for (const MSG_RECORD& record : records)
        ids.push_back(record.id);
    return ids;
}

std::vector<std::string> PGMTEST_MESSAGE_RECORDER::identifiers() const
{
    std::vector<std::string> identifiers;
    for (const MSG_RECORD& record : records)
        identifiers.push_back(record.identifier);
    return identifiers;
}

std::string PGMTEST_MESSAGE_RECORDER::errors() const
{
    std::string text;
    for (const MSG_RECORD& record : records)
        if (record.type == MSG_ERROR)
            text += record.text + "\n";
    return text;
}

// The first check that fails gives the text. Without errors, the ids 5, 209011, 209061 pass, while
// 209011, 5, 209061 fail at the order check.
std::string PGMTEST_MESSAGE_RECORDER::success_fault(unsigned success_id) const
{
    constexpr unsigned ENDED = 209061;
    if (const std::string text = errors(); !text.empty())
        return "errors posted:\n" + text;
    const auto successes =
        std::count_if(records.begin(), records.end(), [success_id](const MSG_RECORD& r) { return r.id == success_id; });
    if (successes != 1)
        return std::to_string(successes) + " success messages";
    if (records.size() < 2 || records.back().id != ENDED || records[records.size() - 2].id != success_id)
        return "the success message is not the last before the end message";
    return "";
}
