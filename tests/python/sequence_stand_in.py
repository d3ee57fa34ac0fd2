"""A small stand-in for the deep state-space engine: it keeps the windows it was trained on and
generates an entity by replaying one of them, so the sequence synthesizers' own steps (windows,
arrays, transforms, stored form) are tested without the engine's training.  Registered through
orvane.complex.corvith.register_engine; `install` hands back the class it replaced."""
import dataclasses

import numpy as np
import torch

import orvane.config as config_module
from orvane.common.values.frindle import DataFrameValue
from orvane.complex import corvith


@dataclasses.dataclass
class StandInConfig:
    """The fields the synthesizers read, with small defaults."""

    batch_size: int = 4
    max_time_steps: int = 20
    constant_fill: bool = True
    low_memory: bool = False
    shuffle: bool = True
    codes: int = 5
    latent_size: int = 3
    model_builder_config: object = dataclasses.field(default_factory=config_module.ModelBuilderConfig)
    value_factory_config: object = dataclasses.field(default_factory=config_module.ValueFactoryConfig)
    meta_transformer_config: object = dataclasses.field(default_factory=config_module.MetaTransformerConfig)


class _Optimizer:
    learning_rate = 0.01


class StandInEngine:
    instances = []

    def __init__(self, df_value_id, df_value_const, df_value_kelm_ric, df_value_exog, engine_config):
        self.df_value_id = df_value_id
        self.df_value_const = df_value_const
        self.df_value_kelm_ric = df_value_kelm_ric
        self.df_value_exog = df_value_exog
        self.engine_config = engine_config
        self.optimizer = _Optimizer()
        self.windows = {}
        self.calls = []
        self.batches = []
        self.encoded = []
        StandInEngine.instances.append(self)

    def build(self, input_shape):
        self.batch_size = input_shape[0]

    def compile(self, optimizer):
        self.compiled = optimizer

    def fit(self, data, epochs, steps_per_epoch, verbose, callbacks):
        self.data = data
        batches = iter(data)
        self.stop_training = False
        for callback in callbacks:
            callback.set_model(self)
            callback.on_train_begin()
        logs = {}
        for epoch in range(epochs):
            for step in range(steps_per_epoch):
                batch = next(batches)
                self.batches.append(batch)
                logs = {"total_loss": 1.0 / (1 + len(self.batches))}
                for callback in callbacks:
                    callback.on_train_batch_end(step, logs)
                if self.stop_training:
                    break
            for callback in callbacks:
                callback.on_epoch_end(epoch, logs)
            if self.stop_training:
                break
        for callback in callbacks:
            callback.on_train_end(logs)
        self.windows = {k: torch.cat([b[k] for b in self.batches]) for k in self.batches[0]}

    def sample_id(self, bs=1):
        return torch.randn(bs, 1, self.engine_config.latent_size)

    def id_encoder(self, x):
        self.encoded.append(x)
        shape = (1, 1, self.engine_config.latent_size)
        return torch.zeros(shape), torch.ones(shape)

    def synthesize(self, n, z_id, x_exog, x_kelm_ric, x_overwrite, mask, impute, association_rules):
        self.calls.append(dict(n=n, z_id=z_id, x_exog=x_exog, x_kelm_ric=x_kelm_ric, x_overwrite=x_overwrite,
                               mask=mask, impute=impute, association_rules=association_rules))
        rows = next(iter(self.windows.values())).shape[0]
        pick = int(torch.randint(rows, (1,)))
        out = {}
        for name in self.df_value_kelm_ric._values:
            steps = self.windows[name][pick]
            out[name] = steps.repeat(n // len(steps) + 1)[:n]
        for name in self.df_value_const._values:
            out[name] = self.windows[name][pick][:1]
        return out

    def to_dict(self):
        names = sorted(self.windows)
        return {"config": {"df_value_id": self.df_value_id.get_config(),
                           "df_value_const": self.df_value_const.get_config(),
                           "df_value_kelm_ric": self.df_value_kelm_ric.get_config(),
                           "df_value_exog": self.df_value_exog.get_config(),
                           "engine_config": self.engine_config, "names": names},
                "weights": [self.windows[k].numpy() for k in names]}

    @classmethod
    def from_dict(cls, d):
        c = d["config"]
        engine = cls(*(DataFrameValue.from_config(c[k]) for k in
                       ("df_value_id", "df_value_const", "df_value_kelm_ric", "df_value_exog")),
                     engine_config=c["engine_config"])
        engine.windows = {k: torch.as_tensor(np.asarray(w)) for k, w in zip(c["names"], d["weights"])}
        return engine


def install():
    return corvith.register_engine(StandInEngine)
