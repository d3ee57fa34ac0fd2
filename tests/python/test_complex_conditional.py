"""The conditional sampler: construction and hand-over to the wrapped synthesizer, the joint counts
of explicit marginals, the trial loop (requests, acceptance ratio, stop rules, warnings,
progress) on the stand-in engine, the rows joint rules take, altering a real frame's
distributions, and a short run of the real engine on diamonds and penguins."""
import io
import logging
from decimal import Decimal

import numpy as np
import pandas as pd
import pytest
import torch

from short_learn import learn_briefly
from tarsk_stand_in import StandInEngine

import orvane
from orvane.common.module import module_registry
from orvane.complex.conditional import ConditionalSampler
from orvane.complex.tarsk import TarskSynthesizer
from orvane.metadata.factory import MetaExtractor
from orvane.metadata.rules.comparator import Equals, GreaterThan, IsIn
from orvane.metadata.rules.exceptions import InvalidMarginal
from orvane.metadata.rules.expression import Expression
from orvane.metadata.rules.logic import And
from orvane.metadata.rules.marginals import Marginals, TrueRule
from orvane.metadata.rules.node import Column, Value
from orvane.transformer.exceptions import TransformerNotFitError

LOGGER = "orvane.complex.conditional"
COLOURS = ["red", "green", "blue"]
OLD_FORM = ("Type of explicit_marginal argument has changed in v1.5 from Dict[str, Dict[str, float]] to "
            "Dict[str, List[Tuple[Union[str, int, float], float]]], see docs for more info.")


@pytest.fixture
def stand_in(monkeypatch):
    import orvane.common.generative

    monkeypatch.setattr(orvane.common.generative, "TarskEngine", StandInEngine, raising=False)
    if "resnet" not in module_registry:
        from orvane.common.transformations.resnet import ResnetTransformation

        monkeypatch.setitem(module_registry, "resnet", ResnetTransformation)
    StandInEngine.instances.clear()


def small_frame(n=90):
    rng = np.random.default_rng(0)
    return pd.DataFrame({"colour": np.array(COLOURS)[np.arange(n) % 3], "x": rng.normal(size=n),
                         "n": np.arange(n) % 7})


def learned_on(df):
    s = TarskSynthesizer(MetaExtractor.extract(df))
    s.learn(df, num_iterations=2, verbose=0)
    return s


@pytest.fixture
def synth(stand_in):
    return learned_on(small_frame())


class Spy:
    """Records the requests made of the wrapped synthesizer's `synthesize`."""

    def __init__(self, synth, monkeypatch):
        self.requests = []
        real = synth.synthesize

        def synthesize(num_rows, produce_nans=True, progress_callback=None):
            self.requests.append(num_rows)
            return real(num_rows=num_rows, produce_nans=produce_nans)

        monkeypatch.setattr(synth, "synthesize", synthesize)


def bound(rule, synth):
    rule.set_meta(synth.df_meta)
    return rule


def always(synth):
    return bound(And([IsIn(Column("colour"), [Value(c) for c in COLOURS])]), synth)


def never(synth):
    return bound(And([Equals(Column("colour"), Value("violet"))]), synth)


def warnings_of(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == logging.WARNING]


# --- construction and hand-over -----------------------------------------------------------------

def test_construction_shares_the_synthesizers_counter(synth):
    sampler = ConditionalSampler(synth)
    assert sampler._name == "conditional" and sampler.synthesizer is synth
    assert sampler._global_step is synth._global_step
    assert sampler._min_sampled_ratio == 0.001 and type(sampler._min_sampled_ratio) is float
    assert sampler._synthesis_batch_size == 65536
    synth._global_step.fill_(7)
    assert int(sampler._global_step) == 7
    from orvane.common.summary import get_step
    assert get_step() is synth._global_step
    assert repr(sampler) == f"ConditionalSampler(synthesizer={synth})"
    with pytest.raises(AttributeError, match="^df_meta is not set$"):
        sampler.df_meta
    assert ConditionalSampler.fit is ConditionalSampler.learn and ConditionalSampler.sample is ConditionalSampler.synthesize
    assert orvane.ConditionalSampler is ConditionalSampler


@pytest.mark.parametrize("kwargs, error, text", [
    ({"min_sampled_ratio": "0.1"}, TypeError,
     "Argument 'min_sampled_ratio' has incorrect type (expected float, got str)"),
    ({"min_sampled_ratio": None}, TypeError,
     "Argument 'min_sampled_ratio' has incorrect type (expected float, got NoneType)"),
    ({"min_sampled_ratio": -0.1}, ValueError, "min_sampled_ratio must be a finite number of 0 or more, given -0.1."),
    ({"min_sampled_ratio": float("nan")}, ValueError,
     "min_sampled_ratio must be a finite number of 0 or more, given nan."),
    ({"min_sampled_ratio": float("inf")}, ValueError,
     "min_sampled_ratio must be a finite number of 0 or more, given inf."),
    ({"synthesis_batch_size": 1.5}, TypeError,
     "Argument 'synthesis_batch_size' has incorrect type (expected int, got float)"),
    ({"synthesis_batch_size": -1}, ValueError,
     "synthesis_batch_size must be a number of rows of 0 or more (0 or None for no limit), given -1."),
], ids=["text ratio", "no ratio", "negative ratio", "nan ratio", "infinite ratio", "float batch", "negative batch"])
def test_constructor_refuses_bad_settings(synth, kwargs, error, text):
    with pytest.raises(error) as e:
        ConditionalSampler(synth, **kwargs)
    assert str(e.value) == text


@pytest.mark.parametrize("call, names", [
    (lambda s, fp: s.export_model(fp, "title"), "Export its TarskSynthesizer with sampler.synthesizer.export_model"),
    (lambda s, fp: s.export_model(fp), "Export its TarskSynthesizer with sampler.synthesizer.export_model"),
    (lambda s, fp: type(s).import_model(fp), "Import it with TarskSynthesizer.import_model"),
], ids=["export", "export-without-title", "import"])
def test_a_sampler_is_not_stored_in_model_files_the_synthesizer_it_wraps_is(synth, call, names):
    fp = io.BytesIO()
    with pytest.raises(NotImplementedError) as refused:
        call(ConditionalSampler(synth), fp)
    assert str(refused.value).startswith("A ConditionalSampler is not stored in model files")
    assert names in str(refused.value) and fp.getvalue() == b""


def test_constructor_takes_any_real_ratio_and_no_batch_limit(synth):
    sampler = ConditionalSampler(synth, min_sampled_ratio=np.float32(0.25), synthesis_batch_size=None)
    assert sampler._min_sampled_ratio == 0.25 and sampler._synthesis_batch_size is None
    assert ConditionalSampler(synth, min_sampled_ratio=1).__dict__["_min_sampled_ratio"] == 1.0


def test_learn_and_queries_pass_on(synth, monkeypatch):
    sampler = ConditionalSampler(synth)
    calls = []
    monkeypatch.setattr(synth, "learn", lambda **kw: calls.append(kw) or "dropped")
    df = small_frame()
    assert sampler.fit(df, None) is None
    assert calls == [{"num_iterations": None, "df_train": df, "callbacks": None, "verbose": 1}]
    with pytest.raises(TypeError):
        sampler.learn(df)
    with pytest.raises(TypeError, match="'verbose' has incorrect type"):
        sampler.learn(df, 3, verbose=True)
    assert sampler._get_losses() == sampler._get_losses({"x": torch.zeros(1)}) == synth._get_losses()
    with pytest.raises(NotImplementedError):
        sampler._get_values()


# --- joint counts -------------------------------------------------------------------------------

@pytest.mark.parametrize("num_rows, shares, counts", [
    (3, [0.5, 0.5], [2, 2]),
    (1, [0.5, 0.5], [0, 0]),
    (10, [0.25, 0.75], [2, 8]),
    (5, [0.5, 0.5], [2, 2]),
    (0, [0.5, 0.5], [0, 0]),
], ids=["halves up to even", "halves down to even", "quarters", "2.5 to 2", "no rows"])
def test_joint_counts_round_half_to_even(synth, monkeypatch, num_rows, shares, counts):
    sampler = ConditionalSampler(synth)
    seen = []
    monkeypatch.setattr(sampler, "_synthesize_from_joint_counts", lambda jc, **kw: seen.append((jc, kw)) or "rows")
    marginals = {"colour": [("red", shares[0]), ("blue", shares[1])]}
    assert sampler.synthesize(num_rows, explicit_marginals=marginals, max_trials=None) == "rows"
    (joint, kw), = seen
    assert [c for _, c in joint] == counts and all(type(c) is int for _, c in joint)
    assert [r for r, _ in joint] == [r for r, _ in Marginals(marginals, synth._df_model).get_joined_probs()]
    assert kw == {"produce_nans": True, "expression_rules": None, "generic_rules": None, "progress_callback": None,
                  "max_trials": None}


def test_no_marginals_give_one_true_rule_for_every_row(synth, monkeypatch):
    sampler = ConditionalSampler(synth)
    seen = []
    monkeypatch.setattr(sampler, "_synthesize_from_joint_counts", lambda jc, **kw: seen.append(jc))
    sampler.synthesize(12)
    sampler.synthesize(12, explicit_marginals={})
    for (rule, count), in seen:
        assert type(rule) is TrueRule and count == 12


@pytest.mark.parametrize("num_rows, shares, counts", [
    (2**53 + 1, None, [2**53 + 1]),
    (2**63 - 1, None, [2**63 - 1]),
    (2**63 - 1, [0.25, 0.75], [2**61, 3 * 2**61 - 1]),
    (10**17 + 3, [0.5, 0.5], [5 * 10**16 + 2, 5 * 10**16 + 2]),
], ids=["past 2^53", "int64 largest", "quarters of the largest", "halves to even"])
def test_large_joint_counts_stay_exact(synth, monkeypatch, num_rows, shares, counts):
    sampler = ConditionalSampler(synth)
    seen = []
    monkeypatch.setattr(sampler, "_synthesize_from_joint_counts", lambda jc, **kw: seen.append(jc))
    marginals = None if shares is None else {"colour": [("red", shares[0]), ("blue", shares[1])]}
    sampler.synthesize(num_rows, explicit_marginals=marginals)
    (joint,) = seen
    assert [c for _, c in joint] == counts and all(type(c) is int for _, c in joint)


@pytest.mark.parametrize("call, text", [
    (lambda s: s.synthesize(2**63, max_trials=1),
     "Given 'num_rows' must be at most 9223372036854775807 (what an int64 holds), given '9223372036854775808'."),
    (lambda s: s.synthesize(10**30, max_trials=1),
     f"Given 'num_rows' must be at most 9223372036854775807 (what an int64 holds), given '{10**30}'."),
    (lambda s: s.alter_distributions(small_frame(), 10**30, max_trials=1),
     f"Given 'num_rows' must be at most 9223372036854775807 (what an int64 holds), given '{10**30}'."),
    (lambda s: s._synthesize_from_joint_counts([(TrueRule(), 2**62), (TrueRule(), 2**62)], True, max_trials=1),
     "Given counts of rows add up to 9223372036854775808, more than an int64 holds (at most 9223372036854775807)."),
    (lambda s: s._synthesize_from_joint_counts([(TrueRule(), 2**63)], True, max_trials=1),
     "Given count of rows '9223372036854775808' is more than an int64 holds (at most 9223372036854775807)."),
], ids=["2^63", "10^30", "alter 10^30", "two of 2^62", "one of 2^63"])
def test_counts_past_an_int64_are_refused(synth, monkeypatch, call, text):
    spy = Spy(synth, monkeypatch)
    with pytest.raises(ValueError) as e:
        call(ConditionalSampler(synth))
    assert str(e.value) == text and spy.requests == []


def test_the_largest_count_is_asked_for(synth, monkeypatch, caplog):
    # One trial of the most rows a trial asks for (the sampler's batch), and a warning that it is short.
    spy = Spy(synth, monkeypatch)
    monkeypatch.setattr(synth, "synthesize", lambda num_rows, produce_nans=True: spy.requests.append(num_rows)
                        or small_frame(3))
    caplog.set_level(logging.WARNING, logger=LOGGER)
    out = ConditionalSampler(synth).synthesize(2**63 - 1, max_trials=1)
    assert spy.requests == [65536] and len(out) == 3
    assert warnings_of(caplog)[-1] == "Synthesis generated 3 of the 9223372036854775807 rows asked for."


@pytest.mark.parametrize("call, error, text", [
    (lambda s: s.synthesize(1.0), TypeError, "Argument 'num_rows' has incorrect type (expected int, got float)"),
    (lambda s: s.synthesize(True), TypeError, "Argument 'num_rows' has incorrect type (expected int, got bool)"),
    (lambda s: s.synthesize(np.int64(3)), TypeError,
     "Argument 'num_rows' has incorrect type (expected int, got numpy.int64)"),
    (lambda s: s.synthesize(-1), ValueError, "Given 'num_rows' must not be negative, given '-1'."),
    (lambda s: s.synthesize(3, explicit_marginals=type("D", (dict,), {})()), TypeError,
     "Argument 'explicit_marginals' has incorrect type (expected dict, got D)"),
    (lambda s: s.synthesize(3, generic_rules=()), TypeError,
     "Argument 'generic_rules' has incorrect type (expected list, got tuple)"),
    (lambda s: s.synthesize(3, max_trials=2.0), TypeError,
     "Argument 'max_trials' has incorrect type (expected int, got float)"),
    (lambda s: s.alter_distributions(small_frame(), -5), ValueError,
     "Given 'num_rows' must not be negative, given '-5'."),
    (lambda s: s.alter_distributions(small_frame(), None), TypeError,
     "Argument 'num_rows' has incorrect type (expected int, got NoneType)"),
    (lambda s: s.alter_distributions(small_frame(), 3, expression_rules={}), TypeError,
     "Argument 'expression_rules' has incorrect type (expected list, got dict)"),
], ids=["float", "bool", "numpy integer", "negative", "dict subclass", "rules tuple", "float trials",
        "alter negative", "alter none", "alter expressions"])
def test_bad_arguments_are_refused(synth, call, error, text):
    with pytest.raises(error) as e:
        call(ConditionalSampler(synth))
    assert str(e.value) == text


def test_bad_arguments_are_refused_before_progress(synth):
    progress = []
    with pytest.raises(ValueError):
        ConditionalSampler(synth).synthesize(-3, progress_callback=progress.append)
    assert progress == []


def with_gaps():
    df = small_frame()
    df.loc[::4, "x"] = np.nan
    return df


@pytest.mark.parametrize("call", [
    lambda s: s.synthesize(6),
    lambda s: s.synthesize(6, explicit_marginals={"colour": [("red", 0.5), ("blue", 0.5)]}),
    lambda s: s.alter_distributions(with_gaps(), 60, explicit_marginals={"colour": [("red", 1.0)]},
                                    produce_nans=False),
], ids=["synthesize", "marginals", "alter-imputing"])
def test_a_synthesizer_that_has_not_learned_is_named_so(stand_in, call):
    df = small_frame()
    sampler = ConditionalSampler(TarskSynthesizer(MetaExtractor.extract(df)))
    with pytest.raises(TransformerNotFitError) as e:
        call(sampler)
    assert str(e.value) == "TarskSynthesizer has not learned yet: call its learn(df_train, num_iterations) first."


@pytest.mark.parametrize("method", ["synthesize", "alter_distributions"])
def test_older_marginal_form_is_refused_after_progress_zero(synth, method):
    sampler = ConditionalSampler(synth)
    progress = []
    args = (small_frame(), 10) if method == "alter_distributions" else (10,)
    with pytest.raises(TypeError) as e:
        getattr(sampler, method)(*args, explicit_marginals={"colour": [("red", 1.0)], "n": {1: 1.0}},
                                 progress_callback=progress.append)
    assert str(e.value) == OLD_FORM and progress == [0]


def test_refused_marginals_pass_through(synth):
    with pytest.raises(InvalidMarginal, match="^Marginal probabilities must lie between 0 and 1 for 'colour'"):
        ConditionalSampler(synth).synthesize(50, explicit_marginals={"colour": [("red", 1.5), ("blue", -0.5)]})


# --- missing values and zoned date-times in the marginals -------------------------------------

def gapped_frame(n=90):
    """A fifth of the colours missing, and hours in Berlin across the spring change of the clocks."""
    df = small_frame(n)
    df["colour"] = df.colour.where(np.arange(n) % 5 != 0)
    df["t"] = pd.date_range("2020-03-28", periods=n, freq="H", tz="Europe/Berlin")
    return df


@pytest.fixture
def gapped(stand_in):
    return learned_on(gapped_frame())


@pytest.mark.parametrize("missing", [None, np.nan], ids=["None", "nan"])
def test_a_share_of_missing_values_is_met(gapped, caplog, missing):
    caplog.set_level(logging.WARNING, logger=LOGGER)
    np.random.seed(3)
    sampler = ConditionalSampler(gapped)
    out = sampler.synthesize(500, explicit_marginals={"colour": [("red", 0.4), ("blue", 0.4), (missing, 0.2)]})
    assert len(out) == 500 and warnings_of(caplog) == []
    assert out.colour.isna().sum() == 100 and (out.colour == "red").sum() == 200
    df = gapped_frame()
    out = sampler.alter_distributions(df, 200, explicit_marginals={"colour": [("red", 0.5), (missing, 0.5)]})
    assert out.colour.isna().sum() == 100 and (out.colour == "red").sum() == 100
    assert len(out.merge(df[df.colour.isna()], how="inner")) >= df.colour.isna().sum()  # real rows first


SHARE = "The explicit marginals of column 'colour' give missing values a share of 0.25, but "


@pytest.mark.parametrize("fixture, call, text", [
    ("gapped", lambda s, m: s.synthesize(40, explicit_marginals=m, produce_nans=False),
     SHARE + "with produce_nans=False no row holds a missing value: synthesize with produce_nans=True, or give "
             "the share to the column's values."),
    ("gapped", lambda s, m: s.alter_distributions(gapped_frame(), 40, explicit_marginals=m, produce_nans=False),
     SHARE + "with produce_nans=False no row holds a missing value: synthesize with produce_nans=True, or give "
             "the share to the column's values."),
    ("synth", lambda s, m: s.synthesize(40, explicit_marginals=m),
     SHARE + "the synthesizer learned the column without missing values and never synthesizes one."),
], ids=["without nans", "alter without nans", "learned without gaps"])
def test_a_share_of_missing_values_that_cannot_be_met_is_refused_first(request, monkeypatch, fixture, call, text):
    synth = request.getfixturevalue(fixture)
    spy = Spy(synth, monkeypatch)
    marginals = {"colour": [("red", 0.5), (None, 0.125), ("blue", 0.25), (np.nan, 0.125)]}
    with pytest.raises(ValueError) as e:
        call(ConditionalSampler(synth), marginals)
    assert str(e.value) == text and spy.requests == []


def test_date_intervals_of_a_zoned_column_take_their_shares(gapped, caplog):
    caplog.set_level(logging.WARNING, logger=LOGGER)
    np.random.seed(4)
    # the interval ends are wall times in Berlin; 02:30 on the 29th is skipped there, so the second
    # interval starts at 03:00
    explicit = {"t": [("[2020-03-28 00:00:00, 2020-03-29 02:30:00)", 0.5),
                      ("[2020-03-29 02:30:00, 2020-04-01 00:00:00]", 0.5)]}
    out = ConditionalSampler(gapped).synthesize(100, explicit_marginals=explicit)
    assert warnings_of(caplog) == [] and str(out.t.dtype) == "datetime64[ns, Europe/Berlin]"
    assert (out.t < pd.Timestamp("2020-03-29 03:00", tz="Europe/Berlin")).sum() == 50


# --- the trial loop -----------------------------------------------------------------------------

# (joint rules and counts, sampler settings, loop settings) -> (requests, warnings, rows)
LOOP_CASES = [
    ("overlapping rules met in one request", [("all", 30), ("true", 70)], {}, {},
     [99], [], 100),
    ("one row never found", [("never", 1)], {}, {"max_trials": None},
     [1, 1, 1, 1], ["Synthesis after 3 trials wasn't able to generate any samples.",
                    "Synthesis generated 0 of the 1 rows asked for."], 0),
    ("requests grow while nothing matches", [("never", 10)], {}, {"max_trials": None},
     [10, 100, 1000, 10000], ["Synthesis after 3 trials wasn't able to generate any samples.",
                              "Synthesis generated 0 of the 10 rows asked for."], 0),
    ("the ratio stop is not silent", [("never", 10)], {"min_sampled_ratio": 0.01}, {"max_trials": None},
     [10, 100, 1000], ["Synthesis generated 0 of the 10 rows asked for."], 0),
    ("requests capped by the batch size", [("never", 10)], {"synthesis_batch_size": 300}, {"max_trials": None},
     [10, 100, 300, 300], ["Synthesis after 3 trials wasn't able to generate any samples.",
                           "Synthesis generated 0 of the 10 rows asked for."], 0),
    ("trial limit of one", [("never", 5)], {}, {"max_trials": 1},
     [5], ["Synthesis stopped after 1 trials being able to generate 0 samples.",
           "Synthesis generated 0 of the 5 rows asked for."], 0),
    ("trial limit of zero", [("never", 1)], {}, {"max_trials": 0},
     [1], ["Given total number of rows to generate is limited to 0, will generate less samples than asked for.",
           "Synthesis stopped after 1 trials being able to generate 0 samples.",
           "Synthesis generated 0 of the 1 rows asked for."], 0),
    ("a request never falls below one row", [("all", 10), ("true", 10), ("never", 1)],
     {"synthesis_batch_size": 5}, {"max_trials": None},
     [5, 5, 1, 1, 1, 1], ["Synthesis after 3 trials wasn't able to generate any samples.",
                          "Synthesis generated 20 of the 21 rows asked for."], 20),
    ("no rows asked for", [("all", 0), ("never", 0)], {}, {}, [], [], 0),
    ("no joint rules", [], {}, {}, [], [], 0),
    ("ratio minimum above the first ratio", [("all", 10)], {"min_sampled_ratio": 1.5}, {},
     [], ["Synthesis generated 0 of the 10 rows asked for."], 0),
]


@pytest.mark.parametrize("rules, settings, loop, requests, warned, rows",
                         [c[1:] for c in LOOP_CASES], ids=[c[0] for c in LOOP_CASES])
def test_trial_loop(synth, monkeypatch, caplog, rules, settings, loop, requests, warned, rows):
    makers = {"all": always, "never": never, "true": lambda s: TrueRule()}
    spy = Spy(synth, monkeypatch)
    sampler = ConditionalSampler(synth, **settings)
    progress = []
    caplog.set_level(logging.WARNING, logger=LOGGER)
    joint = [(makers[kind](synth), count) for kind, count in rules]
    out = sampler._synthesize_from_joint_counts(joint, True, progress_callback=progress.append, **loop)
    assert spy.requests == requests
    assert warnings_of(caplog) == warned
    assert len(out) == rows and list(out.index) == list(range(rows))
    assert list(out.columns) == ["colour", "x", "n"]
    assert progress[-1] == 100 and (progress == [100] if not requests else True)


def test_trial_limit_names_the_total_found(synth, monkeypatch, caplog):
    np.random.seed(1)
    torch.manual_seed(1)
    spy = Spy(synth, monkeypatch)
    sampler = ConditionalSampler(synth, synthesis_batch_size=60)
    red = bound(And([Equals(Column("colour"), Value("red"))]), synth)
    caplog.set_level(logging.WARNING, logger=LOGGER)
    out = sampler._synthesize_from_joint_counts([(red, 500)], True, max_trials=3)
    assert spy.requests == [60, 60, 60] and 30 < len(out) < 120
    assert warnings_of(caplog) == [f"Synthesis stopped after 3 trials being able to generate {len(out)} samples.",
                                   f"Synthesis generated {len(out)} of the 500 rows asked for."]
    assert (out.colour == "red").all()


def test_progress_is_the_share_of_rows_found(synth):
    sampler = ConditionalSampler(synth, synthesis_batch_size=150)
    progress = []
    out = sampler.synthesize(200, progress_callback=progress.append)
    assert progress == [0, 75, 100, 100] and len(out) == 200


def test_each_joint_rule_takes_its_first_matching_rows(synth, monkeypatch):
    frame = synth.synthesize(300)
    monkeypatch.setattr(synth, "synthesize", lambda num_rows, produce_nans: frame.copy())
    sampler = ConditionalSampler(synth)
    red, blue = (bound(And([Equals(Column("colour"), Value(c))]), synth) for c in ("red", "blue"))
    taken, counter, rules, ratio = sampler._synthesize_and_filter([4, 0, 1000], [red, blue, always(synth)], 1.0, 10**6,
                                                                  True)
    assert counter == [0, 0, 700] and rules[0] is red
    expected = pd.concat([frame[frame.colour == "red"].iloc[:4], frame])
    pd.testing.assert_frame_equal(taken, expected)
    assert ratio == 304 / 1004  # the request is sized from the counts, the frame had 300 rows


class MyAnd(And):
    """A conjunction of the caller's: filtered as it is, not through its members' masks."""


def test_shared_members_are_evaluated_once_per_trial(synth, monkeypatch):
    frame = synth.synthesize(300)
    monkeypatch.setattr(synth, "synthesize", lambda num_rows, produce_nans: frame.copy())
    evaluated = []
    inner = Equals._evaluate
    monkeypatch.setattr(Equals, "_evaluate", lambda self, df: evaluated.append(self) or inner(self, df))
    marginals = Marginals({"colour": [(c, 1 / 3) for c in COLOURS], "x": [("[-inf, 0)", 0.5), ("[0, inf]", 0.5)]},
                          synth._df_model)
    joint = marginals.get_joined_probs()
    sampler = ConditionalSampler(synth)
    sampler._synthesize_and_filter([5] * 6, [r for r, _ in joint], 1.0, 10**6, True)
    assert len(evaluated) == 3  # one per colour
    evaluated.clear()
    sampler._synthesize_and_filter([5] * 6, [MyAnd(r.arguments) for r, _ in joint], 1.0, 10**6, True)
    assert len(evaluated) == 6


def test_shared_members_take_the_rows_filtering_takes(synth, monkeypatch):
    np.random.seed(3)
    frame = synth.synthesize(2000)
    frame.loc[::7, "x"] = np.nan
    monkeypatch.setattr(synth, "synthesize", lambda num_rows, produce_nans: frame.copy())
    marginals = Marginals({"colour": [(c, 1 / 3) for c in COLOURS],
                           "x": [("[-inf, -0.5)", 0.25), ("[-0.5, 0.5]", 0.5), ("(0.5, inf]", 0.25)]},
                          synth._df_model)
    joint = marginals.get_joined_probs()
    # Some cells ask for more rows than the frame's 2,000 hold for them (a few hundred at most), so
    # filtering takes a part whatever shape the synthesizer gives the numbers.
    counts = [50 + 40 * i for i in range(len(joint))]
    sampler = ConditionalSampler(synth)
    for generic in (None, [bound(GreaterThan(Column("n"), Value(2)), synth)]):
        fast = sampler._synthesize_and_filter(list(counts), [r for r, _ in joint], 1.0, 10**6, True, None, generic)
        slow = sampler._synthesize_and_filter(list(counts), [MyAnd(r.arguments) for r, _ in joint], 1.0, 10**6, True,
                                              None, generic)
        pd.testing.assert_frame_equal(fast[0], slow[0])
        assert fast[1] == slow[1] and fast[3] == slow[3]
        assert 0 < len(fast[0]) < sum(counts)
        if generic:
            assert (fast[0].n > 2).all()


class Odd:
    """Refuses to be compared with a text."""

    def __eq__(self, other):
        if isinstance(other, str):
            raise TypeError("no")
        return NotImplemented

    __hash__ = object.__hash__


@pytest.mark.parametrize("cells, constant", [
    (["red", "green", None, "red", np.nan, pd.NA, pd.NaT, "blue"] * 3, "red"),
    (["red", 1, 1.0, True, np.float64("nan"), "1"], 1),
    (["red", Decimal("NaN"), np.datetime64("NaT"), Odd(), "red"], "red"),
    ([np.nan, None, "x"], np.nan),
    (["".join(["r", "ed"]), "red", "re" + "d"], "red"),
], ids=["texts and missing markers", "numbers among texts", "other missing values and a refusing object",
        "missing constant", "equal texts that are other objects"])
def test_equality_of_object_cells_as_pandas_compares_them(synth, monkeypatch, cells, constant):
    frame = pd.DataFrame({"colour": pd.Series(cells, dtype=object), "x": 0.0, "n": 0})
    monkeypatch.setattr(synth, "synthesize", lambda num_rows, produce_nans: frame.copy())
    rule = bound(And([Equals(Column("colour"), Value(constant))]), synth)
    taken, *_ = ConditionalSampler(synth)._synthesize_and_filter([len(cells)], [rule], 1.0, 10**6, True)
    pd.testing.assert_frame_equal(taken, frame[(frame.colour == constant).to_numpy()])


CATEGORIES_OF_NUMBERS = {
    "ints": dict(values=[1, 2, 3]),
    "floats": dict(values=[0.5, 1.5, 2.25]),
    "ints with missing": dict(values=[1, 2, 3, None]),
    "ordered ints": dict(values=[1, 2, 3], ordered=True),
}


@pytest.mark.parametrize("by", ["shares", "rules"])
@pytest.mark.parametrize("case", CATEGORIES_OF_NUMBERS, ids=list(CATEGORIES_OF_NUMBERS))
def test_category_columns_of_numbers_keep_the_asked_shares(stand_in, monkeypatch, case, by):
    # pandas reports a category column's kind as 'O' whatever its categories hold: the sampler
    # must not take the column's numbers for objects.
    spec = CATEGORIES_OF_NUMBERS[case]
    rng = np.random.default_rng(1)
    picks = [spec["values"][i] for i in rng.integers(0, len(spec["values"]), 400)]
    df = pd.DataFrame({"c": pd.Categorical(picks, ordered=spec.get("ordered", False)), "x": rng.normal(size=400)})
    synth = TarskSynthesizer(MetaExtractor.extract(df))
    synth.learn(df, num_iterations=2, verbose=0)
    # The synthesized rows are the learned ones drawn again, so every category comes back.
    monkeypatch.setattr(synth, "synthesize", lambda num_rows, produce_nans=True, progress_callback=None:
                        df.sample(num_rows, replace=True).reset_index(drop=True))
    first, second = spec["values"][:2]
    np.random.seed(2)
    sampler = ConditionalSampler(synth)
    if by == "shares":
        out = sampler.synthesize(400, explicit_marginals={"c": [(first, 0.5), (second, 0.5)]})
        assert len(out) == 400
        assert (out.c == first).sum() == 200 and (out.c == second).sum() == 200
    else:
        out = sampler.synthesize(100, generic_rules=[bound(Equals(Column("c"), Value(first)), synth)])
        assert len(out) == 100 and (out.c == first).all()


def test_expressions_and_generic_rules_shape_the_rows(synth):
    np.random.seed(4)
    sampler = ConditionalSampler(synth)
    big = bound(GreaterThan(Column("n"), Value(2)), synth)
    out = sampler.synthesize(60, explicit_marginals={"colour": [("red", 0.5), ("green", 0.5)]},
                             expression_rules=[Expression(Column("twice"), "2 * n")], generic_rules=[big])
    assert list(out.columns) == ["colour", "x", "n", "twice"]
    assert (out.n > 2).all() and (out.twice == 2 * out.n).all()
    assert out.colour.value_counts().to_dict() == {"red": 30, "green": 30}
    assert list(out.index) == list(range(60))


@pytest.mark.parametrize("call", [
    lambda s, rule: s.synthesize(20, generic_rules=[rule]),
    lambda s, rule: s.alter_distributions(small_frame(), 20, generic_rules=[rule]),
], ids=["synthesize", "alter"])
def test_a_generic_rule_without_metadata_is_named_before_anything_is_generated(synth, monkeypatch, call):
    spy = Spy(synth, monkeypatch)
    rule = And([GreaterThan(Column("n"), Value(2))])  # set_meta never called
    with pytest.raises(ValueError) as refused:
        call(ConditionalSampler(synth), rule)
    assert str(refused.value) == (
        "The generic rule And([GreaterThan(Column(column_name='n'), Value(value=2))]) reads the column 'n' without its "
        "metadata: bind the rule to the synthesizer's metadata first, rule.set_meta(sampler.synthesizer.df_meta).")
    assert spy.requests == []
    assert len(call(ConditionalSampler(synth), bound(rule, synth))) == 20


class MyGreater(GreaterThan):
    """A generic rule of the caller's: applied through its own filter."""

    def filter(self, df):
        self.calls = getattr(self, "calls", 0) + 1
        return super().filter(df)


def test_generic_rule_of_the_callers_is_filtered_as_it_is(synth):
    big = bound(MyGreater(Column("n"), Value(2)), synth)
    out = ConditionalSampler(synth).synthesize(40, generic_rules=[big])
    assert len(out) == 40 and (out.n > 2).all() and big.calls >= 1


def test_result_is_shuffled_by_numpys_generator(synth):
    sampler = ConditionalSampler(synth)
    np.random.seed(5)
    torch.manual_seed(5)
    first = sampler.synthesize(80, explicit_marginals={"colour": [("red", 0.5), ("blue", 0.5)]})
    np.random.seed(5)
    torch.manual_seed(5)
    second = sampler.synthesize(80, explicit_marginals={"colour": [("red", 0.5), ("blue", 0.5)]})
    pd.testing.assert_frame_equal(first, second)
    assert not (first.colour.iloc[:40] == "red").all()  # the rules' groups are mixed


# --- altering distributions ---------------------------------------------------------------------

def test_alter_takes_real_rows_first_and_synthesizes_the_rest(synth, monkeypatch):
    df = small_frame().set_index(pd.Index([f"r{i}" for i in range(90)]))
    before = df.copy()
    spy = Spy(synth, monkeypatch)
    sampler = ConditionalSampler(synth)
    progress = []
    np.random.seed(6)
    out = sampler.alter_distributions(df, 100, explicit_marginals={"colour": [("red", 0.6), ("blue", 0.4)]},
                                      progress_callback=progress.append)
    pd.testing.assert_frame_equal(df, before)
    assert out.colour.value_counts().to_dict() == {"red": 60, "blue": 40} and list(out.index) == list(range(100))
    # 30 real red rows and 30 real blue rows exist: 30 and 10 rows are synthesized
    assert spy.requests[0] == round(40 / 1.01)
    assert out.merge(df, how="inner").shape[0] >= 60  # the stand-in resamples real rows as well
    assert progress[0] == 0 and progress[-1] == 100


def test_alter_without_synthesis_when_real_rows_suffice(synth, monkeypatch):
    df = small_frame()
    spy = Spy(synth, monkeypatch)
    progress = []
    np.random.seed(7)
    out = ConditionalSampler(synth).alter_distributions(df, 20, progress_callback=progress.append)
    assert spy.requests == [] and progress == [0] and len(out) == 20
    assert out.merge(df, how="inner").shape[0] == 20 and not out.duplicated().any()
    assert ConditionalSampler(synth).alter_distributions(df, 0).shape == (0, 3)


def kinds_frame(extra=None):
    df = small_frame()
    n = len(df)
    df["f"] = np.where(np.arange(n) % 5 == 0, np.nan, np.arange(n) / 3)
    df["b"] = np.arange(n) % 2 == 0
    df["o"] = [None if i % 4 == 0 else f"t{i}" for i in range(n)]
    df["d"] = pd.to_datetime("2020-01-01") + pd.to_timedelta(np.arange(n), unit="h")
    df.loc[3, "d"] = pd.NaT
    df["i8"] = np.arange(n, dtype=np.int8)
    if extra == "category":
        df["c"] = pd.Categorical(df.colour)
    elif extra == "zoned":
        df["z"] = df.d.dt.tz_localize("UTC")
    return df


@pytest.mark.parametrize("extra", [None, "category", "zoned"], ids=["numpy dtypes", "category", "zoned dates"])
def test_alter_draws_and_joins_rows_as_pandas_would(synth, extra):
    """The rows are drawn as `sample(frac=1)` of the matching rows draws them, and joined and
    shuffled as concat and `sample(frac=1)` would, with every dtype kept."""
    df = kinds_frame(extra)
    sampler = ConditionalSampler(synth)
    np.random.seed(8)
    out = sampler.alter_distributions(df, 12, explicit_marginals={"colour": [("green", 1.0)]})
    np.random.seed(8)
    greens = df[df.colour == "green"].sample(frac=1).iloc[:12]
    expected = pd.concat([df.head(0), greens]).sample(frac=1).reset_index(drop=True)
    pd.testing.assert_frame_equal(out, expected)


def test_alter_keeps_real_rows_that_break_the_generic_rules(synth):
    df = small_frame()
    np.random.seed(9)
    big = bound(GreaterThan(Column("n"), Value(2)), synth)
    out = ConditionalSampler(synth).alter_distributions(
        df, 45, explicit_marginals={"colour": [("red", 1.0)]}, generic_rules=[big],
        expression_rules=[Expression(Column("twice"), "2 * n")])
    assert len(out) == 45 and (out.colour == "red").all()
    real = out.twice.isna()
    assert real.sum() == 30 and (out.n[real] <= 2).any() and (out.n[~real] > 2).all()
    assert list(out.columns) == ["colour", "x", "n", "twice"]


# --- the real engine ----------------------------------------------------------------------------

@pytest.fixture(scope="module")
def learned_cache():
    return {}


@pytest.fixture
def learned(learned_cache, shared_frame):
    """(frame, synthesizer) of a short real run on a shared frame, once per module."""
    def get(name):
        if name not in learned_cache:
            learned_cache[name] = learn_briefly(shared_frame(name + ".csv"))
        return learned_cache[name]

    return get


def test_real_engine_gives_every_joint_rule_its_count(learned, caplog):
    df, synth = learned("diamonds")
    np.random.seed(10)
    sampler = ConditionalSampler(synth)
    explicit = {"cut": [("Ideal", 0.4), ("Premium", 0.3), ("Good", 0.3)],
                "price": [("[0, 2000)", 0.5), ("[2000, inf]", 0.5)]}
    cheap_enough = bound(GreaterThan(Column("carat"), Value(0.25), inclusive=True), synth)
    caplog.set_level(logging.WARNING, logger=LOGGER)
    out = sampler.synthesize(10_000, explicit_marginals=explicit, generic_rules=[cheap_enough],
                             expression_rules=[Expression(Column("volume"), "x * y * z")])
    assert len(out) == 10_000 and warnings_of(caplog) == []
    assert list(out.columns) == list(df.columns) + ["volume"]
    assert (out.carat >= 0.25).all()
    for (rule, p) in Marginals(explicit, synth._df_model).get_joined_probs():
        assert len(rule.filter(out)) == round(p * 10_000)
    assert out.volume.equals(out.x * out.y * out.z)


def test_real_engine_shortfall_is_warned(learned, caplog):
    df, synth = learned("diamonds")
    np.random.seed(11)
    sampler = ConditionalSampler(synth, synthesis_batch_size=2000)
    caplog.set_level(logging.WARNING, logger=LOGGER)
    out = sampler.synthesize(500, explicit_marginals={"price": [("[18000, inf]", 1.0)]}, max_trials=3)
    assert len(out) < 500
    assert warnings_of(caplog)[-1] == f"Synthesis generated {len(out)} of the 500 rows asked for."


def test_real_engine_alters_penguins_by_species(learned, monkeypatch):
    df, synth = learned("penguins")
    spy = Spy(synth, monkeypatch)
    counts = df.Species.value_counts()
    np.random.seed(12)
    wanted = {"Adelie": 0.2, "Chinstrap": 0.6, "Gentoo": 0.2}
    n = 400
    out = ConditionalSampler(synth).alter_distributions(
        df, n, produce_nans=False, explicit_marginals={"Species": list(wanted.items())})
    assert out.Species.value_counts().to_dict() == {k: round(v * n) for k, v in wanted.items()}
    assert not out.isna().any().any()
    chinstrap = out[out.Species == "Chinstrap"]
    real = chinstrap.merge(df.dropna(), how="inner")
    assert len(real) >= counts["Chinstrap"] - df[df.Species == "Chinstrap"].isna().any(axis=1).sum()
    # only the Chinstrap rows the real frame lacks are synthesized
    assert spy.requests[0] == round((round(0.6 * n) - counts["Chinstrap"]) / 1.01)
