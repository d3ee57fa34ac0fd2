// How many intra-op threads a training run takes, and the seeds and thread count that chunked
// generation shares.  A step at the usual batch sizes is a few thousand short ops: spread over
// many threads, each op opens a parallel region whose threads spin while they wait, which buys
// nothing on a quiet machine and on a busy one makes two runs slow each other several times.
// Training therefore takes threads in proportion to its batch; generation, whose work is large
// and split in chunks, keeps every thread it is given.
#pragma once

#include <ATen/CPUGeneratorImpl.h>
#include <ATen/Parallel.h>
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace orvane::core::nn {

// Rows of a batch per training thread (bench/bench_tarsk.py --threads-grid: below this a thread
// more costs more in regions than it saves in products).
constexpr int64_t kRowsPerTrainingThread = 256;

// Whether the intra-op threads were chosen by the user: OMP_NUM_THREADS in the environment, or a
// count other than libtorch's default (torch.set_num_threads).  Such a choice is kept as it is.
inline bool threads_chosen_by_user() {
  const char* env = std::getenv("OMP_NUM_THREADS");
  if (env != nullptr && *env != '\0') return true;
  return at::get_num_threads() != at::intraop_default_num_threads();
}

// The threads for a training step of `rows` rows when `available` are set.
inline int training_threads(int64_t rows, int available, bool chosen_by_user) {
  if (chosen_by_user || available <= 1) return std::max(available, 1);
  const int64_t wanted = std::max<int64_t>(1, rows / kRowsPerTrainingThread);
  return static_cast<int>(std::min<int64_t>(wanted, available));
}

// Holds the calling thread's intra-op threads at the training count while it lives and puts the
// count back afterwards (OpenMP's count is a setting of each thread, which OpenBLAS follows too).
// The count is decided at the first step, from its rows.
class TrainingThreads {
 public:
  TrainingThreads() : before_(at::get_num_threads()), chosen_by_user_(threads_chosen_by_user()) {}
  ~TrainingThreads() {
    if (set_) omp_set_num_threads(before_);
  }
  TrainingThreads(const TrainingThreads&) = delete;
  TrainingThreads& operator=(const TrainingThreads&) = delete;

  // Before a step of `rows` rows.
  void step(int64_t rows) {
    if (set_) return;
    set_ = true;
    threads_ = training_threads(rows, before_, chosen_by_user_);
    if (threads_ != before_) omp_set_num_threads(threads_);
  }
  int threads() const { return set_ ? threads_ : before_; }
  int available() const { return before_; }

 private:
  int before_;
  bool chosen_by_user_;
  bool set_ = false;
  int threads_ = 0;
};

// `count` seeds from libtorch's default generator, in order.
inline std::vector<uint64_t> seeds_from_default_generator(int64_t count) {
  at::Generator generator = at::detail::getDefaultCPUGenerator();
  std::lock_guard<std::mutex> lock(generator.mutex());
  auto* impl = generator.get<at::CPUGeneratorImpl>();
  std::vector<uint64_t> seeds(static_cast<size_t>(count));
  for (uint64_t& seed : seeds) seed = impl->random64();
  return seeds;
}

// The calling thread's intra-op threads held to one while it lives (OpenMP's thread count is a
// setting of each thread): the ops of one small chunk are too short to share, and on a busy
// machine every region they would open costs more than the op.
class OneIntraOpThread {
 public:
  OneIntraOpThread() : before_(omp_get_max_threads()) { omp_set_num_threads(1); }
  ~OneIntraOpThread() { omp_set_num_threads(before_); }
  OneIntraOpThread(const OneIntraOpThread&) = delete;
  OneIntraOpThread& operator=(const OneIntraOpThread&) = delete;

 private:
  int before_;
};

}  // namespace orvane::core::nn
