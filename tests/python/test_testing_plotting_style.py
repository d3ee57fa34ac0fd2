"""The plotting style: the eleven settings, the colour cycle, the packaged font and the warning
when it cannot be found."""
import os
import shutil
import warnings

import matplotlib

matplotlib.use("Agg")

import matplotlib.font_manager as fm  # noqa: E402
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.colors import same_color  # noqa: E402
import pytest  # noqa: E402

import orvane  # noqa: E402
from orvane.testing.plotting.style import COLOR_ORIG, COLOR_SYNTH, set_plotting_style  # noqa: E402

FONT = os.path.join(os.path.dirname(orvane.__file__), "fonts", "inter-v3-latin-regular.ttf")

SETTINGS = {
    "axes.spines.right": False,
    "axes.spines.top": False,
    "text.color": "333333",
    "font.family": ["inter"],
    "axes.facecolor": "EFF3FF",
    "axes.edgecolor": "333333",
    "axes.grid": True,
    "grid.color": "D7E0FE",
    "xtick.direction": "out",
    "ytick.direction": "out",
}
CYCLE = ["312874", "FF4D5B", "FFBDD1", "4EC7BD", "564E9C"] * 10


def assert_style_holds():
    rc = matplotlib.rcParams
    for key, value in SETTINGS.items():
        if key.endswith("color"):
            assert same_color(rc[key], "#" + value), key
        else:
            assert rc[key] == value, key
    cycle = [c["color"] for c in rc["axes.prop_cycle"]]
    assert len(cycle) == 50 and all(same_color(c, "#" + v) for c, v in zip(cycle, CYCLE))


@pytest.fixture(autouse=True)
def restore_rc():
    saved = matplotlib.rcParams.copy()
    yield
    matplotlib.rcParams.update(saved)


def test_colours_and_cycle_start():
    assert (COLOR_ORIG, COLOR_SYNTH) == ("#FF4D5B", "#312874")
    assert CYCLE[:2] == [COLOR_SYNTH[1:], COLOR_ORIG[1:]]


def test_style_overwrites_user_settings_on_every_call():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert set_plotting_style() is None
    assert_style_holds()
    matplotlib.rcParams["axes.grid"] = False
    matplotlib.rcParams["grid.color"] = "red"
    set_plotting_style()
    assert_style_holds()
    # The base sheet's own keys are written again as well.
    assert matplotlib.rcParams["axes.labelcolor"] == plt.style.library["seaborn-v0_8"]["axes.labelcolor"]


def test_packaged_font_is_truetype_inter_regular_with_its_licence():
    with open(FONT, "rb") as fh:
        assert fh.read(4) == b"\x00\x01\x00\x00"  # TrueType outlines, not CFF
    prop = fm.ttfFontProperty(matplotlib.ft2font.FT2Font(FONT))
    assert (prop.name, prop.weight, prop.style) == ("Inter", 400, "normal")
    with open(os.path.join(os.path.dirname(FONT), "OFL.txt")) as fh:
        assert "SIL Open Font License" in fh.read()


def test_inter_resolves_to_the_packaged_font(monkeypatch):
    # Without another Inter installed (the machine has Debian's, whose regular face this one is
    # made from), the family name of the setting selects the packaged file.
    others = [f for f in fm.fontManager.ttflist if f.name != "Inter"]
    monkeypatch.setattr(fm.fontManager, "ttflist", others)
    fm.fontManager._findfont_cached.cache_clear()
    set_plotting_style()
    try:
        found = fm.findfont(fm.FontProperties(family=matplotlib.rcParams["font.family"]), fallback_to_default=False)
        assert os.path.samefile(found, FONT)
    finally:
        fm.fontManager._findfont_cached.cache_clear()


def test_repeated_calls_register_the_font_once():
    set_plotting_style()
    count = len(fm.fontManager.ttflist)
    for _ in range(3):
        set_plotting_style()
    assert len(fm.fontManager.ttflist) == count
    assert sum(os.path.samefile(f.fname, FONT) for f in fm.fontManager.ttflist if os.path.exists(f.fname)) == 1


def test_missing_font_warns_once_and_keeps_the_settings(monkeypatch, tmp_path):
    # A package tree without its fonts directory.
    shutil.copy(orvane.__file__, tmp_path / "__init__.py")
    monkeypatch.setattr(orvane, "__file__", str(tmp_path / "__init__.py"))
    for _ in range(2):
        with pytest.warns(UserWarning) as record:
            set_plotting_style()
        assert [str(w.message) for w in record] == ["Unable to load 'fonts/inter-v3-latin-regular.ttf'"]
        assert record[0].category is UserWarning
        assert_style_holds()


def test_unreadable_font_is_not_hidden(monkeypatch, tmp_path):
    (tmp_path / "fonts").mkdir()
    (tmp_path / "fonts" / "inter-v3-latin-regular.ttf").write_bytes(b"not a font")
    monkeypatch.setattr(orvane, "__file__", str(tmp_path / "__init__.py"))
    with pytest.raises(RuntimeError):
        set_plotting_style()
    # The sheet stays applied; the settings after the font were not written.
    assert matplotlib.rcParams["grid.color"] == plt.style.library["seaborn-v0_8"]["grid.color"]
