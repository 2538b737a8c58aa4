// Local mode (in-process agent runs) and the sequencing of a test group's turns.
#include <atomic>
#include <chrono>
#include <exception>
#include <utility>
#include <variant>

#include "veltrix_tester/core/errors.h"
#include "veltrix_tester/core/event_loop.h"
#include "veltrix_tester/core/logging.h"
#include "veltrix_tester/core/text.h"
#include "veltrix_tester/hooks.h"
#include "veltrix_tester/turn_exchange.h"

namespace veltrix_tester::turn_exchange {
namespace {

const logging::Logger& logger() {
  static const logging::Logger& instance = logging::get_logger(LOGGER_NAME);
  return instance;
}

std::atomic<double>& wait_bound() {
  static std::atomic<double> seconds{LOCAL_RUN_WAIT_SECONDS};
  return seconds;
}

const Json& null_json() {
  static const Json null_value;
  return null_value;
}

// The attribute `key` of a raw item: the member of an object, none (null) when it is missing or
// the value is not an object.
const Json& attribute(const Json& object, const char* key) {
  if (!object.is_object()) return null_json();
  const auto it = object.find(key);
  return it == object.end() ? null_json() : *it;
}

// The attribute `key`, or `fallback` when it is missing (a present null stays null).
Json attribute_or(const Json& object, const char* key, const Json& fallback) {
  if (!object.is_object()) return fallback;
  const auto it = object.find(key);
  return it == object.end() ? fallback : *it;
}

// The reply a final output gives when the run's message outputs are empty.
std::string final_output_text(const agents::FinalOutput& output) {
  if (const auto* model = std::get_if<std::shared_ptr<const agents::OutputModel>>(&output)) {
    return *model ? json::to_compact_text((*model)->model_dump()) : std::string();
  }
  const Json& value = std::get<Json>(output);
  if (value.is_string()) return value.get<std::string>();
  if (json::is_empty_value(value)) return "";
  return text::plain_text(value);
}

// Merges a tool call's arguments (JSON text of an object) into `parameters`. Arguments that are
// not text or not JSON, or that decode to anything but an object, add nothing.
void merge_arguments(Json& parameters, const Json& arguments) {
  if (!arguments.is_string()) return;
  Json decoded;
  try {
    decoded = json::parse(arguments.get_ref<const std::string&>());
  } catch (const DecodingError&) {
    return;
  }
  if (!decoded.is_object() || json::nests_deeper_than(decoded, MAX_JSON_NESTING)) return;
  for (auto& [key, value] : decoded.items()) parameters[key] = std::move(value);
}

// The name of an agent handle; a missing agent has none to read.
const std::string& name_of(const std::shared_ptr<agents::Agent>& agent) {
  if (!agent) throw AttributeError("'NoneType' object has no attribute 'name'");
  return agent->name();
}

// The record of a run stopped by an input guardrail.
InteractionResult guardrail_record(const LocalTurnOptions& options, double latency) {
  logger().info("Input guardrail tripwire triggered; returning out-of-scope message");
  std::string reply(default_oos);
  hooks::Hook<std::string(const std::string&)>::Function get_out_of_scope_message;
  try {
    get_out_of_scope_message = hooks::table().halvorn_get_out_of_scope_message.load();
  } catch (const LoadError&) {
    // No framework: the fixed reply stands, and nothing is logged.
  }
  if (get_out_of_scope_message) {
    try {
      reply = get_out_of_scope_message(name_of(options.starting_agent));
    } catch (const std::exception& error) {
      logger().exception(error, "get_out_of_scope_message failed; using default message");
      reply = std::string(default_oos);
    }
  }
  InteractionResult record;
  record.assistant_message = std::move(reply);
  record.sender_agent = name_of(options.starting_agent);
  record.latency_seconds = latency;
  record.success = true;
  return record;
}

// The text an interaction holds under `key`: a missing member or null reads as empty text.
std::string interaction_text(const Json& interaction, const char* key) {
  const Json& value = attribute(interaction, key);
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return text::plain_text(value);
}

Json history_entry(const char* role, const std::string& content) {
  return Json{{"role", role}, {"content", content}};
}

InteractionResult failed_record(std::string error) {
  InteractionResult record;
  record.success = false;
  record.error = std::move(error);
  return record;
}

ServiceTurnOptions service_turn(const SequenceOptions& options, const std::string& user_message) {
  const bool has_headers = options.headers && !json::is_empty_value(*options.headers);
  const bool has_template = options.data_template && !json::is_empty_value(*options.data_template);
  return {.api_url = options.api_url,
          .headers = has_headers ? *options.headers : Json::object(),
          .data_template = has_template ? *options.data_template : Json::object(),
          .user_message = user_message,
          .timeout = options.timeout,
          .skip_tls_verify = options.skip_tls_verify,
          .hmac_config = options.hmac_config,
          .model_override = options.model_override,
          .session_prefix = options.session_prefix,
          .session_prefix_fields = options.session_prefix_fields,
          .prompt_dialect_enabled = options.prompt_dialect_enabled};
}

}  // namespace

double local_run_wait_seconds() { return wait_bound().load(); }

ScopedLocalRunWait::ScopedLocalRunWait(double seconds) : saved_(wait_bound().exchange(seconds)) {}

ScopedLocalRunWait::~ScopedLocalRunWait() { wait_bound().store(saved_); }

InteractionResult _extract_local_result(const agents::RunResult& run_result) {
  InteractionResult result;
  try {
    const auto text_message_outputs = hooks::table().item_helpers_text_message_outputs.load();

    std::string reply(text::trim(text_message_outputs(run_result.new_items)));
    if (reply.empty()) reply = final_output_text(run_result.final_output);
    result.assistant_message = std::move(reply);

    if (run_result.last_agent) {
      result.sender_agent = run_result.last_agent->name();
      result._last_agent_obj = run_result.last_agent;
    }

    for (const auto& item : run_result.new_items) {
      if (item.type.value_or("") != agents::kToolCallItem) continue;
      const Json& raw = json::is_empty_value(item.raw_item) ? item.attributes : item.raw_item;
      Json name;
      Json arguments;
      const Json& function = attribute(raw, "function");
      if (!function.is_null()) {
        name = attribute(function, "name");
        arguments = attribute_or(function, "arguments", "{}");
      } else {
        name = attribute(raw, "name");
        arguments = attribute_or(raw, "arguments", "{}");
      }
      if (json::is_empty_value(name)) continue;
      result.tool_calls.push_back(text::plain_text(name));
      merge_arguments(result.tool_parameters, arguments);
    }

    // A run's raw responses are a list, which offers no token counts of its own: without a usage
    // object the counts stay 0.
    if (run_result.usage) {
      result.input_tokens = run_result.usage->input_tokens;
      result.output_tokens = run_result.usage->output_tokens;
    }
  } catch (const std::exception& error) {
    logger().warning("Error extracting local result: %s", error.what());
  }
  result.success = true;
  return result;
}

LocalRunTask _run_local_async(const LocalTurnOptions& options) {
  return [options]() -> InteractionResult {
    const auto is_guardrail_trip = hooks::table().input_guardrail_tripwire_triggered.load();
    const auto run = hooks::table().runner_run.load();

    const Clock& clock = options.clock != nullptr ? *options.clock : system_clock();
    const double start = clock.monotonic_seconds();
    try {
      const agents::RunResult run_result = run(
          options.starting_agent,
          {.input = options.messages, .context = options.context, .max_turns = options.max_turns});
      const double latency = clock.monotonic_seconds() - start;
      InteractionResult record = _extract_local_result(run_result);
      record.latency_seconds = latency;
      return record;
    } catch (const std::exception& error) {
      const double latency = clock.monotonic_seconds() - start;
      if (is_guardrail_trip(error)) return guardrail_record(options, latency);
      logger().exception(error, "Local agent run failed");
      InteractionResult failed = failed_record(error.what());
      failed.latency_seconds = latency;
      return failed;
    }
  };
}

InteractionResult turn_exchange_local(const LocalTurnOptions& options) {
  try {
    const std::shared_ptr<event_loop::EventLoop> loop = event_loop::get_event_loop();
    if (loop->is_running()) {
      // Called from code this very loop drives: the turn gets a thread and a loop of its own.
      return event_loop::run_on_worker(_run_local_async(options),
                                       std::chrono::duration<double>(local_run_wait_seconds()));
    }
    return loop->run_until_complete(_run_local_async(options));
  } catch (const RuntimeError&) {
    // No usable loop on this thread (none installed, or a closed one).
    return event_loop::run_on_fresh_loop(_run_local_async(options));
  }
}

std::vector<InteractionResult> turn_exchange_sequence(const SequenceOptions& options) {
  std::vector<InteractionResult> results;
  Json conversation_history = Json::array();
  std::shared_ptr<agents::Agent> current_agent = options.starting_agent;

  for (std::size_t index = 0; index < options.interactions.size(); ++index) {
    if (options.stop_requested && options.stop_requested()) break;
    const Json& interaction = options.interactions[index];
    if (!interaction.is_object()) {
      throw TypeError("Interaction " + std::to_string(index + 1) + " must be a map, not " +
                      interaction.type_name());
    }
    const std::string user_message = interaction_text(interaction, "user_message");
    const std::string first_message = interaction_text(interaction, "first_message");

    if (!first_message.empty() && conversation_history.empty()) {
      conversation_history.push_back(history_entry("user", first_message));
      if (options.mode == "service") {
        logger().info("Sending session reset (first_message): %s", first_message);
        // The reset is signed like the turns: a service that checks signatures would refuse an
        // unsigned one.
        const InteractionResult reset = turn_exchange_service(service_turn(options, first_message));
        if (!reset.assistant_message.empty()) {
          conversation_history.push_back(history_entry("assistant", reset.assistant_message));
        }
      }
    }

    conversation_history.push_back(history_entry("user", user_message));

    InteractionResult record;
    if (options.mode == "local") {
      if (!current_agent) {
        results.push_back(failed_record("No starting_agent for local mode"));
        continue;
      }
      record = turn_exchange_local({.starting_agent = current_agent,
                                    .messages = conversation_history,
                                    .context = options.context});
    } else if (options.mode == "service") {
      record = turn_exchange_service(service_turn(options, user_message));
    } else {
      results.push_back(failed_record("Unknown mode: " + options.mode));
      continue;
    }

    results.push_back(record);
    if (options.mode == "local" && record._last_agent_obj) current_agent = record._last_agent_obj;
    if (!record.assistant_message.empty()) {
      conversation_history.push_back(history_entry("assistant", record.assistant_message));
    }
  }
  return results;
}

}  // namespace veltrix_tester::turn_exchange
