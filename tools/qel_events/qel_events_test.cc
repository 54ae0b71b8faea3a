// qel_events on a real event channel: what it prints, when it ends, and how
// it fails.
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ClientCore/Event.hh"
#include "gtest/gtest.h"
#include "qel_util/corba_helper.h"
#include "test/support/child_process.h"
#include "test/support/corba_services.h"
#include "test/support/files.h"

namespace {

using qel_test::readFile;

class QelEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(services_.start()) << services_.error();
    orb_ = qel_test::initTestOrb(services_.orbArgs());
    output_ = services_.dir() + "/qel_events.out";
  }
  void TearDown() override { qel_test::shutdownTestOrb(); }

  bool start(qel_test::ChildProcess& tool, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {QEL_EVENTS_PATH};
    for (const std::string& a : services_.orbArgs()) argv.push_back(a);
    argv.insert(argv.end(), {"-ORBendPoint", "giop:tcp:127.0.0.1:"});
    argv.insert(argv.end(), args.begin(), args.end());
    std::ofstream(output_).close();
    return tool.start(argv, output_);
  }
  bool listening(qel_test::ChildProcess& tool) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (readFile(output_).find("listening on") != std::string::npos) return true;
      if (!tool.running()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Exit status of the tool once it ended by itself, -1 when it did not.
  static int exitStatus(qel_test::ChildProcess& tool) {
    int status = 0;
    if (!tool.wait(20000, &status)) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  qel_test::CorbaServices services_;
  CORBA::ORB_var orb_;
  std::string output_;
};

TEST_F(QelEventsTest, PrintsEachEventAndEndsAfterTheCount) {
  qel_test::ChildProcess tool;
  ASSERT_TRUE(start(tool, {"--count", "4", "SystemEventChannel"}));
  ASSERT_TRUE(listening(tool)) << readFile(output_);
  CosEventChannelAdmin::ProxyPushConsumer_var consumer = get_push_consumer("SystemEventChannel");
  ASSERT_FALSE(CORBA::is_nil(consumer));
  ClientCore::Event first, second, third;
  first.type = "Set.Time";
  first.value = "1000 500 250";
  second.type = "Demo.Stored";
  second.value = "two words";
  // Control bytes and backslashes are escaped, and a space in the type, so
  // that every event is one line whose type ends at the first space.
  third.type = "Odd type\n";
  third.value = "line 1\nline 2\\n\t\r\x01\x7f \xc3\xa9";
  CORBA::Any a, b, c, d;
  a <<= first;
  b <<= second;
  c <<= third;
  d <<= CORBA::Long(7);
  consumer->push(a);
  consumer->push(b);
  consumer->push(c);
  consumer->push(d);
  EXPECT_EQ(0, exitStatus(tool));
  EXPECT_EQ("qel_events: listening on SystemEventChannel\n"
            "Set.Time 1000 500 250\n"
            "Demo.Stored two words\n"
            "Odd\\x20type\\n line 1\\nline 2\\\\n\\t\\r\\x01\\x7f \xc3\xa9\n"
            "(other)\n",
            readFile(output_));
  consumer->disconnect_push_consumer();
}

TEST_F(QelEventsTest, EndsOnTimeOutAndSignalAndFailsWithoutAChannel) {
  qel_test::ChildProcess timed;
  ASSERT_TRUE(start(timed, {"--timeout", "1", "SystemEventChannel"}));
  ASSERT_TRUE(listening(timed));
  EXPECT_EQ(0, exitStatus(timed));

  qel_test::ChildProcess stopped;
  ASSERT_TRUE(start(stopped, {"SystemEventChannel"}));
  ASSERT_TRUE(listening(stopped));
  EXPECT_EQ(0, stopped.stop()) << "SIGTERM ends it in order";

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string text;
  };
  const std::vector<Case> failures = {
      {{"NoSuchChannel"}, 1, "\"NoSuchChannel\" is not bound in the naming service"},
      {{}, 2, "usage:"},
      {{"--count", "x", "SystemEventChannel"}, 2, "usage:"},
  };
  for (const Case& c : failures) {
    qel_test::ChildProcess run;
    std::vector<std::string> argv = {QEL_EVENTS_PATH};
    for (const std::string& a : services_.orbArgs()) argv.push_back(a);
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const std::string out = services_.dir() + "/failure.out";
    std::ofstream(out).close();
    ASSERT_TRUE(run.start(argv, out));
    int status = 0;
    ASSERT_TRUE(run.wait(20000, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << c.text;
    EXPECT_NE(std::string::npos, readFile(out).find(c.text)) << readFile(out);
  }
}

}  // namespace
