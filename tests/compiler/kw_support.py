"""Helpers shared by the tests of the instruction-queue builder."""
import re

# A tag as GenTagMixin.generate_tag gives it.
TAG = re.compile(r"^[0-9a-f]{10}$")


def names(items):
    """The class names of items, in order."""
    return [type(x).__name__ for x in items]
