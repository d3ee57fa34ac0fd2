"""Forward and backward passes of the residual stack the tabular synthesizer builds (capacity 128,
two blocks of depth 2, batch 1024 on three axes), beside a plain libtorch Sequential of the same
linear and normalisation layers timed in the same run."""
import resource
import statistics
import sys
import time

import torch

from orvane._selftest import nn_probe
from orvane.common.transformations.resnet import ResnetTransformation

CAPACITY = 128
BLOCKS = 2
DEPTH = 2
BATCH = 1024
PASSES = 50  # per round
ROUNDS = 7


def from_python(stack, x, passes):
    weights = stack.trainable_weights
    stack(x, training=True).sum().backward()
    start = time.perf_counter()
    for _ in range(passes):
        for w in weights:
            w.grad.zero_()  # as the native loop's zero_grad does
        stack(x, training=True).sum().backward()
    return (time.perf_counter() - start) / passes


def main():
    torch.manual_seed(0)
    print(f"build Release, torch threads {torch.get_num_threads()}, python {sys.version.split()[0]}")
    stack = ResnetTransformation("encoder", CAPACITY, [CAPACITY] * BLOCKS, depths=DEPTH)
    x = torch.randn(BATCH, 1, CAPACITY)
    times = {"orvane stack (native loop)": [], "orvane stack (Python loop)": [],
             "libtorch Sequential": []}
    # Interleaved rounds, so that the load of the machine falls on all three alike.
    for _ in range(ROUNDS):
        times["orvane stack (native loop)"].append(nn_probe.time_layer(stack, x, PASSES))
        times["orvane stack (Python loop)"].append(from_python(stack, x, PASSES))
        times["libtorch Sequential"].append(
            nn_probe.time_baseline(CAPACITY, BLOCKS, DEPTH, x, PASSES))
    base = statistics.median(times["libtorch Sequential"])
    for w in stack.trainable_weights:
        w.grad = None
    out = stack(x, training=True)
    out.sum().backward()
    # A backward pass that stopped early shows as gradients missing from the first layer.
    first = stack.layers[0].layers[0].weight.grad
    grad_norm = float("nan") if first is None else float(first.norm())
    out = out.detach()
    print(f"{'stage':<30} {'ms/pass':>9} {'spread':>8} {'rows/s':>12} {'vs Sequential':>14}")
    for stage, ts in times.items():
        med = statistics.median(ts)
        print(f"{stage:<30} {med * 1e3:9.3f} {(max(ts) - min(ts)) * 1e3:8.3f} {BATCH / med:12,.0f} "
              f"{med / base:13.2f}x")
    print(f"quality: output mean {out.mean():.4f}, share positive {(out > 0).float().mean():.3f}, "
          f"first weight's gradient norm {grad_norm:.1f}")
    print(f"peak RSS {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MiB")


if __name__ == "__main__":
    main()
