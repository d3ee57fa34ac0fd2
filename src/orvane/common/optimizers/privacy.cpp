// Differentially private training: the private forms of Adam, Adagrad and SGD (DP-SGD over
// microbatches, core/nn/optimizers.h) and the Renyi-differential-privacy accountant of the
// sampled Gaussian mechanism (compute_rdp, get_privacy_spent).  Native classes and functions.
#include <cmath>
#include <limits>

#include "core/errors.h"
#include "core/kernel_error.h"
#include "core/module.h"
#include "core/tensor.h"
#include "orvane/common/optimizers/standard.h"

namespace orvane::common::optimizers::privacy {
namespace {

namespace nn = core::nn;
using standard::real_arg;

constexpr double kInf = std::numeric_limits<double>::infinity();

// ---- The accountant ------------------------------------------------------------------------
//
// The sampled Gaussian mechanism adds N(0, sigma^2) to a sum in which each row takes part with
// probability q.  Its Renyi divergence of order alpha is log(A_alpha) / (alpha - 1), with
//   A_alpha = E_{z ~ N(0, sigma^2)} [((1 - q) + q exp((2z - 1) / (2 sigma^2)))^alpha].
// For an integer order the binomial expansion is finite; for a fractional one the integral is
// split at z0, where both summands are equal, and each side expanded in its convergent binomial
// series, whose terms integrate to Gaussian tails (erfc).

double log_add(double a, double b) {
  if (a == -kInf) return b;
  if (b == -kInf) return a;
  double hi = std::max(a, b);
  return hi + std::log1p(std::exp(std::min(a, b) - hi));
}

// log(e^a - e^b) for a >= b.
double log_sub(double a, double b) {
  if (b == -kInf) return a;
  if (b >= a) return -kInf;
  return a + std::log1p(-std::exp(b - a));
}

// log(erfc(x)); past x = 25 erfc underflows, and its asymptotic series is exact to double
// precision there.
double log_erfc(double x) {
  if (x <= 25.0) return std::log(std::erfc(x));
  double x2 = x * x;
  return -x2 - std::log(x) - 0.5 * std::log(M_PI) +
         std::log1p(-0.5 / x2 + 0.75 / (x2 * x2) - 1.875 / (x2 * x2 * x2));
}

double log_a_integer(double q, double sigma, int64_t alpha) {
  double log_a = -kInf;
  const double a = static_cast<double>(alpha);
  for (int64_t k = 0; k <= alpha; ++k) {
    const double kd = static_cast<double>(k);
    double log_coef = std::lgamma(a + 1) - std::lgamma(kd + 1) - std::lgamma(a - kd + 1);
    log_a = log_add(log_a, log_coef + kd * std::log(q) + (a - kd) * std::log1p(-q) +
                               (kd * kd - kd) / (2 * sigma * sigma));
  }
  return log_a;
}

double log_a_fractional(double q, double sigma, double alpha) {
  const double z0 = sigma * sigma * std::log(1 / q - 1) + 0.5;
  const double s2 = 2 * sigma * sigma;
  const double root2_sigma = std::sqrt(2.0) * sigma;
  double positive = -kInf, negative = -kInf;
  double log_coef = 0.0;  // log |binom(alpha, i)|
  int sign = 1;
  for (int64_t n = 0;; ++n) {
    const double i = static_cast<double>(n);
    const double j = alpha - i;
    double left = log_coef + i * std::log(q) + j * std::log1p(-q) + (i * i - i) / s2 +
                  std::log(0.5) + log_erfc((i - z0) / root2_sigma);
    double right = log_coef + j * std::log(q) + i * std::log1p(-q) + (j * j - j) / s2 +
                   std::log(0.5) + log_erfc((z0 - j) / root2_sigma);
    double term = log_add(left, right);
    if (sign > 0) {
      positive = log_add(positive, term);
    } else {
      negative = log_add(negative, term);
    }
    // A_alpha >= 1, so terms below e^-30 no longer change it.
    if (std::max(left, right) < -30 && i > alpha) break;
    if (n > 1000000) throw core::ValueError("the series of the Renyi divergence does not converge");
    double factor = (alpha - i) / (i + 1);
    if (factor < 0) sign = -sign;
    log_coef += std::log(std::fabs(factor));
  }
  return log_sub(positive, negative);
}

// The Renyi differential privacy of one step at order `alpha`.
double rdp_of_step(double q, double sigma, double alpha) {
  if (!(alpha > 1)) {
    throw core::ValueError(core::format("Renyi orders must be greater than 1, got %g", alpha));
  }
  if (q < 0 || q > 1 || std::isnan(q)) {
    throw core::ValueError(core::format("the sampling probability must lie in [0, 1], got %g", q));
  }
  if (q == 0) return 0.0;
  if (sigma == 0) return kInf;
  if (q == 1) return alpha / (2 * sigma * sigma);
  double log_a = alpha == std::floor(alpha) && alpha <= 1e6
                     ? log_a_integer(q, sigma, static_cast<int64_t>(alpha))
                     : log_a_fractional(q, sigma, alpha);
  return log_a / (alpha - 1);
}

// (epsilon, order) at `delta`: for every order
//   epsilon(alpha) = rdp(alpha) + log((alpha - 1) / alpha) - (log(delta) + log(alpha)) / (alpha - 1),
// the conversion of Canonne, Kamath and Steinke (2020); the least over the orders, at least 0.
std::pair<double, double> privacy_spent(const std::vector<double>& orders,
                                        const std::vector<double>& rdp, double delta) {
  if (orders.size() != rdp.size()) {
    throw core::ValueError(core::format("%zu orders were given with %zu Renyi divergences",
                                        orders.size(), rdp.size()));
  }
  if (orders.empty()) throw core::ValueError("no Renyi orders were given");
  if (!(delta > 0)) throw core::ValueError(core::format("delta must be positive, got %g", delta));
  double best = kInf, best_order = orders[0];
  for (size_t i = 0; i < orders.size(); ++i) {
    const double a = orders[i];
    if (!(a > 1)) throw core::ValueError(core::format("Renyi orders must be greater than 1, got %g", a));
    double eps = rdp[i] + std::log1p(-1 / a) - (std::log(delta) + std::log(a)) / (a - 1);
    if (eps < best) {
      best = eps;
      best_order = a;
    }
  }
  return {std::max(best, 0.0), best_order};
}

std::vector<double> doubles(py::handle values, const char* name) {
  if (py::isinstance<py::str>(values) || !py::hasattr(values, "__iter__")) {
    core::raise_arg_type(name, "list", values);
  }
  std::vector<double> out;
  for (py::handle v : values) out.push_back(py::float_(py::reinterpret_borrow<py::object>(v)).cast<double>());
  return out;
}

// compute_rdp(q, noise_multiplier, steps, orders): the divergence after `steps` steps (Renyi
// divergences of independent steps add), one per order; a single order gives a single value.
py::object compute_rdp(py::object q, py::object noise_multiplier, py::object steps, py::object orders) {
  double qd = real_arg(q, "q");
  double sigma = real_arg(noise_multiplier, "noise_multiplier");
  core::check_arg(steps, "steps", core::PyType::Int);
  double n = steps.cast<double>();
  bool single = core::is_exact(orders, core::PyType::Int) || core::is_exact(orders, core::PyType::Float);
  std::vector<double> alphas = single ? std::vector<double>{real_arg(orders, "orders")}
                                      : doubles(orders, "orders");
  std::vector<double> rdp(alphas.size());
  {
    py::gil_scoped_release release;
    for (size_t i = 0; i < alphas.size(); ++i) rdp[i] = rdp_of_step(qd, sigma, alphas[i]) * n;
  }
  if (single) return py::float_(rdp[0]);
  return py::array_t<double>(static_cast<py::ssize_t>(rdp.size()), rdp.data());
}

py::tuple get_privacy_spent(py::object orders, py::object rdp, py::object target_delta) {
  auto [eps, order] = privacy_spent(doubles(orders, "orders"), doubles(rdp, "rdp"),
                                    real_arg(target_delta, "target_delta"));
  return py::make_tuple(eps, order);
}

// ---- The private optimisers ----------------------------------------------------------------

// l2_norm_clip, noise_multiplier, num_microbatches, then the base's parameters but clipnorm.
core::Params private_params(const core::Params& base) {
  return base.without({"clipnorm"})
      .before("learning_rate", {Param("l2_norm_clip"), Param("noise_multiplier"),
                                Param("num_microbatches", py::none())});
}

nn::PrivacyOptions privacy_options(const Bound& a) {
  nn::PrivacyOptions o{real_arg(a["l2_norm_clip"], "l2_norm_clip"),
                       real_arg(a["noise_multiplier"], "noise_multiplier"), std::nullopt};
  py::object m = a["num_microbatches"];
  if (!m.is_none()) {
    core::check_arg(m, "num_microbatches", core::PyType::Int);
    int64_t count = m.cast<int64_t>();
    if (count <= 0) {
      core::raise_value_error(core::format("num_microbatches must be a positive integer, got %lld",
                                           static_cast<long long>(count)));
    }
    o.num_microbatches = count;
  }
  return o;
}

// One private class: __init__ from the base's parameter list, the privacy settings as
// read-only attributes, and the closure form of a step.
template <class Base, class BaseOptions>
void bind_private(py::module_& m, const char* name, const char* doc, const core::Params& base,
                  BaseOptions (*base_options)(const Bound&)) {
  using T = nn::Private<Base>;
  static const core::Params params = private_params(base);
  core::Signature sig("__init__", params);
  py::class_<T, Base, std::shared_ptr<T>>(m, name, py::dynamic_attr(), doc)
      .def(py::init([sig, base_options](py::args args, py::kwargs kwargs) {
        Bound a = sig.bind(args, kwargs);
        nn::PrivacyOptions privacy = privacy_options(a);
        return std::make_shared<T>(privacy, standard::optimizer_options(a, params), base_options(a));
      }))
      .def_property_readonly("l2_norm_clip", [](const T& s) { return s.privacy().l2_norm_clip; })
      .def_property_readonly("noise_multiplier",
                             [](const T& s) { return s.privacy().noise_multiplier; })
      .def_property_readonly("num_microbatches",
                             [](const T& s) -> py::object {
                               if (!s.privacy().num_microbatches) return py::none();
                               return py::int_(*s.privacy().num_microbatches);
                             })
      // loss(rows) gives the per-row losses of the rows (an int64 tensor of indices into the
      // batch of `num_rows` rows): one forward pass per microbatch.
      .def(
          "minimize_microbatches",
          [](T& self, py::object loss, py::object var_list, py::object num_rows) {
            if (!PyCallable_Check(loss.ptr())) core::raise_arg_type("loss", "callable", loss);
            std::vector<torch::Tensor> vars = standard::var_list_arg(var_list);
            core::check_arg(num_rows, "num_rows", core::PyType::Int);
            // The GIL is taken once per microbatch, for the closure's forward pass only.
            nn::MicrobatchLoss loss_of = [&loss](const torch::Tensor& rows) {
              py::gil_scoped_acquire acquire;
              return core::tensor_arg(loss(core::to_python(rows)), "loss");
            };
            int64_t rows = num_rows.cast<int64_t>();
            py::gil_scoped_release release;
            self.minimize(rows, loss_of, vars);
          },
          py::arg("loss"), py::arg("var_list"), py::arg("num_rows"));
}

// The private optimisers derive from the base class the standard module binds.
struct Uses {
  py::object torch = py::module_::import("torch");
  py::object standard = py::module_::import("orvane.common.optimizers.standard");
};
const Uses& uses() { return core::loaded<Uses>(); }

}  // namespace

PYBIND11_MODULE(privacy, m) {
  uses();

  bind_private<nn::Adam>(m, "DPKerasAdamOptimizer", "Differentially private Adam.",
                         standard::adam_params(), standard::adam_options);
  bind_private<nn::Adagrad>(m, "DPKerasAdagradOptimizer", "Differentially private Adagrad.",
                            standard::adagrad_params(), standard::adagrad_options);
  bind_private<nn::SGD>(m, "DPKerasSGDOptimizer", "Differentially private gradient descent.",
                        standard::sgd_params(), standard::sgd_options);

  m.def("compute_rdp", compute_rdp, py::arg("q"), py::arg("noise_multiplier"), py::arg("steps"),
        py::arg("orders"));
  m.def("get_privacy_spent", get_privacy_spent, py::arg("orders"), py::arg("rdp"),
        py::arg("target_delta"));
  core::describe_functions(m);
}

}  // namespace orvane::common::optimizers::privacy
