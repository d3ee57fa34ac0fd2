"""The test suite and the README's example need nothing beside the repository: every real frame
the tests read is in tests/data, and the README's example runs from the repository's root."""
import glob
import os
import re
import subprocess
import sys

from conftest import DATA_DIR, ROOT


def test_every_frame_the_tests_read_is_in_the_repository():
    named = set()
    for path in glob.glob(os.path.join(ROOT, "tests", "python", "*.py")):
        with open(path) as f:
            named.update(re.findall(r"""["']([\w-]+\.csv)["']""", f.read()))
    assert named, "the tests name no frame"
    assert os.path.commonpath([DATA_DIR, ROOT]) == ROOT
    held = {name for _, _, names in os.walk(DATA_DIR) for name in names}
    assert sorted(named - held) == []


def test_the_readme_example_runs_from_the_repository_alone():
    with open(os.path.join(ROOT, "README.md")) as f:
        readme = f.read()
    section = readme[readme.index("## Using the library from Python"):]
    example = re.search(r"```python\n(.*?)```", section, flags=re.S).group(1)
    assert "../" not in example
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", example], cwd=ROOT, capture_output=True, text=True,
                         env=env, timeout=300)
    assert out.returncode == 0, out.stderr[-2000:]


def test_the_benchmarks_and_plots_read_the_repository_frames():
    # `make bench` and `make plots` take their frames from bench/common.py's DATA; in a clone of
    # the repository alone nothing lies beside the checkout.
    out = subprocess.run([sys.executable, "-c", "import common; print(common.DATA)"],
                         cwd=os.path.join(ROOT, "bench"), capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    assert os.path.samefile(out.stdout.strip(), DATA_DIR)
