"""The sequence synthesizers: windowing against pandas' stable sort + groupby.cumcount + take,
training steps against the libtorch reference of the engine's own networks at the frame's widths
(interleaved in the same run, best of several rounds) and against a plain torch model, the engine's
LSTM kernels against libtorch's LSTM on the same batches, the share of learn() spent before the
engine's fit, one entity of 100 steps against a plain LSTMCell loop, and quality (mean lag-1,
pooled 1 - KS of each number column, 1 - TVD of the entity lengths, 1 - KS of the events' gaps)
beside a bootstrap of real entities and entities of iid real rows.  Frames: a panel built from
stocks and the weather (15 entities of up to 123 months, a count and a rate), stocks, taxis as
events, seattle-weather windows.  Figures are printed, nothing is asserted.

    /usr/bin/python3 bench/bench_sequences.py [--steps 300] [--threads 4] [--frames panel,stocks,taxis]
    /usr/bin/python3 bench/bench_sequences.py --synthesis --steps 20 --rounds 5 --frames panel   (one entity only)
"""
import argparse
import contextlib
import io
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


def panel():
    """15 entities of monthly rows: each stock's price, scaled, as a count (three scales per stock)
    and the share of rainy days of a weather month as a rate (each entity its own offset into
    the four weather years)."""
    base = stocks()
    weather = seattle()
    months = weather.groupby(weather["date"].dt.to_period("M"))["precipitation"].apply(lambda p: float((p > 0).mean()))
    rates = months.to_numpy()
    parts = []
    for k, scale in enumerate((1.0, 1.5, 2.0)):
        for i, (symbol, g) in enumerate(base.sort_values("date").groupby("symbol")):
            n = len(g)
            offset = (16 * k + 5 * i) % len(rates)
            parts.append(pd.DataFrame({"industry": f"{symbol}-{k}", "month": g["date"].to_numpy(),
                                       "count": np.round(g["price"].to_numpy() * scale).astype(np.int64),
                                       "rate": rates[(offset + np.arange(n)) % len(rates)]}))
    return pd.concat(parts, ignore_index=True)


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
    "panel": dict(cls=KelmricSynthesizer, frame=panel, id="industry", time="month",
                  roles=dict(event_cols=["count", "rate"]), config=dict(max_time_steps=123)),
    "stocks": dict(cls=KelmricSynthesizer, frame=stocks, id="symbol", time="date",
                   roles=dict(event_cols=["price"]), config=dict(max_time_steps=123)),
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


def gaps_of(entities, time_idx):
    """Every gap between consecutive events of the entities, in minutes (numbers as they are)."""
    out = []
    for e in entities:
        t = e[time_idx]
        if pd.api.types.is_datetime64_any_dtype(t):
            out.append(t.diff().dt.total_seconds().dropna().to_numpy() / 60)
        else:
            out.append(pd.to_numeric(t).diff().dropna().to_numpy())
    return np.concatenate(out) if out else np.zeros(0)


def quality(real_entities, synth_entities, numeric, time_idx=None):
    """Per number column the mean lag-1 autocorrelation within entities and the pooled 1 - KS; the
    entities' lengths' 1 - TVD; with a time column, the pooled gaps' 1 - KS."""
    real = pd.concat(real_entities)
    synth = pd.concat(synth_entities) if synth_entities else real.iloc[:0]
    out = {}
    for c in numeric:
        a, b = pd.to_numeric(real[c], errors="coerce").dropna(), pd.to_numeric(synth[c], errors="coerce").dropna()
        out[f"{c} 1-KS"] = 1 - stats.ks_2samp(a, b).statistic if len(a) and len(b) else float("nan")
        lags = [pd.to_numeric(e[c], errors="coerce").astype(float).autocorr(1) for e in synth_entities if len(e) > 2]
        lags = [v for v in lags if np.isfinite(v)]
        out[f"{c} lag-1"] = float(np.mean(lags)) if lags else float("nan")
    lengths_r = pd.Series([len(e) for e in real_entities]).value_counts(normalize=True)
    lengths_s = pd.Series([len(e) for e in synth_entities]).value_counts(normalize=True)
    out["lengths 1-TVD"] = 1 - 0.5 * lengths_r.sub(lengths_s, fill_value=0).abs().sum()
    if time_idx is not None:
        a, b = gaps_of(real_entities, time_idx), gaps_of(synth_entities, time_idx)
        out["gaps 1-KS"] = 1 - stats.ks_2samp(a, b).statistic if len(a) and len(b) else float("nan")
    return out


def iid_rows(real_entities, count, rng, time_idx=None):
    """Entities of the real lengths (drawn) made of rows drawn independently from all real rows; for
    events the times restart from a real entity's start with real gaps drawn independently."""
    pool = pd.concat(real_entities, ignore_index=True)
    gaps = gaps_of(real_entities, time_idx) if time_idx is not None else None
    out = []
    for _ in range(count):
        n = len(real_entities[rng.integers(len(real_entities))])
        e = pool.iloc[rng.integers(len(pool), size=n)].reset_index(drop=True)
        if gaps is not None and n:
            start = real_entities[rng.integers(len(real_entities))][time_idx].iloc[0]
            steps = np.r_[0.0, np.cumsum(rng.choice(gaps, size=n - 1))]
            e[time_idx] = (start + pd.to_timedelta(steps, unit="min")) if isinstance(start, pd.Timestamp) else start + steps
        out.append(e)
    return out


def generated_entities(syn, s, real_entities, exog, T, count):
    """`count` synthetic entities of T steps, a time series under a real entity's dates (taken in
    turn; the first T of the frame's for a shorter entity), trimmed of trailing padding."""
    made = []
    for i in range(count):
        ex = None
        if exog is not None:
            entity = real_entities[i % len(real_entities)]
            ex = entity[[s["time"]]] if len(entity) >= T else exog.head(T)
        made.append(trimmed(syn.synthesize(T, df_exogenous=ex), s["roles"]["event_cols"]))
    return made


def extremes(real_entities, synth_entities, c):
    """The synthetic minimum and maximum of a column, and how far inside the real range's ends they
    stay as shares of the range (negative: outside)."""
    a = pd.to_numeric(pd.concat(real_entities)[c], errors="coerce").astype(float)
    b = pd.to_numeric(pd.concat(synth_entities)[c], errors="coerce").astype(float)
    span = (a.max() - a.min()) or 1.0
    return (f"{c} {b.min():.3f} .. {b.max():.3f} (real {a.min():.3f} .. {a.max():.3f}; ends "
            f"{(b.min() - a.min()) / span:+.3f} / {(a.max() - b.max()) / span:+.3f})")


def entities_of(df, id_idx, time_idx, T):
    return [g.sort_values(time_idx).head(T).reset_index(drop=True) for _, g in df.groupby(id_idx)]


class TimedFit:
    """The engine with its fit timed: the moment learn() hands over to it and the moment it returns."""

    def __init__(self, inner, marks):
        self.inner, self.marks = inner, marks

    def __getattr__(self, item):
        if item != "fit":
            return getattr(self.inner, item)

        def timed_fit(*a, **k):
            self.marks["fit"] = time.perf_counter()
            out = self.inner.fit(*a, **k)
            self.marks["done"] = time.perf_counter()
            return out
        return timed_fit


def quiet_learn(syn, epochs, steps_per_epoch):
    with warnings.catch_warnings(), contextlib.redirect_stdout(io.StringIO()):
        warnings.simplefilter("ignore")
        syn.learn(epochs=epochs, steps_per_epoch=steps_per_epoch)


def entity_exogenous(s, df, T):
    """The exogenous rows of one time-series entity of 100 steps: the frame's first distinct times."""
    rows_needed = max(100, T)
    exog = df[[s["time"]]].sort_values(s["time"]).drop_duplicates().head(rows_needed).reset_index(drop=True)
    if len(exog) < rows_needed:
        exog = pd.DataFrame({s["time"]: pd.date_range("2000-01-01", periods=rows_needed, freq="D")})
    return exog


def one_entity(syn, s, df, config, engine, sizes, rounds, repeats):
    """One entity of 100 steps against a plain LSTMCell loop of the engine's widths in the same
    process, timed in turn round by round (best of `repeats` each), then the call's parts: the
    engine's call, the parts' inverse (`_generated`), the exogenous inputs, the rest."""
    T = int(syn.df_processed.index.get_level_values("_step").max()) + 1
    exog = entity_exogenous(s, df, T) if s["cls"] is KelmricSynthesizer else None
    given = None if exog is None else exog.head(100)
    out_width = sum(v.learned_output_size() for v in engine.df_value_kelm_ric.values())
    syn.synthesize(100, df_exogenous=given)
    totals, cells = [], []
    for _ in range(rounds):
        best = np.inf
        for _ in range(repeats):
            start = time.perf_counter()
            syn.synthesize(100, df_exogenous=given)
            best = min(best, time.perf_counter() - start)
        totals.append(best)
        cells.append(plain_cell_loop(config, out_width, repeats=repeats))
    parts = {"engine": [], "inverse": [], "inputs": []}

    def timed(inner, into):
        def call(*a, **k):
            start = time.perf_counter()
            out = inner(*a, **k)
            into.append(time.perf_counter() - start)
            return out
        return call

    engine.synthesize = timed(engine.synthesize, parts["engine"])
    syn._generated = timed(syn._generated, parts["inverse"])
    syn._part_inputs = timed(syn._part_inputs, parts["inputs"])
    for _ in range(repeats):
        syn.synthesize(100, df_exogenous=given)
    del engine.synthesize, syn._generated, syn._part_inputs
    one_ref = velmor_probe.time_generation(sizes, 1, 100, 20)
    best, cell = min(totals), min(cells)
    ratios = sorted(t / c for t, c in zip(totals, cells))
    engine_call, inverse = min(parts["engine"]), min(parts["inverse"])
    # _part_inputs runs once per part a call reads (the exogenous rows, the prefix): the call's sum.
    per_call = len(parts["inputs"]) // repeats
    inputs = min(sum(parts["inputs"][k:k + per_call]) for k in range(0, len(parts["inputs"]), per_call)) if per_call else 0.0
    spread = f" (rounds {ratios[0]:.2f}-{ratios[-1]:.2f}x)" if rounds > 1 else ""
    print(f"  synthesize(100): {best * 1e3:.1f} ms; plain LSTMCell loop {cell * 1e3:.1f} ms; ratio {best / cell:.2f}x{spread}; "
          f"the engine {engine_call * 1e3:.1f} ms ({engine_call / cell:.2f}x the loop), the parts' inverse "
          f"{inverse * 1e3:.1f} ms, the inputs' transform {inputs * 1e3:.1f} ms, the rest "
          f"{(best - engine_call - inverse - inputs) * 1e3:.1f} ms; libtorch reference step loop {one_ref * 1e3:.1f} ms")
    return exog


def synthesis_only(name, steps, rounds):
    """A synthesizer trained for a few steps (what one entity's call costs does not depend on how
    well it learned), then one entity against the plain loop."""
    s = SETUPS[name]
    df = s["frame"]()
    config = DeepStateConfig(**s["config"])
    np.random.seed(0)
    torch.manual_seed(0)
    with warnings.catch_warnings(), contextlib.redirect_stdout(io.StringIO()):
        warnings.simplefilter("ignore")
        syn = s["cls"](df, s["id"], s["time"], config=config, **s["roles"])
    quiet_learn(syn, 1, steps)
    print(f"\n[{name}] {len(df):,} rows, {steps} training steps")
    one_entity(syn, s, df, config, syn._engine, reference_sizes(syn._engine, config), rounds=rounds, repeats=20)


def run_frame(name, steps, rounds, n_synth, tabular):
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
    engine = syn._engine
    marks = {}
    syn._engine = TimedFit(engine, marks)
    per_epoch = max(steps // 4, 1)
    start = time.perf_counter()
    quiet_learn(syn, steps // per_epoch, per_epoch)
    learned = time.perf_counter() - start
    before_fit = marks["fit"] - start
    done_steps = (steps // per_epoch) * per_epoch
    rate = done_steps / (marks["done"] - marks["fit"])
    print(f"\n[{name}] {len(df):,} rows, W={W:,} windows of T={T}, bs={config.batch_size}; construction {built:.2f} s, "
          f"peak {peak_mb():.0f} MB")
    print(f"  learn, {done_steps} steps: {learned:.1f} s; before fit {before_fit:.2f} s ({100 * before_fit / learned:.1f} %), "
          f"{rate:.1f} steps/s = {rate * config.batch_size * T:,.0f} bs*T steps/s")
    # A training step against the libtorch reference of the engine's own networks, loss and Adam at
    # this frame's widths, interleaved round by round (each round: steps in the engine's fit, then
    # steps of the reference), best of the rounds.
    sizes = reference_sizes(engine, config)
    step_steps = 20
    engine_times, reference_times = [], []
    for _ in range(rounds):
        quiet_learn(syn, 1, step_steps)
        engine_times.append((marks["done"] - marks["fit"]) / step_steps)
        reference_times.append(velmor_probe.time_train_step(sizes, config.batch_size, T, config.dropout_rate,
                                                            config.regularization_weight, config.learning_rate,
                                                            config.clipnorm, step_steps // 2))
    syn._engine = engine
    e_step, r_step = min(engine_times), min(reference_times)
    print(f"  training step (best of {rounds} interleaved rounds): engine {e_step * 1e3:.1f} ms, libtorch reference "
          f"{r_step * 1e3:.1f} ms: {e_step / r_step:.2f}x; learn() at its defaults (10 x 1,000 steps) "
          f"~{e_step * 10_000 / 60:.1f} min")
    # The recurrent layers alone, forward and backward, at the engine's widths.
    width = sizes["series_cont"] + sizes["embedding"] + sizes["latent"] + sizes["exog"]
    for label, args in (("transition", (width, config.capacity, False)),
                        ("inference (both directions)", (width + config.capacity, config.capacity // 2, True))):
        pairs = [velmor_probe.time_lstm(config.batch_size, T, *args, 5) for _ in range(rounds)]
        fused, plain_lstm = min(p[0] for p in pairs), min(p[1] for p in pairs)
        print(f"  {label} LSTM, forward + backward: fused {fused * 1e3:.2f} ms, libtorch {plain_lstm * 1e3:.2f} ms: "
              f"{fused / plain_lstm:.2f}x")
    processed = syn.df_processed
    series_cols = [c for c in syn.event_cols if c in processed and pd.api.types.is_numeric_dtype(processed[c])]
    if series_cols:
        arrays = {c: processed[c].to_numpy(dtype=float).reshape(-1, T) for c in series_cols}
        plain = plain_torch_steps(arrays, series_cols, config.batch_size, config, 50)
        print(f"  plain torch model (fewer layers): {plain:.1f} steps/s; engine / plain = {rate / plain:.2f}x")
    exog = one_entity(syn, s, df, config, engine, sizes, rounds=1, repeats=5)
    # Quality.
    ts_cols = [c for c in syn.event_cols if c not in syn.sample_cols]
    numeric = [c for c in ts_cols if pd.api.types.is_numeric_dtype(df[c])]
    events = s["cls"] is EventSynthesizer
    time_idx = s["time"] if events else None
    real_entities = entities_of(df, s["id"], s["time"], T)
    if name == "seattle":  # one long entity: windows stand for entities
        long = real_entities[0]
        real_entities = [long.iloc[i:i + T].reset_index(drop=True) for i in range(0, len(long) - T + 1, T)]
    synth_entities = []
    torch.manual_seed(1)
    np.random.seed(1)
    for i in range(n_synth):
        ex = None
        if exog is not None:
            ex = real_entities[i % len(real_entities)][[s["time"]]] if len(real_entities[i % len(real_entities)]) >= T else exog.head(T)
        out = syn.synthesize(T, df_exogenous=ex)
        synth_entities.append(trimmed(out, s["roles"]["event_cols"]))
    rng = np.random.default_rng(2)
    rows = {"sequence": quality(real_entities, synth_entities, numeric, time_idx),
            "bootstrap": quality(real_entities, [real_entities[i] for i in rng.integers(len(real_entities), size=n_synth)],
                                 numeric, time_idx),
            "iid rows": quality(real_entities, iid_rows(real_entities, n_synth, rng, time_idx), numeric, time_idx),
            "real": {f"{c} lag-1": float(np.nanmean([e[c].astype(float).autocorr(1) for e in real_entities if len(e) > 2]))
                     for c in numeric}}
    # The same synthesizer with its generated numbers as the engine decodes them (the map off), from
    # the same seeds, and where each set's extremes fall against the real range.
    maps, syn._number_maps = getattr(syn, "_number_maps", {}), {}
    torch.manual_seed(1)
    np.random.seed(1)
    decoded = generated_entities(syn, s, real_entities, exog, T, n_synth)
    syn._number_maps = maps
    rows["as decoded"] = quality(real_entities, decoded, numeric, time_idx)
    for label, made in (("sequence", synth_entities), ("as decoded", decoded)):
        print(f"  {label} extremes: " + "; ".join(extremes(real_entities, made, c) for c in numeric))
    if tabular:
        rows["tabular"] = tabular_baseline(df, s, real_entities, numeric, T, time_idx)
    keys = list(rows["sequence"])
    print(f"  quality, {n_synth} synthetic entities after {done_steps} steps (real: {len(real_entities)} entities)")
    print("    " + " " * 10 + "".join(f"{k:>15s}" for k in keys))
    for label, q in rows.items():
        print(f"    {label:10s}" + "".join(f"{q.get(k, float('nan')):15.3f}" for k in keys))
    if events:
        lengths_s = [len(e) for e in synth_entities]
        print(f"    median length: real {np.median([len(e) for e in real_entities]):.0f}, synthetic {np.median(lengths_s):.0f}; "
              f"median gap: real {np.median(gaps_of(real_entities, time_idx)):.0f}, synthetic "
              f"{np.median(gaps_of(synth_entities, time_idx)):.0f}")


def tabular_baseline(df, s, real_entities, numeric, T, time_idx):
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
        made = synthesizer.synthesize(len(frame))
        made[s["time"]] = pd.to_datetime(made[s["time"]], errors="coerce")
        entities = entities_of(made, s["id"], s["time"], T)
        if len(entities) <= 1:
            entities = [made.iloc[i:i + T].reset_index(drop=True) for i in range(0, len(made) - T + 1, T)]
        return quality(real_entities, entities, numeric, time_idx)
    except Exception as e:  # a baseline that cannot run is reported, not fatal
        print(f"  tabular baseline failed: {e!r}")
        return {}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--steps", type=int, default=300)
    parser.add_argument("--frames", default="panel,stocks,taxis,seattle")
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--entities", type=int, default=300, help="synthetic entities for the quality scores")
    parser.add_argument("--tabular", action="store_true", help="also score the tabular synthesizer")
    parser.add_argument("--windowing", action="store_true", help="also time the windowing of 1,000,000 rows")
    parser.add_argument("--synthesis", action="store_true",
                        help="only one entity's synthesis against the plain loop, after --steps training steps")
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    print(f"build {common.build_type()}, threads {args.threads}, {subprocess.run(['uptime'], capture_output=True, text=True).stdout.strip()}")
    if args.windowing:
        big = million()
        t = windowing(big, "symbol", 100)
        print(f"windowing 1,000,000 rows (10,000 entities x 100): native {t['native'] * 1e3:.0f} ms, "
              f"pandas stable sort + cumcount + take {t['pandas'] * 1e3:.0f} ms, ratio {t['native'] / t['pandas']:.2f}x")
    for name in args.frames.split(","):
        if args.synthesis:
            synthesis_only(name, args.steps, args.rounds)
        else:
            run_frame(name, args.steps, args.rounds, args.entities, args.tabular)
    print(f"\n{subprocess.run(['uptime'], capture_output=True, text=True).stdout.strip()}")


if __name__ == "__main__":
    main()
