"""The synthesizer base: its state, the start of the model dictionary, the global step as the
default summary step, the export as a model file and the abstract operations."""
import io

import numpy as np
import pandas as pd
import pytest
import torch

import orvane
from orvane.common import summary
from orvane.common.synthesizer import Synthesizer
from orvane.common.yarrel import CompressionType, ModelBinary


def exported(synth, **kwargs):
    fp = io.BytesIO()
    synth.export_model(fp, **kwargs)
    return ModelBinary.from_file_or_path(io.BytesIO(fp.getvalue()))


def test_df_meta_property():
    synth = Synthesizer("s")
    with pytest.raises(AttributeError, match="^df_meta is not set$"):
        synth.df_meta
    meta = object()
    synth.df_meta = meta
    assert synth.df_meta is meta
    synth.df_meta = None
    with pytest.raises(AttributeError, match="^df_meta is not set$"):
        synth.df_meta


def test_variables_start_and_restore():
    synth = Synthesizer("s")
    d = synth._get_variables()
    assert list(d) == ["name", "global_step"]
    assert d["global_step"] == 0 and isinstance(d["global_step"], np.int64)
    counter = synth._global_step
    assert counter.dtype == torch.int64 and not counter.requires_grad
    with pytest.raises(AssertionError):
        synth._set_variables({"name": "other", "global_step": 5})
    assert synth._get_variables()["global_step"] == 0
    synth._set_variables({"name": "s", "global_step": np.int64(120)})
    assert synth._get_variables()["global_step"] == 120
    assert synth._global_step is counter
    with pytest.raises(KeyError, match="global_step"):
        synth._set_variables({"name": "s"})
    with pytest.raises(TypeError):
        synth._set_variables({"name": "s", "global_step": 1.5})


def test_latest_synthesizer_holds_the_summary_step():
    first, second = Synthesizer("a"), Synthesizer("b")
    assert summary.get_step() is second._global_step
    first._set_variables({"name": "a", "global_step": 3})
    assert summary.get_step() is first._global_step
    assert int(summary.get_step()) == 3


@pytest.mark.parametrize("author, recorded", [(None, "SDK-v" + orvane.__version__), ("", ""), ("me", "me")])
def test_export_records_author_and_version(author, recorded):
    synth = Synthesizer("s")
    read = exported(synth, title="t", author=author, description="d")
    assert (read.title, read.author, read.description) == ("t", recorded, "d")
    assert read.body_compression is CompressionType.NONE
    d = read.get_model_dict()
    assert list(d) == ["name", "global_step", "version"] and d["version"] == orvane.__version__


def test_export_refuses_wrong_arguments_before_writing():
    fp = io.BytesIO()
    with pytest.raises(TypeError, match="Argument 'title' has incorrect type"):
        Synthesizer("s").export_model(fp, title=None)
    with pytest.raises(TypeError, match="Argument 'author' has incorrect type"):
        Synthesizer("s").export_model(fp, title="t", author=1)
    assert fp.getvalue() == b""


@pytest.mark.parametrize("fp, shown", [
    (lambda tmp: open(tmp / "x.model", "w"), "mode='w'"),
    (lambda tmp: io.StringIO(), "<_io.StringIO"),
    (lambda tmp: b"x.model", "b'x.model'"),
], ids=["text-file", "text-stream", "bytes"])
def test_export_needs_a_path_or_an_open_binary_file(tmp_path, fp, shown):
    target = fp(tmp_path)
    with pytest.raises(TypeError) as refused:
        Synthesizer("s").export_model(target, title="t")
    text = str(refused.value)
    assert text.startswith("export_model writes to a path or an open binary file, such as open('x.model', 'wb'), "
                           "given ")
    assert shown in text
    if hasattr(target, "close"):
        target.close()
    assert not (tmp_path / "x.model").exists() or (tmp_path / "x.model").read_bytes() == b""


@pytest.mark.parametrize("path", [lambda tmp: str(tmp / "x.model"), lambda tmp: tmp / "x.model"],
                         ids=["text", "os.PathLike"])
def test_export_to_a_path_writes_the_file_import_reads(tmp_path, path):
    synth = Synthesizer("s")
    synth.export_model(path(tmp_path), title="t", description="d")
    with open(tmp_path / "x.model", "rb") as f:
        read = ModelBinary.from_file_or_path(f)
    assert (read.title, read.description) == ("t", "d") and read.get_model_dict()["name"] == "s"
    assert read.get_model_dict() == exported(synth, title="t").get_model_dict()


def test_logging_prints_a_report(capsys):
    assert Synthesizer._logging(None, 7, {"loss": 0.5, "kl": 1500}) is False
    assert capsys.readouterr().out == "\niteration: 7\nloss=5.00e-01, kl=1.50e+03\n"


@pytest.mark.parametrize("call", [
    lambda s: s._get_values(),
    lambda s: s._get_all_values(),
    lambda s: s._get_data_feed_dict(pd.DataFrame()),
    lambda s: s._get_losses(),
    lambda s: s.learn(pd.DataFrame(), None),
    lambda s: s.synthesize(3),
    lambda s: type(s).import_model(io.BytesIO()),
], ids=["values", "all-values", "feed", "losses", "learn", "synthesize", "import"])
def test_abstract_operations(call):
    with pytest.raises(NotImplementedError) as info:
        call(Synthesizer("s"))
    assert info.value.args == ()


@pytest.mark.parametrize("call, error, text", [
    (lambda s: Synthesizer(None), TypeError, "Argument 'name' has incorrect type"),
    (lambda s: s.learn(pd.DataFrame()), TypeError, r"learn\(\) takes exactly 3 positional arguments \(2 given\)"),
    (lambda s: s.learn(pd.DataFrame(), True), TypeError, "Argument 'num_iterations'"),
    (lambda s: s.learn(pd.DataFrame(), -1), ValueError, "num_iterations must not be negative, not -1."),
    (lambda s: s.synthesize(np.int64(3)), TypeError, "Argument 'num_rows'"),
    (lambda s: s._get_losses([]), TypeError, "Argument 'data'"),
    (lambda s: s._set_variables(None), TypeError, "Argument 'variables'"),
], ids=["name", "no-iterations", "bool-iterations", "negative-iterations", "numpy-rows", "data", "variables"])
def test_argument_checks(call, error, text):
    with pytest.raises(error, match=text):
        call(Synthesizer("s"))


def test_all_values_checks_the_subclass_result():
    class Listed(Synthesizer):
        def _get_values(self):
            return self.values

    synth = Listed("s")
    for values in ([1], None):
        synth.values = values
        assert synth._get_all_values() is values
    synth.values = (1,)
    with pytest.raises(TypeError, match="Expected list, got tuple"):
        synth._get_all_values()
