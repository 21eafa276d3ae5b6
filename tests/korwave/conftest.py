"""Fixtures shared by the kernel-road tests.

`fake_kernel` is a `FakeKernel` (fake_kernel.py) with the default compile
parameters; `make_kernel` is the class itself, for tests that build kernels
with settings of their own; `build` makes a decorated kernel of a body (a
test module may keep a `build` of its own) and `fails` gives the error of
the module's `build`.
"""
import itertools
import linecache
import textwrap

import numpy as np
import pytest

from fake_kernel import FakeKernel
from zyvdriver.korwave import _functions
from zyvdriver.korwave import kernel as K
from zyvdriver.korwave.kernel import KernelParseError, kernel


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
def build(kernel_source):
    """build(body, params="", *args, decorator=kernel, **kwargs): the parsed
    kernel `k` whose function has the given parameters and body (line 3 is
    the body's first), made by `decorator` and called with args and kwargs."""

    def make(body, params="", *args, decorator=kernel, **kwargs):
        text = "@kernel\ndef k(%s):\n" % params + "".join("    " + line + "\n" for line in body.split("\n"))
        return kernel_source(text, kernel=decorator, kv=_functions, np=np)["k"](*args, **kwargs)

    return make


@pytest.fixture
def fails(build):
    """fails(*args, **kwargs): the text of the KernelParseError that the test
    module's own `build` fixture raises with those arguments."""

    def run(*args, **kwargs):
        with pytest.raises(KernelParseError) as info:
            build(*args, **kwargs)
        return str(info.value)

    return run


@pytest.fixture
def functions(monkeypatch):
    """define(**functions): kernel functions known by name for one test."""

    def define(**functions):
        for name, f in functions.items():
            monkeypatch.setattr(K, name, f, raising=False)
            monkeypatch.setitem(_functions.KernelFunction.registry, name, _functions.KernelFunction(f))

    return define


@pytest.fixture
def visiting_hook(monkeypatch):
    """Registers the kernel function `each` whose if hook visits every
    statement of the body through the kernel's visit."""
    def each(cond):
        return cond

    def hook(kern, node, value):
        for stmt in node.body:
            kern.visit(stmt)

    monkeypatch.setattr(K, "each", each, raising=False)
    monkeypatch.setitem(_functions.KernelFunction.registry, "each", _functions.KernelFunction(each, if_call=hook))
