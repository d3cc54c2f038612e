/*
 * Plays the answering side of a UDP exchange on the loopback address. The constructor binds the
 * socket and starts a thread that records requests and answers the port each one names. The
 * destructor joins that thread before it closes the socket, so it can block until a receive times
 * out.
 */
#include "support/ncz_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

PGMTEST_LOOPBACK_RESPONDER::PGMTEST_LOOPBACK_RESPONDER(std::vector<std::string> answers, int requests,
                                                       std::chrono::milliseconds delay)
    : m_answers(std::move(answers)), m_delay(delay)
{
    m_fd = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    local.sin_port = 0;
    // On failure no thread starts and the port stays 0.
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        return;
    socklen_t length = sizeof local;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &length);
    m_port = ntohs(local.sin_port);
    // The limit applies to each receive; without it a request that never comes would block the
    // join for good.
    timeval limit{3, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    m_thread = std::thread([this, requests] { serve(requests); });
}

PGMTEST_LOOPBACK_RESPONDER::~PGMTEST_LOOPBACK_RESPONDER()
{
    if (m_thread.joinable())
        m_thread.join();
    if (m_fd >= 0)
        ::close(m_fd);
}

void PGMTEST_LOOPBACK_RESPONDER::serve(int requests)
{
    for (int i = 0; i < requests; ++i)
    {
        char buffer[256];
        // One byte stays free for the terminator that strstr needs.
        const ssize_t received = ::recv(m_fd, buffer, sizeof buffer - 1, 0);
        if (received <= 0)
            return;
        buffer[received] = '\0';
        m_requests.emplace_back(buffer);
        const char* reply_port = std::strstr(buffer, "REPLYPORT=");
        // Such a request is still recorded and counted, but gets no answer.
        if (!reply_port)
            continue;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<std::uint16_t>(std::atoi(reply_port + 10)));
        std::this_thread::sleep_for(m_delay);
        for (const std::string& answer : m_answers)
            ::sendto(m_fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
}
