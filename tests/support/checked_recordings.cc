/*
 * Loads recordings for the tests and turns an empty result into a test failure carrying the
 * loader's message.
 */
#include "tests/support/checked_recordings.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/recordings.h"

namespace halvora::test {

std::vector<int16_t> librivox(const std::string& id) {
  std::string error;
  std::vector<int16_t> samples = loadLibrivox(id, error);
  if (samples.empty()) ADD_FAILURE() << error;
  return samples;
}

std::vector<int16_t> goForward() {
  std::string error;
  std::vector<int16_t> samples = loadGoForward(error);
  if (samples.empty()) ADD_FAILURE() << error;
  return samples;
}

std::vector<int16_t> goForwardCut() {
  const std::vector<int16_t> samples = goForward();
  // The failure is already reported; the offsets below would lie outside an empty vector.
  if (samples.empty()) return {};
  // 4800 / 16000 is 0.3 s and 19520 / 16000 is 1.22 s, so 14720 samples remain.
  return std::vector<int16_t>(samples.begin() + 4800, samples.begin() + 19520);
}

std::vector<int16_t> illDisposed() { return librivox("0880"); }
std::vector<int16_t> dashwood() { return librivox("0870"); }

}  // namespace halvora::test
