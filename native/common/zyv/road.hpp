// The kernel road's constants, written once for every module that times,
// pads or checks instructions.
#pragma once

namespace zyv::road {

// The sequencer's time unit: one clock cycle, in seconds.  Instruction
// timings count cycles; widths given in seconds are round(width / kCycle).
inline constexpr double kCycle = 4e-9;
// Cycles a delay ("witi") takes besides its own width: a padding of n cycles
// is a delay of n - kDelayOverhead cycles (global_config's IRWait_overhead).
inline constexpr long kDelayOverhead = 5;
// Output samples per second: a kernel's default "da_srate" and "ad_srate",
// the rate a reader takes when "da_srate" is missing, global_config's OUTSrate.
inline constexpr double kDefaultRate = 8e9;
// Acquisition samples per second that a reader takes when a kernel's
// compile_params hold no "ad_srate".
inline constexpr double kDefaultAdRate = 4e9;
// No-ops that follow a padding delay (and an external-memory wait), so that
// the sequencer has taken the delay before the next instruction issues.
inline constexpr long kDelayNops = 3;

}  // namespace zyv::road
