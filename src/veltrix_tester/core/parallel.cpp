/*
 * Runs a work function once per index on std::jthreads, joins them all, then rethrows the
 * exception of the lowest index that threw. Index 0 runs on the calling thread, and so does any
 * index whose thread failed to start. Also reports the processor count, which is never below 1.
 */
#include "veltrix_tester/core/parallel.h"

#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace veltrix_tester::parallel {

void parallel_for(std::size_t count, const std::function<void(std::size_t)>& work) {
  if (count == 0) return;
  std::vector<std::exception_ptr> errors(count);
  auto run = [&work, &errors](std::size_t index) {
    try {
      work(index);
    } catch (...) {
      // Each call writes only its own slot, so no lock is needed.
      errors[index] = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> threads;
    std::vector<std::size_t> left_over;
    threads.reserve(count);
    for (std::size_t index = 1; index < count; ++index) {
      try {
        threads.emplace_back(run, index);
      } catch (const std::system_error&) {
        // This index runs on the calling thread after index 0.
        left_over.push_back(index);
      }
    }
    run(0);
    for (const std::size_t index : left_over) run(index);
  }  // the jthreads join here
  for (const auto& error : errors) {
    if (error) std::rethrow_exception(error);
  }
}

std::size_t hardware_threads() {
  const unsigned count = std::thread::hardware_concurrency();
  return count == 0 ? 1 : count;
}

}  // namespace veltrix_tester::parallel
