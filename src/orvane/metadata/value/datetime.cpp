// The date-time metadata: the table of date formats and the inference of a column's format, the
// date-time, business-day and time-delta kinds.  The kinds are Python-level classes on the
// column-metadata chain; the format matching runs natively over the whole column.
#include "core/args.h"
#include "core/datecolumn.h"
#include "core/errors.h"
#include "core/pandas.h"
#include "core/strptime.h"

namespace orvane::metadata::value::datetime {
namespace {

namespace py = pybind11;
using core::Bound;
using core::Param;

constexpr const char* kModule = "orvane.metadata.value.datetime";
constexpr const char* kExceptions = "orvane.metadata.exceptions";

// Tried in this order: the first format that reads every text of a column wins, so a day-first
// reading comes before the month-first reading of the same text.
constexpr const char* kDateFormats[] = {
    "%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%SZ", "%Y-%b-%dT%H:%M:%SZ", "%d/%m/%y", "%m/%d/%y",
    "%y/%d/%m", "%y/%m/%d", "%d-%m-%y", "%m-%d-%y", "%y-%d-%m", "%y-%m-%d", "%d/%b/%y",
    "%b/%d/%y", "%y/%d/%b", "%y/%b/%d", "%d-%b-%y", "%b-%d-%y", "%y-%d-%b", "%y-%b-%d",
    "%d/%m/%Y", "%m/%d/%Y", "%Y/%d/%m", "%Y/%m/%d", "%d-%m-%Y", "%m-%d-%Y", "%Y-%d-%m",
    "%Y-%m-%d", "%d/%b/%Y", "%b/%d/%Y", "%Y/%d/%b", "%Y/%b/%d", "%d-%b-%Y", "%b-%d-%Y",
    "%Y-%d-%b", "%Y-%b-%d", "%d/%m/%y %H:%M:%S", "%m/%d/%y %H:%M:%S", "%y/%d/%m %H:%M:%S",
    "%y/%m/%d %H:%M:%S", "%d-%m-%y %H:%M:%S", "%m-%d-%y %H:%M:%S", "%y-%d-%m %H:%M:%S",
    "%y-%m-%d %H:%M:%S", "%d/%b/%y %H:%M:%S", "%b/%d/%y %H:%M:%S", "%y/%d/%b %H:%M:%S",
    "%y/%b/%d %H:%M:%S", "%d-%b-%y %H:%M:%S", "%b-%d-%y %H:%M:%S", "%y-%d-%b %H:%M:%S",
    "%y-%b-%d %H:%M:%S", "%d/%m/%Y %H:%M:%S", "%m/%d/%Y %H:%M:%S", "%Y/%d/%m %H:%M:%S",
    "%Y/%m/%d %H:%M:%S", "%d-%m-%Y %H:%M:%S", "%m-%d-%Y %H:%M:%S", "%Y-%d-%m %H:%M:%S",
    "%d/%b/%Y %H:%M:%S", "%b/%d/%Y %H:%M:%S", "%Y/%d/%b %H:%M:%S", "%Y/%b/%d %H:%M:%S",
    "%d-%b-%Y %H:%M:%S", "%b-%d-%Y %H:%M:%S", "%Y-%d-%b %H:%M:%S", "%d/%m/%y %H:%M:%S.%f",
    "%m/%d/%y %H:%M:%S.%f", "%y/%d/%m %H:%M:%S.%f", "%y/%m/%d %H:%M:%S.%f",
    "%d-%m-%y %H:%M:%S.%f", "%m-%d-%y %H:%M:%S.%f", "%y-%d-%m %H:%M:%S.%f",
    "%y-%m-%d %H:%M:%S.%f", "%d/%b/%y %H:%M:%S.%f", "%b/%d/%y %H:%M:%S.%f",
    "%y/%d/%b %H:%M:%S.%f", "%y/%b/%d %H:%M:%S.%f", "%d-%b-%y %H:%M:%S.%f",
    "%b-%d-%y %H:%M:%S.%f", "%y-%d-%b %H:%M:%S.%f", "%y-%b-%d %H:%M:%S.%f",
    "%d/%m/%Y %H:%M:%S.%f", "%m/%d/%Y %H:%M:%S.%f", "%Y/%d/%m %H:%M:%S.%f",
    "%Y/%m/%d %H:%M:%S.%f", "%d-%m-%Y %H:%M:%S.%f", "%m-%d-%Y %H:%M:%S.%f",
    "%Y-%d-%m %H:%M:%S.%f", "%Y-%m-%d %H:%M:%S.%f", "%d/%b/%Y %H:%M:%S.%f",
    "%b/%d/%Y %H:%M:%S.%f", "%Y/%d/%b %H:%M:%S.%f", "%Y/%b/%d %H:%M:%S.%f",
    "%d-%b-%Y %H:%M:%S.%f", "%b-%d-%Y %H:%M:%S.%f", "%Y-%d-%b %H:%M:%S.%f", "%Y-%b-%d %H:%M:%S",
    "%d/%m/%y %H.%M.%S", "%m/%d/%y %H.%M.%S", "%y/%d/%m %H.%M.%S", "%y/%m/%d %H.%M.%S",
    "%d-%m-%y %H.%M.%S", "%m-%d-%y %H.%M.%S", "%y-%d-%m %H.%M.%S", "%y-%m-%d %H.%M.%S",
    "%d/%b/%y %H.%M.%S", "%b/%d/%y %H.%M.%S", "%y/%d/%b %H.%M.%S", "%y/%b/%d %H.%M.%S",
    "%d-%b-%y %H.%M.%S", "%b-%d-%y %H.%M.%S", "%y-%d-%b %H.%M.%S", "%y-%b-%d %H.%M.%S",
    "%d/%m/%Y %H.%M.%S", "%m/%d/%Y %H.%M.%S", "%Y/%d/%m %H.%M.%S", "%Y/%m/%d %H.%M.%S",
    "%d-%m-%Y %H.%M.%S", "%m-%d-%Y %H.%M.%S", "%Y-%d-%m %H.%M.%S", "%Y-%m-%d %H.%M.%S",
    "%d/%b/%Y %H.%M.%S", "%b/%d/%Y %H.%M.%S", "%Y/%d/%b %H.%M.%S", "%Y/%b/%d %H.%M.%S",
    "%d-%b-%Y %H.%M.%S", "%b-%d-%Y %H.%M.%S", "%Y-%d-%b %H.%M.%S", "%Y-%b-%d %H.%M.%S",
    "%d/%m/%y %H:%M", "%m/%d/%y %H:%M", "%y/%d/%m %H:%M", "%y/%m/%d %H:%M", "%d-%m-%y %H:%M",
    "%m-%d-%y %H:%M", "%y-%d-%m %H:%M", "%y-%m-%d %H:%M", "%d/%b/%y %H:%M", "%b/%d/%y %H:%M",
    "%y/%d/%b %H:%M", "%y/%b/%d %H:%M", "%d-%b-%y %H:%M", "%b-%d-%y %H:%M", "%y-%d-%b %H:%M",
    "%y-%b-%d %H:%M", "%d/%m/%Y %H:%M", "%m/%d/%Y %H:%M", "%Y/%d/%m %H:%M", "%Y/%m/%d %H:%M",
    "%d-%m-%Y %H:%M", "%m-%d-%Y %H:%M", "%Y-%d-%m %H:%M", "%Y-%m-%d %H:%M", "%d/%b/%Y %H:%M",
    "%b/%d/%Y %H:%M", "%Y/%d/%b %H:%M", "%Y/%b/%d %H:%M", "%d-%b-%Y %H:%M", "%d-%Y-%b %H:%M",
    "%b-%d-%Y %H:%M", "%Y-%d-%b %H:%M", "%Y-%b-%d %H:%M", "%d/%m/%y %H.%M", "%m/%d/%y %H.%M",
    "%y/%d/%m %H.%M", "%y/%m/%d %H.%M", "%d-%m-%y %H.%M", "%m-%d-%y %H.%M", "%y-%d-%m %H.%M",
    "%y-%m-%d %H.%M", "%d/%b/%y %H.%M", "%b/%d/%y %H.%M", "%y/%d/%b %H.%M", "%y/%b/%d %H.%M",
    "%d-%b-%y %H.%M", "%b-%d-%y %H.%M", "%y-%d-%b %H.%M", "%y-%b-%d %H.%M", "%d/%m/%Y %H.%M",
    "%m/%d/%Y %H.%M", "%Y/%d/%m %H.%M", "%Y/%m/%d %H.%M", "%d-%m-%Y %H.%M", "%m-%d-%Y %H.%M",
    "%Y-%d-%m %H.%M", "%Y-%m-%d %H.%M", "%d/%b/%Y %H.%M", "%b/%d/%Y %H.%M", "%Y/%d/%b %H.%M",
    "%Y/%b/%d %H.%M", "%d-%b-%Y %H.%M", "%b-%d-%Y %H.%M", "%Y-%d-%b %H.%M", "%Y-%b-%d %H.%M",
};
constexpr const char* kMissingValueFormats[] = {"NaN", "NaT", "nan", "nat"};

const std::vector<core::DateFormat>& compiled_formats() {
  static const std::vector<core::DateFormat> formats(std::begin(kDateFormats), std::end(kDateFormats));
  return formats;
}

// Index of the first format under which every text parses to a date-time that datetime64[ns]
// holds, or -1.  Each candidate is tried on the column's own texts.  Texts that refuted earlier
// candidates are tried first: the answer is the same, and a long column that fails late for one
// format usually fails on the same texts for the next.
int64_t first_fitting_format(const std::vector<std::string_view>& texts) {
  const auto& formats = compiled_formats();
  std::vector<size_t> witnesses;
  for (size_t f = 0; f < formats.size(); ++f) {
    const core::DateFormat& format = formats[f];
    bool refuted = false;
    for (size_t w : witnesses) {
      if (!format.parse_ns(texts[w])) {
        refuted = true;
        break;
      }
    }
    if (refuted) continue;
    int64_t bad = core::first_unparsable(format, texts);
    if (bad < 0) return static_cast<int64_t>(f);
    if (witnesses.size() < 16) witnesses.push_back(static_cast<size_t>(bad));
  }
  return -1;
}

py::object get_date_format(py::args args, py::kwargs kwargs) {
  static const core::Signature sig("get_date_format", {Param("sr")}, /*is_method=*/false);
  py::object sr = sig.bind(args, kwargs)[0];
  if (!pd::is_series(sr)) {
    core::raise_type_error(core::format("Argument 'sr' has incorrect type (expected Series, got %.200s)",
                                        core::type_name(sr).c_str()));
  }
  if (pd::dtype_kind(sr) == 'M') return py::str(kDateFormats[0]);
  // Missing rows go by position: labels may repeat.
  py::array missing = pd::isna(sr);
  py::object values = sr.attr("to_numpy")(py::arg("dtype") = "object");
  core::DateTexts texts = core::date_texts(
      values, missing, std::vector<std::string_view>(std::begin(kMissingValueFormats), std::end(kMissingValueFormats)));
  int64_t found;
  {
    py::gil_scoped_release release;
    found = first_fitting_format(texts.texts);
  }
  if (found < 0) {
    core::raise_library(kExceptions, "UnknownDateFormatError",
                        "Unable to infer date format for column " + py::str(sr.attr("name")).cast<std::string>() + ".");
  }
  return py::str(kDateFormats[found]);
}

}  // namespace

PYBIND11_MODULE(datetime, m) {
  py::module_ exceptions = py::module_::import(kExceptions);

  py::tuple formats(std::size(kDateFormats));
  for (size_t i = 0; i < std::size(kDateFormats); ++i) formats[i] = py::str(kDateFormats[i]);
  m.attr("DATE_FORMATS") = formats;
  py::list missing;
  for (const char* text : kMissingValueFormats) missing.append(py::str(text));
  m.attr("MISSING_VALUE_FORMATS") = missing;

  m.def("get_date_format", &get_date_format);
}

}  // namespace orvane::metadata::value::datetime
