// The deep state-space module: the identifier clustering beside the sequence engine.  The parts
// live beside this file by concern (velmor/cluster.cpp).
#include "orvane/common/generative/velmor/cluster.h"

#include "core/module.h"

PYBIND11_MODULE(velmor, m) { orvane::common::generative::velmor::def_cluster(m); }
