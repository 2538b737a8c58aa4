/*
 * Tests the HTTP transport. `send` performs one request and returns the status, body and headers,
 * and header lookup ignores case. `raise_for_status` turns 4xx and 5xx statuses into a
 * `RequestFailure` with a fixed message. Bad URLs and bad headers fail before any request is made.
 * `PooledClient` reuses kept-alive connections, including from several threads. `LoopbackServer`
 * runs a cpp-httplib server on a background `ServerThread` and records the last request under a
 * mutex for the test thread to read.
 */
#include "veltrix_tester/core/http.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "fakes/server_thread.h"
#include "veltrix_tester/core/errors.h"

namespace veltrix_tester::http {
namespace {

// A loopback server for the transport tests, on a free port, stopped on destruction.
class LoopbackServer {
 public:
  LoopbackServer() {
    // The handler runs on server threads, so the recorded fields are written under the same lock
    // their getters use.
    server_.Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        last_body_ = req.body;
        last_content_type_ = req.get_header_value("Content-Type");
        last_custom_ = req.get_header_value("X-Custom");
        // Each TCP connection has its own client port, so the size of this set counts the distinct
        // connections used.
        ports_.insert(req.remote_port);
      }
      res.set_content("{\"ok\": true}", "application/json");
    });
    server_.Post("/status", [](const httplib::Request& req, httplib::Response& res) {
      // Answers with whatever status the client put in X-Status; `std::stoi` throws if the header
      // is missing.
      res.status = std::stoi(req.get_header_value("X-Status"));
      res.set_content("<html>error</html>", "text/html");
    });
    server_.Post("/slow", [](const httplib::Request&, httplib::Response& res) {
      // 1.5 s is longer than the timeouts the tests set, so the client's timeout fires first.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      res.set_content("late", "text/plain");
    });
    // Allows many requests on one kept-alive connection, so that the 85 requests of the pool test
    // do not force the server to close connections.
    server_.set_keep_alive_max_count(1000);
    thread_ = std::make_unique<testing::ServerThread>(server_);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(thread_->port()) + path;
  }
  std::string last_body() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_body_;
  }
  std::string last_content_type() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_content_type_;
  }
  std::string last_custom() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_custom_;
  }
  std::size_t distinct_ports() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ports_.size();
  }

 private:
  httplib::Server server_;
  std::unique_ptr<testing::ServerThread> thread_;  // after server_: stops before it goes
  std::mutex mutex_;
  std::string last_body_, last_content_type_, last_custom_;
  std::set<int> ports_;
};

TEST(HttpSendTest, PostsBodyAndHeadersExactly) {
  LoopbackServer server;
  Request request;
  request.url = server.url("/echo");
  request.headers = {{"Content-Type", "application/json"}, {"X-Custom", "v1"}};
  request.body = R"({"message": "\u00e1"})";
  const Response response = send(request);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "{\"ok\": true}");
  // The lower-case lookup matches the server's "Content-Type", so header names are compared
  // without case.
  EXPECT_EQ(response.header("content-type"), "application/json");
  EXPECT_EQ(server.last_body(), request.body);
  EXPECT_EQ(server.last_content_type(), "application/json");
  EXPECT_EQ(server.last_custom(), "v1");
}

TEST(HttpSendTest, LargeBodyIsSentWithoutWaitingForContinue) {
  LoopbackServer server;
  Request request;
  request.url = server.url("/echo");
  // A 200,000-byte body with a 5 s timeout must arrive whole at the server.
  request.body = std::string(200000, 'x');
  request.timeout_seconds = 5;
  EXPECT_EQ(send(request).status, 200);
  EXPECT_EQ(server.last_body().size(), 200000u);
}

TEST(HttpSendTest, ErrorStatusesAreReturnedAndRaisedOnDemand) {
  LoopbackServer server;
  for (const auto& [status, text] : std::vector<std::pair<int, std::string>>{
           {404, "404 Client Error: Not Found for url: "},
           {500, "500 Server Error: Internal Server Error for url: "}}) {
    Request request;
    request.url = server.url("/status");
    request.headers = {{"X-Status", std::to_string(status)}};
    const Response response = send(request);
    EXPECT_EQ(response.status, status);
    try {
      raise_for_status(response, request.url);
      FAIL() << "no failure for " << status;
    } catch (const RequestFailure& failure) {
      // The message joins the status, its class (Client or Server Error), the reason phrase and
      // the URL.
      EXPECT_EQ(failure.what(), text + request.url);
    }
  }
}

TEST(HttpSendTest, TimeOutBoundsTheWaitForData) {
  LoopbackServer server;
  Request request;
  request.url = server.url("/slow");
  request.timeout_seconds = 0.3;
  const auto start = std::chrono::steady_clock::now();
  try {
    send(request);
    FAIL() << "no time-out";
  } catch (const RequestFailure& failure) {
    // The 0.3 s timeout is written back in the message as given.
    EXPECT_STREQ(failure.what(), "Read timed out. (read timeout=0.3)");
  }
  // The call came back before the server would have answered.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
}

TEST(HttpSendTest, UnusableAddressesFailBeforeSending) {
  // Each URL is rejected for a different reason: no scheme, a scheme other than http/https, or no
  // host.
  const std::pair<std::string, std::string> cases[] = {
      {"", "Invalid URL '': No scheme supplied. Perhaps you meant https://?"},
      {"localhost:1/x",
       "Invalid URL 'localhost:1/x': No scheme supplied. Perhaps you meant "
       "https://localhost:1/x?"},
      {"ftp://host/x", "No connection adapters were found for 'ftp://host/x'"},
      {"http://", "Invalid URL 'http://': No host supplied"},
  };
  for (const auto& [url, message] : cases) {
    Request request;
    request.url = url;
    try {
      send(request);
      FAIL() << url;
    } catch (const RequestFailure& failure) {
      EXPECT_EQ(failure.what(), message);
    }
  }
}

TEST(HttpSendTest, RefusedConnectionAndBadHeaders) {
  Request request;
  // The test expects nothing to be listening on port 1 of the loopback address, so the connection
  // is refused.
  request.url = "http://127.0.0.1:1/";
  try {
    send(request);
    FAIL();
  } catch (const RequestFailure& failure) {
    EXPECT_NE(std::string(failure.what()).find("Connection error"), std::string::npos);
  }
  LoopbackServer server;
  // A CR/LF in a value, a blank in a name and an empty name must each be refused.
  for (const auto& header : Headers{{"X-A", "v\r\nX-Injected: 1"}, {"Bad Name", "v"}, {"", "v"}}) {
    Request bad;
    bad.url = server.url("/echo");
    bad.headers = {header};
    EXPECT_THROW(send(bad), RequestFailure) << header.first;
  }
}

TEST(PooledClientTest, ReusesConnectionsAcrossRequestsAndThreads) {
  LoopbackServer server;
  PooledClient client;
  Request request;
  request.url = server.url("/echo");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(client.send(request).status, 200);
  // Five requests in a row go over a single connection, so only one client port is seen.
  EXPECT_EQ(server.distinct_ports(), 1u);

  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        if (client.send(request).status == 200) ++ok;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ok.load(), 80);
  // The eight threads may each need a connection at the same time. Together with the connection
  // from the loop above, that allows at most 9.
  EXPECT_LE(server.distinct_ports(), 9u);
}

}  // namespace
}  // namespace veltrix_tester::http
