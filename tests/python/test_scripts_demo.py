"""scripts/demo.py's reading of its own output: how each column is scored (a date kept as text by
KS), the column-shape and column-pair scores beside both baselines with what each means, full
column names and no internal kind names."""
import importlib.util
import io
import os

import numpy as np
import pandas as pd
import pytest

from conftest import ROOT
from orvane.metadata.factory import MetaExtractor

spec = importlib.util.spec_from_file_location("demo", os.path.join(ROOT, "scripts", "demo.py"))
demo = importlib.util.module_from_spec(spec)
spec.loader.exec_module(demo)


@pytest.mark.parametrize("values, kind", [
    (["2020-01-01", "2020-02-03", None, "2021-12-31"], demo.DATE),    # dates kept as text
    (["Jan 1 2000", "Feb 1 2000", "Mar 1 2000", "Apr 1 2000"], demo.DATE),
    (pd.to_datetime(["2020-01-01", None, "2020-03-01", "2021-12-31"]), demo.DATE),
    ([1.5, 2.0, np.nan, -3.0], demo.NUMBER),
    ([True, False, True, True], demo.CATEGORY),
    (["a", "b", None, "a"], demo.CATEGORY),
    (["12", "7", "30", "1"], demo.CATEGORY),                         # codes, however date-like
], ids=["iso-text", "month-text", "datetime64", "float", "bool", "text", "digit-text"])
def test_each_column_is_scored_by_its_kind(values, kind):
    sr = pd.Series(values)
    assert demo.kind_of(sr, MetaExtractor.extract(pd.DataFrame({"c": sr}))["c"]) == kind


def test_a_date_column_kept_as_text_is_scored_as_a_date():
    days = pd.date_range("2012-01-01", periods=400, freq="D")
    real = pd.Series(days.strftime("%Y-%m-%d"))
    fake = pd.Series((days + pd.Timedelta(hours=6)).strftime("%Y-%m-%d %H:%M"))  # no text in common
    meta = MetaExtractor.extract(pd.DataFrame({"date": real}))["date"]
    kind = demo.kind_of(real, meta)
    assert kind == demo.DATE
    assert demo.column_score(real, fake, kind, meta.date_format) > 0.99
    assert demo.column_score(real, fake, demo.CATEGORY) == pytest.approx(0.0)  # as categories


def test_the_pair_score_tells_kept_dependencies_from_lost_ones():
    rng = np.random.default_rng(0)
    x = rng.normal(size=500)
    df = pd.DataFrame({"x": x, "y": x + 0.1 * rng.normal(size=500), "g": np.where(x > 0, "up", "down")})
    kinds = {"x": demo.NUMBER, "y": demo.NUMBER, "g": demo.CATEGORY}
    formats = dict.fromkeys(df)
    independent = pd.DataFrame({c: df[c].sample(frac=1, random_state=i).to_numpy() for i, c in enumerate(df)})
    kept, lost = demo.scores(df, df, kinds, formats), demo.scores(df, independent, kinds, formats)
    assert kept == (1.0, 1.0)
    assert lost[0] == 1.0 and lost[1] < 0.7


def test_the_report_shows_both_scores_beside_both_baselines_with_full_names():
    long_name = "a column whose name is longer than twenty-four characters"
    df = pd.DataFrame({long_name: [1, 2, 3, 4] * 10, "flag": [True, False] * 20,
                       "when": ["2020-01-0%d" % (i % 9 + 1) for i in range(40)]})
    meta = MetaExtractor.extract(df)
    out = io.StringIO()
    table = demo.report(df, meta, df, {"columns on their own": df, "real rows resampled": df}, out=out)
    text = out.getvalue()
    assert long_name in text
    assert not any(name in text for name in ("Integer", "IntegerBool", "Bool", "String", "DateTime", "Ring"))
    for row in ("column shape", "column pairs"):
        line = next(l for l in text.splitlines() if l.strip().startswith(row) and l.strip()[len(row):].strip()[:1].isdigit())
        assert len(line.split()[2:]) == 3
    for name, _ in demo.MEANINGS:
        assert f"  {name}: " in text
    assert set(table) == {"synthesizer", "columns on their own", "real rows resampled"}


def test_the_resampling_baseline_is_not_called_a_ceiling():
    # A sample can score above the real rows drawn again (the original itself does, and a synthetic
    # sample of as many rows, as noisy, does by chance), so the report may not call it the most to expect.
    rng = np.random.default_rng(0)
    df = pd.DataFrame({"x": rng.normal(size=300), "g": rng.choice(["a", "b", "c"], 300)})
    resampled = df.sample(len(df), replace=True, random_state=0).reset_index(drop=True)
    out = io.StringIO()
    table = demo.report(df, MetaExtractor.extract(df), df, {"real rows resampled": resampled}, out=out)
    assert table["synthesizer"][0] > table["real rows resampled"][0]
    said = out.getvalue().split("  real rows resampled: ", 1)[1]
    assert "the most" not in said and "sampling" in said


def test_times_of_a_zone_across_a_change_of_its_clocks_are_scored_as_instants(tmp_path, monkeypatch):
    # Paris' times from a CSV: "+01:00" before the last Sunday of March, "+02:00" after it. The
    # extractor describes texts of several offsets as texts; the demo scores them as UTC instants.
    times = pd.date_range("2021-03-20 10:00", periods=20, freq="D", tz="Europe/Paris")
    rng = np.random.default_rng(0)
    path = tmp_path / "paris.txt"  # a CSV file the test writes
    pd.DataFrame({"when": times.astype(str), "x": rng.normal(size=20), "c": ["a", "b"] * 10}).to_csv(path, index=False)
    df = pd.read_csv(path)
    meta = MetaExtractor.extract(df)
    assert demo.kind_of(df["when"], meta["when"]) == demo.DATE
    later = pd.Series((times + pd.Timedelta(hours=1)).astype(str))  # each an hour on, as instants
    assert demo.column_score(df["when"], df["when"], demo.DATE) == 1.0
    assert demo.column_score(df["when"], later, demo.DATE) == pytest.approx(0.95)
    monkeypatch.setattr(demo, "synthesizer_sample", lambda df, meta: None)  # no training in a test
    out, report = io.StringIO(), demo.report
    monkeypatch.setattr(demo, "report", lambda *args: report(*args, out=out))
    assert demo.main(["demo.py", str(path)]) == 0
    assert "from 2021-03-20 09:00  to 2021-04-08 08:00 UTC" in out.getvalue()
