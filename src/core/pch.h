// Headers that nearly every module includes; precompiled once for the whole build.  The libtorch
// headers are not here: they triple the compile time of a module that does not use them, so
// tensor modules use pch_torch.h instead.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
