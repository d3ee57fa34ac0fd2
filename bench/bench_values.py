"""The data-frame value over 20 categorical and 20 continuous columns at batch 1024: one step of
unify_inputs, a linear map to the output width, output_tensors(sample=True), loss and the backward
pass of the summed losses, against the same tensor operations written directly in libtorch
(orvane._selftest.values_probe, timed natively) in the same run."""
import os
import statistics
import time

import torch

from orvane._selftest import values_probe
from orvane.common.values import CategoricalValue, ContinuousValue, DataFrameValue

BATCH, COLUMNS, REPEATS, ITERATIONS = 1024, 20, 7, 50


def build():
    torch.manual_seed(0)
    values = {}
    for i in range(COLUMNS):
        values[f"cat{i}"] = CategoricalValue(f"cat{i}", 5 + i)
    for i in range(COLUMNS):
        values[f"num{i}"] = ContinuousValue(f"num{i}")
    frame = DataFrameValue("bench", values)
    inputs = {}
    for i in range(COLUMNS):
        inputs[f"cat{i}"] = torch.randint(0, 6 + i, (BATCH,))
        x = torch.randn(BATCH)
        x[::17] = float("nan")
        inputs[f"num{i}"] = x
    w = (torch.randn(frame.learned_input_size(), frame.learned_output_size()) * 0.1).requires_grad_()
    return frame, inputs, w


def library_step(frame, inputs, w):
    y = frame.unify_inputs(inputs) @ w
    frame.output_tensors(y, sample=True)
    sum(loss.sum() for loss in frame.loss(y, inputs).values()).backward()


def main():
    frame, inputs, w = build()
    cats = [frame[f"cat{i}"] for i in range(COLUMNS)]
    mus = [v.embeddings_mu for v in cats]
    freqs = [v.frequencies for v in cats]
    codes = [inputs[f"cat{i}"] for i in range(COLUMNS)]
    conts = [inputs[f"num{i}"] for i in range(COLUMNS)]
    print(f"torch {torch.__version__}, {torch.get_num_threads()} threads, pid {os.getpid()}")
    library_step(frame, inputs, w)
    values_probe.reference(mus, freqs, codes, conts, w, 3)
    lib, ref = [], []
    for _ in range(REPEATS):
        start = time.perf_counter()
        for _ in range(ITERATIONS):
            library_step(frame, inputs, w)
        lib.append((time.perf_counter() - start) / ITERATIONS)
        ref.append(values_probe.reference(mus, freqs, codes, conts, w, ITERATIONS) / ITERATIONS)
    ratios = [a / b for a, b in zip(lib, ref)]
    print(f"{'data-frame value step':28s} {statistics.median(lib) * 1e3:8.3f} ms "
          f"(spread {min(lib) * 1e3:.3f}-{max(lib) * 1e3:.3f}), {BATCH / statistics.median(lib):,.0f} rows/s")
    print(f"{'libtorch reference step':28s} {statistics.median(ref) * 1e3:8.3f} ms "
          f"(spread {min(ref) * 1e3:.3f}-{max(ref) * 1e3:.3f})")
    print(f"{'ratio':28s} {statistics.median(ratios):8.2f}x (spread {min(ratios):.2f}-{max(ratios):.2f})")


if __name__ == "__main__":
    main()
