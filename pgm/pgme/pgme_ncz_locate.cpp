#include "pgm/pgme/pgme_ncz_locate.h"

#include "platform/corelib/corelib_threads.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

namespace
{
constexpr char MAGIC[] = "DORVEX";
constexpr std::size_t MAGIC_LENGTH = sizeof MAGIC - 1;
constexpr std::size_t DATAGRAM_LIMIT = 1040;   // an answer this long or longer is none
constexpr int BIND_ATTEMPTS = 20;
constexpr int FIRST_PORT = 4000;
constexpr int PORT_SPAN = 59999;               // local ports 4000 .. 63998
constexpr unsigned QUIET_PERIOD_MS = 1000;

// A local port in 4000 .. 63998, whatever the range of rand().
int random_local_port()
{
    const double fraction = static_cast<double>(std::rand()) / (static_cast<double>(RAND_MAX) + 1.0);
    return FIRST_PORT + static_cast<int>(fraction * PORT_SPAN);
}

class UDP_SOCKET
{
public:
    UDP_SOCKET() : m_fd(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP)) {}
    ~UDP_SOCKET()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    UDP_SOCKET(const UDP_SOCKET&) = delete;
    UDP_SOCKET& operator=(const UDP_SOCKET&) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

// Binds to any local address at a random port; the port, or 0 after every attempt failed.
int bind_random_port(int fd)
{
    for (int attempt = 0; attempt < BIND_ATTEMPTS; ++attempt)
    {
        const int port = random_local_port();
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        local.sin_port = htons(static_cast<std::uint16_t>(port));
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0)
            return port;
    }
    return 0;
}

// 1 readable, 0 nothing yet, -1 poll error.
int poll_readable(int fd)
{
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    timeval no_wait{};
    const int ready = ::select(fd + 1, &readable, nullptr, nullptr, &no_wait);
    return ready < 0 ? -1 : ready > 0 ? 1 : 0;
}

// Copies a line's value into a field, cut to the field and always terminated.
template <std::size_t N>
void copy_field(char (&field)[N], std::string_view value)
{
    const std::size_t length = value.size() < N - 1 ? value.size() : N - 1;
    std::memcpy(field, value.data(), length);
    field[length] = '\0';
}

// A port value: a decimal number in 0 .. 65535, else 0.
int port_value(std::string_view value)
{
    if (value.empty() || value.size() > 5)
        return 0;
    int port = 0;
    for (char c : value)
    {
        if (c < '0' || c > '9')
            return 0;
        port = port * 10 + (c - '0');
    }
    return port <= 65535 ? port : 0;
}

bool same_cable(const PGME_NCZ_NODE& a, const PGME_NCZ_NODE& b)
{
    return std::strcmp(a.product, b.product) == 0 && std::strcmp(a.hostname, b.hostname) == 0 &&
           std::strcmp(a.ipaddress, b.ipaddress) == 0 && a.port == b.port;
}
} // namespace

bool pgme_ncz_read_reply(const char* datagram, int length, PGME_NCZ_NODE* record)
{
    if (!datagram || length < 0 || std::size_t(length) >= DATAGRAM_LIMIT || std::size_t(length) < MAGIC_LENGTH ||
        std::memcmp(datagram, MAGIC, MAGIC_LENGTH) != 0)
        return false;
    std::string_view text(datagram, std::size_t(length));
    // The text ends at the first NUL, as a C string would.
    text = text.substr(0, text.find('\0'));
    while (!text.empty())
    {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.starts_with("PRODUCT="))
            copy_field(record->product, line.substr(8));
        else if (line.starts_with("HOSTNAME="))
            copy_field(record->hostname, line.substr(9));
        else if (line.starts_with("IPADDRESS="))
            copy_field(record->ipaddress, line.substr(10));
        else if (line.starts_with("PORT="))
            record->port = port_value(line.substr(5));
    }
    return true;
}

int pgme_ncz_locate(PGME_NCZ_NODE** list, const char* address, int port, int tries)
{
    if (!list)
        return 0;
    *list = nullptr;
    // An address that does not parse is refused: inet_addr would turn it into the broadcast address.
    in_addr destination_address{};
    if (!address || inet_pton(AF_INET, address, &destination_address) != 1 || port < 0 || port > 65535)
        return 0;
    UDP_SOCKET socket;
    if (socket.fd() < 0)
        return 0;
    const int local_port = bind_random_port(socket.fd());
    if (local_port == 0)
        return 0;
    const int broadcast = 1;
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_BROADCAST, &broadcast, sizeof broadcast);

    // Appended in place: g++ 12 takes the temporaries of a chain of + for out-of-bounds copies.
    std::string request = MAGIC;
    request.append("\nREPLYPORT=").append(std::to_string(local_port)).append("\n");
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_addr = destination_address;
    destination.sin_port = htons(static_cast<std::uint16_t>(port));
    const auto send_request = [&] {
        return ::sendto(socket.fd(), request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&destination),
                        sizeof destination);
    };
    send_request();
    if (send_request() != static_cast<ssize_t>(request.size()))
        return 0;

    int count = 0;
    char buffer[DATAGRAM_LIMIT];
    // Each quiet poll is followed by a quiet period; after the last one the socket is polled once
    // more, so that an answer that came during it is still taken.
    const bool listening = tries > 0;
    while (listening)
    {
        const int ready = poll_readable(socket.fd());
        if (ready < 0 || (ready == 0 && tries == 0))
            break;
        if (ready == 0)
        {
            thr_sleep_ms(QUIET_PERIOD_MS);
            --tries;
            continue;
        }
        const ssize_t received = ::recv(socket.fd(), buffer, sizeof buffer, 0);
        if (received < 1)
            continue;
        PGME_NCZ_NODE* record = new (std::nothrow) PGME_NCZ_NODE{};
        if (!record)
            break;
        bool duplicate = false;
        if (pgme_ncz_read_reply(buffer, static_cast<int>(received), record))
            for (const PGME_NCZ_NODE* known = *list; known && !duplicate; known = known->next)
                duplicate = same_cable(*known, *record);
        else
            duplicate = true;
        if (duplicate)
        {
            delete record;
            continue;
        }
        record->next = *list;
        *list = record;
        ++count;
    }
    return count;
}

void pgme_ncz_free(PGME_NCZ_NODE* list)
{
    while (list)
    {
        PGME_NCZ_NODE* next = list->next;
        delete list;
        list = next;
    }
}
