"""Program compiler of a multi-channel waveform sequencer."""
