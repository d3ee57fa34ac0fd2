// The training stream of the engines: rows of column tensors, shuffled through a bounded
// buffer, repeated, and batched (batches of batches too), as a chain of stages applied in the
// order given.  A pass draws its order from libtorch's default generator, so torch.manual_seed
// reproduces a stream.  Each element is a list of row indices with a shape; the columns are
// gathered once per element.  No Python here.
#pragma once

#include <torch/torch.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/nn/hesvin.h"

namespace orvane::core::nn {

struct DatasetStage {
  enum class Kind { Shuffle, Repeat, Batch };
  Kind kind;
  // Shuffle: the buffer's size (>= 1); Repeat: the passes (-1 endless); Batch: the batch size (>= 1).
  int64_t count;
  // Batch only: a last batch smaller than `count` is dropped.
  bool drop_remainder = false;
};

// Row indices of the source and the shape they stand in (the source's element is one row: shape []).
struct DatasetElement {
  std::vector<int64_t> rows;
  std::vector<int64_t> shape;
};

class DatasetIterator {
 public:
  virtual ~DatasetIterator() = default;
  // The next element, or nullopt at the end of the stream.
  virtual std::optional<DatasetElement> next() = 0;
};

class Dataset {
 public:
  // Columns of equal length on their first axis (core::ValueError otherwise).
  explicit Dataset(NamedTensors columns);

  // A new dataset with one more stage (core::ValueError for a count out of range).
  Dataset then(DatasetStage stage) const;

  int64_t num_rows() const { return rows_; }
  const NamedTensors& columns() const { return *columns_; }
  const std::vector<DatasetStage>& stages() const { return stages_; }

  std::unique_ptr<DatasetIterator> iterate() const;
  // The columns at an element's rows, each shaped as the element followed by its own trailing axes.
  NamedTensors gather(const DatasetElement& element) const;

 private:
  std::shared_ptr<const NamedTensors> columns_;
  int64_t rows_ = 0;
  std::vector<DatasetStage> stages_;
};

}  // namespace orvane::core::nn
