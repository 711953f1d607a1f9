/*
 * Checks how a measured figure is judged against a goal, how the goal's limit is printed, and how
 * a table sums up its goals. The judge cases share one limit of 50 and vary only the direction and
 * the measurement. The table cases keep a missed goal apart from one without a measurement, since
 * both stop the table from being met but only the first counts as missed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "bench/goals.h"

namespace halvora::bench {
namespace {

struct JudgeCase {
  const char* label;
  Direction direction;
  std::optional<double> measured;
  Verdict verdict;
};

// The values 49.9, 50 and 50.1 pin the comparison on each side of the limit: exactly 50 meets
// atMost and atLeast but misses below. NaN counts as not measured, just like nullopt, while
// infinity is a real result that misses.
TEST(BenchGoalsTest, JudgesEachDirectionAtAndAroundItsLimit) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const JudgeCase cases[] = {
      {"at most, under", Direction::atMost, 49.9, Verdict::met},
      {"at most, on the limit", Direction::atMost, 50, Verdict::met},
      {"at most, over", Direction::atMost, 50.1, Verdict::missed},
      {"at least, over", Direction::atLeast, 50.1, Verdict::met},
      {"at least, on the limit", Direction::atLeast, 50, Verdict::met},
      {"at least, under", Direction::atLeast, 49.9, Verdict::missed},
      {"below, under", Direction::below, 49.9, Verdict::met},
      {"below, on the limit", Direction::below, 50, Verdict::missed},
      {"below, over", Direction::below, 50.1, Verdict::missed},
      {"a figure never measured", Direction::atMost, std::nullopt, Verdict::notMeasured},
      {"a figure with no samples", Direction::atMost, nan, Verdict::notMeasured},
      {"a figure that never came", Direction::atMost, std::numeric_limits<double>::infinity(),
       Verdict::missed},
  };
  for (const JudgeCase& c : cases) {
    const Goal goal{"figure", 50, c.direction, "ms"};
    EXPECT_EQ(judge(goal, c.measured), c.verdict) << c.label;
  }
}

// The fifth value sets the decimals, so 5 with 2 prints as 5.00 and 50 with 0 as 50. A sixth value
// goes in front of the sign, and an empty unit leaves no trailing space.
TEST(BenchGoalsTest, PrintsTheLimitFromTheSameValue) {
  EXPECT_EQ(limitText({"cancel", 50, Direction::atMost, "ms", 0, "p99"}), "p99 <= 50 ms");
  EXPECT_EQ(limitText({"start", 5, Direction::below, "s", 2}), "< 5.00 s");
  EXPECT_EQ(limitText({"ratio", 1.1, Direction::atLeast, "", 2}), ">= 1.10");
}

TEST(BenchGoalsTest, TableIsMetOnlyWhenEveryGoalIsMeasuredAndMet) {
  const Goal goal{"figure", 50, Direction::atMost, "ms"};
  GoalTable met;
  met.add(goal, 10);
  // An info row carries no goal, so it must not keep the table from being met.
  met.info("shown without a goal", "3 MB");
  EXPECT_TRUE(met.allMet());

  GoalTable missed;
  missed.add(goal, 10);
  missed.add(goal, 60);
  EXPECT_FALSE(missed.allMet());
  EXPECT_EQ(missed.missed(), 1u);

  GoalTable unmeasured;
  unmeasured.add(goal, std::nullopt);
  EXPECT_FALSE(unmeasured.allMet());
  // A goal without a figure blocks allMet() yet adds nothing to missed(), so missed() == 0 alone
  // does not mean success.
  EXPECT_EQ(unmeasured.missed(), 0u);
}

}  // namespace
}  // namespace halvora::bench
