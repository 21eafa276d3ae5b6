"""The sequencer assembler, the Q-command assembler and the instruction-queue builder."""
