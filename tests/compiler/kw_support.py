"""Helpers shared by the tests of the instruction-queue builder and its Assembler."""
import copy
import re

from zyvdriver.compiler import kor_wave as kw

# A tag as GenTagMixin.generate_tag gives it.
TAG = re.compile(r"^[0-9a-f]{10}$")


def names(items):
    """The class names of items, in order."""
    return [type(x).__name__ for x in items]


def pack_generically(asm, drive, probe):
    """Re-classes the linked commands of a drive channel and of its probe channel (copies, each of a
    subclass of its own class) so that assemble() packs them through bytes(cmd) instead of straight
    into the arrays."""
    def subclassed(cmd):
        twin = copy.copy(cmd)
        twin.__class__ = type(type(cmd).__name__, (type(cmd),), {})
        return twin

    asm.drive_cmdq[drive] = [subclassed(c) for c in asm.drive_cmdq[drive]]
    asm.probe_cmdq[probe] = [subclassed(c) for c in asm.probe_cmdq[probe]]


def blocks_of(queue):
    """The blocks of a queue at any depth in the order they were opened, each else block after its if
    block's."""
    for item in queue.i_set:
        if isinstance(item, kw.InstructionQ):
            yield item
            yield from blocks_of(item)
            if isinstance(item, kw.InsIF) and isinstance(item.ins_else, kw.InsElse):
                yield item.ins_else
                yield from blocks_of(item.ins_else)
