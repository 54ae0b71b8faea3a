#include "TransactionLog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "DataMap.h"
#include "Transaction.h"
#include "holmd_test_util.h"
#include "qel_util/exception.h"
#include "test/support/fifo_wait.h"
#include "test/support/log_capture.h"

namespace {

using holmd_test::fs;

const char kDropped[] = "warning: transaction destroyed w/ outstanding commands";
const char kCorrupted[] = "error: Transaction Log is corrupted; skipping";

class TransactionLogTest : public holmd_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    DataMap::init();
  }
};

TEST_F(TransactionLogTest, ReplayAppliesCommittedTransactionsOnly) {
  struct Case {
    const char* name;
    std::string log;
    std::map<std::string, std::string> table;
    std::vector<std::string> lines;
    bool whole;
  };
  const std::string one = fs("1|\n4|a|x|0|\n2|\n");
  const Case cases[] = {
      {"one transaction", one, {{"a", "x"}}, {}, true},
      {"empty log", "", {}, {}, true},
      {"second value wins", one + fs("1|\n4|a|y|0|\n2|\n"), {{"a", "y"}}, {}, true},
      {"delete", fs("1|\n4|p|1|0|\n4|q|2|0|\n2|\n1|\n5|p|\n2|\n"), {{"q", "2"}}, {}, true},
      {"line feeds in key and data", fs("1|\n4|k\nl|d\ne|0|\n2|\n"), {{"k\nl", "d\ne"}}, {},
       true},
      {"expiration -5 and empty", fs("1|\n4|a|x||\n4|b|y|-5|\n2|\n"), {{"a", "x"}}, {}, true},
      {"last without commit", one + fs("1|\n4|b|y|0|\n"), {{"a", "x"}}, {kDropped}, false},
      {"last start only", one + fs("1|\n"), {{"a", "x"}}, {}, false},
      {"torn update at the end", one + fs("1|\n4|b|y"), {{"a", "x"}}, {kDropped}, false},
      {"commit code without its separator", fs("1|\n4|a|x|0|\n2"), {{"a", "x"}}, {}, false},
      {"commit missing", fs("1|\n4|a|x|0|\n1|\n4|b|y|0|\n2|\n"), {{"b", "y"}},
       {"error: invalid transaction in log file: commit missing", kDropped}, false},
      {"code 3 stops the replay", one + fs("3|\n1|\n4|b|y|0|\n2|\n"), {{"a", "x"}},
       {kCorrupted}, false},
      {"unknown code inside a transaction", one + fs("1|\n4|b|y|0|\nzz|\n2|\n"),
       {{"a", "x"}}, {kCorrupted, kDropped}, false},
      {"empty code", fs("|\n") + one, {}, {kCorrupted}, false},
      {"update outside a transaction", fs("4|a|x|0|\n") + fs("1|\n4|b|y|0|\n2|\n"),
       {{"b", "y"}}, {"error: update outside of a transaction!"}, false},
      {"delete and commit outside", fs("5|a|\n2|\n") + one, {{"a", "x"}},
       {"error: delete outside of a transaction", "error: commit outside of a transaction"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataMap::instance()->load();  // empty
    writeFile("ds.log", c.log);
    qel_test::LogCapture log;
    EXPECT_EQ(TransactionLog::replay("ds.log"), c.whole);
    EXPECT_EQ(contents(), c.table);
    EXPECT_EQ(log.text(), c.lines);
    EXPECT_EQ(readFile("ds.log"), c.log) << "the replay writes nothing";
  }
}

TEST_F(TransactionLogTest, RecoverFoldsAWholeLog) {
  writeFile("ds.log", fs("1|\n4|a|x|0|\n2|\n"));
  qel_test::LogCapture log;
  TransactionLog::recover("ds.log");
  EXPECT_TRUE(log.contains(qel_util::Severity::kWarning,
                           "log file present on startup; playing ds.log"));
  EXPECT_EQ(readFile("ds.dat"), fs("a|x|0\n"));
  EXPECT_FALSE(exists("ds.log"));
}

TEST_F(TransactionLogTest, RecoverKeepsADamagedLogBesideTheData) {
  const std::string damaged = fs("1|\n4|a|x|0|\n2|\n1|\n4|b|y");
  writeFile("ds.log", damaged);
  TransactionLog::recover("ds.log");
  EXPECT_EQ(readFile("ds.dat"), fs("a|x|0\n"));
  EXPECT_FALSE(exists("ds.log"));
  EXPECT_EQ(readFile("ds.log.damaged.1700000000"), damaged);
  EXPECT_FALSE(Transaction::logRefused());
  // A second damaged log in the same second gets a name of its own.
  writeFile("ds.log", damaged);
  TransactionLog::recover("ds.log");
  EXPECT_EQ(readFile("ds.log.damaged.1700000000.1"), damaged);
}

TEST_F(TransactionLogTest, RecoverWithoutLogDoesNothing) {
  qel_test::LogCapture log;
  TransactionLog::recover("ds.log");
  EXPECT_TRUE(log.text().empty());
  EXPECT_FALSE(exists("ds.dat"));
}

// A log that is not a regular file: a folder, or a FIFO, whose open would
// block start-up until some writer came.
TEST_F(TransactionLogTest, UnreadableLogStopsStartUp) {
  for (bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "FIFO" : "folder");
    ASSERT_EQ(fifo ? mkfifo("ds.log", 0644) : mkdir("ds.log", 0755), 0);
    try {
      qel_test::returnsWithoutWaiting([] { TransactionLog::recover("ds.log"); }, {"ds.log"});
      ADD_FAILURE() << "recover must raise";
    } catch (const qel_util::InitException& e) {
      EXPECT_STREQ(e.what(), "couldn't read transaction log file ds.log: not a regular file");
    }
    EXPECT_FALSE(exists("ds.dat"));
    ASSERT_EQ(fifo ? unlink("ds.log") : rmdir("ds.log"), 0);
  }
}

// The log stays for the next start. Commits may follow a whole log, but not
// a damaged one, whose replay would stop before them.
TEST_F(TransactionLogTest, LogKeptWhenTheSaveFails) {
  struct Case {
    const char* name;
    std::string log;
    bool refused;
  };
  const Case cases[] = {
      {"whole log", fs("1|\n4|a|x|0|\n2|\n"), false},
      {"torn last record", fs("1|\n4|a|x|0|\n2|\n1|\n4|b|y"), true},
      {"unknown code", fs("1|\n4|a|x|0|\n2|\n7|\n"), true},
  };
  ASSERT_EQ(mkdir("ds.dat.tmp", 0755), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile("ds.log", c.log);
    TransactionLog::recover("ds.log");
    EXPECT_EQ(readFile("ds.log"), c.log);
    EXPECT_FALSE(exists("ds.dat"));
    EXPECT_EQ(Transaction::logRefused(), c.refused);
    Transaction::logFolded();
  }
}

}  // namespace
