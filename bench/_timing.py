"""Timing shared by the benchmarks."""
import gc
import time


def best(fn, repeat=7, pause_gc=True):
    """The best time of `repeat` calls of fn and the last result; the garbage
    collector is paused while timing, as timeit does, unless pause_gc is false."""
    times = []
    result = None
    for _ in range(repeat):
        result = None  # free the previous result before the next run
        gc.collect()
        if pause_gc:
            gc.disable()
        try:
            t0 = time.perf_counter()
            result = fn()
            times.append(time.perf_counter() - t0)
        finally:
            gc.enable()
    return min(times), result
