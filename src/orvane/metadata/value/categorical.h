// The constructor parameters of `String`, for the kinds other modules derive from it (formatted
// strings, bank details, annotations).
#pragma once

#include "core/args.h"
#include "orvane/metadata/base/dovrel.h"

namespace orvane::metadata::value::categorical {

// String(name, children=None, categories=None, nan_freq=None, num_rows=None): Nominal's list, as
// String adds nothing to its constructor.
inline const core::Params& string_params() { return base::dovrel::nominal_params(); }

}  // namespace orvane::metadata::value::categorical
