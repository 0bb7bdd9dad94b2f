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
//
// A wire adds its delay and nothing else: the receiver wakes once, when the
// bytes arrive, as it would on a direct path. A relay that sleeps between
// messages adds two wake-ups a message of its own (on the bytes' arrival
// and when they are due), and on a virtual machine a wake-up after a long
// sleep costs several times one after a short sleep, so that such a relay
// would be slower under a fleet, whose connections each sit idle for many
// milliseconds between messages, than under the single client that the
// link is calibrated with. This relay therefore never sleeps while bytes
// are in flight or traffic was seen in the last kSpinNs: one thread polls
// every connection without waiting and writes each chunk when it is due,
// so that its own cost is a few microseconds at any load. It spends one
// core while the link is in use, and sleeps once the link has been quiet.
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

std::atomic<bool> gStop{false};

void onSignal(int) {
    gStop = true;
}

// How long the relay keeps polling after the last bytes it saw.
constexpr long long kSpinNs = 50'000'000; // 50 ms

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

// Bytes on their way from one end to the other, due at a time; `sent` of
// them have been written already.
struct Chunk {
    long long due;
    std::vector<char> bytes;
    std::size_t sent = 0;
};

// One direction of a connection: what was read from end `from` and is
// still to be written to the other end.
struct Direction {
    std::deque<Chunk> pending;
};

// A relayed connection: end 0 the client, end 1 the server; ways[0] runs
// from the client to the server, ways[1] back.
struct Link {
    int ends[2] = {-1, -1};
    Direction ways[2];
    bool open = true;    // neither end has ended
    bool failed = false; // a write to an end failed: drop what is in flight
};

// Writes what is due of d to fd; false when fd is gone.
bool deliver(Direction& d, int fd, long long now) {
    while (!d.pending.empty() && d.pending.front().due <= now) {
        Chunk& chunk = d.pending.front();
        while (chunk.sent < chunk.bytes.size()) {
            ssize_t n =
                ::write(fd, chunk.bytes.data() + chunk.sent, chunk.bytes.size() - chunk.sent);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true; // later
            if (n <= 0) return false;
            chunk.sent += static_cast<std::size_t>(n);
        }
        d.pending.pop_front();
    }
    return true;
}

class Relay {
  public:
    Relay(int listener, std::string target, long long delayNs)
        : listener_(listener),
          target_(std::move(target)),
          delayNs_(delayNs),
          poller_(::epoll_create1(EPOLL_CLOEXEC)),
          buffer_(65536) {}
    ~Relay() {
        for (auto& link : links_)
            if (link) closeLink(*link);
        if (poller_ >= 0) ::close(poller_);
    }

    bool run() {
        if (poller_ < 0 || !watch(listener_, kListenerTag)) return false;
        long long lastTraffic = 0;
        epoll_event ready[64];
        while (!gStop) {
            const bool busy = inFlight() || nowNs() - lastTraffic < kSpinNs;
            int n = ::epoll_wait(poller_, ready, 64, busy ? 0 : 100);
            if (n < 0 && errno != EINTR) return false;
            for (int i = 0; i < n; ++i) {
                if (ready[i].data.u64 == kListenerTag) {
                    acceptAll();
                } else {
                    readEnd(ready[i].data.u64);
                }
                lastTraffic = nowNs();
            }
            const long long now = nowNs();
            for (std::size_t slot = 0; slot < links_.size(); ++slot) {
                Link* link = links_[slot].get();
                if (link == nullptr) continue;
                for (int way = 0; way < 2 && !link->failed; ++way) {
                    if (!deliver(link->ways[way], link->ends[1 - way], now)) link->failed = true;
                }
                // Until an end has ended and everything it sent has been
                // passed on.
                if (link->failed || (!link->open && link->ways[0].pending.empty() &&
                                     link->ways[1].pending.empty())) {
                    closeLink(*link);
                    links_[slot].reset();
                }
            }
        }
        return true;
    }

  private:
    static constexpr std::uint64_t kListenerTag = ~std::uint64_t{0};

    bool watch(int fd, std::uint64_t tag) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u64 = tag;
        return ::epoll_ctl(poller_, EPOLL_CTL_ADD, fd, &e) == 0;
    }

    bool inFlight() const {
        for (const auto& link : links_)
            if (link && (!link->ways[0].pending.empty() || !link->ways[1].pending.empty()))
                return true;
        return false;
    }

    void acceptAll() {
        for (;;) {
            int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (client < 0) return;
            int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            if (server < 0 || !socketAddress(target_, address) ||
                ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                ::fcntl(server, F_SETFL, O_NONBLOCK) != 0) {
                std::fprintf(stderr, "qv_delay_proxy: cannot connect to %s: %s\n", target_.c_str(),
                             std::strerror(errno));
                if (server >= 0) ::close(server);
                ::close(client);
                continue;
            }
            std::size_t slot = 0;
            while (slot < links_.size() && links_[slot]) ++slot;
            if (slot == links_.size()) links_.emplace_back();
            links_[slot] = std::make_unique<Link>();
            links_[slot]->ends[0] = client;
            links_[slot]->ends[1] = server;
            if (!watch(client, slot * 2) || !watch(server, slot * 2 + 1)) {
                closeLink(*links_[slot]);
                links_[slot].reset();
            }
        }
    }

    // Reads what end `tag` has sent, until it has no more for now; an end
    // that has ended stops the reading of both.
    void readEnd(std::uint64_t tag) {
        Link* link = tag / 2 < links_.size() ? links_[tag / 2].get() : nullptr;
        if (link == nullptr || !link->open) return;
        const int end = static_cast<int>(tag % 2);
        for (;;) {
            ssize_t n = ::read(link->ends[end], buffer_.data(), buffer_.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n <= 0) {
                link->open = false;
                for (int fd : link->ends) ::epoll_ctl(poller_, EPOLL_CTL_DEL, fd, nullptr);
                return;
            }
            link->ways[end].pending.push_back(
                {nowNs() + delayNs_, std::vector<char>(buffer_.begin(), buffer_.begin() + n)});
        }
    }

    void closeLink(Link& link) {
        for (int& fd : link.ends) {
            if (fd < 0) continue;
            ::epoll_ctl(poller_, EPOLL_CTL_DEL, fd, nullptr);
            ::close(fd);
            fd = -1;
        }
    }

    int listener_;
    std::string target_;
    long long delayNs_;
    int poller_;
    std::vector<char> buffer_;
    std::vector<std::unique_ptr<Link>> links_;
};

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
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    if (listener < 0 || !socketAddress(listenPath, address) ||
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 64) != 0) {
        std::fprintf(stderr, "qv_delay_proxy: cannot listen on %s: %s\n", listenPath.c_str(),
                     std::strerror(errno));
        return 1;
    }
    bool ran = Relay(listener, target, delayUs * 1000LL).run();
    ::close(listener);
    ::unlink(listenPath.c_str());
    if (!ran) {
        std::fprintf(stderr, "qv_delay_proxy: cannot poll: %s\n", std::strerror(errno));
        return 1;
    }
    return 0;
}
