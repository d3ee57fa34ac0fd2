#include "core/datecolumn.h"

#include <algorithm>

#include "core/bridge.h"
#include "core/errors.h"
#include "core/pandas.h"

namespace orvane::core {

namespace {
// Not valid UTF-8, so no character class of the matcher accepts it.
constexpr std::string_view kUnmatchable = "\xff";
}  // namespace

DateTexts date_texts(py::handle object_array, py::handle skip,
                     const std::vector<std::string_view>& drop) {
  py::array a = py::reinterpret_borrow<py::array>(object_array);
  if (a.ndim() != 1 || a.dtype().kind() != 'O') {
    raise_type_error("date texts must be a one-dimensional object array");
  }
  if (!(a.flags() & py::array::c_style)) {
    a = py::reinterpret_borrow<py::array>(pd::numpy().attr("ascontiguousarray")(a));
  }
  const int64_t n = static_cast<int64_t>(a.shape(0));
  const bool* mask = nullptr;
  py::array mask_array;
  if (!skip.is_none()) {
    mask_array = py::reinterpret_borrow<py::array>(pd::numpy().attr("ascontiguousarray")(skip, "bool"));
    if (mask_array.ndim() != 1 || mask_array.shape(0) != n) {
      raise_value_error("the mask of date texts must have one entry per value");
    }
    mask = static_cast<const bool*>(mask_array.data());
  }
  DateTexts out;
  out.texts.reserve(static_cast<size_t>(n));
  auto* items = static_cast<PyObject* const*>(a.data());
  for (int64_t i = 0; i < n; ++i) {
    if (mask != nullptr && mask[i]) continue;
    PyObject* o = items[i];
    py::object made;
    const bool is_text = PyUnicode_Check(o);
    if (!is_text) {
      made = py::str(py::handle(o));
      o = made.ptr();
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(o, &size);
    if (utf8 == nullptr) {
      PyErr_Clear();
      out.texts.push_back(kUnmatchable);
    } else {
      std::string_view text(utf8, static_cast<size_t>(size));
      if (is_text && std::find(drop.begin(), drop.end(), text) != drop.end()) continue;
      out.texts.push_back(text);
    }
    if (made) out.owners.push_back(std::move(made));
  }
  out.owners.push_back(std::move(a));
  return out;
}

py::array parse_datetime64(const DateFormat& format, const std::vector<std::string_view>& texts) {
  std::vector<int64_t> ns(texts.size(), kNaT);
  {
    py::gil_scoped_release release;
    for (size_t i = 0; i < texts.size(); ++i) {
      if (auto v = format.parse_ns(texts[i])) ns[i] = *v;
    }
  }
  return to_numpy(std::move(ns)).attr("view")("datetime64[ns]");
}

}  // namespace orvane::core
