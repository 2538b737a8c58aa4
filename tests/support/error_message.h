// The message of the error a call is expected to throw, for tests that compare messages.
// Keeps no state; safe on any thread that may report gtest failures.
#ifndef VELTRIX_TESTER_TESTS_SUPPORT_ERROR_MESSAGE_H_
#define VELTRIX_TESTER_TESTS_SUPPORT_ERROR_MESSAGE_H_

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <string>

namespace veltrix_tester::testing {

// Runs `call` and returns the what() of the `Error` it throws. Another std::exception, or no
// error at all, is a test failure (ADD_FAILURE) and gives empty text.
template <typename Error>
std::string message_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const Error& error) {
    return error.what();
  } catch (const std::exception& error) {
    ADD_FAILURE() << "unexpected error: " << error.what();
    return "";
  }
  ADD_FAILURE() << "no error";
  return "";
}

}  // namespace veltrix_tester::testing

#endif  // VELTRIX_TESTER_TESTS_SUPPORT_ERROR_MESSAGE_H_
