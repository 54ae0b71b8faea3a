// The value table, the monitor target serving it, the qel_monitor reader
// and the job scheduler.
#include <sys/wait.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "QEL_Monitor/QelMonitor.hh"
#include "qel_util/corba_helper.h"
#include "qel_util/exception.h"
#include "qel_util/job_scheduler.h"
#include "qel_util/monitor_target.h"
#include "qel_util/value_table.h"
#include "test/support/child_process.h"
#include "test/support/corba_services.h"
#include "test/support/files.h"
#include "test/support/wait_for.h"

namespace {

using QEL_Corba::ValueTable;

std::string sizeText(const std::string& name) { return "size of " + name; }

TEST(ValueTableTest, PointerValuesFollowChangesFunctionsAreComputed) {
  ValueTable table;
  long counter = 5;
  table.addValue("counter", &counter);
  table.addValue("computed", &sizeText);
  std::string text;
  ASSERT_TRUE(table.getValue("counter", text));
  EXPECT_EQ("5", text);
  __atomic_store_n(&counter, -42, __ATOMIC_RELAXED);
  ASSERT_TRUE(table.getValue("counter", text));
  EXPECT_EQ("-42", text);
  ASSERT_TRUE(table.getValue("computed", text));
  EXPECT_EQ("size of computed", text);

  // Sorted by name; a replaced name changes kind; removal is final.
  std::vector<std::pair<std::string, std::string>> expected = {{"computed", "size of computed"},
                                                               {"counter", "-42"}};
  EXPECT_EQ(expected, table.getAll());
  table.addValue("computed", &counter);
  ASSERT_TRUE(table.getValue("computed", text));
  EXPECT_EQ("-42", text);
  table.removeValue("counter");
  table.removeValue("never added");
  EXPECT_FALSE(table.getValue("counter", text));
  EXPECT_EQ(1u, table.getAll().size());
}

TEST(ValueTableTest, ReadersRunWhileOwnersUpdate) {
  ValueTable table;
  long counter = 0;
  table.addValue("counter", &counter);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    std::string text;
    long last = 0;
    while (!done.load()) {
      ASSERT_TRUE(table.getValue("counter", text));
      long now = std::stol(text);
      EXPECT_GE(now, last);
      last = now;
    }
  });
  for (int i = 0; i < 100000; ++i) __atomic_add_fetch(&counter, 1, __ATOMIC_RELAXED);
  done = true;
  reader.join();
  std::string text;
  table.getValue("counter", text);
  EXPECT_EQ("100000", text);
}

class MonitorTargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(services_.start()) << services_.error();
    orb_ = qel_test::initTestOrb(services_.orbArgs());
  }
  void TearDown() override {
    QEL_Corba::MonitorTarget_impl::destroy();
    qel_test::shutdownTestOrb();
  }

  // Runs tools/qel_monitor with `args`; returns its exit status.
  int runMonitor(const std::vector<std::string>& args, std::string* output) {
    std::string outPath = services_.dir() + "/qel_monitor.out";
    std::remove(outPath.c_str());
    std::vector<std::string> argv = {QEL_BUILD_DIR "/tools/qel_monitor/qel_monitor"};
    for (const std::string& a : services_.orbArgs()) argv.push_back(a);
    argv.insert(argv.end(), args.begin(), args.end());
    qel_test::ChildProcess tool;
    EXPECT_TRUE(tool.start(argv, outPath));
    int status = -1;
    EXPECT_TRUE(tool.wait(30000, &status));
    *output = qel_test::readFile(outPath);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  qel_test::CorbaServices services_;
  CORBA::ORB_var orb_;
};

TEST_F(MonitorTargetTest, ServesTheValueTableUnderTheAppName) {
  long counter = 7;
  ValueTable::instance()->addValue("test.Counter", &counter);
  ValueTable::instance()->addValue("test.Computed", &sizeText);
  QEL_Corba::MonitorTarget_impl::init("monitored-app");

  QEL_Monitor::MonitorTarget_var target =
      lookup_object<QEL_Monitor::MonitorTarget>("monitored-app");
  ASSERT_FALSE(CORBA::is_nil(target));
  CORBA::String_var value;
  ASSERT_TRUE(target->getValue("test.Counter", value.out()));
  EXPECT_STREQ("7", value.in());
  __atomic_store_n(&counter, 8, __ATOMIC_RELAXED);
  ASSERT_TRUE(target->getValue("test.Counter", value.out()));
  EXPECT_STREQ("8", value.in());
  EXPECT_FALSE(target->getValue("test.Missing", value.out()));

  std::string output;
  EXPECT_EQ(0, runMonitor({"monitored-app", "test.Counter"}, &output));
  EXPECT_EQ("8\n", output);
  EXPECT_EQ(0, runMonitor({"monitored-app"}, &output));
  EXPECT_EQ("test.Computed=size of test.Computed\ntest.Counter=8\n", output);
  EXPECT_EQ(3, runMonitor({"monitored-app", "test.Missing"}, &output));
  EXPECT_EQ("qel_monitor: 'monitored-app' has no value 'test.Missing'\n", output);
  EXPECT_EQ(1, runMonitor({"other-app"}, &output));
  EXPECT_EQ("qel_monitor: \"other-app\" is not bound in the naming service\n", output);

  ValueTable::instance()->removeValue("test.Counter");
  ValueTable::instance()->removeValue("test.Computed");
}

TEST_F(MonitorTargetTest, InitFailsWithoutNamingServiceDestroyIsSafe) {
  QEL_Corba::MonitorTarget_impl::destroy();  // never started: nothing happens
  services_.stopNaming();
  EXPECT_THROW(QEL_Corba::MonitorTarget_impl::init("app"), qel_util::InitException);
  // After a failed init, a later init may succeed.
  ASSERT_TRUE(services_.restartNaming());
  EXPECT_NO_THROW(QEL_Corba::MonitorTarget_impl::init("app"));
  // Destroy after the ORB is gone does not throw either.
  qel_test::shutdownTestOrb();
  QEL_Corba::MonitorTarget_impl::destroy();
}

class CountingJob : public QEL_Corba::Job {
 public:
  CountingJob(std::atomic<int>* runs, std::atomic<bool>* destroyed)
      : runs_(runs), destroyed_(destroyed) {}
  ~CountingJob() override { *destroyed_ = true; }
  void execute() override {
    if (runs_->fetch_add(1) == 0) throw qel_util::Bug(__FILE__, __LINE__, "first run fails");
  }

 private:
  std::atomic<int>* runs_;
  std::atomic<bool>* destroyed_;
};

TEST(JobSchedulerTest, RunsPeriodicallyAfterCreatorDroppedItsReference) {
  static std::atomic<int> runs{0};
  static std::atomic<bool> destroyed{false};
  std::atomic<int> neverRuns{0};
  std::atomic<bool> neverDestroyed{false};
  QEL_Corba::JobScheduler* scheduler = QEL_Corba::JobScheduler::instance();
  {
    qel_util::AutoRefCount<QEL_Corba::Job> job(new CountingJob(&runs, &destroyed));
    scheduler->add(1, 0, job.get());
    qel_util::AutoRefCount<QEL_Corba::Job> never(new CountingJob(&neverRuns, &neverDestroyed));
    scheduler->add(0, 0, never.get());
  }
  EXPECT_FALSE(destroyed);
  EXPECT_TRUE(neverDestroyed);  // a period of 0 is never kept
  // First run at once (it throws, which must not stop the scheduler), the
  // second a period later.
  EXPECT_TRUE(qel_test::waitFor([] { return runs.load() >= 2; }));
  EXPECT_EQ(0, neverRuns.load());
  scheduler->shutdown();
  EXPECT_TRUE(destroyed);  // its thread has ended and let the job go: it can't run again
  // Stopped for good: a job added now is let go at once and never runs.
  std::atomic<int> lateRuns{0};
  std::atomic<bool> lateDestroyed{false};
  {
    qel_util::AutoRefCount<QEL_Corba::Job> late(new CountingJob(&lateRuns, &lateDestroyed));
    scheduler->add(1, 0, late.get());
  }
  EXPECT_TRUE(lateDestroyed);
  EXPECT_EQ(0, lateRuns.load());
}

}  // namespace
