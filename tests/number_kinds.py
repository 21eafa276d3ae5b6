"""Kinds of real numbers a lab script hands the package, beside ints, floats and numpy scalars."""


class Volts:
    """A quantity of a units library: a number through __float__ alone, with no arithmetic."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        return float(self.value)


class Nanoseconds:
    """A time of a units library whose float is in seconds: `Nanoseconds(40)` is 4e-8."""

    def __init__(self, count):
        self.count = count

    def __float__(self):
        return self.count * 1e-9

    def __repr__(self):
        return "%s ns" % self.count


class Steps:
    """A whole number through __index__ alone."""

    def __init__(self, value=1):
        self.value = value

    def __index__(self):
        return self.value


class Level(int):
    """An int whose float is not its value: Level(1) is a quarter."""

    def __float__(self):
        return 0.25


class Millivolts(float):
    """A float counting millivolts, whose float is in volts."""

    def __float__(self):
        return float.__float__(self) / 1000


class Unplugged:
    """An instrument's reading while the instrument is not connected."""

    def __float__(self):
        raise RuntimeError("instrument not connected")
