"""The person model's sample over three locales against plain calls of the fake-data generators.

- sample: PersonModel.sample(rows) of a person with gender, title, first, last and full name,
  e-mail, user name, password and mobile number columns, its rows spread over en_GB, de_DE and
  fr_FR (the model fitted on a small table beforehand).
- baseline: the fake-data calls those columns need, made directly on one generator per locale in
  the same process: per row a generator drawn at random, then its gendered first name, its last
  name and its domain name, kept in lists.
The ratio sample / baseline is the cost of everything around the fake-data calls.

Usage: bench_person.py [rows]          (default 100,000)
"""
import os
import random
import statistics
import sys
import time

import numpy as np
import pandas as pd

from common import build_type

from faker import Factory  # noqa: E402

from orvane.config import PersonLabels  # noqa: E402
from orvane.metadata.factory import MetaExtractor  # noqa: E402
from orvane.metadata.value.annotation import Person  # noqa: E402
from orvane.model.models.person import PersonModel  # noqa: E402

LOCALES = ["en_GB", "de_DE", "fr_FR"]
REPEATS = 3


def fitted_model():
    rng = np.random.default_rng(0)
    n = 200
    gender = rng.choice(["M", "F", None], size=n, p=[0.48, 0.48, 0.04])
    df = pd.DataFrame({
        "gender": gender,
        "title": [{"M": "Mr", "F": "Mrs"}.get(g) for g in gender],
        "first": ["a"] * n, "last": ["b"] * n, "full": ["a b"] * n, "email": ["a@b.c"] * n,
        "user": ["ab"] * n, "pw": ["x"] * n, "mobile": ["0"] * n,
    })
    labels = PersonLabels(gender="gender", title="title", firstname="first", lastname="last", fullname="full",
                          email="email", username="user", password="pw", mobile_number="mobile")
    meta = Person("person", labels=labels, locales=LOCALES)
    MetaExtractor.extract(df, annotations=[meta])
    folded = df.copy()
    meta.revert_df_from_children(folded)
    return PersonModel(meta).fit(folded)


def baseline(rows):
    generators = [Factory.create(locale) for locale in LOCALES]
    genders = np.random.choice(["M", "F"], size=rows)
    picks = np.random.randint(0, len(generators), size=rows)
    start = time.perf_counter()
    first, last, domains = [], [], []
    for g, p in zip(genders, picks):
        gen = generators[p]
        first.append((gen.first_name_male if g == "M" else gen.first_name_female)())
        last.append(gen.last_name())
        domains.append(gen.domain_name())
    return time.perf_counter() - start


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    model = fitted_model()
    np.random.seed(0)
    random.seed(0)
    model.sample(1000)  # warm-up
    # The two are run in turns, so that a busy machine slows both alike; medians are printed.
    samples, plains = [], []
    for _ in range(REPEATS):
        start = time.perf_counter()
        out = model.sample(rows)
        samples.append(time.perf_counter() - start)
        plains.append(baseline(rows))
    sampled, plain = statistics.median(samples), statistics.median(plains)
    print(f"build={build_type()} threads={os.cpu_count()} rows={rows:,} repeats={REPEATS} "
          f"locales={','.join(LOCALES)}")
    print(f"sample    {sampled:7.2f} s  {rows / sampled:10,.0f} rows/s")
    print(f"baseline  {plain:7.2f} s  {rows / plain:10,.0f} rows/s")
    print(f"ratio     {sampled / plain:7.2f}x")
    print(f"missing persons {out['person'].isna().mean():.3f}")


if __name__ == "__main__":
    main()
