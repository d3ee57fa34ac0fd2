// Latent-space insight: how the rows of a frame occupy the latent space of the tabular
// synthesizer (the usage of each latent dimension), how far new rows lie from original ones there
// (a divergence of the rows' posterior mixtures on a fixed grid, latent/mixture.*), and how a data
// set's quality grows chunk by chunk.  Plain functions of the module.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/bridge.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/pandas.h"
#include "core/pymath.h"
#include "orvane/insight/latent/mixture.h"
#include "orvane/metadata/base/dovrel.h"

namespace orvane::insight::latent {
namespace {


struct Uses {
  py::object extractor = core::use("orvane.metadata.factory", "MetaExtractor");
  py::object synthesizer = core::use("orvane.complex.tarsk", "TarskSynthesizer");
  py::object frame = core::use("pandas", "DataFrame");
  py::object index = core::use("pandas", "Index");
  py::object concat = core::use("pandas", "concat");
  py::object np_float64 = core::use("numpy", "float64");
  py::object np_nan = core::use("numpy", "nan");
  py::object broadcast_arrays = core::use("numpy", "broadcast_arrays");
  py::object ascontiguousarray = core::use("numpy", "ascontiguousarray");
  py::object encode = py::getattr(synthesizer, "_encode");  // the library's own, for its fast path
  py::object num_threads = core::use("torch", "get_num_threads");
};
const Uses& uses() { return core::loaded<Uses>(); }

// The module's own functions: a caller may replace them on the module, and the functions that
// use each other call them through it then.
struct Own {
  py::object module;
  py::object usage, total, density, divergence;
};
Own& own() { return core::held<Own>(); }

template <class F>
py::object def_function(py::module_& m, const char* name, const core::Params& params, F f, bool var_kwargs = false) {
  if (var_kwargs) return core::def_function_kw(m, name, params, nullptr, f);
  return core::def_function(m, name, params, nullptr, f);
}

bool is_own(const char* name, py::handle fn) { return py::object(own().module.attr(name)).ptr() == fn.ptr(); }

// --- usage of the latent dimensions --------------------------------------------------------------

// numpy.round(x, 3): scaled, rounded half to even, scaled back.
double round3(double x) { return std::nearbyint(x * 1000.0) / 1000.0; }

// The latent frame's columns whose name contains the letter, in column order, as float64.
std::vector<core::Column<double>> latent_columns(py::handle df_latent, const char* letter) {
  std::vector<core::Column<double>> out;
  py::str l(letter);
  for (py::handle name : df_latent.attr("columns")) {
    const int found = PySequence_Contains(name.ptr(), l.ptr());
    if (found < 0) throw py::error_already_set();
    if (found == 0) continue;
    py::object values = df_latent[name].attr("to_numpy")(py::arg("dtype") = uses().np_float64,
                                                         py::arg("na_value") = uses().np_nan);
    out.push_back(core::float64_column(values, core::column_label(name)));
  }
  if (out.empty()) {
    core::raise_value_error(core::format("The latent frame holds no column whose name contains '%s'", letter));
  }
  return out;
}

// Sample standard deviation (missing values skipped; NaN below two values), as pandas' std.
double sample_std(const core::Column<double>& c) {
  double sum = 0;
  int64_t count = 0;
  for (double v : c) {
    if (!std::isnan(v)) sum += v, ++count;
  }
  if (count < 2) return std::nan("");
  const double mean = sum / static_cast<double>(count);
  double sq = 0;
  for (double v : c) {
    if (!std::isnan(v)) sq += (mean - v) * (mean - v);
  }
  return std::sqrt(sq / static_cast<double>(count - 1));
}

double mean_square(const core::Column<double>& c) {
  double sum = 0;
  int64_t count = 0;
  for (double v : c) {
    if (!std::isnan(v)) sum += v * v, ++count;
  }
  return count == 0 ? std::nan("") : sum / static_cast<double>(count);
}

py::object latent_dimension_usage(const Bound& a) {
  core::check_arg(a["usage_type"], "usage_type", PyType::Str);
  const std::string type = a["usage_type"].cast<std::string>();
  std::vector<double> usage;
  if (type == "stddev") {
    for (const auto& c : latent_columns(a["df_latent"], "s")) usage.push_back(1.0 - round3(mean_square(c)));
  } else if (type == "mean") {
    for (const auto& c : latent_columns(a["df_latent"], "m")) usage.push_back(round3(sample_std(c)));
  } else {
    core::raise_bare(PyExc_ValueError);
  }
  const int64_t k = static_cast<int64_t>(usage.size());
  std::vector<int64_t> dims(k), rank(k);
  for (int64_t i = 0; i < k; ++i) dims[i] = rank[i] = i;
  // Ascending, missing usages last; dimensions of equal usage keep their order.
  std::stable_sort(dims.begin(), dims.end(), [&usage](int64_t x, int64_t y) {
    return !std::isnan(usage[x]) && (std::isnan(usage[y]) || usage[x] < usage[y]);
  });
  std::vector<double> sorted(k);
  for (int64_t i = 0; i < k; ++i) sorted[i] = usage[dims[i]];
  py::dict columns;
  columns["dimension"] = core::to_numpy(std::move(dims));
  columns["usage"] = core::to_numpy(std::move(sorted));
  columns["rank"] = core::to_numpy(std::move(rank));
  return uses().frame(columns);
}

py::object usage_table(py::handle df_latent) {
  return own().module.attr("latent_dimension_usage")(df_latent, py::arg("usage_type") = "mean");
}

// The sum of the usages (a missing one makes it missing), rounded to 3 places.
double table_total(py::handle table) {
  py::object usage = table[py::str("usage")].attr("to_numpy")(py::arg("dtype") = uses().np_float64);
  double sum = 0;
  for (double v : core::float64_column(usage, "usage")) sum += v;
  return core::round_half_even(sum, 3);
}

py::object total_latent_space_usage(const Bound& a) {
  core::check_arg(a["usage_type"], "usage_type", PyType::Str);
  py::object table = own().module.attr("latent_dimension_usage")(a["df_latent"], py::arg("usage_type") = a["usage_type"]);
  return py::float_(table_total(table));
}

// --- training and encoding -----------------------------------------------------------------------

py::object get_latent_space(const Bound& a) {
  const Uses& u = uses();
  py::object synth = u.synthesizer(py::arg("df_meta") = u.extractor.attr("extract")(a["df"]));
  synth.attr("learn")(py::arg("df_train") = a["df"], py::arg("num_iterations") = a["num_iterations"]);
  return synth.attr("_encode")(py::arg("df_encode") = a["df"]);
}

py::object get_data_quality(const Bound& a) {
  py::dict options = a.extra_kwargs();
  for (const char* taken : {"df_train", "num_iterations"}) {
    if (options.contains(taken)) {
      core::raise_type_error(core::format("learn() got multiple values for keyword argument '%s'", taken));
    }
  }
  py::object synth = a["synthesizer"];
  synth.attr("learn")(py::arg("df_train") = a["df_new"], py::arg("num_iterations") = py::none(), **options);
  py::object stacked = a["df_new"];
  if (!a["df_orig"].is_none()) stacked = uses().concat(py::make_tuple(a["df_orig"], a["df_new"]));
  py::object latent = synth.attr("_encode")(py::arg("df_encode") = stacked);
  return own().module.attr("total_latent_space_usage")(latent, py::arg("usage_type") = "mean");
}

// --- the divergence ------------------------------------------------------------------------------

py::object density(const Bound& a) {
  const Uses& u = uses();
  py::list parts;
  for (const char* name : {"x", "m", "v"}) {
    parts.append(pd::numpy().attr("asarray")(a[name], py::arg("dtype") = u.np_float64));
  }
  py::list b = u.broadcast_arrays(*parts);
  std::vector<core::Column<double>> cols;
  for (size_t i = 0; i < 3; ++i) {
    py::object flat = u.ascontiguousarray(b[i]).attr("ravel")();
    cols.push_back(core::float64_column(flat, "density"));
  }
  double sum = 0;
  for (int64_t i = 0; i < cols[0].size; ++i) {
    const double x = cols[0][i], m = cols[1][i], v = cols[2][i];
    sum += std::pow(2.0 * 3.141592653589793 * v, -0.5) * std::exp(-((x - m) * (x - m)) / (2 * v));
  }
  return py::float_(sum);
}

// The dimensions to compare: the last `num_dims` entries of the usage table, most used first.
std::vector<int64_t> chosen_dims(py::handle table, py::handle num_dims) {
  py::list all = table[py::str("dimension")].attr("tolist")();
  // Python's slice from -num_dims, for an int of any size: 0 and counts beyond the table keep
  // every entry, a count of -j all but the first j.
  py::object from = core::steal(PyNumber_Negative(num_dims.ptr()));
  py::list tail = all[py::slice(from, py::none(), py::none())];
  std::vector<int64_t> dims;
  for (py::handle d : tail) dims.push_back(py::int_(py::reinterpret_borrow<py::object>(d)).cast<int64_t>());
  std::reverse(dims.begin(), dims.end());
  return dims;
}

// The chosen dimensions' mean and standard-deviation columns of a latent frame, by label.
struct Latent {
  std::vector<core::Column<double>> mean, stddev;
  int64_t rows = 0;
};

Latent select(py::handle df_latent, const std::vector<int64_t>& dims) {
  py::list m_names, s_names;
  for (int64_t d : dims) {
    m_names.append(py::str("m_" + std::to_string(d)));
    s_names.append(py::str("s_" + std::to_string(d)));
  }
  Latent out;
  out.rows = pd::length(df_latent);
  for (auto [names, target] : {std::pair{&m_names, &out.mean}, std::pair{&s_names, &out.stddev}}) {
    py::object picked = df_latent[*names];  // a missing label fails here, with pandas' error
    for (py::handle name : *names) {
      py::object values = picked[name].attr("to_numpy")(py::arg("dtype") = uses().np_float64,
                                                        py::arg("na_value") = uses().np_nan);
      target->push_back(core::float64_column(values, core::column_label(name)));
    }
  }
  return out;
}

// The divergence through a replaced `density`, called per grid point as the formula reads it
// (its terms 0 * ln(0 / q) taken as 0).
double python_divergence(py::handle density_fn, const Latent& p, const Latent& q) {
  double total = 0;
  for (size_t d = 0; d < p.mean.size(); ++d) {
    py::object m = p.mean[d].owner, v = core::steal(PyNumber_Multiply(p.stddev[d].owner.ptr(), p.stddev[d].owner.ptr()));
    py::object mo = q.mean[d].owner, vo = core::steal(PyNumber_Multiply(q.stddev[d].owner.ptr(), q.stddev[d].owner.ptr()));
    double sum = 0;
    for (int i = 0; i < kGridPoints; ++i) {
      const double x = grid_point(i);
      const double y = py::float_(density_fn(x, m, v)).cast<double>() / static_cast<double>(p.rows);
      const double y2 = py::float_(density_fn(x, mo, vo)).cast<double>() / static_cast<double>(q.rows);
      if (y != 0 || std::isnan(y)) sum += y * std::log(y / y2);
    }
    total += 0.02 * sum;
  }
  return total;
}

// The threads the user allows the calling thread: libtorch's intra-op count, which follows
// OMP_NUM_THREADS and torch.set_num_threads.
int user_threads() { return py::cast<int>(uses().num_threads()); }

double native_divergence(const Latent& p, const Latent& q) {
  double total = 0;
  const int threads = user_threads();
  py::gil_scoped_release unlocked;
  for (size_t d = 0; d < p.mean.size(); ++d) {
    Mixture mp, mq;
    mp.add({p.mean[d].data, p.stddev[d].data, 0, p.rows}, threads);
    mq.add({q.mean[d].data, q.stddev[d].data, 0, q.rows}, threads);
    total += divergence(mp, p.rows, mq, q.rows);
  }
  return total;
}

py::object latent_kl_difference(const Bound& a) {
  core::check_arg(a["num_dims"], "num_dims", PyType::Int);
  const std::vector<int64_t> dims = chosen_dims(usage_table(a["df_latent_orig"]), a["num_dims"]);
  py::object df_latent = a["synth"].attr("_encode")(py::arg("df_encode") = a["new_data"]);
  const Latent p = select(df_latent, dims), q = select(a["df_latent_orig"], dims);
  if (!is_own("density", own().density)) return py::float_(python_divergence(own().module.attr("density"), p, q));
  return py::float_(native_divergence(p, q));
}

// --- quality by chunk ----------------------------------------------------------------------------

void report(py::handle callback, int64_t percent) {
  if (!callback.is_none()) callback(py::int_(percent));
}

// The number of chunks, for an int of any size: above the rows a ValueError; every negative count
// makes no chunk, as -1 does.
int64_t chunk_count(const Bound& a) {
  core::check_arg(a["n"], "n", PyType::Int);
  const py::int_ n = py::reinterpret_borrow<py::int_>(a["n"]);
  const int64_t rows = pd::length(a["df"]);
  if (n > py::int_(rows)) {
    core::raise_value_error("n of " + py::str(py::handle(n)).cast<std::string>() +
                            core::format(" chunks is more than the frame's %lld rows", static_cast<long long>(rows)));
  }
  if (n < py::int_(0)) return -1;
  return n.cast<int64_t>();
}

py::object new_synthesizer(py::handle df) {
  return uses().synthesizer(py::arg("df_meta") = uses().extractor.attr("extract")(df));
}

py::object results(const std::vector<int64_t>& sizes, const std::vector<double>& quality) {
  const Uses& u = uses();
  py::object index = u.index(core::to_numpy(std::vector<int64_t>(sizes)), py::arg("name") = "num_rows");
  if (sizes.empty()) return u.frame(py::arg("index") = index);
  py::dict columns;
  columns["quality"] = core::to_numpy(std::vector<double>(quality));
  return u.frame(columns, py::arg("index") = index);
}

py::object rows_of(py::handle df, int64_t begin, int64_t end) {
  return df.attr("iloc")[py::slice(py::int_(begin), py::int_(end), py::none())];
}

// The prefixes' divergences from the whole frame's latent frame.  The library's encoding is row
// by row, so a prefix's latent rows are the whole frame's first rows: the whole frame is encoded
// once, its mixture made once, and each chunk's densities are added onto the running prefix's.
std::vector<double> prefix_divergences(py::handle df_latent, int64_t n, int64_t size, py::handle callback) {
  const std::vector<int64_t> dims = chosen_dims(usage_table(df_latent), py::int_(16));
  const Latent all = select(df_latent, dims);
  std::vector<Mixture> whole(dims.size()), prefix(dims.size());
  const int threads = user_threads();
  {
    py::gil_scoped_release unlocked;
    for (size_t d = 0; d < dims.size(); ++d) whole[d].add({all.mean[d].data, all.stddev[d].data, 0, all.rows}, threads);
  }
  std::vector<double> quality;
  for (int64_t i = 0; i < n; ++i) {
    double total = 0;
    {
      py::gil_scoped_release unlocked;
      for (size_t d = 0; d < dims.size(); ++d) {
        prefix[d].add({all.mean[d].data, all.stddev[d].data, i * size, (i + 1) * size}, threads);
        total += divergence(prefix[d], (i + 1) * size, whole[d], all.rows);
      }
    }
    quality.push_back(total);
    report(callback, 50 + ((i + 1) * 50) / n);
  }
  return quality;
}

py::object dataset_quality_by_chunk(const Bound& a) {
  const int64_t n = chunk_count(a);
  py::object df = a["df"], callback = a["progress_callback"], synth = a["synth"];
  report(callback, 0);
  if (synth.is_none()) {
    synth = new_synthesizer(df);
    synth.attr("learn")(py::arg("df_train") = df, py::arg("num_iterations") = py::none());
  }
  report(callback, 50);
  if (n == 0) core::raise(PyExc_ZeroDivisionError, "integer division or modulo by zero");
  const int64_t size = core::floordiv(pd::length(df), n);
  py::object df_latent = synth.attr("_encode")(py::arg("df_encode") = df);
  std::vector<int64_t> sizes;
  for (int64_t i = 0; i < n; ++i) sizes.push_back((i + 1) * size);
  const bool fast = metadata::base::dovrel::method_is(synth, "_encode", uses().encode) && is_own("latent_kl_difference", own().divergence) &&
                    is_own("latent_dimension_usage", own().usage) && is_own("density", own().density);
  if (fast) return results(sizes, prefix_divergences(df_latent, n, size, callback));
  std::vector<double> quality;
  py::object kl = own().module.attr("latent_kl_difference");
  for (int64_t i = 0; i < n; ++i) {
    py::object prefix = rows_of(df, 0, (i + 1) * size);
    quality.push_back(py::float_(kl(py::arg("synth") = synth, py::arg("df_latent_orig") = df_latent,
                                    py::arg("new_data") = prefix, py::arg("num_dims") = 16)));
    report(callback, 50 + ((i + 1) * 50) / n);
  }
  return results(sizes, quality);
}

py::object dataset_quality_by_chunk_old(const Bound& a) {
  const int64_t n = chunk_count(a);
  py::object df = a["df"], callback = a["progress_callback"], synth = a["synth"];
  report(callback, 0);
  if (synth.is_none()) synth = new_synthesizer(df);
  report(callback, 5);
  if (n == 0) core::raise(PyExc_ZeroDivisionError, "integer division or modulo by zero");
  const int64_t size = core::floordiv(pd::length(df), n);
  std::vector<int64_t> sizes;
  std::vector<double> quality;
  for (int64_t i = 0; i < n; ++i) {
    synth.attr("learn")(py::arg("df_train") = rows_of(df, i * size, (i + 1) * size), py::arg("num_iterations") = py::none());
    py::object latent = synth.attr("_encode")(py::arg("df_encode") = rows_of(df, 0, (i + 1) * size));
    py::object table = own().module.attr("latent_dimension_usage")(latent, py::arg("usage_type") = "mean");
    py::object usage = table[py::str("usage")].attr("to_numpy")(py::arg("dtype") = uses().np_float64);
    double q = 0;
    for (double u : core::float64_column(usage, "usage")) {
      if (u > 0.1) q += u;
    }
    sizes.push_back((i + 1) * size);
    quality.push_back(q);
    report(callback, ((i + 1) * 100) / n);
  }
  return results(sizes, quality);
}

}  // namespace

PYBIND11_MODULE(latent, m) {
  uses();
  Own& o = own();
  o.module = m;

  const core::Params chunk_params{Param("df"), Param("n", py::int_(10)), Param("synth", py::none()),
                                  Param("progress_callback", py::none())};
  def_function(m, "get_latent_space", {Param("df"), Param("num_iterations", py::int_(5000))}, get_latent_space);
  o.usage = def_function(m, "latent_dimension_usage", {Param("df_latent"), Param("usage_type", py::str("mean"))},
                         latent_dimension_usage);
  o.total = def_function(m, "total_latent_space_usage", {Param("df_latent"), Param("usage_type", py::str("mean"))},
                         total_latent_space_usage);
  def_function(m, "get_data_quality", {Param("synthesizer"), Param("df_orig"), Param("df_new")}, get_data_quality,
               /*var_kwargs=*/true);
  o.density = def_function(m, "density", {Param("x"), Param("m"), Param("v")}, density);
  o.divergence = def_function(
      m, "latent_kl_difference",
      {Param("synth"), Param("df_latent_orig"), Param("new_data"), Param("num_dims", py::int_(10))}, latent_kl_difference);
  def_function(m, "dataset_quality_by_chunk", chunk_params, dataset_quality_by_chunk);
  def_function(m, "dataset_quality_by_chunk_old", chunk_params, dataset_quality_by_chunk_old);
}

}  // namespace orvane::insight::latent
