/*
 * Carries out one agent run. Runner::run checks the starting agent and builds a Run, which checks
 * input guardrails, resolves the client and loops model turns until a reply has no tool calls.
 * Each turn builds a request from the current agent and history_, records the reply's usage and
 * raw response, and appends the assistant message to history_. It then either ends with the final
 * output or passes the calls to follow_tool_calls, which runs tools, answers handoffs and may
 * switch current_. history_ is the conversation the model sees; result_ collects what is returned.
 */
#include "agents/run.h"

#include <limits>
#include <utility>

#include "agents/api_error.h"
#include "agents/chat_completion.h"
#include "agents/exceptions.h"
#include "veltrix_tester/core/env.h"
#include "veltrix_tester/core/errors.h"
#include "veltrix_tester/core/json.h"
#include "veltrix_tester/core/text.h"

namespace agents {
namespace {

namespace json = veltrix_tester::json;

// What a tool answers when its arguments cannot be used or its handler throws.
std::string tool_error_output(const std::string& message) {
  // The caught message is appended so the model sees why the call failed and can retry.
  return "An error occurred while running the tool. Please try again. Error: " + message;
}

// Deepest nesting accepted in a tool call's decoded arguments.
constexpr std::size_t kMaxArgumentNesting = 1000;

// A text becomes [{"role":"user","content":text}]. An array is kept as it is when every element is
// an object, an empty array included. Anything else raises UserError naming the JSON type found.
Json normalised_input(const Json& input) {
  if (input.is_string()) return Json::array({Json{{"role", "user"}, {"content", input}}});
  if (!input.is_array()) {
    throw UserError(std::string("The run input must be a text or a list of messages, not ") +
                    input.type_name());
  }
  for (const auto& message : input) {
    if (!message.is_object()) {
      throw UserError(std::string("Every input message must be an object, not ") +
                      message.type_name());
    }
  }
  return input;
}

// Takes the first non-empty of the agent's model, the OPENAI_DEFAULT_MODEL variable and
// DEFAULT_MODEL; an agent model of "" falls through like an unset one.
std::string model_of(const Agent& agent) {
  if (auto own = agent.model(); own && !own->empty()) return *own;
  if (auto configured = veltrix_tester::env::get_non_empty(kDefaultModelVariable)) {
    return *configured;
  }
  return DEFAULT_MODEL;
}

// Reads a token count leniently. A missing usage object or key, a non-integer value, or an
// unsigned value above INT64_MAX all count as 0, so a malformed usage block never fails the run.
std::int64_t count_of(const Json& usage, const char* key) {
  if (!usage.is_object()) return 0;
  const auto value = usage.find(key);
  if (value == usage.end()) return 0;
  if (value->is_number_unsigned()) {
    const auto count = value->get<std::uint64_t>();
    return count <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? static_cast<std::int64_t>(count)
               : 0;
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return 0;
}

Usage usage_of(const Json& reply) {
  const auto found = reply.find("usage");
  const Json usage = found == reply.end() ? Json(nullptr) : *found;
  Usage counted;
  // Each reply counts as exactly one request, so summed usage counts model calls.
  counted.requests = 1;
  counted.input_tokens = count_of(usage, "prompt_tokens");
  counted.output_tokens = count_of(usage, "completion_tokens");
  counted.total_tokens = count_of(usage, "total_tokens");
  // A reply whose total_tokens is missing or 0 gets input plus output; for example prompt_tokens
  // 12 and completion_tokens 5 give 17.
  if (counted.total_tokens == 0)
    counted.total_tokens = counted.input_tokens + counted.output_tokens;
  return counted;
}

// Used for function tools and, with an empty parameter schema, for the transfer tool of each
// handoff.
Json tool_definition(const std::string& name, const std::string& description,
                     const Json& parameters) {
  return Json{
      {"type", "function"},
      {"function", {{"name", name}, {"description", description}, {"parameters", parameters}}}};
}

std::string handoff_description_of(const Agent& target) {
  // For a target "Billing" with handoff description "Handles refunds" this gives "Handoff to the
  // Billing agent to handle the request. Handles refunds".
  std::string description = "Handoff to the " + target.name() + " agent to handle the request.";
  if (auto extra = target.handoff_description(); extra && !extra->empty()) {
    description += " " + *extra;
  }
  return description;
}

// One tool call of a reply, as read from it.
struct ToolCall {
  Json raw;
  std::string id;
  std::string name;
  Json arguments;  // the JSON text as sent, or null
};

// A call must be an object with a "function" object carrying a non-empty string name, else
// ModelBehaviorError ends the run. A missing or non-string id is left empty rather than rejected.
// The arguments stay unparsed until the tool runs.
ToolCall read_tool_call(const Json& raw) {
  if (!raw.is_object()) throw ModelBehaviorError("A tool call of the model reply is not an object");
  ToolCall call;
  // The raw call is kept so the assistant message in history_ and the call items repeat it
  // exactly.
  call.raw = raw;
  const auto id = raw.find("id");
  if (id != raw.end() && id->is_string()) call.id = id->get<std::string>();
  const auto function = raw.find("function");
  if (function == raw.end() || !function->is_object()) {
    throw ModelBehaviorError("A tool call of the model reply has no function");
  }
  const auto name = function->find("name");
  if (name == function->end() || !name->is_string() ||
      name->get_ref<const std::string&>().empty()) {
    throw ModelBehaviorError("A tool call of the model reply has no function name");
  }
  call.name = name->get<std::string>();
  const auto arguments = function->find("arguments");
  call.arguments = arguments == function->end() ? Json(nullptr) : *arguments;
  return call;
}

// The decoded arguments of a call: an object. Throws ValueError when they are not.
Json decoded_arguments(const ToolCall& call) {
  // Missing arguments and blank text both mean a call without arguments, given as {}.
  if (call.arguments.is_null()) return Json::object();
  if (!call.arguments.is_string()) {
    throw veltrix_tester::ValueError("Invalid JSON input for tool " + call.name +
                                     ": arguments are not text");
  }
  const std::string& text = call.arguments.get_ref<const std::string&>();
  if (veltrix_tester::text::is_blank(text)) return Json::object();
  Json decoded;
  try {
    decoded = json::parse(text);
  } catch (const veltrix_tester::DecodingError& error) {
    throw veltrix_tester::ValueError("Invalid JSON input for tool " + call.name + ": " +
                                     error.what());
  }
  // Only an object is accepted, with depth capped at kMaxArgumentNesting; valid JSON such as "[1]"
  // or "3" is rejected here.
  if (!decoded.is_object() || json::nests_deeper_than(decoded, kMaxArgumentNesting)) {
    throw veltrix_tester::ValueError("Invalid JSON input for tool " + call.name +
                                     ": arguments must be a JSON object");
  }
  return decoded;
}

Json tool_message(const std::string& call_id, const std::string& content) {
  return Json{{"role", "tool"}, {"tool_call_id", call_id}, {"content", content}};
}

// One run in progress.
class Run {
 public:
  // options_ refers to the caller's options, which outlive the Run because Runner::run finishes it
  // within the same call. history_ starts as the normalised input, so the first request sends
  // exactly that conversation.
  Run(const std::shared_ptr<Agent>& starting_agent, const RunOptions& options)
      : options_(options), current_(starting_agent) {
    result_.input = normalised_input(options.input);
    history_ = result_.input;
    context_.context = options.context;
  }

  RunResult run() {
    // Guardrails run before the client is resolved, so a tripwire raises even when no client or
    // the wrong API is configured, and no request is made.
    check_input_guardrails();
    client_ = resolve_chat_client(options_.run_config);
    for (int turn = 1;; ++turn) {
      // Turns count from 1, so max_turns 3 allows three requests and the fourth turn throws;
      // max_turns 0 or less throws before any request.
      if (turn > options_.max_turns) throw MaxTurnsExceeded(options_.max_turns);
      if (model_turn()) break;
    }
    // Usage reaches the result only on a normal end; when an exception escapes, nothing of the run
    // is returned.
    result_.usage = context_.usage;
    return std::move(result_);
  }

 private:
  void check_input_guardrails() {
    // At this point current_ is the starting agent, so only its guardrails run, in order, and the
    // first that returns true stops the run.
    for (const auto& guardrail : current_->input_guardrails()) {
      if (guardrail.guardrail_function(context_, *current_, result_.input)) {
        throw InputGuardrailTripwireTriggered(guardrail.name);
      }
    }
  }

  // One request and what follows from its reply. True when the run has ended.
  bool model_turn() {
    const Agent& agent = *current_;
    // Copied once per turn; follow_tool_calls keeps pointers into this tools vector, so the vector
    // must live until that call returns.
    const std::vector<FunctionTool> tools = agent.tools();
    const std::vector<std::shared_ptr<Agent>> handoffs = agent.handoffs();

    ChatCompletionRequest request;
    request.model = model_of(agent);
    // The system message is rebuilt from the current agent each turn rather than stored in
    // history_, so after a handoff the new agent's instructions replace the old ones.
    if (auto instructions = agent.instructions(); instructions && !instructions->empty()) {
      request.messages.push_back({{"role", "system"}, {"content", *instructions}});
    }
    for (const auto& message : history_) request.messages.push_back(message);
    Json definitions = Json::array();
    for (const auto& tool : tools) {
      definitions.push_back(tool_definition(tool.name, tool.description, tool.params_json_schema));
    }
    for (const auto& target : handoffs) {
      definitions.push_back(tool_definition(
          handoff_tool_name(*target), handoff_description_of(*target), empty_parameters_schema()));
    }
    // Tools and tool_choice are left out of the request when the agent has neither tools nor
    // handoffs.
    if (!definitions.empty()) {
      request.tools = std::move(definitions);
      request.tool_choice = "auto";
    }

    Json reply = client_->complete(request);
    const Usage usage = usage_of(reply);
    context_.usage.add(usage);
    result_.raw_responses.push_back({reply, usage});

    const Json* message = nullptr;
    std::optional<std::string> content;
    // An APIError from reading the reply becomes ModelBehaviorError: a reply that arrived but
    // cannot be read counts as model behaviour, not a service failure.
    try {
      message = &first_message(reply);
      content = message_content(*message);
    } catch (const APIError& error) {
      throw ModelBehaviorError(error.what());
    }
    std::vector<ToolCall> calls;
    const auto raw_calls = message->find("tool_calls");
    // An absent or null tool_calls means no calls. Any other non-list raises ModelBehaviorError,
    // and each element must pass read_tool_call.
    if (raw_calls != message->end() && !raw_calls->is_null()) {
      if (!raw_calls->is_array()) {
        throw ModelBehaviorError("The tool calls of the model reply are not a list");
      }
      for (const auto& raw : *raw_calls) calls.push_back(read_tool_call(raw));
    }

    // The assistant turn enters history_ even with null content and carries the raw calls, so each
    // tool message that follows answers a call id present in the conversation.
    Json said = {{"role", "assistant"}, {"content", content ? Json(*content) : Json(nullptr)}};
    if (!calls.empty()) {
      Json sent_calls = Json::array();
      for (const auto& call : calls) sent_calls.push_back(call.raw);
      said["tool_calls"] = std::move(sent_calls);
    }
    history_.push_back(said);
    // Only non-empty text makes a message output item; a reply that only calls tools adds none.
    if (content && !content->empty()) {
      RunItem item;
      item.type = kMessageOutputItem;
      item.raw_item = {{"role", "assistant"}, {"content", *content}};
      item.agent = current_;
      result_.new_items.push_back(std::move(item));
    }

    // A reply without tool calls ends the run; missing content gives a final output of "" rather
    // than null.
    if (calls.empty()) {
      result_.final_output = Json(content.value_or(""));
      result_.last_agent = current_;
      return true;
    }
    follow_tool_calls(calls, tools, handoffs);
    return false;
  }

  // Every call is resolved before any runs, so an unknown name raises ModelBehaviorError with no
  // handler run. Function tools then run in call order, and handoffs are answered last, so tool
  // outputs precede handoff answers in history_ whatever order the model used.
  void follow_tool_calls(const std::vector<ToolCall>& calls, const std::vector<FunctionTool>& tools,
                         const std::vector<std::shared_ptr<Agent>>& handoffs) {
    struct Step {
      const ToolCall* call;
      const FunctionTool* tool = nullptr;     // a function tool, or
      std::shared_ptr<Agent> handoff_target;  // a handoff
    };
    std::vector<Step> steps;
    for (const auto& call : calls) {
      Step step{&call};
      // Handoff names are checked first, so a transfer tool name shadows a function tool of the
      // same name.
      for (const auto& target : handoffs) {
        if (handoff_tool_name(*target) == call.name) {
          step.handoff_target = target;
          break;
        }
      }
      if (!step.handoff_target) {
        for (const auto& tool : tools) {
          if (tool.name == call.name) {
            step.tool = &tool;
            break;
          }
        }
        if (step.tool == nullptr) {
          throw ModelBehaviorError("Tool " + call.name + " not found in agent " + current_->name());
        }
      }
      // A call item is recorded for every call, handoffs included, before any output item.
      RunItem item;
      item.type = step.handoff_target ? kHandoffCallItem : kToolCallItem;
      item.raw_item = call.raw;
      item.agent = current_;
      result_.new_items.push_back(std::move(item));
      steps.push_back(std::move(step));
    }

    for (const auto& step : steps) {
      if (step.tool == nullptr) continue;
      std::string output;
      try {
        // An exception of type std::exception from decoding or from the handler becomes
        // tool_error_output text, and the run goes on. Each output is added to history_ as a tool
        // message answering the call's id.
        output = step.tool->handler(context_, decoded_arguments(*step.call));
      } catch (const std::exception& error) {
        output = tool_error_output(error.what());
      }
      const Json answer = tool_message(step.call->id, output);
      RunItem item;
      item.type = kToolCallOutputItem;
      item.raw_item = answer;
      item.agent = current_;
      item.output = output;
      result_.new_items.push_back(std::move(item));
      history_.push_back(answer);
    }

    std::shared_ptr<Agent> next;
    for (const auto& step : steps) {
      if (!step.handoff_target) continue;
      // Only the first handoff is followed. Each later one still gets a tool message, so every
      // call id of the assistant turn is answered, but it adds no run item.
      if (next) {
        history_.push_back(
            tool_message(step.call->id, "Multiple handoffs detected, ignoring this one."));
        continue;
      }
      next = step.handoff_target;
      // The answer's content is {"assistant": target name} serialised as JSON text.
      const Json answer =
          tool_message(step.call->id, json::to_request_body(Json{{"assistant", next->name()}}));
      RunItem item;
      item.type = kHandoffOutputItem;
      item.raw_item = answer;
      item.agent = current_;
      item.source_agent = current_;
      item.target_agent = next;
      result_.new_items.push_back(std::move(item));
      history_.push_back(answer);
    }
    // current_ changes only after all answers are written, so every item of this turn names the
    // agent that made the calls.
    if (next) current_ = std::move(next);
  }

  const RunOptions& options_;
  std::shared_ptr<Agent> current_;
  std::shared_ptr<ChatCompletionsClient> client_;
  RunContextWrapper context_;
  Json history_ = Json::array();
  RunResult result_;
};

}  // namespace

// A null starting agent raises UserError before the input is examined. Each call builds its own
// Run, so concurrent runs share nothing here.
RunResult Runner::run(const std::shared_ptr<Agent>& starting_agent, const RunOptions& options) {
  if (!starting_agent) throw UserError("Runner.run needs a starting agent");
  return Run(starting_agent, options).run();
}

}  // namespace agents
