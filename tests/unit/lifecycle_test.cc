/*
 * Checks which verdict RecognitionTaskLifecycle gives for a recognition result, depending on the
 * epoch the result belongs to and on what happened before. The epoch goes up with each task begun
 * and with a cancel, so a result from a replaced or cancelled task no longer matches and is
 * ignored. A stop keeps the epoch, which lets the current task still deliver its final result. One
 * table of steps and queries serves two tests, the second of which shows that asking for a verdict
 * changes nothing. The remaining tests cover the epoch numbers, refused tasks and the form of the
 * task ids.
 */
#include "capture/lifecycle.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace halvora {

class LifecycleTestPeer {
 public:
  // The epoch is private state, and reading it directly shows changes that the verdicts alone
  // would not reveal.
  static int64_t epoch(const RecognitionTaskLifecycle& lifecycle) { return lifecycle.epoch_; }
};

namespace {

using Action = RecognitionResultAction;

enum class Step { begin, stop, cancel };

// One call of result() with the verdict it must give once the steps of the case have been applied.
struct Query {
  int64_t epoch;
  bool final;
  Action expected;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::vector<Query> queries;
};

// Lets a failed comparison print a word and not a bare enum value.
const char* actionName(Action action) {
  switch (action) {
    case Action::ignore:
      return "ignore";
    case Action::update:
      return "update";
    case Action::rotate:
      return "rotate";
    case Action::finish:
      return "finish";
  }
  return "?";
}

const std::vector<Case>& cases() {
  // For the epoch of the current task, a partial result means update; a final one means rotate
  // while open and finish while stopping. Begin then cancel leaves epoch 2, and even a result with
  // that number is ignored, so being closed decides before the epoch does. Queries with epoch 0 or
  // one past the current epoch check that only an exact match counts.
  static const std::vector<Case> table = {
      {"open, one task",
       {Step::begin},
       {{1, false, Action::update},
        {1, true, Action::rotate},
        {0, false, Action::ignore},
        {0, true, Action::ignore},
        {2, true, Action::ignore}}},
      {"open, task replaced",
       {Step::begin, Step::begin},
       {{1, false, Action::ignore},
        {1, true, Action::ignore},
        {2, false, Action::update},
        {2, true, Action::rotate}}},
      {"stopping",
       {Step::begin, Step::stop},
       {{1, true, Action::finish},
        {1, false, Action::update},
        {0, true, Action::ignore},
        {0, false, Action::ignore}}},
      {"stopping after a rotation",
       {Step::begin, Step::begin, Step::stop},
       {{2, true, Action::finish}, {1, true, Action::ignore}}},
      {"cancelled",
       {Step::begin, Step::cancel},
       {{1, false, Action::ignore},
        {1, true, Action::ignore},
        {2, false, Action::ignore},
        {2, true, Action::ignore}}},
      {"cancelled before any task",
       {Step::cancel},
       {{0, false, Action::ignore}, {1, false, Action::ignore}, {1, true, Action::ignore}}},
      {"stopped, then cancelled: closed wins",
       {Step::begin, Step::stop, Step::cancel},
       {{1, true, Action::ignore},
        {1, false, Action::ignore},
        {2, true, Action::ignore},
        {2, false, Action::ignore}}},
  };
  return table;
}

void apply(RecognitionTaskLifecycle& lifecycle, const std::vector<Step>& steps) {
  for (Step step : steps) {
    switch (step) {
      case Step::begin:
        // The returned task is dropped, because the queries name their epochs as plain numbers.
        lifecycle.beginTask();
        break;
      case Step::stop:
        lifecycle.stop();
        break;
      case Step::cancel:
        lifecycle.cancel();
        break;
    }
  }
}

TEST(RecognitionTaskLifecycleTest, ResultVerdicts) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // A new lifecycle for each case, so no epoch or flag is carried into the next one.
    RecognitionTaskLifecycle lifecycle;
    apply(lifecycle, c.steps);
    for (const Query& query : c.queries) {
      EXPECT_STREQ(actionName(lifecycle.result(query.epoch, query.final)),
                   actionName(query.expected))
          << "result(" << query.epoch << ", " << query.final << ")";
    }
  }
}

// Asking for verdicts, in any number, leaves the lifecycle as it was: the same
// epoch, the same stopping flag, and beginTask() still allowed or refused.
TEST(RecognitionTaskLifecycleTest, ResultChangesNothing) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // Two lifecycles go through the same steps, but only this one is queried. A difference at the
    // end must then come from the queries.
    RecognitionTaskLifecycle asked;
    RecognitionTaskLifecycle untouched;
    apply(asked, c.steps);
    apply(untouched, c.steps);
    // The second round would catch a verdict that is used up by the first time it is asked for.
    for (int round = 0; round < 2; ++round) {
      for (const Query& query : c.queries) {
        EXPECT_EQ(asked.result(query.epoch, query.final), query.expected);
      }
    }
    EXPECT_EQ(LifecycleTestPeer::epoch(asked), LifecycleTestPeer::epoch(untouched));
    EXPECT_EQ(asked.stopping(), untouched.stopping());
    // Comes after the other checks because beginTask() does change the state. The epochs are
    // compared again below: both must have gone up, or both stayed when the task was refused.
    EXPECT_EQ(asked.beginTask().has_value(), untouched.beginTask().has_value());
    EXPECT_EQ(LifecycleTestPeer::epoch(asked), LifecycleTestPeer::epoch(untouched));
  }
}

TEST(RecognitionTaskLifecycleTest, FreshLifecycleBeginsAtEpochOneThenTwo) {
  RecognitionTaskLifecycle lifecycle;
  // 0 stands for no task yet, and the first one begun gets 1.
  EXPECT_EQ(LifecycleTestPeer::epoch(lifecycle), 0);
  EXPECT_FALSE(lifecycle.stopping());
  std::optional<RecognitionTaskLifecycle::Task> first = lifecycle.beginTask();
  std::optional<RecognitionTaskLifecycle::Task> second = lifecycle.beginTask();
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->epoch, 1);
  EXPECT_EQ(second->epoch, 2);
  EXPECT_NE(first->id, second->id);
  EXPECT_EQ(LifecycleTestPeer::epoch(lifecycle), 2);
}

TEST(RecognitionTaskLifecycleTest, StopRefusesNewTasksAndKeepsEpoch) {
  RecognitionTaskLifecycle lifecycle;
  lifecycle.beginTask();
  lifecycle.stop();
  EXPECT_TRUE(lifecycle.stopping());
  EXPECT_FALSE(lifecycle.beginTask());
  // The refused beginTask() must not have used up an epoch, or results of the task still running
  // would be ignored.
  EXPECT_EQ(LifecycleTestPeer::epoch(lifecycle), 1);
  // Cancelling a stopping lifecycle still raises the epoch once.
  lifecycle.cancel();
  EXPECT_EQ(LifecycleTestPeer::epoch(lifecycle), 2);
  // The cancel closes the lifecycle but does not clear an earlier stop.
  EXPECT_TRUE(lifecycle.stopping());
}

TEST(RecognitionTaskLifecycleTest, CancelAfterOneTaskLeavesEpochTwo) {
  RecognitionTaskLifecycle lifecycle;
  lifecycle.beginTask();
  lifecycle.cancel();
  EXPECT_EQ(LifecycleTestPeer::epoch(lifecycle), 2);
  EXPECT_FALSE(lifecycle.beginTask());
  EXPECT_EQ(LifecycleTestPeer::epoch(lifecycle), 2);
  // Without an earlier stop(), a cancelled lifecycle refuses tasks and yet does not report that it
  // is stopping.
  EXPECT_FALSE(lifecycle.stopping());
}

TEST(RecognitionTaskLifecycleTest, InjectedIdsNameTheTasks) {
  int made = 0;
  // The generator counts its calls through a reference, so made has to outlive the lifecycle.
  RecognitionTaskLifecycle lifecycle([&made] { return "task-" + std::to_string(++made); });
  EXPECT_EQ(lifecycle.beginTask()->id, "task-1");
  EXPECT_EQ(lifecycle.beginTask()->id, "task-2");
  lifecycle.stop();
  // Refused because of the stop. The count below must stay at 2.
  lifecycle.beginTask();
  EXPECT_EQ(made, 2) << "a refused beginTask() must not draw an id";
}

// Groups of 8-4-4-4-12 upper-case hex digits, version 4, RFC 4122 variant.
bool canonicalVersion4(const std::string& id) {
  // 32 digits and 4 hyphens. Checked first, so that positions 14 and 19 are certain to exist
  // further down.
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    // The groups of 8, 4, 4 and 4 digits put the hyphens at 8, 13, 18 and 23.
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    char c = id[i];
    // Fails both ways: for a hyphen where a digit belongs and for another character where a hyphen
    // belongs.
    if (hyphen != (c == '-')) return false;
    if (!hyphen && !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  // Position 14 opens the third group and holds the version. Position 19 opens the fourth, where
  // the variant's top bits 10 leave only 8, 9, A and B.
  return id[14] == '4' && std::string("89AB").find(id[19]) != std::string::npos;
}

TEST(TaskIdTest, CanonicalUpperCaseVersion4AndDistinct) {
  // Tries the checker on two bad ids first, one in lower case and one with version 1, since a
  // checker that accepted everything would make the loop below worthless.
  EXPECT_FALSE(canonicalVersion4("aaaaaaaa-0000-4000-8000-000000000000"));
  EXPECT_FALSE(canonicalVersion4("AAAAAAAA-0000-1000-8000-000000000000"));
  std::set<std::string> seen;
  RecognitionTaskLifecycle lifecycle;
  for (int i = 0; i < 200; ++i) {
    // Takes ids in turn from newTaskId() and from a lifecycle with its default generator. They
    // share one set, so a repeat between the two sources is found as well.
    std::string id = i % 2 == 0 ? newTaskId() : lifecycle.beginTask()->id;
    EXPECT_TRUE(canonicalVersion4(id)) << id;
    // insert reports false in second when the id was already there.
    EXPECT_TRUE(seen.insert(id).second) << "repeated id " << id;
  }
}

}  // namespace
}  // namespace halvora
