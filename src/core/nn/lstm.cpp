#include "core/nn/lstm.h"

#include <ATen/Parallel.h>
#include <torch/csrc/autograd/custom_function.h>

#include <cstdint>
#include <utility>

#include "core/nn/threads.h"
#include "core/tensor.h"

// The BLAS libtorch links (Fortran interface, as libtorch declares it).
extern "C" void sgemm_(char* transa, char* transb, int* m, int* n, int* k, float* alpha, const float* a, int* lda,
                       const float* b, int* ldb, float* beta, float* c, int* ldc);

namespace orvane::core::nn {

void LstmCellImpl::reset() {
  kernel = register_parameter("kernel", Initializer::named("glorot-uniform")({input_size, 4 * units}));
  torch::Tensor recurrent = torch::empty({units, 4 * units});
  if (units > 0) torch::nn::init::orthogonal_(recurrent);  // libtorch divides by the row count
  recurrent_kernel = register_parameter("recurrent_kernel", recurrent);
  torch::Tensor b = torch::zeros({4 * units});
  b.narrow(0, units, units).fill_(1.0);  // Keras' unit forget bias
  bias = register_parameter("bias", b);
}

namespace {

using torch::autograd::AutogradContext;
using torch::autograd::variable_list;

// e^x to within two units in the last place over the float range (Cody-Waite reduction by ln 2
// and a degree-6 polynomial), written branch-free so that the step loops below vectorise; the
// file is compiled without trapping maths, which is what lets the compiler convert floats to
// integers in vector registers.
inline float exp_of(float x) {
  x = x > 88.0f ? 88.0f : x;
  x = x < -87.0f ? -87.0f : x;
  const float shifter = 12582912.0f;  // 1.5 * 2^23: adding and subtracting it rounds to an integer
  const float n = (x * 1.44269504088896341f + shifter) - shifter;
  float r = x - n * 0.693359375f;
  r = r - n * -2.12194440e-4f;
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  p = p * r * r + r + 1.0f;
  const int32_t bits = (static_cast<int32_t>(n) + 127) * (1 << 23);
  return p * __builtin_bit_cast(float, bits);
}
inline float sigmoid_of(float x) { return 1.0f / (1.0f + exp_of(-x)); }
inline float tanh_of(float x) { return 1.0f - 2.0f / (exp_of(2.0f * x) + 1.0f); }

// One step of one row: `gates` (input, forget, cell, output blocks of `h`) hold the
// pre-activations on entry and the activations on return; the new cell, its tanh and the hidden
// state are written.
void step_row(float* __restrict gates, const float* __restrict c_prev, float* __restrict c, float* __restrict tanh_c,
              float* __restrict hidden, int64_t h) {
  float* __restrict i = gates;
  float* __restrict f = gates + h;
  float* __restrict g = gates + 2 * h;
  float* __restrict o = gates + 3 * h;
  for (int64_t j = 0; j < h; ++j) {
    i[j] = sigmoid_of(i[j]);
    f[j] = sigmoid_of(f[j]);
    g[j] = tanh_of(g[j]);
    o[j] = sigmoid_of(o[j]);
    c[j] = f[j] * c_prev[j] + i[j] * g[j];
    tanh_c[j] = tanh_of(c[j]);
    hidden[j] = o[j] * tanh_c[j];
  }
}
// One step back of one row: the gradient of the step's hidden state (its output's, `dh_out`, plus
// the later step's, `dh`) and of its cell (`dc`, from the later step) give the gates'
// pre-activation gradients; `dc` becomes the earlier cell's gradient.
void gradient_row(const float* __restrict gates, const float* __restrict c_prev, const float* __restrict tanh_c,
                  const float* __restrict dh_out, const float* __restrict dh, float* __restrict dc,
                  float* __restrict dgates, int64_t h) {
  const float* __restrict i = gates;
  const float* __restrict f = gates + h;
  const float* __restrict g = gates + 2 * h;
  const float* __restrict o = gates + 3 * h;
  float* __restrict di = dgates;
  float* __restrict df = dgates + h;
  float* __restrict dg = dgates + 2 * h;
  float* __restrict d_o = dgates + 3 * h;
  for (int64_t j = 0; j < h; ++j) {
    const float t = tanh_c[j];
    const float dhid = dh_out[j] + dh[j];
    const float dcell = dc[j] + dhid * o[j] * (1.0f - t * t);
    d_o[j] = dhid * t * o[j] * (1.0f - o[j]);
    di[j] = dcell * g[j] * i[j] * (1.0f - i[j]);
    df[j] = dcell * c_prev[j] * f[j] * (1.0f - f[j]);
    dg[j] = dcell * i[j] * (1.0f - g[j] * g[j]);
    dc[j] = dcell * f[j];
  }
}

// C (rows x cols, row stride ldc) = beta C + A (rows x inner, stride lda) B (inner x cols,
// stride ldb), all row-major, B transposed when `b_transposed` (then B is held as cols x inner):
// the BLAS that libtorch itself calls, called directly because a step's products are too small
// to pay for a dispatched op each.
void gemm_rows(int64_t rows, int64_t cols, int64_t inner, const float* a, int64_t lda, const float* b, int64_t ldb,
               bool b_transposed, float beta, float* c, int64_t ldc) {
  // Row-major C = A B is column-major C^T = B^T A^T.
  char ta = b_transposed ? 'T' : 'N', tb = 'N';
  int m = static_cast<int>(cols), n = static_cast<int>(rows), k = static_cast<int>(inner);
  int la = static_cast<int>(ldb), lb = static_cast<int>(lda), lc = static_cast<int>(ldc);
  float alpha = 1.0f;
  sgemm_(&ta, &tb, &m, &n, &k, &alpha, b, &la, a, &lb, &beta, c, &lc);
}

// The slots of a direction's (T + 1, B, H) state buffers: the state before step t and after it.
// A forward walk keeps the initial state in slot 0 and step t's in t + 1; a reversed one the
// initial state in slot T and step t's in t, so either way the states before the steps are one
// contiguous block of T slots.
int64_t slot_before(int64_t t, bool reverse) { return reverse ? t + 1 : t; }
int64_t slot_after(int64_t t, bool reverse) { return reverse ? t : t + 1; }

// What one direction keeps for its backward walk.
struct Walk {
  bool reverse = false;
  torch::Tensor hs, cs, tanh_c;  // (T + 1, B, H), (T + 1, B, H), (T, B, H)
};

// The recurrence of direction `d` over `gates` (T, B, D 4H) that hold the inputs' products: per
// step the recurrent product is added, the gates activated in place and the states written.
void walk_forward(torch::Tensor& gates, int64_t d, const torch::Tensor& recurrent, Walk& w) {
  const int64_t T = gates.size(0), B = gates.size(1), row = gates.size(2), H = recurrent.size(0);
  const int64_t step = B * H;
  float* g_data = gates.data_ptr<float>() + d * 4 * H;
  const float* u = recurrent.data_ptr<float>();
  float* c_data = w.cs.data_ptr<float>();
  float* h_data = w.hs.data_ptr<float>();
  float* t_data = w.tanh_c.data_ptr<float>();
  for (int64_t k = 0; k < T; ++k) {
    const int64_t t = w.reverse ? T - 1 - k : k;
    const int64_t before = slot_before(t, w.reverse), after = slot_after(t, w.reverse);
    float* gt = g_data + t * B * row;
    gemm_rows(B, 4 * H, H, h_data + before * step, H, u, 4 * H, false, 1.0f, gt, row);
    for (int64_t r = 0; r < B; ++r) {
      step_row(gt + r * row, c_data + before * step + r * H, c_data + after * step + r * H, t_data + t * step + r * H,
               h_data + after * step + r * H, H);
    }
  }
}

// The backward walk of direction `d`: the gates' pre-activation gradients of every step into its
// block of `dgates` (T, B, D 4H), from the outputs' gradients `d_steps` (T, B, H); `dh` and `dc`
// (B, H) enter as the final states' gradients and leave as the initial states'.
void walk_backward(const torch::Tensor& gates, int64_t d, const torch::Tensor& recurrent, const Walk& w,
                   const torch::Tensor& d_steps, torch::Tensor& dh, torch::Tensor& dc, torch::Tensor& dgates) {
  const int64_t T = gates.size(0), B = gates.size(1), row = gates.size(2), H = recurrent.size(0);
  const int64_t step = B * H;
  const float* g_data = gates.data_ptr<float>() + d * 4 * H;
  const float* u = recurrent.data_ptr<float>();
  const float* c_data = w.cs.data_ptr<float>();
  const float* t_data = w.tanh_c.data_ptr<float>();
  const float* ds_data = d_steps.data_ptr<float>();
  float* dg_data = dgates.data_ptr<float>() + d * 4 * H;
  float* dc_data = dc.data_ptr<float>();
  torch::Tensor dh_in = torch::empty_like(dh);
  for (int64_t k = 0; k < T; ++k) {
    const int64_t t = w.reverse ? k : T - 1 - k;
    const int64_t before = slot_before(t, w.reverse);
    std::swap(dh, dh_in);
    const float* dh_data = dh_in.data_ptr<float>();
    for (int64_t r = 0; r < B; ++r) {
      gradient_row(g_data + (t * B + r) * row, c_data + before * step + r * H, t_data + t * step + r * H,
                   ds_data + t * step + r * H, dh_data + r * H, dc_data + r * H, dg_data + (t * B + r) * row, H);
    }
    // dh = dgates_t U^T, U (H, 4H).
    gemm_rows(B, H, 4 * H, dg_data + t * B * row, row, u, 4 * H, true, 0.0f, dh.data_ptr<float>(), H);
  }
}

// Runs f(d) for every direction: side by side on two intra-op threads when there are two
// directions and threads to spare, else in turn; the steps' products on one thread either way
// (at a step's sizes a parallel region costs more than it saves).
template <class F>
void each_direction(int64_t directions, F&& f) {
  if (directions > 1 && at::get_num_threads() > 1 && !at::in_parallel_region()) {
    at::parallel_for(0, directions, 1, [&](int64_t begin, int64_t end) {
      for (int64_t d = begin; d < end; ++d) f(d);
    });
  } else {
    OneIntraOpThread one;
    for (int64_t d = 0; d < directions; ++d) f(d);
  }
}

// LSTM directions over a whole window as one autograd node.  The inputs of every step and every
// direction are projected in one product; then each direction walks its steps with one small
// product and the gates per step.  Backward walks back the same way keeping the gates' gradients
// of every step, so that the gradients of the inputs, of the input kernels and of each recurrent
// kernel are again one product over the window.
// Inputs: x (B, T, I) then per direction h0, c0 (B, H), kernel (I, 4H), recurrent kernel
// (H, 4H), bias (4H); bit d of `reversed` walks direction d from the last step.  Outputs: the
// directions' hidden states joined on the last axis (B, T, D H), then each direction's final
// hidden and cell state.
struct FusedLstm : torch::autograd::Function<FusedLstm> {
  static variable_list forward(AutogradContext* ctx, at::TensorList in, int64_t reversed) {
    const torch::Tensor& x = in[0];
    const int64_t D = static_cast<int64_t>(in.size() - 1) / 5;
    const int64_t B = x.size(0), T = x.size(1), I = x.size(2), H = in[4].size(0);
    torch::Tensor xt = x.transpose(0, 1).contiguous();  // (T, B, I)
    std::vector<torch::Tensor> kernels, biases, recurrents;
    for (int64_t d = 0; d < D; ++d) {
      kernels.push_back(in[1 + 5 * d + 2]);
      recurrents.push_back(in[1 + 5 * d + 3].contiguous());
      biases.push_back(in[1 + 5 * d + 4]);
    }
    torch::Tensor gates =
        torch::addmm(torch::cat(biases), xt.view({T * B, I}), torch::cat(kernels, 1)).view({T, B, D * 4 * H});
    std::vector<Walk> walks(static_cast<size_t>(D));
    for (int64_t d = 0; d < D; ++d) {
      Walk& w = walks[d];
      w.reverse = (reversed >> d) & 1;
      w.hs = torch::empty({T + 1, B, H}, torch::kFloat32);
      w.cs = torch::empty({T + 1, B, H}, torch::kFloat32);
      w.tanh_c = torch::empty({T, B, H}, torch::kFloat32);
      w.hs.select(0, w.reverse ? T : 0).copy_(in[1 + 5 * d]);
      w.cs.select(0, w.reverse ? T : 0).copy_(in[1 + 5 * d + 1]);
    }
    each_direction(D, [&](int64_t d) { walk_forward(gates, d, recurrents[d], walks[d]); });
    torch::Tensor outputs = torch::empty({B, T, D * H}, torch::kFloat32);
    variable_list out{outputs};
    std::vector<torch::Tensor> saved{xt, gates};
    for (int64_t d = 0; d < D; ++d) {
      const Walk& w = walks[d];
      outputs.narrow(2, d * H, H).copy_(w.hs.narrow(0, w.reverse ? 0 : 1, T).transpose(0, 1));
      const int64_t last = w.reverse ? 0 : T;
      out.push_back(w.hs.select(0, last).clone());
      out.push_back(w.cs.select(0, last).clone());
      saved.insert(saved.end(), {w.hs, w.cs, w.tanh_c, kernels[d], recurrents[d]});
    }
    ctx->save_for_backward(saved);
    ctx->saved_data["reversed"] = reversed;
    ctx->set_materialize_grads(false);
    return out;
  }

  static variable_list backward(AutogradContext* ctx, variable_list grads) {
    auto saved = ctx->get_saved_variables();
    const torch::Tensor& xt = saved[0];
    const torch::Tensor& gates = saved[1];
    const int64_t D = static_cast<int64_t>(saved.size() - 2) / 5;
    const int64_t reversed = ctx->saved_data["reversed"].toInt();
    const int64_t T = gates.size(0), B = gates.size(1), I = xt.size(2), H = saved[2].size(2);
    std::vector<Walk> walks(static_cast<size_t>(D));
    std::vector<torch::Tensor> d_steps, dh, dc, kernels;
    for (int64_t d = 0; d < D; ++d) {
      walks[d] = Walk{((reversed >> d) & 1) != 0, saved[2 + 5 * d], saved[3 + 5 * d], saved[4 + 5 * d]};
      kernels.push_back(saved[5 + 5 * d]);
      d_steps.push_back(grads[0].defined() ? grads[0].narrow(2, d * H, H).transpose(0, 1).contiguous()
                                           : torch::zeros({T, B, H}, torch::kFloat32));
      const torch::Tensor& gh = grads[1 + 2 * d];
      const torch::Tensor& gc = grads[2 + 2 * d];
      dh.push_back(gh.defined() ? gh.contiguous().clone() : torch::zeros({B, H}, torch::kFloat32));
      dc.push_back(gc.defined() ? gc.contiguous().clone() : torch::zeros({B, H}, torch::kFloat32));
    }
    torch::Tensor dgates = torch::empty({T, B, D * 4 * H}, torch::kFloat32);
    each_direction(D, [&](int64_t d) {
      walk_backward(gates, d, saved[6 + 5 * d], walks[d], d_steps[d], dh[d], dc[d], dgates);
    });
    torch::Tensor flat = dgates.view({T * B, D * 4 * H});
    variable_list out(1 + 5 * static_cast<size_t>(D) + 1);
    if (ctx->needs_input_grad(0)) out[0] = torch::mm(flat, torch::cat(kernels, 1).t()).view({T, B, I}).transpose(0, 1);
    torch::Tensor dkernels = torch::mm(xt.view({T * B, I}).t(), flat);
    torch::Tensor dbiases = flat.sum(0);
    for (int64_t d = 0; d < D; ++d) {
      const Walk& w = walks[d];
      out[1 + 5 * d] = dh[d];
      out[2 + 5 * d] = dc[d];
      out[3 + 5 * d] = dkernels.narrow(1, d * 4 * H, 4 * H).contiguous();
      torch::Tensor before = w.hs.narrow(0, w.reverse ? 1 : 0, T).reshape({T * B, H});
      out[4 + 5 * d] = torch::mm(before.t(), flat.narrow(1, d * 4 * H, 4 * H));
      out[5 + 5 * d] = dbiases.narrow(0, d * 4 * H, 4 * H).contiguous();
    }
    return out;
  }
};


// libtorch's fused kernel over Keras' layout: its input and recurrent weights are the transposed
// kernels, its second bias is zero.
void append_params(std::vector<torch::Tensor>& to, const LstmCellImpl& cell) {
  to.push_back(cell.kernel.t());
  to.push_back(cell.recurrent_kernel.t());
  to.push_back(cell.bias);
  to.push_back(torch::zeros_like(cell.bias));
}

// Whether a pass records its gradients: training takes the fused kernel, inference libtorch's.
bool records_gradients(const LstmCellImpl& cell, const torch::Tensor& x) {
  if (!torch::GradMode::is_enabled()) return false;
  return x.requires_grad() || cell.kernel.requires_grad() || cell.recurrent_kernel.requires_grad() ||
         cell.bias.requires_grad();
}

bool fused_kernel_takes(const torch::Tensor& x) {
  return x.device().is_cpu() && x.scalar_type() == torch::kFloat32 && x.dim() == 3 && x.size(1) > 0;
}

}  // namespace

std::tuple<torch::Tensor, torch::Tensor, torch::Tensor> fused_lstm(const LstmCellImpl& cell, const torch::Tensor& x,
                                                                   const torch::Tensor& h0, const torch::Tensor& c0,
                                                                   bool reverse) {
  torch::Tensor zeros;
  if (!h0.defined() || !c0.defined()) zeros = torch::zeros({x.size(0), cell.units}, torch::kFloat32);
  std::vector<torch::Tensor> in{x, h0.defined() ? h0 : zeros, c0.defined() ? c0 : zeros, cell.kernel,
                                cell.recurrent_kernel, cell.bias};
  variable_list out = FusedLstm::apply(at::TensorList(in), reverse ? int64_t{1} : int64_t{0});
  return {out[0], out[1], out[2]};
}

std::tuple<torch::Tensor, torch::Tensor, torch::Tensor> lstm_sequence(const LstmCellImpl& cell, const torch::Tensor& x,
                                                                      const torch::Tensor& h0, const torch::Tensor& c0) {
  if (records_gradients(cell, x) && fused_kernel_takes(x)) return fused_lstm(cell, x, h0, c0, false);
  torch::Tensor zeros;
  if (!h0.defined() || !c0.defined()) zeros = torch::zeros({x.size(0), cell.units}, x.options());
  std::vector<torch::Tensor> hx{(h0.defined() ? h0 : zeros).unsqueeze(0), (c0.defined() ? c0 : zeros).unsqueeze(0)};
  std::vector<torch::Tensor> params;
  append_params(params, cell);
  auto [out, h, c] = torch::lstm(x, hx, params, /*has_biases=*/true, /*num_layers=*/1, /*dropout=*/0.0,
                                 /*train=*/false, /*bidirectional=*/false, /*batch_first=*/true);
  return {out, h.squeeze(0), c.squeeze(0)};
}

void BidirectionalLstmImpl::reset() {
  forward_layer = register_module("forward_layer", LstmCell(input_size, units));
  backward_layer = register_module("backward_layer", LstmCell(input_size, units));
}

torch::Tensor BidirectionalLstmImpl::run(const torch::Tensor& x, const std::vector<torch::Tensor>& states) const {
  if ((records_gradients(*forward_layer, x) || records_gradients(*backward_layer, x)) && fused_kernel_takes(x)) {
    // Both directions in one node: one product for both directions' inputs, their steps side by
    // side when there are threads.
    torch::Tensor zeros;
    if (states.size() != 4) zeros = torch::zeros({x.size(0), units}, torch::kFloat32);
    auto state = [&](size_t i) { return states.size() == 4 ? states[i] : zeros; };
    std::vector<torch::Tensor> in{x};
    for (size_t d = 0; d < 2; ++d) {
      const LstmCellImpl& cell = d == 0 ? *forward_layer : *backward_layer;
      in.insert(in.end(), {state(2 * d), state(2 * d + 1), cell.kernel, cell.recurrent_kernel, cell.bias});
    }
    return FusedLstm::apply(at::TensorList(in), int64_t{2})[0];
  }
  std::vector<torch::Tensor> hx;
  if (states.size() == 4) {
    hx = {torch::stack({states[0], states[2]}), torch::stack({states[1], states[3]})};
  } else {
    torch::Tensor zeros = torch::zeros({2, x.size(0), units}, x.options());
    hx = {zeros, zeros};
  }
  std::vector<torch::Tensor> params;
  append_params(params, *forward_layer);
  append_params(params, *backward_layer);
  return std::get<0>(torch::lstm(x, hx, params, /*has_biases=*/true, /*num_layers=*/1, /*dropout=*/0.0,
                                 /*train=*/false, /*bidirectional=*/true, /*batch_first=*/true));
}

LstmTransformationImpl::LstmTransformationImpl(LstmTransformationOptions options_)
    : Layer(std::move(options_)) {
  reset();
}

void LstmTransformationImpl::reset() {
  clear_registrations();
  units = options.return_state() ? options.output_size() / 2 : options.output_size();
  lstm = register_module("lstm", LstmCell(options.input_size(), units, options.return_sequences()));
}

torch::Tensor LstmTransformationImpl::forward(const torch::Tensor& inputs) {
  LstmResult r = run(inputs, {}, {});
  return r.state.defined() && !r.outputs.defined() ? r.state : r.outputs;
}

void LstmTransformationImpl::check(const torch::Tensor& x, const torch::Tensor& ground_truth,
                                   const torch::Tensor& state) const {
  // libtorch's fused kernel trusts the ranks it is given: a state of the wrong rank ends the
  // process instead of raising.  Every shape is checked here first.
  if (x.dim() != 2 && x.dim() != 3) {
    throw ValueError("layer '" + name() + "' takes inputs of shape (batch, steps, " +
                     std::to_string(input_size()) + ") or (steps, " + std::to_string(input_size()) +
                     "), got shape " + shape_text(x.sizes()));
  }
  check_last_axis(*this, x, input_size());
  if (x.size(-2) == 0) {
    throw ValueError("layer '" + name() + "' takes inputs of at least one step, got shape " +
                     shape_text(x.sizes()));
  }
  if (ground_truth.defined() && ground_truth.sizes() != x.sizes()) {
    throw ValueError("ground_truth must have the shape of inputs, " + shape_text(x.sizes()) +
                     ", got " + shape_text(ground_truth.sizes()));
  }
  if (state.defined()) {
    std::vector<int64_t> expected{2 * units};
    if (x.dim() == 3) expected.insert(expected.begin(), x.size(0));
    if (state.sizes() != at::IntArrayRef(expected)) {
      throw ValueError("state must have the shape " + shape_text(expected) +
                       " for inputs of shape " + shape_text(x.sizes()) + ", got " +
                       shape_text(state.sizes()));
    }
  }
}

LstmResult LstmTransformationImpl::run(torch::Tensor x, const torch::Tensor& ground_truth,
                                       const torch::Tensor& state) {
  check(x, ground_truth, state);
  // A single sequence is run as a batch of one and answered without the batch axis.
  bool single = x.dim() == 2;
  if (single) x = x.unsqueeze(0);
  if (ground_truth.defined()) {
    // Step 0 comes from the inputs and every later step from the ground truth, along the time
    // axis (axis 1 of the batch).
    torch::Tensor truth = (single ? ground_truth.unsqueeze(0) : ground_truth).to(x.scalar_type());
    x = torch::cat({x.narrow(1, 0, 1), truth.narrow(1, 1, x.size(1) - 1)}, 1);
  }
  std::vector<torch::Tensor> hx;
  if (state.defined()) {
    std::vector<torch::Tensor> halves = state.to(torch::kFloat32).split_with_sizes({units, units}, -1);
    for (torch::Tensor& half : halves) {
      if (single) half = half.unsqueeze(0);
      hx.push_back(half.unsqueeze(0));  // (layers, batch, units)
    }
  } else {
    torch::Tensor zeros = torch::zeros({1, x.size(0), units}, x.options());
    hx = {zeros, zeros};
  }
  // libtorch's fused kernel over Keras' layout: its input and recurrent weights are the
  // transposed kernels, its second bias is zero.
  auto [out, h, c] = torch::lstm(
      x, hx, {lstm->kernel.t(), lstm->recurrent_kernel.t(), lstm->bias, torch::zeros_like(lstm->bias)},
      /*has_biases=*/true, /*num_layers=*/1, /*dropout=*/0.0, /*train=*/false,
      /*bidirectional=*/false, /*batch_first=*/true);
  torch::Tensor outputs = options.return_sequences() ? out : out.select(1, out.size(1) - 1);
  torch::Tensor packed = torch::cat({h.squeeze(0), c.squeeze(0)}, 1);
  if (single) {
    outputs = outputs.squeeze(0);
    packed = packed.squeeze(0);
  }
  if (options.return_state()) return {packed, {}};
  if (options.return_state_and_x()) return {packed, outputs};
  return {{}, outputs};
}

}  // namespace orvane::core::nn
