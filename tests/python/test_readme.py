"""The README's Python examples run as a reader runs them: every block, in the README's order, in
one interpreter started in the repository's root, each block seeing what the earlier ones defined.
Only the training lengths are shortened, so that the run takes seconds."""
import json
import os
import re
import subprocess
import sys

from conftest import ROOT

README = os.path.join(ROOT, "README.md")
BLOCK = re.compile(r"^```python\n(.*?)^```", flags=re.S | re.M)

# The counts of the training calls the README shows, and what the test runs instead.
SHORTER = [
    (re.compile(r"\bnum_iterations=\d+"), "num_iterations=50"),
    (re.compile(r"\bepochs=\d+, steps_per_epoch=\d+"), "epochs=1, steps_per_epoch=5"),
]

# Runs the blocks given on stdin (a JSON list) in one namespace; a failing block is named.
DRIVER = """
import json, sys, traceback
import torch
torch.set_num_threads(1)   # short trainings run fastest on one thread of a shared machine
blocks = json.load(sys.stdin)
namespace = {"__name__": "__main__"}
for number, block in enumerate(blocks, 1):
    try:
        exec(compile(block, "README block %d" % number, "exec"), namespace)
    except BaseException:
        print("README block %d of %d failed:\\n%s" % (number, len(blocks), block), file=sys.stderr)
        traceback.print_exc()
        sys.exit(1)
"""


def shortened(block):
    for pattern, replacement in SHORTER:
        block = pattern.sub(replacement, block)
    return block


def readme_blocks():
    with open(README) as f:
        return BLOCK.findall(f.read())


def test_every_training_call_of_the_readme_is_shortened():
    # A `learn` without a count trains until the loss stops improving: minutes, not seconds.
    calls = [line for block in readme_blocks() for line in block.splitlines() if ".learn(" in line]
    assert calls
    unbounded = [line for line in calls if shortened(line) == line]
    assert unbounded == []


def test_the_readme_python_blocks_run_in_order_from_the_repository_root():
    blocks = [shortened(block) for block in readme_blocks()]
    assert blocks
    assert not any("../" in block for block in blocks)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), MPLBACKEND="Agg")
    before = set(os.listdir(ROOT))
    try:
        out = subprocess.run([sys.executable, "-c", DRIVER], input=json.dumps(blocks), cwd=ROOT,
                             capture_output=True, text=True, env=env, timeout=600)
    finally:
        # What the examples write (a model file) lands in the root, as it would for a reader; only
        # new files the examples name are removed.
        for name in set(os.listdir(ROOT)) - before:
            path = os.path.join(ROOT, name)
            if os.path.isfile(path) and any(name in block for block in blocks):
                os.remove(path)
    assert out.returncode == 0, out.stderr[-4000:]


def test_the_first_paragraph_promises_what_holds_of_copied_rows():
    # The synthesizer copies no row on purpose, yet on few distinct values its rows can equal
    # original ones by chance: only the Sanitizer removes those.
    with open(README) as f:
        first = f.read().split("\n\n")[1]
    assert "without copying" not in first
    assert "copies none on purpose" in first and "`Sanitizer`" in first and "Removing copies of original rows" in first
