#include "core/column_stats.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "core/bridge.h"
#include "core/distinct_text.h"
#include "core/errors.h"
#include "core/pandas.h"

namespace orvane::core {

namespace {

enum class Kind { Int64, Float64, Datetime, Timedelta, Bool, Other };

struct Native {
  Kind kind = Kind::Other;
  std::string dtype;  // the column's dtype text
  py::array values;   // int64 for date-times and time deltas (NaT = kNaT)
  bool objects = false;  // an object column: `values` holds its objects, `kind` stays Other
};

// The column's own NumPy buffer when its dtype is one the kernels know.
Native native_of(py::handle column) {
  Native n;
  py::object dtype = column.attr("dtype");
  if (!py::isinstance(dtype, pd::numpy().attr("dtype"))) return n;
  n.dtype = py::str(dtype);
  if (n.dtype == "int64") n.kind = Kind::Int64;
  else if (n.dtype == "float64") n.kind = Kind::Float64;
  else if (n.dtype == "datetime64[ns]") n.kind = Kind::Datetime;
  else if (n.dtype == "timedelta64[ns]") n.kind = Kind::Timedelta;
  else if (n.dtype == "bool") n.kind = Kind::Bool;
  else if (n.dtype == "object") {
    n.values = pd::to_numpy(column);
    n.objects = true;
    return n;
  } else return n;
  py::object arr = pd::numpy().attr("ascontiguousarray")(pd::to_numpy(column));
  if (n.kind == Kind::Datetime || n.kind == Kind::Timedelta) arr = arr.attr("view")("int64");
  n.values = py::reinterpret_borrow<py::array>(arr);
  return n;
}

template <class T>
const T* data_of(const py::array& a) {
  return static_cast<const T*>(a.data());
}

int64_t size_of(const py::array& a) { return static_cast<int64_t>(a.shape(0)); }

bool missing_double(double v) { return std::isnan(v); }
bool missing_int(int64_t v, bool has_nat) { return has_nat && v == kNaT; }

// The key of a value in the distinct-value table: its bit pattern, with 0.0 and -0.0 one value as
// in pandas (the first of them seen is the one kept).
uint64_t key_of(double v) {
  if (v == 0.0) v = 0.0;
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits;
}
uint64_t key_of(int64_t v) { return static_cast<uint64_t>(v); }

uint64_t mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// The distinct values in order of first appearance, skipping missing ones: an open-addressing
// table over the values' keys (linear probing, at most half full).  The table grows with the
// distinct values, so a column of few values is counted in a table that stays in cache.
// `present`, when given, receives the number of non-missing values.
template <class T, class Missing>
std::vector<T> first_appearance(const T* data, int64_t n, Missing missing, int64_t* present = nullptr) {
  std::vector<T> out;
  py::gil_scoped_release unlocked;
  size_t capacity = 1024;
  std::vector<uint64_t> keys(capacity);
  std::vector<uint8_t> used(capacity, 0);
  size_t mask = capacity - 1;
  auto place = [&](uint64_t k) {
    size_t slot = mix(k) & mask;
    while (used[slot] && keys[slot] != k) slot = (slot + 1) & mask;
    return slot;
  };
  int64_t count = 0;
  for (int64_t i = 0; i < n; ++i) {
    T v = data[i];
    if (missing(v)) continue;
    ++count;
    uint64_t k = key_of(v);
    size_t slot = place(k);
    if (used[slot]) continue;
    used[slot] = 1;
    keys[slot] = k;
    out.push_back(v);
    if (2 * out.size() > capacity) {
      capacity <<= 1;
      mask = capacity - 1;
      keys.assign(capacity, 0);
      used.assign(capacity, 0);
      for (const T& u : out) {
        uint64_t uk = key_of(u);
        size_t s = place(uk);
        used[s] = 1;
        keys[s] = uk;
      }
    }
  }
  if (present != nullptr) *present = count;
  return out;
}

py::object as_dtype(py::object arr, const char* view) {
  return view == nullptr ? arr : arr.attr("view")(view);
}

py::list converted(py::object arr, py::handle dtype) {
  return py::list(pd::numpy().attr("array")(arr, py::arg("dtype") = dtype));
}

// Sorted distinct steps of sorted values, with pandas' diff rules: int64 differences wrap and are
// stored as float64; a difference that is NaN (inf - inf) or NaT is dropped.  As for integers,
// the steps come from the sorted distinct values (0.0 and -0.0 one value): a repeated finite
// value adds the step 0, a repeated infinity only NaN, which is dropped.
std::vector<double> float_steps(std::vector<double> distinct, bool finite_repeats) {
  std::sort(distinct.begin(), distinct.end());
  std::vector<double> steps;
  if (finite_repeats) steps.push_back(0.0);
  for (size_t i = 1; i < distinct.size(); ++i) {
    double d = distinct[i] - distinct[i - 1];
    if (!std::isnan(d)) steps.push_back(d);
  }
  std::sort(steps.begin(), steps.end());
  steps.erase(std::unique(steps.begin(), steps.end()), steps.end());
  return steps;
}

int64_t wrapping_sub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

// The steps between neighbours of the sorted values are those between neighbouring distinct
// values, and 0 when a value repeats; sorting the distinct values alone gives the same set at a
// fraction of the cost.
template <class Out>
std::vector<Out> int_steps(std::vector<int64_t> distinct, bool repeats, bool drop_nat) {
  std::sort(distinct.begin(), distinct.end());
  std::vector<Out> steps;
  if (repeats) steps.push_back(static_cast<Out>(0));
  for (size_t i = 1; i < distinct.size(); ++i) {
    int64_t d = wrapping_sub(distinct[i], distinct[i - 1]);
    if (drop_nat && d == kNaT) continue;
    steps.push_back(static_cast<Out>(d));
  }
  std::sort(steps.begin(), steps.end());
  steps.erase(std::unique(steps.begin(), steps.end()), steps.end());
  return steps;
}

// The steps of sorted distinct int64 values as int64, exactly: the difference of two sorted int64
// values always fits uint64, and one beyond int64 is refused (the float64 differences of pandas'
// diff round above 2**53 and turn a step at the int64 limit negative).
py::list exact_int64_steps(std::vector<int64_t> distinct, bool repeats, py::handle column, py::handle unit_dtype) {
  std::vector<int64_t> steps;
  bool beyond = false;
  {
    py::gil_scoped_release unlocked;
    std::sort(distinct.begin(), distinct.end());
    if (repeats) steps.push_back(0);
    for (size_t i = 1; i < distinct.size(); ++i) {
      const uint64_t d = static_cast<uint64_t>(distinct[i]) - static_cast<uint64_t>(distinct[i - 1]);
      if (d > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        beyond = true;
        break;
      }
      steps.push_back(static_cast<int64_t>(d));
    }
    std::sort(steps.begin(), steps.end());
    steps.erase(std::unique(steps.begin(), steps.end()), steps.end());
  }
  if (beyond) {
    // The message stays a Python string: a name may hold characters that UTF-8 cannot carry.
    orvane::core::raise(PyExc_ValueError,
          py::str("Column '{}' holds steps between values beyond the int64 range, which an integer "
                  "metadata cannot describe")
              .format(py::str(column.attr("name"))));
  }
  return converted(to_numpy(std::move(steps)), unit_dtype);
}

// Distinct floats as int64 when each is a whole number that int64 holds, as astype("int64")
// gives them exactly; false when one is not (pandas then decides: it cuts or refuses).
bool whole_int64(const std::vector<double>& values, std::vector<int64_t>& out) {
  constexpr double kLimit = 9223372036854775808.0;  // 2**63
  out.clear();
  out.reserve(values.size());
  for (double v : values) {
    if (!(v >= -kLimit && v < kLimit) || std::trunc(v) != v) return false;
    out.push_back(static_cast<int64_t>(v));
  }
  return true;
}

}  // namespace

int64_t count_missing(py::handle column) {
  Native n = native_of(column);
  int64_t count = 0;
  switch (n.kind) {
    case Kind::Other:
      // A column of texts with None or NaN for missing values is counted in one pass; any other
      // object (NaT, pd.NA, numbers) leaves it to isna.
      if (n.objects && count_missing_str_objects(n.values, &count)) return count;
      return pd::count_na(column);
    case Kind::Int64:
    case Kind::Bool:
      return 0;
    case Kind::Float64: {
      const double* d = data_of<double>(n.values);
      int64_t size = size_of(n.values);
      py::gil_scoped_release unlocked;
      for (int64_t i = 0; i < size; ++i) count += std::isnan(d[i]) ? 1 : 0;
      return count;
    }
    case Kind::Datetime:
    case Kind::Timedelta: {
      const int64_t* d = data_of<int64_t>(n.values);
      int64_t size = size_of(n.values);
      py::gil_scoped_release unlocked;
      for (int64_t i = 0; i < size; ++i) count += d[i] == kNaT ? 1 : 0;
      return count;
    }
  }
  return count;
}

py::list distinct_values(py::handle column, py::handle dtype, bool* sorted) {
  Native n = native_of(column);
  int64_t size = n.kind == Kind::Other ? 0 : size_of(n.values);
  std::string target = py::str(dtype);
  // Only conversions that keep the order of distinct values strictly may be sorted before them.
  bool sort = sorted != nullptr && n.kind != Kind::Other && (target == n.dtype || target == "object");
  if (sort) *sorted = true;
  switch (n.kind) {
    case Kind::Other:
      break;
    case Kind::Float64: {
      auto v = first_appearance(data_of<double>(n.values), size, missing_double);
      if (sort) {
        py::gil_scoped_release unlocked;
        std::sort(v.begin(), v.end());
      }
      return converted(to_numpy(std::move(v)), dtype);
    }
    case Kind::Int64:
    case Kind::Datetime:
    case Kind::Timedelta: {
      bool has_nat = n.kind != Kind::Int64;
      auto v = first_appearance(data_of<int64_t>(n.values), size,
                                [has_nat](int64_t x) { return missing_int(x, has_nat); });
      if (sort) {
        py::gil_scoped_release unlocked;
        std::sort(v.begin(), v.end());
      }
      const char* view = n.kind == Kind::Datetime    ? "datetime64[ns]"
                         : n.kind == Kind::Timedelta ? "timedelta64[ns]"
                                                     : nullptr;
      return converted(as_dtype(to_numpy(std::move(v)), view), dtype);
    }
    case Kind::Bool: {
      const bool* d = data_of<bool>(n.values);
      std::vector<uint8_t> v;
      for (int64_t i = 0; i < size && v.size() < 2; ++i) {
        uint8_t x = d[i] ? 1 : 0;
        if (v.empty() || v[0] != x) v.push_back(x);
      }
      if (sort) std::sort(v.begin(), v.end());
      return converted(to_numpy_bool(std::move(v)), dtype);
    }
  }
  if (n.objects) {
    // Texts (with None or NaN missing) are told apart by their characters, as str equality does.
    TextGroups groups;
    if (group_str_objects(n.values, groups)) return converted(first_objects(n.values, groups), dtype);
  }
  py::object unique = column.attr("dropna")().attr("unique")();
  return converted(unique, dtype);
}

py::list distinct_steps(py::handle column, py::handle dtype, py::handle unit_dtype) {
  Native n = native_of(column);
  std::string target = py::str(dtype);
  // Natively only where the conversion to `dtype` keeps the values as they are in the buffer,
  // or turns whole floats into the same integers.
  bool same = n.kind != Kind::Other && n.kind != Kind::Bool &&
              (target == n.dtype || (target == "object" && n.kind == Kind::Float64));
  const bool int64_unit = py::str(unit_dtype).cast<std::string>() == "int64";
  if (n.kind == Kind::Float64 && target == "int64") {
    int64_t present = 0;
    auto distinct = first_appearance(data_of<double>(n.values), size_of(n.values), missing_double, &present);
    std::vector<int64_t> whole;
    if (whole_int64(distinct, whole)) {
      bool repeats = present > static_cast<int64_t>(whole.size());
      if (int64_unit) return exact_int64_steps(std::move(whole), repeats, column, unit_dtype);
      std::vector<double> steps;
      {
        py::gil_scoped_release unlocked;
        steps = int_steps<double>(std::move(whole), repeats, false);
      }
      return converted(to_numpy(std::move(steps)), unit_dtype);
    }
  } else if (same) {
    int64_t size = size_of(n.values);
    if (n.kind == Kind::Float64) {
      const double* data = data_of<double>(n.values);
      int64_t count = 0;
      auto distinct = first_appearance(data, size, missing_double, &count);
      std::vector<double> steps;
      {
        py::gil_scoped_release unlocked;
        int64_t infinite_rows = 0;
        for (int64_t i = 0; i < size; ++i) infinite_rows += std::isinf(data[i]) ? 1 : 0;
        int64_t infinite_values = std::count_if(distinct.begin(), distinct.end(), [](double v) { return std::isinf(v); });
        bool finite_repeats = count - infinite_rows > static_cast<int64_t>(distinct.size()) - infinite_values;
        steps = float_steps(std::move(distinct), finite_repeats);
      }
      return converted(to_numpy(std::move(steps)), unit_dtype);
    }
    bool has_nat = n.kind != Kind::Int64;
    int64_t count = 0;
    auto distinct = first_appearance(data_of<int64_t>(n.values), size,
                                     [has_nat](int64_t x) { return missing_int(x, has_nat); }, &count);
    bool repeats = count > static_cast<int64_t>(distinct.size());
    if (n.kind == Kind::Int64 && int64_unit) return exact_int64_steps(std::move(distinct), repeats, column, unit_dtype);
    if (n.kind == Kind::Int64) {
      std::vector<double> steps;
      {
        py::gil_scoped_release unlocked;
        steps = int_steps<double>(std::move(distinct), repeats, false);
      }
      return converted(to_numpy(std::move(steps)), unit_dtype);
    }
    std::vector<int64_t> steps;
    {
      py::gil_scoped_release unlocked;
      steps = int_steps<int64_t>(std::move(distinct), repeats, true);
    }
    return converted(to_numpy(std::move(steps)).attr("view")("timedelta64[ns]"), unit_dtype);
  }
  if (target == "int64" && int64_unit) {
    // Other columns read as int64 (nullable or unsigned integers, floats with fractions) by
    // pandas' cast, then stepped exactly.
    py::array values = py::reinterpret_borrow<py::array>(pd::numpy().attr("ascontiguousarray")(
        pd::to_numpy(column.attr("dropna")().attr("astype")(dtype)), py::arg("dtype") = "int64"));
    int64_t count = 0;
    auto distinct = first_appearance(data_of<int64_t>(values), size_of(values),
                                     [](int64_t) { return false; }, &count);
    bool repeats = count > static_cast<int64_t>(distinct.size());
    return exact_int64_steps(std::move(distinct), repeats, column, unit_dtype);
  }
  py::object sorted = column.attr("dropna")().attr("astype")(dtype).attr("sort_values")();
  py::object diffs = sorted.attr("diff")().attr("dropna")().attr("sort_values")().attr("unique")();
  return converted(diffs, unit_dtype);
}

}  // namespace orvane::core
