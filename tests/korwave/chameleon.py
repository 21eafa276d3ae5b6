"""An object that claims a class of its choosing, as isinstance reads it."""


class Chameleon:
    """Each instance claims its own class, as isinstance reads it."""

    def __init__(self, cls):
        self.claimed = cls

    @property
    def __class__(self):
        return self.claimed
