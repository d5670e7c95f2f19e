// The check macro and the race checker of a build with contracts: a broken
// contract names itself and the caller's place and ends the process; a kept
// one evaluates its condition once and changes nothing; one thread at a time
// may be inside an entry, and only one.
#include <gtest/gtest.h>

#include <thread>

#include "platform/contract_check.h"
#include "platform/race_checker.h"
#include "tests/support/held_elsewhere.h"

namespace tessaro {
namespace {

class ContractCheck : public ::testing::Test {
protected:
    void SetUp() override {
        if (!contracts::kActive) GTEST_SKIP() << "built without TESSARO_CONTRACTS";
        // The cases below start threads; the child re-runs the test from the start.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

TEST_F(ContractCheck, BrokenCheckNamesItselfAndItsPlaceAndAborts) {
    const int channels = 17;
    EXPECT_DEATH(TESSARO_CHECK(channels <= 16, "channels within the frame"),
                 "contract violated: channels within the frame \\(channels <= 16\\) at "
                 ".*contract_check_test\\.cpp:.+");
}

TEST_F(ContractCheck, KeptCheckEvaluatesItsConditionOnce) {
    int evaluations = 0;
    TESSARO_CHECK(++evaluations == 1, "evaluated once");
    EXPECT_EQ(evaluations, 1);
}

// Holds `checker` entered on a thread of its own until the object goes.
struct EnteredElsewhere : test::HeldElsewhere {
    explicit EnteredElsewhere(RaceChecker& checker)
        : HeldElsewhere([&checker] { checker.enter(); }, [&checker] { checker.leave(); }) {}
};

TEST_F(ContractCheck, SecondThreadInsideAnEntryAborts) {
    EXPECT_DEATH(
        {
            RaceChecker checker;
            EnteredElsewhere other(checker);
            const RaceChecker::Scope inside(checker);
        },
        "contract violated: one thread at a time inside a real-time entry");
}

TEST_F(ContractCheck, ReentryFromTheSameThreadAborts) {
    EXPECT_DEATH(
        {
            RaceChecker checker;
            const RaceChecker::Scope outer(checker);
            const RaceChecker::Scope inner(checker);
        },
        "contract violated: one thread at a time inside a real-time entry");
}

// Threads that take turns are what the audio engine does across a stream
// restart: every entry after a leave is a first entry.
TEST_F(ContractCheck, ThreadsTakingTurnsPass) {
    RaceChecker checker;
    for (int turn = 0; turn < 4; ++turn) {
        std::thread([&checker] { const RaceChecker::Scope inside(checker); }).join();
        const RaceChecker::Scope inside(checker);
    }
}

}  // namespace
}  // namespace tessaro
