"""Fixtures shared by every test folder.

`restore_config(module)` gives a module's `global_config` and puts it back as it
was after the test.

`run_children(prelude, cases)` runs each case of `cases` ({name: (body, expected
lines)}) at once, each as `prelude` + its dedented body in a child interpreter of
its own, and returns {name: (exit status, stdout, stderr)}: code that could
crash the interpreter is tried without taking the test run down with it.  The
children have `report(fn)`, which prints "result" and fn()'s value, or the name
and text of the exception it raised.
"""
import os
import subprocess
import sys
import textwrap

import pytest


REPORT = """\
def report(fn):
    try:
        print("result", fn())
    except Exception as e:
        print(type(e).__name__, e)
"""


def _run_children(prelude, cases):
    procs = {}
    for name, (body, _) in cases.items():
        code = prelude + REPORT + textwrap.dedent(body)
        procs[name] = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, text=True, env=os.environ.copy())
    return {name: (p.wait(timeout=120), *p.communicate()) for name, p in procs.items()}


@pytest.fixture(scope="session")
def run_children():
    return _run_children


@pytest.fixture
def restore_config():
    """restore_config(module) -> module.global_config, put back as it was when
    the test ends (the IR module and the Q-command assembler each keep one)."""
    saved = []

    def take(module):
        table = module.global_config
        saved.append((table, dict(table)))
        return table

    yield take
    for table, copy in reversed(saved):
        table.clear()
        table.update(copy)
