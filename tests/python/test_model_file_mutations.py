"""The stored model files changed as a crafted or damaged file could be (instructions of the body,
of the record and of a stored transformer, values of the model dictionary), and every reachable value
of a model of each stored kind replaced by an edge case of its type, each written with valid checksums
and imported in a child process: every one is refused with the library's own errors (by a check of the
import, not by the restore's catch-all), or imports, synthesizes and takes the calls a user makes
after an import (conditional sampling, imputation, the sanitizer, an export imported again) without
an error, and none kills the process, hangs, grows it past the bound or changes the library's
classes."""
import re

import pytest

import model_mutations as mm

# Findings of the seeded cases whose classes are being mended elsewhere: each class, and the cases of
# it.  They are left out of the failures until the mends land (a listed case that passes is none);
# every other finding fails the test.
KNOWN = {}
KNOWN_CASES = {case: cls for cls, listed in KNOWN.items() for case in listed}


@pytest.fixture(scope="module")
def workdir(tmp_path_factory):
    """Where the tabular model of every column kind is built, once for the module."""
    return str(tmp_path_factory.mktemp("semantic"))


def test_changed_model_files_are_refused_or_synthesize(tmp_path):
    listed = mm.cases()
    results = mm.run(listed, str(tmp_path), calls="one")
    found = [f for f in mm.failures(listed, results) if listed[f["case"]]["id"] not in KNOWN_CASES]
    if found:
        pytest.fail(mm.report(listed, found), pytrace=False)


def test_edge_cases_of_every_stored_value_are_refused_or_synthesize_100_rows(workdir):
    listed = mm.semantic_cases(workdir)
    results = mm.run(listed, workdir, timeout=30.0, calls="one")
    found = [f for f in mm.failures(listed, results) if listed[f["case"]]["id"] not in KNOWN_CASES]
    if found:
        pytest.fail(mm.report(listed, found, mm.SEMANTIC_SEED), pytrace=False)


@pytest.mark.parametrize("model, path", [
    # the formatted text's pattern, the sequence's length, the person's locales and the dates' parts
    ("tabular", r"df_model_shallow/children/code/meta/pattern"),
    ("tabular", r"type_overrides/0/length"),
    ("tabular", r"df_model_shallow/children/person/meta/locales"),
    ("tabular", r"df_model_deep/children/k/n_quantiles"),
    # the objects a transformer's "pickle" entry restores, and their state
    ("tabular", r"df_transformer/pickle/<restored>/_transformers/\d+/_transformers/\d+"),
    ("events", r"df_transformer_\w+/pickle/<restored>/_transformers/\d+/_transformers/0/orig_dtype"),
    # an event model's clusters: each code's members
    ("events", r"clusters/dropoff_zone/catmap/\d+/\d+"),
    ("series", r"engine/weights/\d+"),
], ids=["pattern", "length", "locales", "quantiles", "transformers", "dtype", "clusters", "weights"])
def test_the_walk_reaches_the_values_of_restored_objects(workdir, model, path):
    files = mm.semantic_files(workdir)
    names = ["/".join(n) for _, n, _, _ in mm.walk(mm.base(model, files[model]).model)]
    assert any(re.fullmatch(path, n) for n in names)


def test_a_death_a_hang_a_raw_error_growth_a_changed_class_a_catch_all_refusal_and_an_error_after_import_are_each_caught_and_the_next_case_runs(tmp_path):
    unchanged = next(c for c in mm.cases() if c["id"] == "series/unchanged")
    kinds = ("signal", "hang", "raise", "grow", "change", "value-error", "refuse", "catch-all", "unfitted")
    probes = {kind: {"id": f"probe/{kind}", "model": "series", "target": "probe", "probe": kind, "desc": kind}
              for kind in kinds}
    listed = [probes["signal"], unchanged, probes["hang"], unchanged, probes["raise"], probes["grow"], unchanged,
              probes["change"], unchanged, probes["value-error"], probes["catch-all"], probes["unfitted"],
              probes["refuse"]]
    results = mm.run(listed, str(tmp_path), workers=1, timeout=3.0)
    found = {listed[f["case"]]["id"]: (f["kind"], f["phase"], f["type"].split(" ")[0])
             for f in mm.failures(listed, results)}
    assert found == {"probe/signal": ("signal", "import", "SIGSEGV"), "probe/hang": ("hang", "import", "no"),
                     "probe/raise": ("raw", "import", "builtins.KeyError"),
                     "probe/grow": ("memory", "import", "grew"), "probe/change": ("changed", "import", "changed"),
                     "probe/value-error": ("raw", "import", "builtins.ValueError"),
                     # the restore's error made a refusal by the import's catch-all
                     "probe/catch-all": ("catch-all", "import", "orvane.common.synthesizer._MistypedEntry"),
                     # the library's own error, at a call after the import: the export
                     "probe/unfitted": ("after import", "export", "orvane.model.exceptions.ModelNotFittedError")}
    # the unchanged file goes through every call after its import
    assert [(r["ended"], r["phase"]) for r, c in zip(results, listed) if c is unchanged] == [("synthesized", "export")] * 4
    assert (results[-1]["ended"], results[-1]["phase"]) == ("refused", "import")


def test_the_calls_after_an_import_are_those_a_user_makes_on_each_kind(workdir):
    files = mm.semantic_files(workdir)
    classes = mm.model_classes()
    synth = classes["tabular"].import_model(files["tabular"])
    df = mm.synthesize_few("tabular", synth, 20)
    assert [phase for phase, _ in mm.calls_after_import("tabular", synth, df, classes, 20)] == \
        ["conditional", "impute", "sanitize", "export"]
    # the shares are of a category column of the model, in Python's values
    assert mm.category_shares(synth) == {"flag": [(False, 0.5), (True, 0.5)]}
    # every column of the imputed frame has missing cells, and each row some left
    missing = mm.with_missing_cells(df).isna()
    assert missing.any().all() and not missing.all(axis=1).any()
    series = classes["series"].import_model(files["series"])
    assert [phase for phase, _ in mm.calls_after_import("series", series, None, classes, None)] == ["export"]
