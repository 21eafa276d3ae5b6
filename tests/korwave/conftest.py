"""Fixtures shared by the kernel-road tests.

`fake_kernel` is a `FakeKernel` (fake_kernel.py) with the default compile
parameters; `make_kernel` is the class itself, for tests that build kernels
with settings of their own.
"""
import itertools
import linecache
import textwrap

import pytest

from fake_kernel import FakeKernel
from zyvdriver.korwave.kernel import KernelParseError


@pytest.fixture
def fake_kernel():
    return FakeKernel()


@pytest.fixture
def make_kernel():
    """The class itself, for tests that build kernels with their own settings."""
    return FakeKernel


_sources = itertools.count()


@pytest.fixture
def kernel_source():
    """load(text, **names): runs kernel source text as a module of its own and
    returns its namespace; the text is kept in linecache under a file name of
    its own, so inspect.getsource finds the functions defined in it."""

    def load(text, **names):
        filename = "<kernel-source-%d>" % next(_sources)
        text = textwrap.dedent(text)
        linecache.cache[filename] = (len(text), None, text.splitlines(True), filename)
        namespace = {"__name__": "kernel_source", **names}
        exec(compile(text, filename, "exec"), namespace)
        return namespace

    return load


@pytest.fixture
def fails(build):
    """fails(*args, **kwargs): the text of the KernelParseError that the test
    module's own `build` fixture raises with those arguments."""

    def run(*args, **kwargs):
        with pytest.raises(KernelParseError) as info:
            build(*args, **kwargs)
        return str(info.value)

    return run
