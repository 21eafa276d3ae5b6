"""Fixtures shared by the compiler tests.

`fake_waveforms` installs a small stand-in for the optional `waveforms` library
in ``sys.modules``; `run_python` runs a snippet in a fresh interpreter (with or
without that stand-in importable), for behaviour fixed at import time such as
``HAS_WAVEFORM``.
"""
import os
import subprocess
import sys
import textwrap
import types

import pytest

# Source of the stand-in module: a `Waveform` holding a function of time with
# `start`/`stop` (None until set), `sample(sample_rate)` over [start, stop),
# `>>` as a time shift, and three shapes of the given width centred on t = 0.
FAKE_WAVEFORMS_SOURCE = '''
"""Stand-in for the optional waveform library (tests only)."""
import math

import numpy as np


class Waveform:
    def __init__(self, func, start=None, stop=None):
        self.func = func
        self.start = start
        self.stop = stop

    def __call__(self, t):
        return self.func(np.asarray(t, dtype=float))

    def __rshift__(self, shift):
        func = self.func
        return Waveform(lambda t: func(t - shift), self.start, self.stop)

    def sample(self, sample_rate):
        n = int(round((self.stop - self.start) * sample_rate))
        t = self.start + np.arange(n) / sample_rate
        return np.asarray(self.func(t), dtype=float)


def _inside(t, width):
    return (t >= -width / 2) & (t < width / 2)


def gaussian(width):
    sigma = width / (2 * math.sqrt(2 * math.log(2)))
    return Waveform(lambda t: np.where(_inside(t, width), np.exp(-0.5 * (t / sigma) ** 2), 0.0))


def cosPulse(width):
    return Waveform(lambda t: np.where(_inside(t, width), 0.5 * (1 + np.cos(2 * np.pi * t / width)), 0.0))


def square(width):
    return Waveform(lambda t: np.where(_inside(t, width), 1.0, 0.0))
'''


def _fake_module():
    mod = types.ModuleType("waveforms")
    exec(compile(FAKE_WAVEFORMS_SOURCE, "<fake waveforms>", "exec"), mod.__dict__)
    return mod


@pytest.fixture
def fake_waveforms(monkeypatch):
    """The stand-in `waveforms` module, importable for the test's duration."""
    mod = _fake_module()
    monkeypatch.setitem(sys.modules, "waveforms", mod)
    return mod


@pytest.fixture
def run_python(tmp_path):
    """run_python(code, waveforms=False) -> stdout of `code` in a new interpreter.

    With waveforms=True the stand-in module is importable as `waveforms`;
    without, importing `waveforms` fails with ImportError.  Fails the test when
    the snippet exits with an error.
    """
    def run(code, waveforms=False):
        paths = [p for p in sys.path if p]
        if waveforms:
            fake_dir = tmp_path / "fake_waveforms"
            fake_dir.mkdir(exist_ok=True)
            (fake_dir / "waveforms.py").write_text(FAKE_WAVEFORMS_SOURCE)
            paths.insert(0, str(fake_dir))
        else:
            # a package directory named waveforms that cannot be imported
            block = tmp_path / "no_waveforms"
            (block / "waveforms").mkdir(parents=True, exist_ok=True)
            (block / "waveforms" / "__init__.py").write_text("raise ImportError('waveforms hidden by the test')\n")
            paths.insert(0, str(block))
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(paths))
        proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                              env=env, cwd=str(tmp_path))
        assert proc.returncode == 0, proc.stderr
        return proc.stdout

    return run


@pytest.fixture
def config(restore_config):
    """qcmd_asm's global_config, restored after the test."""
    from zyvdriver.compiler import qcmd_asm

    return restore_config(qcmd_asm)
