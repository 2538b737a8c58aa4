// Token usage of an agent run: the counts of every model request of the run added up.
// A plain value; not synchronised.
#ifndef VELTRIX_AGENTS_USAGE_H_
#define VELTRIX_AGENTS_USAGE_H_

#include <cstdint>

namespace agents {

struct Usage {
  // Model requests made.
  std::int64_t requests = 0;
  // Prompt tokens (the chat API's `prompt_tokens`).
  std::int64_t input_tokens = 0;
  // Completion tokens (the chat API's `completion_tokens`).
  std::int64_t output_tokens = 0;
  std::int64_t total_tokens = 0;

  // Adds the counts of `other`.
  void add(const Usage& other) {
    requests += other.requests;
    input_tokens += other.input_tokens;
    output_tokens += other.output_tokens;
    total_tokens += other.total_tokens;
  }
};

}  // namespace agents

#endif  // VELTRIX_AGENTS_USAGE_H_
