// The exceptions of the metadata layer.  They are plain Python exception types defined once
// here; every module that raises or catches one looks it up in this module.
#include "core/errors.h"

namespace orvane::metadata::exceptions {

namespace py = pybind11;

PYBIND11_MODULE(exceptions, m) {
  core::define_exception(m, "MetaNotExtractedError", PyExc_Exception,
                         "A statistic of a metadata object was read before it was extracted.");
  core::define_exception(m, "UnknownDateFormatError", PyExc_Exception,
                         "No known date format fits the texts of a column.");
  core::define_exception(m, "UnknownIndexMetaError", PyExc_Exception,
                         "A frame was to be indexed by metadata that has no index set.");
  core::define_exception(m, "UnsupportedDtypeError", PyExc_Exception,
                         "A column's dtype has no metadata kind.");
  core::define_exception(m, "ExtractionError", PyExc_Exception,
                         "The statistics of a metadata object cannot be extracted from a column.");
}

}  // namespace orvane::metadata::exceptions
