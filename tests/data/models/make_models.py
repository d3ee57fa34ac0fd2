"""Writes the model files of tests/data/models and what each synthesizes under a fixed seed.

The files are kept as an earlier build wrote them: a later build must import them and synthesize
the very same values.  Run from the repository root against the build that should write them:
PYTHONPATH=build/python /usr/bin/python3 tests/data/models/make_models.py
"""
import os

import numpy as np
import pandas as pd
import torch

import orvane
from orvane.complex.brisel import EventSynthesizer
from orvane.complex.gorvath import KelmricSynthesizer
from orvane.config import DeepStateConfig

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.dirname(HERE)


def seeded(seed=0):
    np.random.seed(seed)
    torch.manual_seed(seed)


def tabular():
    df = pd.read_csv(os.path.join(DATA, "penguins.csv"))
    seeded()
    synth = orvane.TarskSynthesizer(orvane.MetaExtractor.extract(df))
    synth.learn(df, num_iterations=50)
    return synth


def events():
    df = pd.read_csv(os.path.join(DATA, "taxis.csv"))
    df["pickup"] = pd.to_datetime(df["pickup"])
    df = df[["pickup_zone", "pickup", "pickup_borough", "dropoff_zone", "distance", "fare"]].dropna()
    seeded()
    synth = EventSynthesizer(df, "pickup_zone", "pickup", event_cols=["distance", "fare", "dropoff_zone"],
                             const_cols=["pickup_borough"], sample_cols=["dropoff_zone"],
                             config=DeepStateConfig(max_time_steps=20, codes=10))
    synth.learn(epochs=1, steps_per_epoch=20)
    return synth


def series():
    df = pd.read_csv(os.path.join(DATA, "stocks.csv"))
    df["date"] = pd.to_datetime(df["date"], format="%b %d %Y")
    seeded()
    synth = KelmricSynthesizer(df, "symbol", "date", event_cols=["price"])
    synth.learn(epochs=1, steps_per_epoch=20)
    return synth


def synthesized(name, synth):
    """What the stored model synthesizes under seed 1, as the CSV text it writes."""
    seeded(1)
    if name == "tabular":
        out = synth.synthesize(200)
    elif name == "events":
        out = pd.concat([synth.synthesize(12) for _ in range(3)], ignore_index=True)
    else:
        steps = pd.DataFrame({"date": pd.date_range("2001-01-01", periods=24, freq="MS")})
        out = synth.synthesize(24, df_exogenous=steps)
    return out.to_csv(index=False, float_format="%.17g")


MODELS = {"tabular": tabular, "events": events, "series": series}

if __name__ == "__main__":
    for name, make in MODELS.items():
        path = os.path.join(HERE, f"{name}.model")
        with open(path, "wb") as fp:
            make().export_model(fp)
        cls = {"tabular": orvane.TarskSynthesizer, "events": EventSynthesizer, "series": KelmricSynthesizer}[name]
        with open(os.path.join(HERE, f"{name}.csv"), "w") as fp:
            fp.write(synthesized(name, cls.import_model(path)))
        print(name, os.path.getsize(path), "bytes")
