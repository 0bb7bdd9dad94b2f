// cutting_proxy.h - a relay between the store and the test server's Unix
// socket that, once armed, cuts the connection right after it has passed
// on a commit (the server carries the commit out, its answer is lost), cuts
// it instead of passing the commit on (the server never sees it), or goes
// silent: connections stay open and nothing passes either way.
#ifndef QV_TESTS_CUTTING_PROXY_H
#define QV_TESTS_CUTTING_PROXY_H

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace storetest {

class CuttingProxy {
  public:
    // Relays to the socket serverSocket; listens in a folder of its own
    // under the same port number (libpq's "host=DIR&port=N").
    CuttingProxy(const std::string& serverSocket, const std::string& port);
    ~CuttingProxy();

    const std::string& dir() const { return dir_; }
    void cutAfterCommit() { armed_ = true; }
    // The next commit is dropped and its connection cut; then, before the
    // proxy takes a new connection, meanwhile runs.
    void cutBeforeCommit(std::function<void()> meanwhile) {
        meanwhile_ = std::move(meanwhile);
        dropCommit_ = true;
        armed_ = true;
    }
    // Whether a connection was cut since it was armed.
    bool cut() const { return cut_; }
    // From now on nothing passes, and no new connection is taken.
    void goSilent() { silent_ = true; }
    // The next connection is refused as a server still starting up refuses
    // it (after the client's startup message, SQLSTATE 57P03); the ones
    // after it are relayed.
    void refuseNextAsStartingUp() { refuseNext_ = true; }

  private:
    void serve();
    void relay(int client);
    static void refuseAsStartingUp(int client);

    std::string server_;
    std::string dir_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<bool> armed_{false};
    std::atomic<bool> cut_{false};
    std::atomic<bool> dropCommit_{false};
    std::atomic<bool> silent_{false};
    std::atomic<bool> refuseNext_{false};
    std::function<void()> meanwhile_;
    std::thread thread_;
};

} // namespace storetest

#endif
