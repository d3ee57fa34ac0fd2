"""The sanitizer: synthetic frames without rows that reproduce original rows once binned, extra
batches sized from the share of rows the earlier batches kept, and the filter compared with the
plain set-of-tuples reading on random frames."""
import io
import itertools
import logging
import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

from orvane.common.synthesizer import Synthesizer
from orvane.metadata.factory import MetaExtractor
from orvane.model.factory import ModelFactory
from orvane.privacy.sanitizer import Sanitizer
from orvane.privacy.utils import bin_df
from short_learn import learn_briefly

ALL_COPIES = "All orvane samples are in the original dataset."


class Replaying:
    """Stands in for a trained synthesizer: draws rows of `df` (with replacement) and reports progress
    as the tabular synthesizer does."""

    def __init__(self, df, reference=None):
        reference = df if reference is None else reference
        self.df = df
        self.df_meta = MetaExtractor.extract(reference)
        self._df_model = ModelFactory()(self.df_meta)
        self.asked = []

    def synthesize(self, num_rows, produce_nans=True, progress_callback=None):
        self.asked.append(num_rows)
        if progress_callback is not None:
            progress_callback(0)
        if num_rows <= 0:
            raise ValueError(f"Given 'num_rows' must be greater than zero, given '{num_rows}'.")
        out = self.df.sample(num_rows, replace=True).reset_index(drop=True)
        if progress_callback is not None:
            progress_callback(50)
            progress_callback(100)
        return out


class Scripted(Replaying):
    """Gives the frames of `batches` in turn, whatever the number of rows asked for."""

    def __init__(self, reference, batches):
        super().__init__(reference)
        self.batches = list(batches)

    def synthesize(self, num_rows, produce_nans=True, progress_callback=None):
        self.asked.append(num_rows)
        if progress_callback is not None:
            progress_callback(0)
            progress_callback(98)
            progress_callback(100)
        return self.batches.pop(0)


@pytest.fixture
def orig():
    rng = np.random.default_rng(0)
    return pd.DataFrame({"x": rng.normal(0, 10, 400), "label": rng.choice(["a", "b", "c"], 400)})


def new_rows(n, seed=1):
    """Rows far outside the original's range: every one is new."""
    rng = np.random.default_rng(seed)
    return pd.DataFrame({"x": 1000 + rng.uniform(0, 100, n), "label": rng.choice(["a", "b"], n)})


def batch(orig, copies, new, seed=1):
    parts = [orig.sample(copies, replace=True, random_state=seed), new_rows(new, seed)]
    return pd.concat(parts).sample(frac=1, random_state=seed).reset_index(drop=True)


# --- construction -------------------------------------------------------------------------------


def test_construction_holds_a_copy_and_the_widths(orig):
    synth = Replaying(orig)
    s = Sanitizer(synth, orig)
    assert isinstance(s, Synthesizer)
    assert s.synthesizer is synth
    assert s.df_orig is not orig
    pd.testing.assert_frame_equal(s.df_orig, orig)
    assert (s.distance_step, s.oversynthesis_ratio, s.max_synthesis_attempts) == (0.001, 1.1, 3)
    assert list(s.distances) == ["x", "label"] and s.distances["label"] is None and s.distances["x"] > 0
    orig.loc[0, "x"] = 1e9
    assert s.df_orig.loc[0, "x"] != 1e9


def test_the_base_state_is_absent(orig):
    s = Sanitizer(Replaying(orig), orig)
    with pytest.raises(AttributeError):
        s.df_meta
    with pytest.raises(NotImplementedError):
        s.learn(orig, num_iterations=1)


@pytest.mark.parametrize("call, names", [
    (lambda s, fp: s.export_model(fp), "Export its Replaying with sanitizer.synthesizer.export_model"),
    (lambda s, fp: s.export_model(fp, "title", description="d", author="a"),
     "Export its Replaying with sanitizer.synthesizer.export_model"),
    (lambda s, fp: type(s).import_model(fp), "Import it with TarskSynthesizer.import_model"),
], ids=["export", "export-with-every-argument", "import"])
def test_a_sanitizer_is_not_stored_in_model_files_the_synthesizer_it_wraps_is(orig, call, names):
    fp = io.BytesIO()
    with pytest.raises(NotImplementedError) as refused:
        call(Sanitizer(Replaying(orig), orig), fp)
    assert str(refused.value).startswith("A Sanitizer is not stored in model files")
    assert names in str(refused.value)
    assert fp.getvalue() == b""


@pytest.mark.parametrize("step", [0, 1, -0.5, 1.5, 0.0])
def test_a_step_outside_the_open_unit_interval_fails(orig, step):
    with pytest.raises(AssertionError):
        Sanitizer(Replaying(orig), orig, distance_step=step)


def test_the_step_is_checked_with_assertions_disabled(orig):
    code = (
        "import pandas as pd\n"
        "from orvane.privacy.sanitizer import Sanitizer\n"
        "try:\n"
        "    Sanitizer(None, pd.DataFrame({'x': [1.0]}), distance_step=0)\n"
        "except AssertionError:\n"
        "    print('refused')\n"
    )
    # The child finds the build tree as this process does, with or without PYTHONPATH.
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, check=True, env=env)
    assert out.stdout.strip() == "refused"


@pytest.mark.parametrize("step", [0.001, 0.5, np.float32(0.25)])
def test_steps_inside_the_interval_are_floats(orig, step):
    assert type(Sanitizer(Replaying(orig), orig, distance_step=step).distance_step) is float


@pytest.mark.parametrize(
    "kwargs, match",
    [
        ({"max_synthesis_attempts": 3.0}, r"'max_synthesis_attempts' has incorrect type \(expected int, got float\)"),
        ({"max_synthesis_attempts": True}, r"expected int, got bool"),
        ({"max_synthesis_attempts": None}, r"expected int, got NoneType"),
        ({"max_synthesis_attempts": np.int64(3)}, r"expected int, got numpy.int64"),
        ({"distance_step": "0.1"}, r"'distance_step' has incorrect type \(expected float, got str\)"),
    ],
)
def test_argument_types_are_refused_before_any_work(orig, kwargs, match):
    synth = Replaying(orig)
    with pytest.raises(TypeError, match=match):
        Sanitizer(synth, orig, **kwargs)


@pytest.mark.parametrize(
    "reference, match",
    [
        (lambda df: df.iloc[:0], r"^The original frame 'df_orig' has no rows"),
        (lambda df: df[["x"]].iloc[:0], r"^The original frame 'df_orig' has no rows"),
        (lambda df: df.rename(columns=str.upper),
         r"^No column of the original frame 'df_orig' \(\['X', 'LABEL'\]\) is a column the synthesizer learned"),
    ],
    ids=["no-rows", "some-columns-no-rows", "no-shared-column"],
)
def test_a_reference_that_can_protect_nothing_is_refused(orig, reference, match):
    # A reference without rows let every synthetic row through; one without a learned column
    # failed only at synthesis, with a message about n_cols the caller never gave.
    synth = Replaying(orig)
    with pytest.raises(ValueError, match=match):
        Sanitizer(synth, reference(orig))
    assert synth.asked == []


# --- find_unique --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "orig_column, synth_column",
    [
        ([1.5, np.nan, 3.0], [np.nan]),                          # a missing number
        (["a", None, "b"], [np.nan]),                            # None and NaN are one missing value
        (pd.to_datetime(["2020-01-01", None]), [pd.NaT]),        # NaT
        ([0.0, 2.0, 7.0], [-0.0]),                               # -0.0 == 0.0
        ([1, 2, 3], [1.0]),                                      # 1 == 1.0
        ([True, False], [1]),                                    # True == 1
        (pd.to_datetime(["2020-01-01 12:00"]), pd.to_datetime(["2020-01-01 12:00"])),
        (pd.to_datetime(["2020-01-01 12:00"]).tz_localize("UTC"),
         pd.to_datetime(["2020-01-01 13:00"]).tz_localize("Europe/Berlin")),  # one instant in two zones
        ([1, "a", (1, 2)], [(1, 2)]),                            # values pandas compares for us
        (np.array([2**63, 5], dtype=np.uint64), [float(2**63)]),  # 2**63 == 2.0**63, above int64
        ([float(2**63), 1.5], np.array([2**63], dtype=np.uint64)),
        (np.array([2**64 - 2048], dtype=np.uint64), [float(2**64 - 2048)]),
    ],
    ids=["nan", "none-nan", "nat", "signed-zero", "int-float", "bool-int", "datetime", "zoned", "objects",
         "uint-float", "float-uint", "uint-float-top"],
)
def test_copies_of_original_rows_are_removed_on_compared_values(orig_column, synth_column):
    df_orig = pd.DataFrame({"v": pd.Series(orig_column, dtype=None)})
    df_synth = pd.DataFrame({"v": pd.Series(synth_column)})
    assert Sanitizer.find_unique(df_synth, df_orig, {"v": None}) == [False]


@pytest.mark.parametrize("orig_column, synth_column", [
    (np.array([2**63 + 1], dtype=np.uint64), [float(2**63)]),  # 2**63 + 1 has no float of its own
    ([float(2**64)], np.array([2**64 - 1], dtype=np.uint64)),
], ids=["uint-next-to-float", "float-beyond-uint"])
def test_unequal_values_near_the_int64_bound_stay_apart(orig_column, synth_column):
    df_orig = pd.DataFrame({"v": pd.Series(orig_column)})
    df_synth = pd.DataFrame({"v": pd.Series(synth_column)})
    assert Sanitizer.find_unique(df_synth, df_orig, {"v": None}) == [True]


def test_copies_with_missing_cells_are_removed_on_binned_values(shared_frame):
    df = shared_frame("penguins.csv")
    s = Sanitizer(Replaying(df), df)
    assert df.isna().any(axis=1).sum() > 0
    keep = Sanitizer.find_unique(df, df, s.distances)
    assert keep == [False] * len(df)


def reference_unique(df_synth, df_orig, distances, n, skip):
    """The plain reading: sets of tuples of binned values per combination (bin_df's missing cells are
    one value that equals itself, so tuples with missing cells match)."""
    keys = list(distances)
    categorical = [k for k in keys if distances[k] is None]
    synth_binned = bin_df(df_synth, distances)
    orig_binned = bin_df(df_orig[keys].drop_duplicates(), distances)
    keep = [False] * len(df_synth)
    for cols in itertools.combinations(keys, n):
        if skip and all(c in categorical for c in cols):
            continue
        seen = set(orig_binned[list(cols)].itertuples(index=False, name=None))
        for i, row in enumerate(synth_binned[list(cols)].itertuples(index=False, name=None)):
            keep[i] = keep[i] or row not in seen
    return keep


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("n, skip", [(None, False), (1, False), (1, True), (2, False), (2, True), (3, False)])
def test_the_filter_matches_the_plain_reading(seed, n, skip):
    rng = np.random.default_rng(seed)

    def frame(rows, wider):
        df = pd.DataFrame(
            {
                "a": rng.integers(0, 6 + wider, rows) * 1.0,
                "b": rng.choice(["p", "q", None], rows),
                "c": rng.integers(0, 3 + wider, rows),
                "d": pd.Series(pd.to_datetime("2020-01-01") + pd.to_timedelta(rng.integers(0, 4, rows), "D")),
            }
        )
        df.loc[rng.random(rows) < 0.1, "a"] = np.nan
        df.loc[rng.random(rows) < 0.1, "d"] = pd.NaT
        return df

    df_orig, df_synth = frame(120, 0), frame(300, 1)
    distances = {"a": 1.5, "b": None, "c": None, "d": 86400e9 * 2}
    before = (df_orig.copy(), df_synth.copy())
    keep = Sanitizer.find_unique(df_synth, df_orig, distances, n_col_intersect=n, skip_categorical=skip)
    assert keep == reference_unique(df_synth, df_orig, distances, 4 if n is None else n, skip)
    assert 0 < sum(keep) < len(keep)
    pd.testing.assert_frame_equal(df_orig, before[0])
    pd.testing.assert_frame_equal(df_synth, before[1])


def test_many_columns_are_compared_exactly_past_64_bits():
    # Twenty columns of 200 distinct values do not fit one packed number: the tuples are
    # renumbered on the way, and a row differing in the last column only is still new.
    rng = np.random.default_rng(5)
    df_orig = pd.DataFrame({f"c{i}": rng.integers(0, 200, 500) for i in range(20)})
    df_synth = df_orig.sample(50, random_state=1).reset_index(drop=True)
    df_synth.loc[:24, "c19"] = 1000
    distances = {c: None for c in df_orig}
    assert Sanitizer.find_unique(df_synth, df_orig, distances) == [True] * 25 + [False] * 25


def test_duplicates_change_nothing_and_synthetic_rows_are_judged_one_by_one(orig):
    distances = {"x": 0.5, "label": None}
    df_synth = pd.concat([new_rows(3), new_rows(3), orig.head(2)], ignore_index=True)
    twice = pd.concat([orig, orig])
    assert Sanitizer.find_unique(df_synth, twice, distances) == [True] * 6 + [False] * 2


def test_categorical_columns_warn_and_can_be_skipped(caplog):
    df_orig = pd.DataFrame({"x": [1.0, 2.0, 3.0], "y": [10.0, 20.0, 30.0], "label": ["a", "b", "c"]})
    # Row 0 is new only by its label, row 1 only by a numeric combination.
    df_synth = pd.DataFrame({"x": [1.0, 5.0], "y": [10.0, 50.0], "label": ["z", "a"]})
    distances = {"x": 0.5, "y": 0.5, "label": None}
    with caplog.at_level(logging.DEBUG, logger="orvane.privacy.sanitizer"):
        assert Sanitizer.find_unique(df_synth, df_orig, distances, n_col_intersect=1) == [True, True]
        assert Sanitizer.find_unique(df_synth, df_orig, distances, 1, True) == [False, True]
    messages = [r.getMessage() for r in caplog.records]
    assert messages.count(
        "1/3 columns are categorical or have few unique values. For given 'n_cols=1' there may be strong overlap "
        "between original and synthetic data-sets"
    ) == 2
    assert "Skipping combination ('label',) as it only contains categorical values" in messages


@pytest.mark.parametrize(
    "n, error, match",
    [
        (3, ValueError, r"^Given n_cols can't be larger than the number of learned columns \(2\), given 3$"),
        (0, ValueError, r"^Given n_cols must be at least 1, given 0"),
        (-1, ValueError, r"^Given n_cols must be at least 1, given -1"),
        (np.int64(1), TypeError, r"'n_col_intersect' has incorrect type \(expected int, got numpy.int64\)"),
    ],
)
def test_find_unique_refuses_a_bad_number_of_columns(orig, n, error, match):
    with pytest.raises(error, match=match):
        Sanitizer.find_unique(orig, orig, {"x": 0.5, "label": None}, n_col_intersect=n)


def test_find_unique_takes_only_a_plain_dict(orig):
    with pytest.raises(TypeError, match=r"'distances' has incorrect type \(expected dict, got NoneType\)"):
        Sanitizer.find_unique(orig, orig, None)


# --- synthesize ---------------------------------------------------------------------------------


def test_the_first_batch_all_new_is_returned_in_order(orig):
    first = new_rows(50)
    synth = Scripted(orig, [first])
    progress = []
    out = Sanitizer(synth, orig).synthesize(50, progress_callback=progress.append)
    assert synth.asked == [50]
    assert progress == [0, 0, 98, 100, 99, 100]
    pd.testing.assert_frame_equal(out, first)


def test_an_extra_batch_keeps_the_shortfall_with_three_standard_deviations_to_spare(orig):
    # 80 of 100 kept, 20 * 1.1 = 22 wanted: the smallest m with 0.8 m - 3 sqrt(0.16 m) >= 22 is
    # 36.57, so 37 rows; 26 more kept give 106 rows.
    synth = Scripted(orig, [batch(orig, 20, 80), batch(orig, 2, 26, seed=2)])
    progress = []
    out = Sanitizer(synth, orig).synthesize(100, progress_callback=progress.append)
    assert synth.asked == [100, 37]
    assert progress == [0, 0, 98, 100, 99, 100]
    assert out.index.equals(pd.RangeIndex(100))
    assert not out.merge(orig, how="inner").shape[0]


def test_an_extra_batch_is_capped_at_ten_times_the_rows(orig):
    # One survivor of 1000 rows would ask for about 1.1 million rows.
    synth = Scripted(orig, [batch(orig, 999, 1), batch(orig, 0, 999, seed=3)])
    out = Sanitizer(synth, orig).synthesize(1000)
    assert synth.asked == [1000, 10000]
    assert len(out) == 1000


class MostlyCopies(Replaying):
    """Draws rows of which one in a hundred is new, the rest copies of `orig`."""

    def synthesize(self, num_rows, produce_nans=True, progress_callback=None):
        self.asked.append(num_rows)
        return batch(self.df, num_rows - num_rows // 100, num_rows // 100, seed=len(self.asked))


@pytest.mark.parametrize("attempts", [3, 50])
def test_the_extra_batches_together_ask_for_at_most_ten_times_the_rows(orig, attempts):
    # Each batch costs the wrapped synthesizer's time per row: three capped batches made 31 times the
    # rows asked for.
    synth = MostlyCopies(orig)
    with pytest.raises(ValueError, match="^After 1 attempts"):
        Sanitizer(synth, orig, max_synthesis_attempts=attempts).synthesize(100)
    assert synth.asked == [100, 1000]


def test_the_next_batch_is_sized_from_every_batch_so_far_within_what_is_left_of_ten_times(orig):
    # 30 of 100 kept, 77 wanted: 342 rows (0.3 m - 3 sqrt(0.21 m) >= 77). None of them kept: the share
    # is 30 of 442, which would ask for 1576 rows, but 658 are left of the 1000.
    synth = Scripted(orig, [batch(orig, 70, 30), batch(orig, 342, 0, seed=2), batch(orig, 10, 0, seed=3)])
    with pytest.raises(ValueError, match="^After 2 attempts"):
        Sanitizer(synth, orig).synthesize(100)
    assert synth.asked == [100, 342, 658]


def test_a_share_that_drops_in_a_later_batch_sizes_the_next_one(orig):
    # 50 of 100 kept: 147 rows; 10 of them kept: 60 of 247 so far, and 40 * 1.1 = 44 wanted ask for
    # 268 rows (at the first share alone, 88).
    synth = Scripted(orig, [batch(orig, 50, 50), batch(orig, 137, 10, seed=2), batch(orig, 0, 50, seed=3)])
    out = Sanitizer(synth, orig).synthesize(100)
    assert synth.asked == [100, 147, 268] and len(out) == 100


class Memorising(Replaying):
    """Draws original rows, about half of them with an age drawn anew from the column: on a frame of
    few distinct rows most synthetic rows still equal an original one."""

    def synthesize(self, num_rows, produce_nans=True, progress_callback=None):
        self.asked.append(num_rows)
        out = self.df.iloc[np.random.randint(0, len(self.df), num_rows)].reset_index(drop=True)
        fresh = np.random.random(num_rows) < 0.5
        out.loc[fresh, "age"] = self.df["age"].to_numpy()[np.random.randint(0, len(self.df), fresh.sum())]
        return out


def test_a_frame_of_few_distinct_rows_is_filled_whatever_the_seed(shared_frame):
    # Survival, sex, age and class: about one row in five of a batch is new. Batches asked for the
    # shortfall alone (at the first batch's share) fell short three times in a row in 8 runs of 100,
    # here with the seeds 2, 3 and 24, though a third of the budget was left.
    t = shared_frame("titanic.csv")
    df = pd.DataFrame({"survived": t["alive"], "sex": t["sex"], "age": t["age"],
                       "passengerClass": t["pclass"].map({1: "1st", 2: "2nd", 3: "3rd"})})
    for seed in range(30):
        np.random.seed(seed)
        synth = Memorising(df)
        assert len(Sanitizer(synth, df).synthesize(500)) == 500, seed
        assert sum(synth.asked[1:]) <= 5000


def test_spent_attempts_give_the_count_after_reporting_100(orig):
    synth = Scripted(orig, [batch(orig, 50, 50), batch(orig, 60, 0), batch(orig, 60, 0)])
    progress = []
    with pytest.raises(ValueError) as raised:
        Sanitizer(synth, orig, max_synthesis_attempts=2).synthesize(100, progress_callback=progress.append)
    assert str(raised.value) == (
        "After 2 attempts, the number of orvane rows < 'num_rows' as there is an overlap between synthetic and "
        "original data."
    )
    assert progress[-1] == 100 and len(synth.asked) == 3


def test_no_attempts_left_still_makes_one_extra_batch(orig):
    synth = Scripted(orig, [batch(orig, 50, 50), batch(orig, 60, 0)])
    with pytest.raises(ValueError, match="^After 1 attempts"):
        Sanitizer(synth, orig, max_synthesis_attempts=0).synthesize(100)
    assert synth.asked == [100, 147]


def test_a_replaying_synthesizer_gets_the_all_copies_error(shared_frame):
    df = shared_frame("penguins.csv")
    assert df.isna().any(axis=1).any()
    progress = []
    with pytest.raises(ValueError) as raised:
        Sanitizer(Replaying(df), df).synthesize(500, progress_callback=progress.append)
    assert str(raised.value) == ALL_COPIES
    assert progress[-1] == 99


@pytest.mark.parametrize("n", [0, 3, -1])
def test_a_bad_number_of_columns_is_refused_before_the_first_batch(orig, n):
    synth = Replaying(orig)
    progress = []
    with pytest.raises(ValueError, match="n_cols"):
        Sanitizer(synth, orig).synthesize(10, progress_callback=progress.append, n_col_intersect=n)
    assert synth.asked == [] and progress == []


def test_the_wrapped_synthesizer_refuses_no_rows_after_the_first_report(orig):
    progress = []
    with pytest.raises(ValueError, match="^Given 'num_rows' must be greater than zero, given '0'.$"):
        Sanitizer(Replaying(orig), orig).synthesize(0, progress_callback=progress.append)
    assert progress == [0, 0]


def test_num_rows_must_be_a_plain_int(orig):
    with pytest.raises(TypeError, match=r"'num_rows' has incorrect type \(expected int, got numpy.int64\)"):
        Sanitizer(Replaying(orig), orig).synthesize(np.int64(5))


def test_fields_read_at_call_time_and_left_unchanged(orig):
    s = Sanitizer(Scripted(orig, [batch(orig, 20, 80), batch(orig, 0, 80, seed=4)]), orig)
    s.oversynthesis_ratio = 2.0
    widths = dict(s.distances)
    s.synthesize(100)
    assert s.synthesizer.asked == [100, 62]  # 0.8 m - 3 sqrt(0.16 m) >= 20 * 2.0
    assert s.distances == widths
    pd.testing.assert_frame_equal(s.df_orig, orig)


# --- on a learned synthesizer -------------------------------------------------------------------


def binned_by_numpy(df, distances):
    """The learned columns binned with NumPy, missing cells left missing (merge matches them)."""
    out = pd.DataFrame(index=df.index)
    for name, width in distances.items():
        out[name] = df[name] if width is None else np.floor(df[name].astype(float) / width)
    return out


@pytest.fixture(scope="module")
def learned():
    frames = {}

    def get(name, shared_frame):
        if name not in frames:
            frames[name] = learn_briefly(shared_frame(name + ".csv"), rows=1000, steps=40)
        return frames[name]

    return get


@pytest.mark.parametrize("name", ["penguins", "diamonds"])
def test_a_learned_synthesizer_gives_rows_none_equal_to_an_original(learned, shared_frame, name):
    df, synth = learned(name, shared_frame)
    sanitizer = Sanitizer(synth, df)
    out = sanitizer.synthesize(400)
    assert out.index.equals(pd.RangeIndex(400))
    assert list(out.columns) == list(df.columns)
    cols = list(sanitizer.distances)
    merged = binned_by_numpy(out, sanitizer.distances).merge(
        binned_by_numpy(df, sanitizer.distances).drop_duplicates(), on=cols, how="left", indicator=True
    )
    assert (merged["_merge"] == "left_only").all()
