/*
 * Extracts assistant text from run items. Only message output items whose raw item is an object
 * contribute, and the texts are joined in item order.
 */
#include "agents/items.h"

namespace agents {

std::string ItemHelpers::text_message_output(const RunItem& item) {
  if (item.type != kMessageOutputItem || !item.raw_item.is_object()) return "";
  const auto content = item.raw_item.find("content");
  if (content == item.raw_item.end()) return "";
  if (content->is_string()) return content->get<std::string>();
  std::string text;
  // A list of parts gives the string "text" of each object part, concatenated; for example
  // [{"text":"Hi "},{"x":1},{"text":"there"}] gives "Hi there", and content of any other type adds
  // nothing.
  if (content->is_array()) {
    for (const auto& part : *content) {
      if (!part.is_object()) continue;
      const auto part_text = part.find("text");
      if (part_text != part.end() && part_text->is_string()) {
        text += part_text->get_ref<const std::string&>();
      }
    }
  }
  return text;
}

std::string ItemHelpers::text_message_outputs(const std::vector<RunItem>& items) {
  std::string text;
  for (const auto& item : items) text += text_message_output(item);
  return text;
}

}  // namespace agents
