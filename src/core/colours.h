// The colours of the library's console output (the banner of the installation check, the bars of
// training) as terminal escape codes: five shades of green, C1 to C5, and RE, back to the
// terminal's own colour.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace orvane::core::colours {

inline const std::string kC1 = "\x1b[38;5;47m";
inline const std::string kC2 = "\x1b[38;5;154m";
inline const std::string kC3 = "\x1b[38;5;155m";
inline const std::string kC4 = "\x1b[38;5;156m";
inline const std::string kC5 = "\x1b[38;5;157m";
inline const std::string kRE = "\x1b[39m";

// C1 to C5 and RE as attributes of the module `m` that hands them out.
inline void set_on(pybind11::module_& m) {
  m.attr("C1") = kC1;
  m.attr("C2") = kC2;
  m.attr("C3") = kC3;
  m.attr("C4") = kC4;
  m.attr("C5") = kC5;
  m.attr("RE") = kRE;
}

}  // namespace orvane::core::colours
