"""What the benchmarks share: the project's paths (the build tree's and the tests' helpers), the
build type, the repeated cars frame, the timing of repeated runs and the peak memory of a stage
run in a fresh process."""
import os
import resource
import statistics
import subprocess
import sys
import time

import numpy as np
import pandas as pd

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The frames the tests read (tests/data), so that a clone of the repository alone runs every
# benchmark and the plots.
DATA = os.path.join(ROOT, "tests", "data")

# The benchmarks run against the build tree, also when started without the Makefile.
if os.path.join(ROOT, "build", "python") not in sys.path:
    sys.path.insert(0, os.path.join(ROOT, "build", "python"))
# The stand-ins the tests and benchmarks share live beside the tests (after everything else, so
# that nothing there hides a module of the same name).
if os.path.join(ROOT, "tests", "python") not in sys.path:
    sys.path.append(os.path.join(ROOT, "tests", "python"))


def build_type():
    """CMAKE_BUILD_TYPE of the build tree, or "unknown"."""
    try:
        with open(os.path.join(ROOT, "build", "CMakeCache.txt")) as cache:
            for entry in cache:
                if entry.startswith("CMAKE_BUILD_TYPE:"):
                    return entry.split("=", 1)[1].strip()
    except OSError:
        pass
    return "unknown"


def cars_frame(rows):
    """cars.csv repeated to `rows` rows."""
    df = pd.read_csv(os.path.join(DATA, "cars.csv"))
    return df.iloc[np.arange(rows) % len(df)].reset_index(drop=True)


def timed_result(fn, repeats):
    """fn called once to warm up, then `repeats` timed calls: the last call's result, the median
    and the spread (largest less smallest) of their times in seconds."""
    fn()
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return result, statistics.median(times), max(times) - min(times)


def timed(fn, repeats):
    """The median and the spread of `timed_result`."""
    _, median, spread = timed_result(fn, repeats)
    return median, spread


def peak_rss(script, name, rows):
    """The peak resident set in MB of the stage `name` of `script` on `rows` rows, run alone in a
    fresh process (see `run_child`)."""
    out = subprocess.run([sys.executable, script, "--child", name, str(rows)], check=True,
                         capture_output=True, text=True, env={**os.environ})
    return int(out.stdout.strip().splitlines()[-1])


def run_child(stage):
    """In a process `peak_rss` started: runs stage(name, rows) as its arguments say and prints the
    peak resident set in MB; True there, False in any other process."""
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        stage(sys.argv[2], int(sys.argv[3]))
        print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024)
        return True
    return False


def census_frame(rows=32_561, seed=0):
    """A census-like frame of `rows` rows and 15 columns, generated: 9 categorical columns (texts,
    a few with missing values) and 6 whole-number columns, with dependencies between them
    (education and its number, age and marital status, sex and relationship, hours and income)."""
    rng = np.random.default_rng(seed)

    def pick(values, p=None, size=rows):
        p = None if p is None else np.asarray(p, dtype=float) / np.sum(p)
        return np.asarray(values, dtype=object)[rng.choice(len(values), size=size, p=p)]

    educations = ["Preschool", "1st-4th", "5th-6th", "7th-8th", "9th", "10th", "11th", "12th", "HS-grad",
                  "Some-college", "Assoc-voc", "Assoc-acdm", "Bachelors", "Masters", "Prof-school", "Doctorate"]
    education_num = np.clip(np.round(rng.normal(10, 2.5, rows)), 1, 16).astype(np.int64)
    age = np.clip(np.round(rng.gamma(6.0, 6.5, rows) + 17), 17, 90).astype(np.int64)
    married = rng.random(rows) < np.clip((age - 20) / 40, 0.05, 0.6)
    sex = np.where(rng.random(rows) < 0.67, "Male", "Female").astype(object)
    marital = np.where(married, "Married-civ-spouse",
                       pick(["Never-married", "Divorced", "Separated", "Widowed", "Married-spouse-absent",
                             "Married-AF-spouse"], [33, 14, 3, 3, 1.3, 0.1]))
    relationship = np.where(married, np.where(sex == "Male", "Husband", "Wife"),
                            pick(["Not-in-family", "Own-child", "Unmarried", "Other-relative"], [26, 16, 11, 3]))
    hours = np.clip(np.round(rng.normal(40, 12, rows)), 1, 99).astype(np.int64)
    score = 0.35 * (education_num - 10) + 0.04 * (hours - 40) + 0.8 * married + 0.02 * (age - 38)
    income = np.where(rng.random(rows) < 1 / (1 + np.exp(-(score - 1.3))), ">50K", "<=50K").astype(object)
    gain = np.where(rng.random(rows) < 0.08, np.round(rng.lognormal(8.5, 1.0, rows)), 0).astype(np.int64)
    loss = np.where(rng.random(rows) < 0.05, np.round(rng.normal(1900, 350, rows)), 0).astype(np.int64)

    def with_missing(values, share):
        values = values.copy()
        values[rng.random(rows) < share] = np.nan
        return values

    return pd.DataFrame({
        "age": age,
        "workclass": with_missing(pick(["Private", "Self-emp-not-inc", "Local-gov", "State-gov", "Self-emp-inc",
                                        "Federal-gov", "Without-pay", "Never-worked"],
                                       [70, 8, 6.4, 4, 3.4, 2.9, 0.05, 0.02]), 0.056),
        "fnlwgt": np.round(rng.lognormal(12.0, 0.55, rows)).astype(np.int64),
        "education": np.asarray(educations, dtype=object)[education_num - 1],
        "education-num": education_num,
        "marital-status": marital,
        "occupation": with_missing(pick(["Prof-specialty", "Craft-repair", "Exec-managerial", "Adm-clerical",
                                         "Sales", "Other-service", "Machine-op-inspct", "Transport-moving",
                                         "Handlers-cleaners", "Farming-fishing", "Tech-support",
                                         "Protective-serv", "Priv-house-serv", "Armed-Forces"],
                                        [13, 13, 12, 12, 11, 10, 6, 5, 4, 3, 3, 2, 0.5, 0.03]), 0.057),
        "relationship": relationship,
        "race": pick(["White", "Black", "Asian-Pac-Islander", "Amer-Indian-Eskimo", "Other"], [85, 9.6, 3.2, 1, 0.8]),
        "sex": sex,
        "capital-gain": gain,
        "capital-loss": loss,
        "hours-per-week": hours,
        "native-country": with_missing(pick(["United-States"] + [f"Country-{i}" for i in range(40)],
                                            [90] + list(np.geomspace(2, 0.01, 40))), 0.018),
        "income": income,
    })
