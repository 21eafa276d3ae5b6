"""Blocks nested to any depth compile in a thread of a small stack: the expansion does not recurse
into the blocks it holds, and a block among its own items is refused."""
from hostile import hostile_tests

PRELUDE = """\
import contextlib, io, threading
from zyvdriver.compiler import kor_wave as kw

def nest(depth, loops=0):
    ch = kw.InsChannel()
    ch.ins_variable("a", 1)
    blocks, queue = [], ch
    for i in range(depth):
        queue = queue.ins_loop(2) if i < loops else queue.ins_if("a==1")
        blocks.append(queue)
    queue.wait()
    return ch, blocks

def printed_lines(fn):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        fn()
    return len(out.getvalue().splitlines())

def in_thread(kib, fn):
    threading.stack_size(kib * 1024)
    thread = threading.Thread(target=lambda: report(fn))
    thread.start()
    thread.join()
"""

CASES = {
    "200 ifs in 64 KiB: the channel's compile()": (
        "ch, _ = nest(200)\nin_thread(64, lambda: len(ch.compile()))", ["result 2204"]),
    "200 ifs in 64 KiB: a block's compile()": (
        "ch, blocks = nest(200)\nin_thread(64, lambda: len(blocks[0].compile()))", ["result 2401"]),
    "1000 blocks, 15 of them loops, in 256 KiB: the channel's compile()": (
        "ch, _ = nest(1000, 15)\nin_thread(256, lambda: len(ch.compile()))", ["result 10973"]),
    "1000 blocks, 15 of them loops, in 256 KiB: a block's lookup()": (
        "ch, blocks = nest(1000, 15)\nin_thread(256, lambda: printed_lines(blocks[1].lookup))", ["result 10964"]),
    "8000 ifs, each with an else, in 256 KiB: the channel's compile()": (
        "ch, queue = kw.InsChannel(), None\nch.ins_variable('a', 1)\nqueue = ch\nfor _ in range(8000):\n"
        "    outer, queue = queue, queue.ins_if('a==1')\n    queue.wait()\n    outer.ins_else().wait()\n"
        "in_thread(256, lambda: len(ch.compile()))", ["result 96003"]),
    "a block among its own items": (
        "ch, blocks = nest(3)\nblocks[2]._append_ins(blocks[0])\nin_thread(64, ch.compile)",
        ["RecursionError a block is among its own items: its expansion would never end"]),
}

outcomes, test_hostile_case_ends_as_python_would = hostile_tests(PRELUDE, CASES)
