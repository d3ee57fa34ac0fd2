"""Time of one differentially private step (DP-SGD over 32 microbatches, Adam's rule) against
one ordinary Adam step on the same multilayer perceptron, all in native loops.  "closure" runs a
forward and a backward pass per microbatch (the form engines use); "row losses" runs one forward
pass and a backward pass per microbatch over its graph (the form of a loss vector)."""
import resource
import statistics
import sys

import torch

import common  # noqa: F401  (puts the build tree on the path)
from orvane._selftest import optim_probe

MICROBATCHES = 32
DEPTH = 2
REPEATS = 20  # steps per round
ROUNDS = 5
CASES = [(1024, 64), (1024, 256), (256, 64), (256, 256)]  # (batch, width)
KINDS = {"ordinary Adam": "adam", "private, closure": "private-closure",
         "private, row losses": "private-rows"}


def main():
    print(f"build {common.build_type()}, torch threads {torch.get_num_threads()}, "
          f"python {sys.version.split()[0]}, {MICROBATCHES} microbatches, MLP depth {DEPTH}")
    print(f"{'batch':>6} {'width':>6} {'stage':<22} {'ms/step':>9} {'spread':>8} {'rows/s':>11} "
          f"{'vs ordinary':>12} {'loss after':>11}")
    for batch, width in CASES:
        times = {stage: [] for stage in KINDS}
        losses = {}
        # Interleaved rounds, so that the load of the machine falls on every stage alike.
        for _ in range(ROUNDS):
            for stage, kind in KINDS.items():
                seconds, loss = optim_probe.time_steps(kind, batch, width, DEPTH, MICROBATCHES, REPEATS)
                times[stage].append(seconds)
                losses[stage] = loss
        base = statistics.median(times["ordinary Adam"])
        for stage, ts in times.items():
            med = statistics.median(ts)
            print(f"{batch:>6} {width:>6} {stage:<22} {med * 1e3:9.3f} {(max(ts) - min(ts)) * 1e3:8.3f} "
                  f"{batch / med:11,.0f} {med / base:11.2f}x {losses[stage]:11.4f}")
    print(f"peak RSS {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MiB")


if __name__ == "__main__":
    main()
