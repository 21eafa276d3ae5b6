"""The package's own minimal stand-in for the kernel timing simulator.

It offers ``SimulatorMeta`` (a metaclass derived from ``type``) and
``WaveTimingSimulator(kernel)``, whose ``reset()`` forgets what the last
analysis found and whose ``analyze()`` walks the kernel's ``instruction_list``
and records, for every IR instruction of fixed timing, its start cycle
(``starts``) and the total length in clock cycles (``total_cycles``).
``analyze`` never raises, whatever the list holds: an item whose timing cannot
be read counts as zero cycles.

Guide: docs/timing.md
"""

__all__ = ["SimulatorMeta", "WaveTimingSimulator"]


class SimulatorMeta(type):
    """Metaclass of the simulators."""


class WaveTimingSimulator(metaclass=SimulatorMeta):
    """Start cycles of the instructions of one kernel."""

    def __init__(self, kernel):
        self.kernel = kernel
        self.reset()

    def reset(self):
        self.starts = []
        self.total_cycles = 0

    def analyze(self):
        self.reset()
        try:
            items = list(self.kernel.instruction_list)
        except Exception:
            return
        cycle = 0
        for item in items:
            self.starts.append(cycle)
            try:
                step = int(item.wait_time)
            except Exception:
                step = 0
            cycle += max(step, 0)
        self.total_cycles = cycle
