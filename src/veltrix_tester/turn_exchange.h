// Interaction execution: runs the turns of a test group against the agent under test and
// returns one `InteractionResult` per turn.
//
// Service mode sends each turn as one HTTP POST of a JSON payload built from the test's data
// template, optionally signed with an HMAC-SHA256 header, and turns the JSON reply into a
// record. Local mode runs the agent in-process; the sequencing of a group's turns drives both.
//
// The module keeps no state between calls: every function may run on several threads at once.
// The process-wide things it touches are the environment variable VELTRIX_TESTER_FROM_EMAIL
// (read on every payload build), its logger `veltrix_tester.turn_exchange`, the calling thread's
// event loop (local turns), and, through the hook table, the agent runtime with its
// process-wide defaults and the agent framework.
#ifndef VELTRIX_TESTER_TURN_EXCHANGE_H_
#define VELTRIX_TESTER_TURN_EXCHANGE_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/agent.h"
#include "agents/run.h"
#include "veltrix_tester/core/clock.h"
#include "veltrix_tester/core/json.h"
#include "veltrix_tester/interaction_result.h"

namespace veltrix_tester::turn_exchange {

// Name of the module logger.
inline constexpr std::string_view LOGGER_NAME = "veltrix_tester.turn_exchange";

// Deepest nesting of arrays and objects accepted in a data template, a service reply or a tool
// call's decoded arguments. Deeper values are refused rather than walked.
inline constexpr std::size_t MAX_JSON_NESTING = 1000;

// Signature configuration: header name and secret. The header's value is the lowercase
// hexadecimal HMAC-SHA256 of the exact request body bytes, keyed by the secret's bytes.
using HmacConfig = std::pair<std::string, std::string>;

// ---------------------------------------------------------------------------------------------
// Service mode: headers setting and request payload
// ---------------------------------------------------------------------------------------------

// Reads a headers setting tolerantly, first rule that yields a result:
//  1. a JSON object is returned as it is;
//  2. null, or a value whose text (the text itself, else its plain text form) is blank, gives
//     an empty map;
//  3. the text read in the literal notation: a map is returned, None gives nullopt;
//  4. the text read as JSON: an object is returned, null gives nullopt;
//  5. anything else gives an empty map.
// A parsed value nesting deeper than MAX_JSON_NESTING counts as unreadable. Never throws and
// never logs.
std::optional<Json> _parse_headers(const Json& raw);
// As above; `readable` is set to false when rule 5 gave the empty map (a setting that is not
// blank, yet reads as neither a map nor none), and to true otherwise.
std::optional<Json> _parse_headers(const Json& raw, bool& readable);

// Prefixes the values of listed dot-path fields of `payload` in place: each path walks through
// objects only (a missing member, an array or any other value on the way skips the path); a
// present, non-empty leaf becomes "<prefix>-<old value as text>" (texts unchanged, numbers and
// booleans in plain text form, arrays and objects as compact JSON); empty leaves stay and no
// member is ever added. Paths are independent: a path listed twice is prefixed twice. Logs one
// DEBUG line "Applied session_prefix=%s to fields %s" afterwards.
void _apply_session_prefix(Json& payload, std::string_view prefix,
                           const std::vector<std::string>& fields);

// The four optional payload settings of a service turn.
struct PayloadSettings {
  // Sent as top-level `model_override` when non-empty.
  std::optional<std::string> model_override;
  // Prefix of the user-identity fields; applied only when non-empty and the field list is
  // non-empty. There is no default field list at this level.
  std::optional<std::string> session_prefix;
  std::optional<std::vector<std::string>> session_prefix_fields;
  // Sent as top-level `prompt_dialect_enabled` when true or false.
  std::optional<bool> prompt_dialect_enabled;
};

// Builds the request payload of one turn from `template_` (never changed): a copy with the
// optional `model_override` and `prompt_dialect_enabled` keys, the user message written into
// the first place the template offers (the first element of a non-empty `attachments` list, as
// its `content`; else `data.text` when `data` is an object; else `message` when that key is
// present; else nowhere), `from.email` replaced by VELTRIX_TESTER_FROM_EMAIL when that is
// non-empty and `from` is an object, and last the session prefix. Writes DEBUG lines about the
// sender's e-mail address.
// Throws TypeError when the template is not a JSON object or its first attachment is neither
// an object nor empty, and ValueError when it nests deeper than MAX_JSON_NESTING.
Json _build_service_payload(const Json& template_, const std::string& user_message,
                            const PayloadSettings& settings = {});

// ---------------------------------------------------------------------------------------------
// Service mode: reply parsing
// ---------------------------------------------------------------------------------------------

// The tool names of `tool_calls_raw` (a list; anything else gives no names) and the merged
// arguments: a copy of `tool_parameters_raw` (an object, or null for none) into which the
// members of every call's decoded `arguments` object are merged in call order, a later member
// replacing an earlier one in its place. Text items are names; object items give their `name`
// (when present and not null; converted to text when it is not text) and their `arguments`
// (JSON text of an object; blank, undecodable or non-object arguments are skipped silently);
// other items are ignored. An empty `tool_parameters_raw` of any kind (null, false, 0, "", an
// empty list) starts from a new empty map; TypeError for a non-empty value that is not an
// object.
std::pair<std::vector<std::string>, Json> _parse_tool_calls_from_response(
    const Json& tool_calls_raw, const Json& tool_parameters_raw = nullptr);

// Builds the record of a decoded reply object in the first of four styles that fits:
//  1. `agent_response` is a non-empty object: the content of the last qualifying message
//     (role "assistant" or empty, content non-empty text) of `agent_response.messages`, the
//     sender `agent_response.agent`, the root's token counts, the tools of `agent_response`;
//  2. the key `message` is present: its value, the sender `current_agent_name`;
//  3. the key `response` is present with `agent_name` or `tool_calls`: `response` and
//     `agent_name` when non-empty;
//  4. otherwise the text form of `content` when present (null reads "None").
// Styles 2 to 4 read the tools from the root. `raw_response` holds the whole reply; latency,
// error and success keep their defaults. A text field that receives another kind of value
// takes: null as empty text (`content` aside), a number or boolean in plain text form, an
// array or object as compact JSON; a token count that is not an integer counts as 0.
// Throws TypeError for a reply it cannot read: a reply that is not an object, a non-empty
// `agent_response` that is not an object, `agent_response.messages` that is null, a number or
// a boolean, and `tool_parameters` that is neither an object nor null.
InteractionResult _extract_service_result(const Json& response_json);

// ---------------------------------------------------------------------------------------------
// Service mode: one turn over HTTP
// ---------------------------------------------------------------------------------------------

// Settings of one service turn, with their defaults.
struct ServiceTurnOptions {
  // The agent service's address; required.
  std::string api_url;
  // Request headers, a JSON object (null counts as none). Values that are numbers or booleans
  // are sent in their plain text form; null, array and object values fail the turn.
  Json headers = Json::object();
  // The payload template, a JSON object.
  Json data_template = Json::object();
  // The user message of this turn.
  std::string user_message;
  // Bounds the connection attempt and each wait for reply data, in seconds; must be positive.
  double timeout = 60.0;
  // True turns TLS certificate verification off.
  bool skip_tls_verify = false;
  // When given, the body bytes are signed and the signature sent under the header name.
  std::optional<HmacConfig> hmac_config;
  // Handed to the payload builder.
  std::optional<std::string> model_override;
  std::optional<std::string> session_prefix;
  std::optional<std::vector<std::string>> session_prefix_fields;
  std::optional<bool> prompt_dialect_enabled;
  // Clock of the latency measurement; the system clock when null.
  const Clock* clock = nullptr;
};

// Executes one turn in service mode: builds the payload, serialises it once to the request-body
// form, signs those very bytes when `hmac_config` is given (the signature header replaces a
// caller header of the same name in any letter case), adds "Content-Type: application/json"
// unless the caller names a content type, POSTs on a new connection and parses the reply.
// Returns the reply's record with `latency_seconds` (from the start of the call until the reply
// was received) and `success` true. Never throws for a failed exchange: an unusable address, a
// connection, TLS or time-out failure, an error status (400-599, body not decoded), a body that
// is not JSON, and a template, headers setting or reply that cannot be used each give a record
// with `success` false, `error` the failure's text and `latency_seconds` the time up to the
// failure, every other field at its default. Sends at most one request; writes no log lines
// (the payload builder's DEBUG lines aside); the secret is used as the HMAC key only.
InteractionResult turn_exchange_service(const ServiceTurnOptions& options);

// ---------------------------------------------------------------------------------------------
// Local mode: one in-process agent run
// ---------------------------------------------------------------------------------------------

// The reply given when an input guardrail stops a run and the framework offers none.
inline constexpr std::string_view default_oos =
    "Desculpe, mas a pergunta que você fez está fora do escopo dos tópicos que posso abordar.";

// The turn limit of one local run.
inline constexpr int DEFAULT_LOCAL_MAX_TURNS = 15;

// How long a turn that runs on a one-off worker thread is waited for.
inline constexpr double LOCAL_RUN_WAIT_SECONDS = 120.0;

// The wait bound in force: LOCAL_RUN_WAIT_SECONDS unless shortened.
double local_run_wait_seconds();

// Shortens (or lengthens) the wait bound of worker-thread turns for its lifetime; for tests.
// Not meant to overlap with turns in flight on other threads.
class ScopedLocalRunWait {
 public:
  explicit ScopedLocalRunWait(double seconds);
  ~ScopedLocalRunWait();
  ScopedLocalRunWait(const ScopedLocalRunWait&) = delete;
  ScopedLocalRunWait& operator=(const ScopedLocalRunWait&) = delete;

 private:
  double saved_;
};

// The record of a completed local run: the reply (the run's message outputs trimmed, else its
// final output: a text as it is, a structured output as compact JSON with UTF-8 kept, another
// set value in its plain text form), the last agent's name and handle, the tool calls (items of
// type "tool_call_item" whose raw item, else the item itself, gives a non-empty name; their
// JSON-object arguments merged in order, other arguments skipped) and the run's token usage.
// `success` is always true and latency is left 0. Never throws: a failure (ItemHelpers cannot be
// loaded, a structured output that cannot be dumped, ...) logs WARNING
// "Error extracting local result: %s" and leaves the fields not yet set at their defaults.
InteractionResult _extract_local_result(const agents::RunResult& run_result);

// The arguments of one local turn.
struct LocalTurnOptions {
  // The agent the turn begins with; required.
  std::shared_ptr<agents::Agent> starting_agent;
  // The conversation so far, ending with the current user message: a JSON array of
  // {"role", "content"} objects, handed to the run unchanged.
  Json messages = Json::array();
  // Handed to the run unchanged; none by default.
  agents::Context context;
  int max_turns = DEFAULT_LOCAL_MAX_TURNS;
  // Clock of the latency measurement; the system clock when null.
  const Clock* clock = nullptr;
};

// A local run not yet started: calling it runs the turn on the calling thread, once.
using LocalRunTask = std::function<InteractionResult()>;

// Builds the task of one local turn (building runs nothing). When called, it loads the runtime's
// InputGuardrailTripwireTriggered and Runner (a LoadError propagates, no record), runs the agent
// and returns:
//  - after a completed run, `_extract_local_result` of it with the run's latency (the extraction
//    not included);
//  - after an input-guardrail trip, a successful record with the framework's out-of-scope reply
//    for the starting agent (default_oos when the framework cannot be loaded, or when it fails,
//    then with an ERROR line "get_out_of_scope_message failed; using default message" and its
//    trace), the starting agent's name as sender, and one INFO line
//    "Input guardrail tripwire triggered; returning out-of-scope message";
//  - after any other failure, a failed record with the error's text, and the ERROR line
//    "Local agent run failed" with its trace.
LocalRunTask _run_local_async(const LocalTurnOptions& options);

// Runs one local turn and returns its record, on the calling thread's event loop: the main
// thread's loop (made by the first turn and kept open), or, when the calling thread's loop is
// already running, on a one-off worker thread with a loop of its own, waited for at most
// local_run_wait_seconds() (a TimeoutError then reaches the caller only after the worker's run has
// ended, with no record). A thread without a usable loop (none installed, or a closed one) runs
// the turn on a fresh loop that is closed afterwards, and is left with no loop.
// Throws the LoadError of an agent runtime that cannot be loaded.
InteractionResult turn_exchange_local(const LocalTurnOptions& options);

// ---------------------------------------------------------------------------------------------
// Sequencing: the turns of one test group
// ---------------------------------------------------------------------------------------------

// The arguments of one test group's conversation.
struct SequenceOptions {
  // "local" or "service", compared exactly; required.
  std::string mode;
  // The group's turns in order: JSON objects read for "user_message" and "first_message" (a
  // missing or null member reads as empty text, another non-text value in its plain text form).
  // An interaction that is not an object fails the sequence with TypeError when it is reached.
  std::vector<Json> interactions;
  // Local mode: the agent of the first turn, and the context handed to every turn.
  std::shared_ptr<agents::Agent> starting_agent;
  agents::Context context;
  // Service mode: the settings of every request (see ServiceTurnOptions). Headers and template
  // that are none or empty are sent as new empty maps.
  std::string api_url;
  std::optional<Json> headers;
  std::optional<Json> data_template;
  double timeout = 60.0;
  bool skip_tls_verify = false;
  // Signs the turn requests and the session reset.
  std::optional<HmacConfig> hmac_config;
  std::optional<std::string> model_override;
  std::optional<std::string> session_prefix;
  std::optional<std::vector<std::string>> session_prefix_fields;
  std::optional<bool> prompt_dialect_enabled;
  // Asked before each turn (and before the session reset); once it says true, no further turn
  // starts and the records of the turns that ran are returned. Unset: never.
  std::function<bool()> stop_requested;
};

// Runs the turns of one group in order as one conversation and returns one record per
// interaction, in order. The first interaction's non-empty "first_message" opens the
// conversation: it becomes the first user entry of the history and, in service mode, is sent once
// as a session reset before the first turn (logged at INFO as
// "Sending session reset (first_message): %s"; its non-empty reply joins the history, its record
// is dropped). Each turn adds its user message and then its non-empty reply to the history.
// Local turns receive a copy of the whole history and start from the agent that answered the
// previous turn ("No starting_agent for local mode" when there is none); service turns carry only
// their own message. Another mode fails every turn with "Unknown mode: <mode>". A failed turn is
// recorded at its position and the group goes on. Errors that a turn function lets escape (an
// agent runtime that cannot be loaded, a local turn's time-out) propagate.
std::vector<InteractionResult> turn_exchange_sequence(const SequenceOptions& options);

}  // namespace veltrix_tester::turn_exchange

#endif  // VELTRIX_TESTER_TURN_EXCHANGE_H_
