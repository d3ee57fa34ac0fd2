"""The synthesize command: the console script on real data in a subprocess, its parameters, the
banner and echo, the generated configuration, and the refusals that keep the input and an
existing output safe."""
import argparse
import gzip
import io
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import warnings

import numpy as np
import pandas as pd
import pytest
import yaml

import orvane
from orvane import api, bastow
from orvane.privacy.masking import MaskingFactory

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "build", "bin", "synthesize")
PENGUINS = os.path.join(ROOT, "tests", "data", "penguins.csv")
ESC = "\x1b"
SHORT_TITLE = f"\norvane's {bastow.C3}SDK{bastow.RE}\n{bastow.C1}" + "\u2580" * 12 + bastow.RE
VERSION = f"Version: {bastow.C3}{orvane.__version__}{bastow.RE}\n"


# Six levels of ten aliases under an entry key that no constructor takes: 418 bytes that stand
# for a million texts.
LAUGHS = "".join(['a0: &a0 "xxxxxxxx"\n'] + [f"a{i}: &a{i} [" + ", ".join([f"*a{i - 1}"] * 10) + "]\n"
                                              for i in range(1, 7)]) + "meta: {float: [{name: Island, x: *a6}]}\n"


def run(*args, cwd):
    env = dict(os.environ, OMP_NUM_THREADS=os.environ.get("OMP_NUM_THREADS", "2"))
    return subprocess.run([SCRIPT, *args], cwd=cwd, env=env, capture_output=True, text=True, timeout=600)


@pytest.fixture
def penguins(tmp_path):
    path = tmp_path / "penguins.csv"
    path.write_bytes(open(PENGUINS, "rb").read())
    return path


# --- the console script on penguins ---------------------------------------------------------------


def test_without_output_stdout_holds_only_the_csv(penguins):
    done = run("penguins.csv", "-s", "50", cwd=penguins.parent)
    assert done.returncode == 0, done.stderr
    original = pd.read_csv(penguins)
    assert done.stdout.endswith("\n\n")
    synthetic = pd.read_csv(io.StringIO(done.stdout))
    assert list(synthetic.columns) == list(original.columns) and len(synthetic) == len(original)
    assert ESC not in done.stdout and "Training" not in done.stdout
    # The banner, the echo and the training bar went to the log stream.
    assert done.stderr.startswith(SHORT_TITLE + "\n" + VERSION)
    assert "learn:\t{'num_steps': 50}" in done.stderr and "Synthesizing: 100%" in done.stderr


def test_output_file_is_replaced_with_the_notice_and_messages_on_stdout(penguins):
    out = penguins.parent / "out.txt"
    out.write_text("old\n")
    done = run("penguins.csv", "-s", "50", "-n", "20", "-o", "out.txt", cwd=penguins.parent)
    assert done.returncode == 0, done.stderr
    assert "Output file out.txt already exists so it will be overwritten...\n\n" in done.stdout
    assert done.stdout.endswith("Synthetic data saved to out.txt.\n")
    written = pd.read_csv(out)
    assert len(written) == 20 and list(written.columns) == list(pd.read_csv(penguins).columns)
    assert sorted(os.listdir(penguins.parent)) == ["out.txt", "penguins.csv"]  # no temporary left


def test_generated_configuration_runs_with_overrides(penguins):
    done = run("penguins.csv", "-g", "gen.yaml", cwd=penguins.parent)
    assert done.returncode == 0 and done.stdout == "YAML configuration written to gen.yaml\n"
    done = run("penguins.csv", "-c", "gen.yaml", "-n", "10", "-s", "5", cwd=penguins.parent)
    assert done.returncode == 0, done.stderr
    assert len(pd.read_csv(io.StringIO(done.stdout))) == 10


@pytest.mark.parametrize(
    "args, files, status, message",
    [
        (["missing.txt"], {}, 1, "No such file or directory: 'missing.txt'"),
        (["penguins.csv", "-c", "bad.yaml"], {"bad.yaml": "learn:\n  num_steps: [1\n"}, 1,
         "invalid YAML at line 3, column 1"),
        (["penguins.csv", "-c", "c.yaml", "-s", "1"], {"c.yaml": "meta:\n  float:\n  - name: Wings\n"}, 1,
         "Column 'Wings' named in section 'meta' is not a column of the input."),
        (["penguins.csv", "-n", "0"], {}, 2, "argument -n: must be at least 1, given 0"),
        (["penguins.csv", "-s", "-3"], {}, 2, "argument -s: must be at least 1, given -3"),
        (["penguins.csv", "-o", "penguins.csv"], {}, 1, "output file 'penguins.csv' is the input file"),
        (["penguins.csv", "-g", "./penguins.csv"], {}, 1, "configuration file './penguins.csv' is the input file"),
        (["penguins.csv", "-o", "sub"], {"sub/": None}, 1, "output file 'sub' is a directory"),
        (["penguins.csv", "-o", "none/x.txt"], {}, 1, "in a directory that does not exist"),
        (["penguins.csv", "-c", "empty.yaml"], {"empty.yaml": ""}, 1, "configuration: expected a mapping, got None"),
        # Refused before the banner and the echo, which -o sends to stdout.
        (["penguins.csv", "-c", "bomb.yaml", "-o", "out.txt"], {"bomb.yaml": LAUGHS}, 1,
         "configuration: expected at most 1000000 values once its aliases are expanded"),
        (["penguins.csv", "-c", "k.yaml", "-o", "out.txt"], {"k.yaml": "meta:\n  float:\n  - name: Island\n    by: 1\n"},
         1, "meta.float[0]: expected only the keys name, children, categories, nan_freq, num_rows, unit_meta, got 'by'"),
        (["penguins.csv", "-c", "n.yaml", "-o", "out.txt"], {"n.yaml": "learn:\n  network: nonsense\n"}, 1,
         "learn.network: expected one of resnet, got 'nonsense'"),
        (["penguins.csv", "-c", "t.yaml", "-o", "out.txt"], {"t.yaml": "synthesise:\n  num_rows: 7\n"}, 1,
         "synthesise: expected a key among annotations, learn, masking, meta, model, out_file, rules, synthesize, "
         "got 'synthesise'"),
        (["penguins.csv", "-c", "r.yaml", "-o", "out.txt"], {"r.yaml": "synthesize:\n  num_row: 7\n"}, 1,
         "synthesize.num_row: expected a key among num_rows, produce_nans, rebalance, got 'num_row'"),
        (["penguins.csv", "-c", "l.yaml", "-o", "out.txt"], {"l.yaml": "learn:\n  num_layers: 1000000\n"}, 1,
         "learn.num_layers: expected at most 4096 dense layers in each network"),
    ],
    ids=["missing-input", "bad-yaml", "unknown-column", "zero-rows", "negative-steps", "output-is-input",
         "generate-is-input", "output-directory", "missing-directory", "empty-config", "alias-bomb",
         "unknown-entry-key", "unknown-network", "unknown-section", "unknown-synthesis-key", "too-many-layers"],
)
def test_bad_runs_fail_clearly_and_leave_the_input(penguins, args, files, status, message):
    for name, content in files.items():
        if content is None:
            (penguins.parent / name).mkdir()
        else:
            (penguins.parent / name).write_text(content)
    before = sorted(os.listdir(penguins.parent))
    done = run(*args, cwd=penguins.parent)
    assert done.returncode == status
    assert done.stdout == ""
    last = done.stderr.rstrip("\n").split("\n")[-1]
    assert last.startswith("synthesize: error: ") and message in last
    assert penguins.read_bytes() == open(PENGUINS, "rb").read()
    assert sorted(os.listdir(penguins.parent)) == before


# --- the command in the process, around a stand-in pipeline ---------------------------------------


@pytest.fixture
def command(monkeypatch, penguins):
    """Runs the command in this process with a pipeline that returns the input's first rows."""
    calls = []

    def pipeline(df, params, verbosity):
        calls.append((params, verbosity))
        print("a line of the pipeline")
        return df.head(params["synthesize"]["num_rows"] or len(df))

    monkeypatch.setattr(api, "synthesize", pipeline)
    monkeypatch.chdir(penguins.parent)
    monkeypatch.setattr(os, "get_terminal_size", lambda fd: (_ for _ in ()).throw(OSError("no terminal")))

    def call(*args):
        monkeypatch.setattr(sys, "argv", ["synthesize", *args])
        bastow.synthesize()
        return calls

    return call


def test_pipeline_output_goes_to_the_log_stream(command, capsys):
    calls = command("penguins.csv", "-n", "3")
    out, err = capsys.readouterr()
    assert pd.read_csv(io.StringIO(out)).shape == (3, 7)
    assert "a line of the pipeline" in err and "a line of the pipeline" not in out
    assert calls[0][1] == 1 and calls[0][0]["synthesize"] == {"rebalance": [], "num_rows": 3}


def test_failed_write_keeps_the_existing_output(command, monkeypatch, capsys):
    out = "out.txt"
    with open(out, "w") as f:
        f.write("kept\n")

    def broken(self, path=None, **kwargs):
        with open(path, "w") as f:
            f.write("Species,Isl")
        raise OSError("disk full")

    monkeypatch.setattr(pd.DataFrame, "to_csv", broken)
    with pytest.raises(SystemExit) as stop:
        command("penguins.csv", "-o", out)
    assert stop.value.code == 1
    assert open(out).read() == "kept\n"
    assert sorted(os.listdir(".")) == ["out.txt", "penguins.csv"]
    assert capsys.readouterr().err.endswith("synthesize: error: disk full\n")


def test_configured_output_sends_messages_to_stdout(command, capsys, tmp_path):
    (tmp_path / "c.yaml").write_text("out_file: from_config.txt\nsynthesize:\n  num_rows: 4\n")
    command("penguins.csv", "-c", "c.yaml")
    out, err = capsys.readouterr()
    assert err == "" and out.endswith("Synthetic data saved to from_config.txt.\n")
    assert len(pd.read_csv(tmp_path / "from_config.txt")) == 4


REPEATED = "contains duplicate columns: its header names 'x' more than once. Ensure each column has a unique name."


@pytest.mark.parametrize(
    "suffix, header, args, refused",
    [
        ("", "x,x,k", [], True),
        ("", "k,x,y,x", [], True),
        ("", '"x","x",k', [], True),                 # quoted names are the same names
        (".gz", "x,x,k", [], True),                  # read as pandas reads it, decompressed
        ("", "x,x,k", ["-g", "g.yaml"], True),       # refused before a configuration names 'x.1'
        ("", "x,x.1,k", [], False),                  # a header that names 'x.1' itself
        ("", "x,x.1,x.1.1", [], False),
    ],
    ids=["repeat", "repeat-apart", "quoted", "compressed", "generate", "dotted-name", "dotted-names"],
)
def test_a_repeated_header_name_is_refused_naming_it(command, capsys, suffix, header, args, refused):
    name = f"written.csv{suffix}"  # a frame of the test's own, not one of tests/data
    body = (header + "\n" + "\n".join(f"{i},{i + 1},{'ab'[i % 2]}" for i in range(20)) + "\n").encode()
    with open(name, "wb") as f:
        f.write(gzip.compress(body) if name.endswith(".gz") else body)
    if not refused:
        command(name, "-n", "3")
        out = capsys.readouterr().out
        assert out.splitlines()[0] == header
        return
    with pytest.raises(SystemExit) as stop:
        command(name, *args)
    assert stop.value.code == 1
    assert capsys.readouterr().err.endswith(f"synthesize: error: Input file '{name}' {REPEATED}\n")
    assert not os.path.exists("g.yaml")


# --- reading the input: codes stay texts -------------------------------------------------------

@pytest.fixture
def read_frames(monkeypatch, tmp_path):
    """Runs the command on a CSV of the test's own with a pipeline that records the frame it gets."""
    frames = []

    def pipeline(df, params, verbosity):
        frames.append(df.copy())
        return df

    monkeypatch.setattr(api, "synthesize", pipeline)
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(os, "get_terminal_size", lambda fd: (_ for _ in ()).throw(OSError("no terminal")))

    def call(name, body):
        with open(name, "wb") as f:
            f.write(gzip.compress(body.encode()) if name.endswith(".gz") else body.encode())
        monkeypatch.setattr(sys, "argv", ["synthesize", name, "-o", "out.txt"])
        bastow.synthesize()
        return frames[-1], open("out.txt").read()

    return call


# (cells of column c, whether they are codes: texts a number would lose)
CELLS = [
    (["007", "010", "042"], True),
    (["02134", "10001", ""], True),             # one zip code with a zero in front, a gap
    (["+4930123", "+4930124", "+1"], True),
    (["-01", "2", "3"], True),
    (['"007"', "1", "2"], True),                # quoted
    ([" 07", "8", "9"], True),                  # blanks are no part of the number
    (["00.5", "1.5", "2"], True),
    (["7", "10", "42"], False),
    (["0", "0.5", "-0.25"], False),             # one zero before the point
    (["1.50", "2.00", "3.25"], False),          # fixed decimals are an amount's writing
    (["1e5", "0e0", "-3E-2"], False),
    (["7", "", "9"], False),                    # integers with a gap read as floats
]


@pytest.mark.parametrize("suffix", ["", ".gz"], ids=["plain", "compressed"])
@pytest.mark.parametrize("cells, code", CELLS, ids=[",".join(c) for c, _ in CELLS])
def test_columns_of_codes_keep_their_texts(read_frames, cells, code, suffix):
    body = "c,k,t\n" + "".join(f"{c},{i},{'ab'[i % 2]}\n" for i, c in enumerate(cells))
    df, out = read_frames("in.txt" + suffix, body)
    assert df.k.dtype == "int64" and df.t.dtype == object
    if code:
        assert df.c.dtype == object
        assert out == body.replace('"', "")
    else:
        assert df.c.dtype.kind in "if"
        pd.testing.assert_frame_equal(df, pd.read_csv(io.StringIO(body)))


def test_a_run_writes_codes_as_the_file_has_them(tmp_path):
    codes = ["007", "010", "042"]
    (tmp_path / "codes.txt").write_text("code,x\n" + "".join(f"{codes[i % 3]},{i * 0.5}\n" for i in range(60)))
    done = run("codes.txt", "-s", "5", "-n", "40", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    written = [line.split(",")[0] for line in done.stdout.splitlines()[1:] if line]
    assert len(written) == 40 and set(written) <= set(codes)


def test_a_pipe_is_read_as_a_file_is(tmp_path):
    """Codes keep their texts and a repeated header name is refused, as in a file."""
    def piped(body):
        done = stand_in("/dev/stdin", cwd=tmp_path, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE, text=True)
        return (done,) + done.communicate(body, timeout=300)

    body = "zip,n\n02134,1\n10001,2\n00501,3\n"
    done, out, err = piped(body)
    assert done.returncode == 0, err
    assert out == body + "\n" and os.listdir(tmp_path) == []
    done, out, err = piped("x,x,k\n1,2,a\n")
    assert done.returncode == 1 and err.endswith(f"synthesize: error: Input file '/dev/stdin' {REPEATED}\n")


# --- parameters ---------------------------------------------------------------------------------


def args(**given):
    fields = dict(in_file="x.txt", generate=None, config=None, n=None, s=None, out_file=None)
    fields.update(given)
    return argparse.Namespace(**fields)


@pytest.mark.parametrize(
    "given, config, expected",
    [
        ({}, {}, {"out_file": None, "learn": {"num_steps": None}, "synthesize": {"rebalance": [], "num_rows": None}}),
        ({"s": 7, "n": 3, "out_file": "o.txt"}, {},
         {"out_file": "o.txt", "learn": {"num_steps": 7}, "synthesize": {"rebalance": [], "num_rows": 3}}),
        ({}, {"out_file": "c.txt", "learn": {"num_steps": 9, "latent_size": 8},
              "synthesize": {"num_rows": 5, "rebalance": ["a"]}, "extra": 1},
         {"out_file": "c.txt", "learn": {"num_steps": 9, "latent_size": 8},
          "synthesize": {"num_rows": 5, "rebalance": ["a"]}}),
        ({"s": 2, "n": 4, "out_file": "cli.txt"}, {"out_file": "c.txt", "learn": {"num_steps": 9},
                                                   "synthesize": {"num_rows": 5}},
         {"out_file": "cli.txt", "learn": {"num_steps": 2}, "synthesize": {"num_rows": 4, "rebalance": []}}),
        ({}, {"meta": {"float": [{"name": "a"}]}},
         {"out_file": None, "meta": {"float": [{"name": "a"}]}, "learn": {"num_steps": None},
          "synthesize": {"rebalance": [], "num_rows": None}}),
    ],
    ids=["nothing", "command-line", "configuration", "command-line-wins", "section-passes"],
)
def test_get_params(given, config, expected):
    params = bastow.get_params(args(**given), config)
    assert list(params) == ["out_file", "annotations", "meta", "model", "masking", "rules", "learn", "synthesize"]
    full = {"annotations": {}, "meta": {}, "model": {}, "masking": {}, "rules": {}, **expected}
    assert params == full


@pytest.mark.parametrize("config, message", [
    (None, "configuration: expected a mapping, got None"),
    ({"synthesize": None}, "synthesize: expected a mapping, got None"),
], ids=["empty-file", "null-section"])
def test_get_params_refuses_what_is_no_configuration(config, message):
    with pytest.raises(api.ConfigurationError, match=re.escape(message)):
        bastow.get_params(args(), config)


@pytest.mark.parametrize("argv", [["x.txt", "-s", "0"], ["x.txt", "-n", "-1"], ["x.txt", "-n", "two"]])
def test_parser_refuses_counts_below_one(monkeypatch, capsys, argv):
    monkeypatch.setattr(sys, "argv", ["synthesize", *argv])
    with pytest.raises(SystemExit) as stop:
        bastow.parse_args()
    assert stop.value.code == 2 and "usage: synthesize" in capsys.readouterr().err


def test_parser_fields(monkeypatch):
    monkeypatch.setattr(sys, "argv", ["synthesize", "in.txt", "-c", "c.yaml", "-n", "5", "-s", "6", "-o", "o.txt"])
    assert vars(bastow.parse_args()) == {"in_file": "in.txt", "generate": None, "config": "c.yaml", "n": 5,
                                         "s": 6, "out_file": "o.txt"}


# --- banner and echo ------------------------------------------------------------------------------


@pytest.mark.parametrize("columns, large", [(75, True), (74, False), (None, False)],
                         ids=["75-columns", "74-columns", "no-terminal"])
def test_banner_by_terminal_width(monkeypatch, columns, large):
    def size(fd):
        assert fd == 1
        if columns is None:
            raise OSError("not a terminal")
        return os.terminal_size((columns, 24))

    monkeypatch.setattr(os, "get_terminal_size", size)
    log = io.StringIO()
    bastow.print_banner(logfile=log)
    title = bastow._ASCII_BANNER if large else SHORT_TITLE
    assert log.getvalue() == title + "\n" + VERSION


def test_banner_is_the_installation_checks():
    from pruvet import pruvet as check
    assert bastow._ASCII_BANNER == check._ASCII_BANNER and bastow._MIN_TERMINAL_WIDTH == 75
    assert bastow.C1 == ESC + "[38;5;47m" and bastow.RE == ESC + "[39m"


@pytest.mark.parametrize("params, lines", [
    ({"a": 1, "b": 0, "c": "x"}, ["a:\t1", "c:\tx"]),
    ({"n": None, "f": False, "t": "", "l": [], "m": {}}, []),
    ({"z": [1], "y": {"k": None}, "x": True}, ["z:\t[1]", "y:\t{'k': None}", "x:\tTrue"]),
], ids=["example", "nothing-true", "order-kept"])
def test_print_params(params, lines):
    log = io.StringIO()
    bastow.print_params(params=params, logfile=log)
    assert log.getvalue() == "Synthesizing with following supplied parameters:\n" + "\n".join(lines) + "\n\n\n"


# --- the generated configuration ------------------------------------------------------------------


def test_generated_file_layout(tmp_path, shared_frame, capsys):
    df = shared_frame("penguins.csv")
    path = tmp_path / "g.yaml"
    bastow.generate_config_and_save(df, str(path))
    assert capsys.readouterr().out == f"YAML configuration written to {path}\n"
    text = path.read_text()
    top = [line[:-1] for line in text.splitlines() if re.match(r"^\w.*:", line)]
    assert [t.split(":")[0] for t in top] == ["annotations", "learn", "masking", "meta", "model", "rules",
                                               "synthesize"]
    assert "learn:\n  batch_size: 256\n  latent_size: 32\n  num_steps: null\n" in text
    assert "synthesize:\n  num_rows: 344\n  produce_nans: true\n  rebalance: []\n" in text
    assert "annotations: {}\n" in text and "rules: {}\n" in text and "out_file" not in text


def test_generated_values_are_plain():
    config = bastow.generate_config(pd.DataFrame({"x": np.arange(30, dtype=np.int32) % 3, "y": np.linspace(0, 1, 30)}))
    yaml.safe_load(yaml.safe_dump(config))

    def walk(v):
        if isinstance(v, dict):
            for k, x in v.items():
                walk(k)
                walk(x)
        elif isinstance(v, list):
            for x in v:
                walk(x)
        else:
            assert v is None or type(v) in (bool, int, float, str), (type(v), v)

    walk(config)


@pytest.mark.parametrize("name", ["cars.csv", "diamonds.csv", "penguins.csv", "seattle-weather.csv", "stocks.csv",
                                  "taxis.csv", "titanic.csv"])
def test_every_generated_configuration_reads_back_and_runs(tmp_path, shared_frame, name, capsys):
    df = shared_frame(name)
    before = df.copy()
    path = tmp_path / "g.yaml"
    bastow.generate_config_and_save(df, str(path))
    config = bastow.read_and_validate_config(str(path))
    params = bastow.get_params(args(n=10, s=1), config)
    assert params["learn"]["num_steps"] == 1 and params["synthesize"]["num_rows"] == 10
    out = api.synthesize(df, params, verbosity=0)
    assert list(out.columns) == list(df.columns) and list(out.index) == list(range(10))
    pd.testing.assert_frame_equal(df, before)


def wage_survey(rows=120):
    rng = np.random.default_rng(3)
    return pd.DataFrame({
        "wage": rng.normal(3000.0, 500.0, rows).round(2),
        "age": rng.integers(18, 70, rows),
        "job": rng.choice(["clerk", "nurse", "smith"], rows),
        "hired": pd.date_range("2020-01-01", periods=rows).strftime("%Y-%m-%d"),
    })


@pytest.mark.parametrize("masking, column, kind, masked", [
    ({"rounding": [{"name": "wage", "bins": 3}]}, "wage", "Float", lambda v: v.str.startswith("(").all()),
    ({"redaction": [{"name": "age"}]}, "age", "Integer", lambda v: v.str.startswith("*").all()),
    ({"brevin": [{"name": "hired"}]}, "hired", "DateTime", lambda v: set(v) <= {2020}),
    ({"nan": [{"name": "wage"}]}, "wage", "Float", lambda v: set(v.fillna("")) == {""}),
    ({"mivven": [{"name": "hired"}]}, "hired", None, lambda v: pd.to_datetime(v).notna().all()),
    ({"typo": [{"name": "job", "typo_rate": 0.5, "seed": 1}]}, "job", None, lambda v: v.notna().all()),
], ids=["rounding", "redaction", "time-extraction", "nan", "date-shift", "typo"])
def test_a_generated_configuration_with_a_mask_added_runs(tmp_path, capsys, masking, column, kind, masked):
    df = wage_survey()
    path = tmp_path / "g.yaml"
    bastow.generate_config_and_save(df, str(path))
    config = yaml.safe_load(path.read_text())
    config["masking"] = masking
    path.write_text(yaml.safe_dump(config))
    params = bastow.get_params(args(n=20, s=1), bastow.read_and_validate_config(str(path)))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        out = api.synthesize(df, params, verbosity=0)
    assert list(out.columns) == list(df.columns) and len(out) == 20 and masked(out[column])
    # the generated type of the masked column describes the input: it is left out, naming the mask
    left_out = [str(w.message) for w in caught if "is masked by" in str(w.message)]
    if kind is None:
        assert left_out == []
    else:
        mask = type(MaskingFactory().create_masks(df, masking).transformers[df.columns.get_loc(column)]).__name__
        assert left_out == [f"Column '{column}' is masked by {mask} before its type is read: the type override "
                            f"{kind} of section 'meta' is the input column's kind, not the masked values', and is "
                            "left out; their kind is read from them."]


# --- where the output goes: devices, links, FIFOs, descriptors, read-only and full files ---------

# The command in a fresh interpreter around a stand-in pipeline that repeats the input's rows,
# so that a run writes a large CSV without training.
STAND_IN = """
import sys
import tempfile
import pandas as pd
sys.path.insert(0, {build!r})
from orvane import api, bastow
def pipeline(df, params, verbosity):
    n = params["synthesize"]["num_rows"] or len(df)
    return pd.concat([df] * (n // len(df) + 1), ignore_index=True).head(n)
api.synthesize = pipeline
sys.argv = ["synthesize", *sys.argv[1:]]
bastow.synthesize()
""".format(build=os.path.join(ROOT, "build", "python"))


def stand_in(*args, cwd, **kwargs):
    return subprocess.Popen([sys.executable, "-c", STAND_IN, *args], cwd=cwd, **kwargs)


def null_device_copy(path):
    try:
        os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
    except (PermissionError, OSError) as e:
        pytest.skip(f"this machine cannot make a device node: {e}")


def fifo_with_reader(path):
    os.mkfifo(path)
    return os.open(path, os.O_RDONLY | os.O_NONBLOCK)  # a reader, so that the writer's open returns


def read_all(fd):
    chunks = []
    while True:
        try:
            chunk = os.read(fd, 1 << 16)
        except BlockingIOError:
            break
        if not chunk:
            break
        chunks.append(chunk)
    os.close(fd)
    return b"".join(chunks).decode()


@pytest.mark.parametrize("option", ["-o", "-g"])
@pytest.mark.parametrize("kind", ["device", "symlink", "dangling-symlink", "fifo", "descriptor"])
def test_outputs_that_are_no_regular_file_are_written_not_replaced(command, penguins, capsys, option, kind):
    """A device or FIFO is written as it is, a link's target is written and the link stays, an
    open descriptor (/dev/fd/N) takes the output."""
    where = penguins.parent
    reader = None
    if kind == "device":
        null_device_copy(where / "null")
        path = "null"
    elif kind in ("symlink", "dangling-symlink"):
        os.symlink("real.txt", where / "link.txt")
        if kind == "symlink":
            (where / "real.txt").write_text("old\n")
            os.chmod(where / "real.txt", 0o640)
        path = "link.txt"
    elif kind == "fifo":
        reader = fifo_with_reader(where / "fifo")
        path = "fifo"
    else:
        reader, writer = os.pipe()
        path = f"/dev/fd/{writer}"
    try:
        command("penguins.csv", "-n", "3", option, path)
    finally:
        if kind == "descriptor":
            os.close(writer)
    capsys.readouterr()
    expected_start = "Species," if option == "-o" else "annotations: {}"
    if kind == "device":
        st = os.lstat(where / "null")
        assert stat.S_ISCHR(st.st_mode) and st.st_rdev == os.makedev(1, 3)
    elif kind in ("symlink", "dangling-symlink"):
        assert os.readlink(where / "link.txt") == "real.txt"
        assert (where / "real.txt").read_text().startswith(expected_start)
        if kind == "symlink":
            assert stat.S_IMODE(os.stat(where / "real.txt").st_mode) == 0o640
    else:
        if kind == "fifo":
            assert stat.S_ISFIFO(os.lstat(where / "fifo").st_mode)
        assert read_all(reader).startswith(expected_start)
    assert not [name for name in os.listdir(where) if name.endswith(".tmp")]


@pytest.mark.parametrize("args, shown", [
    (["-o", ""], "output file '' is an empty path"),
    (["-g", ""], "configuration file '' is an empty path"),
    (["-c", "c.yaml"], "output file '' is an empty path"),
    (["-o", "/dev/fd/987"], "output file '/dev/fd/987' cannot be written"),
], ids=["output", "generate", "configured", "closed-descriptor"])
def test_paths_that_name_nothing_writable_are_refused_first(command, penguins, capsys, args, shown):
    (penguins.parent / "c.yaml").write_text("out_file: ''\n")
    before = sorted(os.listdir(penguins.parent))
    with pytest.raises(SystemExit) as stop:
        command("penguins.csv", *args)
    out, err = capsys.readouterr()
    assert stop.value.code == 1 and out == "" and err == f"synthesize: error: {shown}\n"
    assert sorted(os.listdir(penguins.parent)) == before


def test_generated_configuration_errors_name_the_callers_path(tmp_path, monkeypatch, small_frame):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(FileNotFoundError) as error:
        bastow.generate_config_and_save(small_frame, os.path.join("nodir", "x.yaml"))
    assert str(error.value) == "[Errno 2] No such file or directory: 'nodir/x.yaml'"
    with pytest.raises(ValueError, match="^out_file '' is an empty path$"):
        bastow.generate_config_and_save(small_frame, "")
    assert os.listdir(tmp_path) == []


def drop_privileges():
    os.setgroups([])
    os.setgid(65534)
    os.setuid(65534)


@pytest.mark.parametrize("option, what", [("-o", "output file"), ("-g", "configuration file")])
def test_a_read_only_output_is_refused_before_the_banner(option, what):
    """Mode bits bind an unprivileged user only: as root the command runs as 'nobody'."""
    privileged = os.geteuid() == 0
    if privileged:
        try:
            import pwd
            pwd.getpwnam("nobody")
        except KeyError:
            pytest.skip("no unprivileged user 'nobody' to run as")
    where = tempfile.mkdtemp(prefix="orvane-ro-")
    try:
        os.chmod(where, 0o777)
        with open(PENGUINS, "rb") as src, open(os.path.join(where, "penguins.csv"), "wb") as dst:
            dst.write(src.read())
        target = os.path.join(where, "ro.txt")
        with open(target, "w") as f:
            f.write("kept\n")
        os.chmod(target, 0o444)
        done = stand_in("penguins.csv", option, "ro.txt", cwd=where, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                        text=True, preexec_fn=drop_privileges if privileged else None)
        out, err = done.communicate(timeout=300)
        assert done.returncode == 1 and out == ""
        assert err == f"synthesize: error: {what} 'ro.txt' cannot be written\n"
        assert open(target).read() == "kept\n"
    finally:
        shutil.rmtree(where)


@pytest.fixture
def small_filesystem(tmp_path):
    """A tmpfs of 64 KiB, where this machine lets a test mount one."""
    where = tmp_path / "small"
    where.mkdir()
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(where)], capture_output=True)
    if done.returncode != 0:
        pytest.skip(f"this machine cannot mount a small tmpfs: {done.stderr.decode().strip()}")
    yield where
    subprocess.run(["umount", str(where)], check=True)


def test_a_full_disk_on_stdout_fails_the_run(penguins, small_filesystem):
    with open(small_filesystem / "out.txt", "w") as out:
        done = stand_in("penguins.csv", "-n", "3000", cwd=penguins.parent, stdout=out, stderr=subprocess.PIPE,
                        text=True)
        _, err = done.communicate(timeout=300)
    assert done.returncode == 1
    assert err.endswith("synthesize: error: [Errno 28] No space left on device\n")


def test_a_reader_that_closes_the_pipe_fails_the_run(penguins):
    done = stand_in("penguins.csv", "-n", "3000", cwd=penguins.parent, stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE)
    assert done.stdout.read(100).startswith(b"Species,")
    done.stdout.close()
    err = done.stderr.read().decode()
    assert done.wait(timeout=300) == 1
    assert err.endswith("synthesize: error: [Errno 32] Broken pipe\n")


def test_stdout_carries_the_whole_csv(penguins):
    done = stand_in("penguins.csv", "-n", "3000", cwd=penguins.parent, stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE, text=True)
    out, err = done.communicate(timeout=300)
    assert done.returncode == 0, err
    assert out.endswith("\n\n") and len(pd.read_csv(io.StringIO(out))) == 3000
