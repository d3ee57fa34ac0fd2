// Exposes the native strptime matcher to the tests, which hold it against datetime.strptime
// and pandas.  Used by the tests only.
#include "core/datecolumn.h"
#include "core/errors.h"
#include "core/strptime.h"

namespace orvane::_selftest::strptime_probe {

namespace py = pybind11;

PYBIND11_MODULE(strptime_probe, m) {
  // parse(values, format, pandas=False): datetime64[ns] array, NaT where a value does not parse
  // or fit; with pandas=True, by pandas' variant of the rules.
  m.def("parse", [](py::object values, std::string format, bool pandas) {
    std::optional<core::DateFormat> compiled;
    try {
      compiled.emplace(format, pandas ? core::StrptimeRules::Pandas : core::StrptimeRules::Interpreter);
    } catch (const std::invalid_argument& e) {
      core::raise_value_error(e.what());
    }
    py::object array = py::module_::import("numpy").attr("array")(values, py::arg("dtype") = "object");
    core::DateTexts texts = core::date_texts(array, py::none());
    return core::parse_datetime64(*compiled, texts.texts);
  }, py::arg("values"), py::arg("format"), py::arg("pandas") = false);
  // stored_date_format_fault(format): why a stored model may not hold the format, "" where it may.
  m.def("stored_date_format_fault", [](std::string format) { return core::stored_date_format_fault(format); },
        py::arg("format"));
}

}  // namespace orvane::_selftest::strptime_probe
