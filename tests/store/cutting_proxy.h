// cutting_proxy.h - a relay between the store and the test server's Unix
// socket that, once armed, cuts the connection right after it has passed
// on a commit: the server carries the commit out, its answer is lost.
#ifndef QV_TESTS_CUTTING_PROXY_H
#define QV_TESTS_CUTTING_PROXY_H

#include <atomic>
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
    // Whether a connection was cut since cutAfterCommit.
    bool cut() const { return cut_; }

  private:
    void serve();
    void relay(int client);

    std::string server_;
    std::string dir_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<bool> armed_{false};
    std::atomic<bool> cut_{false};
    std::thread thread_;
};

} // namespace storetest

#endif
