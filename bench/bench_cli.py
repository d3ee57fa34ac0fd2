"""The synthesize command against the same steps in one Python process: `synthesize diamonds.csv
-s 500 -o out.csv` run as a fresh process, beside a fresh interpreter that reads the CSV, extracts
the metadata, learns 500 steps, synthesizes as many rows and writes the CSV.  Both start cold
(imports included) and run in turn, so the machine's load falls on both alike.

    bench_cli.py
    bench_cli.py --data taxis.csv --steps 200 --repeats 5
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

import common

SCRIPT = os.path.join(common.ROOT, "build", "bin", "synthesize")

REFERENCE = """
import sys
sys.path.insert(0, {py!r})
import numpy as np, pandas as pd
from orvane import MetaExtractor, TarskSynthesizer
df = pd.read_csv({data!r})
synthesizer = TarskSynthesizer(MetaExtractor.extract(df))
synthesizer.learn(df, num_iterations={steps}, verbose=0)
synthesizer.synthesize(len(df)).to_csv({out!r}, index=False)
"""


def timed(cmd, env):
    start = time.perf_counter()
    subprocess.run(cmd, env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--data", default="diamonds.csv")
    parser.add_argument("--steps", type=int, default=500)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--threads", type=int, default=2)
    a = parser.parse_args()
    data = os.path.join(common.DATA, a.data)
    env = dict(os.environ, OMP_NUM_THREADS=str(a.threads))
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "out.csv")
        reference = [sys.executable if sys.executable.startswith("/usr/bin/") else "/usr/bin/python3", "-c",
                     REFERENCE.format(py=os.path.join(common.ROOT, "build", "python"), data=data, steps=a.steps,
                                      out=out)]
        command = [SCRIPT, data, "-s", str(a.steps), "-o", out]
        cli, ref = [], []
        for _ in range(a.repeats):
            cli.append(timed(command, env))
            ref.append(timed(reference, env))
    load = os.getloadavg()
    print(f"threads {a.threads}, load {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}, {a.repeats} runs each, alternating")
    c, r = statistics.median(cli), statistics.median(ref)
    print(f"{a.data:<12} -s {a.steps:<5} command {c:7.2f} s (min {min(cli):.2f})  "
          f"one process {r:7.2f} s (min {min(ref):.2f})  ratio {c / r:.3f} (of minima {min(cli) / min(ref):.3f})")


if __name__ == "__main__":
    main()
