"""A short run of the real tabular engine for the tests of what drives a trained synthesizer: a few
hundred rows of a shared frame, a few dozen steps on one thread (on a shared, busy machine the
default thread count makes such a run a hundred times slower)."""
import numpy as np
import torch

from orvane.complex.tarsk import TarskSynthesizer
from orvane.metadata.factory import MetaExtractor


def learn_briefly(df, rows=1000, steps=60, seed=0):
    """(the frame learned, a synthesizer learned on it)."""
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    try:
        df = df.sample(min(len(df), rows), random_state=seed).reset_index(drop=True)
        torch.manual_seed(seed)
        np.random.seed(seed)
        synth = TarskSynthesizer(MetaExtractor.extract(df))
        synth.learn(df, num_iterations=steps, verbose=0)
    finally:
        torch.set_num_threads(threads)
    return df, synth


def person_model_dict(df, title="title", firstname="first"):
    """The model dictionary of a small tabular synthesizer of `df`, whose columns `title` and
    `firstname` are a person, after two steps."""
    import warnings

    from orvane.common.yarrel import ModelBinary
    from orvane.config import PersonLabels, TarskConfig
    from orvane.metadata.value.annotation import Person

    person = Person("person", labels=PersonLabels(title=title, firstname=firstname))
    synth = TarskSynthesizer(MetaExtractor.extract(df, annotations=[person]),
                             config=TarskConfig(capacity=8, latent_size=4))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        synth.learn(df, num_iterations=2)
    return ModelBinary.from_file_or_path(exported(synth)).get_model_dict()


def exported(synth):
    """The model file `synth` writes, as an open binary stream at its start."""
    import io

    fp = io.BytesIO()
    synth.export_model(fp)
    fp.seek(0)
    return fp


def tiny_synthesizer(meta, df, steps=1):
    """A tabular synthesizer of the smallest sizes, of the metadata `meta`, learned `steps` steps
    on `df` (warnings kept quiet)."""
    import warnings

    from orvane.config import TarskConfig

    synth = TarskSynthesizer(meta, config=TarskConfig(capacity=4, latent_size=2))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        synth.learn(df, num_iterations=steps)
    return synth


def tiny_model_dict(meta, df):
    """The model dictionary of `tiny_synthesizer(meta, df)`."""
    from orvane.common.yarrel import ModelBinary

    return ModelBinary.from_file_or_path(exported(tiny_synthesizer(meta, df))).get_model_dict()
