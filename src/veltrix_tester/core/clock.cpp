/*
 * Puts the Clock interface onto the machine's clocks: steady_clock time as double seconds for
 * latencies, and system_clock for time stamps.
 */
#include "veltrix_tester/core/clock.h"

namespace veltrix_tester {
namespace {

class SystemClock : public Clock {
 public:
  double monotonic_seconds() const override {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::now();
  }
};

}  // namespace

const Clock& system_clock() {
  // A function-local static, so it is built once on first use and every caller shares it.
  static const SystemClock clock;
  return clock;
}

}  // namespace veltrix_tester
