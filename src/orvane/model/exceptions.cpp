// The exceptions of the column models: plain Python exception types defined once here; the
// modules that raise or catch one look it up in this module.
#include "core/errors.h"

namespace orvane::model::exceptions {

namespace py = pybind11;

PYBIND11_MODULE(exceptions, m) {
  core::define_exception(m, "ModelNotFittedError", PyExc_Exception,
                         "A column model was asked for what it learns before it was fitted.");
}

}  // namespace orvane::model::exceptions
