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
    // What keeps the messages from being those of a successful run: no error, and one success
    // message (209011, or the one given) as the last before the run's end message (209061).
    // Empty when they are.
    std::string success_fault(unsigned success_id = 209011) const;
    void clear() { records.clear(); }

private:
    MSG_SINK m_previous_sink;
};
