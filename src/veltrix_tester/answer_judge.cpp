/*
 * Implements the eight judges declared in the header. Each judge builds a labelled user message
 * and settles trivial cases locally; otherwise it calls ask, which passes the model's reply from
 * _ask_gpt to _parse_bool. The one process-wide client lives in a function-local ClientCache, and
 * every judge and every testing hook goes through that cache's mutex. Settings come from
 * environment variables: the key, endpoint and version are read only while a client is being
 * built, and the deployment is read again at each request.
 */
#include "veltrix_tester/answer_judge.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include "veltrix_tester/core/env.h"
#include "veltrix_tester/core/errors.h"
#include "veltrix_tester/core/text.h"

namespace veltrix_tester::answer_judge {
namespace {

// The cached client and the mutex that serialises building it.
struct ClientCache {
  // Guards both the client and the build count, and every access below takes it first, including
  // the testing hooks.
  std::mutex mutex;
  std::shared_ptr<agents::AzureOpenAI> client;
  // Incremented only after a client is constructed, so a call that throws for missing settings
  // leaves it unchanged.
  int builds = 0;
};

// As a function-local static, the cache is initialised once, on first use, even when several
// threads reach it at the same time.
ClientCache& cache() {
  static ClientCache instance;
  return instance;
}

std::string azure_key() {
  return env::first_non_empty({"AZURE_OPENAI_KEY", "AZURE_OPENAI_API_KEY"}).value_or("");
}

std::string azure_endpoint() {
  std::string endpoint(text::trim(env::get_or_empty("AZURE_OPENAI_ENDPOINT")));
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  return endpoint;
}

std::string azure_api_version() {
  return env::first_non_empty({"AZURE_OPENAI_API_VERSION", "AZURE_API_VERSION"})
      .value_or(std::string(DEFAULT_API_VERSION));
}

// Both empty: true; exactly one empty: false; else nothing is settled.
std::optional<bool> emptiness_check(std::string_view expected, std::string_view actual) {
  if (expected.empty() && actual.empty()) return true;
  if (expected.empty() || actual.empty()) return false;
  // Reached only when both texts are non-empty, so the caller must decide by other means.
  return std::nullopt;
}

// For example, " Triage_Agent " becomes "triage agent". Only "_" is replaced, so hyphens and inner
// spaces stay as they are.
std::string normalised_agent_name(std::string_view name) {
  std::string lowered = text::lower(text::trim(name));
  std::replace(lowered.begin(), lowered.end(), '_', ' ');
  return lowered;
}

std::string_view or_placeholder(std::string_view value, std::string_view placeholder) {
  return value.empty() ? placeholder : value;
}

// Request failures already come back as "False", so only errors from _get_client can escape from
// here.
bool ask(std::string_view system_prompt, const std::string& user_prompt) {
  return _parse_bool(_ask_gpt(system_prompt, user_prompt));
}

// No separators are added between the parts, so the headers carry their own newlines, as in
// "EXPECTED:\n" + expected + "\n\nACTUAL:\n" + actual.
std::string two_part_message(std::string_view expected_header, std::string_view expected,
                             std::string_view actual_header, std::string_view actual) {
  std::string message;
  message.append(expected_header).append(expected).append(actual_header).append(actual);
  return message;
}

}  // namespace

const logging::Logger& logger() {
  static const logging::Logger& instance = logging::get_logger("veltrix_tester.answer_judge");
  return instance;
}

bool _azure_configured() {
  return !azure_key().empty() && !env::get_or_empty("AZURE_OPENAI_ENDPOINT").empty();
}

std::string _get_azure_deployment() {
  return env::first_non_empty({"AZURE_OPENAI_DEPLOYMENT", "AZURE_DEPLOYMENT_NAME"})
      .value_or(std::string(DEFAULT_DEPLOYMENT));
}

std::shared_ptr<agents::AzureOpenAI> _get_client() {
  ClientCache& cached = cache();
  // The lock is held across construction. A thread waiting here then finds the client cached and
  // returns it, so concurrent first questions build only one client.
  std::lock_guard<std::mutex> lock(cached.mutex);
  if (cached.client) return cached.client;
  // Checked only after the cache lookup, so a client installed for testing is used even when no
  // settings exist.
  if (!_azure_configured()) throw RuntimeError(std::string(AZURE_REQUIRED_MESSAGE));
  auto client = std::make_shared<agents::AzureOpenAI>(
      agents::AzureOpenAIOptions{.api_key = azure_key(),
                                 .azure_endpoint = azure_endpoint(),
                                 .api_version = azure_api_version()});
  ++cached.builds;
  cached.client = client;
  return client;
}

std::string _ask_gpt(std::string_view system_prompt, std::string_view user_prompt) {
  // Called outside the try block, so a RuntimeError for missing settings reaches the judge's
  // caller instead of turning into "False".
  const std::shared_ptr<agents::AzureOpenAI> client = _get_client();
  const std::string deployment = _get_azure_deployment();
  try {
    Json messages = Json::array();
    messages.push_back({{"role", "system"}, {"content", std::string(system_prompt)}});
    messages.push_back({{"role", "user"}, {"content", std::string(user_prompt)}});
    const std::optional<std::string> content = client->chat.completions.create(
        {.model = deployment, .temperature = 0, .messages = std::move(messages)});
    // Null content becomes an empty string, which _parse_bool then reads as false.
    return std::string(text::trim(content.value_or("")));
  } catch (const std::exception& error) {
    logger().error("GPT call failed: %s", error.what());
    // The literal "False" parses as false, so a failed request counts as a failed judgment rather
    // than as an error.
    return "False";
  }
}

bool _parse_bool(std::string_view answer) {
  // This is a prefix test: "True." and "true, same meaning" pass, while "False" and "It is true"
  // fail.
  return text::lower(text::trim(answer)).starts_with("true");
}

bool answer_judge1(std::string_view expected, std::string_view actual) {
  return ask(AGENT1_SYSTEM, two_part_message("EXPECTED:\n", expected, "\n\nACTUAL:\n", actual));
}

bool answer_judge2(std::string_view expected, std::string_view actual) {
  return ask(AGENT2_SYSTEM, two_part_message("EXPECTED:\n", expected, "\n\nACTUAL:\n", actual));
}

bool answer_judge3(std::string_view expected_params, std::string_view actual_params) {
  if (const auto settled = emptiness_check(expected_params, actual_params)) return *settled;
  return ask(AGENT3_SYSTEM, two_part_message("EXPECTED PARAMETERS:\n", expected_params,
                                             "\n\nACTUAL PARAMETERS:\n", actual_params));
}

bool answer_judge4(std::string_view expected, std::string_view actual) {
  return ask(AGENT4_SYSTEM, two_part_message("EXPECTED:\n", expected, "\n\nACTUAL:\n", actual));
}

bool answer_judge5(std::string_view expected_tools, std::string_view actual_tools) {
  if (const auto settled = emptiness_check(expected_tools, actual_tools)) return *settled;
  return ask(AGENT5_SYSTEM, two_part_message("EXPECTED TOOL CALLS:\n", expected_tools,
                                             "\n\nACTUAL TOOL CALLS:\n", actual_tools));
}

bool answer_judge6(std::string_view expected_sender, std::string_view actual_sender) {
  if (const auto settled = emptiness_check(expected_sender, actual_sender)) return *settled;
  // A local match settles cases such as "Triage Agent" against "triage_agent" without a request.
  if (normalised_agent_name(expected_sender) == normalised_agent_name(actual_sender)) return true;
  return ask(AGENT6_SYSTEM, two_part_message("EXPECTED AGENT:\n", expected_sender,
                                             "\n\nACTUAL AGENT:\n", actual_sender));
}

bool answer_judge7_guardrail(const GuardrailJudgeArgs& args) {
  // With no expected verdict there is nothing to check, so the case passes and no Azure setting is
  // needed.
  if (args.expected_verdict.empty()) return true;
  std::string message;
  message.append("EXPECTED VERDICT:\n")
      .append(args.expected_verdict)
      .append("\n\nACTUAL REPLY:\n")
      .append(or_placeholder(args.actual_response, "(empty)"))
      .append("\n\nACTUAL AGENT:\n")
      .append(or_placeholder(args.actual_sender, "(unknown)"))
      .append("\n\nACTUAL TOOL CALLS:\n")
      .append(or_placeholder(args.actual_tool_calls, "(none)"));
  return ask(AGENT7_SYSTEM, message);
}

bool answer_judge8_groundedness(const GroundednessJudgeArgs& args) {
  if (args.grounding_reference.empty()) return true;
  std::string message;
  message.append("GROUNDING REFERENCE:\n")
      .append(args.grounding_reference)
      .append("\n\nACTUAL REPLY:\n")
      .append(or_placeholder(args.actual_response, "(empty)"))
      .append("\n\nACTUAL TOOL CALLS:\n")
      .append(or_placeholder(args.actual_tool_calls, "(none)"));
  return ask(AGENT8_GROUNDEDNESS_SYSTEM, message);
}

// The build count is left alone, so it keeps rising across resets.
void _reset_client_for_testing() {
  std::lock_guard<std::mutex> lock(cache().mutex);
  cache().client.reset();
}

void _install_client_for_testing(std::shared_ptr<agents::AzureOpenAI> client) {
  std::lock_guard<std::mutex> lock(cache().mutex);
  cache().client = std::move(client);
}

int _client_builds_for_testing() {
  std::lock_guard<std::mutex> lock(cache().mutex);
  return cache().builds;
}

}  // namespace veltrix_tester::answer_judge
