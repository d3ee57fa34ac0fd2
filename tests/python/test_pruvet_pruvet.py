"""The installation check: the banner by terminal width, the echo of each step and its closing
text, with the tabular synthesizer taken from the package root when the check reaches it."""
import os
import re

import pandas as pd
import pytest

import orvane
import pruvet
from orvane.common.generative.mock import MockSynthesizer
from pruvet import pruvet as check

ESC = "\x1b"
SHORT_TITLE = f"\norvane's {check.C3}SDK{check.RE}\n{check.C1}" + "\u2580" * 12 + check.RE


class Recorder(MockSynthesizer):
    """Stands in for the tabular synthesizer: records the calls and gives 100 drawn rows."""

    calls = []

    def __init__(self, **kwargs):
        Recorder.calls.append(("init", sorted(kwargs)))
        super().__init__(kwargs["df_meta"])

    def learn(self, df, **kwargs):
        Recorder.calls.append(("learn", len(df), kwargs))
        super().learn(df, kwargs["num_iterations"])

    def synthesize(self, **kwargs):
        Recorder.calls.append(("synthesize", kwargs))
        return super().synthesize(**kwargs)


@pytest.fixture
def width(monkeypatch):
    def set_width(columns):
        if columns is None:
            def size(fd):
                raise OSError("not a terminal")
        else:
            def size(fd):
                assert fd == 1
                return os.terminal_size((columns, 24))
        monkeypatch.setattr(os, "get_terminal_size", size)
    return set_width


def visible(text):
    return re.sub(ESC + r"\[[0-9;]*m", "", text)


def test_banner_rows():
    banner = check._ASCII_BANNER
    rows = banner.split("\n")
    assert banner.startswith("\n") and banner.endswith("\n\n") and len(rows) == 8
    for row, colour in zip(rows[1:5], [check.C2, check.C3, check.C4, check.C5]):
        assert colour in row and row.endswith(check.RE)
    assert rows[5].startswith("  " + check.C1) and set(visible(rows[5])[2:]) == {"\u2580"}
    assert max(len(visible(r)) for r in rows) <= 73 and check._MIN_TERMINAL_WIDTH == 75


def test_whole_check_with_a_synthesizer(monkeypatch, width, capsys):
    width(None)
    Recorder.calls = []
    monkeypatch.setattr(orvane, "TarskSynthesizer", Recorder, raising=False)
    assert pruvet.smoke_synthesis() is None
    out = capsys.readouterr().out
    head = (SHORT_TITLE + "\n" + f"Version: {check.C3}{orvane.__version__}{check.RE}\n"
            "Validation synthesis:\n====================\n"
            "\n>>> df_meta = MetaExtractor.extract(df)\n"
            ">>> synthesizer = TarskSynthesizer(df_meta=df_meta)\n"
            ">>> synthesizer.learn(df, num_iterations=100)\n"
            ">>> df_synth = synthesizer.synthesize(num_rows=100)\n\n")
    assert out.startswith(head)
    assert out.endswith(f"\n\n{ESC}[38;5;35mSuccess!{ESC}[39m\n")
    frame_text = out[len(head):-len(f"\n\n{ESC}[38;5;35mSuccess!{ESC}[39m\n")]
    assert "[100 rows x 5 columns]" in frame_text
    assert Recorder.calls == [("init", ["df_meta"]), ("learn", 100, {"num_iterations": 100}),
                              ("synthesize", {"num_rows": 100})]


@pytest.mark.parametrize("columns, large", [(75, True), (74, False), (None, False)])
def test_banner_by_terminal_width(monkeypatch, width, capsys, columns, large):
    width(columns)
    monkeypatch.setattr(orvane, "TarskSynthesizer", Recorder, raising=False)
    pruvet.smoke_synthesis()
    out = capsys.readouterr().out
    assert out.startswith(check._ASCII_BANNER + "\n" if large else SHORT_TITLE + "\n")


def test_check_stops_at_the_step_that_fails(monkeypatch, width, capsys):
    width(None)

    def refuse(**kwargs):
        raise RuntimeError("cannot build")

    monkeypatch.setattr(orvane, "TarskSynthesizer", refuse, raising=False)
    with pytest.raises(RuntimeError, match="cannot build"):
        pruvet.smoke_synthesis()
    out = capsys.readouterr().out
    assert out.endswith(">>> synthesizer = TarskSynthesizer(df_meta=df_meta)\n")
    assert "Success!" not in out


@pytest.mark.parametrize("system, commands", [("Windows", ["color"]), ("Linux", [])])
def test_colour_command_on_windows(monkeypatch, width, capsys, system, commands):
    import platform
    width(None)
    ran = []
    monkeypatch.setattr(platform, "system", lambda: system)
    monkeypatch.setattr(os, "system", lambda command: ran.append((command, capsys.readouterr().out)) or 0)
    monkeypatch.setattr(orvane, "TarskSynthesizer", Recorder, raising=False)
    pruvet.smoke_synthesis()
    assert [c for c, _ in ran] == commands and all(out == "" for _, out in ran)
