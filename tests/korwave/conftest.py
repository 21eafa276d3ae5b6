"""Fixtures shared by the kernel-road tests.

`FakeKernel` (fixture `make_kernel`) is a kernel-shaped object with the members that the IR classes and
the pass stages read: `name`, `instruction_list`, `compile_params`,
`pass_params`, `instr_target_map`, `with_error` (which records every call and,
like a real kernel, raises the error class of the first record) and `line`
lookup through `node_line`.  `fake_kernel` builds one with the default compile
parameters.
"""
import itertools
import linecache
import textwrap

import pytest

DEFAULT_COMPILE_PARAMS = {
    "trig_align_time": 11,
    "ddr_play_bwidth": 2,
    "da_srate": 8e9,
    "ad_srate": 8e9,
    "base_clock": 32e-9,
    "target_chnl_type": "da",
}


class FakeKernel:
    def __init__(self, compile_params=None, instr_target_map=None, instruction_list=None,
                 pass_params=None, name="fake"):
        self.name = name
        self.compile_params = dict(DEFAULT_COMPILE_PARAMS) if compile_params is None else compile_params
        self.instr_target_map = {} if instr_target_map is None else instr_target_map
        self.instruction_list = [] if instruction_list is None else instruction_list
        self.pass_params = {} if pass_params is None else pass_params
        self.errors_seen = []  # every list handed to with_error

    def with_error(self, error):
        if type(error) is not list:
            raise TypeError("error must be a list")
        self.errors_seen.append(list(error))
        if error:
            record = error[0]
            raise record[4]("[error %s]-%s %s" % (record[5], record[4].__name__, record[0]))

    def node_line(self, error_ir):
        return error_ir.line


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
