"""Cases that may kill the process, run one after another in one child process: the child prints one
JSON line per case, so that a crash fails the cases it did not reach instead of the test run."""
import json
import os
import subprocess
import sys


def damage_script(setup, each):
    """A child script of cases (damage, call): `setup` once, then per case `each` (lines that make the
    object to damage), exec(damage), and as the case's line the outcome of eval(call): the error's type
    and message, or ["no error", ""]."""
    body = "\n".join("    " + line for line in each.strip().splitlines())
    return f"""import json, sys
{setup.strip()}
for damage, call in json.loads(sys.argv[1]):
{body}
    exec(damage)
    try:
        eval(call)
        print(json.dumps(["no error", ""]), flush=True)
    except Exception as e:
        print(json.dumps([type(e).__name__, str(e)]), flush=True)
"""


def run_cases(script, cases, *args):
    """Runs `script` with the JSON of `cases` (a dictionary name -> what the script reads) as its first
    argument and `args` after it; gives {name: the case's line, read as JSON} of the cases it reached,
    and the finished run."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    run = subprocess.run([sys.executable, "-c", script, json.dumps(list(cases.values())), *args], env=env,
                         capture_output=True, text=True)
    return dict(zip(cases, (json.loads(line) for line in run.stdout.splitlines()))), run


def outcome(reached, name):
    """The line of case `name`, or a failure that shows how the child ended before it."""
    results, run = reached
    assert name in results, f"the child stopped before this case (exit {run.returncode}): {run.stderr[-2000:]}"
    return results[name]
