// The `synthesize` command: a synthetic copy of a CSV file with an optional YAML configuration,
// or a configuration generated from the data; the console banner and the echo of the parameters
// it runs with.  Module-level functions; all modelling is the pipeline's (orvane.api).
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/banner.h"
#include "core/errors.h"
#include "core/module.h"
#include "core/output.h"
#include "core/pandas.h"
#include "core/pyobject.h"
#include "orvane/bastow/input.h"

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

// --- writing the output -------------------------------------------------------------------------

// Where an output goes.  A regular file (or a new one) is written beside itself and put in place
// in one step; a device, a FIFO or an open descriptor (/dev/fd/N, /dev/stdout, /proc/...) cannot
// be replaced and is written as it is.  A symbolic link is followed: its target is written and
// the link stays.
struct Target {
  py::object path;  // what is written: the given path, or the file a link resolves to
  bool in_place = false;
  bool exists = false;
};

bool is_descriptor_path(const std::string& absolute) {
  for (const char* prefix : {"/dev/fd/", "/dev/stdout", "/dev/stderr", "/proc/"}) {
    if (absolute.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

Target target_of(py::handle path) {
  const Uses& u = uses();
  py::object os_path = u.os.attr("path");
  Target t;
  t.path = py::reinterpret_borrow<py::object>(path);
  t.exists = core::truth(os_path.attr("exists")(path));
  const bool regular = t.exists && core::truth(os_path.attr("isfile")(path));
  if ((t.exists && !regular) || is_descriptor_path(text(os_path.attr("abspath")(path)))) {
    t.in_place = true;
    return t;
  }
  if (core::truth(os_path.attr("islink")(path))) t.path = os_path.attr("realpath")(path);
  return t;
}

// An OSError about a file the caller never named (the temporary beside the target) is reported
// for the path the caller gave.  Called while `e` is handled: anything else is rethrown as it is.
// `tmp` none: any file the error names is the temporary's.
[[noreturn]] void rethrow_for(py::error_already_set& e, py::handle tmp, py::handle path) {
  if (e.matches(PyExc_OSError)) {
    py::object err = e.value();
    py::object filename = py::getattr(err, "filename", py::none());
    py::object errno_ = py::getattr(err, "errno", py::none());
    if (!filename.is_none() && !errno_.is_none() && (tmp.is_none() || filename.equal(tmp))) {
      py::object renamed = e.type()(errno_, err.attr("strerror"), path);
      PyErr_SetObject(e.type().ptr(), renamed.ptr());
      throw py::error_already_set();
    }
  }
  throw;
}

// Writes through `write(path)`.  A regular or new file is written to a new file beside it, given
// the mode (and where allowed the owner) the old one had or a new one would have, then put in
// place by one rename, so that a failure leaves no truncated file and an existing one as it was.
template <class F>
void write_output(py::handle path, F write) {
  const Uses& u = uses();
  py::object os = u.os;
  Target t = target_of(path);
  if (t.in_place) {
    write(t.path);
    return;
  }
  py::object target = os.attr("path").attr("abspath")(t.path);
  py::object dir = os.attr("path").attr("dirname")(target);
  py::object base = os.attr("path").attr("basename")(target);
  py::object tmp;
  try {
    py::tuple made = u.tempfile.attr("mkstemp")(py::arg("dir") = dir, py::arg("prefix") = py::str(".{}.").format(base),
                                                py::arg("suffix") = ".tmp");
    os.attr("close")(made[0]);
    tmp = made[1];
  } catch (py::error_already_set& e) {
    rethrow_for(e, py::none(), path);
  }
  try {
    write(tmp);
    if (core::truth(os.attr("path").attr("exists")(target))) {
      py::object st = os.attr("stat")(target);
      os.attr("chmod")(tmp, st.attr("st_mode"));
      py::object mine = os.attr("stat")(tmp);
      if (!mine.attr("st_uid").equal(st.attr("st_uid")) || !mine.attr("st_gid").equal(st.attr("st_gid"))) {
        try {
          os.attr("chown")(tmp, st.attr("st_uid"), st.attr("st_gid"));
        } catch (py::error_already_set& e) {
          if (!e.matches(PyExc_PermissionError)) throw;  // only the owner's privilege can keep it
        }
      }
    } else {
      // mkstemp makes the file private; a new output gets the mode a new file would have.
      const int mask = os.attr("umask")(0).cast<int>();
      os.attr("umask")(mask);
      os.attr("chmod")(tmp, 0666 & ~mask);
    }
    os.attr("replace")(tmp, target);
  } catch (py::error_already_set& e) {
    if (core::truth(os.attr("path").attr("exists")(tmp))) os.attr("remove")(tmp);
    rethrow_for(e, tmp, path);
  }
}

// An output path given as text must name something: an empty one names no file.
void check_not_empty(py::handle path, const std::string& what) {
  if (PyUnicode_Check(path.ptr()) && py::len(path) == 0) core::raise_value_error(what + " '' is an empty path");
}

py::object generate_config_and_save(const Bound& a) {
  py::object out_file = a["out_file"];
  check_not_empty(out_file, "out_file");
  py::object config = module().attr("generate_config")(a["df"]);
  write_output(out_file, [&](py::handle tmp) {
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
  constexpr const char* kSections[] = {"annotations", "meta", "model", "masking", "rules", "learn", "synthesize"};
  // An empty file or a null section gets the check's message, not a crash.  The check sees only
  // the keys the parameters are made of: any other top-level key is left out of them (the
  // command has refused it when it read the file).
  py::object checked = config;
  if (PyDict_Check(config.ptr())) {
    py::dict read;
    if (config.contains("out_file")) read["out_file"] = config[py::str("out_file")];
    for (const char* s : kSections) {
      if (config.contains(s)) read[s] = config[py::str(s)];
    }
    checked = read;
  }
  pipeline().api.attr("validate_config")(checked);
  py::dict params;
  params["out_file"] = get(config, "out_file", py::none());
  for (const char* s : kSections) {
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

// An output path the command can write: a path, not the input (it would become synthetic), not a
// directory, something that takes writes (a file that is not read-only, in a directory that exists
// and takes new files; or a device, FIFO or descriptor open to writing).  Checked before anything
// is printed, since the others would fail only after training.
void check_output(py::handle path, py::handle in_file, const char* what) {
  py::object os = uses().os;
  py::object os_path = os.attr("path");
  const std::string shown = std::string(what) + " " + text(py::repr(py::str(path)));
  check_not_empty(path, what);
  if (core::truth(os_path.attr("exists")(path)) && core::truth(os_path.attr("exists")(in_file)) &&
      core::truth(os_path.attr("samefile")(path, in_file))) {
    core::raise_value_error(shown + " is the input file");
  }
  if (core::truth(os_path.attr("isdir")(path))) core::raise_value_error(shown + " is a directory");
  Target t = target_of(path);
  py::object writable = os.attr("W_OK");
  if ((t.in_place && !t.exists) || (t.exists && !core::truth(os.attr("access")(t.path, writable)))) {
    core::raise_value_error(shown + " cannot be written");
  }
  if (t.in_place) return;
  py::object dir = os_path.attr("dirname")(os_path.attr("abspath")(t.path));
  if (!core::truth(os_path.attr("isdir")(dir))) core::raise_value_error(shown + " is in a directory that does not exist");
  if (!core::truth(os.attr("access")(dir, writable))) {
    core::raise_value_error(shown + " is in a directory that cannot be written");
  }
}

// The CSV on standard output.  Written below the text layer, whose write() drops the count of a
// short write: the bytes go to the descriptor in a loop that checks each count, so that a full
// disk or a reader that closed the pipe is an error of the run.  A stream without a descriptor
// (one a caller put in place of sys.stdout) is written and flushed as it is.
void write_stdout(const std::string& csv) {
  py::object out = uses().sys.attr("stdout");
  out.attr("flush")();
  int fd = -1;
  try {
    fd = out.attr("fileno")().cast<int>();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_AttributeError) && !e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError)) throw;
  }
  if (fd < 0) {
    core::print_to(out, csv);
    out.attr("flush")();
    return;
  }
  py::object encoding = py::getattr(out, "encoding", py::none());
  py::object errors = py::getattr(out, "errors", py::none());
  py::bytes data = py::str(csv + "\n").attr("encode")(encoding.is_none() ? py::str("utf-8") : encoding,
                                                       errors.is_none() ? py::str("strict") : errors);
  char* bytes = nullptr;
  ssize_t size = 0;
  PyBytes_AsStringAndSize(data.ptr(), &bytes, &size);
  ssize_t done = 0;
  while (done < size) {
    ssize_t n;
    int error = 0;
    {
      py::gil_scoped_release free;
      n = ::write(fd, bytes + done, static_cast<size_t>(size - done));
      if (n < 0) error = errno;
    }
    if (n < 0 && error == EINTR) {
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
      continue;
    }
    if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
      struct pollfd p = {fd, POLLOUT, 0};
      py::gil_scoped_release free;
      ::poll(&p, 1, -1);
      continue;
    }
    if (n < 0) {
      errno = error;
      PyErr_SetFromErrno(PyExc_OSError);
      throw py::error_already_set();
    }
    if (n == 0) {
      core::raise(PyExc_OSError, core::format("standard output took %zd of %zd bytes", done, size));
    }
    done += n;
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
  py::object df = read_input(args.attr("in_file"));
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
    write_stdout(text(synthetic.attr("to_csv")(py::arg("index") = false)));
    return;
  }
  write_output(out_file, [&](py::handle to) { synthetic.attr("to_csv")(to, py::arg("index") = false); });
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
