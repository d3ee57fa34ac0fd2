"""The stored model files changed as a crafted or damaged file could be (instructions of the body,
of the record and of a stored transformer, values of the model dictionary), each written with valid
checksums and imported in a child process: every one is refused with the library's own errors, or
imports and synthesizes, and none kills the process, hangs or grows it past the bound."""
import pytest

import model_mutations as mm


def test_changed_model_files_are_refused_or_synthesize(tmp_path):
    listed = mm.cases()
    results = mm.run(listed, str(tmp_path))
    found = mm.failures(listed, results)
    if found:
        pytest.fail(mm.report(listed, found), pytrace=False)


def test_a_death_a_hang_a_raw_error_and_growth_are_each_caught_and_the_next_case_runs(tmp_path):
    unchanged = next(c for c in mm.cases() if c["id"] == "series/unchanged")
    probes = [{"id": f"probe/{kind}", "model": "series", "target": "probe", "probe": kind, "desc": kind}
              for kind in ("signal", "hang", "raise", "grow")]
    listed = [probes[0], unchanged, probes[1], unchanged, probes[2], probes[3], unchanged]
    results = mm.run(listed, str(tmp_path), workers=1, timeout=3.0)
    found = {listed[f["case"]]["id"]: (f["kind"], f["type"].split(" ")[0]) for f in mm.failures(listed, results)}
    assert found == {"probe/signal": ("signal", "SIGSEGV"), "probe/hang": ("hang", "no"),
                     "probe/raise": ("raw", "builtins.KeyError"), "probe/grow": ("memory", "grew")}
    assert [r["ended"] for r, c in zip(results, listed) if c is unchanged] == ["synthesized"] * 3
