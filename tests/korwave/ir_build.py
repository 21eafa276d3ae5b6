"""Small IR lists built by hand, shared by the kernel-road tests."""
import zyvdriver.korwave._ir as ir


def nops(n):
    """n new no-ops."""
    return [ir.IRNop() for _ in range(n)]


def delay(cycles):
    """A delay of the given number of clock cycles."""
    return ir.IRDelay(cycles * 4e-9)


def trig(*sub):
    """A trigger wait that holds `sub` as its nested instructions."""
    t = ir.IRWaitTrig()
    t.ir_sub = list(sub)
    return t
