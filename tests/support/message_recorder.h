// Records every message posted while it lives, in order; at its end the sink that was installed
// before it comes back, so recorders nest.
#pragma once

#include "platform/corelib/corelib_messages.h"

#include <string>
#include <vector>

class PGMTEST_MESSAGE_RECORDER
{
public:
    PGMTEST_MESSAGE_RECORDER();
    ~PGMTEST_MESSAGE_RECORDER();
    PGMTEST_MESSAGE_RECORDER(const PGMTEST_MESSAGE_RECORDER&) = delete;
    PGMTEST_MESSAGE_RECORDER& operator=(const PGMTEST_MESSAGE_RECORDER&) = delete;

    std::vector<MSG_RECORD> records;

    // Numbers and identifiers of the messages, in order.
    std::vector<unsigned> ids() const;
    std::vector<std::string> identifiers() const;
    // Texts of the errors, one per line.
    std::string errors() const;
    void clear() { records.clear(); }

private:
    MSG_SINK m_previous_sink;
};
