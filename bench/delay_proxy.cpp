// qv_delay_proxy: a relay between Unix sockets that delays each direction
// by a fixed time, so that a store on this machine sees the round trip of
// a network link (twice the delay) to its server.
//
//   qv_delay_proxy LISTEN_SOCKET TARGET_SOCKET DELAY_US
//
// Listens on the Unix socket LISTEN_SOCKET (for a PostgreSQL server:
// DIR/.s.PGSQL.PORT, reached as host=DIR port=PORT) and relays each
// connection to TARGET_SOCKET. Bytes read from one end are written to the
// other DELAY_US microseconds later, in order; the delay adds to the time a
// message takes, it does not limit how many are in flight. Runs until
// SIGINT or SIGTERM, then removes LISTEN_SOCKET. Unix sockets only: nothing
// leaves the machine.
#include <poll.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> gStop{false};

void onSignal(int) { gStop = true; }

long long nowNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec;
}

bool socketAddress(const std::string& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Bytes on their way from one end to the other, due at a time.
struct Chunk {
    long long due;
    std::vector<char> bytes;
};

// One direction of a connection: what was read from `from` and is still
// to be written to `to`.
struct Direction {
    int from;
    int to;
    std::deque<Chunk> pending;
    bool open = true; // `from` has not ended
};

// Writes what is due in d; false when `to` is gone.
bool deliver(Direction& d, long long now) {
    while (!d.pending.empty() && d.pending.front().due <= now) {
        const std::vector<char>& bytes = d.pending.front().bytes;
        if (!writeAll(d.to, bytes.data(), bytes.size())) return false;
        d.pending.pop_front();
    }
    return true;
}

void relay(int client, const std::string& target, long long delayNs) {
    int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    if (server < 0 || !socketAddress(target, address) ||
        ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::fprintf(stderr, "qv_delay_proxy: cannot connect to %s: %s\n", target.c_str(),
                     std::strerror(errno));
        if (server >= 0) ::close(server);
        ::close(client);
        return;
    }
    Direction ways[2] = {{client, server, {}}, {server, client, {}}};
    std::vector<char> buffer(65536);
    // Until an end has closed and everything it sent has been passed on.
    while (!gStop && ((ways[0].open && ways[1].open) || !ways[0].pending.empty() ||
                      !ways[1].pending.empty())) {
        long long now = nowNs();
        long long wait = 100'000'000; // 100 ms: a look at gStop
        for (const Direction& d : ways) {
            if (!d.pending.empty()) wait = std::min(wait, std::max(0LL, d.pending.front().due - now));
        }
        pollfd ends[2];
        nfds_t watched = 0;
        int which[2];
        for (int i = 0; i < 2; ++i) {
            if (ways[i].open && ways[0].open && ways[1].open) {
                ends[watched] = {ways[i].from, POLLIN, 0};
                which[watched++] = i;
            }
        }
        timespec timeout{static_cast<time_t>(wait / 1'000'000'000LL),
                         static_cast<long>(wait % 1'000'000'000LL)};
        int ready = ::ppoll(ends, watched, &timeout, nullptr);
        if (ready < 0 && errno != EINTR) break;
        now = nowNs();
        for (nfds_t k = 0; ready > 0 && k < watched; ++k) {
            if (ends[k].revents == 0) continue;
            Direction& d = ways[which[k]];
            ssize_t n = ::read(d.from, buffer.data(), buffer.size());
            if (n <= 0) {
                d.open = false;
                continue;
            }
            d.pending.push_back({now + delayNs, std::vector<char>(buffer.begin(), buffer.begin() + n)});
        }
        if (!deliver(ways[0], nowNs()) || !deliver(ways[1], nowNs())) break;
    }
    ::close(server);
    ::close(client);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: qv_delay_proxy LISTEN_SOCKET TARGET_SOCKET DELAY_US\n");
        return 64;
    }
    const std::string listenPath = argv[1];
    const std::string target = argv[2];
    char* end = nullptr;
    long delayUs = std::strtol(argv[3], &end, 10);
    if (*argv[3] == '\0' || *end != '\0' || delayUs < 0 || delayUs > 10'000'000) {
        std::fprintf(stderr, "qv_delay_proxy: DELAY_US is 0 to 10000000, not '%s'\n", argv[3]);
        return 64;
    }
    struct sigaction action{};
    action.sa_handler = onSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
    // Wake-ups on time to the microsecond, not within the default 50 us
    // slack: the delay is the figure measured against. (Threads inherit it.)
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    if (listener < 0 || !socketAddress(listenPath, address) ||
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 64) != 0) {
        std::fprintf(stderr, "qv_delay_proxy: cannot listen on %s: %s\n", listenPath.c_str(),
                     std::strerror(errno));
        return 1;
    }
    const long long delayNs = delayUs * 1000LL;
    while (!gStop) {
        pollfd waiting{listener, POLLIN, 0};
        if (::poll(&waiting, 1, 100) <= 0) continue;
        int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::thread([client, target, delayNs] { relay(client, target, delayNs); }).detach();
    }
    ::close(listener);
    ::unlink(listenPath.c_str());
    return 0;
}
