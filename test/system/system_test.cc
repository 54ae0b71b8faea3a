// The receiver road end to end, every part a real process on 127.0.0.1:
// omniNames and omniEvents with "SystemEventChannel", holmd and ferrind from
// their example configurations, the event consumer tool on the channel, and
// the sender, data store client and monitor reader tools. ferrind runs with
// the settimeofday stand-in preloaded, so heartbeats never touch the clock.
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "test/support/child_process.h"
#include "test/support/corba_services.h"
#include "test/support/files.h"
#include "test/support/ports.h"
#include "test/support/wait_for.h"

namespace {

using qel_test::listDir;
using qel_test::readFile;
using qel_test::writeFile;

const std::string kSource = QEL_SOURCE_DIR;
const std::string kFerrindConfig = kSource + "/src/bin/ferrind/config/ferrind.conf";
const std::string kHolmdConfig = kSource + "/src/bin/holmd/examples/holmd.conf.py";
// The monitor target of ferrind is named after its argv[0].
const std::string kFerrindName = FERRIND_PATH;
const int kWaitMs = 30000;

bool waitFor(const std::function<bool()>& done, int timeoutMs = kWaitMs) {
  return qel_test::waitFor(done, timeoutMs);
}

// Python for a command message: runs `body`, then reports "<msgId> <report>"
// as an event of type `type`, so the test knows when the message has run.
std::string reporting(const std::string& body, const std::string& type,
                      const std::string& report) {
  return "import _datastore, _MiscCorba\n" + body +
         "_MiscCorba.signalEvent('SystemEventChannel', '" + type + "', '%d ' % (msgId & 0xffffffff) + " +
         report + ")\n";
}

// Stores `key` = `value` and reports the results of set and commit.
std::string storing(const std::string& key, const std::string& value) {
  return reporting("s = _datastore.set([('" + key + "', '" + value + "', 0)])\n"
                   "c = _datastore.commit()\n",
                   "Test.Stored", "'set=%d commit=%d' % (s, c)");
}

class SystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(services_.start()) << services_.error();
    dir_ = services_.dir();
    ASSERT_EQ(0, mkdir((dir_ + "/holmd").c_str(), 0755));
    ASSERT_EQ(0, mkdir((dir_ + "/tmp").c_str(), 0755));
    ASSERT_EQ(0, mkdir((dir_ + "/out").c_str(), 0755));
    writeFile(dir_ + "/holmd/holmd.conf.py", readFile(kHolmdConfig));
    port_ = qel_test::freeLoopbackUdpPort();
    events_ = dir_ + "/events.txt";

    ASSERT_TRUE(consumer_.start(withOrb({QEL_EVENTS_PATH}, {"SystemEventChannel"}),
                                events_));
    ASSERT_TRUE(waitFor([this] { return readFile(events_).find("listening on") != std::string::npos; }))
        << readFile(events_);
    startHolmd();
    startFerrind();
  }

  void TearDown() override {
    if (HasFailure()) {
      std::cerr << "--- ferrind log\n" << readFile(ferrindLog()) << "--- holmd log\n"
                << readFile(holmdLog()) << "--- events\n" << readFile(events_);
    }
    ferrind_.stop();
    holmd_.stop();
    consumer_.stop();
  }

  std::vector<std::string> withOrb(std::vector<std::string> argv,
                                   const std::vector<std::string>& rest) const {
    return services_.withOrb(std::move(argv), rest);
  }
  std::string ferrindLog() const { return dir_ + "/ferrind.log"; }
  std::string holmdLog() const { return dir_ + "/holmd.log"; }
  bool logHas(const std::string& path, const std::string& fragment, size_t from = 0) const {
    return readFile(path).find(fragment, from) != std::string::npos;
  }

  // holmd runs in its own folder: its data files are named relative to it.
  void startHolmd() {
    const size_t from = readFile(holmdLog()).size();
    std::vector<std::string> argv = withOrb({"env", "-C", dir_ + "/holmd", HOLMD_PATH},
                                            {"holmd.conf.py"});
    ASSERT_TRUE(holmd_.start(argv, dir_ + "/holmd.out",
                             {"QEL_FOREGROUND=1", "QEL_LOG_FILE=" + holmdLog()}));
    ASSERT_TRUE(waitFor([&] { return logHas(holmdLog(), "info: running", from); }))
        << readFile(holmdLog()) << readFile(dir_ + "/holmd.out");
  }

  void startFerrind() {
    ASSERT_TRUE(ferrind_.start(
        withOrb({FERRIND_PATH}, {kFerrindConfig}), dir_ + "/ferrind.out",
        {"QEL_FOREGROUND=1", "QEL_LOG_FILE=" + ferrindLog(), "PYTHONPATH=" + kSource + "/python",
         "LD_PRELOAD=" SETTIME_SHIM_PATH, "QEL_SETTIME_RECORD=" + dir_ + "/settime.record",
         "FERRIND_ADDRESS=127.0.0.1", "FERRIND_PORT=" + std::to_string(port_),
         "FERRIND_TMPDIR=" + dir_ + "/tmp",
         // The preloaded stand-in comes before the sanitizer's runtime.
         "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0"}));
    ASSERT_TRUE(waitFor([&] { return logHas(ferrindLog(), "info: running"); }))
        << readFile(ferrindLog()) << readFile(dir_ + "/ferrind.out");
  }

  // Runs a tool to its end; returns its exit status, its output in *output.
  int run(const std::vector<std::string>& argv, std::string* output = nullptr) {
    const std::string path = dir_ + "/tool.out";
    writeFile(path, "");
    qel_test::ChildProcess tool;
    if (!tool.start(argv, path)) return -1;
    int status = 0;
    if (!tool.wait(kWaitMs, &status)) return -1;
    if (output != nullptr) *output = readFile(path);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void send(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {QEL_SEND_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(std::to_string(port_));
    std::string output;
    ASSERT_EQ(0, run(argv, &output)) << output;
  }

  // The value of `key` read with the data store client, "<unset>" when the
  // client fails to read it.
  std::string get(const std::string& key) {
    std::string output;
    if (run(withOrb({HOLM_CLIENT_PATH}, {"get", key}), &output) != 0) return "<unset>";
    if (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
  }

  // A value of ferrind's monitor target, read with the monitor reader.
  std::string monitored(const std::string& name) {
    std::string output;
    if (run(withOrb({QEL_MONITOR_PATH}, {kFerrindName, name}), &output) != 0) return "<none>";
    if (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
  }

  // The events the consumer printed so far, "TYPE VALUE" each.
  std::vector<std::string> events() const {
    std::vector<std::string> lines;
    std::istringstream text(readFile(events_));
    for (std::string line; std::getline(text, line);) {
      if (line.compare(0, 11, "qel_events:") != 0) lines.push_back(line);
    }
    return lines;
  }
  // Waits for the event of `type` whose value starts with `prefix`; returns
  // its value, or "<none>".
  std::string awaitEvent(const std::string& type, const std::string& prefix) {
    std::string found = "<none>";
    waitFor([&] {
      for (const std::string& line : events()) {
        if (line.compare(0, type.size() + 1 + prefix.size(), type + " " + prefix) == 0) {
          found = line.substr(type.size() + 1);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Sends command message `id` storing `key` = `value`; returns what it
  // reported ("set=S commit=C"), or "<none>".
  std::string store(int id, const std::string& key, const std::string& value) {
    send({"--id", std::to_string(id), "--cmd", storing(key, value)});
    std::string report = awaitEvent("Test.Stored", std::to_string(id) + " ");
    return report == "<none>" ? report : report.substr(report.find(' ') + 1);
  }

  qel_test::CorbaServices services_;
  std::string dir_;
  std::string events_;
  int port_ = 0;
  qel_test::ChildProcess consumer_, holmd_, ferrind_;
};

TEST_F(SystemTest, CommandFileAndHeartbeatMessagesTravelTheWholeRoad) {
  // A command message: two keys into the data store and an event.
  send({"--id", "1", "--cmd",
        "import time, _datastore, _MiscCorba\n"
        "_datastore.set([('forecast', 'rain, then sun', 0),\n"
        "                ('wind', '12 km/h', int(time.time()) + 3600)])\n"
        "_datastore.commit()\n"
        "_MiscCorba.signalEvent('SystemEventChannel', 'Test.Stored', 'forecast wind')\n"});
  EXPECT_EQ("forecast wind", awaitEvent("Test.Stored", "forecast"));
  EXPECT_EQ("rain, then sun", get("forecast"));
  EXPECT_EQ("12 km/h", get("wind"));

  // A file message, its datagrams shuffled and some sent twice.
  std::string contents;
  for (unsigned i = 0; contents.size() < 300000; ++i) contents += std::to_string(i * 2654435761u);
  writeFile(dir_ + "/sent.bin", contents);
  const std::string received = dir_ + "/out/received.bin";
  send({"--id", "2", "--file", dir_ + "/sent.bin", "--name", received, "--reorder", "8",
        "--duplicate", "5"});
  ASSERT_TRUE(waitFor([&] { return logHas(ferrindLog(), "received file " + received); }));
  EXPECT_TRUE(readFile(received) == contents);
  EXPECT_EQ(std::vector<std::string>{}, listDir(dir_ + "/tmp")) << "temporary file left";

  // A heartbeat an hour ahead: the clock call goes to the stand-in, the
  // event to the channel.
  struct timeval before, after;
  gettimeofday(&before, nullptr);
  const std::string target = std::to_string(before.tv_sec + 3600);
  send({"--id", "3", "--cmd", "import _ferrind\n_ferrind.setTime(" + target + ", 250)\n"});
  const std::string clockEvent = awaitEvent("Set.Time", target + " 250 ");
  gettimeofday(&after, nullptr);
  ASSERT_NE("<none>", clockEvent);
  // The heartbeat's time less the clock when the message ran, which this
  // test read before and after.
  const long long drift = std::stoll(clockEvent.substr(clockEvent.rfind(' ') + 1));
  const long long targetMs = (before.tv_sec + 3600) * 1000LL + 250;
  EXPECT_GE(drift, targetMs - (after.tv_sec * 1000LL + after.tv_usec / 1000) - 1);
  EXPECT_LE(drift, targetMs - (before.tv_sec * 1000LL + before.tv_usec / 1000));
  EXPECT_EQ(target + " 250000\n", readFile(dir_ + "/settime.record"));
  // The events came in the order the messages ran.
  std::vector<std::string> seen = events();
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ("Test.Stored forecast wind", seen[0]);

  // The listener counted three whole messages and no failure.
  EXPECT_EQ("3", monitored("unicast_ReceivedMsgs"));
  EXPECT_EQ("3", monitored("unicast_CompletedMsgs"));
  for (const char* counter : {"unicast_BadExecMsgs", "unicast_MsgTimeout",
                              "unicast_BadPktHdrLength", "unicast_BadMsgHdrType"}) {
    EXPECT_EQ("0", monitored(counter)) << counter;
  }

  // Both daemons end in order on SIGTERM.
  EXPECT_EQ(0, ferrind_.stop());
  EXPECT_EQ(0, holmd_.stop());
  EXPECT_TRUE(logHas(ferrindLog(), "info: terminating"));
}

TEST_F(SystemTest, TheReceiverReconnectsToARestartedDataStore) {
  ASSERT_EQ("set=1 commit=1", store(10, "before", "one"));
  ASSERT_EQ("one", get("before"));

  ASSERT_EQ(0, holmd_.stop());
  // With the data store gone, a message's writes fail and say so.
  EXPECT_EQ("set=0 commit=0", store(11, "while.down", "two"));

  startHolmd();
  // The data store kept what was committed before its restart.
  EXPECT_EQ("one", get("before"));
  // The receiver finds the new data store: at the latest the second message
  // after the restart is stored.
  std::string first = store(12, "after.1", "three");
  EXPECT_NE("<none>", first);
  EXPECT_EQ("set=1 commit=1", store(13, "after.2", "four"));
  EXPECT_EQ("four", get("after.2"));
  EXPECT_EQ(first == "set=1 commit=1" ? "three" : "<unset>", get("after.1"));
  EXPECT_EQ("<unset>", get("while.down"));
  EXPECT_TRUE(ferrind_.running());
}

// The data store restarted and no message has used it since: the stop
// finds the receiver's session gone with the old data store, which is a
// warning, no error.
TEST_F(SystemTest, StoppingAfterADataStoreRestartIsClean) {
  ASSERT_EQ("set=1 commit=1", store(10, "before", "one"));
  ASSERT_EQ(0, holmd_.stop());
  startHolmd();
  ferrind_.signal(SIGTERM);
  int status = -1;
  ASSERT_TRUE(ferrind_.wait(qel_test::kPatientMs, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(logHas(ferrindLog(),
                     "warning: DataStore session not ended: the data store that held it is gone"));
  EXPECT_FALSE(logHas(ferrindLog(), " error: "));
}

TEST_F(SystemTest, AMessageWhosePythonRaisesIsAbortedAndCounted) {
  // Its first command raises; its second, sent a second later, would
  // store a key, but the message has been aborted by then.
  send({"--id", "20", "--pace-us", "1000000", "--cmd", "raise ValueError('bad forecast')\n",
        "--cmd", storing("aborted", "never")});
  ASSERT_TRUE(waitFor([&] { return monitored("unicast_BadExecMsgs") == "1"; }))
      << monitored("unicast_BadExecMsgs");
  EXPECT_TRUE(logHas(ferrindLog(), "ValueError: bad forecast"));
  EXPECT_TRUE(logHas(ferrindLog(), "error while executing python cmd for msg 20; aborting it"));

  // The daemon goes on: the next message is run and stored.
  EXPECT_EQ("set=1 commit=1", store(21, "next", "stored"));
  EXPECT_EQ("stored", get("next"));
  EXPECT_EQ("<unset>", get("aborted"));
  EXPECT_EQ(std::vector<std::string>{"Test.Stored 21 set=1 commit=1"}, events());
  EXPECT_TRUE(ferrind_.running());
}

}  // namespace
