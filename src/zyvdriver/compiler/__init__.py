"""The sequencer assembler, the Q-command assembler and the instruction-queue builder.

Guide: docs/instruction-set.md, docs/queue-road.md
"""
