// What the modules that load orvane.common.optimizers.privacy share: the message for an
// interpreter in which it cannot be imported.
#pragma once

namespace orvane::common::optimizers::privacy {

inline constexpr const char* kNotInstalled =
    "tensorflow_privacy is not installed. Please install orvane with 'pip install orvane[dp]' to "
    "get access to differential privacy features.";

}  // namespace orvane::common::optimizers::privacy
