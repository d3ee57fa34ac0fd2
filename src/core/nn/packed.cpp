/*
 * Does the per-column work of a batch in loops over rows: building the network's input row,
 * scoring its output row against the columns, and computing a normal divergence per row. Each loop
 * is an autograd Function with a handwritten backward. For the two column tasks, the public
 * function first converts the data through Columns and checks the codes, because the loops then
 * use codes as raw indices. Their backward passes read only what forward saved in the context,
 * since the pointers given to forward refer to objects that need not outlive the call. packable
 * tells beforehand whether a batch fits these loops.
 */
#include "core/nn/packed.h"

#include <ATen/Parallel.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/kernel_error.h"
#include "core/nn/pergrad.h"

namespace orvane::core::nn {

namespace {

using torch::autograd::AutogradContext;
using torch::autograd::variable_list;

// Rows per task of the row loops: a batch of the default size runs on the calling thread, where
// a parallel region would cost more than the loop.
constexpr int64_t kRowGrain = 1024;

bool is_code_type(torch::ScalarType t) {
  return t == torch::kInt64 || t == torch::kInt32 || t == torch::kInt16 || t == torch::kInt8 ||
         t == torch::kUInt8;
}

// The inputs as the loops read them: codes as contiguous int64, numbers as contiguous float32.
struct Columns {
  std::vector<torch::Tensor> data;
  Columns(const std::vector<PackedColumn>& columns, const std::vector<torch::Tensor>& xs) {
    data.reserve(xs.size());
    for (size_t j = 0; j < xs.size(); ++j) {
      const torch::Tensor& x = xs[j];
      if (columns[j].kind == PackedColumn::Kind::Categorical) {
        // contiguous() returns the tensor itself when it is already in order, so such an int64
        // column is read in place, without a copy.
        data.push_back((x.scalar_type() == torch::kInt64 ? x : x.to(torch::kInt64)).contiguous());
      } else {
        data.push_back(x.contiguous());
      }
    }
  }
};

// Every code within its table, as the embedding lookup and the frequencies' index require.
void check_codes(const std::vector<PackedColumn>& columns, const Columns& in) {
  for (size_t j = 0; j < columns.size(); ++j) {
    if (columns[j].kind != PackedColumn::Kind::Categorical) continue;
    const int64_t n = columns[j].output_width();
    const int64_t* c = in.data[j].data_ptr<int64_t>();
    for (int64_t r = 0, rows = in.data[j].numel(); r < rows; ++r) {
      // Raw pointers index the tables later, so a bad code would read or write outside them. With
      // 4 categories, 0 to 3 pass, while 4 and -1 throw.
      if (c[r] < 0 || c[r] >= n) {
        throw IndexError("code " + std::to_string(c[r]) + " of row " + std::to_string(r) +
                         " is outside the categories 0.." + std::to_string(n - 1));
      }
    }
  }
}

// Lays the columns' parts side by side in one row per example: the table row of its code for a
// categorical column, the number itself for a continuous one. Backward cuts the row gradient at
// the same offsets and adds each part into a gradient for its table; the numbers get none.
struct PackedInputs : torch::autograd::Function<PackedInputs> {
  // `tables` are the categorical columns' embeddings in column order (the differentiable inputs).
  static torch::Tensor forward(AutogradContext* ctx, torch::TensorList tables,
                               const std::vector<PackedColumn>* columns, const Columns* in,
                               const std::vector<torch::Tensor>* noise) {
    const int64_t rows = in->data.empty() ? 0 : in->data[0].numel();
    int64_t width = 0;
    for (const auto& c : *columns) width += c.input_width();
    torch::Tensor out = torch::empty({rows, width}, torch::kFloat32);
    std::vector<const float*> table(columns->size(), nullptr), fill(columns->size(), nullptr);
    // Keeps the contiguous tables alive while the raw pointers in table refer to their buffers.
    std::vector<torch::Tensor> held;
    // j walks all columns, while t and k count the categorical and the continuous ones, matching
    // the order in which packed_inputs filled tables and noise.
    for (size_t j = 0, t = 0, k = 0; j < columns->size(); ++j) {
      if ((*columns)[j].kind == PackedColumn::Kind::Categorical) {
        held.push_back(tables[t++].contiguous());
        table[j] = held.back().data_ptr<float>();
      } else {
        fill[j] = (*noise)[k++].data_ptr<float>();
      }
    }
    float* o = out.data_ptr<float>();
    at::parallel_for(0, rows, kRowGrain, [&](int64_t begin, int64_t end) {
      for (int64_t r = begin; r < end; ++r) {
        float* row = o + r * width;
        for (size_t j = 0; j < columns->size(); ++j) {
          const PackedColumn& c = (*columns)[j];
          if (c.kind == PackedColumn::Kind::Categorical) {
            const int64_t d = c.input_width();
            const float* e = table[j] + in->data[j].data_ptr<int64_t>()[r] * d;
            for (int64_t i = 0; i < d; ++i) row[i] = e[i];
            row += d;
          } else {
            // A NaN is replaced by this row's standard normal draw, so it does not spread into the
            // output.
            const float v = in->data[j].data_ptr<float>()[r];
            *row++ = std::isnan(v) ? fill[j][r] : v;
          }
        }
      }
    });
    std::vector<torch::Tensor> codes;
    for (size_t j = 0; j < columns->size(); ++j) {
      if ((*columns)[j].kind == PackedColumn::Kind::Categorical) codes.push_back(in->data[j]);
    }
    ctx->save_for_backward(codes);
    std::vector<int64_t> shape;
    // Flattens the layout for backward: -1 for a continuous column, width and then category count
    // for a categorical one. A continuous column followed by a table of 5 rows by 3 gives -1, 3,
    // 5, and the table's part of the gradient starts at offset 1.
    for (size_t j = 0; j < columns->size(); ++j) {
      const auto& c = (*columns)[j];
      shape.push_back(c.kind == PackedColumn::Kind::Categorical ? c.input_width() : -1);
      if (c.kind == PackedColumn::Kind::Categorical) shape.push_back(c.embeddings.size(0));
    }
    ctx->saved_data["layout"] = shape;
    ctx->saved_data["width"] = width;
    return out;
  }

  static variable_list backward(AutogradContext* ctx, variable_list grads) {
    const std::vector<torch::Tensor> codes = ctx->get_saved_variables();
    const std::vector<int64_t> layout = ctx->saved_data["layout"].toIntVector();
    const int64_t width = ctx->saved_data["width"].toInt();
    torch::Tensor g = grads[0].contiguous();
    const float* gd = g.data_ptr<float>();
    variable_list out;
    int64_t offset = 0;
    size_t t = 0;
    for (size_t p = 0; p < layout.size(); ++p) {
      if (layout[p] < 0) {
        offset += 1;
        continue;
      }
      const int64_t d = layout[p], n = layout[++p];
      torch::Tensor table = torch::zeros({n, d}, torch::kFloat32);
      float* td = table.data_ptr<float>();
      const int64_t* c = codes[t++].data_ptr<int64_t>();
      // Rows with the same code add into the same table row, so splitting this loop over threads
      // by row would race. Codes 2, 0, 2 put the sum of the first and third rows' gradients into
      // table row 2.
      for (int64_t r = 0, rows = g.size(0); r < rows; ++r) {
        const float* src = gd + r * width + offset;
        float* dst = td + c[r] * d;
        for (int64_t i = 0; i < d; ++i) dst[i] += src[i];
      }
      out.push_back(table);
      offset += d;
    }
    // Autograd expects one entry per argument of forward, with the tables counted one by one;
    // arguments that are not differentiable get an undefined tensor.
    out.emplace_back();  // columns
    out.emplace_back();  // inputs
    out.emplace_back();  // noise
    return out;
  }
};

// The per-column losses and their gradient, written from the same row loop: a column's loss
// needs its softmax, and so does its gradient.
struct PackedLosses : torch::autograd::Function<PackedLosses> {
  static torch::Tensor forward(AutogradContext* ctx, const torch::Tensor& y,
                               const std::vector<PackedColumn>* columns, const Columns* in) {
    torch::Tensor logits = y.contiguous();
    const int64_t rows = logits.size(0), width = logits.size(1), k = static_cast<int64_t>(columns->size());
    torch::Tensor loss = torch::empty({rows, k}, torch::kFloat32);
    // The gradient of each loss with respect to the row's logits, per unit of loss gradient.
    torch::Tensor slope = torch::empty({rows, width}, torch::kFloat32);
    std::vector<torch::Tensor> frequencies;
    for (const auto& c : *columns) {
      frequencies.push_back(c.kind == PackedColumn::Kind::Categorical ? c.frequencies.contiguous() : torch::Tensor());
    }
    const float* yd = logits.data_ptr<float>();
    float* ld = loss.data_ptr<float>();
    float* sd = slope.data_ptr<float>();
    at::parallel_for(0, rows, kRowGrain, [&](int64_t begin, int64_t end) {
      for (int64_t r = begin; r < end; ++r) {
        const float* row = yd + r * width;
        float* s = sd + r * width;
        int64_t offset = 0;
        for (int64_t j = 0; j < k; ++j) {
          const PackedColumn& c = (*columns)[static_cast<size_t>(j)];
          const float weight = static_cast<float>(c.weight);
          if (c.kind == PackedColumn::Kind::Continuous) {
            const float x = in->data[j].data_ptr<float>()[r];
            // A NaN target gives zero loss and zero slope. Otherwise, with weight 0.5, output 3
            // and target 1, the loss is 2 and the slope is 2.
            if (std::isnan(x)) {
              ld[r * k + j] = 0.0f;
              s[offset] = 0.0f;
            } else {
              const float diff = row[offset] - x;
              ld[r * k + j] = weight * diff * diff;
              s[offset] = 2.0f * weight * diff;
            }
            offset += 1;
            continue;
          }
          const int64_t n = c.output_width();
          const int64_t code = in->data[j].data_ptr<int64_t>()[r];
          // Code 0 as a target adds no loss, though its logit stays in the softmax for the other
          // codes. The zeros must still be written, since slope starts uninitialised.
          if (code == 0) {
            ld[r * k + j] = 0.0f;
            for (int64_t i = 0; i < n; ++i) s[offset + i] = 0.0f;
            offset += n;
            continue;
          }
          const float inv_t = static_cast<float>(1.0 / c.temperature);
          float top = -std::numeric_limits<float>::infinity();
          // Taking the largest scaled logit off first keeps exp from overflowing: the largest term
          // becomes 1, so total is at least 1 for finite logits.
          for (int64_t i = 0; i < n; ++i) top = std::max(top, row[offset + i] * inv_t);
          float total = 0.0f;
          for (int64_t i = 0; i < n; ++i) {
            s[offset + i] = std::exp(row[offset + i] * inv_t - top);
            total += s[offset + i];
          }
          const float log_total = std::log(total);
          // This is -log of the softmax at code, put together from logs so that a tiny probability
          // does not end as log(0).
          const float cross_entropy = top + log_total - row[offset + code] * inv_t;
          // Rare codes weigh more: a frequency of 0.25 gives 2, and the floor caps the share at
          // about 1000.
          const float share = 1.0f / std::sqrt(std::max(frequencies[j].data_ptr<float>()[code], 1e-6f));
          const float scale = weight * share;
          ld[r * k + j] = scale * cross_entropy;
          // The slope is scale * inv_t * (softmax - one-hot). Two equal logits with code 1, weight
          // and temperature 1 and frequency 0.25 give a scale of 2, a total of 2 and slopes of 1
          // and 1 - 2 = -1; the loss is 2 ln 2, about 1.39.
          const float factor = scale * inv_t / total;
          for (int64_t i = 0; i < n; ++i) s[offset + i] *= factor;
          s[offset + code] -= scale * inv_t;
          offset += n;
        }
      }
    });
    ctx->save_for_backward({slope});
    std::vector<int64_t> widths;
    for (const auto& c : *columns) widths.push_back(c.output_width());
    ctx->saved_data["widths"] = widths;
    return loss;
  }

  static variable_list backward(AutogradContext* ctx, variable_list grads) {
    torch::Tensor slope = ctx->get_saved_variables()[0];
    const std::vector<int64_t> widths = ctx->saved_data["widths"].toIntVector();
    torch::Tensor g = grads[0].contiguous();
    const int64_t rows = slope.size(0), width = slope.size(1), k = static_cast<int64_t>(widths.size());
    torch::Tensor out = torch::empty({rows, width}, torch::kFloat32);
    const float* gd = g.data_ptr<float>();
    const float* sd = slope.data_ptr<float>();
    float* od = out.data_ptr<float>();
    at::parallel_for(0, rows, kRowGrain, [&](int64_t begin, int64_t end) {
      for (int64_t r = begin; r < end; ++r) {
        int64_t offset = 0;
        for (int64_t j = 0; j < k; ++j) {
          // Each logit feeds the loss of one column only, so the chain rule is a single product
          // with that column's incoming gradient.
          const float gj = gd[r * k + j];
          for (int64_t i = offset, stop = offset + widths[static_cast<size_t>(j)]; i < stop; ++i) {
            od[r * width + i] = gj * sd[r * width + i];
          }
          offset += widths[static_cast<size_t>(j)];
        }
      }
    });
    return {out, torch::Tensor(), torch::Tensor()};
  }
};

// Gives per row the KL divergence of a diagonal normal from the standard normal, 0.5 * sum(mean^2
// + var - log var - 1). A mean of 1 with a stddev of 2 gives 0.5 * (1 + 4 - 1.386 - 1), about
// 1.31, and gradients of 1 and 2 - 1/2 = 1.5.
struct StandardNormalKl : torch::autograd::Function<StandardNormalKl> {
  static torch::Tensor forward(AutogradContext* ctx, const torch::Tensor& mean, const torch::Tensor& stddev) {
    torch::Tensor m = mean.contiguous(), s = stddev.contiguous();
    const int64_t rows = m.size(0), width = m.size(1);
    torch::Tensor out = torch::empty({rows}, torch::kFloat32);
    const float* md = m.data_ptr<float>();
    const float* sdd = s.data_ptr<float>();
    float* od = out.data_ptr<float>();
    at::parallel_for(0, rows, kRowGrain, [&](int64_t begin, int64_t end) {
      for (int64_t r = begin; r < end; ++r) {
        float total = 0.0f;
        for (int64_t i = r * width; i < (r + 1) * width; ++i) {
          // The floor keeps the log finite when stddev is 0.
          const float cov = std::max(sdd[i] * sdd[i], 1e-6f);
          total += -std::log(cov) + md[i] * md[i] + cov - 1.0f;
        }
        od[r] = 0.5f * total;
      }
    });
    ctx->save_for_backward({m, s});
    return out;
  }

  static variable_list backward(AutogradContext* ctx, variable_list grads) {
    auto saved = ctx->get_saved_variables();
    const torch::Tensor& m = saved[0];
    const torch::Tensor& s = saved[1];
    torch::Tensor g = grads[0].contiguous();
    const int64_t rows = m.size(0), width = m.size(1);
    torch::Tensor gm = torch::empty_like(m), gs = torch::empty_like(s);
    const float* md = m.data_ptr<float>();
    const float* sdd = s.data_ptr<float>();
    const float* gd = g.data_ptr<float>();
    float* gmd = gm.data_ptr<float>();
    float* gsd = gs.data_ptr<float>();
    at::parallel_for(0, rows, kRowGrain, [&](int64_t begin, int64_t end) {
      for (int64_t r = begin; r < end; ++r) {
        const float gr = gd[r];
        for (int64_t i = r * width; i < (r + 1) * width; ++i) {
          gmd[i] = gr * md[i];
          // d/ds of 0.5 (-log c + c) with c = s^2, and nothing where the floor holds c.
          const float sq = sdd[i] * sdd[i];
          // The test on sq also keeps 1 / stddev from dividing by zero.
          gsd[i] = sq >= 1e-6f ? gr * (sdd[i] - 1.0f / sdd[i]) : 0.0f;
        }
      }
    });
    return {gm, gs};
  }
};

}  // namespace

// Accepts one-dimensional CPU columns of the given length, integer for codes and float32 for
// numbers. packed_inputs does not repeat these checks. Code values are not looked at here: a code
// out of range passes and makes check_codes throw later.
bool packable(const std::vector<PackedColumn>& columns, const std::vector<torch::Tensor>& xs, int64_t rows) {
  if (columns.empty() || xs.size() != columns.size()) return false;
  for (size_t j = 0; j < xs.size(); ++j) {
    const torch::Tensor& x = xs[j];
    if (!x.defined() || x.dim() != 1 || x.size(0) != rows || !x.device().is_cpu()) return false;
    const PackedColumn& c = columns[j];
    if (c.kind == PackedColumn::Kind::Categorical) {
      if (!is_code_type(x.scalar_type())) return false;
      if (c.embeddings.scalar_type() != torch::kFloat32 || c.embeddings.dim() != 2 ||
          c.frequencies.scalar_type() != torch::kFloat32 || c.frequencies.dim() != 1 ||
          c.embeddings.size(0) != c.frequencies.size(0)) {
        return false;
      }
    } else if (x.scalar_type() != torch::kFloat32) {
      return false;
    }
  }
  return true;
}

torch::Tensor packed_inputs(const std::vector<PackedColumn>& columns, const std::vector<torch::Tensor>& xs) {
  Columns in(columns, xs);
  check_codes(columns, in);
  std::vector<torch::Tensor> tables, noise;
  // A draw is made for every row of a continuous column, NaN or not, so the number of random
  // values used does not depend on where the NaNs are.
  for (size_t j = 0; j < columns.size(); ++j) {
    if (columns[j].kind == PackedColumn::Kind::Categorical) tables.push_back(columns[j].embeddings);
    else noise.push_back(torch::randn_like(in.data[j]));
  }
  torch::Tensor out = PackedInputs::apply(torch::TensorList(tables), &columns, &in, &noise);
  // An active tape also gets the codes and the output. Undefined tensors hold the places of
  // continuous columns, so that codes stays aligned with columns.
  if (PerExampleTape* tape = PerExampleTape::current()) {
    std::vector<torch::Tensor> codes;
    for (size_t j = 0; j < columns.size(); ++j) {
      codes.push_back(columns[j].kind == PackedColumn::Kind::Categorical ? in.data[j] : torch::Tensor());
    }
    tape->inputs(columns, codes, out);
  }
  return out;
}

torch::Tensor packed_losses(const torch::Tensor& y, const std::vector<PackedColumn>& columns,
                            const std::vector<torch::Tensor>& xs) {
  int64_t width = 0;
  for (const auto& c : columns) width += c.output_width();
  // The loop walks y by raw offsets, so its width must be the exact sum of the columns' output
  // widths.
  if (y.dim() != 2 || y.size(1) != width || y.scalar_type() != torch::kFloat32 ||
      (!xs.empty() && y.size(0) != xs[0].size(0))) {
    throw ValueError("the packed losses take logits of shape (rows, " + std::to_string(width) + ")");
  }
  Columns in(columns, xs);
  check_codes(columns, in);
  return PackedLosses::apply(y, &columns, &in);
}

torch::Tensor standard_normal_kl_rows(const torch::Tensor& mean, const torch::Tensor& stddev) {
  // The loop reads both tensors at the same index, so equal shapes are required and nothing is
  // broadcast.
  if (mean.dim() != 2 || mean.sizes() != stddev.sizes() || mean.scalar_type() != torch::kFloat32 ||
      stddev.scalar_type() != torch::kFloat32) {
    throw ValueError("the divergence takes a mean and a stddev of one shape (rows, features), float32");
  }
  return StandardNormalKl::apply(mean, stddev);
}

}  // namespace orvane::core::nn
