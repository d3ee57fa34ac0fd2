"""Forward and backward of the LSTM layer against libtorch's own LSTM module of the same size, and
the continuous value's loss over a batch; figures printed, nothing asserted."""
import statistics
import time

import torch

from orvane.common.transformations.lstm import LstmTransformation
from orvane.common.values.continuous import ContinuousValue

BATCH, STEPS, FEATURES, UNITS = 256, 20, 16, 64
REPEATS = 20


def timed(step):
    step()  # warm-up
    times = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        step()
        times.append(time.perf_counter() - start)
    return statistics.median(times), statistics.pstdev(times)


def lstm_step(layer):
    x = torch.randn(BATCH, STEPS, FEATURES)

    def step():
        out = layer(x)
        out = out[0] if isinstance(out, tuple) else out
        out.sum().backward()

    return step


def continuous_step():
    value = ContinuousValue(name="c")
    xs = torch.randn(BATCH * 64)
    xs[::7] = float("nan")
    y = torch.randn(BATCH * 64, 1, requires_grad=True)

    def step():
        value.loss(y=y, xs=xs).sum().backward()
        value.unify_inputs(xs=xs)

    return step


def main():
    print(f"threads {torch.get_num_threads()}, batch {BATCH}, steps {STEPS}, units {UNITS}")
    ours = LstmTransformation("rnn", FEATURES, UNITS)
    plain = torch.nn.LSTM(FEATURES, UNITS, batch_first=True)
    for label, step in [("LstmTransformation", lstm_step(ours)), ("torch.nn.LSTM", lstm_step(plain))]:
        median, spread = timed(step)
        print(f"{label:<20} fwd+bwd {median * 1e3:8.2f} ms ± {spread * 1e3:5.2f}   "
              f"{BATCH / median:10.0f} sequences/s")
    median, spread = timed(continuous_step())
    print(f"{'ContinuousValue':<20} loss+bwd+unify {median * 1e3:8.3f} ms ± {spread * 1e3:5.3f}   "
          f"{BATCH * 64 / median:10.0f} rows/s")


if __name__ == "__main__":
    main()
