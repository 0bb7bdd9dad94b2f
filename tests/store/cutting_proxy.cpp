// cutting_proxy.cpp - the relay; one connection at a time, which is all a
// store makes.
#include "cutting_proxy.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string_view>

namespace storetest {

namespace {

// Bounds each poll and each nap while silent, so the loops look at stop_ and silent_ again about
// every 50 ms.
constexpr int kPollMs = 50;

// Returns false on failure and leaves fd open for the caller to close. A path must be shorter than
// sun_path, so that its terminating NUL fits as well.
bool bindOrConnect(int fd, const std::string& path, bool listen) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    auto* raw = reinterpret_cast<sockaddr*>(&address);
    if (!listen) return ::connect(fd, raw, sizeof address) == 0;
    return ::bind(fd, raw, sizeof address) == 0 && ::listen(fd, 4) == 0;
}

// A write may take only part of the data, so this loops until nothing is left.
bool writeAll(int fd, const char* data, ssize_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, static_cast<std::size_t>(size));
        if (n <= 0) return false;
        data += n;
        size -= n;
    }
    return true;
}

} // namespace

CuttingProxy::CuttingProxy(const std::string& serverSocket, const std::string& port)
    : server_(serverSocket) {
    char pattern[] = "/tmp/qv-proxy-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    // The file name follows libpq's rule for a socket folder: port 5432 gives .s.PGSQL.5432. It
    // listens before the constructor returns, so a client can connect at once.
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0 || !bindOrConnect(listener_, dir_ + "/.s.PGSQL." + port, true)) {
        throw std::runtime_error("the proxy cannot listen");
    }
    thread_ = std::thread([this] { serve(); });
}

CuttingProxy::~CuttingProxy() {
    // The order matters: the thread uses listener_ until it sees stop_, so the descriptor is
    // closed only after the join.
    stop_ = true;
    thread_.join();
    ::close(listener_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

void CuttingProxy::serve() {
    while (!stop_) {
        if (silent_) {
            ::usleep(kPollMs * 1000);
            continue;
        }
        pollfd waiting{listener_, POLLIN, 0};
        if (::poll(&waiting, 1, kPollMs) <= 0) continue;
        int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        // The exchange reads and clears the request in one step, so one call refuses one
        // connection.
        if (refuseNext_.exchange(false)) {
            refuseAsStartingUp(client);
        } else {
            relay(client);
        }
        ::close(client);
        // Runs on the proxy's thread once the client is closed. A client that reconnects meanwhile
        // waits in the listen backlog until the callback returns.
        if (meanwhile_) {
            meanwhile_();
            meanwhile_ = nullptr;
        }
    }
}

// Reads the client's startup message (its length first, in network
// order), then answers with the error a server starting up sends.
void CuttingProxy::refuseAsStartingUp(int client) {
    unsigned char length[4];
    if (::recv(client, length, sizeof length, MSG_WAITALL) != sizeof length) return;
    // The length counts its own four bytes: 0, 0, 0, 84 gives a total of 84 and leaves 80 to read.
    const std::size_t total = (std::size_t{length[0]} << 24) | (std::size_t{length[1]} << 16) |
                              (std::size_t{length[2]} << 8) | std::size_t{length[3]};
    if (total < sizeof length) return; // no startup message
    const std::size_t rest = total - sizeof length;
    std::string startup(std::min<std::size_t>(rest, 10000), '\0');
    if (::recv(client, startup.data(), startup.size(), MSG_WAITALL) !=
        static_cast<ssize_t>(startup.size())) {
        return;
    }
    using namespace std::string_literals;
    // Each field is a type letter and a NUL-terminated text, and a lone NUL ends the list. The s
    // suffix keeps the embedded NULs, at which a plain C string would end.
    const std::string fields = "SFATAL\0VFATAL\0C57P03\0"s +
                               "Mthe database system is starting up\0"s + "\0"s;
    // The size counts itself but not the leading E: 58 bytes of fields give 62, in a message of 63
    // bytes.
    const std::uint32_t size = static_cast<std::uint32_t>(fields.size() + 4);
    std::string message = "E";
    for (int shift = 24; shift >= 0; shift -= 8) {
        message.push_back(static_cast<char>((size >> shift) & 0xff));
    }
    message += fields;
    writeAll(client, message.data(), static_cast<ssize_t>(message.size()));
}

// Owns the server socket only; serve() closes the client, which is also how a client learns that
// the server could not be reached.
void CuttingProxy::relay(int client) {
    int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (server < 0 || !bindOrConnect(server, server_, false)) {
        if (server >= 0) ::close(server);
        return;
    }
    char buffer[65536];
    while (!stop_) {
        if (silent_) {
            ::usleep(kPollMs * 1000);
            continue;
        }
        pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        // Silent from the moment it is told, even for what came in during
        // the poll.
        if (::poll(ends, 2, kPollMs) <= 0 || silent_) continue;
        bool open = true;
        for (int side = 0; side < 2 && open; ++side) {
            // A hang-up sets revents too; the read below then returns 0 or an error, which ends
            // the relay.
            if (ends[side].revents == 0) continue;
            int from = side == 0 ? client : server;
            int to = side == 0 ? server : client;
            ssize_t n = ::read(from, buffer, sizeof buffer);
            bool commit = n > 0 && side == 0 && armed_ &&
                          std::string_view(buffer, static_cast<std::size_t>(n)).find("COMMIT") !=
                              std::string_view::npos;
            // With n at 0 the line below writes nothing and closes.
            if (commit && dropCommit_) {
                // The commit never reaches the server.
                n = 0;
            }
            open = n > 0 && writeAll(to, buffer, n);
            if (commit) {
                // Either way its answer never comes back.
                armed_ = false;
                dropCommit_ = false;
                // Set before either socket is closed, so a client that notices the cut already
                // finds cut() true. Clearing open also skips the server's side in this round, so
                // no answer slips through.
                cut_ = true;
                open = false;
            }
        }
        if (!open) break;
    }
    ::close(server);
}

} // namespace storetest
