"""The stored model files changed as a crafted or damaged file could be (instructions of the body,
of the record and of a stored transformer, values of the model dictionary), and every reachable value
of a model of each stored kind replaced by an edge case of its type, each written with valid checksums
and imported in a child process: every one is refused with the library's own errors, or imports and
synthesizes, and none kills the process, hangs, grows it past the bound or changes the library's
classes."""
import re

import pytest

import model_mutations as mm


@pytest.fixture(scope="module")
def workdir(tmp_path_factory):
    """Where the tabular model of every column kind is built, once for the module."""
    return str(tmp_path_factory.mktemp("semantic"))


def test_changed_model_files_are_refused_or_synthesize(tmp_path):
    listed = mm.cases()
    results = mm.run(listed, str(tmp_path))
    found = mm.failures(listed, results)
    if found:
        pytest.fail(mm.report(listed, found), pytrace=False)


def test_edge_cases_of_every_stored_value_are_refused_or_synthesize_100_rows(workdir):
    listed = mm.semantic_cases(workdir)
    results = mm.run(listed, workdir, timeout=30.0)
    found = mm.failures(listed, results)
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


def test_a_death_a_hang_a_raw_error_growth_and_a_changed_class_are_each_caught_and_the_next_case_runs(tmp_path):
    unchanged = next(c for c in mm.cases() if c["id"] == "series/unchanged")
    probes = [{"id": f"probe/{kind}", "model": "series", "target": "probe", "probe": kind, "desc": kind}
              for kind in ("signal", "hang", "raise", "grow", "change", "value-error", "refuse")]
    listed = [probes[0], unchanged, probes[1], unchanged, probes[2], probes[3], unchanged, probes[4], unchanged,
              probes[5], probes[6]]
    results = mm.run(listed, str(tmp_path), workers=1, timeout=3.0)
    found = {listed[f["case"]]["id"]: (f["kind"], f["type"].split(" ")[0]) for f in mm.failures(listed, results)}
    assert found == {"probe/signal": ("signal", "SIGSEGV"), "probe/hang": ("hang", "no"),
                     "probe/raise": ("raw", "builtins.KeyError"), "probe/grow": ("memory", "grew"),
                     "probe/change": ("changed", "changed"), "probe/value-error": ("raw", "builtins.ValueError")}
    assert [r["ended"] for r, c in zip(results, listed) if c is unchanged] == ["synthesized"] * 4
    assert results[-1]["ended"] == "refused"
