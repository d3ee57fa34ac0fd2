// Runs f(begin, end) over slices of [0, n) on up to eight threads of its own, slices of at least
// `min_slice` rows (below that a thread costs more than it saves, and f runs on the calling
// thread).  The first worker's exception is rethrown on the calling thread after every worker
// has joined.  f touches no Python object: the caller has released nothing it needs.
#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace orvane::core {

template <class F>
void parallel_slices(int64_t n, int64_t min_slice, F&& f) {
  const int64_t hw = std::max<int64_t>(1, std::thread::hardware_concurrency());
  const int64_t workers = std::min<int64_t>({hw, 8, (n + min_slice - 1) / min_slice});
  if (workers <= 1) {
    f(int64_t{0}, n);
    return;
  }
  const int64_t slice = (n + workers - 1) / workers;
  std::exception_ptr error;
  std::mutex error_mutex;
  std::vector<std::thread> threads;
  for (int64_t w = 0; w < workers; ++w) {
    const int64_t begin = w * slice;
    const int64_t end = std::min(n, begin + slice);
    if (begin >= end) break;
    threads.emplace_back([&, begin, end] {
      try {
        f(begin, end);
      } catch (...) {
        std::lock_guard<std::mutex> lock(error_mutex);
        if (!error) error = std::current_exception();
      }
    });
  }
  for (auto& t : threads) t.join();
  if (error) std::rethrow_exception(error);
}

}  // namespace orvane::core
