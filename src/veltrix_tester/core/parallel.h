// Running one piece of work per index on threads of its own, and waiting for all of them.
//
// parallel_for is safe to call from any thread; the work it is given must be safe to run on
// `count` threads at once.
#ifndef VELTRIX_TESTER_CORE_PARALLEL_H_
#define VELTRIX_TESTER_CORE_PARALLEL_H_

#include <cstddef>
#include <functional>

namespace veltrix_tester::parallel {

// Calls work(i) for every i in [0, count), each on its own thread (index 0 on the calling
// thread), and returns when every call has returned. When calls throw, the exception of the
// lowest index is rethrown (also exceptions not derived from std::exception) once all have
// ended; the others are dropped. A thread that cannot be started runs its index on the calling
// thread instead.
void parallel_for(std::size_t count, const std::function<void(std::size_t)>& work);

// The number of processors this process may run on; at least 1.
std::size_t hardware_threads();

}  // namespace veltrix_tester::parallel

#endif  // VELTRIX_TESTER_CORE_PARALLEL_H_
