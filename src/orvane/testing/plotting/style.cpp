// The one look of the library's comparison plots: `set_plotting_style` writes a base style
// sheet, the packaged font, ten settings and a colour cycle into Matplotlib's process-wide
// defaults; `COLOR_ORIG` and `COLOR_SYNTH` tell original from synthetic data.
#include <string>
#include <utility>

#include "core/errors.h"
#include "core/module.h"

namespace orvane::testing::plotting::style {
namespace {

constexpr const char* kColorOrig = "#FF4D5B";
constexpr const char* kColorSynth = "#312874";
// The font's place inside the package, and the warning when it is not there.
constexpr const char* kFontResource = "fonts/inter-v3-latin-regular.ttf";
// The cycle's five colours, repeated to 50 entries: plots of many lines keep the order.
constexpr const char* kCycle[] = {"312874", "FF4D5B", "FFBDD1", "4EC7BD", "564E9C"};
constexpr int kCycleRepeats = 10;

struct Uses {
  py::object pyplot = core::use("matplotlib.pyplot");
  py::object rc_params = core::use("matplotlib", "rcParams");
  py::object cycler = core::use("matplotlib", "cycler");
  py::object font_manager = core::use("matplotlib.font_manager", "fontManager");
  py::object path = core::use("pathlib", "Path");
  py::object join = core::use("os.path", "join");
  py::object dirname = core::use("os.path", "dirname");
  py::object exists = core::use("os.path", "exists");
  py::object file_not_found = core::use("builtins", "FileNotFoundError");
};
const Uses& uses() { return core::loaded<Uses>(); }

void apply_sheet() {
  py::object style = uses().pyplot.attr("style");
  py::object available = style.attr("available");
  for (const char* sheet : {"seaborn", "seaborn-v0_8"}) {
    if (available.contains(sheet)) {
      style.attr("use")(sheet);
      return;
    }
  }
}

// The resource as `resource_filename` finds it for an installed package: beside the package's
// `__init__`, read at the call so that a package moved (or a test's stand-in) is honoured.
std::string font_path() {
  py::object package = py::module_::import("orvane");
  py::object root = uses().dirname(package.attr("__file__"));
  py::object located = uses().join(root, kFontResource);
  return uses().path(located).attr("as_posix")().cast<std::string>();
}

// Matplotlib appends every registration to its font list: a font registered on each call (every
// cell of every grid calls the style) grew the list without bound and slowed every font lookup
// (2,000 calls: 10 times slower).  The same file, still present, is registered once.
bool registered(const std::string& path) {
  if (!uses().exists(path).cast<bool>()) return false;
  for (py::handle entry : uses().font_manager.attr("ttflist")) {
    if (py::str(entry.attr("fname")).cast<std::string>() == path) return true;
  }
  return false;
}

void register_font() {
  try {
    const std::string path = font_path();
    if (registered(path)) return;
    uses().font_manager.attr("addfont")(path);
  } catch (py::error_already_set& e) {
    if (!e.matches(uses().file_not_found)) throw;
    core::warn(std::string("Unable to load '") + kFontResource + "'");
  }
}

void write_settings() {
  py::object rc = uses().rc_params;
  const std::pair<const char*, py::object> settings[] = {
      {"axes.spines.right", py::bool_(false)}, {"axes.spines.top", py::bool_(false)},
      {"text.color", py::str("333333")},       {"font.family", py::str("inter")},
      {"axes.facecolor", py::str("EFF3FF")},   {"axes.edgecolor", py::str("333333")},
      {"axes.grid", py::bool_(true)},          {"grid.color", py::str("D7E0FE")},
      {"xtick.direction", py::str("out")},     {"ytick.direction", py::str("out")},
  };
  for (const auto& [key, value] : settings) rc[key] = value;
  py::list colours;
  for (int r = 0; r < kCycleRepeats; ++r) {
    for (const char* c : kCycle) colours.append(c);
  }
  rc["axes.prop_cycle"] = uses().cycler(py::arg("color") = colours);
}

void set_plotting_style(const Bound&) {
  apply_sheet();
  register_font();
  write_settings();
}

}  // namespace

PYBIND11_MODULE(style, m) {
  uses();
  m.attr("COLOR_ORIG") = kColorOrig;
  m.attr("COLOR_SYNTH") = kColorSynth;
  core::def_function(m, "set_plotting_style", {},
                     "Apply the library's plotting style to Matplotlib's global defaults.",
                     set_plotting_style);
}

}  // namespace orvane::testing::plotting::style
