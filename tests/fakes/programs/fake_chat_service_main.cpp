// fake-chat-service: the fake chat-completions service as a stand-alone program, for the offline
// example.
//
//   fake-chat-service [--port N] [--port-file FILE] [--api-key KEY] [--example-script]
//
// Listens on 127.0.0.1 (a free port unless --port), writes the port to --port-file, and serves
// until SIGINT or SIGTERM. It answers as the deterministic judge; with --example-script it
// answers the example agent network's requests from the example's chat script as well, and
// judges guardrail verdicts by their meaning (fakes/example_guardrail_judge.h).
#include <exception>
#include <iostream>

#include "fakes/example_guardrail_judge.h"
#include "fakes/fake_chat_service.h"
#include "fakes/programs/program_support.h"

namespace vt = veltrix_tester;
namespace programs = veltrix_tester::testing::programs;

int main(int argc, char** argv) {
  try {
    const auto options = programs::read_options(argc, argv, {"--port", "--port-file", "--api-key"},
                                                {"--example-script"});
    vt::testing::FakeChatServiceOptions service_options;
    if (options.count("--port")) service_options.port = std::stoi(options.at("--port"));
    if (options.count("--api-key")) service_options.api_key = options.at("--api-key");

    programs::block_stop_signals();
    vt::testing::FakeChatService service(service_options);
    if (options.count("--example-script"))
      service.set_handler(vt::testing::example_service_chat_handler());
    if (options.count("--port-file")) {
      programs::write_port_file(options.at("--port-file"), service.port());
    }
    std::cout << "fake chat service listening on " << service.azure_endpoint() << std::endl;
    programs::wait_for_stop_signal();
    std::cout << "fake chat service: " << service.request_count() << " requests served"
              << std::endl;
    service.stop();
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "fake-chat-service: " << error.what() << std::endl;
    return 2;
  }
}
