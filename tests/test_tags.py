"""Tags drawn after a fork differ between parent and child."""
import os

import pytest

from zyvdriver.compiler import qcmd_asm
from zyvdriver.korwave import _ir


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.parametrize("module", [_ir, qcmd_asm], ids=lambda m: m.__name__)
def test_forked_child_draws_its_own_tags(module):
    source = module.GenTagMixin()
    source.generate_tag  # the pool of random bytes is filled before the fork
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:  # child: report its next tags and leave at once
        os.close(r)
        os.write(w, "".join(source.generate_tag for _ in range(8)).encode())
        os._exit(0)
    os.close(w)
    parent = "".join(source.generate_tag for _ in range(8))
    with os.fdopen(r) as pipe:
        child = pipe.read()
    os.waitpid(pid, 0)
    assert len(child) == 80 and child != parent
