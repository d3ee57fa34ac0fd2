"""The tabular engine on diamonds (53,940 rows; numbers standardised, categories as codes):
training rows per second at several batch sizes, synthesis rows per second at several numbers of
rows per call, peak memory, and a cheap quality figure beside them (the mean over columns of
1 - KS statistic for numbers and 1 - total-variation distance for categories, synthetic against
original).

--step compares one training step at batch 256 in the same run: the engine's step, its dispatcher
calls (the profiler's count of operations, nested ones included), the GEMM bound (the step's 39
matrix products at the rate libtorch runs those shapes here), a plain PyTorch rendering of the
same step (same layers, losses and Adam, written with torch.nn), and the engine's private step
(DP-SGD, one microbatch per row) against its plain one."""
import argparse
import os
import resource
import statistics
import time

import numpy as np
import pandas as pd
import torch
from scipy import stats

import common  # noqa: F401  (puts the build tree on the path)
from orvane.common import summary
from orvane.common.generative import Dataset, TarskEngine
from orvane.common.module import module_registry
from orvane.common.optimizers.standard import Adam
from orvane.common.values import CategoricalValue, ContinuousValue, DataFrameValue

CAPACITY, LATENT, LAYERS, DEPTH = 128, 32, 2, 2


def diamonds():
    df = pd.read_csv(os.path.join(common.DATA, "diamonds.csv"))
    columns, values, categories = {}, {}, {}
    for name in df.columns:
        if df[name].dtype == object:
            codes, uniques = pd.factorize(df[name], sort=True)
            columns[name] = torch.tensor(codes + 1, dtype=torch.int64)
            values[name] = CategoricalValue(name, len(uniques))
            categories[name] = len(uniques)
        else:
            x = df[name].to_numpy(dtype=np.float64)
            columns[name] = torch.tensor((x - x.mean()) / x.std(), dtype=torch.float32)
            values[name] = ContinuousValue(name)
    return columns, values, categories


def engine_for(values):
    network = module_registry["resnet"]
    sizes = [CAPACITY] * LAYERS
    encoder = network(name="encoder", input_size=CAPACITY, layer_sizes=sizes, depths=DEPTH)
    decoder = network(name="decoder", input_size=LATENT, layer_sizes=sizes, depths=DEPTH)
    return TarskEngine(name="vae", df_value=DataFrameValue("df", values), encoder=encoder, decoder=decoder)


def quality(columns, out, categories):
    scores = []
    for name, original in columns.items():
        synthetic = out[name].numpy()
        if name in categories:
            k = categories[name] + 1
            p = np.bincount(original.numpy(), minlength=k) / len(original)
            q = np.bincount(synthetic, minlength=k) / len(synthetic)
            scores.append(1 - 0.5 * np.abs(p - q).sum())
        else:
            scores.append(1 - stats.ks_2samp(original.numpy(), synthetic).statistic)
    return float(np.mean(scores))


def linear_shapes(in_width, out_width):
    """(input, output) of every product of a forward pass of the engine's networks."""
    shapes = [(in_width, CAPACITY)]
    width = CAPACITY
    for _ in range(LAYERS):  # encoder
        shapes += [(width, width)] * DEPTH
    shapes += [(CAPACITY, LATENT)] * 2  # the Gaussian's two heads
    width = LATENT
    for _ in range(LAYERS):  # decoder: in -> in (depth - 1 times), in -> out, and the identity's map
        shapes += [(width, width)] * (DEPTH - 1) + [(width, CAPACITY)]
        if width != CAPACITY:
            shapes.append((width, CAPACITY))
        width = CAPACITY
    shapes.append((CAPACITY, out_width))
    return shapes


def gemm_bound(batch, shapes, repeats=200):
    """Seconds of the step's products alone: per layer the forward product and the two of its
    backward pass, each timed on its own shape."""
    total = 0.0
    for n_in, n_out in shapes:
        x, w, dy = torch.randn(batch, n_in), torch.randn(n_in, n_out), torch.randn(batch, n_out)
        for a, b in ((x, w), (dy, w.t()), (x.t(), dy)):
            out = torch.empty(a.shape[0], b.shape[1])
            for _ in range(10):
                torch.mm(a, b, out=out)
            start = time.perf_counter()
            for _ in range(repeats):
                torch.mm(a, b, out=out)
            total += (time.perf_counter() - start) / repeats
    return total


class PlainStep(torch.nn.Module):
    """The engine's step written plainly with torch.nn: embeddings and numbers in, the residual
    networks with batch normalisation, the Gaussian code, the weighted per-column losses, the
    prior's divergence, the l2 penalty, Adam with a per-variable clip."""

    def __init__(self, categories, numbers):
        super().__init__()
        nn = torch.nn
        self.categories, self.numbers = categories, numbers
        self.embeddings = nn.ModuleDict({c: nn.Embedding(n + 1, n + 1) for c, n in categories.items()})
        in_width = sum(n + 1 for n in categories.values()) + len(numbers)
        self.inp = nn.Linear(in_width, CAPACITY)

        def block(n_in, n_out):
            layers = []
            for _ in range(DEPTH - 1):
                layers += [nn.Linear(n_in, n_in, bias=False), nn.BatchNorm1d(n_in, momentum=0.01, eps=1e-6), nn.ReLU()]
            layers += [nn.Linear(n_in, n_out, bias=False), nn.BatchNorm1d(n_out, momentum=0.01, eps=1e-6)]
            return nn.ModuleDict({"body": nn.Sequential(*layers),
                                  "skip": nn.Linear(n_in, n_out, bias=False) if n_in != n_out else nn.Identity(),
                                  "bn": nn.BatchNorm1d(n_out, momentum=0.01, eps=1e-6)})

        self.encoder = nn.ModuleList([block(CAPACITY, CAPACITY) for _ in range(LAYERS)])
        self.mean, self.stddev = nn.Linear(CAPACITY, LATENT), nn.Linear(CAPACITY, LATENT)
        self.decoder = nn.ModuleList([block(LATENT if i == 0 else CAPACITY, CAPACITY) for i in range(LAYERS)])
        self.out = nn.Linear(CAPACITY, sum(n + 1 for n in categories.values()) + len(numbers))
        self.optimizer = torch.optim.Adam(self.parameters(), lr=0.01, eps=1e-7)

    @staticmethod
    def run(blocks, x):
        for b in blocks:
            x = torch.relu(b["bn"](b["skip"](x) + b["body"](x)))
        return x

    def step(self, batch):
        parts = [self.embeddings[c](batch[c]) for c in self.categories]
        for c in self.numbers:
            x = batch[c]
            parts.append(torch.where(torch.isnan(x), torch.randn_like(x), x).unsqueeze(-1))
        h = self.run(self.encoder, self.inp(torch.cat(parts, -1)))
        mean, stddev = self.mean(h), torch.nn.functional.softplus(self.stddev(h)) / np.log(2.0)
        y = self.out(self.run(self.decoder, mean + torch.randn_like(stddev) * stddev))
        loss, offset = 0.0, 0
        for c, n in self.categories.items():
            code = batch[c]
            ce = torch.nn.functional.cross_entropy(y[:, offset:offset + n + 1], code, reduction="none")
            loss = loss + (ce * (code != 0)).mean()
            offset += n + 1
        for c in self.numbers:
            x = batch[c]
            present = ~torch.isnan(x)
            loss = loss + (torch.where(present, y[:, offset] - torch.nan_to_num(x), torch.zeros(()))).pow(2).mean()
            offset += 1
        cov = stddev.square().clamp_min(1e-6)
        loss = loss + 0.5 * (-cov.log() + mean.square() + cov - 1).sum(-1).mean()
        loss = loss + 1e-4 * sum(0.5 * p.square().sum() for n, p in self.named_parameters() if "weight" in n)
        self.optimizer.zero_grad()
        loss.backward()
        for p in self.parameters():
            torch.nn.utils.clip_grad_norm_([p], 1.0)
        self.optimizer.step()


def step_figures(columns, values, categories, steps):
    """The step at batch 256 beside its bounds and references, all in this run."""
    batch = 256
    rows = len(next(iter(columns.values())))
    numbers = [c for c in columns if c not in categories]
    in_width = sum(n + 1 for n in categories.values()) + len(numbers)
    shapes = linear_shapes(in_width, in_width)
    flops = sum(6 * batch * i * o for i, o in shapes)
    figures = {}

    def engine_step(optimizer, count):
        engine = engine_for(values)
        engine.compile(optimizer=optimizer)
        data = Dataset.from_tensor_slices(columns).shuffle(rows).repeat().batch(1).batch(batch)
        engine.fit(data, steps_per_epoch=20, epochs=1, verbose=0)
        start = time.perf_counter()
        engine.fit(data, steps_per_epoch=count, epochs=1, verbose=0)
        return (time.perf_counter() - start) / count, engine, data

    plain, engine, data = engine_step(Adam(learning_rate=0.01, clipnorm=1.0, name="optimizer"), steps)
    with torch.autograd.profiler.profile(use_kineto=False) as prof:
        engine.fit(data, steps_per_epoch=10, epochs=1, verbose=0)
    calls = len(prof.function_events) / 10
    reference = PlainStep(categories, numbers)
    order = torch.randperm(rows)
    feeds = [{c: t[order[i * batch:(i + 1) * batch]] for c, t in columns.items()} for i in range(20)]
    for f in feeds[:5]:
        reference.step(f)
    start = time.perf_counter()
    for k in range(steps):
        reference.step(feeds[k % len(feeds)])
    torch_step = (time.perf_counter() - start) / steps
    bound = gemm_bound(batch, shapes)
    from orvane.common.optimizers.privacy import DPKerasAdamOptimizer
    private, _, _ = engine_step(DPKerasAdamOptimizer(l2_norm_clip=1.0, noise_multiplier=1.0, learning_rate=0.01),
                                5)
    figures["engine step"] = plain
    figures["GEMM bound"] = bound
    figures["plain PyTorch step"] = torch_step
    figures["private step"] = private
    print(f"step at batch {batch} ({flops / 1e6:.0f} MFLOP of products), load {os.getloadavg()[0]:.1f}:")
    print(f"  {'engine step':<22} {plain * 1e3:7.2f} ms  {calls:6.0f} dispatcher calls")
    print(f"  {'GEMM bound':<22} {bound * 1e3:7.2f} ms  engine / bound {plain / bound:.2f}x "
          f"({flops / bound / 1e9:.0f} GFLOP/s)")
    print(f"  {'plain PyTorch step':<22} {torch_step * 1e3:7.2f} ms  engine / PyTorch {plain / torch_step:.2f}x")
    print(f"  {'private step':<22} {private * 1e3:7.2f} ms  private / plain {private / plain:.2f}x")
    return figures


def timed(fn, repeats):
    fn()  # warm-up
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times), min(times), max(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--steps", type=int, default=100, help="training steps per timed run")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--step", action="store_true", help="only the step at batch 256 against its bounds")
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    print(f"build {common.build_type()}, torch {torch.__version__}, {torch.get_num_threads()} threads; "
          f"capacity {CAPACITY}, latent {LATENT}, {LAYERS} blocks of depth {DEPTH}")
    torch.manual_seed(0)
    summary.set_step(torch.zeros((), dtype=torch.int64))
    columns, values, categories = diamonds()
    rows = len(next(iter(columns.values())))
    step_figures(columns, values, categories, max(args.steps, 200))
    if args.step:
        return

    for batch in (512, 2048, 8192):
        engine = engine_for(values)
        engine.compile(optimizer=Adam(learning_rate=0.001, name="optimizer"))
        data = Dataset.from_tensor_slices(columns).shuffle(rows).repeat().batch(1).batch(batch)
        median, lo, hi = timed(lambda: engine.fit(data, steps_per_epoch=args.steps, epochs=1, verbose=0),
                               args.repeats)
        print(f"{'train batch ' + str(batch):24s} {median:7.3f} s per {args.steps} steps "
              f"(spread {lo:.3f}-{hi:.3f})  {batch * args.steps / median:12,.0f} rows/s")

    # A model trained long enough for the quality figure to mean something.
    engine = engine_for(values)
    engine.compile(optimizer=Adam(learning_rate=0.001, name="optimizer"))
    data = Dataset.from_tensor_slices(columns).shuffle(rows).repeat().batch(1).batch(1024)
    start = time.perf_counter()
    engine.fit(data, steps_per_epoch=50, epochs=40, verbose=0)
    print(f"{'train 2,000 steps':24s} {time.perf_counter() - start:7.3f} s at batch 1024")
    for n in (rows, 262_144, 1_048_576):
        median, lo, hi = timed(lambda: engine.synthesize(n), args.repeats)
        print(f"{'synthesize ' + format(n, ','):24s} {median:7.3f} s (spread {lo:.3f}-{hi:.3f})  "
              f"{n / median:12,.0f} rows/s")
    out = engine.synthesize(rows)
    print(f"{'quality (shapes)':24s} {quality(columns, out, categories):.3f}")
    print(f"{'peak RSS':24s} {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:7.0f} MB")


if __name__ == "__main__":
    main()
