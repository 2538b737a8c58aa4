// The items of an agent run: what the run produced, in order, as `RunResult::new_items` lists
// them, and the raw model responses behind them.
//
// Each item keeps the chat-completions object it stands for as its raw item:
//   "message_output_item"    the assistant message {"role": "assistant", "content": text}
//   "tool_call_item"         a tool call {"id", "type": "function",
//                                         "function": {"name", "arguments": JSON text}}
//   "tool_call_output_item"  the tool message {"role": "tool", "tool_call_id", "content"}
//   "handoff_call_item"      the call of a transfer tool, as for a tool call
//   "handoff_output_item"    the tool message answering it, with the agents handed from and to
// Items are plain values; not synchronised.
#ifndef VELTRIX_AGENTS_ITEMS_H_
#define VELTRIX_AGENTS_ITEMS_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/usage.h"
#include "veltrix_tester/core/json.h"

namespace agents {

using veltrix_tester::Json;

class Agent;

inline constexpr const char* kMessageOutputItem = "message_output_item";
inline constexpr const char* kToolCallItem = "tool_call_item";
inline constexpr const char* kToolCallOutputItem = "tool_call_output_item";
inline constexpr const char* kHandoffCallItem = "handoff_call_item";
inline constexpr const char* kHandoffOutputItem = "handoff_output_item";

struct RunItem {
  // One of the names above; nullopt for an item without a type.
  std::optional<std::string> type;
  // The chat-completions object behind the item; null when there is none.
  Json raw_item = nullptr;
  // Attributes the item carries itself, by name (such as "name" and "arguments"); readers turn to
  // them when an item has no raw item.
  Json attributes = Json::object();
  // The agent whose model request produced the item.
  std::shared_ptr<Agent> agent;
  // Tool output items: the output sent back to the model.
  std::optional<std::string> output;
  // Handoff output items: the agent that handed off and the one it handed to.
  std::shared_ptr<Agent> source_agent;
  std::shared_ptr<Agent> target_agent;
};

// One model response of a run: the whole reply object and its token counts.
struct ModelResponse {
  Json raw = Json::object();
  Usage usage;
};

class ItemHelpers {
 public:
  // The text of an item's assistant message: its raw item's "content" when that is text, or the
  // "text" of each part when it is a list of parts; empty for any other item.
  static std::string text_message_output(const RunItem& item);
  // The texts of all message output items among `items`, joined in order without separator.
  static std::string text_message_outputs(const std::vector<RunItem>& items);
};

}  // namespace agents

#endif  // VELTRIX_AGENTS_ITEMS_H_
