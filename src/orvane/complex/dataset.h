// The training stream of the tabular synthesizer: the rows of a transformed frame, shuffled
// through a buffer on every pass, repeated without end and cut into full batches of
// [batch, 1] tensors per column.  Plain C++ on libtorch (no Python), so a native training loop
// can draw its batches without the interpreter; the random draws come from libtorch's default
// generator, so torch.manual_seed reproduces a stream.
#pragma once

#include <torch/torch.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/kernel_error.h"

namespace orvane::complex::tarsk {

class TrainingStream {
 public:
  // `columns` hold one value per row each, all of one length.
  TrainingStream(std::vector<std::string> names, std::vector<torch::Tensor> columns, int64_t shuffle_buffer,
                 int64_t batch_size)
      : names_(std::move(names)), columns_(std::move(columns)), buffer_size_(shuffle_buffer), batch_size_(batch_size) {
    if (batch_size_ <= 0) throw core::ValueError("batch_size must be positive, not " + std::to_string(batch_size_));
    if (buffer_size_ <= 0) throw core::ValueError("shuffle_buffer must be positive, not " + std::to_string(buffer_size_));
    rows_ = columns_.empty() ? 0 : columns_.front().size(0);
    for (const torch::Tensor& c : columns_) {
      if (c.dim() != 1 || c.size(0) != rows_) throw core::ValueError("every column must hold one value per row");
    }
    if (rows_ == 0) throw core::ValueError("the training frame holds no rows");
  }

  const std::vector<std::string>& names() const { return names_; }
  const std::vector<torch::Tensor>& columns() const { return columns_; }
  int64_t rows() const { return rows_; }
  int64_t shuffle_buffer() const { return buffer_size_; }
  int64_t batch_size() const { return batch_size_; }

  // The row positions of the next batch.
  torch::Tensor next_indices() {
    std::vector<int64_t> out;
    out.reserve(static_cast<size_t>(batch_size_));
    while (static_cast<int64_t>(out.size()) < batch_size_) out.push_back(next_row());
    return torch::tensor(out, torch::kInt64);
  }

  // The next batch: one [batch, 1] tensor per column, in column order.
  std::vector<torch::Tensor> next_batch() {
    torch::Tensor index = next_indices();
    std::vector<torch::Tensor> batch;
    batch.reserve(columns_.size());
    for (const torch::Tensor& c : columns_) batch.push_back(c.index_select(0, index).unsqueeze(1));
    return batch;
  }

 private:
  // One pass emits every row once: drawn uniformly from a buffer of at most `buffer_size_`
  // rows that refills from the rows in order, then drained.  A buffer that holds every row
  // makes the pass a uniform permutation.
  int64_t next_row() {
    if (pass_left_ == 0) start_pass();
    --pass_left_;
    if (buffer_size_ >= rows_) return permutation_[static_cast<size_t>(rows_ - 1 - pass_left_)];
    const int64_t size = static_cast<int64_t>(buffer_.size());
    const int64_t slot = std::min<int64_t>(static_cast<int64_t>(uniform() * static_cast<double>(size)), size - 1);
    const int64_t row = buffer_[static_cast<size_t>(slot)];
    if (next_ < rows_) {
      buffer_[static_cast<size_t>(slot)] = next_++;
    } else {
      buffer_[static_cast<size_t>(slot)] = buffer_.back();
      buffer_.pop_back();
    }
    return row;
  }

  void start_pass() {
    pass_left_ = rows_;
    if (buffer_size_ >= rows_) {
      torch::Tensor p = torch::randperm(rows_, torch::kInt64);
      permutation_.assign(p.data_ptr<int64_t>(), p.data_ptr<int64_t>() + rows_);
      return;
    }
    buffer_.clear();
    for (next_ = 0; next_ < buffer_size_; ++next_) buffer_.push_back(next_);
  }

  // Uniform draws in [0, 1), taken from the default generator in blocks.
  double uniform() {
    if (draw_ == draws_.size()) {
      torch::Tensor u = torch::rand({4096}, torch::kFloat64);
      draws_.assign(u.data_ptr<double>(), u.data_ptr<double>() + 4096);
      draw_ = 0;
    }
    return draws_[draw_++];
  }

  std::vector<std::string> names_;
  std::vector<torch::Tensor> columns_;
  int64_t buffer_size_;
  int64_t batch_size_;
  int64_t rows_ = 0;
  int64_t pass_left_ = 0;
  int64_t next_ = 0;
  std::vector<int64_t> permutation_;
  std::vector<int64_t> buffer_;
  std::vector<double> draws_;
  size_t draw_ = 0;
};

}  // namespace orvane::complex::tarsk
