// A network cable's stand-in for discovery tests: a thread on 127.0.0.1 (never another address)
// that answers each request, up to a number of them and for at most a few seconds, with its
// datagrams, sent to the request's REPLYPORT on 127.0.0.1 after a delay (none by default).
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

class PGMTEST_LOOPBACK_RESPONDER
{
public:
    PGMTEST_LOOPBACK_RESPONDER(std::vector<std::string> answers, int requests,
                               std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    ~PGMTEST_LOOPBACK_RESPONDER();
    PGMTEST_LOOPBACK_RESPONDER(const PGMTEST_LOOPBACK_RESPONDER&) = delete;
    PGMTEST_LOOPBACK_RESPONDER& operator=(const PGMTEST_LOOPBACK_RESPONDER&) = delete;

    // The port it listens on (chosen by the system).
    int port() const { return m_port; }
    // The requests received; read once the exchange is over.
    const std::vector<std::string>& requests() const { return m_requests; }

private:
    void serve(int requests);

    std::vector<std::string> m_answers;
    std::chrono::milliseconds m_delay;
    std::vector<std::string> m_requests;
    int m_fd = -1;
    int m_port = 0;
    std::thread m_thread;
};
