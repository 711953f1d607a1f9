// The benchmarks' goals as data: each goal is written once, as a Goal, and
// the same value prints the limit and judges the figure. docs/figures.md's
// goal column is written from these values.
//
// Header-only, so that the unit tests can judge goals without the bench
// targets being built.

#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace halvora::bench {

enum class Direction {
  atMost,   // passes at or below the limit
  atLeast,  // passes at or above it
  below,    // passes strictly below it
};

struct Goal {
  const char* name;
  double limit;  // in `unit`, as the figure is measured
  Direction direction;
  const char* unit = "";       // printed after the number: "ms", "%", "s" or none
  int decimals = 0;            // of the figure and the limit as printed
  const char* statistic = "";  // which of the figure's numbers is judged: "p99", "median"
};

enum class Verdict { met, missed, notMeasured, noGoal };

// A figure that was not measured (none, or NaN from no samples) is neither
// met nor missed.
inline Verdict judge(const Goal& goal, std::optional<double> measured) {
  if (!measured || std::isnan(*measured)) return Verdict::notMeasured;
  switch (goal.direction) {
    case Direction::atMost:
      return *measured <= goal.limit ? Verdict::met : Verdict::missed;
    case Direction::atLeast:
      return *measured >= goal.limit ? Verdict::met : Verdict::missed;
    case Direction::below:
      return *measured < goal.limit ? Verdict::met : Verdict::missed;
  }
  return Verdict::missed;
}

inline const char* verdictText(Verdict verdict) {
  switch (verdict) {
    case Verdict::met:
      return "met";
    case Verdict::missed:
      return "MISSED";
    case Verdict::notMeasured:
      return "not measured";
    case Verdict::noGoal:
      return "(no goal)";
  }
  return "";
}

inline std::string withUnit(double value, const Goal& goal) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f%s%s", goal.decimals, value, *goal.unit ? " " : "",
                goal.unit);
  return text;
}

// "p99 <= 50 ms"
inline std::string limitText(const Goal& goal) {
  const char* sign = goal.direction == Direction::atMost    ? "<="
                     : goal.direction == Direction::atLeast ? ">="
                                                            : "<";
  std::string text = goal.statistic;
  if (!text.empty()) text += " ";
  return text + sign + " " + withUnit(goal.limit, goal);
}

// One table of figure, measured, limit and verdict, in the order added.
class GoalTable {
 public:
  // A judged figure; `measuredText` replaces the figure as printed when it
  // says more than the judged number (a median beside its tail).
  Verdict add(const Goal& goal, std::optional<double> measured, std::string figure = "",
              std::string measuredText = "") {
    const Verdict verdict = judge(goal, measured);
    if (measuredText.empty()) {
      measuredText = verdict == Verdict::notMeasured ? "-" : withUnit(*measured, goal);
    }
    rows_.push_back({figure.empty() ? goal.name : std::move(figure), std::move(measuredText),
                     limitText(goal), verdictText(verdict)});
    if (verdict == Verdict::missed) ++missed_;
    if (verdict == Verdict::notMeasured) ++notMeasured_;
    return verdict;
  }

  // A figure shown without a goal; `note` stands in the limit's column.
  void info(std::string figure, std::string measured, std::string note = "-") {
    rows_.push_back(
        {std::move(figure), std::move(measured), std::move(note), verdictText(Verdict::noGoal)});
  }

  bool allMet() const { return missed_ == 0 && notMeasured_ == 0; }
  size_t missed() const { return missed_; }
  bool empty() const { return rows_.empty(); }

  void print(const char* indent = "") const {
    size_t widths[3] = {6, 8, 5};
    for (const Row& row : rows_) {
      widths[0] = std::max(widths[0], row.figure.size());
      widths[1] = std::max(widths[1], row.measured.size());
      widths[2] = std::max(widths[2], row.limit.size());
    }
    auto line = [&](const std::string& a, const std::string& b, const std::string& c,
                    const std::string& d) {
      std::printf("%s%-*s  %-*s  %-*s  %s\n", indent, static_cast<int>(widths[0]), a.c_str(),
                  static_cast<int>(widths[1]), b.c_str(), static_cast<int>(widths[2]), c.c_str(),
                  d.c_str());
    };
    line("figure", "measured", "limit", "verdict");
    line(std::string(widths[0], '-'), std::string(widths[1], '-'), std::string(widths[2], '-'),
         "-------");
    for (const Row& row : rows_) line(row.figure, row.measured, row.limit, row.verdict);
  }

 private:
  struct Row {
    std::string figure;
    std::string measured;
    std::string limit;
    std::string verdict;
  };
  std::vector<Row> rows_;
  size_t missed_ = 0;
  size_t notMeasured_ = 0;
};

}  // namespace halvora::bench
