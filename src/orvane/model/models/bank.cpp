// `BankModel`: the model of a bank annotation, the shares of its joined account codes, sampled
// on its own beside the learned columns.  A Python-level class on `Histogram`.
#include "core/pyclass.h"

namespace orvane::model::models::bank {

namespace py = pybind11;

PYBIND11_MODULE(bank, m) {
  py::object histogram = py::module_::import("orvane.model.models.histogram").attr("Histogram");
  core::ClassBuilder b(m, "BankModel", {histogram}, "The model of a bank annotation's account codes.");
  b.finish();
}

}  // namespace orvane::model::models::bank
