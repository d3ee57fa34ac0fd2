#include "core/nn/dataset.h"

#include <functional>

#include "core/kernel_error.h"
#include "core/tensor.h"

namespace orvane::core::nn {

namespace {

using Factory = std::function<std::unique_ptr<DatasetIterator>()>;

class SourceIterator : public DatasetIterator {
 public:
  explicit SourceIterator(int64_t rows) : rows_(rows) {}
  std::optional<DatasetElement> next() override {
    if (next_ >= rows_) return std::nullopt;
    return DatasetElement{{next_++}, {}};
  }

 private:
  int64_t rows_;
  int64_t next_ = 0;
};

// A buffer of `size` elements: each output is a uniform pick from the buffer, whose place the
// next upstream element takes; at the end of the upstream the buffer drains in random order.
// The uniforms are drawn in blocks so that the generator is not called once per row.
class ShuffleIterator : public DatasetIterator {
 public:
  ShuffleIterator(std::unique_ptr<DatasetIterator> upstream, int64_t size)
      : upstream_(std::move(upstream)), size_(size) {}

  std::optional<DatasetElement> next() override {
    while (!ended_ && static_cast<int64_t>(buffer_.size()) < size_) {
      std::optional<DatasetElement> e = upstream_->next();
      if (!e) {
        ended_ = true;
        break;
      }
      buffer_.push_back(std::move(*e));
    }
    if (buffer_.empty()) return std::nullopt;
    size_t pick = static_cast<size_t>(uniform() * static_cast<double>(buffer_.size()));
    if (pick >= buffer_.size()) pick = buffer_.size() - 1;
    DatasetElement out = std::move(buffer_[pick]);
    buffer_[pick] = std::move(buffer_.back());
    buffer_.pop_back();
    return out;
  }

 private:
  double uniform() {
    if (drawn_ >= static_cast<int64_t>(uniforms_.size())) {
      torch::Tensor block = torch::rand({kBlock}, torch::kFloat64);
      const double* p = block.data_ptr<double>();
      uniforms_.assign(p, p + kBlock);
      drawn_ = 0;
    }
    return uniforms_[drawn_++];
  }

  static constexpr int64_t kBlock = 4096;
  std::unique_ptr<DatasetIterator> upstream_;
  int64_t size_;
  bool ended_ = false;
  std::vector<DatasetElement> buffer_;
  std::vector<double> uniforms_;
  int64_t drawn_ = 0;
};

// The same buffer straight over the source's rows: the shuffle a training stream starts with.
// It holds row numbers instead of elements and takes the same draws in the same order, so the
// stream is the one the general buffer gives, without an allocation per buffered row.
class RowShuffleIterator : public DatasetIterator {
 public:
  RowShuffleIterator(int64_t rows, int64_t size) : rows_(rows), size_(size) {}

  std::optional<DatasetElement> next() override {
    while (next_row_ < rows_ && static_cast<int64_t>(buffer_.size()) < size_) buffer_.push_back(next_row_++);
    if (buffer_.empty()) return std::nullopt;
    size_t pick = static_cast<size_t>(uniform() * static_cast<double>(buffer_.size()));
    if (pick >= buffer_.size()) pick = buffer_.size() - 1;
    int64_t out = buffer_[pick];
    buffer_[pick] = buffer_.back();
    buffer_.pop_back();
    return DatasetElement{{out}, {}};
  }

 private:
  double uniform() {
    if (drawn_ >= static_cast<int64_t>(uniforms_.size())) {
      torch::Tensor block = torch::rand({kBlock}, torch::kFloat64);
      const double* p = block.data_ptr<double>();
      uniforms_.assign(p, p + kBlock);
      drawn_ = 0;
    }
    return uniforms_[drawn_++];
  }

  static constexpr int64_t kBlock = 4096;
  int64_t rows_;
  int64_t size_;
  int64_t next_row_ = 0;
  std::vector<int64_t> buffer_;
  std::vector<double> uniforms_;
  int64_t drawn_ = 0;
};

// Starts the upstream anew for every pass (so a shuffle before it reorders every pass).  A pass
// that yields nothing ends the stream, as an endless repeat of nothing would never return.
class RepeatIterator : public DatasetIterator {
 public:
  RepeatIterator(Factory upstream, int64_t passes) : factory_(std::move(upstream)), passes_(passes) {}

  std::optional<DatasetElement> next() override {
    while (true) {
      if (!current_) {
        if (passes_ >= 0 && started_ >= passes_) return std::nullopt;
        current_ = factory_();
        ++started_;
        yielded_ = false;
      }
      std::optional<DatasetElement> e = current_->next();
      if (e) {
        yielded_ = true;
        return e;
      }
      current_.reset();
      if (!yielded_) return std::nullopt;
    }
  }

 private:
  Factory factory_;
  int64_t passes_;
  int64_t started_ = 0;
  bool yielded_ = false;
  std::unique_ptr<DatasetIterator> current_;
};

class BatchIterator : public DatasetIterator {
 public:
  BatchIterator(std::unique_ptr<DatasetIterator> upstream, int64_t size, bool drop_remainder)
      : upstream_(std::move(upstream)), size_(size), drop_remainder_(drop_remainder) {}

  std::optional<DatasetElement> next() override {
    DatasetElement out;
    int64_t taken = 0;
    for (; taken < size_; ++taken) {
      std::optional<DatasetElement> e = upstream_->next();
      if (!e) break;
      if (taken == 0) {
        out.shape = e->shape;
      } else if (e->shape != out.shape) {
        throw ValueError("cannot batch elements of different shapes: " + shape_text(out.shape) +
                         " and " + shape_text(e->shape));
      }
      out.rows.insert(out.rows.end(), e->rows.begin(), e->rows.end());
    }
    if (taken == 0 || (drop_remainder_ && taken < size_)) return std::nullopt;
    out.shape.insert(out.shape.begin(), taken);
    return out;
  }

 private:
  std::unique_ptr<DatasetIterator> upstream_;
  int64_t size_;
  bool drop_remainder_;
};

}  // namespace

Dataset::Dataset(NamedTensors columns) {
  bool first = true;
  for (const auto& [name, column] : columns) {
    if (column.dim() == 0) throw ValueError("column '" + name + "' has no rows to slice: it is a scalar");
    if (first) {
      rows_ = column.size(0);
      first = false;
    } else if (column.size(0) != rows_) {
      throw ValueError("every column must have the same number of rows: '" + name + "' has " +
                       std::to_string(column.size(0)) + ", the first column " + std::to_string(rows_));
    }
  }
  for (auto& entry : columns) entry.second = entry.second.contiguous();
  columns_ = std::make_shared<const NamedTensors>(std::move(columns));
}

Dataset Dataset::then(DatasetStage stage) const {
  bool valid = stage.kind == DatasetStage::Kind::Repeat ? stage.count >= -1 : stage.count >= 1;
  if (!valid) {
    const char* what = stage.kind == DatasetStage::Kind::Shuffle ? "a shuffle buffer" : "a batch size";
    if (stage.kind == DatasetStage::Kind::Repeat) what = "a repeat count";
    throw ValueError(std::string(what) + " of " + std::to_string(stage.count) + " is out of range");
  }
  Dataset out = *this;
  out.stages_.push_back(stage);
  return out;
}

std::unique_ptr<DatasetIterator> Dataset::iterate() const {
  // The chain up to stage k, made anew on each call (a repeat restarts what precedes it).
  std::function<std::unique_ptr<DatasetIterator>(size_t)> chain =
      [this, &chain](size_t k) -> std::unique_ptr<DatasetIterator> {
    if (k == 0) return std::make_unique<SourceIterator>(rows_);
    const DatasetStage& stage = stages_[k - 1];
    switch (stage.kind) {
      case DatasetStage::Kind::Shuffle:
        if (k == 1) return std::make_unique<RowShuffleIterator>(rows_, stage.count);
        return std::make_unique<ShuffleIterator>(chain(k - 1), stage.count);
      case DatasetStage::Kind::Batch:
        return std::make_unique<BatchIterator>(chain(k - 1), stage.count, stage.drop_remainder);
      case DatasetStage::Kind::Repeat:
      default: {
        // The factory outlives this call: it keeps its own copy of the dataset.
        auto self = std::make_shared<Dataset>(*this);
        self->stages_.resize(k - 1);
        return std::make_unique<RepeatIterator>([self] { return self->iterate(); }, stage.count);
      }
    }
  };
  return chain(stages_.size());
}

NamedTensors Dataset::gather(const DatasetElement& element) const {
  torch::Tensor index = torch::from_blob(const_cast<int64_t*>(element.rows.data()),
                                         {static_cast<int64_t>(element.rows.size())}, torch::kInt64);
  NamedTensors out;
  out.reserve(columns_->size());
  for (const auto& [name, column] : *columns_) {
    std::vector<int64_t> shape = element.shape;
    for (int64_t d = 1; d < column.dim(); ++d) shape.push_back(column.size(d));
    out.emplace_back(name, column.index_select(0, index).view(shape));
  }
  return out;
}

}  // namespace orvane::core::nn
