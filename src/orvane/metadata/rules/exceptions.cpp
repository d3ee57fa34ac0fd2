// The exceptions of the rule layer.  Plain Python exception types defined once here; every module
// that raises or catches one looks it up in this module.
#include "core/errors.h"
#include "core/module.h"

namespace orvane::metadata::rules::exceptions {

PYBIND11_MODULE(exceptions, m) {
  core::define_exception(m, "AssociatedRuleOverlap", PyExc_Exception,
                         "A column is bound by more than one association, or with its own "
                         "missing-value indicator.");

  // Raised by a rule's value generator when the rule can never hold, and by the engines' kernels
  // for learned values that give nothing to draw from.
  py::object generation_error = core::define_exception(m, "GenerationError", PyExc_Exception,
                                                       "No value can make the rule give the required result.");
  core::register_generation_error(generation_error);

  core::define_exception(m, "InvalidMarginal", PyExc_Exception,
                         "A marginal distribution given for a column cannot be sampled from.");
}

}  // namespace orvane::metadata::rules::exceptions
