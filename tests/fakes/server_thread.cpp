#include "fakes/server_thread.h"

#include <httplib.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <stdexcept>

namespace veltrix_tester::testing {

ServerThread::ServerThread(httplib::Server& server, int port) : server_(server) {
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
