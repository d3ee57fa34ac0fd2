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
