"""Every native path that reads a column's cells, run over a column of every dtype a user may hand
in (dtype_table.DTYPE_CASES): no path may be killed, and each either works or refuses with an
error of the library's own (one of its classes, or a ValueError/TypeError/KeyError it raised,
not one that pandas or NumPy raised inside it).

Each case runs in a process of its own, so that a crash fails that case and names the path it
was on; the cases run side by side, and each learns once, briefly, for all its paths.  What the
synthetic column keeps of the training column (dtype, categories, missing share) is asserted by
the dtype tests, not here."""
import json
import os
import subprocess
import sys
import traceback
import warnings
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pandas as pd
import pytest

from dtype_table import DTYPE_CASES, dtype_frame

HERE = os.path.dirname(os.path.abspath(__file__))
# Frames in which a raw error of a dependency would be raised.
DEPENDENCIES = tuple(os.sep + d + os.sep for d in ("pandas", "numpy", "scipy", "torch"))
OWN_BUILTIN_ERRORS = (ValueError, TypeError, KeyError)
STARTED = "path started: "


# --- the paths, run in the case's own process -----------------------------------------------------

def _python_value(v):
    return v.item() if isinstance(v, np.generic) else v


def _paths(df):
    """(name, call) for every path, in order; the later ones use what the earlier made."""
    import torch

    from orvane.complex.conditional import ConditionalSampler
    from orvane.complex.ostrel import DataImputer
    from orvane.complex.tarsk import TarskSynthesizer
    from orvane.metadata.factory import MetaExtractor
    from orvane.metadata.rules.comparator import Equals
    from orvane.metadata.rules.node import Column, Value
    from orvane.model.factory import ModelBuilder, ModelFactory
    from orvane.privacy import masking
    from orvane.privacy.pellow.pellow import LinkageAttack
    from orvane.privacy.sanitizer import Sanitizer
    from orvane.transformer.kelmric import KelmricDifferenceTransformer
    from orvane.transformer.lomber import DataFrameTransformer

    torch.set_num_threads(1)
    torch.manual_seed(0)
    np.random.seed(0)
    made = {}
    present = [_python_value(v) for v in pd.unique(df["c"].dropna())[:2]]
    gaps = df.copy()
    gaps.loc[gaps.index[::7], "x"] = np.nan

    def extract():
        made["meta"] = MetaExtractor.extract(df)

    def learn():
        synth = TarskSynthesizer(made["meta"])
        synth.learn(df, num_iterations=3, verbose=0)
        made["synth"] = synth

    def synthesize():
        made["synthetic"] = made["synth"].synthesize(100)

    def conditional_by_shares():
        marginals = {"c": [(v, 1.0 / len(present)) for v in present]}
        ConditionalSampler(made["synth"]).synthesize(100, explicit_marginals=marginals, max_trials=2)

    def conditional_by_rules():
        rule = Equals(Column("c"), Value(present[0]))
        rule.set_meta(made["synth"].df_meta)
        ConditionalSampler(made["synth"]).synthesize(50, generic_rules=[rule], max_trials=2)

    def impute():
        DataImputer(made["synth"]).impute_nans(gaps.copy())

    def sanitize():
        Sanitizer(made["synth"], df).synthesize(50)

    def attack(keys, sensitive):
        def run():
            other = made.get("synthetic", df)
            LinkageAttack(df, 0.1, 0.1, 5, key_columns=keys, sensitive_columns=sensitive).get_attacks(other)
        return run

    def column_models():
        ModelFactory()(made["meta"]).fit(df).sample(50)

    def column_model_of_c():
        ModelBuilder()(made["meta"]["c"]).fit(df).sample(50)

    def transformers():
        t = DataFrameTransformer.from_meta(ModelFactory()(made["meta"]).fit(df)).fit(df)
        t.inverse_transform(t.transform(df.copy()))

    def differences():
        entities = df.assign(id=np.arange(len(df)) % 40, t=np.arange(len(df)))
        KelmricDifferenceTransformer(entities, "id", "t", ["c"]).df_multi_entry_per_group_diff

    def mask(make):
        def run():
            m = make()
            m.fit(df.copy())
            m.transform(df.copy())
        return run

    masks = {
        "acronym": lambda: masking.AcronymMask("c"),
        "time extraction": lambda: masking.TimeExtractionMask("c"),
        "format preserving": lambda: masking.FormatPreservingMask("c", r"[a-z]{3}\d", seed=1),
        "hashing": lambda: masking.HashingMask("c", "ab" * 16),
        "identity": lambda: masking.IdentityMask("c"),
        "date shift": lambda: masking.DateShiftMask("c"),
        "nan": lambda: masking.NanMask("c"),
        "redaction": lambda: masking.RedactionMask("c"),
        "rounding": lambda: masking.RoundingMask("c", 2),
        "typo": lambda: masking.TypoMask("c", 0.5, seed=1),
        "whitespace": lambda: masking.WhitespaceMask("c", 0.5, seed=1),
    }
    # The conditions name values the column holds: a column without any has none to name.
    conditional = [("conditional by shares", conditional_by_shares),
                   ("conditional by rules", conditional_by_rules)] if present else []
    return ([("extract", extract), ("learn", learn), ("synthesize", synthesize)] + conditional
            + [("imputation", impute), ("sanitizer", sanitize),
               ("linkage attack, column as key", attack(["c"], ["x"])),
               ("linkage attack, column as sensitive", attack(["x"], ["c"])),
               ("column models", column_models), ("column model of the column", column_model_of_c),
               ("transformers", transformers), ("difference transformer", differences)]
            + [(f"mask: {name}", mask(make)) for name, make in masks.items()])


def _outcome(error):
    """None for the library's own refusal, else the text of a raw error."""
    inner = traceback.extract_tb(error.__traceback__)
    raised_in = inner[-1].filename if inner else ""  # pandas' compiled parts name "pandas/_libs/....pyx"
    own_class = type(error).__module__.split(".")[0] == "orvane"
    if own_class or (isinstance(error, OWN_BUILTIN_ERRORS) and not any(d in os.sep + raised_in for d in DEPENDENCIES)):
        return None
    return f"{type(error).__module__}.{type(error).__qualname__} raised in {raised_in}: {str(error)[:300]}"


# What a path needs of the paths before it; the masks and the attack need nothing.
NEEDS = {"learn": "extract", "synthesize": "learn", "conditional by shares": "learn",
         "conditional by rules": "learn", "imputation": "learn", "sanitizer": "learn",
         "column models": "extract", "column model of the column": "extract", "transformers": "extract"}


def run_case(name):
    """Runs every path over the case's frame; prints each path's name before it starts (to stderr)
    and the outcomes as one JSON line (to stdout)."""
    warnings.simplefilter("ignore")
    df = dtype_frame(name)
    outcomes = {}
    for path, call in _paths(df):
        print(STARTED + path, file=sys.stderr, flush=True)
        need = NEEDS.get(path)
        if need is not None and outcomes[need]["result"] != "works":
            outcomes[path] = {"result": f"not run: {need} did not work"}
            continue
        try:
            call()
            outcomes[path] = {"result": "works"}
        except Exception as error:  # noqa: BLE001 - every error is judged below
            raw = _outcome(error)
            outcomes[path] = {"result": "refused", "raw": raw,
                              "error": f"{type(error).__name__}: {str(error)[:200]}"}
    print(json.dumps(outcomes), flush=True)


# --- the table --------------------------------------------------------------------------------

def _run_in_own_process(name):
    env = dict(os.environ, OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
    code = f"import sys; sys.path.insert(0, {HERE!r}); import test_column_dtypes_paths as t; t.run_case({name!r})"
    try:
        return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=300)
    except subprocess.TimeoutExpired as late:
        stderr = late.stderr.decode() if isinstance(late.stderr, bytes) else (late.stderr or "")
        return subprocess.CompletedProcess(late.cmd, "past 300 s", late.stdout or "", stderr)


@pytest.fixture(scope="module")
def case_runs():
    """The finished process of every case, run a few at a time."""
    names = [name for name, _ in DTYPE_CASES]
    with ThreadPoolExecutor(max_workers=min(6, os.cpu_count() or 1)) as pool:
        return dict(zip(names, pool.map(_run_in_own_process, names)))


@pytest.mark.parametrize("name", [name for name, _ in DTYPE_CASES])
def test_no_path_is_killed_and_each_works_or_refuses_clearly(case_runs, name):
    run = case_runs[name]
    started = [line[len(STARTED):] for line in run.stderr.splitlines() if line.startswith(STARTED)]
    assert run.returncode == 0, (
        f"case {name} ended with code {run.returncode} (a signal if negative) on the path "
        f"{started[-1] if started else '?'}:\n{run.stderr[-3000:]}")
    outcomes = json.loads(run.stdout.strip().splitlines()[-1])
    raw = {path: o["raw"] for path, o in outcomes.items() if o.get("raw")}
    assert not raw, f"case {name}: raw errors escaped:\n" + "\n".join(f"{p}: {t}" for p, t in raw.items())
