// The `synthesize` command: a synthetic copy of a CSV file with an optional YAML configuration,
// or a configuration generated from the data; the console banner and the echo of the parameters
// it runs with.  Module-level functions; all modelling is the pipeline's (orvane.api).
#include <string>

#include "core/banner.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/output.h"
#include "core/pandas.h"
#include "core/pyobject.h"

namespace orvane::bastow {
namespace {

struct Uses {
  py::object argparse = core::use("argparse");
  py::object os = core::use("os");
  py::object sys = core::use("sys");
  py::object tempfile = core::use("tempfile");
  py::object yaml = core::use("yaml");
  py::object numpy = core::use("numpy");
  py::object pandas = core::use("pandas");
  py::object orvane = core::use("orvane");
};
const Uses& uses() { return core::loaded<Uses>(); }

// The pipeline and the classes the generator builds, loaded by the first run: they bring
// libtorch, which parsing the command line and its errors do not need.  The pipeline's functions
// are read at the call, as the command would call `api.synthesize`.
struct PipelineUses {
  py::object api = core::use("orvane.api");
  py::object extractor = core::use("orvane.metadata.factory", "MetaExtractor");
  py::object tarsk = core::use("orvane.complex.tarsk", "TarskSynthesizer");
};
const PipelineUses& pipeline() { return core::loaded<PipelineUses>(); }

py::handle module() {
  static PyObject* m = nullptr;
  if (m == nullptr) m = py::module_::import("orvane.bastow").release().ptr();
  return m;
}

std::string text(py::handle v) { return py::str(v).cast<std::string>(); }

// A message for the one error line: its text on one line.
std::string one_line(py::handle message) {
  py::object words = py::str(message).attr("split")();
  return text(py::str(" ").attr("join")(words));
}

// --- banner and echo ----------------------------------------------------------------------------

core::banner::Write writer(py::handle logfile) {
  py::object file = py::reinterpret_borrow<py::object>(logfile);
  return [file](py::handle t) { core::print_to(file, text(t)); };
}

py::object print_banner(const Bound& a) {
  core::banner::Write write = writer(a["logfile"]);
  core::banner::write_title(module(), write);
  core::banner::write_version(module(), uses().orvane.attr("__version__"), write);
  return py::none();
}

py::object print_params(const Bound& a) {
  py::object logfile = a["logfile"];
  core::print_to(logfile, "Synthesizing with following supplied parameters:");
  py::list lines;
  for (py::handle key : a["params"]) {
    py::object value = a["params"][key];
    if (core::truth(value)) lines.append(py::str("{}:\t{}").format(key, value));
  }
  core::print_to(logfile, text(py::str("\n").attr("join")(lines)));
  core::print_to(logfile, "\n");
  return py::none();
}

// --- the configuration --------------------------------------------------------------------------

// A value of the generated configuration as YAML's plain types: NumPy scalars and arrays become
// Python numbers and lists, tuples lists, so that a safe loader reads the file back.
py::object plain(py::handle v) {
  const Uses& u = uses();
  if (PyDict_Check(v.ptr())) {
    py::dict out;
    for (auto [k, x] : py::reinterpret_borrow<py::dict>(v)) out[plain(k)] = plain(x);
    return std::move(out);
  }
  if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
    py::list out;
    for (py::handle x : v) out.append(plain(x));
    return std::move(out);
  }
  if (py::isinstance(v, u.numpy.attr("ndarray"))) return plain(v.attr("tolist")());
  if (py::isinstance(v, u.numpy.attr("generic"))) return v.attr("item")();
  return py::reinterpret_borrow<py::object>(v);
}

py::object generate_config(const Bound& a) {
  const PipelineUses& p = pipeline();
  py::object df = a["df"];
  py::dict config;
  py::object df_meta = p.extractor.attr("extract")(df);
  py::object synthesizer = p.tarsk(df_meta);
  py::dict learn;
  learn["num_steps"] = py::none();
  learn["latent_size"] = synthesizer.attr("config").attr("latent_size");
  learn["batch_size"] = synthesizer.attr("config").attr("batch_size");
  config["learn"] = learn;
  config["annotations"] = py::dict();
  config["meta"] = df_meta.attr("get_config")();
  config["model"] = synthesizer.attr("_df_model").attr("get_config")();
  py::dict synth;
  synth["num_rows"] = py::int_(pd::length(df));
  synth["produce_nans"] = py::bool_(true);
  synth["rebalance"] = py::list();
  config["synthesize"] = synth;
  config["masking"] = py::dict();
  config["rules"] = py::dict();
  return plain(config);
}

// Writes through `write(path)` to a new file beside `path`, then puts it in place in one step,
// so that a failure leaves no truncated file and an existing one as it was.
template <class F>
void write_replacing(py::handle path, F write) {
  const Uses& u = uses();
  py::object os = u.os;
  py::object target = os.attr("path").attr("abspath")(path);
  py::object dir = os.attr("path").attr("dirname")(target);
  py::object base = os.attr("path").attr("basename")(target);
  py::tuple made = u.tempfile.attr("mkstemp")(py::arg("dir") = dir, py::arg("prefix") = py::str(".{}.").format(base),
                                              py::arg("suffix") = ".tmp");
  os.attr("close")(made[0]);
  py::object tmp = made[1];
  try {
    write(tmp);
    // mkstemp makes the file private; the output gets the mode a new file or the old one has.
    if (core::truth(os.attr("path").attr("exists")(target))) {
      os.attr("chmod")(tmp, u.os.attr("stat")(target).attr("st_mode"));
    } else {
      const int mask = os.attr("umask")(0).cast<int>();
      os.attr("umask")(mask);
      os.attr("chmod")(tmp, 0666 & ~mask);
    }
    os.attr("replace")(tmp, target);
  } catch (...) {
    if (core::truth(os.attr("path").attr("exists")(tmp))) os.attr("remove")(tmp);
    throw;
  }
}

py::object generate_config_and_save(const Bound& a) {
  py::object config = module().attr("generate_config")(a["df"]);
  py::object out_file = a["out_file"];
  write_replacing(out_file, [&](py::handle tmp) {
    py::object f = py::module_::import("builtins").attr("open")(tmp, "w", py::arg("encoding") = "utf-8");
    try {
      uses().yaml.attr("safe_dump")(config, f);
    } catch (...) {
      f.attr("close")();
      throw;
    }
    f.attr("close")();
  });
  core::print(text(py::str("YAML configuration written to {}").format(py::str(out_file))));
  return py::none();
}

py::object read_and_validate_config(const Bound& a) {
  py::object path = a["config_path"];
  if (path.is_none()) return py::dict();
  py::object f = py::module_::import("builtins").attr("open")(path, py::arg("encoding") = "utf-8");
  py::object content;
  try {
    content = f.attr("read")();
  } catch (...) {
    f.attr("close")();
    throw;
  }
  f.attr("close")();
  py::object config = uses().yaml.attr("safe_load")(content);
  pipeline().api.attr("validate_config")(config);
  return config;
}

py::object get(py::handle mapping, const char* key, py::object fallback) {
  return mapping.attr("get")(key, fallback);
}

py::object get_params(const Bound& a) {
  py::object args = a["args"];
  py::object config = a["config"];
  pipeline().api.attr("validate_config")(config);  // an empty file or a null section: its message, not a crash
  py::dict params;
  params["out_file"] = get(config, "out_file", py::none());
  for (const char* s : {"annotations", "meta", "model", "masking", "rules", "learn", "synthesize"}) {
    params[s] = get(config, s, py::dict());
  }
  py::object synth = params["synthesize"];
  synth["rebalance"] = get(synth, "rebalance", py::list());
  if (!args.attr("out_file").is_none()) {
    params["out_file"] = args.attr("out_file");
  }
  py::object learn = params["learn"];
  learn["num_steps"] = !args.attr("s").is_none() ? args.attr("s") : get(learn, "num_steps", py::none());
  synth["num_rows"] = !args.attr("n").is_none() ? args.attr("n") : get(synth, "num_rows", py::none());
  return std::move(params);
}

// --- the command line ---------------------------------------------------------------------------

// The type of -n and -s: a count of at least one, so that a run that would train or make nothing
// is refused with the usage, as a malformed number is.
py::object count_type() {
  return py::cpp_function(
      [](py::object value) {
        py::object n;
        try {
          n = py::module_::import("builtins").attr("int")(value);
        } catch (py::error_already_set& e) {
          if (!e.matches(PyExc_ValueError)) throw;
          core::raise(uses().argparse.attr("ArgumentTypeError"), py::str("invalid int value: {!r}").format(value));
        }
        if (n < py::int_(1)) {
          core::raise(uses().argparse.attr("ArgumentTypeError"), py::str("must be at least 1, given {}").format(n));
        }
        return n;
      },
      py::name("count"));
}

py::object parse_args(const Bound&) {
  py::object parser = uses().argparse.attr("ArgumentParser")(
      py::arg("prog") = "synthesize", py::arg("description") = "Create a synthetic copy of a given csv file.");
  py::object add = parser.attr("add_argument");
  add("in_file", py::arg("metavar") = "file", py::arg("help") = "The path to the original csv file.");
  add("-g", "--generate", py::arg("metavar") = "generate.yaml", py::arg("dest") = "generate",
      py::arg("help") = "Generate an optional yaml configuration file");
  add("-c", "--config", py::arg("metavar") = "config.yaml", py::arg("dest") = "config",
      py::arg("help") = "Path to an optional yaml config file.");
  add("-n", py::arg("metavar") = "N", py::arg("type") = count_type(),
      py::arg("help") = "The number of rows to synthesize. (default: The same number as the original data)");
  add("-s", py::arg("metavar") = "steps", py::arg("type") = count_type(),
      py::arg("help") = "The number of training steps. (default: Use learning manager instead)");
  add("-o", "--output", py::arg("metavar") = "out_file", py::arg("dest") = "out_file",
      py::arg("help") = "The destination path for the orvane data. (default: outputs to stdout)");
  return parser.attr("parse_args")();
}

// An output path the command can write: not the input (it would become synthetic), not a
// directory, in a directory that exists and takes new files.  Checked before anything is printed,
// since the others would fail only after training.
void check_output(py::handle path, py::handle in_file, const char* what) {
  py::object os_path = uses().os.attr("path");
  const std::string shown = text(py::repr(py::str(path)));
  if (core::truth(os_path.attr("exists")(path)) && core::truth(os_path.attr("exists")(in_file)) &&
      core::truth(os_path.attr("samefile")(path, in_file))) {
    core::raise_value_error(std::string(what) + " " + shown + " is the input file");
  }
  if (core::truth(os_path.attr("isdir")(path))) core::raise_value_error(std::string(what) + " " + shown + " is a directory");
  py::object dir = os_path.attr("dirname")(os_path.attr("abspath")(path));
  if (!core::truth(os_path.attr("isdir")(dir))) {
    core::raise_value_error(std::string(what) + " " + shown + " is in a directory that does not exist");
  }
  if (!core::truth(uses().os.attr("access")(dir, uses().os.attr("W_OK")))) {
    core::raise_value_error(std::string(what) + " " + shown + " is in a directory that cannot be written");
  }
}

// While the pipeline runs, everything written to sys.stdout goes to the log stream, so that
// standard output holds only the CSV when it carries it.
struct StdoutTo {
  py::object saved;
  explicit StdoutTo(py::handle stream) : saved(uses().sys.attr("stdout")) { uses().sys.attr("stdout") = stream; }
  ~StdoutTo() { uses().sys.attr("stdout") = saved; }
};

void run(py::module_ self) {
  const Uses& u = uses();
  py::object args = self.attr("parse_args")();
  py::object df = u.pandas.attr("read_csv")(args.attr("in_file"));
  if (!args.attr("generate").is_none()) {
    check_output(args.attr("generate"), args.attr("in_file"), "configuration file");
    self.attr("generate_config_and_save")(df, args.attr("generate"));
    return;
  }
  py::object config = self.attr("read_and_validate_config")(args.attr("config"));
  py::object params = self.attr("get_params")(args, config);
  py::object out_file = params["out_file"];
  if (!out_file.is_none()) check_output(out_file, args.attr("in_file"), "output file");
  py::object logfile = out_file.is_none() ? u.sys.attr("stderr") : u.sys.attr("stdout");
  self.attr("print_banner")(py::arg("logfile") = logfile);
  self.attr("print_params")(py::arg("params") = params, py::arg("logfile") = logfile);
  if (!out_file.is_none() && core::truth(u.os.attr("path").attr("exists")(out_file))) {
    core::print_to(logfile, text(py::str("Output file {} already exists so it will be overwritten...\n").format(py::str(out_file))));
  }
  py::object synthetic;
  {
    StdoutTo redirect(logfile);
    synthetic = pipeline().api.attr("synthesize")(df, params, py::arg("verbosity") = 1);
  }
  if (out_file.is_none()) {
    core::print(text(synthetic.attr("to_csv")(py::arg("index") = false)));
    return;
  }
  write_replacing(out_file, [&](py::handle tmp) { synthetic.attr("to_csv")(tmp, py::arg("index") = false); });
  core::print_to(logfile, text(py::str("Synthetic data saved to {}.").format(py::str(out_file))));
}

// The error line of a YAML text that does not parse: where, then what.
std::string yaml_message(py::error_already_set& e) {
  py::object err = e.value();
  py::object mark = py::getattr(err, "problem_mark", py::none());
  py::object problem = py::getattr(err, "problem", py::none());
  if (mark.is_none() || problem.is_none()) return "invalid YAML: " + one_line(err);
  py::object context = py::getattr(err, "context", py::none());
  std::string out = core::format("invalid YAML at line %d, column %d: ", mark.attr("line").cast<int>() + 1,
                                 mark.attr("column").cast<int>() + 1);
  if (!context.is_none()) out += one_line(context) + ": ";
  return out + one_line(problem);
}

py::object synthesize_command(py::module_ self) {
  const Uses& u = uses();
  try {
    run(self);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    std::string message;
    if (e.matches(u.yaml.attr("YAMLError"))) {
      message = yaml_message(e);
    } else {
      message = one_line(e.value());
      if (message.empty()) message = text(e.type().attr("__name__"));
    }
    core::print_to(u.sys.attr("stderr"), "synthesize: error: " + message);
    PyErr_SetObject(PyExc_SystemExit, py::int_(1).ptr());
    throw py::error_already_set();
  }
  return py::none();
}

}  // namespace

PYBIND11_MODULE(bastow, m) {
  uses();
  core::banner::set_on(m);

  core::def_function(m, "print_banner", {Param("logfile")}, "Writes the banner and the version line to `logfile`.",
                     print_banner);
  core::def_function(m, "print_params", {Param("params"), Param("logfile")},
                     "Writes the parameters whose values are true to `logfile`, in their order.", print_params);
  core::def_function(m, "generate_config", {Param("df")},
                     "The configuration the command would run `df` with by default, as plain values.",
                     generate_config);
  core::def_function(m, "generate_config_and_save", {Param("df"), Param("out_file", py::str("tmp.yaml"))},
                     "Writes the generated configuration of `df` as YAML to `out_file`.", generate_config_and_save);
  core::def_function(m, "read_and_validate_config", {Param("config_path")},
                     "The configuration read from `config_path` (none: an empty mapping), checked.",
                     read_and_validate_config);
  core::def_function(m, "get_params", {Param("args"), Param("config")},
                     "The parameters of a run: the configuration with the command line's overrides.", get_params);
  core::def_function(m, "parse_args", {}, "The arguments of the command line.", parse_args);
  py::module_ self = m;
  core::def_function(m, "synthesize", {}, "The `synthesize` command.",
                     [self](const Bound&) { return synthesize_command(self); });
}

}  // namespace orvane::bastow
