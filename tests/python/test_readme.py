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


# --- the modules the README places names under ------------------------------------------------------

PACKAGES = ("orvane", "orvane_insight", "pruvet")
TOKEN = re.compile(r"`([^`]+)`|\(|\)")


def is_module_path(text):
    return re.fullmatch(r"[A-Za-z_]\w*(\.[A-Za-z_]\w*)*", text) is not None and text.split(".")[0] in PACKAGES


def holdings():
    """(module, name) for each backticked name of the README's "What the library holds" list: a
    class name (capitalised) is placed under the innermost module that encloses it, as
    "(`module`: ... `Name` ...)" or as "... (`module`): ... `Name` ..." (the rest of the item), else
    under orvane; a dotted path names its own module, or an attribute of the module before its last
    part."""
    with open(README) as f:
        text = f.read()
    section = text.split("## What the library holds\n", 1)[1].split("\n## ", 1)[0]
    found = []
    for item in re.split(r"\n- ", section):
        # Per open parenthesis (the item itself first): the module names are placed under, and the
        # module that is the parenthesis' whole content, if one is.
        scopes = [("orvane", None)]
        tokens = list(TOKEN.finditer(item))
        for i, token in enumerate(tokens):
            after = item[token.end():].lstrip()
            if token.group() == "(":
                scopes.append((scopes[-1][0], None))
            elif token.group() == ")":
                _, whole = scopes.pop()
                if whole and after.startswith(":"):
                    scopes[-1] = (whole, None)
            else:
                name = token.group(1).removesuffix("()")
                if is_module_path(name) and ("." in name or name in PACKAGES):
                    found.append((name, None))
                    opens = i > 0 and tokens[i - 1].group() == "(" and tokens[i - 1].end() == token.start()
                    if opens and after.startswith(":"):
                        scopes[-1] = (name, None)
                    elif opens and after.startswith(")"):
                        scopes[-1] = (scopes[-1][0], name)
                elif re.fullmatch(r"[A-Z]\w*", name):
                    found.append((scopes[-1][0], name))
    return found


def test_the_holdings_list_is_read_with_its_modules():
    found = holdings()
    for pair in [("orvane.privacy", "LinkageAttack"), ("orvane.privacy", "Sanitizer"),
                 ("orvane.privacy", "MaskingFactory"), ("orvane", "TarskSynthesizer"),
                 ("orvane", "MultiTableSynthesizer"), ("orvane.privacy.masking", None), ("pruvet.smoke_synthesis", None)]:
        assert pair in found


def test_every_name_the_readme_places_under_a_module_imports_from_it():
    import importlib
    missing = []
    for module, name in holdings():
        if name is None:
            # A dotted path: a module, or an attribute of the module that its last part leaves.
            try:
                importlib.import_module(module)
                continue
            except ImportError:
                parent, _, last = module.rpartition(".")
                module, name = parent, last
        try:
            getattr(importlib.import_module(module), name)
        except (ImportError, AttributeError):
            missing.append(f"from {module} import {name}")
    assert missing == []
