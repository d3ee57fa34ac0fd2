// The default step of summaries: the step counter that whatever records or reads summary values
// on this thread takes when it is given none (the latent encodings take it when they are built).
// It holds the counter object itself, not its value, so later changes of the counter are seen.
#include "core/args.h"
#include "core/pyclass.h"

namespace orvane::common::summary {
namespace {

namespace py = pybind11;
using core::Bound;
using core::Param;

// One step per thread, as summary steps are.  A plain pointer holding one reference: a thread
// that ends leaves its last step alive rather than releasing it without the interpreter lock.
thread_local PyObject* default_step = nullptr;

void set_step(const Bound& a) {
  py::object step = a["step"];
  PyObject* old = default_step;
  default_step = step.inc_ref().ptr();
  Py_XDECREF(old);
}

py::object get_step(const Bound&) {
  return default_step == nullptr ? py::none() : py::reinterpret_borrow<py::object>(default_step);
}

template <class F>
void def_function(py::module_& m, const char* name, const core::Params& params, F f, const char* doc) {
  auto sig = std::make_shared<core::Signature>(name, params, /*is_method=*/false);
  m.def(name, [sig, f](py::args args, py::kwargs kwargs) { return py::object(core::detail::call_to_object(f, sig->bind(args, kwargs))); },
        doc);
}

}  // namespace

PYBIND11_MODULE(summary, m) {
  def_function(m, "set_step", {Param("step")}, set_step,
               "Makes `step` (a counter, or None) the default summary step of this thread.");
  def_function(m, "get_step", {}, get_step, "The default summary step of this thread, or None.");
}

}  // namespace orvane::common::summary
