// fake-agent-service: the fake agent service as a stand-alone program, for the offline example.
//
//   fake-agent-service [--port N] [--port-file FILE] [--replies FILE.json]
//
// Listens on 127.0.0.1 (a free port unless --port), writes the port to --port-file, and serves
// until SIGINT or SIGTERM. Every request is answered in the agent-response style: from the
// replies file when it maps the request's user message, else with the message echoed back. The
// replies file is a JSON object whose keys are user messages and whose values may hold "text",
// "agent", "tool_calls" (names, or objects with "name" and "arguments" as JSON text),
// "tool_parameters", "input_tokens" and "output_tokens".
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>

#include "fakes/fake_agent_service.h"
#include "fakes/programs/program_support.h"
#include "veltrix_tester/core/json.h"

namespace vt = veltrix_tester;
namespace programs = veltrix_tester::testing::programs;

int main(int argc, char** argv) {
  try {
    const auto options =
        programs::read_options(argc, argv, {"--port", "--port-file", "--replies"}, {});
    vt::Json replies = vt::Json::object();
    if (options.count("--replies")) {
      std::ifstream in(options.at("--replies"));
      if (!in) throw std::runtime_error("cannot read " + options.at("--replies"));
      std::ostringstream text;
      text << in.rdbuf();
      replies = vt::json::parse(text.str());
      if (!replies.is_object()) throw std::runtime_error("the replies file must hold an object");
    }

    programs::block_stop_signals();
    vt::testing::FakeAgentService service(
        {.port = options.count("--port") ? std::stoi(options.at("--port")) : 0});
    service.reply_with(vt::testing::scripted_replies(replies));
    if (options.count("--port-file")) {
      programs::write_port_file(options.at("--port-file"), service.port());
    }
    std::cout << "fake agent service listening on " << service.url() << std::endl;
    programs::wait_for_stop_signal();
    std::cout << "fake agent service: " << service.request_count() << " requests served"
              << std::endl;
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "fake-agent-service: " << error.what() << std::endl;
    return 2;
  }
}
