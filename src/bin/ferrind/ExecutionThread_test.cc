#include "src/bin/ferrind/ExecutionThread.h"


#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "qel_util/cleanup_guard.h"
#include "qel_util/exception.h"
#include "qel_util/value_table.h"
#include "src/bin/ferrind/Config.h"
#include "src/bin/ferrind/testing/ExecTestSupport.h"
#include "test/support/files.h"
#include "test/support/log_capture.h"
#include "test/support/wait_for.h"

namespace ferrind {
namespace {

using ferrind_test::bzip2Of;
using ferrind_test::pyEval;
using ferrind_test::pyRun;
using ferrind_test::zlibOf;
using qel_util::Severity;

const int kRid = 7;

// Marshal data of the code object compiled from `source`.
std::string marshalled(const std::string& source) {
  std::string hex = pyEval("__import__('marshal').dumps(compile(" + std::string("'''") + source +
                           "''', 'm', 'exec')).hex()");
  std::string bytes;
  for (size_t i = 1; i + 2 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

class ExecutionThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetConfig();
    ferrind_test::pyClearRecords();
    ExecutionThread::init(&link_);
    exec_ = ExecutionThread::instance();
  }
  void TearDown() override {
    if (ExecutionThread::instance() != nullptr) ExecutionThread::uninit();
  }

  // Runs everything queued so far, on this thread.
  void drain() { exec_->executeQueuedForTesting(); }
  void run(uint32_t msgId, const std::string& code, uint8_t encoding = 0,
           uint8_t compression = 0) {
    exec_->runCmdSegment(kRid, msgId, encoding, compression, code);
  }

  ferrind_test::RecordingInputLink link_;
  ExecutionThread* exec_ = nullptr;
  qel_test::LogCapture log_;
};

TEST_F(ExecutionThreadTest, SingletonAndModuleLookupFailures) {
  EXPECT_EQ(exec_, ExecutionThread::instance());
  try {
    ExecutionThread::init(&link_);
    FAIL() << "second init accepted";
  } catch (const qel_util::Bug& e) {
    EXPECT_STREQ("ExecutionThread already initialized", e.what());
  }
  ExecutionThread::uninit();
  EXPECT_EQ(nullptr, ExecutionThread::instance());
  try {
    ExecutionThread::uninit();
    FAIL() << "second uninit accepted";
  } catch (const qel_util::Bug& e) {
    EXPECT_STREQ("ExecutionThread not initialized", e.what());
  }
  // A module that is not loaded, and one that lacks a function.
  for (const char* breakIt :
       {"import sys; _saved = sys.modules.pop('qel.embedded.ferrind')",
        "import qel.embedded.ferrind as _m; _saved = _m._destroyMsgNamespace; "
        "del _m._destroyMsgNamespace"}) {
    ASSERT_TRUE(pyRun(breakIt));
    try {
      ExecutionThread::init(&link_);
      ADD_FAILURE() << "init without the module's functions: " << breakIt;
    } catch (const qel_util::InitException& e) {
      EXPECT_STREQ("couldn't locate all the qel.embedded.ferrind functions", e.what());
    }
    EXPECT_EQ(nullptr, ExecutionThread::instance());
    ASSERT_TRUE(pyRun("import sys\n"
                      "if 'qel.embedded.ferrind' not in sys.modules:\n"
                      "    sys.modules['qel.embedded.ferrind'] = _saved\n"
                      "else:\n"
                      "    sys.modules['qel.embedded.ferrind']._destroyMsgNamespace = _saved\n"));
  }
}

TEST_F(ExecutionThreadTest, MessageRunsInItsOwnNamespaceBetweenStartAndEnd) {
  std::string value;
  ASSERT_TRUE(QEL_Corba::ValueTable::instance()->getValue("all_InterestingMsgs", value));
  EXPECT_EQ("0", value);
  exec_->msgStarted(kRid, 1);
  exec_->msgStarted(kRid, 2);
  EXPECT_EQ(2, exec_->interestingMsgs());
  QEL_Corba::ValueTable::instance()->getValue("all_InterestingMsgs", value);
  EXPECT_EQ("2", value);
  run(1, "x = 41");
  run(2, "x = 'other'");
  run(1, "import __main__; __main__.seen.append((x + 1, receiverId, msgId))");
  exec_->msgEnded(kRid, 1, true);
  exec_->msgEnded(kRid, 1, true);  // a second end does nothing
  run(1, "import __main__; __main__.seen.append('after end')");
  drain();
  EXPECT_EQ("[(42, 7, 1)]", pyEval("seen"));
  EXPECT_EQ(
      "[('create', 7, 1), ('create', 7, 2), ('run', 7, 1), ('run', 7, 2), ('run', 7, 1), "
      "('destroy', 7, 1)]",
      pyEval("calls"));
  EXPECT_FALSE(exec_->isMsgActive(kRid, 1));
  EXPECT_TRUE(exec_->isMsgActive(kRid, 2));
  EXPECT_TRUE(log_.lines().empty()) << testing::PrintToString(log_.text());
  EXPECT_TRUE(link_.aborts().empty());
  // A second start of an active message makes its namespace again.
  exec_->msgStarted(kRid, 2);
  exec_->msgEnded(kRid, 2, true);
  exec_->msgEnded(kRid, 2, true);
  drain();
  EXPECT_EQ("[('create', 7, 2), ('destroy', 7, 2)]", pyEval("calls[-2:]"));
  ExecutionThread::uninit();
  EXPECT_FALSE(QEL_Corba::ValueTable::instance()->getValue("all_InterestingMsgs", value));
}

TEST_F(ExecutionThreadTest, SegmentEncodingsAndCompressions) {
  exec_->msgStarted(kRid, 3);
  run(3, "import __main__; __main__.seen.append('text')");
  run(3, std::string("__import__('__main__').seen.append('nul')\0garbage(", 50));
  run(3, zlibOf("__import__('__main__').seen.append('zlib')"), 0, 1);
  run(3, bzip2Of("__import__('__main__').seen.append('bzip2')"), 0, 2);
  run(3, marshalled("__import__('__main__').seen.append(('code', msgId))"), 1);
  run(3, zlibOf(marshalled("__import__('__main__').seen.append('zlib code')")), 1, 1);
  run(3, "");
  // Source bytes decode as Python decodes a source file: UTF-8, or what a
  // coding line declares.
  run(3, "__import__('__main__').seen.append('utf-8 \xc3\xa9')");
  run(3, "# -*- coding: latin-1 -*-\n__import__('__main__').seen.append('latin-1 \xe9')");
  drain();
  EXPECT_EQ(
      "['text', 'nul', 'zlib', 'bzip2', ('code', 3), 'zlib code', 'utf-8 \xc3\xa9', "
      "'latin-1 \xc3\xa9']",
      pyEval("seen"));
  EXPECT_TRUE(link_.aborts().empty()) << testing::PrintToString(log_.text());
  EXPECT_TRUE(exec_->isMsgActive(kRid, 3));
}

TEST_F(ExecutionThreadTest, EveryFailingSegmentAbortsItsMessageOnly) {
  struct Case {
    const char* what;
    std::string data;
    uint8_t encoding;
    uint8_t compression;
    std::string logLine;
  };
  const std::string pyError = "error while executing python cmd for msg %ID%; aborting it";
  const std::vector<Case> cases = {
      {"FEC-marked encoding", "x = 1", 2, 0, "Invalid cmd segment encoding(2) -- aborting msg id %ID%"},
      {"unknown encoding", "x = 1", 200, 0, "Invalid cmd segment encoding(200) -- aborting msg id %ID%"},
      {"corrupt zlib", "not zlib", 0, 1, "Could not decompress cmd segment -- aborting msg id %ID%"},
      {"unknown compression", "x = 1", 0, 3, "Could not decompress cmd segment -- aborting msg id %ID%"},
      {"exception", "raise ValueError('boom')", 0, 0, pyError},
      {"SystemExit", "raise SystemExit(3)", 0, 0, pyError},
      {"syntax error", "x = = 1", 0, 0, pyError},
      {"text that is not UTF-8", "x = '\xff'", 0, 0, pyError},
      {"text that is not in its declared encoding", "# coding: ascii\nx = '\xc3\xa9'", 0, 0,
       pyError},
      {"object that does not unmarshal", "junk", 1, 0, pyError},
      {"unmarshalled object that is not code", std::string("i\x05\0\0\0", 5), 1, 0, pyError},
  };
  uint32_t id = 100;
  for (const Case& c : cases) {
    ++id;
    std::string line = c.logLine;
    line.replace(line.find("%ID%"), 4, std::to_string(id));
    exec_->msgStarted(kRid, id);
    run(id, c.data, c.encoding, c.compression);
    run(id, "import __main__; __main__.seen.append('after failure')");
    exec_->msgEnded(kRid, id, true);
    drain();
    EXPECT_TRUE(log_.contains(Severity::kError, line)) << c.what << "\n"
                                                       << testing::PrintToString(log_.text());
    ASSERT_FALSE(link_.aborts().empty()) << c.what;
    EXPECT_EQ(std::make_pair(kRid, id), link_.aborts().back()) << c.what;
    EXPECT_EQ("('destroy', 7, " + std::to_string(id) + ")", pyEval("calls[-1]")) << c.what;
    EXPECT_FALSE(exec_->isMsgActive(kRid, id)) << c.what;
  }
  EXPECT_EQ(cases.size(), link_.aborts().size());
  EXPECT_EQ("[]", pyEval("seen"));
  // The thread goes on with other messages.
  exec_->msgStarted(kRid, 1);
  run(1, "import __main__; __main__.seen.append('still running')");
  drain();
  EXPECT_EQ("['still running']", pyEval("seen"));
}

TEST_F(ExecutionThreadTest, HighMessageIdsRoundTripThroughPython) {
  const std::string code =
      "import _ferrind, __main__\n"
      "__main__.seen.append(msgId)\n"
      "_ferrind.setMsgDesc(receiverId, msgId, 'weather')\n"
      "_ferrind.decrementInterest(receiverId, msgId)\n"
      "_ferrind.abortMsg(receiverId, msgId)\n"
      "__main__.seen.append('went on after its own abort')\n";
  for (uint32_t id : {0x80000000u, 0xFFFFFFFFu}) {
    exec_->msgStarted(kRid, id);
    run(id, code);
    run(id, "import __main__; __main__.seen.append('not run')");
    drain();
  }
  EXPECT_EQ("[-2147483648, 'went on after its own abort', -1, 'went on after its own abort']",
            pyEval("seen"));
  using Desc = std::tuple<int, uint32_t, std::string>;
  EXPECT_EQ((std::vector<Desc>{Desc(kRid, 0x80000000u, "weather"),
                               Desc(kRid, 0xFFFFFFFFu, "weather")}),
            link_.descriptions());
  EXPECT_EQ((std::vector<std::pair<int, uint32_t>>{{kRid, 0x80000000u}, {kRid, 0xFFFFFFFFu}}),
            link_.aborts());
  EXPECT_EQ(0, exec_->interestingMsgs());
  EXPECT_FALSE(exec_->isMsgActive(kRid, 0x80000000u));
  EXPECT_TRUE(log_.contains(Severity::kInfo, "FerrindIntrinsics setMsgDesc weather"));
  EXPECT_TRUE(log_.contains(Severity::kDebug, "FerrindIntrinsics No Interest in 7:-2147483648"));
  EXPECT_FALSE(log_.mentions("error while executing"));
}

TEST_F(ExecutionThreadTest, CullIsAskedForOnEveryThousandthTurnOnceTheCullTimeHasPassed) {
  ferrind_test::FakeSystemClock clock;
  setCullTime(20);
  exec_->beginTurnsForTesting();
  auto turns = [this](int n) {
    for (int i = 0; i < n; ++i) exec_->turnForTesting();
  };
  clock.now.tv_sec += 100;
  turns(999);
  EXPECT_EQ(0, link_.culls());
  turns(1);
  EXPECT_EQ(1, link_.culls());
  clock.now.tv_sec += 19;
  turns(1000);
  EXPECT_EQ(1, link_.culls());  // 19 seconds: too early
  clock.now.tv_sec += 1;
  turns(999);
  EXPECT_EQ(1, link_.culls());  // time enough, but not the 1000th turn
  turns(1);
  EXPECT_EQ(2, link_.culls());
  clock.now.tv_sec -= 3600;  // the clock was set back
  turns(1000);
  EXPECT_EQ(3, link_.culls());
}

TEST_F(ExecutionThreadTest, StopRunsWhatIsStillQueued) {
  exec_->start();
  exec_->msgStarted(kRid, 5);
  run(5, "import time; time.sleep(0.2)");
  for (int i = 0; i < 20; ++i) run(5, "import __main__; __main__.seen.append(" + std::to_string(i) + ")");
  exec_->msgEnded(kRid, 5, true);
  EXPECT_TRUE(exec_->stop(qel_test::kPatientMs));
  EXPECT_EQ(20, std::stoi(pyEval("len(seen)")));
  EXPECT_EQ("('destroy', 7, 5)", pyEval("calls[-1]"));
}


// Chunks queued one after another may travel together, but never past
// another command: a chunk after its transfer's end stays ignored, each
// switch between two transfers is logged, and the files come out whole.
// The switches are queued against the running body, so batches are taken
// while chunks are still being added.
TEST_F(ExecutionThreadTest, FileChunksKeepTheirPlaceAmongQueuedCommands) {
  const std::string dir = qel_test::makeTempDir("exec_chunks");
  setTmpDir(dir);
  const std::string a = dir + "/a.bin";
  const std::string b = dir + "/b.bin";
  const std::string c = dir + "/c.bin";
  exec_->msgStarted(kRid, 3);
  exec_->fileStarted(c, kRid, 3, 2);
  exec_->fileData(c, kRid, 3, "c1");
  exec_->fileEnded(c, kRid, 3, 0, 0);
  exec_->fileData(c, kRid, 3, "late");
  exec_->start();
  exec_->msgStarted(kRid, 1);
  exec_->msgStarted(kRid, 2);
  exec_->fileStarted(a, kRid, 1, 0);
  exec_->fileStarted(b, kRid, 2, 0);
  std::string wantA, wantB;
  int switches = 0;
  for (int i = 0; i < 2000; ++i) {
    // Runs of one to three chunks of a, then one of b.
    for (int k = 0; k <= i % 3; ++k) {
      const std::string chunk = "a" + std::to_string(i) + ":" + std::to_string(k) + ";";
      exec_->fileData(a, kRid, 1, chunk);
      wantA += chunk;
    }
    const std::string chunk = "b" + std::to_string(i) + ";";
    exec_->fileData(b, kRid, 2, chunk);
    wantB += chunk;
    switches += 2;
  }
  exec_->fileEnded(a, kRid, 1, 0, 0);
  exec_->fileEnded(b, kRid, 2, 0, 0);
  exec_->msgEnded(kRid, 1, true);
  exec_->msgEnded(kRid, 2, true);
  ASSERT_TRUE(exec_->stop(qel_test::kPatientMs));
  EXPECT_EQ(wantA, qel_test::readFile(a));
  EXPECT_EQ(wantB, qel_test::readFile(b));
  EXPECT_EQ("c1", qel_test::readFile(c));
  int preempts = 0;
  for (const std::string& line : log_.text()) {
    if (line.find("Preempt ") != std::string::npos) ++preempts;
  }
  // b's start leaves b's file active: a's first chunk is a switch too.
  EXPECT_EQ(switches, preempts);
  qel_test::removeTree(dir);
}

// The body is held up in received code at shutdown: another thread learns
// which message runs and stops the file transfers, whose temporary files
// go; the body, once free, leaves the files alone.
TEST_F(ExecutionThreadTest, TransfersAbandonedWhileCodeRunsStayStopped) {
  const std::string dir = qel_test::makeTempDir("exec_abandon");
  setTmpDir(dir);
  const std::string a = dir + "/a.bin";
  const std::string b = dir + "/b.bin";
  ASSERT_TRUE(pyRun("import threading; gate = threading.Event()"));
  qel_util::CleanupGuard openGate([] { pyRun("gate.set()"); });
  exec_->msgStarted(kRid, 1);
  exec_->msgStarted(kRid, 2);
  exec_->fileStarted(a, kRid, 1, 4);
  exec_->fileData(a, kRid, 1, "ab");
  run(2, "import __main__; __main__.gate.wait()");
  exec_->start();
  int receiverId = 0;
  uint32_t msgId = 0;
  ASSERT_TRUE(qel_test::waitFor([&] { return exec_->runningMsg(&receiverId, &msgId); }));
  EXPECT_EQ(std::make_pair(kRid, 2u), std::make_pair(receiverId, msgId));
  EXPECT_EQ(1u, qel_test::listDir(dir).size());

  EXPECT_TRUE(exec_->abandonTransfers(qel_test::kPatientMs));
  EXPECT_TRUE(log_.contains(Severity::kInfo, "msg 1: stop collecting file " + a));
  EXPECT_EQ(std::vector<std::string>{}, qel_test::listDir(dir));
  exec_->fileData(a, kRid, 1, "cd");
  exec_->fileEnded(a, kRid, 1, 0, 0);
  exec_->fileStarted(b, kRid, 2, 1);
  exec_->fileData(b, kRid, 2, "b");
  exec_->fileEnded(b, kRid, 2, 0, 0);
  ASSERT_TRUE(pyRun("gate.set()"));
  ASSERT_TRUE(exec_->stop(qel_test::kPatientMs));
  EXPECT_FALSE(exec_->runningMsg(&receiverId, &msgId));
  EXPECT_EQ(std::vector<std::string>{}, qel_test::listDir(dir));
  qel_test::removeTree(dir);
}

// The body is held up in received code at shutdown: the complete messages
// whose code is queued behind it are named, each once, in queue order, at
// most 20 of them; neither the running message, nor one whose code ran
// before, nor one still arriving is named. None of that code runs once the
// body is free.
TEST_F(ExecutionThreadTest, AbandonedCodeNamesTheCompleteMessagesQueuedAndRunsNone) {
  std::vector<uint32_t> many;
  for (uint32_t id = 3; id < 26; ++id) many.push_back(id);
  const struct {
    const char* what;
    std::vector<uint32_t> complete;  // queued behind the running message
    bool arriving;                   // and a message still arriving
    std::string warning;
  } cases[] = {
      {"one complete message, and one arriving", {0xfffffffbu}, true,
       "1 complete message not run: msg -5"},
      {"23 complete messages", many, false,
       "23 complete messages not run: msgs 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, "
       "18, 19, 20, 21, 22 and 3 more"},
      {"only a message still arriving", {}, true, ""},
  };
  const std::string append = "import __main__; __main__.ran.append(msgId)";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ExecutionThread::uninit();
    ExecutionThread::init(&link_);
    exec_ = ExecutionThread::instance();
    ASSERT_TRUE(pyRun("import threading; gate = threading.Event(); ran = []"));
    qel_util::CleanupGuard openGate([] { pyRun("gate.set()"); });
    // Message 1 runs to its end first; message 2 then holds the body up.
    for (uint32_t id : {1u, 2u}) exec_->msgStarted(kRid, id);
    run(1, append);
    exec_->msgEnded(kRid, 1, true);
    run(2, "import __main__; __main__.gate.wait()");
    exec_->start();
    ASSERT_TRUE(qel_test::waitFor([&] { return pyEval("ran") == "[1]"; }));
    int receiverId = 0;
    uint32_t msgId = 0;
    ASSERT_TRUE(qel_test::waitFor([&] { return exec_->runningMsg(&receiverId, &msgId); }));
    EXPECT_EQ(2u, msgId);
    run(2, append);
    for (uint32_t id : c.complete) {
      exec_->msgStarted(kRid, id);
      run(id, append);
      run(id, append);
    }
    if (c.arriving) {
      exec_->msgStarted(kRid, 99);
      run(99, append);
    }
    for (uint32_t id : c.complete) exec_->msgEnded(kRid, id, true);
    exec_->msgEnded(kRid, 2, true);
    EXPECT_EQ(c.warning, ExecutionThread::codeNotRunWarning(exec_->abandonQueuedCode()));
    exec_->msgStarted(kRid, 100);
    run(100, append);
    ASSERT_TRUE(pyRun("gate.set()"));
    ASSERT_TRUE(exec_->stop(qel_test::kPatientMs));
    EXPECT_EQ("[1]", pyEval("ran"));
  }
}

}  // namespace
}  // namespace ferrind
