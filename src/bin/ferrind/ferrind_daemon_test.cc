// ferrind as a process: started from its example configuration against
// real naming and event services on loopback, a test DataStore servant in
// this process, and fed by the sender tool.
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ClientCore/DataStore.hh"
#include "ClientCore/Event.hh"
#include "QEL_Monitor/QelMonitor.hh"
#include "gtest/gtest.h"
#include "qel_util/cleanup_guard.h"
#include "qel_util/corba_helper.h"
#include "test/support/child_process.h"
#include "test/support/corba_services.h"
#include "test/support/datagram_builder.h"
#include "test/support/files.h"
#include "test/support/ports.h"
#include "test/support/test_datastore.h"
#include "test/support/test_event_consumer.h"
#include "test/support/wait_for.h"

namespace {

using qel_test::listDir;
using qel_test::readFile;
using qel_test::waitFor;
using qel_test::writeFile;

const std::string kBuild = QEL_BUILD_DIR;
const std::string kSource = QEL_SOURCE_DIR;
const std::string kFerrind = kBuild + "/src/bin/ferrind/ferrind";
const std::string kShim = kBuild + "/src/bin/ferrind/ferrind_settime_shim.so";
const std::string kSender = kBuild + "/tools/qel_send/qel_send";
const std::string kConfig = kSource + "/src/bin/ferrind/config/ferrind.conf";
const std::string kHolmd = kBuild + "/src/bin/holmd/holmd";

class FerrindDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(services_.start()) << services_.error();
    orb_ = qel_test::initTestOrb(services_.orbArgs());
    store_.reset(new qel_test::TestDataStore());
    ASSERT_TRUE(store_->bind("DataStore"));
    dir_ = services_.dir();
    port_ = qel_test::freeLoopbackUdpPort();
    unicastPort_ = qel_test::freeLoopbackUdpPort();
    log_ = dir_ + "/ferrind.log";
    clockRecord_ = dir_ + "/settime";
    mkdir((dir_ + "/tmp").c_str(), 0755);
    mkdir((dir_ + "/out").c_str(), 0755);
  }
  void TearDown() override {
    ferrind_.stop(qel_test::kPatientMs);
    store_.reset();
    qel_test::shutdownTestOrb();
  }

  std::vector<std::string> environment(bool foreground = true) const {
    std::string asan = "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0";
    return {foreground ? "QEL_FOREGROUND=1" : "QEL_FOREGROUND=0",
            "QEL_LOG_FILE=" + log_,
            "LD_PRELOAD=" + kShim,
            "QEL_SETTIME_RECORD=" + clockRecord_,
            "FERRIND_PORT=" + std::to_string(port_),
            "FERRIND_UNICAST_PORT=" + std::to_string(unicastPort_),
            "FERRIND_TMPDIR=" + dir_ + "/tmp",
            asan};
  }
  std::vector<std::string> command(const std::vector<std::string>& configArgs) const {
    std::vector<std::string> argv = {kFerrind};
    for (const std::string& a : services_.orbArgs()) argv.push_back(a);
    for (const std::string& a : configArgs) argv.push_back(a);
    return argv;
  }
  bool logHas(const std::string& fragment) const {
    return readFile(log_).find(fragment) != std::string::npos;
  }
  // Starts ferrind in the foreground and waits until it runs.
  void startFerrind(const std::string& config = kConfig) {
    ASSERT_TRUE(ferrind_.start(command({config}), dir_ + "/ferrind.out", environment()));
    ASSERT_TRUE(waitFor([this] { return logHas("info: running"); }))
        << readFile(log_) << readFile(dir_ + "/ferrind.out");
  }
  // Runs the sender tool with `args` and the daemon's port.
  void send(std::vector<std::string> args, int port = 0) {
    std::vector<std::string> argv = {kSender};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(std::to_string(port != 0 ? port : port_));
    qel_test::ChildProcess sender;
    ASSERT_TRUE(sender.start(argv, dir_ + "/sender.out"));
    int status = -1;
    ASSERT_TRUE(sender.wait(20000, &status));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(dir_ + "/sender.out");
  }
  // Sends message `id`, a file to be stored as `name` whose datagram 2:5
  // never comes, and waits until its temporary file is being written: the
  // transfer stays unfinished.
  void sendUnfinishedFile(const std::string& id, const std::string& name) {
    writeFile(dir_ + "/source.bin", std::string(20000, 'f'));
    send({"--id", id, "--file", dir_ + "/source.bin", "--name", name, "--drop", "2:5"});
    ASSERT_TRUE(waitFor([&] { return logHas("writing new tmp file"); })) << readFile(log_);
  }
  // Starts holmd, which takes the name "DataStore" over from the servant
  // of this process, and waits until it runs.
  void startHolmd(qel_test::ChildProcess* holmd) {
    const std::string holmdConfig = dir_ + "/holmd.conf";
    writeFile(holmdConfig, "import _config\n"
                           "_config.setDataFileName('" + dir_ + "/ds.dat')\n"
                           "_config.setLogFileName('" + dir_ + "/ds.log')\n"
                           "_config.setStaticFileName('" + dir_ + "/ds.stat')\n");
    const std::string holmdLog = dir_ + "/holmd.log";
    writeFile(holmdLog, "");
    std::vector<std::string> argv = {kHolmd};
    for (const std::string& a : services_.orbArgs()) argv.push_back(a);
    argv.push_back(holmdConfig);
    ASSERT_TRUE(holmd->start(argv, dir_ + "/holmd.out",
                             {"QEL_FOREGROUND=1", "QEL_LOG_FILE=" + holmdLog}));
    ASSERT_TRUE(waitFor([&] {
      return readFile(holmdLog).find("info: running") != std::string::npos;
    })) << readFile(holmdLog) << readFile(dir_ + "/holmd.out");
  }
  // Sends message `id` whose code creates the file `started` and then runs
  // `code`, and waits until the file is there.
  void sendRunningCode(const std::string& id, const std::string& started,
                       const std::string& code) {
    send({"--id", id, "--cmd",
          "import ctypes, time\nopen('" + started + "', 'w').close()\n" + code + "\n"});
    ASSERT_TRUE(waitFor([&] { return access(started.c_str(), F_OK) == 0; })) << readFile(log_);
  }
  // Sends SIGTERM to the foreground ferrind and expects it to end with 0.
  void stopFerrind() {
    ferrind_.signal(SIGTERM);
    int status = -1;
    ASSERT_TRUE(ferrind_.wait(qel_test::kPatientMs, &status)) << readFile(log_);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // The value `name` that ferrind (under its program path) monitors, or
  // "<none>".
  std::string monitored(const std::string& name) {
    try {
      QEL_Monitor::MonitorTarget_var target = lookup_object<QEL_Monitor::MonitorTarget>(kFerrind);
      CORBA::String_var value;
      if (!CORBA::is_nil(target) && target->getValue(name.c_str(), value.out())) {
        return value.in();
      }
    } catch (const CORBA::Exception&) {
    }
    return "<none>";
  }
  // Runs ferrind to its end; returns its exit status.
  int runToEnd(const std::vector<std::string>& configArgs, bool foreground = true) {
    qel_test::ChildProcess process;
    EXPECT_TRUE(process.start(command(configArgs), dir_ + "/ferrind.out", environment(foreground)));
    int status = -1;
    EXPECT_TRUE(process.wait(30000, &status));
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  qel_test::CorbaServices services_;
  CORBA::ORB_var orb_;
  std::unique_ptr<qel_test::TestDataStore> store_;
  std::string dir_, log_, clockRecord_;
  int port_ = 0;
  int unicastPort_ = 0;
  qel_test::ChildProcess ferrind_;
};

TEST_F(FerrindDaemonTest, CommandMessageWritesTheDataStore) {
  startFerrind();
  send({"--id", "3000000000", "--cmd",
        "import _datastore\n"
        "_datastore.set([('weather', 'rain %d' % (msgId & 0xffffffff), 0)])\n"
        "_datastore.commit()\n"});
  ASSERT_TRUE(waitFor([this] { return store_->committed().count("weather") != 0; }))
      << readFile(log_);
  EXPECT_EQ("rain 3000000000", store_->committed()["weather"]);
  ferrind_.signal(SIGTERM);
  int status = -1;
  ASSERT_TRUE(ferrind_.wait(qel_test::kPatientMs, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(logHas("info: terminating"));
  EXPECT_FALSE(logHas("caught signal"));
  // The session was ended while the ORB still ran.
  EXPECT_FALSE(store_->calls(qel_test::TestDataStore::Op::kEndSession).empty());
}

// `text` without `length` bytes at its first difference from `other`.
std::string withoutFirstDifference(const std::string& text, const std::string& other,
                                   size_t length, size_t* at) {
  size_t i = 0;
  while (i < text.size() && i < other.size() && text[i] == other[i]) ++i;
  *at = i;
  return text.substr(0, i) + (i + length < text.size() ? text.substr(i + length) : "");
}

TEST_F(FerrindDaemonTest, CommandMessageReachesTheRealDataStoreDaemon) {
  qel_test::ChildProcess holmd;
  ASSERT_NO_FATAL_FAILURE(startHolmd(&holmd));
  startFerrind();
  send({"--cmd",
        "import _datastore\n"
        "_datastore.set([('station', 'holm', 0)])\n"
        "_datastore.commit()\n"});
  ClientCore::DataStore_var store = lookup_object<ClientCore::DataStore>("DataStore");
  ASSERT_FALSE(CORBA::is_nil(store));
  ClientCore::DataStoreSession_var session = store->startSession();
  ClientCore::StringList keys;
  keys.length(1);
  keys[0] = CORBA::string_dup("station");
  std::string value;
  ASSERT_TRUE(waitFor([&] {
    ClientCore::DataStoreSession::ValueList_var values;
    session->get(keys, values.out());
    if (values->length() != 1 || !values[0].valid) return false;
    value = values[0].data.in();
    return true;
  })) << readFile(log_);
  EXPECT_EQ("holm", value);
  store->endSession(session);
  ferrind_.stop(qel_test::kPatientMs);
  EXPECT_EQ(0, holmd.stop(qel_test::kPatientMs) >> 8);
}

// holmd stalled (SIGSTOP) or stopped when ferrind stops: the session's end
// gives up on its own short time-out (ferrind runs without a call
// time-out here), one warning says why, and the stop ends in order. Also
// when the stop cuts off received code that sleeps: the cause is the store.
TEST_F(FerrindDaemonTest, StopEndsWhenTheDataStoreDoesNotAnswer) {
  const std::string silent =
      "warning: DataStore session not ended: the data store did not answer within 2000 ms";
  const struct {
    const char* what;
    int holmdSignal;
    bool codeRuns;
    std::string line;
  } cases[] = {
      {"stalled holmd", SIGSTOP, false, silent},
      {"stalled holmd, sleeping code", SIGSTOP, true, silent},
      {"stopped holmd", SIGTERM, false,
       "warning: DataStore session not ended: the data store could not be reached"},
  };
  int id = 70;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(log_, "");
    qel_test::ChildProcess holmd;
    // A stalled holmd takes its SIGTERM again, however the case ends.
    qel_util::CleanupGuard resume([&holmd] { holmd.signal(SIGCONT); });
    ASSERT_NO_FATAL_FAILURE(startHolmd(&holmd));
    startFerrind();
    const std::string codeId = std::to_string(++id);
    if (c.codeRuns) {
      ASSERT_NO_FATAL_FAILURE(
          sendRunningCode(codeId, dir_ + "/started" + codeId, "time.sleep(3600)"));
    }
    holmd.signal(c.holmdSignal);
    if (c.holmdSignal == SIGTERM) {
      int status = -1;
      ASSERT_TRUE(holmd.wait(qel_test::kPatientMs, &status));
    } else {
      ASSERT_TRUE(waitFor([&] { return qel_test::processStopped(holmd.pid()); }));
    }
    ASSERT_NO_FATAL_FAILURE(stopFerrind());
    EXPECT_TRUE(logHas(c.line)) << readFile(log_);
    EXPECT_EQ(c.codeRuns, logHas("warning: msg " + codeId + " cut off"));
    EXPECT_FALSE(logHas("error: CORBA system exception")) << readFile(log_);
    EXPECT_FALSE(logHas("session left open")) << readFile(log_);
  }
}

TEST_F(FerrindDaemonTest, FilesArriveThroughReorderingDuplicatesAndFecLosses) {
  startFerrind();
  std::string contents;
  for (int i = 0; contents.size() < 300000; ++i) contents += std::to_string(i * 2654435761u) + "\n";
  writeFile(dir_ + "/source.bin", contents);

  const std::string whole = dir_ + "/out/whole.bin";
  send({"--id", "16", "--file", dir_ + "/source.bin", "--name", whole, "--reorder", "8",
        "--duplicate", "5"});
  ASSERT_TRUE(waitFor([&] { return logHas("received file " + whole); })) << readFile(log_);
  EXPECT_TRUE(readFile(whole) == contents);

  // Lost datagrams of a segment marked FEC-encoded are skipped: the file
  // lacks exactly those two datagrams' bytes.
  const std::string lossy = dir_ + "/out/lossy.bin";
  send({"--id", "17", "--file", dir_ + "/source.bin", "--name", lossy, "--fec", "--reorder", "8",
        "--duplicate", "5", "--drop", "2:7,2:40"});
  ASSERT_TRUE(waitFor([&] { return logHas("received file " + lossy); })) << readFile(log_);
  const std::string got = readFile(lossy);
  ASSERT_LT(got.size(), contents.size());
  const size_t perDatagram = (contents.size() - got.size()) / 2;
  size_t first = 0, second = 0;
  std::string expected = withoutFirstDifference(contents, got, perDatagram, &first);
  expected = withoutFirstDifference(expected, got, perDatagram, &second);
  EXPECT_TRUE(expected == got);
  EXPECT_EQ(32 * perDatagram, second - first);
  EXPECT_TRUE(logHas("warning: file " + lossy + " stored incomplete: 2 datagrams lost, " +
                     std::to_string(got.size()) + " bytes stored of " +
                     std::to_string(contents.size()) + " announced"))
      << readFile(log_);

  // The last three datagrams of the segment lost: once the message has been
  // quiet for a second the file ends without them, long before the
  // message's time-out.
  const std::string tail = dir_ + "/out/tail.bin";
  uint32_t fileDatagrams = 0;
  for (const std::string& d : qel_test::fileMessage(18, tail, contents, 1400, true)) {
    fileDatagrams += qel_test::headerOf(d).seg == 2;
  }
  std::string drops;
  for (uint32_t seq = fileDatagrams - 3; seq < fileDatagrams; ++seq) {
    drops += (drops.empty() ? "2:" : ",2:") + std::to_string(seq);
  }
  send({"--id", "18", "--file", dir_ + "/source.bin", "--name", tail, "--fec", "--drop", drops});
  ASSERT_TRUE(waitFor([&] { return logHas("received file " + tail); })) << readFile(log_);
  const std::string stored = readFile(tail);
  EXPECT_LT(contents.size() - stored.size(), 3 * perDatagram);
  EXPECT_TRUE(contents.compare(0, stored.size(), stored) == 0);
  EXPECT_TRUE(logHas("warning: file " + tail + " stored incomplete: 3 datagrams lost, " +
                     std::to_string(stored.size()) + " bytes stored of " +
                     std::to_string(contents.size()) + " announced"))
      << readFile(log_);
  EXPECT_EQ(std::vector<std::string>{}, listDir(dir_ + "/tmp"));
}

TEST_F(FerrindDaemonTest, HeartbeatBeyondTheThresholdSetsTheClockAndSignalsIt) {
  qel_test::TestEventConsumer consumer(qel_test::CorbaServices::kChannel);
  ASSERT_TRUE(consumer.connected());

  startFerrind();
  struct timeval before, after;
  gettimeofday(&before, nullptr);
  const long target = static_cast<long>(before.tv_sec) + 3600;
  send({"--cmd", "import _ferrind\n_ferrind.setTime(" + std::to_string(target) + ", 250)\n"});
  CORBA::Any any;
  ASSERT_TRUE(consumer.next(&any)) << readFile(log_);
  gettimeofday(&after, nullptr);
  EXPECT_EQ(std::to_string(target) + " 250000\n", readFile(clockRecord_));
  const ClientCore::Event* received = nullptr;
  ASSERT_TRUE(any >>= received);
  const std::string event = std::string(received->type.in()) + "|" + received->value.in();
  EXPECT_EQ(0u, event.find("Set.Time|" + std::to_string(target) + " 250 ")) << event;
  // The heartbeat's time less the clock when the message ran, which this
  // test read before and after.
  const long long drift = std::stoll(event.substr(event.rfind(' ') + 1));
  const long long targetMs = target * 1000LL + 250;
  EXPECT_GE(drift, targetMs - (after.tv_sec * 1000LL + after.tv_usec / 1000) - 1);
  EXPECT_LE(drift, targetMs - (before.tv_sec * 1000LL + before.tv_usec / 1000));
}

// Run by its own test entry inside a private network namespace with
// multicast on loopback (QEL_IN_NETNS=1); skipped elsewhere.
TEST_F(FerrindDaemonTest, MulticastExampleConfigurationReceivesBothListeners) {
  if (std::getenv("QEL_IN_NETNS") == nullptr) GTEST_SKIP() << "needs a private network namespace";
  startFerrind(kSource + "/src/bin/ferrind/config/ferrind-multicast.conf");
  send({"--to", "239.192.0.1", "--multicast-if", "127.0.0.1", "--id", "5", "--cmd",
        "import _datastore\n_datastore.set([('via', 'multicast', 0)])\n_datastore.commit()\n"});
  send({"--id", "6", "--cmd",
        "import _datastore\n_datastore.set([('also', 'unicast', 0)])\n_datastore.commit()\n"},
       unicastPort_);
  ASSERT_TRUE(waitFor([this] {
    std::map<std::string, std::string> table = store_->committed();
    return table.count("via") != 0 && table.count("also") != 0;
  })) << readFile(log_);
}

// SIGUSR1, and SIGINT (Ctrl-C in the foreground) and SIGHUP as well, end
// the daemon as SIGTERM does, after a line that names the signal.
TEST_F(FerrindDaemonTest, SignalsEndTheDaemonInOrder) {
  for (int signal : {SIGUSR1, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    writeFile(log_, "");
    startFerrind();
    // A file whose message can't complete (a datagram is missing) is being
    // collected when the signal comes: its temporary file goes at shutdown.
    const std::string id = std::to_string(signal);
    const std::string partial = dir_ + "/out/partial" + id + ".bin";
    ASSERT_NO_FATAL_FAILURE(sendUnfinishedFile(id, partial));
    ferrind_.signal(signal);
    int status = -1;
    ASSERT_TRUE(ferrind_.wait(qel_test::kPatientMs, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(logHas("critical: caught signal " + id + " -- terminating.")) << readFile(log_);
    EXPECT_TRUE(logHas("info: terminating"));
    EXPECT_TRUE(logHas("info: msg " + id + ": stop collecting file " + partial));
    EXPECT_EQ(std::vector<std::string>{}, listDir(dir_ + "/tmp"));
    EXPECT_EQ(std::vector<std::string>{}, listDir(dir_ + "/out"));
  }
}

// Received code that runs on past the stop's time-out is cut off: the
// daemon removes the temporary files of unfinished transfers, ends the data
// store session when the code lets it have the interpreter, and exits.
TEST_F(FerrindDaemonTest, StopCutsOffCodeThatRunsOn) {
  const struct {
    const char* what;
    const char* code;
    bool sessionEnded;
  } cases[] = {
      {"sleeping code", "time.sleep(3600)", true},
      {"code that keeps the interpreter lock", "ctypes.PyDLL(None).sleep(3600)", false},
  };
  int id = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(log_, "");
    store_->clearCalls();
    startFerrind();
    const std::string fileId = std::to_string(++id);
    const std::string partial = dir_ + "/out/partial" + fileId + ".bin";
    ASSERT_NO_FATAL_FAILURE(sendUnfinishedFile(fileId, partial));
    const std::string codeId = std::to_string(++id);
    ASSERT_NO_FATAL_FAILURE(sendRunningCode(codeId, dir_ + "/started" + codeId, c.code));
    ASSERT_NO_FATAL_FAILURE(stopFerrind());
    EXPECT_TRUE(logHas("error: execution thread did not stop within 5000 ms")) << readFile(log_);
    EXPECT_TRUE(logHas("warning: msg " + codeId + " cut off: its code was still running"));
    EXPECT_TRUE(logHas("info: msg " + fileId + ": stop collecting file " + partial));
    EXPECT_EQ(std::vector<std::string>{}, listDir(dir_ + "/tmp"));
    EXPECT_EQ(std::vector<std::string>{}, listDir(dir_ + "/out"));
    EXPECT_EQ(c.sessionEnded, !store_->calls(qel_test::TestDataStore::Op::kEndSession).empty());
    EXPECT_EQ(!c.sessionEnded,
              logHas("warning: data store session left open: the running code holds the "
                     "interpreter"));
  }
}

// Complete messages queued behind code that the stop cuts off are not run;
// one warning counts and names them. A file message still arriving, whose
// command segments are queued too, is not one of them: it goes with the
// other unfinished transfers.
TEST_F(FerrindDaemonTest, StopThatCutsOffCodeNamesTheMessagesLeftUnrun) {
  startFerrind();
  ASSERT_NO_FATAL_FAILURE(sendRunningCode("60", dir_ + "/started60", "time.sleep(30)"));
  writeFile(dir_ + "/source.bin", std::string(20000, 'f'));
  send({"--id", "63", "--file", dir_ + "/source.bin", "--name", dir_ + "/out/partial63.bin",
        "--drop", "2:5"});
  for (const char* id : {"61", "62", "4294967291"}) {
    send({"--id", id, "--cmd", "open('" + dir_ + "/ran" + id + "', 'w').close()\n"});
  }
  ASSERT_TRUE(waitFor([&] { return monitored("unicast_CompletedMsgs") == "4"; }))
      << monitored("unicast_CompletedMsgs");
  ASSERT_NO_FATAL_FAILURE(stopFerrind());
  EXPECT_TRUE(logHas("warning: msg 60 cut off: its code was still running")) << readFile(log_);
  EXPECT_TRUE(logHas("warning: 3 complete messages not run: msgs 61, 62, -5")) << readFile(log_);
  for (const char* id : {"61", "62", "4294967291"}) {
    EXPECT_NE(0, access((dir_ + "/ran" + id).c_str(), F_OK)) << id;
  }
  EXPECT_EQ(std::vector<std::string>{}, listDir(dir_ + "/tmp"));
  EXPECT_EQ(std::vector<std::string>{}, listDir(dir_ + "/out"));
}

// A daemon that was killed leaves the temporary files of its unfinished
// transfers; the next start removes them.
TEST_F(FerrindDaemonTest, StartRemovesTemporaryFilesOfAKilledRun) {
  startFerrind();
  ASSERT_NO_FATAL_FAILURE(sendUnfinishedFile("9", dir_ + "/out/partial.bin"));
  ferrind_.signal(SIGKILL);
  int status = -1;
  ASSERT_TRUE(ferrind_.wait(qel_test::kPatientMs, &status));
  const std::vector<std::string> left = listDir(dir_ + "/tmp");
  ASSERT_EQ(1u, left.size());

  writeFile(log_, "");
  startFerrind();
  EXPECT_TRUE(logHas("info: removed leftover temporary file " + dir_ + "/tmp/" + left[0]))
      << readFile(log_);
  EXPECT_EQ(std::vector<std::string>{}, listDir(dir_ + "/tmp"));
}

// A second ferrind started on the same temporary folder (a unit copied with
// the same folder) leaves the live temporary file of the first alone, and
// the first's transfer completes.
TEST_F(FerrindDaemonTest, SecondDaemonOnTheSameTemporaryFolderLeavesItsFilesAlone) {
  startFerrind();
  const std::string shared = dir_ + "/out/shared.bin";
  ASSERT_NO_FATAL_FAILURE(sendUnfinishedFile("11", shared));
  const std::vector<std::string> live = listDir(dir_ + "/tmp");
  ASSERT_EQ(1u, live.size());

  const std::string secondLog = dir_ + "/second.log";
  std::vector<std::string> env = environment();
  for (std::string& entry : env) {
    if (entry.rfind("QEL_LOG_FILE=", 0) == 0) entry = "QEL_LOG_FILE=" + secondLog;
    if (entry.rfind("FERRIND_PORT=", 0) == 0) {
      entry = "FERRIND_PORT=" + std::to_string(qel_test::freeLoopbackUdpPort());
    }
  }
  qel_test::ChildProcess second;
  ASSERT_TRUE(second.start(command({kConfig}), dir_ + "/second.out", env));
  ASSERT_TRUE(waitFor([&] { return readFile(secondLog).find("info: running") != std::string::npos; }))
      << readFile(secondLog) << readFile(dir_ + "/second.out");
  EXPECT_NE(std::string::npos,
            readFile(secondLog).find("warning: temporary folder " + dir_ +
                                     "/tmp is in use by another ferrind: leftover temporary files "
                                     "not removed"))
      << readFile(secondLog);
  EXPECT_EQ(live, listDir(dir_ + "/tmp"));

  // The whole message again fills the first one's gap.
  send({"--id", "11", "--file", dir_ + "/source.bin", "--name", shared});
  ASSERT_TRUE(waitFor([&] { return logHas("received file " + shared); })) << readFile(log_);
  EXPECT_EQ(std::string(20000, 'f'), readFile(shared));
  EXPECT_EQ(0, second.stop(qel_test::kPatientMs) >> 8);
}

TEST_F(FerrindDaemonTest, StartFailuresEndWithStatus255AndTheirText) {
  const std::string noModule = dir_ + "/no-module.conf";
  writeFile(noModule, "import _config\n_config.addPortListener('u', '127.0.0.1', " +
                          std::to_string(port_) + ")\n");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no configuration argument", {}, "critical: no config. file specified"},
      {"missing configuration file", {dir_ + "/none.conf"}, "critical: Uncaught Exception:  "},
      {"configuration file is a folder", {dir_}, ": Is a directory"},
      {"qel.embedded.ferrind not loaded", {noModule},
       "couldn't locate all the qel.embedded.ferrind functions"},
  };
  for (const Case& c : cases) {
    writeFile(log_, "");
    EXPECT_EQ(255, runToEnd(c.args)) << c.what;
    EXPECT_TRUE(logHas(c.text)) << c.what << "\n" << readFile(log_);
  }
  // Without the data store (its name is still bound): the line says why,
  // and no session is ended, as none was opened.
  store_.reset();
  writeFile(log_, "");
  EXPECT_EQ(255, runToEnd({kConfig}));
  EXPECT_TRUE(logHas("DataStoreManager Could not establish a session")) << readFile(log_);
  EXPECT_TRUE(logHas("error: DataStore connection NOT established: \"DataStore\" is bound to an "
                     "object that no longer exists"))
      << readFile(log_);
  EXPECT_FALSE(logHas("d'tor")) << readFile(log_);

  // A configuration file that can't be read is named as such before the
  // data store is tried.
  const std::string fifo = dir_ + "/fifo.conf";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  const struct {
    std::string path;
    std::string problem;
  } unreadable[] = {
      {dir_ + "/none.conf", "No such file or directory"},
      {"/dev/null", "not a regular file"},
      {fifo, "not a regular file"},
  };
  for (const auto& c : unreadable) {
    writeFile(log_, "");
    EXPECT_EQ(255, runToEnd({c.path})) << c.path;
    EXPECT_TRUE(logHas("can't read configuration file " + c.path + ": " + c.problem))
        << readFile(log_);
    EXPECT_FALSE(logHas("DataStore")) << readFile(log_);
  }
}

// A data store or naming service that does not answer (stalled by
// SIGSTOP) ends the start-up as one out of reach does, with a line that
// says why, although ferrind runs without a call time-out here.
TEST_F(FerrindDaemonTest, StartEndsWhenTheDataStoreOrNamingServiceDoesNotAnswer) {
  qel_test::ChildProcess holmd;
  ASSERT_NO_FATAL_FAILURE(startHolmd(&holmd));
  const std::string notEstablished = "error: DataStore connection NOT established: ";
  const struct {
    const char* what;
    pid_t pid;
    std::string line;
  } cases[] = {
      {"stalled holmd", holmd.pid(), notEstablished + "\"DataStore\" did not answer in time"},
      {"stalled naming service", services_.namingPid(),
       notEstablished + "naming service at " + services_.nameServiceUri() +
           " did not answer in time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(log_, "");
    ASSERT_EQ(0, kill(c.pid, SIGSTOP));
    qel_util::CleanupGuard resume([&c] { kill(c.pid, SIGCONT); });
    ASSERT_TRUE(waitFor([&] { return qel_test::processStopped(c.pid); }));
    EXPECT_EQ(255, runToEnd({kConfig}));
    EXPECT_TRUE(logHas(c.line)) << readFile(log_);
    EXPECT_TRUE(logHas("DataStoreManager Could not establish a session")) << readFile(log_);
    EXPECT_FALSE(logHas("d'tor")) << readFile(log_);
  }
  EXPECT_EQ(0, holmd.stop(qel_test::kPatientMs) >> 8);
}

TEST_F(FerrindDaemonTest, DetachedStartReportsItsStatusToTheCaller) {
  writeFile(log_, "");
  EXPECT_EQ(255, runToEnd({dir_ + "/none.conf"}, false));
  writeFile(log_, "");
  EXPECT_EQ(0, runToEnd({kConfig}, false));
  ASSERT_TRUE(logHas("info: running"));
  // The detached daemon names its pid in its log lines.
  std::string text = readFile(log_);
  pid_t pid = static_cast<pid_t>(std::stol(text.substr(text.find('[') + 1)));
  ASSERT_GT(pid, 1);
  kill(pid, SIGTERM);
  if (!waitFor([&] { return kill(pid, 0) != 0; })) kill(pid, SIGKILL);
  EXPECT_TRUE(logHas("info: terminating"));
}

}  // namespace
