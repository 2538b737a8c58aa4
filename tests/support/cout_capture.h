// Sends std::cout to a buffer while it lives, for tests of code that prints results to standard
// output. Not thread-safe: one per test, on the test's thread, and nothing else may swap the
// buffer of std::cout meanwhile.
#ifndef VELTRIX_TESTER_TESTS_SUPPORT_COUT_CAPTURE_H_
#define VELTRIX_TESTER_TESTS_SUPPORT_COUT_CAPTURE_H_

#include <iostream>
#include <sstream>
#include <string>

namespace veltrix_tester::testing {

class CoutCapture {
 public:
  CoutCapture() : previous_(std::cout.rdbuf(buffer_.rdbuf())) {}
  ~CoutCapture() { std::cout.rdbuf(previous_); }
  CoutCapture(const CoutCapture&) = delete;
  CoutCapture& operator=(const CoutCapture&) = delete;

  // What was printed so far.
  std::string text() const { return buffer_.str(); }

 private:
  std::ostringstream buffer_;
  std::streambuf* previous_;
};

}  // namespace veltrix_tester::testing

#endif  // VELTRIX_TESTER_TESTS_SUPPORT_COUT_CAPTURE_H_
