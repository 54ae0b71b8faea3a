#include "Transaction.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>

#include "DataMap.h"
#include "TransactionCommand.h"
#include "holmd_test_util.h"
#include "qel_util/file.h"
#include "test/support/file_size_limit.h"
#include "test/support/log_capture.h"
#include "test/support/wait_for.h"

namespace {

using holmd_test::fs;
using holmd_test::kStartTime;
using CommandRef = Transaction::CommandRef;

std::string recordOf(const holmd::TransactionCommand& cmd) {
  std::string record;
  cmd.appendRecord(record);
  return record;
}

TEST(TransactionCommandTest, RecordsHaveTheirExactBytes) {
  struct Case {
    CommandRef cmd;
    std::string bytes;
  };
  const Case cases[] = {
      {CommandRef(new holmd::StartTransactionCommand()), std::string("\x31\x1c\x0a")},
      {CommandRef(new holmd::CommitTransactionCommand()), std::string("\x32\x1c\x0a")},
      {CommandRef(new holmd::UpdateCommand("a", "x", 0)), fs("4|a|x|0|\n")},
      {CommandRef(new holmd::UpdateCommand("", "", 0)), std::string("4\x1c\x1c\x1c" "0\x1c\n")},
      {CommandRef(new holmd::UpdateCommand("k", "v", -5)), fs("4|k|v|-5|\n")},
      {CommandRef(new holmd::UpdateCommand("k", "v", 2147483647)), fs("4|k|v|2147483647|\n")},
      {CommandRef(new holmd::UpdateCommand("l\nf", "v\n", 1)), fs("4|l\nf|v\n|1|\n")},
      {CommandRef(new holmd::DeleteCommand("b")), fs("5|b|\n")},
  };
  for (const Case& c : cases) EXPECT_EQ(recordOf(*c.cmd), c.bytes);
}

class TransactionTest : public holmd_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    DataMap::init();
  }
  static std::string read(const std::string& key) {
    std::string value;
    return DataMap::instance()->get(key, value) ? value : "<absent>";
  }
  static void queueUpdateAndDelete(Transaction& t) {
    t.add(CommandRef(new holmd::UpdateCommand("a", "x", 0)));
    t.add(CommandRef(new holmd::DeleteCommand("b")));
  }
};

TEST_F(TransactionTest, CommitLogsThenAppliesInOrder) {
  DataMap::instance()->set("b", "old", 0);
  Transaction t;
  EXPECT_EQ(t.size(), 0);
  queueUpdateAndDelete(t);
  EXPECT_EQ(t.size(), 2);
  EXPECT_TRUE(t.commit(true, "ds.log"));
  EXPECT_EQ(t.size(), 0);
  EXPECT_EQ(readFile("ds.log"), fs("1|\n4|a|x|0|\n5|b|\n2|\n"));
  EXPECT_EQ(read("a"), "x");
  EXPECT_EQ(read("b"), "<absent>");
  EXPECT_TRUE(t.commit(true, "ds.log"));  // an empty transaction still logs
  EXPECT_EQ(readFile("ds.log"), fs("1|\n4|a|x|0|\n5|b|\n2|\n1|\n2|\n"));
}

TEST_F(TransactionTest, CommitWithoutLoggingTouchesNoFile) {
  Transaction t;
  queueUpdateAndDelete(t);
  EXPECT_TRUE(t.commit(false, "ds.log"));
  EXPECT_FALSE(exists("ds.log"));
  EXPECT_EQ(read("a"), "x");
}

TEST_F(TransactionTest, AbortAndDestructionDropChanges) {
  qel_test::LogCapture log;
  {
    Transaction t;
    queueUpdateAndDelete(t);
    t.abort();
    EXPECT_EQ(t.size(), 0);
  }
  EXPECT_TRUE(log.text().empty());
  {
    Transaction t;
    queueUpdateAndDelete(t);
  }
  EXPECT_EQ(log.text(), std::vector<std::string>{
                            "warning: transaction destroyed w/ outstanding commands"});
  EXPECT_EQ(read("a"), "<absent>");
  EXPECT_FALSE(exists("ds.log"));
}

// A commit is applied only once it is durably in the log. Only a regular
// file is a log: a FIFO is refused at once (never waited on, which would
// hold every later commit, save and the shutdown), and a link is not
// followed into the file it names.
TEST_F(TransactionTest, UnopenableLogAppliesNothing) {
  struct Case {
    const char* what;
    std::function<int()> make;
  };
  const Case cases[] = {
      {"folder", [] { return mkdir("ds.log", 0755); }},
      {"symbolic link", [] { return symlink("other", "ds.log"); }},
      {"FIFO", [] { return mkfifo("ds.log", 0644); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile("other", "untouched");
    ASSERT_EQ(c.make(), 0);
    qel_test::LogCapture log;
    Transaction t;
    queueUpdateAndDelete(t);
    std::atomic<bool> done{false};
    bool committed = true;
    std::thread committer([&] {
      committed = t.commit(true, "ds.log");
      done = true;
    });
    const bool answered = qel_test::waitFor([&] { return done.load(); });
    if (!answered) {
      // Let a commit stuck on the FIFO go on, so the test can end.
      int reader = open("ds.log", O_RDONLY | O_NONBLOCK);
      committer.join();
      if (reader >= 0) close(reader);
    } else {
      committer.join();
    }
    EXPECT_TRUE(answered) << "the commit waits on the log";
    EXPECT_FALSE(committed);
    EXPECT_EQ(log.text(), std::vector<std::string>{
                              "error: couldn't open transaction log file: ds.log: ds.log is a " +
                              std::string(c.what)});
    EXPECT_EQ(t.size(), 0);
    EXPECT_EQ(read("a"), "<absent>");
    EXPECT_EQ(readFile("other"), "untouched");
    ASSERT_EQ(std::string(c.what) == "folder" ? rmdir("ds.log") : unlink("ds.log"), 0);
  }
}

// A write that fails half-way (here: the file size limit) cuts the log back
// to where the transaction began and applies nothing.
TEST_F(TransactionTest, FailedWriteCutsTheLogBack) {
  Transaction first;
  first.add(CommandRef(new holmd::UpdateCommand("k", "v", 0)));
  ASSERT_TRUE(first.commit(true, "ds.log"));
  const std::string before = readFile("ds.log");

  qel_test::LogCapture log;
  Transaction t;
  t.add(CommandRef(new holmd::UpdateCommand("a", std::string(100, 'x'), 0)));
  bool committed;
  {
    qel_test::FileSizeLimit limit(before.size() + 10);
    ASSERT_TRUE(limit.ok());
    committed = t.commit(true, "ds.log");
  }

  EXPECT_FALSE(committed);
  EXPECT_TRUE(log.mentions("couldn't write transaction log file ds.log"));
  EXPECT_EQ(readFile("ds.log"), before);
  EXPECT_EQ(read("a"), "<absent>");
  EXPECT_EQ(t.size(), 0);
  EXPECT_FALSE(Transaction::logRefused());
  // The next commit goes on where the log was whole.
  t.add(CommandRef(new holmd::DeleteCommand("k")));
  EXPECT_TRUE(t.commit(true, "ds.log"));
  EXPECT_EQ(readFile("ds.log"), before + fs("1|\n5|k|\n2|\n"));
}

// The log stays open between commits. When the file at its name is no longer
// the one held open (someone renamed another file over it, or removed it),
// the next commit goes to the file at the name, not to the one held.
TEST_F(TransactionTest, CommitFollowsALogReplacedFromOutside) {
  struct Case {
    const char* name;
    std::string left;  // what is at the log's name before the next commit
    bool renameOver;
  };
  const Case cases[] = {
      {"another file renamed over it", fs("1|\n4|o|other|0|\n2|\n"), true},
      {"removed", "", false},
  };
  Transaction t;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t.add(CommandRef(new holmd::UpdateCommand("k", "1", 0)));
    ASSERT_TRUE(t.commit(true, "ds.log"));
    if (c.renameOver) {
      writeFile("replacement", c.left);
      ASSERT_EQ(std::rename("replacement", "ds.log"), 0);
    } else {
      ASSERT_EQ(std::remove("ds.log"), 0);
    }
    t.add(CommandRef(new holmd::UpdateCommand("k", "2", 0)));
    ASSERT_TRUE(t.commit(true, "ds.log"));
    EXPECT_EQ(readFile("ds.log"), c.left + fs("1|\n4|k|2|0|\n2|\n"));
  }
}

// The log held open is moved aside and a link to it put at its name: the
// link leads to the very file held open, yet the commit must not take it
// for the log, and the moved file stays as it was.
TEST_F(TransactionTest, CommitNeverFollowsALinkToTheHeldLog) {
  Transaction t;
  t.add(CommandRef(new holmd::UpdateCommand("k", "1", 0)));
  ASSERT_TRUE(t.commit(true, "ds.log"));
  ASSERT_EQ(std::rename("ds.log", "moved"), 0);
  ASSERT_EQ(symlink("moved", "ds.log"), 0);
  t.add(CommandRef(new holmd::UpdateCommand("k", "2", 0)));
  EXPECT_FALSE(t.commit(true, "ds.log"));
  EXPECT_EQ(readFile("moved"), fs("1|\n4|k|1|0|\n2|\n"));
  EXPECT_EQ(read("k"), "1");
}

TEST_F(TransactionTest, RefusedLogBlocksCommitsUntilFolded) {
  Transaction::refuseLoggedCommits();
  Transaction t;
  queueUpdateAndDelete(t);
  EXPECT_FALSE(t.commit(true, "ds.log"));
  EXPECT_EQ(read("a"), "<absent>");
  Transaction::logFolded();
  queueUpdateAndDelete(t);
  EXPECT_TRUE(t.commit(true, "ds.log"));
  EXPECT_EQ(read("a"), "x");
}

}  // namespace
