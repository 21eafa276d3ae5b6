"""Program compiler of a multi-channel waveform sequencer.

Guide: docs/README.md
"""
