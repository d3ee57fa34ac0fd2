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
