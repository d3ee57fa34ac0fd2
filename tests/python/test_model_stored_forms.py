"""The column models' stored forms: a model file whose column model holds a value no writer makes
(a costly or broken pattern, an identifier width of gigabytes, an unknown locale, a level count
past int64) is refused at import naming the entry, and every file the import takes synthesizes
within a bounded child (4 GiB of address space, 400 MB of growth, 30 s).  `from_dict` reads the
same declarations, and a model built directly never lets the text generator fail with its own
error."""
import concurrent.futures
import copy
import io
import json
import os
import re
import subprocess
import sys
import warnings

import numpy as np
import pandas as pd
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PARTS = ("df_model", "df_model_shallow", "df_model_deep")

# Imports a model file and synthesizes 1,000 rows (what the README asks of a model) under an
# address-space limit set once the libraries are loaded; prints how it ended, the growth of the
# peak resident size and the time.
CHILD = r"""
import json, resource, sys, time, warnings
import numpy as np, torch
import orvane
torch.set_num_threads(1)
resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
start = time.monotonic()
out = {}
try:
    synth = orvane.TarskSynthesizer.import_model(sys.argv[1])
except BaseException as e:
    out = {"ended": "refused", "type": type(e).__name__, "message": str(e)}
else:
    try:
        np.random.seed(0)
        torch.manual_seed(0)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            frame = synth.synthesize(1000)
        out = {"ended": "synthesized", "rows": len(frame)}
    except BaseException as e:
        out = {"ended": "raised", "type": type(e).__name__, "message": str(e)[:500]}
out["grew_mb"] = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) / 1024
out["seconds"] = time.monotonic() - start
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def stored():
    """The dictionary of a tabular model learned briefly on a tiny frame with a formatted text,
    a person, dates, booleans, categories and numbers."""
    import torch

    from orvane.common.yarrel import ModelBinary
    from orvane.complex.tarsk import TarskSynthesizer
    from orvane.config import PersonLabels
    from orvane.metadata.factory import MetaExtractor
    from orvane.metadata.value.annotation import Person
    from orvane.metadata.value.formatted import FormattedString

    n = 60
    df = pd.DataFrame({
        "account": [f"AC{i:06d}" for i in range(n)],
        "title": ["Mr", "Mrs", "Ms", "Dr"] * (n // 4),
        "first": ["Anna", "Ben", "Cara", "Dan", "Eve", "Finn"] * (n // 6),
        "when": pd.date_range("2020-01-01", periods=n, freq="D").strftime("%Y-%m-%d"),
        "flag": [True, False, True] * (n // 3),
        "cat": ["x", "y", "z", "x", "y"] * (n // 5),
        "num": np.arange(n, dtype=float) % 7,
    })
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    try:
        np.random.seed(0)
        torch.manual_seed(0)
        person = Person("person", labels=PersonLabels(title="title", firstname="first"))
        meta = MetaExtractor.extract(df, annotations=[person],
                                     type_overrides=[FormattedString("account", pattern="AC[0-9]{6}")])
        synth = TarskSynthesizer(meta)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            synth.learn(df, num_iterations=5, verbose=0)
    finally:
        torch.set_num_threads(threads)
    buf = io.BytesIO()
    synth.export_model(buf)
    buf.seek(0)
    return ModelBinary.from_file_or_path(buf).get_model_dict()


def children(d, column):
    """The stored column models of `column`, in every part of the frame model that holds it."""
    return [d[p]["children"][column] for p in PARTS if column in d[p]["children"]]


def as_held(d, column):
    """Each frame model's metadata of `column` made its column model's own, as the writer stores
    the two."""
    for part in PARTS:
        if column in d[part]["children"]:
            d[part]["meta"]["children"][column] = d[part]["children"][column]["meta"]


def sequential(**kwargs):
    def edit(d):
        for part in PARTS:
            held = d[part]["children"]
            if "account" in held:
                meta = dict(held["account"]["meta"], class_name="String")
                meta.pop("pattern")
                held["account"] = {"class_name": "SequentialFormattedString", "meta": meta,
                                   "length": None, "prefix": None, "suffix": None, **kwargs}
        as_held(d, "account")
    return edit


def pattern(text):
    def edit(d):
        for model in children(d, "account"):
            model["meta"]["pattern"] = text
        as_held(d, "account")
    return edit


def of_column(column, *path, value):
    def edit(d):
        for model in children(d, column):
            *inner, last = path
            for key in inner:
                model = model[key]
            model[last] = value
        as_held(d, column)
    return edit


def matched(keys, regex, category):
    """The person's patterns `keys` (of its configuration, and of its title models for those of
    the gender model's) given `regex`, and the title column's categories `[category]`, so that
    synthesis matches the one against the other."""
    keys = (keys,) if isinstance(keys, str) else keys

    def edit(d):
        for part in PARTS:
            for column, model in d[part]["children"].items():
                if column == "person":
                    for key in set(keys) & set(model["config"]):
                        model["config"][key] = regex
                    model["meta"]["children"]["title"]["categories"] = [category]
                    gender = model["hidden_model_gender"]
                    gender["meta"]["categories"] = [category]
                    for key in set(keys) & set(gender):
                        gender[key] = regex
                elif column == "title":
                    model["meta"]["categories"] = [category]
                    for key in set(keys) & set(model):
                        model[key] = regex
        as_held(d, "person")
        as_held(d, "title")
    return edit


def date_format(text):
    def edit(d):
        d["df_meta"]["children"]["when"]["date_format"] = text
        for model in children(d, "when"):
            model["meta"]["date_format"] = text
        as_held(d, "when")
    return edit


def both(*changes):
    def edit(d):
        for change in changes:
            change(d)
    return edit


SYNTHESIZES = "synthesized"
CASES = [
    # (id, change, how it ends, a part of the refusal's text)
    ("unchanged", lambda d: None, SYNTHESIZES, None),
    ("plain-pattern", pattern(r"[A-Z]{2}-\d{3}(x|y)+"), SYNTHESIZES, None),
    ("identifier", sequential(length=8, prefix="ID"), SYNTHESIZES, None),
    ("identifier-width-3e9", sequential(length=3 * 10**9), "refused", "['account']['length'] is 3000000000"),
    ("identifier-width-1e12", sequential(length=10**12), "refused", "['account']['length']"),
    ("identifier-prefix-long", sequential(prefix="P" * 20_000), "refused", "['account']['prefix'] holds 20000"),
    ("pattern-nested-counts", pattern("((a{100}){100}){100}"), "refused", "1000000 characters a row"),
    ("pattern-nested-stars", pattern("((((a*)*)*)*)*"), "refused", "['meta']['pattern']"),
    # what is parsed or listed once for all rows: a long text, many alternatives, a wide set
    ("pattern-wide-range", pattern("[\x00-\U0010ffff]{10}"), SYNTHESIZES, None),
    ("pattern-long-comment", pattern("a(?#" + "x" * 100_000 + ")"), SYNTHESIZES, None),
    ("pattern-many-alternatives", pattern("(" + "|".join(f"w{i}" for i in range(20_000)) + ")"), SYNTHESIZES, None),
    ("pattern-long-set", pattern("[" + "".join(chr(0x4e00 + i) for i in range(60_000)) + "]"), SYNTHESIZES, None),
    ("pattern-listed-set", pattern("[" + "".join(chr(0x4e00 + 2 * i) for i in range(30_000)) + "]{4}"), SYNTHESIZES, None),
    ("pattern-comment-2m", pattern("a(?#" + "x" * 2_000_000 + ")"), "refused", "ms to prepare"),
    # the work of every row: repeats of repeats, any character (drawn through rstr's own helper)
    ("pattern-repeats-of-choices", pattern("(?:(?:a|b){100}){20}"), "refused", "ms a row"),
    ("pattern-any-characters", pattern("(?:.{100}){5}"), "refused", "ms a row"),
    ("pattern-unclosed", pattern("AC[0-9"), "refused", "no regular expression"),
    ("pattern-bad-group", pattern(r"(a)\2"), "refused", "no regular expression"),
    ("pattern-conditional", pattern(r"(a)?(?(1)b|c)"), "refused", "conditional group"),
    ("pattern-optional-ref", pattern(r"(a)?\1"), "refused", "refers to group 1"),
    ("pattern-branch-ref", pattern(r"(?:(a)|b)\1"), "refused", "refers to group 1"),
    ("pattern-billion", pattern("a{1000000000}"), "refused", "at least 1000000000 times"),
    ("pattern-101", pattern("a{101}"), "refused", "at most 100 times"),
    ("pattern-empty-set", pattern(r"[^\s\S]"), "refused", "negated character set"),
    ("pattern-atomic", pattern("(?>ab)"), "refused", "atomic group"),
    # the generator expands a pattern by recursion in the interpreter: as deep as it can, and
    # no deeper
    ("pattern-nested-100", pattern("(" * 100 + "a" + ")" * 100), SYNTHESIZES, None),
    ("pattern-nested-200", pattern("(" * 200 + "a" + ")" * 200), "refused", "nests its groups too deeply"),
    ("locale-unknown", of_column("person", "meta", "locales", value=["xx_YY"]), "refused", "'xx_YY'"),
    ("locale-repeated", of_column("person", "meta", "locales", value=["en_GB"] * 5000), "refused", "twice"),
    ("locale-known", of_column("person", "meta", "locales", value=["en_GB", "de_DE"]), SYNTHESIZES, None),
    ("password-gigabyte", of_column("person", "config", "pwd_length", value=(8, 10**9)), "refused", "pwd_length"),
    ("genders-none", of_column("person", "config", "genders", value=[]), "refused", "no gender key"),
    ("gender-regex", of_column("title", "regex_female", value="(mrs"), "refused", "no regular expression"),
    # patterns the matcher backtracks through without bound, matched against categories that make
    # it do so
    ("title-regex-nested", matched("title_female_regex", "^(a+)+$", "a" * 32 + "!"), "refused",
     "['title_female_regex'] is '^(a+)+$', a pattern that repeats a part that itself repeats"),
    ("gender-regex-nested", matched("gender_male_regex", "^(a+)+$", "a" * 32 + "!"), "refused",
     "['gender_male_regex'] is '^(a+)+$', a pattern that repeats a part that itself repeats"),
    ("title-model-regex-nested", matched("regex_female", "^(a+)+$", "a" * 32 + "!"), "refused",
     "['regex_female'] is '^(a+)+$', a pattern that repeats a part that itself repeats"),
    ("title-regex-alternatives", matched("title_male_regex", "^(a|aa)+$", "a" * 40 + "!"), "refused",
     "a pattern that repeats a choice between alternatives that can begin with the same character"),
    ("title-regex-choices", matched("title_female_regex", "^" + "(?:a|aa)" * 34 + "$", "a" * 69), "refused",
     "a pattern that makes choices one after another between alternatives that can match the same characters"),
    ("title-regex-polynomial", matched("title_male_regex", "^" + "a*" * 12 + "$", "a" * 40 + "!"), "refused",
     "a pattern that repeats parts one after another that can take the same characters"),
    ("title-regex-plain", matched(("title_male_regex", "regex_male"), r"^(mr|master)\.?\s*$", "Master."), SYNTHESIZES, None),
    ("date-format-long", date_format("%c" * 200_000), "refused", "['date_format'] is '%c%c"),
    ("date-format-twice", date_format("%Y%Y"), "refused", "a format that gives the directive %Y twice"),
    ("date-format-unknown", date_format("%Y-%m-%Q"), "refused", "the directive %Q"),
    ("date-format-other", date_format("%d.%m.%Y"), SYNTHESIZES, None),
    ("quantiles-2-63", of_column("num", "n_quantiles", value=2**63), "refused", "['num']['n_quantiles'] is 9223372036854775808"),
    ("quantiles-zero", of_column("num", "n_quantiles", value=0), "refused", "not a number between 1"),
    ("shares-negative", of_column("cat", "probabilities", value={"x": -0.5, "y": 1.5}), "refused", "['x'] is -0.5"),
    ("nan-share", of_column("cat", "meta", "nan_freq", value=2.0), "refused", "['nan_freq'] is 2.0"),
    ("knots-unequal", of_column("num", "quantiles", value=[1, 2, 3]), "refused", "shares for 3 quantiles"),
    ("knots-descending", both(of_column("num", "quantiles", value=[3, 2, 1]), of_column("num", "cdf", value=[0.3, 0.6, 1.0]),
                              of_column("num", "num_values", value=10)), "refused", "['quantiles'][1] is 2, below"),
    ("knots-continuous-few", both(of_column("num", "quantiles", value=[1, 2, 3]), of_column("num", "cdf", value=[0.0, 0.5, 1.0]),
                                  of_column("num", "discrete", value=False)), "refused", "where 1000 levels keep exactly 1001"),
]


def run_child(path):
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "build", "python"), OMP_NUM_THREADS="1",
               OPENBLAS_NUM_THREADS="1")
    try:
        out = subprocess.run([sys.executable, "-c", CHILD, path], capture_output=True, text=True, env=env,
                             timeout=90)
    except subprocess.TimeoutExpired:
        return {"ended": "hung"}
    if out.returncode != 0 or not out.stdout.strip():
        return {"ended": f"died ({out.returncode})", "message": out.stderr[-1500:]}
    return json.loads(out.stdout.strip().splitlines()[-1])


@pytest.fixture(scope="module")
def outcomes(stored, tmp_path_factory):
    """How the import and synthesis of each case's file ended, by case id (four children at a
    time)."""
    from orvane.common.yarrel import ModelBinary

    folder = tmp_path_factory.mktemp("changed")
    paths = {}
    for case_id, change, _, _ in CASES:
        d = copy.deepcopy(stored)
        change(d)
        paths[case_id] = str(folder / f"{case_id}.model")
        with open(paths[case_id], "wb") as fp:
            ModelBinary.from_model_dict(d, title="TarskSynthesizer").serialize(fp)
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        return dict(zip(paths, pool.map(run_child, paths.values())))


@pytest.mark.parametrize("case_id, ends, text", [(c[0], c[2], c[3]) for c in CASES], ids=[c[0] for c in CASES])
def test_a_stored_column_model_is_refused_at_import_or_synthesizes_within_bounds(outcomes, case_id, ends, text):
    out = outcomes[case_id]
    if ends == SYNTHESIZES:
        assert out["ended"] == SYNTHESIZES, out
        assert out["rows"] == 1000 and out["grew_mb"] < 400 and out["seconds"] < 30, out
    else:
        assert out["ended"] == "refused" and out["type"] == "ValueError", out
        assert out["message"].startswith("The model file's entry") and text in out["message"], out


@pytest.mark.parametrize("cls, change, error, text", [
    ("FormattedStringModel", lambda m: m["meta"].update(pattern="(a)?(?(1)b|c)"), ValueError,
     "The stored model's entry d['meta']['pattern'] is '(a)?(?(1)b|c)', a pattern that holds a conditional group"),
    ("QuantileModel", lambda m: m.update(n_quantiles=2**63), ValueError,
     "The stored model's entry d['n_quantiles'] is 9223372036854775808, not a number between 1 and"),
    ("QuantileModel", lambda m: m.update(n_quantiles="5"), TypeError, "Argument 'n_quantiles' has incorrect type"),
    ("Histogram", lambda m: m.update(probabilities={"x": "half"}), TypeError, "Argument 'probability' has incorrect type"),
], ids=["pattern", "levels", "levels-type", "share-type"])
def test_from_dict_reads_the_same_declarations(stored, cls, change, error, text):
    from orvane.model.base import Model

    column = {"FormattedStringModel": "account", "QuantileModel": "num", "Histogram": "cat"}[cls]
    model = copy.deepcopy(children(stored, column)[0])
    assert Model.from_dict_with_class_name(model).to_dict()["class_name"] == cls
    change(model)
    with pytest.raises(error) as raised:
        Model.from_dict_with_class_name(model)
    assert str(raised.value).startswith(text)


@pytest.mark.parametrize("text, what", [
    ("AC[0-9", "is no regular expression"),
    (r"(a)\2", "is no regular expression"),
    (r"(a)?(?(1)b|c)", "holds a conditional group"),
    ("a{1000000000}", "repeats a part at least 1000000000 times"),
    (r"(a)?\1", "refers to group 1"),
    (r"[^\s\S]", "holds a negated character set"),
    ("(" * 101 + "a" + ")" * 101, "nests its groups too deeply"),
    ("(?:ab|" * 101 + "b" + ")" * 101, "nests its groups too deeply"),
], ids=["unclosed", "bad-group", "conditional", "billion", "optional-ref", "empty-set", "groups-101", "branches-101"])
def test_a_model_built_directly_refuses_a_pattern_the_generator_cannot_expand(text, what):
    from orvane.metadata.value.formatted import FormattedString
    from orvane.model.models.string import FormattedStringModel

    model = FormattedStringModel(FormattedString("code", pattern=text, nan_freq=0.0))
    with pytest.raises(ValueError, match=r"^FormattedStringModel \(code\) cannot draw texts from its pattern .*, "
                                         r"a pattern that " + what):
        model.sample(3)
    assert model.sample(0).shape == (0, 1)


@pytest.mark.parametrize("text", ["(" * 100 + "a" + ")" * 100, "(?:ab|" * 100 + "b" + ")" * 100,
                                  "(?:" * 100 + "a" + ")?" * 100],
                         ids=["groups", "branches", "optional"])
def test_the_deepest_pattern_taken_is_one_the_generator_expands_from_a_deep_caller(text):
    from orvane.metadata.value.formatted import FormattedString
    from orvane.model.models.string import FormattedStringModel

    model = FormattedStringModel(FormattedString("code", pattern=text, nan_freq=0.0))

    def deeper(k):  # a caller a few hundred frames down
        return deeper(k - 1) if k else model.sample(3)

    drawn = deeper(300)["code"].tolist()
    assert len(drawn) == 3 and all(re.fullmatch(text, t) for t in drawn)


@pytest.mark.parametrize("regex, refused", [
    # the library's own patterns, and patterns a person writes that match in linear time
    (r"^(mrs|ms|miss)\.?$", None),
    (r"^(nb|non[- ]?binary|x)$", None),
    (r"([A-Za-z]{1,2}[0-9][A-Za-z0-9]?)\s*[0-9][A-Za-z]{2}", None),
    (r"^\s*(mrs?|ms)\s*\.?$", None),
    (r"^(\d{1,3}\.){3}\d{1,3}$", None),
    (r"(?i)^(dr|prof)(\.|\b)", None),
    (r"^(a|b)+$", None),
    (r"^(f|female|w|woman)$", None),
    (r"^(?:ab|ac)(?:ab|ac)(?:ab|ac)$", None),
    # and what the matcher backtracks through without bound
    (r"(\w+\s?)+$", "repeats a part that itself repeats or may match nothing"),
    (r"^(a*)*$", "repeats a part that itself repeats or may match nothing"),
    (r"^(a|)+$", "repeats a part that itself repeats or may match nothing"),
    (r"^(x(ab|a))+$", "repeats a choice between alternatives that can begin with the same character"),
    (r"^(a|aa){30}$", "repeats a choice between alternatives that can begin with the same character"),
    (r"^.*.*=$", "repeats parts one after another that can take the same characters"),
    (r"^(a+){3}$", "repeats parts one after another that can take the same characters"),
    (r"^\d+x?\d+$", "repeats parts one after another that can take the same characters"),
    ("^" + "(?:a|aa)" * 5 + "$", "makes choices one after another between alternatives that can match the same characters"),
    (r"^a*(a|aa)$", "makes choices one after another between alternatives that can match the same characters"),
], ids=lambda v: v if isinstance(v, str) and len(v) < 40 else None)
def test_a_gender_pattern_is_one_the_matcher_runs_in_bounded_time(stored, regex, refused):
    from orvane.model.base import Model

    model = copy.deepcopy(children(stored, "title")[0])
    model["regex_female"] = regex
    if refused is None:
        assert Model.from_dict_with_class_name(model).regex_female == regex
        return
    with pytest.raises(ValueError) as raised:
        Model.from_dict_with_class_name(model)
    assert str(raised.value) == (f"The stored model's entry d['regex_female'] is {regex!r}, a pattern that {refused}, "
                                 "which the matcher backtracks through without bound.")


def test_a_quantile_model_refuses_a_level_count_past_int64():
    from orvane.metadata.value.float import Float
    from orvane.model.models.quantile import QuantileModel

    with pytest.raises(ValueError, match=r"^n_quantiles must be at most 2\*\*62, got 9223372036854775808$"):
        QuantileModel(Float("x"), n_quantiles=2**63)
    with pytest.raises(ValueError, match=r"^n_quantiles must be at least 1, got -18446744073709551616$"):
        QuantileModel(Float("x"), n_quantiles=-2**64)


# --- an enumeration's start and step --------------------------------------------------------------

def enumeration_form(values, **stored):
    from orvane.metadata.factory import MetaExtractor
    from orvane.model.models.enumeration import Enumeration
    d = Enumeration(MetaExtractor.extract(pd.DataFrame({"c": values}))["c"]).to_dict()
    d.update(stored)
    return d


NUMBERS = [10, 20, 30]
DATES = list(pd.date_range("2020-01-01", periods=3, freq="D"))
DAY = np.timedelta64(1, "D")

# (column values, stored start and step, the first three values sampled or the refusal's words);
# the check raised OverflowError (float() of a huge integer) and TypeError (of NumPy's time span) itself
ENUMERATION_STORED = [
    (NUMBERS, {"start": 10**400}, [10**400, 10**400 + 10, 10**400 + 20]),
    (DATES, {"start": np.datetime64("2021-01-01"), "step": DAY}, list(pd.date_range("2021-01-01", periods=3))),
    (DATES, {"step": pd.Timedelta("2D")}, list(pd.date_range("2020-01-01", periods=3, freq="2D"))),
    (NUMBERS, {"step": DAY}, "d['step'] is a numpy.timedelta64, by which a numpy.int64 cannot step: a number steps "
                             "by a number, a date-time or a time span by a time span"),
    (DATES, {"start": pd.Timestamp("2021-01-01"), "step": 1}, "d['start'] is a Timestamp, which cannot step by 1"),
    (NUMBERS, {"start": pd.Timedelta("1D")}, "d['start'] is a Timedelta, which cannot step by a numpy.int64"),
    (DATES, {"step": np.timedelta64(10**18, "ms")}, "d['step'] is a numpy.timedelta64, beyond the time spans pandas holds"),
    (NUMBERS, {"start": pd.NaT}, "d['start'] is a NaTType, not a date-time"),
    (NUMBERS, {"start": float("nan")}, "d['start'] is NaN, not a number"),
]


@pytest.mark.parametrize("values, given, expected", ENUMERATION_STORED,
                         ids=["huge-start", "date-start-day", "span-step", "span-step-numbers", "date-start-number",
                              "span-start-numbers", "span-beyond-ns", "nat-start", "nan-start"])
def test_an_enumerations_stored_start_and_step_step_together_or_are_refused(values, given, expected):
    from orvane.model.models.enumeration import Enumeration
    d = enumeration_form(values, **given)
    if isinstance(expected, str):
        with pytest.raises(ValueError) as raised:
            Enumeration.from_dict(d)
        assert str(raised.value).startswith("The stored model's entry " + expected), str(raised.value)
    else:
        assert Enumeration.from_dict(d).sample(3)["c"].tolist() == expected


# the dates wrapped around to 1677 past the last date nanoseconds hold
def test_an_enumeration_that_steps_past_nanoseconds_says_so():
    from orvane.model.models.enumeration import Enumeration
    model = Enumeration.from_dict(enumeration_form(DATES, start=pd.Timestamp.max - pd.Timedelta("2D")))
    with pytest.raises(ValueError, match=r"^Enumeration \(c\) cannot step 5 rows from "):
        model.sample(5)
