"""A process whose main thread ends while daemon threads are inside the package ends as the main
thread ends it, as it does with daemon threads in plain Python: its exit code, no fatal error, no
signal, wherever in the package the threads are (on both roads)."""
import os
import subprocess
import sys

import pytest

PRELUDE = '''
import sys, threading, time
import numpy as np
from zyvdriver.compiler import kor_wave as kw
from zyvdriver.compiler.assembler import Abi
from zyvdriver.compiler.qcmd_asm import Assembler
from zyvdriver.korwave import _functions as kv
from zyvdriver.korwave._pipeline import pipeline
from zyvdriver.korwave.kernel import kernel

@kernel
def k(amp: "float" = 0.5):
    drive: kv.Frame = kv.frame(100e6, 0.0, 1)
    shape: kv.Envelope = kv.envelope(np.hanning(64))
    result: kv.Reg = 0
    kv.wait_trig()
    kv.play(drive, shape, amp)
    kv.wait(100e-9)
    result = kv.capture([1], 64e-9)
    kv.wait(200e-9)
    if result == 1:
        kv.play(drive, shape, amp)
        kv.wait(100e-9)

class Busy:
    """A rule of one's own that works in Python for as long as the process lives."""
    def order_ins(self, ir_list, **kwargs):
        while True:
            sum(range(1000))

def busy_kernel():
    kk = k(0.25)
    kk.pass_params["rules"].insert(0, Busy)
    return kk

def channel():
    ch = kw.InsChannel([100e6], [np.full(64, 0.5)])
    drive, pulse = ch.f_set[0], ch.e_set[0]
    ch.ins_variable("n", 0)
    ch.wait_for_trigger()
    with ch.ins_if("n==1") as yes:
        yes.play_wave(drive * pulse, 0.5)
    with ch.ins_loop(3) as loop:
        loop.play_wave(drive * pulse)
    ch.capture(1e-6)
    ch.end()
    return ch

ASM = """
.start
    movi %A1, 10
    witi 100
    jali .start
""" * 200

def forever(fn):
    def loop():
        while True:
            fn()
    return loop

def daemons(*targets):
    for t in targets:
        threading.Thread(target=t, daemon=True).start()
'''

# Where the daemon threads are when the main thread ends.
PLACES = {
    "compile": "kk = k(0.25); daemons(forever(lambda: pipeline(kk)), forever(lambda: pipeline(k(0.5))))",
    "kernel parse": "daemons(forever(lambda: k(0.25)), forever(lambda: k(0.5)))",
    "stage of one's own": "daemons(lambda: pipeline(busy_kernel()), lambda: pipeline(busy_kernel()))",
    "waiting for a turn": "kk = busy_kernel(); daemons(lambda: pipeline(kk), lambda: pipeline(kk))",
    "setting a field a compile holds": ("kk = busy_kernel()\n"
                                        "play = next(i for i in kk.instruction_list if type(i).__name__ == 'IRPlayImm')\n"
                                        "daemons(lambda: pipeline(kk)); time.sleep(0.1)\n"
                                        "daemons(forever(lambda: setattr(play, 'amp', 0.3)))"),
    "queue compile": "daemons(forever(lambda: channel().compile()), forever(lambda: channel().compile()))",
    "hand-over": "cmds = channel().compile(); daemons(*[forever(lambda: Assembler().set_chnl_cmdq(3, cmds))] * 2)",
    "assemble": ("asm = Assembler(); asm.set_chnl_cmdq(3, channel().compile())\n"
                 "daemons(forever(asm.assemble), forever(lambda: Assembler().assemble()))"),
    "Abi.compile": "daemons(forever(lambda: Abi.compile(ASM)), forever(lambda: Abi.compile(ASM)))",
}

RUNS = 3


@pytest.fixture(scope="module")
def exits(tmp_path_factory):
    """{place: [(exit code, stderr), ...]} of RUNS children each, all run at once."""
    folder = tmp_path_factory.mktemp("daemons")
    procs = {}
    for i, (place, start) in enumerate(PLACES.items()):
        script = folder / f"place_{i}.py"
        script.write_text(PRELUDE + start + '\ntime.sleep(0.4)\nprint("main ends")\nsys.exit(3)\n')
        procs[place] = [subprocess.Popen([sys.executable, str(script)], stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, text=True, env=os.environ.copy())
                        for _ in range(RUNS)]
    return {place: [(p.wait(timeout=300), *p.communicate()) for p in ps] for place, ps in procs.items()}


@pytest.mark.parametrize("place", PLACES)
def test_the_process_ends_with_the_main_threads_exit_code(exits, place):
    for code, out, err in exits[place]:
        assert (code, out, err) == (3, "main ends\n", "")
