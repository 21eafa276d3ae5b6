"""The hostile-case harness shared by the test modules that have one: a table
CASES ({name: (body, expected lines)}) run after a PRELUDE, each case in a child
interpreter of its own (conftest's run_children), its output compared line by
line.  A test module takes the fixture and the test with

    outcomes, test_hostile_case_ends_as_python_would = hostile_tests(PRELUDE, CASES)
"""
import pytest


def hostile_tests(prelude, cases):
    @pytest.fixture(scope="module")
    def outcomes(run_children):
        return run_children(prelude, cases)

    @pytest.mark.parametrize("name", cases)
    def test_hostile_case_ends_as_python_would(outcomes, name):
        rc, out, err = outcomes[name]
        assert rc == 0, err[-3000:]
        assert out.splitlines() == cases[name][1]

    return outcomes, test_hostile_case_ends_as_python_would
