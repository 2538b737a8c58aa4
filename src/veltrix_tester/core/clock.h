// Clocks: a monotonic clock for latencies and the wall clock for time stamps, behind one small
// interface so that tests can fix the time. The system clock is stateless and thread-safe.
#ifndef VELTRIX_TESTER_CORE_CLOCK_H_
#define VELTRIX_TESTER_CORE_CLOCK_H_

#include <chrono>

namespace veltrix_tester {

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds on a monotonic clock with sub-second resolution; only differences mean anything.
  virtual double monotonic_seconds() const = 0;
  // The current wall-clock time.
  virtual std::chrono::system_clock::time_point now() const = 0;
};

// The real clocks of the machine.
const Clock& system_clock();

}  // namespace veltrix_tester

#endif  // VELTRIX_TESTER_CORE_CLOCK_H_
