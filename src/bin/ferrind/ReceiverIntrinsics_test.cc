#include "src/bin/ferrind/ReceiverIntrinsics.h"

#include <string>
#include <tuple>
#include <vector>

#include "gtest/gtest.h"
#include "src/bin/ferrind/Config.h"
#include "src/bin/ferrind/testing/ExecTestSupport.h"
#include "test/support/log_capture.h"

namespace ferrind {
namespace {

using ferrind_test::pyEval;
using qel_util::Severity;

class RecordingSink : public EventSink {
 public:
  void push(const std::string& channel, const std::string& type,
            const std::string& value) override {
    events.push_back(std::make_tuple(channel, type, value));
  }
  std::vector<std::tuple<std::string, std::string, std::string>> events;
};

class ReceiverIntrinsicsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetConfig();
    previousSink_ = setEventSink(&sink_);
    ASSERT_TRUE(ferrind_test::pyRun(
        "import _ferrind\n"
        "def attempt(f, *args):\n"
        "    try:\n"
        "        return f(*args)\n"
        "    except Exception as e:\n"
        "        return (type(e).__name__, str(e))\n"));
  }
  void TearDown() override { setEventSink(previousSink_); }

  std::string call(const std::string& function, const std::string& arguments) {
    return pyEval("attempt(_ferrind." + function + ", " + arguments + ")");
  }

  ferrind_test::FakeSystemClock clock_;
  RecordingSink sink_;
  EventSink* previousSink_ = nullptr;
  qel_test::LogCapture log_;
};

TEST_F(ReceiverIntrinsicsTest, MessageFunctionsNeedTheExecutionThreadAndTheirArguments) {
  for (const char* function : {"abortMsg", "decrementInterest"}) {
    EXPECT_EQ("('RuntimeError', 'ferrind is not running messages')", call(function, "1, 2"));
    EXPECT_EQ("'TypeError'", pyEval("attempt(_ferrind." + std::string(function) + ", 1, 2.5)[0]"));
    EXPECT_EQ("'TypeError'", pyEval("attempt(_ferrind." + std::string(function) + ", 1)[0]"));
  }
  EXPECT_EQ("('RuntimeError', 'ferrind is not running messages')",
            call("setMsgDesc", "1, 2, 'text'"));
  EXPECT_EQ("'ValueError'", pyEval("attempt(_ferrind.setMsgDesc, 1, 2, 'a\\0b')[0]"));
  EXPECT_EQ("'TypeError'", pyEval("attempt(_ferrind.setTime, 1.5, 0)[0]"));
  EXPECT_EQ("['abortMsg', 'setTime', 'setMsgDesc', 'decrementInterest']",
            pyEval("[n for n in _ferrind.__dict__ if not n.startswith('__')]"));
}

TEST_F(ReceiverIntrinsicsTest, HeartbeatSetsTheClockOnlyBeyondTheThreshold) {
  struct Case {
    const char* what;
    long nowUsec;
    std::string arguments;  // seconds, milliseconds
    std::string event;      // "" when the clock is left alone
  };
  const std::vector<Case> cases = {
      {"equal to the threshold", 0, "1000000, 200", ""},
      {"one millisecond more", 0, "1000000, 201", "1000000 201 201"},
      {"clock ahead by as much", 201000, "1000000, 0", "1000000 0 201"},
      {"sub-millisecond parts dropped", 900, "1000000, 201", ""},
      {"far behind", 0, "1000000 + 3000000, 5", "4000000 5 3000000005"},
      {"far ahead", 0, "-3000000000, 0", "-3000000000 0 3001000000000"},
      {"milliseconds passed unnormalised", 0, "999999, 1500", "999999 1500 500"},
  };
  for (const Case& c : cases) {
    clock_.now = {1000000, c.nowUsec};
    clock_.sets.clear();
    clock_.order.clear();
    sink_.events.clear();
    log_.clear();
    EXPECT_EQ("None", call("setTime", c.arguments)) << c.what;
    EXPECT_TRUE(log_.contains(Severity::kInfo, "heartbeat received from host")) << c.what;
    if (c.event.empty()) {
      EXPECT_TRUE(clock_.order.empty()) << c.what;
      EXPECT_TRUE(sink_.events.empty()) << c.what;
      EXPECT_EQ(1u, log_.lines().size()) << c.what;
      continue;
    }
    EXPECT_EQ((std::vector<std::string>{"seteuid 0", "settimeofday", "seteuid 1234"}),
              clock_.order)
        << c.what;
    ASSERT_EQ(1u, sink_.events.size()) << c.what;
    EXPECT_EQ(std::make_tuple(std::string("SystemEventChannel"), std::string("Set.Time"), c.event),
              sink_.events[0])
        << c.what;
  }
}

TEST_F(ReceiverIntrinsicsTest, NewTimeAndLogLineCarryTheGivenValues) {
  clock_.now = {1000000, 123456};
  EXPECT_EQ("None", call("setTime", "1000, 500"));
  ASSERT_EQ(1u, clock_.sets.size());
  EXPECT_EQ(1000, clock_.sets[0].tv_sec);
  EXPECT_EQ(500000, clock_.sets[0].tv_usec);
  EXPECT_TRUE(log_.contains(Severity::kInfo,
                            "time adj. from (1000000, 123) to (1000, 500); 998999623 millisec drift"));
  EXPECT_EQ("1000 500 998999623", std::get<2>(sink_.events.at(0)));
}

TEST_F(ReceiverIntrinsicsTest, ConfiguredThresholdApplies) {
  ASSERT_TRUE(setTimeDriftThreshold(1000));
  EXPECT_EQ("None", call("setTime", "1000001, 0"));
  EXPECT_TRUE(clock_.sets.empty());
  EXPECT_EQ("None", call("setTime", "1000001, 1"));
  EXPECT_EQ(1u, clock_.sets.size());
}

TEST_F(ReceiverIntrinsicsTest, ClockFailuresRaiseAndPushNothing) {
  clock_.failGet = true;
  EXPECT_EQ("('RuntimeError', 'unable to call gettimeofday()')", call("setTime", "5, 0"));
  clock_.failGet = false;
  clock_.failSet = true;
  EXPECT_EQ("('RuntimeError', 'unable to call settimeofday()')", call("setTime", "5, 0"));
  EXPECT_EQ((std::vector<std::string>{"seteuid 0", "settimeofday", "seteuid 1234"}), clock_.order);
  clock_.failSet = false;
  clock_.failRaise = true;
  clock_.order.clear();
  EXPECT_EQ("('RuntimeError', 'error setting euid')", call("setTime", "5, 0"));
  EXPECT_EQ((std::vector<std::string>{"seteuid 0"}), clock_.order);
  for (const auto& line : log_.lines()) {
    if (line.first == Severity::kCritical) {
      EXPECT_NE(std::string::npos, line.second.find("error setting euid"));
    }
  }
  EXPECT_TRUE(log_.mentions("error setting euid"));
  EXPECT_TRUE(sink_.events.empty());
}

TEST_F(ReceiverIntrinsicsTest, FailedSwitchBackFromRootEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        clock_.failDrop = true;
        call("setTime", "5, 0");
      },
      ::testing::ExitedWithCode(255), "");
}

}  // namespace
}  // namespace ferrind
