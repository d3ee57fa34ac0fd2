// The exceptions of the transformers: plain Python exception types defined once here; every
// module that raises one looks it up in this module.
#include "core/errors.h"
#include "core/module.h"

namespace orvane::transformer::exceptions {

PYBIND11_MODULE(exceptions, m) {
  core::define_exception(m, "TransformerNotFitError", PyExc_Exception,
                         "A transformer was used before it was fitted.");
  core::define_exception(m, "NonInvertibleTransformError", PyExc_Exception,
                         "A transformer that has no inverse was asked to invert.");
  core::define_exception(m, "FittingError", PyExc_Exception,
                         "A transformer cannot learn what it needs from the frame it was given.");
}

}  // namespace orvane::transformer::exceptions
