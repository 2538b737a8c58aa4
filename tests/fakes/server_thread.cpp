#include "fakes/server_thread.h"

#include <httplib.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace veltrix_tester::testing {
namespace {

// cpp-httplib keeps function-local statics (such as its table of request methods) that the
// first request initialises on a server thread. The library is not built with ThreadSanitizer,
// which then cannot see the guard of such a static and takes the later reads on other server
// threads for races. One request served, and the server's threads joined, before any test server
// starts makes every later thread come after that initialisation.
void prime_library_statics() {
  static std::once_flag once;
  std::call_once(once, [] {
    httplib::Server server;
    server.Post("/prime", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{}", "application/json");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return;
    std::thread thread([&server] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    httplib::Client client("127.0.0.1", port);
    client.Post("/prime?x=1", {{"X-Prime", "1"}}, "{}", "application/json");
    client.stop();
    server.stop();
    thread.join();
  });
}

}  // namespace

ServerThread::ServerThread(httplib::Server& server, int port) : server_(server) {
  prime_library_statics();
  server_.set_tcp_nodelay(true);
  // Remember the listening socket, to widen its backlog once it listens.
  auto listen_socket = std::make_shared<socket_t>(INVALID_SOCKET);
  server_.set_socket_options([listen_socket](socket_t socket) {
    httplib::default_socket_options(socket);
    *listen_socket = socket;
  });
  if (port == 0) {
    port_ = server_.bind_to_any_port("127.0.0.1");
  } else if (server_.bind_to_port("127.0.0.1", port)) {
    port_ = port;
  } else {
    port_ = -1;
  }
  if (port_ <= 0) throw std::runtime_error("cannot bind a test server to 127.0.0.1");
  if (*listen_socket != INVALID_SOCKET) ::listen(*listen_socket, kListenBacklog);
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ServerThread::~ServerThread() { stop(); }

void ServerThread::stop() {
  std::lock_guard<std::mutex> lock(stop_mutex_);
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace veltrix_tester::testing
