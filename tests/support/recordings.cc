// The benchmarks' recordings (bench/recordings.h), built into the test
// support, so that the process tests dictate the same clips, cut the same way.
#include "bench/recordings.cc"  // NOLINT(bugprone-suspicious-include)
