#pragma once

// The named recordings the tests play, from recordings.h: each adds a
// GoogleTest failure, and gives no samples, when its file is missing or is
// not the recording the tests expect.

#include <cstdint>
#include <string>
#include <vector>

namespace halvora::test {

// "go forward ten meters", 2.8 s.
std::vector<int16_t> goForward();
// What the installed en-us model makes of it with the process's decoder
// settings, as the host gets it.
inline const std::string kGoForwardText = "Go forward 10 meters";
// 0.3 s to 1.22 s of goForward(): a little room noise, then "go forward", cut
// in the short pause before "ten".
std::vector<int16_t> goForwardCut();
// One of the librivox clips by its number ("0880").
std::vector<int16_t> librivox(const std::string& id);
// "he was not an ill disposed young man", 3.0 s.
std::vector<int16_t> illDisposed();
// "and mister john dashwood had then leisure to consider how much there
// might be prudently in his power to do for them", 7.1 s without a pause.
std::vector<int16_t> dashwood();

}  // namespace halvora::test
