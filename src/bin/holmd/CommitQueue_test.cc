// Group commit: commits that arrive while a group is made durable wait in
// line and go to the log together, in arrival order, with one sync; nothing
// reaches the table (or an acknowledgement) before its sync; a failed write
// or sync fails the whole group; jobs and saves never run inside a commit.
#include "CommitQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "DataMap.h"
#include "ExpirationJob.h"
#include "StoreLock.h"
#include "Transaction.h"
#include "TransactionCommand.h"
#include "TruncateLogJob.h"
#include "holmd_test_util.h"
#include "test/support/log_capture.h"
#include "test/support/wait_for.h"

namespace {

using holmd::CommitResult;
using holmd_test::fs;
using CommandRef = Transaction::CommandRef;

// One session: its transaction, committed on a thread of its own.
struct Client {
  Transaction transaction;
  std::thread thread;
  std::atomic<bool> answered{false};
  CommitResult result = CommitResult::kLogFailed;

  void set(const std::string& key, const std::string& value) {
    transaction.add(CommandRef(new holmd::UpdateCommand(key, value, 0)));
  }
  void remove(const std::string& key) {
    transaction.add(CommandRef(new holmd::DeleteCommand(key)));
  }
  void commitAsync() {
    thread = std::thread([this] {
      result = holmd::commitTransaction(transaction, "ds.log");
      answered = true;
    });
  }
  CommitResult join() {
    thread.join();
    return result;
  }
};

class CommitQueueTest : public holmd_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    DataMap::init();
  }
  // What a get reads now: it takes the table mutex only.
  static std::string read(const std::string& key) {
    holmd::TableLockGuard lock;
    std::string value;
    return DataMap::instance()->get(key, value) ? value : "<absent>";
  }
};

TEST_F(CommitQueueTest, WaitingCommitsShareOneSyncInArrivalOrder) {
  holmd_test::LogIoGate io;
  io.close();
  Client first;
  first.set("a", "1");
  first.commitAsync();
  ASSERT_TRUE(io.waitForHeldSyncs(1));
  const std::string firstRecords = fs("1|\n4|a|1|0|\n2|\n");
  // Written, not yet synced: neither answered nor seen by a get.
  EXPECT_EQ(readFile("ds.log"), firstRecords);
  EXPECT_FALSE(first.answered);
  EXPECT_EQ(read("a"), "<absent>");

  // Three more arrive, one after the other, while the first waits.
  Client second, third, fourth;
  second.set("b", "2");
  third.set("k", "3");
  third.remove("b");
  fourth.set("k", "4");
  Client* later[] = {&second, &third, &fourth};
  for (size_t i = 0; i < 3; ++i) {
    later[i]->commitAsync();
    ASSERT_TRUE(holmd_test::LogIoGate::waitForCommitsInLine(i + 2));
  }
  EXPECT_EQ(io.syncs(), 1);
  EXPECT_FALSE(second.answered);

  io.open();
  EXPECT_EQ(first.join(), CommitResult::kApplied);
  for (Client* c : later) EXPECT_EQ(c->join(), CommitResult::kApplied);
  EXPECT_EQ(io.syncs(), 2) << "the three waiting commits share one sync";
  // Each transaction whole, in arrival order, in the log and in the table.
  EXPECT_EQ(readFile("ds.log"), firstRecords + fs("1|\n4|b|2|0|\n2|\n"
                                                  "1|\n4|k|3|0|\n5|b|\n2|\n"
                                                  "1|\n4|k|4|0|\n2|\n"));
  EXPECT_EQ(contents(), (std::map<std::string, std::string>{{"a", "1"}, {"k", "4"}}));
  for (Client* c : later) EXPECT_EQ(c->transaction.size(), 0);
}

TEST_F(CommitQueueTest, FailedWriteOrSyncFailsTheWholeGroup) {
  const char* const kinds[] = {"write", "sync"};
  for (const std::string kind : kinds) {
    SCOPED_TRACE(kind);
    std::remove("ds.log");
    DataMap::instance()->load();
    holmd_test::LogIoGate io;
    io.close();
    Client first;
    first.set("a", "1");
    first.commitAsync();
    ASSERT_TRUE(io.waitForHeldSyncs(1));
    Client group[3];
    for (size_t i = 0; i < 3; ++i) {
      group[i].set("g" + std::to_string(i), "x");
      group[i].commitAsync();
      ASSERT_TRUE(holmd_test::LogIoGate::waitForCommitsInLine(i + 2));
    }
    if (kind == "write") {
      io.failWrite(2);
    } else {
      io.failSync(2);
    }
    qel_test::LogCapture log;
    io.open();
    EXPECT_EQ(first.join(), CommitResult::kApplied);
    for (Client& c : group) {
      EXPECT_EQ(c.join(), CommitResult::kLogFailed);
      EXPECT_EQ(c.transaction.size(), 0);
    }
    // Cut back to where the group began; none of it applied.
    const std::string firstRecords = fs("1|\n4|a|1|0|\n2|\n");
    EXPECT_EQ(readFile("ds.log"), firstRecords);
    EXPECT_EQ(contents(), (std::map<std::string, std::string>{{"a", "1"}}));
    EXPECT_TRUE(log.mentions("couldn't write transaction log file ds.log"));
    EXPECT_FALSE(Transaction::logRefused());
    // The next commit goes on where the log was whole.
    Client next;
    next.set("n", "5");
    next.commitAsync();
    EXPECT_EQ(next.join(), CommitResult::kApplied);
    EXPECT_EQ(readFile("ds.log"), firstRecords + fs("1|\n4|n|5|0|\n2|\n"));
  }
}

// A job run or a save that comes while a commit waits for its sync runs
// only once that commit is applied; gets are served meanwhile.
TEST_F(CommitQueueTest, JobsAndSavesWaitForACommitInFlight) {
  qel_util::AutoRefCount<holmd::TruncateLogJob> fold(new holmd::TruncateLogJob());
  qel_util::AutoRefCount<holmd::ExpirationJob> expiration(new holmd::ExpirationJob());
  struct Case {
    const char* name;
    std::function<void()> run;
    bool savesTheTable;
  };
  const Case cases[] = {
      {"log fold", [&] { fold->execute(); }, true},
      {"expiration run", [&] { expiration->execute(); }, false},
      {"save",
       [] {
         holmd::StoreLockGuard lock(holmd::storeLock());
         DataMap::instance()->save();
       },
       true},
  };
  std::string previous = "<absent>";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    holmd_test::LogIoGate io;
    io.close();
    Client client;
    client.set("a", c.name);
    client.commitAsync();
    ASSERT_TRUE(io.waitForHeldSyncs(1));
    std::atomic<bool> ran{false};
    std::atomic<pid_t> jobThread{0};
    std::thread job([&] {
      jobThread = holmd_test::threadId();
      c.run();
      ran = true;
    });
    EXPECT_TRUE(qel_test::waitFor([&] { return jobThread != 0; }, 20000, 1));
    EXPECT_TRUE(holmd_test::waitUntilThreadWaits(jobThread)) << "it never waited";
    EXPECT_FALSE(ran) << "ran while a commit waited for its sync";
    EXPECT_EQ(read("a"), previous);
    io.open();
    EXPECT_EQ(client.join(), CommitResult::kApplied);
    job.join();
    if (c.savesTheTable) {
      EXPECT_EQ(readFile("ds.dat"), fs("a|" + std::string(c.name) + "|0\n"));
    }
    previous = c.name;
  }
}

TEST_F(CommitQueueTest, NoTableAfterShutdownLeavesTheTransaction) {
  DataMap::uninit();
  Client client;
  client.set("a", "1");
  client.commitAsync();
  EXPECT_EQ(client.join(), CommitResult::kNoTable);
  EXPECT_EQ(client.transaction.size(), 1);
  EXPECT_FALSE(exists("ds.log"));
  client.transaction.abort();
}

}  // namespace
