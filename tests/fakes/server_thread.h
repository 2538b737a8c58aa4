// Serves a cpp-httplib server on 127.0.0.1 from a thread of its own, ready for many clients at
// once: the test doubles' way to listen.
//
// cpp-httplib 0.11 listens with a backlog of 5, so more clients connecting at the same moment
// have their attempts dropped and retried a second later; and replies written in pieces wait for
// delayed ACKs without TCP_NODELAY. A ServerThread turns TCP_NODELAY on, binds, listens again on
// the bound socket with a wide backlog, then serves.
//
// Threads: `stop` may be called from any thread, more than once; the destructor calls it.
// Declare the ServerThread after the server it serves, so that it stops first.
#ifndef VELTRIX_TESTER_TESTS_FAKES_SERVER_THREAD_H_
#define VELTRIX_TESTER_TESTS_FAKES_SERVER_THREAD_H_

#include <mutex>
#include <thread>

namespace httplib {
class Server;
}  // namespace httplib

namespace veltrix_tester::testing {

// Connection attempts the listening socket queues before the server accepts them.
inline constexpr int kListenBacklog = 128;

class ServerThread {
 public:
  // Binds `server` to 127.0.0.1:`port` (0 picks a free port) and serves it; returns once the
  // server accepts connections. Throws std::runtime_error when it cannot bind.
  explicit ServerThread(httplib::Server& server, int port = 0);
  ~ServerThread();
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

  int port() const { return port_; }
  // Stops the server and waits for its thread.
  void stop();

 private:
  httplib::Server& server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex stop_mutex_;
};

}  // namespace veltrix_tester::testing

#endif  // VELTRIX_TESTER_TESTS_FAKES_SERVER_THREAD_H_
