// The precompiled header of modules that hold libtorch modules or pass tensors.
#pragma once

#include "core/pch.h"

#include <torch/extension.h>
