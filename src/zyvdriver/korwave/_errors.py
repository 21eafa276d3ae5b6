"""The package's own minimal stand-in for the error classes of the kernel road.

The IR checkers store these classes in their error records, and the kernel raises
the class of the first record with one message text.  This module offers exactly
that: `TimingError`, `PlayError` and `CaptureError`, each an `Exception` called
with a single message, whose class name is the one the kernel shows.

Guide: docs/refusals.md
"""

__all__ = ["TimingError", "PlayError", "CaptureError"]


class TimingError(Exception):
    """Instructions whose timing the sequencer cannot honour."""


class PlayError(Exception):
    """A play, envelope, frame or program size outside the instrument's limits."""


class CaptureError(Exception):
    """A capture outside the instrument's limits."""
