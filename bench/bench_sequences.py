"""The sequence synthesizers: windowing against pandas' stable sort + groupby.cumcount + take,
training steps against a plain torch model of the same layers on the same arrays and batches and
against the libtorch reference of the engine's own networks at the frame's widths, the share of
learn() spent before the engine's fit, one entity of 100 steps against a plain LSTMCell
loop, and quality beside the tabular synthesizer and a bootstrap of real entities.  Figures are
printed, nothing is asserted.

    OMP_NUM_THREADS=2 /usr/bin/python3 bench/bench_sequences.py [--steps 300] [--frames stocks,seattle,taxis]
"""
import argparse
import os
import resource
import subprocess
import sys
import time
import warnings

import numpy as np
import pandas as pd

import common  # noqa: F401  (paths)
import torch
from scipy import stats

from orvane._selftest import velmor_probe
from orvane.complex.brisel import EventSynthesizer
from orvane.complex.corvith import _window_frame
from orvane.complex.gorvath import KelmricSynthesizer
from orvane.config import DeepStateConfig

DATA = common.DATA


def load(name):
    return pd.read_csv(os.path.join(DATA, name))


def stocks():
    df = load("stocks.csv")
    df["date"] = pd.to_datetime(df["date"], format="%b %d %Y")
    return df


def seattle():
    df = load("seattle-weather.csv")
    df["date"] = pd.to_datetime(df["date"])
    df["station"] = "seattle"
    return df


def taxis():
    df = load("taxis.csv")
    df["pickup"] = pd.to_datetime(df["pickup"])
    return df[["pickup_zone", "pickup", "pickup_borough", "dropoff_zone", "distance", "fare"]].dropna()


def million():
    """Stocks resampled with noise into 10,000 entities of 100 steps."""
    rng = np.random.default_rng(0)
    base = stocks()
    series = [np.resize(g["price"].to_numpy(), 100) for _, g in base.groupby("symbol")]
    picks = rng.integers(len(series), size=10_000)
    prices = np.concatenate([series[p] * rng.lognormal(0, 0.1) + rng.normal(0, 1, 100) for p in picks])
    ids = np.repeat([f"s{i:05d}" for i in range(10_000)], 100)
    order = rng.permutation(len(ids))
    return pd.DataFrame({"symbol": ids[order], "date": np.tile(pd.date_range("2000-01-01", periods=100, freq="MS"), 10_000)[order],
                         "price": prices[order]})


# How each frame is learned: constructor, its roles and configuration, what synthesis needs.
SETUPS = {
    "stocks": dict(cls=KelmricSynthesizer, frame=stocks, id="symbol", time="date",
                   roles=dict(event_cols=["price"]), config=dict(max_time_steps=100)),
    "seattle": dict(cls=KelmricSynthesizer, frame=seattle, id="station", time="date",
                    roles=dict(event_cols=["precipitation", "temp_max", "temp_min", "wind", "weather"],
                               random_windows=200),
                    config=dict(max_time_steps=30)),
    "taxis": dict(cls=EventSynthesizer, frame=taxis, id="pickup_zone", time="pickup",
                  roles=dict(event_cols=["distance", "fare", "dropoff_zone"], const_cols=["pickup_borough"],
                             sample_cols=["dropoff_zone"]),
                  config=dict(max_time_steps=30)),
}


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def windowing(frame, id_idx, T):
    """The native windows of every entity's first T rows against pandas' stable sort, cumcount and
    one take per column."""
    def reference():
        order = frame[id_idx].argsort(kind="stable")
        sorted_ = frame.take(order)
        step = sorted_.groupby(id_idx, sort=False).cumcount()
        return sorted_[step.to_numpy() < T]

    times = {}
    for name, run in (("native", lambda: _window_frame(frame, id_idx, T, True, 0, False, [])), ("pandas", reference)):
        best = np.inf
        for _ in range(3):
            start = time.perf_counter()
            run()
            best = min(best, time.perf_counter() - start)
        times[name] = best
    return times


def plain_torch_steps(arrays, series_cols, bs, config, steps):
    """A plain model of the engine's layers (inference and transition LSTM stacks, dense heads,
    Adam) trained on the same W x T arrays in batches of bs; steps per second."""
    x = torch.cat([torch.as_tensor(arrays[c], dtype=torch.float32).unsqueeze(-1) for c in series_cols], -1)
    x = torch.nan_to_num(x)
    width = x.shape[-1]
    cap, latent = config.capacity, config.latent_size
    inference = torch.nn.LSTM(width, cap, config.num_time_layers, batch_first=True)
    transition = torch.nn.LSTM(latent, cap, config.num_time_layers, batch_first=True)
    head_z = torch.nn.Linear(cap, 2 * latent)
    head_y = torch.nn.Sequential(torch.nn.Linear(cap, cap), torch.nn.ReLU(), torch.nn.Linear(cap, width))
    params = [p for m in (inference, transition, head_z, head_y) for p in m.parameters()]
    opt = torch.optim.Adam(params, lr=config.learning_rate, eps=1e-7)
    rows = x.shape[0]
    start = time.perf_counter()
    for _ in range(steps):
        batch = x[torch.randint(rows, (bs,))]
        h, _ = inference(batch)
        mu, log_sigma = head_z(h).chunk(2, -1)
        z = mu + log_sigma.exp() * torch.randn_like(mu)
        g, _ = transition(z)
        loss = ((head_y(g) - batch) ** 2).mean() + 1e-3 * (mu ** 2).mean()
        opt.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(params, 1.0)
        opt.step()
    return steps / (time.perf_counter() - start)


def reference_sizes(engine, config):
    """The engine's widths as the libtorch reference of its networks takes them: its continuous
    time-series columns, its categorical ones as one categorical of their summed widths."""
    from orvane.common.values.categorical import CategoricalValue
    values = engine.df_value_kelm_ric._values.values()
    cats = [v for v in values if isinstance(v, CategoricalValue)]
    id_in, const_in = engine.df_value_id.learned_input_size(), engine.df_value_const.learned_input_size()
    # A reference layer of no inputs cannot be initialised; one input column costs nothing.
    return dict(id_in=max(id_in, 1 - const_in), const_in=const_in,
                const_out=engine.df_value_const.learned_output_size(), series_cont=len(values) - len(cats),
                categories=max(sum(v.learned_output_size() for v in cats) - 1, 1),
                embedding=sum(v.learned_input_size() for v in cats), exog=engine.df_value_exog.learned_input_size(),
                latent=config.latent_size, capacity=config.capacity, id_capacity=config.id_capacity,
                id_layers=config.num_id_layers, time_layers=config.num_time_layers)


def plain_cell_loop(config, width, n=100, repeats=5):
    cell = torch.nn.LSTMCell(width + config.latent_size, config.capacity)
    head = torch.nn.Linear(config.capacity, width)
    best = np.inf
    with torch.no_grad():
        for _ in range(repeats):
            h = torch.zeros(1, config.capacity)
            c = torch.zeros(1, config.capacity)
            y = torch.zeros(1, width)
            z = torch.randn(1, config.latent_size)
            start = time.perf_counter()
            for _ in range(n):
                h, c = cell(torch.cat([y, z], -1), (h, c))
                y = head(h) + torch.randn(1, width)
            best = min(best, time.perf_counter() - start)
    return best


def trimmed(entity, columns):
    """An entity without its trailing all-missing steps (padding a synthetic entity generates)."""
    present = entity[columns].notna().any(axis=1).to_numpy()
    last = np.flatnonzero(present)
    return entity.iloc[: last[-1] + 1] if len(last) else entity.iloc[:0]


def quality(real_entities, synth_entities, numeric, categorical):
    """(a) column shapes, (b) 1 - KS of the per-entity lag-1 autocorrelations, (c) 1 - TVD of the
    entity lengths."""
    real = pd.concat(real_entities)
    synth = pd.concat(synth_entities) if synth_entities else real.iloc[:0]
    shapes = []
    for c in numeric:
        a, b = pd.to_numeric(real[c], errors="coerce").dropna(), pd.to_numeric(synth[c], errors="coerce").dropna()
        if len(a) and len(b):
            shapes.append(1 - stats.ks_2samp(a, b).statistic)
    for c in categorical:
        p = real[c].value_counts(normalize=True)
        q = synth[c].value_counts(normalize=True)
        shapes.append(1 - 0.5 * p.sub(q, fill_value=0).abs().sum())
    lags = []
    for c in numeric:
        ra = [e[c].astype(float).autocorr(1) for e in real_entities if len(e) > 2]
        sa = [e[c].astype(float).autocorr(1) for e in synth_entities if len(e) > 2]
        ra, sa = [v for v in ra if np.isfinite(v)], [v for v in sa if np.isfinite(v)]
        if ra and sa:
            lags.append(1 - stats.ks_2samp(ra, sa).statistic)
    lengths_r = pd.Series([len(e) for e in real_entities]).value_counts(normalize=True)
    lengths_s = pd.Series([len(e) for e in synth_entities]).value_counts(normalize=True)
    length_score = 1 - 0.5 * lengths_r.sub(lengths_s, fill_value=0).abs().sum()
    a, b = float(np.mean(shapes)), float(np.mean(lags)) if lags else float("nan")
    return a, b, length_score, float(np.nanmean([a, b, length_score]))


def entities_of(df, id_idx, time_idx, T):
    return [g.sort_values(time_idx).head(T).reset_index(drop=True) for _, g in df.groupby(id_idx)]


def run_frame(name, steps):
    s = SETUPS[name]
    df = s["frame"]()
    config = DeepStateConfig(**s["config"])
    np.random.seed(0)
    torch.manual_seed(0)
    start = time.perf_counter()
    syn = s["cls"](df, s["id"], s["time"], config=config, **s["roles"])
    built = time.perf_counter() - start
    T = int(syn.df_processed.index.get_level_values("_step").max()) + 1
    W = len(syn.df_processed) // T
    # The work learn() does before the engine's fit: fits, transform, arrays, stream.
    engine = syn._engine
    fit = engine.fit
    marks = {}

    class Timed:
        def __init__(self, inner):
            self.inner = inner

        def __getattr__(self, item):
            if item == "fit":
                def timed_fit(*a, **k):
                    marks["fit"] = time.perf_counter()
                    return fit(*a, **k)
                return timed_fit
            return getattr(self.inner, item)

    syn._engine = Timed(engine)
    per_epoch = max(steps // 4, 1)
    start = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        syn.learn(epochs=steps // per_epoch, steps_per_epoch=per_epoch)
    learned = time.perf_counter() - start
    syn._engine = engine
    before_fit = marks["fit"] - start
    done_steps = (steps // per_epoch) * per_epoch
    rate = done_steps / (learned - before_fit)
    print(f"\n[{name}] {len(df):,} rows, W={W:,} windows of T={T}, bs={config.batch_size}; construction {built:.2f} s, "
          f"peak {peak_mb():.0f} MB")
    print(f"  learn {learned:.1f} s: before fit {before_fit:.2f} s ({100 * before_fit / learned:.1f} %), "
          f"{rate:.1f} steps/s = {rate * config.batch_size * T:,.0f} bs*T steps/s")
    # The plain model on the same arrays.
    processed = syn.df_processed
    series_cols = [c for c in syn.event_cols if c in processed and pd.api.types.is_numeric_dtype(processed[c])]
    if series_cols:
        arrays = {c: processed[c].to_numpy(dtype=float).reshape(-1, T) for c in series_cols}
        plain = plain_torch_steps(arrays, series_cols, config.batch_size, config, min(done_steps, 200))
        print(f"  plain torch model: {plain:.1f} steps/s; engine / plain = {rate / plain:.2f}x")
    # The libtorch reference of the engine's own networks, loss and Adam at this frame's widths
    # (the plain model above has fewer layers: one-way inference, no transition or identifier
    # networks, no divergences).
    sizes = reference_sizes(engine, config)
    ref = 1 / velmor_probe.time_train_step(sizes, config.batch_size, T, config.dropout_rate,
                                           config.regularization_weight, config.learning_rate, config.clipnorm,
                                           min(done_steps, 50))
    print(f"  libtorch reference of the engine's networks: {ref:.1f} steps/s; engine / reference = {rate / ref:.2f}x")
    one_ref = velmor_probe.time_generation(sizes, 1, 100, 20)
    # One entity of 100 steps.
    exog = None
    if s["cls"] is KelmricSynthesizer:
        exog = df[[s["time"]]].sort_values(s["time"]).drop_duplicates().head(100).reset_index(drop=True)
        if len(exog) < 100:
            exog = pd.DataFrame({s["time"]: pd.date_range("2000-01-01", periods=100, freq="D")})
    best = np.inf
    for _ in range(5):
        start = time.perf_counter()
        syn.synthesize(100, df_exogenous=exog)
        best = min(best, time.perf_counter() - start)
    calls = []
    inner = engine.synthesize

    def engine_only(**k):
        start = time.perf_counter()
        out = inner(**k)
        calls.append(time.perf_counter() - start)
        return out

    engine.synthesize = engine_only
    for _ in range(5):
        syn.synthesize(100, df_exogenous=exog)
    del engine.synthesize
    calls.sort()
    width = sum(v.learned_output_size() for v in engine.df_value_kelm_ric.values())
    cell = plain_cell_loop(config, width)
    print(f"  synthesize(100): {best * 1e3:.1f} ms ({1 / best:.1f} entities/s, {100 / best:,.0f} steps/s); "
          f"of which the engine {calls[0] * 1e3:.1f} ms; plain LSTMCell loop {cell * 1e3:.1f} ms; ratio {best / cell:.2f}x "
          f"(engine {calls[0] / cell:.2f}x); libtorch reference step loop {one_ref * 1e3:.1f} ms; peak {peak_mb():.0f} MB")
    # Quality.
    ts_cols = [c for c in syn.event_cols if c not in syn.sample_cols]
    numeric = [c for c in ts_cols if pd.api.types.is_numeric_dtype(df[c])]
    categorical = [c for c in syn.event_cols if c not in numeric]
    real_entities = entities_of(df, s["id"], s["time"], T)
    if name == "seattle":  # one long entity: windows stand for entities
        long = real_entities[0]
        real_entities = [long.iloc[i:i + T].reset_index(drop=True) for i in range(0, len(long) - T + 1, T)]
    lengths = [len(e) for e in real_entities]
    synth_entities = []
    torch.manual_seed(1)
    np.random.seed(1)
    for i in range(60 if len(real_entities) < 60 else min(len(real_entities), 100)):
        n = T
        ex = None
        if exog is not None:
            ex = real_entities[i % len(real_entities)][[s["time"]]] if len(real_entities[i % len(real_entities)]) >= n else exog.head(n)
        out = syn.synthesize(n, df_exogenous=ex)
        synth_entities.append(trimmed(out, s["roles"]["event_cols"]))
    mine = quality(real_entities, synth_entities, numeric, categorical)
    rng = np.random.default_rng(2)
    boot = [real_entities[i] for i in rng.integers(len(real_entities), size=len(synth_entities))]
    bootstrap = quality(real_entities, boot, numeric, categorical)
    tabular = tabular_baseline(df, s, real_entities, numeric, categorical, T, sum(lengths))
    for label, q in (("sequence", mine), ("tabular", tabular), ("bootstrap", bootstrap)):
        print(f"  quality {label:9s}: shapes {q[0]:.3f}  lag-1 {q[1]:.3f}  lengths {q[2]:.3f}  mean {q[3]:.3f}")


def tabular_baseline(df, s, real_entities, numeric, categorical, T, rows):
    """The tabular synthesizer on the same rows; its rows grouped by identifier, ordered by time."""
    import orvane
    cols = [s["id"], s["time"]] + list(s["roles"]["event_cols"]) + list(s["roles"].get("const_cols", []))
    frame = df[list(dict.fromkeys(cols))]
    try:
        meta = orvane.MetaExtractor.extract(frame)
        synthesizer = orvane.TarskSynthesizer(meta)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            synthesizer.learn(frame, num_iterations=1000, verbose=0)
        made = synthesizer.synthesize(max(rows, len(frame)))
        made[s["time"]] = pd.to_datetime(made[s["time"]], errors="coerce")
        entities = entities_of(made, s["id"], s["time"], T)
        if len(real_entities) > 1 and len(entities) > 1:
            pass
        else:
            entities = [made.iloc[i:i + T].reset_index(drop=True) for i in range(0, len(made) - T + 1, T)]
        return quality(real_entities, entities, numeric, categorical)
    except Exception as e:  # a baseline that cannot run is reported, not fatal
        print(f"  tabular baseline failed: {e!r}")
        return (float("nan"),) * 4


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--steps", type=int, default=300)
    parser.add_argument("--frames", default="stocks,seattle,taxis")
    parser.add_argument("--threads", type=int, default=2)
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    print(f"build {common.build_type()}, threads {args.threads}, {subprocess.run(['uptime'], capture_output=True, text=True).stdout.strip()}")
    big = million()
    t = windowing(big, "symbol", 100)
    print(f"windowing 1,000,000 rows (10,000 entities x 100): native {t['native'] * 1e3:.0f} ms, "
          f"pandas stable sort + cumcount + take {t['pandas'] * 1e3:.0f} ms, ratio {t['native'] / t['pandas']:.2f}x")
    for name in args.frames.split(","):
        run_frame(name, args.steps)


if __name__ == "__main__":
    main()
