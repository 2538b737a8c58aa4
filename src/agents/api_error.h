// Errors of the model clients.
//
// A client that cannot be built is an `OpenAIError` (a RuntimeError of the system's own kinds).
// Every failure of a chat-completions call is an `APIError`, itself an OpenAIError: the peer
// could not be reached or did not answer in time (`APIConnectionError`), it answered with an
// error status (`APIStatusError`, which keeps the status), or its reply could not be read
// (`APIError` itself). Messages are one line and never hold the client's key.
// Exceptions are immutable after construction and safe to copy across threads.
#ifndef VELTRIX_AGENTS_API_ERROR_H_
#define VELTRIX_AGENTS_API_ERROR_H_

#include <string>

#include "veltrix_tester/core/errors.h"

namespace agents {

class OpenAIError : public veltrix_tester::RuntimeError {
 public:
  using RuntimeError::RuntimeError;
  const char* kind() const noexcept override { return "OpenAIError"; }
};

class APIError : public OpenAIError {
 public:
  using OpenAIError::OpenAIError;
  const char* kind() const noexcept override { return "APIError"; }
};

// The request did not reach the service, or no answer came before the time-out.
class APIConnectionError : public APIError {
 public:
  using APIError::APIError;
  const char* kind() const noexcept override { return "APIConnectionError"; }
};

// The service answered with a status from 400 to 599. The message reads
// "Error code: 500 - <reply body>".
class APIStatusError : public APIError {
 public:
  APIStatusError(long status, const std::string& message) : APIError(message), status_(status) {}
  long status() const noexcept { return status_; }
  const char* kind() const noexcept override { return "APIStatusError"; }

 private:
  long status_;
};

}  // namespace agents

#endif  // VELTRIX_AGENTS_API_ERROR_H_
