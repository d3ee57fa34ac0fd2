// The base of the assessments that compare original with synthetic data: it holds the metadata
// the assessment was made with.  A Python-level class.
#include "core/module.h"

namespace orvane::testing::assessor {
namespace {

void assessor_init(py::object self, const Bound& a) { self.attr("df_meta") = a["df_meta"]; }

}  // namespace

PYBIND11_MODULE(assessor, m) {
  core::ClassBuilder b(m, "Assessor", {}, "The base of the assessments of synthetic data; holds `df_meta`.");
  b.def("__init__", {Param("df_meta")}, assessor_init);
  b.finish();
}

}  // namespace orvane::testing::assessor
