"""A stand-in for the tabular engine in the synthesizer's tests: it keeps the engine's interface
(construction by name, compile, fit under the callbacks, synthesize, encode, the deterministic
call, the losses, the stored form) and learns by remembering the rows of the batches it was
trained on, which it then resamples.  `install()` registers it as the synthesizer's engine
and registers a residual network under the default network name when none is registered."""
import numpy as np
import torch

from orvane.common.module import module_registry
from orvane.common.summary import get_step
from orvane.common.values.frindle import DataFrameValue


class StandInEngine:
    instances = []

    def __init__(self, name, df_value, encoder, decoder):
        self.name = name
        self.df_value = df_value
        self.encoder = encoder
        self.decoder = decoder
        self.bound_step = get_step()
        self.optimizer = None
        self.stop_training = False
        self.weight = torch.zeros(1, requires_grad=True)
        self.rows = None
        self.compiled = []
        self.fits = []
        self.synthesize_calls = []
        StandInEngine.instances.append(self)

    def compile(self, optimizer, jit_compile):
        self.optimizer = optimizer
        self.compiled.append(jit_compile)

    def fit(self, data, steps_per_epoch, epochs, callbacks, verbose):
        self.fits.append({"steps_per_epoch": steps_per_epoch, "epochs": epochs, "callbacks": callbacks,
                          "verbose": verbose, "data": data})
        batches = iter(data)
        seen = []
        self.stop_training = False
        for callback in callbacks:
            callback.set_model(self)
        for callback in callbacks:
            callback.on_train_begin()
        logs = {}
        for epoch in range(epochs):
            for step in range(steps_per_epoch):
                for callback in callbacks:
                    callback.on_train_batch_begin(step)
                if self.stop_training:
                    break
                batch = next(batches)
                rows = len(next(iter(batch.values())))
                per_row = ((self.weight - 1.0) ** 2).repeat(rows)  # private optimisers clip per row
                self.optimizer.minimize(per_row, [self.weight])
                loss = per_row.mean()
                seen.append(batch)
                logs = {"total_loss": float(loss)}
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
        if seen:
            self.rows = {k: torch.cat([b[k] for b in seen])[:, 0] for k in seen[0]}

    def get_weights(self):
        return [self.weight.detach().numpy().copy()]

    def set_weights(self, weights):
        with torch.no_grad():
            self.weight.copy_(torch.from_numpy(weights[0]))

    def synthesize(self, n, association_rules):
        assert isinstance(n, torch.Tensor) and n.dtype == torch.int64 and n.dim() == 0
        self.synthesize_calls.append((int(n), list(association_rules)))
        first = next(iter(self.rows.values()))
        index = torch.randint(len(first), (int(n),))
        return {k: v[index] for k, v in self.rows.items()}

    def encode(self, xs):
        columns = [t[:, 0].to(torch.float32) for t in xs.values()][:2]
        mean = torch.stack(columns, dim=1)
        return mean, torch.ones_like(mean)

    def __call__(self, xs, deterministic):
        assert deterministic is True
        return {k: t[:, 0] for k, t in xs.items()}

    @property
    def ml_full(self):
        class Full:
            @staticmethod
            def compute_loss(data):
                return {"total_loss": float(len(data)), "columns": sorted(data)}

        return Full()

    def to_dict(self):
        rows = None if self.rows is None else {k: v.numpy() for k, v in self.rows.items()}
        return {"df_value": self.df_value.get_config(), "rows": rows}

    @classmethod
    def from_dict(cls, d):
        engine = cls("vae", DataFrameValue.from_config(d["df_value"]), None, None)
        if d["rows"] is not None:
            engine.rows = {k: torch.from_numpy(np.array(v)) for k, v in d["rows"].items()}
        return engine


def install():
    from orvane.complex.tarsk import register_engine

    register_engine(StandInEngine)
    if "resnet" not in module_registry:
        from orvane.common.transformations.resnet import ResnetTransformation

        module_registry["resnet"] = ResnetTransformation
