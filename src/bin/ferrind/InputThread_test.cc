#include "src/bin/ferrind/InputThread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "qel_util/monotonic_clock.h"
#include "qel_util/value_table.h"
#include "src/bin/ferrind/Config.h"
#include "src/bin/ferrind/ExecutionThread.h"
#include "src/bin/ferrind/testing/ExecutionRecorder.h"
#include "test/support/datagram_builder.h"
#include "test/support/log_capture.h"
#include "test/support/wait_for.h"

namespace ferrind {
namespace {

using ::testing::ElementsAre;

ferrind_test::ExecutionRecorder& recorder() { return ferrind_test::ExecutionRecorder::get(); }

std::string oneDatagramMessage(uint32_t msgId, uint32_t timeout = 70) {
  return qel_test::DatagramBuilder(msgId).msgHeader(1, DGTYPE_CMD, timeout).segmentHeader(1).data("c").build();
}

// Polls `condition` every millisecond, within the generous bound.
template <class Condition>
bool eventually(Condition condition) {
  return qel_test::waitFor(condition, qel_test::kPatientMs, 1);
}

class InputThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetConfig();
    setRecvSize(41600);
    setUDPDatagramTimeout(5);
    ExecutionThread::init();
    recorder().clear();
    qel_util::MonotonicClock::setForTesting(&clock_);
  }
  void TearDown() override {
    if (InputThread::instance() != nullptr) InputThread::uninit();
    ExecutionThread::uninit();
    qel_util::MonotonicClock::setForTesting(nullptr);
    resetConfig();
  }
  static void addListener(const std::string& description) {
    PortListener listener;
    listener.description = description;
    listener.interfaceAddress = "127.0.0.1";
    ASSERT_TRUE(addPortListener(listener));
  }
  static int portOf(size_t index) {
    return qel_test::boundPort(InputThread::instance()->processors()[index]->getSocket());
  }
  static int socketOf(size_t index) {
    return InputThread::instance()->processors()[index]->getSocket();
  }

  qel_util::ManualClock clock_;
  qel_test::LogCapture log_;
  qel_test::UdpSender sender_;
};

TEST_F(InputThreadTest, SingletonMisuseIsABug) {
  InputThread::init();
  try {
    InputThread::init();
    FAIL();
  } catch (const qel_util::Bug& e) {
    EXPECT_STREQ(e.what(), "InputThread already initialized");
    EXPECT_THAT(e.where(), ::testing::StartsWith("InputThread:"));
  }
  InputThread::uninit();
  EXPECT_EQ(InputThread::instance(), nullptr);
  try {
    InputThread::uninit();
    FAIL();
  } catch (const qel_util::Bug& e) {
    EXPECT_STREQ(e.what(), "InputThread not initialized");
  }
}

TEST_F(InputThreadTest, AFailingListenerLeavesNoInstanceAndNoCounters) {
  addListener("first");
  PortListener bad;
  bad.description = "second";
  bad.interfaceAddress = "192.0.2.1";  // not an address of this machine
  ASSERT_TRUE(addPortListener(bad));
  EXPECT_THROW(InputThread::init(), qel_util::InitException);
  EXPECT_EQ(InputThread::instance(), nullptr);
  std::string value;
  EXPECT_FALSE(QEL_Corba::ValueTable::instance()->getValue("first_ReceivedMsgs", value));
  EXPECT_FALSE(QEL_Corba::ValueTable::instance()->getValue("second_ReceivedMsgs", value));
}

TEST_F(InputThreadTest, ListenersTakeTurnsOneDatagramEachInConfigurationOrder) {
  addListener("a");
  addListener("b");
  InputThread::init();
  // Everything is waiting in the sockets before the first turn.
  ASSERT_TRUE(sender_.send(portOf(0), oneDatagramMessage(1)));
  ASSERT_TRUE(sender_.send(portOf(0), oneDatagramMessage(2)));
  ASSERT_TRUE(sender_.send(portOf(1), oneDatagramMessage(3)));
  ASSERT_TRUE(eventually([&] {
    return qel_test::queuedDatagrams(socketOf(0)) == 2 && qel_test::queuedDatagrams(socketOf(1)) == 1;
  }));
  InputThread::instance()->start();
  ASSERT_TRUE(recorder().waitForLines(9, qel_test::kPatientMs));
  EXPECT_THAT(recorder().lines(), ElementsAre("start 1", "cmd 1 0 0 c", "end 1", "start 3", "cmd 3 0 0 c",
                                              "end 3", "start 2", "cmd 2 0 0 c", "end 2"));
  const int a = socketOf(0);
  const int b = socketOf(1);
  EXPECT_THAT(recorder().receiverIds(), ElementsAre(a, a, a, b, b, b, a, a, a));
}

TEST_F(InputThreadTest, AFloodOnOneListenerDoesNotHoldUpAnother) {
  setRecvSize(1 << 20);
  addListener("flooded");
  addListener("quiet");
  InputThread::init();
  for (uint32_t id = 1; id <= 150; ++id) ASSERT_TRUE(sender_.send(portOf(0), oneDatagramMessage(id)));
  for (uint32_t id = 1001; id <= 1003; ++id) ASSERT_TRUE(sender_.send(portOf(1), oneDatagramMessage(id)));
  ASSERT_TRUE(eventually([&] {
    return qel_test::queuedDatagrams(socketOf(0)) == 150 && qel_test::queuedDatagrams(socketOf(1)) == 3;
  }));
  InputThread::instance()->start();
  ASSERT_TRUE(recorder().waitForLines(3 * 153, qel_test::kPatientMs));
  // The listeners alternate datagram by datagram while both have some.
  std::vector<std::string> starts;
  for (const std::string& line : recorder().lines()) {
    if (line.rfind("start ", 0) == 0) starts.push_back(line);
  }
  ASSERT_EQ(starts.size(), 153u);
  EXPECT_THAT(std::vector<std::string>(starts.begin(), starts.begin() + 7),
              ElementsAre("start 1", "start 1001", "start 2", "start 1002", "start 3", "start 1003",
                          "start 4"));
  EXPECT_EQ(starts.back(), "start 150");
}

TEST_F(InputThreadTest, QueuedRequestsWaitForAtMostOneTurnOfDatagrams) {
  setRecvSize(1 << 20);
  addListener("a");
  InputThread::init();
  // Each of these logs one line when it is read: its version is wrong.
  const int count = 2 * InputThread::kMaxRoundsPerTurn + 10;
  for (int i = 0; i < count; ++i) {
    ASSERT_TRUE(sender_.send(portOf(0), qel_test::DatagramBuilder(uint32_t(i + 1)).version(2).build()));
  }
  ASSERT_TRUE(eventually([&] { return qel_test::queuedDatagrams(socketOf(0)) == count; }));
  InputThread::instance()->abortMsg(socketOf(0) + 1000, 1);
  InputThread::instance()->start();
  ASSERT_TRUE(eventually([&] { return log_.lines().size() >= size_t(count) + 1; }));
  std::vector<std::string> order;
  for (const auto& line : log_.lines()) {
    if (line.second.find("undefined message") != std::string::npos) {
      order.push_back("request");
    } else if (line.second.find("because version 2") != std::string::npos) {
      order.push_back("datagram");
    }
  }
  ASSERT_EQ(order.size(), size_t(count) + 1);
  // The request runs after the first turn: one full set of rounds.
  const auto request = std::find(order.begin(), order.end(), "request");
  EXPECT_EQ(request - order.begin(), InputThread::kMaxRoundsPerTurn);
}

TEST_F(InputThreadTest, DatagramsReadButNotProcessedInATurnAreServedWithoutAWait) {
  // Whole batches that end part way through the second turn's last batch,
  // with nothing left in the socket after them.
  constexpr int kBatch = PacketProcessor::kReadBatch;
  constexpr int count = (InputThread::kMaxRoundsPerTurn / kBatch + 1) * kBatch;
  static_assert(count % InputThread::kMaxRoundsPerTurn != 0, "the first turn must end mid-batch");
  // A wait far longer than the test waits: served only if served without it.
  setUDPDatagramTimeout(10 * qel_test::kPatientMs);
  setRecvSize(1 << 20);
  addListener("a");
  InputThread::init();
  const int port = portOf(0);
  for (int id = 1; id <= count; ++id) ASSERT_TRUE(sender_.send(port, oneDatagramMessage(uint32_t(id))));
  ASSERT_TRUE(eventually([&] { return qel_test::queuedDatagrams(socketOf(0)) == count; }));
  InputThread::instance()->start();
  const bool served = recorder().waitForLines(3 * count, qel_test::kPatientMs);
  // Asks the thread to stop, then ends its wait with an empty datagram.
  InputThread::instance()->stop(0);
  sender_.send(port, "");
  ASSERT_TRUE(served);
  EXPECT_EQ(recorder().lines().back(), "end " + std::to_string(count));
}

TEST_F(InputThreadTest, RequestsRunOnTheThreadAndBadOnesDoNotEndIt) {
  addListener("a");
  InputThread::init();
  InputThread* thread = InputThread::instance();
  const int a = socketOf(0);
  thread->start();

  // A request naming no listener is logged; the thread goes on.
  thread->abortMsg(a + 1000, 1);
  thread->setMsgDesc(a + 1000, 1, "x");
  ASSERT_TRUE(eventually([&] {
    return log_.contains(qel_util::Severity::kError, "attempt to describe an undefined message");
  }));
  EXPECT_TRUE(log_.contains(qel_util::Severity::kError, "attempt to abort an undefined message"));

  // A message that stops half way is swept once its time-out has passed.
  ASSERT_TRUE(sender_.send(portOf(0), qel_test::commandMessage(7, {std::string(3000, 'x')}, 1000, 2)[0]));
  ASSERT_TRUE(recorder().waitForLines(1, qel_test::kPatientMs));
  thread->setMsgDesc(a, 7, "half");
  clock_.advanceSeconds(3);
  thread->cullMsgs();
  ASSERT_TRUE(recorder().waitForLines(2, qel_test::kPatientMs));
  EXPECT_THAT(recorder().lines(), ElementsAre("start 7", "end 7"));
  EXPECT_TRUE(log_.contains(qel_util::Severity::kError, "msg 7 (half) abort; packet timeout 2s after seg:seq 0:0"));

  // An aborted message is drained to its end.
  std::vector<std::string> datagrams = qel_test::commandMessage(8, {std::string(3000, 'y')}, 1000);
  ASSERT_TRUE(sender_.send(portOf(0), datagrams[0]));
  ASSERT_TRUE(recorder().waitForLines(3, qel_test::kPatientMs));
  thread->abortMsg(a, 8);
  ASSERT_TRUE(eventually([&] { return thread->processors()[0]->counters().badExecMsgs == 1; }));
  for (size_t i = 1; i < datagrams.size(); ++i) ASSERT_TRUE(sender_.send(portOf(0), datagrams[i]));
  ASSERT_TRUE(recorder().waitForLines(4, qel_test::kPatientMs));
  EXPECT_THAT(recorder().lines(), ElementsAre("start 7", "end 7", "start 8", "end 8"));
}

TEST_F(InputThreadTest, WithoutListenersTheWaitStillTimesOutAndCommandsRun) {
  setUDPDatagramTimeout(20);
  InputThread::init();
  InputThread::instance()->start();
  InputThread::instance()->abortMsg(3, 4);
  ASSERT_TRUE(eventually([&] {
    return log_.contains(qel_util::Severity::kError, "attempt to abort an undefined message");
  }));
}

TEST_F(InputThreadTest, StoppingDestroysTheListenersWithTheirCounters) {
  addListener("gone");
  InputThread::init();
  std::string value;
  EXPECT_TRUE(QEL_Corba::ValueTable::instance()->getValue("gone_CompletedMsgs", value));
  InputThread::instance()->start();
  ASSERT_TRUE(sender_.send(portOf(0), qel_test::fileMessage(9, "name", std::string(5000, 'z'), 1000)[2]));
  ASSERT_TRUE(sender_.send(portOf(0), qel_test::fileMessage(9, "name", std::string(5000, 'z'), 1000)[1]));
  ASSERT_TRUE(sender_.send(portOf(0), qel_test::fileMessage(9, "name", std::string(5000, 'z'), 1000)[0]));
  ASSERT_TRUE(recorder().waitForLines(5, qel_test::kPatientMs));
  EXPECT_TRUE(InputThread::instance()->stop(qel_test::kPatientMs));
  EXPECT_FALSE(QEL_Corba::ValueTable::instance()->getValue("gone_CompletedMsgs", value));
  // The transfer in progress is stopped; no end is reported.
  EXPECT_EQ(recorder().lines().back(), "file-stop 9 name");
}

}  // namespace
}  // namespace ferrind
