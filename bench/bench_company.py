"""The company model's sample over en_US, de_DE and fr_FR beside plain fake-data calls of the same
fields, and the base names of 1,000,000 company texts beside a compiled regular expression of the
legal forms, timed in the same run."""
import importlib
import os
import re
import statistics
import sys
import time
import warnings

import numpy as np
import pandas as pd

from common import build_type

from faker import Factory

from orvane.config import CompanyLabels
from orvane.metadata.value.annotation import Company
from orvane.model.models.company import CompanyModel, basename, basenames

LOCALES = ["en_US", "de_DE", "fr_FR"]
COUNTRY = {"en_US": "United States", "de_DE": "Germany", "fr_FR": "France"}
NOT_LEGAL = {"and Sons", "Group", "et Fils"}
SAMPLE_ROWS = 100_000
TEXTS = 1_000_000
REPEATS = 3


def plain_calls(gens, n):
    """The four fields with the fake-data generators themselves: a company, a suffix, the
    country and the full name per row, each row's locale drawn at random."""
    rows = np.random.choice(len(gens), n)
    names, suffixes, countries, fulls = [], [], [], []
    for r in rows:
        g, country = gens[r]
        name, suffix = g.company(), g.company_suffix()
        names.append(name)
        suffixes.append(suffix)
        countries.append(country)
        fulls.append(f"{name} {suffix}")
    return pd.DataFrame({"co": names, "suf": suffixes, "cc": countries, "full": fulls})


def legal_regex():
    terms = set()
    for locale in LOCALES:
        provider = importlib.import_module(f"faker.providers.company.{locale}").Provider
        terms |= set(provider.company_suffixes) - NOT_LEGAL
    alternatives = "|".join(re.escape(t) for t in sorted(terms, key=len, reverse=True))
    return re.compile(rf"(?:[\s,]+(?:{alternatives}))+[\s,]*$", re.IGNORECASE)


def bench_sample():
    meta = Company("company", labels=CompanyLabels(name="co", suffix="suf", country="cc", full_name="full"),
                   locales=LOCALES)
    model = CompanyModel(meta)
    gens = [(Factory.create(loc), COUNTRY[loc]) for loc in LOCALES]
    # Interleaved rounds, so that the load of the shared machine falls on both alike.
    times = {"ours": [], "ref": []}
    for _ in range(REPEATS):
        start = time.perf_counter()
        ours = model.sample(SAMPLE_ROWS, produce_nans=False)
        times["ours"].append(time.perf_counter() - start)
        start = time.perf_counter()
        plain_calls(gens, SAMPLE_ROWS)
        times["ref"].append(time.perf_counter() - start)
    med, spread = statistics.median(times["ours"]), max(times["ours"]) - min(times["ours"])
    ref_med, ref_spread = statistics.median(times["ref"]), max(times["ref"]) - min(times["ref"])
    meta.convert_df_for_children(ours)
    stripped = float((ours["co"].map(basename) == ours["co"]).mean())
    print(f"{'sample, 100,000 rows':<34} {med:8.3f}s {spread:7.3f}s {SAMPLE_ROWS / med:12,.0f} rows/s")
    print(f"{'plain fake-data calls':<34} {ref_med:8.3f}s {ref_spread:7.3f}s {SAMPLE_ROWS / ref_med:12,.0f} rows/s")
    print(f"  ratio {med / ref_med:.2f}x (aim <= 1.5x); quality: base names without legal forms {stripped:.3f}, "
          f"countries {sorted(ours['cc'].unique())}")


def bench_basenames():
    gens = [Factory.create(loc) for loc in LOCALES]
    distinct = [gens[i % 3].company() for i in range(100_000)]
    rx = legal_regex()
    cases = {
        "repeated (100,000 distinct)": [distinct[i % len(distinct)] for i in range(TEXTS)],
        "all distinct": [f"{distinct[i % len(distinct)].split(' ')[0]}{i} {distinct[i % len(distinct)]}"
                         for i in range(TEXTS)],
    }
    for label, texts in cases.items():
        series = pd.Series(texts, dtype=object)
        times = {"ours": [], "ref": []}
        for _ in range(REPEATS + 2):
            start = time.perf_counter()
            ours = basenames(series)
            times["ours"].append(time.perf_counter() - start)
            start = time.perf_counter()
            ref = [rx.sub("", t) for t in texts]
            times["ref"].append(time.perf_counter() - start)
        med, spread = statistics.median(times["ours"]), max(times["ours"]) - min(times["ours"])
        ref_med, ref_spread = statistics.median(times["ref"]), max(times["ref"]) - min(times["ref"])
        agree = float(np.mean([a == b for a, b in zip(ours[:100_000], ref[:100_000])]))
        print(f"{'base names, ' + label:<44} {med:7.3f}s {spread:6.3f}s  regex {ref_med:7.3f}s "
              f"{ref_spread:6.3f}s  ratio {med / ref_med:.3f}x (aim <= 0.25x); agree with regex {agree:.3f}")


def main():
    warnings.simplefilter("ignore")
    print(f"build {build_type()}, python {sys.version.split()[0]}, load {os.getloadavg()[0]:.1f} "
          f"at {time.strftime('%H:%M:%S')}")
    bench_sample()
    bench_basenames()


if __name__ == "__main__":
    main()
