#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "Config.h"
#include "DataMap.h"
#include "ExpirationJob.h"
#include "FinalSaves.h"
#include "StoreLock.h"
#include "Transaction.h"
#include "TransactionLog.h"
#include "TruncateLogJob.h"
#include "holmd_test_util.h"
#include "qel_util/exception.h"
#include "qel_util/file.h"
#include "qel_util/value_table.h"
#include "test/support/log_capture.h"

namespace {

using holmd_test::fakeNow;
using holmd_test::fs;
using holmd_test::kStartTime;
using Info = qel_util::Severity;

class JobsTest : public holmd_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    DataMap::init();
  }
  static void commitOne(const std::string& key) {
    Transaction t;
    t.add(Transaction::CommandRef(new holmd::UpdateCommand(key, "v", 0)));
    ASSERT_TRUE(t.commit(true, "ds.log"));
  }
  static std::string tableValue(const std::string& name) {
    std::string text;
    return QEL_Corba::ValueTable::instance()->getValue(name, text) ? text : "<none>";
  }
};

TEST_F(JobsTest, FoldSavesAndRemovesTheLog) {
  qel_util::AutoRefCount<holmd::TruncateLogJob> job(new holmd::TruncateLogJob());
  qel_test::LogCapture log;
  job->execute();
  EXPECT_TRUE(log.contains(Info::kInfo, "no outstanding log file to commit"));
  EXPECT_FALSE(exists("ds.dat")) << "nothing is written without a log";

  commitOne("a");
  fakeNow += 5;
  log.clear();
  job->execute();
  EXPECT_TRUE(log.contains(Info::kInfo, "committing outstanding log file ds.log"));
  EXPECT_EQ(readFile("ds.dat"), fs("a|v|0\n"));
  EXPECT_FALSE(exists("ds.log"));
  EXPECT_EQ(tableValue("TruncateLogJob.TimeLastRun"), std::to_string(kStartTime + 5));

  // The fold on request stamps nothing.
  commitOne("b");
  fakeNow += 5;
  {
    holmd::StoreLockGuard lock(holmd::storeLock());
    holmd::TruncateLogJob::commitOutstandingLog();
  }
  EXPECT_EQ(readFile("ds.dat"), fs("a|v|0\nb|v|0\n"));
  EXPECT_EQ(tableValue("TruncateLogJob.TimeLastRun"), std::to_string(kStartTime + 5));
}

TEST_F(JobsTest, FailedSaveKeepsTheLogForTheNextFold) {
  holmd::TruncateLogJob* job = new holmd::TruncateLogJob();
  commitOne("a");
  ASSERT_EQ(mkdir("ds.dat.tmp", 0755), 0);
  EXPECT_EQ(job->fold(), holmd::FoldResult::kNotSaved) << "a fold whose save failed reports it";
  EXPECT_TRUE(exists("ds.log"));
  ASSERT_EQ(rmdir("ds.dat.tmp"), 0);
  EXPECT_EQ(job->fold(), holmd::FoldResult::kFolded);
  EXPECT_FALSE(exists("ds.log"));
  EXPECT_EQ(readFile("ds.dat"), fs("a|v|0\n"));
  EXPECT_EQ(job->fold(), holmd::FoldResult::kFolded) << "no log: nothing to fold";
  job->remove_ref();
}

TEST_F(JobsTest, LogThatCantBeRemovedIsFoldedAgain) {
  qel_util::AutoRefCount<holmd::TruncateLogJob> job(new holmd::TruncateLogJob());
  DataMap::instance()->set("a", "v", 0);
  ASSERT_EQ(mkdir("ds.log", 0755), 0);  // exists, but unlink refuses it
  qel_test::LogCapture log;
  EXPECT_EQ(job->fold(), holmd::FoldResult::kLogStays);
  EXPECT_TRUE(log.contains(Info::kError, "cannot remove log file ds.log"));
  EXPECT_EQ(readFile("ds.dat"), fs("a|v|0\n"));
  ASSERT_EQ(rmdir("ds.log"), 0);
}

TEST_F(JobsTest, FoldClearsARefusedLog) {
  holmd::TruncateLogJob* job = new holmd::TruncateLogJob();
  commitOne("a");
  Transaction::refuseLoggedCommits();
  job->execute();
  EXPECT_FALSE(Transaction::logRefused());
  commitOne("b");
  job->remove_ref();
}

// A damaged log that start-up could neither fold nor move aside holds the
// transactions after the damage: the fold that saves the table keeps it
// aside as start-up would, never removes it, and commits are taken again.
TEST_F(JobsTest, FoldKeepsADamagedLogAside) {
  qel_util::AutoRefCount<holmd::TruncateLogJob> job(new holmd::TruncateLogJob());
  struct Case {
    const char* name;
    std::function<void()> fold;
    std::string keptAs;
  };
  const Case cases[] = {
      {"scheduled fold", [&] { job->execute(); }, "ds.log.damaged.1700000000"},
      {"fold on request",
       [] {
         holmd::StoreLockGuard lock(holmd::storeLock());
         holmd::TruncateLogJob::commitOutstandingLog();
       },
       "ds.log.damaged.1700000000.1"},
  };
  const std::string damaged = fs("1|\n4|a|x|0|\n2|\n7|\n1|\n4|b|y|0|\n2|\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove("ds.dat");
    DataMap::instance()->load();
    writeFile("ds.log", damaged);
    ASSERT_EQ(mkdir("ds.dat.tmp", 0755), 0);
    TransactionLog::recover("ds.log");
    ASSERT_EQ(rmdir("ds.dat.tmp"), 0);
    ASSERT_TRUE(Transaction::logRefused());
    qel_test::LogCapture log;
    c.fold();
    EXPECT_FALSE(exists("ds.log"));
    EXPECT_EQ(readFile(c.keptAs), damaged);
    EXPECT_TRUE(log.contains(Info::kWarning, "damaged log file ds.log kept as " + c.keptAs));
    EXPECT_EQ(readFile("ds.dat"), fs("a|x|0\n"));
    EXPECT_FALSE(Transaction::logRefused());
    commitOne("c");
    EXPECT_EQ(readFile("ds.log"), fs("1|\n4|c|v|0|\n2|\n"));
    std::remove("ds.log");
  }
}

TEST_F(JobsTest, ExpirationRunsRemoveTheLimitPerRun) {
  setExpirCheckLimitForTest(2);
  qel_util::AutoRefCount<holmd::ExpirationJob> job(new holmd::ExpirationJob());
  EXPECT_EQ(tableValue("ExpirationJob.TimeLastRun"), std::to_string(kStartTime));
  for (const char* key : {"c", "a", "b"}) {
    DataMap::instance()->set(key, "v", static_cast<int32_t>(kStartTime + 1));
  }
  fakeNow += 10;
  qel_test::LogCapture log;
  job->execute();
  EXPECT_EQ(log.text(), (std::vector<std::string>{
                            "info: checking for expired entries",
                            "info: removing a from data store because it is expired",
                            "info: removing b from data store because it is expired"}));
  EXPECT_EQ(tableValue("ExpirationJob.TimeLastRun"), std::to_string(kStartTime + 10));
  job->execute();
  EXPECT_EQ(DataMap::instance()->size(), 0u);
}

TEST_F(JobsTest, JobsDoNothingOnceTheTableIsGone) {
  qel_util::AutoRefCount<holmd::ExpirationJob> expiration(new holmd::ExpirationJob());
  qel_util::AutoRefCount<holmd::TruncateLogJob> fold(new holmd::TruncateLogJob());
  commitOne("a");
  DataMap::uninit();
  std::remove("ds.dat");
  qel_test::LogCapture log;
  expiration->execute();
  fold->execute();
  EXPECT_TRUE(log.text().empty());
  EXPECT_TRUE(exists("ds.log"));
}

// Runs `body` in a child process that can't search its folder, the test's:
// the folder has mode 0 meanwhile, and the child gives up root's rights
// (for which modes don't count). Returns what `body` returned, followed by
// how the child ended when that was not with status 0.
std::string inUnsearchableFolder(const std::function<std::string()>& body) {
  // Through a descriptor: once its mode is 0, an owner other than root can't
  // even name the folder as ".".
  const int folder = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int out[2];
  if (folder < 0) return "<folder not opened>";
  if (pipe(out) != 0 || fchmod(folder, 0) != 0) {
    close(folder);
    return "<folder not made unsearchable>";
  }
  const pid_t child = fork();
  if (child == 0) {
    close(out[0]);
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(10);
    const std::string result = body();
    _exit(qel_util::writeFully(out[1], result.data(), result.size()) ? 0 : 11);
  }
  close(out[1]);
  std::string result;
  char buffer[4096];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof buffer)) != 0) {
    if (n > 0) result.append(buffer, static_cast<size_t>(n));
    if (n < 0 && errno != EINTR) break;
  }
  close(out[0]);
  int status = -1;
  if (child < 0 || waitpid(child, &status, 0) != child) status = -1;
  fchmod(folder, 0700);
  close(folder);
  if (status != 0) result += "<child ended with status " + std::to_string(status) + ">";
  return result;
}

std::string joined(const qel_test::LogCapture& log) {
  std::string text;
  for (const std::string& line : log.text()) text += line + "\n";
  return text;
}

// A log name that can't be looked at (a folder on the way that holmd may no
// longer search) may hide a log with the only copy of commits: only "no
// such file" means no log. The fold fails instead of finding nothing to
// fold, start-up stops instead of serving without the log, a commit fails,
// and the final line keeps the log in the operator's hands.
TEST_F(JobsTest, LogNameThatCantBeLookedAtIsNeverTakenForNoLog) {
  qel_util::AutoRefCount<holmd::TruncateLogJob> job(new holmd::TruncateLogJob());
  commitOne("a");  // in the log, which stays open
  const auto finalLine = [](holmd::FoldResult fold) {
    qel_test::LogCapture log;
    holmd::FinalSaves saves;
    saves.fold = fold;
    saves.tableSaved = false;
    saves.dataName = "ds.dat";
    saves.logName = "ds.log";
    holmd::reportFinalSaves(saves);
    return joined(log);
  };
  struct Case {
    const char* name;
    std::function<std::string()> run;
    std::string expected;
  };
  const Case cases[] = {
      {"fold",
       [&] {
         qel_test::LogCapture log;
         const bool unseen = job->fold() == holmd::FoldResult::kLogUnseen;
         return (unseen ? "log unseen\n" : "another result\n") + joined(log);
       },
       "log unseen\nerror: couldn't look for log file ds.log: Permission denied\n"},
      {"start-up",
       [] {
         try {
           TransactionLog::recover("ds.log");
           return std::string("recovered");
         } catch (const qel_util::InitException& e) {
           return std::string(e.what());
         }
       },
       "couldn't look for transaction log file ds.log: Permission denied"},
      {"commit",
       [] {
         qel_test::LogCapture log;
         Transaction t;
         t.add(Transaction::CommandRef(new holmd::UpdateCommand("b", "v", 0)));
         const bool committed = t.commit(true, "ds.log");
         return (committed ? "committed\n" : "failed\n") + joined(log);
       },
       "failed\nerror: couldn't open transaction log file: ds.log: Permission denied\n"},
      {"final line after that fold", [&] { return finalLine(holmd::FoldResult::kLogUnseen); },
       "critical: final save failed: the transaction log ds.log may keep commits that the data "
       "file ds.dat misses, but couldn't be looked at: Permission denied; ds.dat couldn't be "
       "looked at: Permission denied\n"},
      {"final line after a fold", [&] { return finalLine(holmd::FoldResult::kFolded); },
       "critical: final save failed: the data file ds.dat already holds every commit; ds.dat "
       "couldn't be looked at: Permission denied; ds.log couldn't be looked at: Permission "
       "denied\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(inUnsearchableFolder(c.run), c.expected);
  }
  EXPECT_EQ(readFile("ds.log"), fs("1|\n4|a|v|0|\n2|\n"));
  EXPECT_EQ(job->fold(), holmd::FoldResult::kFolded) << "the log folds once it can be seen";
  EXPECT_EQ(readFile("ds.dat"), fs("a|v|0\n"));
  EXPECT_FALSE(exists("ds.log"));
}

}  // namespace
