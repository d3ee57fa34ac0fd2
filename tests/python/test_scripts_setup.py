"""scripts/setup beside another package-manager run: it waits for the lock, bounded and saying
so, instead of failing; any other failure of the package manager still fails at once.  The
package tools are stand-ins on PATH that record their calls."""
import os
import stat
import subprocess

import pytest

from conftest import ROOT

SETUP = os.path.join(ROOT, "scripts", "setup")
LOCKED = ("E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (apt-get)\n"
          "E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), is another process using it?")


def tool(folder, name, body):
    path = folder / name
    path.write_text("#!/usr/bin/env bash\n" + body)
    path.chmod(path.stat().st_mode | stat.S_IEXEC)


@pytest.fixture
def tools(tmp_path):
    """Stand-ins where one package is missing and apt-get fails its first `locked` calls with
    apt's lock message (every call when `locked` is -1), or with another error when `broken`."""
    folder = tmp_path / "bin"
    folder.mkdir()
    calls = tmp_path / "calls"
    tool(folder, "dpkg-query", 'if [ "$3" = fonts-inter ]; then echo "unknown ok not-installed"; '
                               'else echo "install ok installed"; fi\n')
    tool(folder, "dpkg-architecture", "echo x86_64-linux-gnu\n")
    tool(folder, "update-alternatives", "exit 0\n")
    tool(folder, "sudo", 'exec "$@"\n')

    def run(locked=0, broken=False, wait=30):
        tool(folder, "apt-get", f'echo "$*" >> {calls}\n'
                                f'n=$(wc -l < {calls})\n'
                                + ('echo "E: Unable to locate package fonts-inter" >&2; exit 100\n' if broken else "")
                                + f'if [ {locked} -lt 0 ] || [ "$n" -le {locked} ]; then echo "{LOCKED}" >&2; exit 100; fi\n')
        env = dict(os.environ, PATH=f"{folder}:{os.environ['PATH']}", SETUP_LOCK_WAIT=str(wait),
                   SETUP_LOCK_RETRY="0.05")
        out = subprocess.run(["bash", SETUP], capture_output=True, text=True, env=env, timeout=120)
        made = calls.read_text().splitlines() if calls.exists() else []
        calls.unlink(missing_ok=True)
        return out, made

    return run


def test_a_held_lock_is_waited_for_and_the_install_goes_on(tools):
    out, calls = tools(locked=3)
    assert out.returncode == 0, out.stderr
    assert out.stdout.count("another package manager run holds the lock; waiting") == 3
    assert [c.split()[-1] for c in calls] == ["-q"] * 3 + ["-q", "fonts-inter"]
    assert all(c.startswith("-o DPkg::Lock::Timeout=") for c in calls)
    assert "setup: all packages present" in out.stdout


def test_the_wait_is_bounded_and_says_what_to_do(tools):
    out, calls = tools(locked=-1, wait=1)
    assert out.returncode != 0
    assert "still holds the lock after 1 s; run scripts/setup again once it has finished" in out.stderr
    assert "all packages present" not in out.stdout


def test_any_other_failure_fails_at_once(tools):
    out, calls = tools(broken=True)
    assert out.returncode == 100 and len(calls) == 1
    assert "Unable to locate package" in out.stderr and "waiting" not in out.stdout
