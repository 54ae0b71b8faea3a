// The data store manager against a real holmd on loopback.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qel_client/DataStoreManager.h"
#include "qel_client/client_test_environment.h"
#include "qel_util/exception.h"
#include "test/support/child_process.h"
#include "test/support/files.h"
#include "test/support/ports.h"
#include "test/support/log_capture.h"
#include "test/support/wait_for.h"

namespace QEL_Client {
namespace {

using qel_util::Severity;
using Keys = std::set<std::string>;
using Values = std::map<std::string, std::string>;

const char kDropped[] = "warning: transaction destroyed w/ outstanding commands";

// holmd in a folder of its own, bound as "DataStore", and a manager on it.
// holmd accepts GIOP messages of at most 64 KiB: it drops the connection
// that carries a larger request, so the client meets COMM_FAILURE while
// holmd and its sessions go on. That is how these tests make the manager
// reconnect.
class DataStoreManagerHolmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = qel_test::makeTempDir("manager_holmd");
    ASSERT_FALSE(dir_.empty());
    qel_test::writeFile(dir_ + "/holmd.conf.py", "import _config\n");
    ASSERT_NO_FATAL_FAILURE(startHolmd("giop:tcp:127.0.0.1:"));
    DataStoreManager::init("DataStore");
    manager_ = DataStoreManager::instance();
    log_.clear();
  }

  void TearDown() override {
    DataStoreManager::uninit();
    // A holmd a test stalled with SIGSTOP takes its SIGTERM again.
    if (holmd_.running()) holmd_.signal(SIGCONT);
    holmd_.stop();
    EXPECT_TRUE(qel_test::removeTree(dir_));
  }

  // Starts holmd taking calls at `endPoint`, and waits until it runs.
  void startHolmd(const std::string& endPoint) {
    qel_test::writeFile(dir_ + "/holmd.log", "");
    std::vector<std::string> argv = {QEL_HOLMD_PATH};
    for (const std::string& arg : qel_test::namingOrbArgs()) argv.push_back(arg);
    argv.insert(argv.end(),
                {"-ORBendPoint", endPoint, "-ORBgiopMaxMsgSize", "65536", "holmd.conf.py"});
    ASSERT_TRUE(holmd_.start(argv, dir_ + "/holmd.out",
                             {"QEL_FOREGROUND=1", "QEL_LOG_FILE=" + dir_ + "/holmd.log"}, dir_));
    ASSERT_TRUE(qel_test::waitFor([&] { return holmdLogHas("info: running"); }, 30000))
        << holmdLog() << qel_test::readFile(dir_ + "/holmd.out");
  }

  std::string holmdLog() const { return qel_test::readFile(dir_ + "/holmd.log"); }
  bool holmdLogHas(const std::string& text) const {
    return holmdLog().find(text) != std::string::npos;
  }
  // Reads `keys` through the manager: the values found and the keys missing.
  std::pair<Values, Keys> read(const Keys& keys) {
    Values values;
    Keys missing;
    EXPECT_TRUE(manager_->get(keys, values, missing));
    return {values, missing};
  }

  std::string dir_;
  qel_test::ChildProcess holmd_;
  qel_test::LogCapture log_;
  DataStoreManager* manager_ = nullptr;
};

TEST_F(DataStoreManagerHolmdTest, RefusedInputKeepsTheSessionAndWhatItQueued) {
  ASSERT_TRUE(manager_->set({{"a", "1", 0}}));
  EXPECT_FALSE(manager_->set({{"b\x1c", "2", 0}}));
  EXPECT_TRUE(
      log_.contains(Severity::kError, "DataStore refused the input of DataStoreManager::set()"));
  EXPECT_FALSE(manager_->remove({"c\x1c"}));
  EXPECT_TRUE(log_.contains(Severity::kError,
                            "DataStore refused the input of DataStoreManager::remove()"));
  EXPECT_FALSE(log_.mentions("Attempting to connect"));
  EXPECT_FALSE(log_.mentions("CORBA system exception"));

  EXPECT_TRUE(manager_->commit());
  EXPECT_EQ(read({"a", "b\x1c"}), std::make_pair(Values{{"a", "1"}}, Keys{"b\x1c"}));
}

TEST_F(DataStoreManagerHolmdTest, ReconnectionEndsTheOldSession) {
  ASSERT_TRUE(manager_->set({{"queued", "1", 0}}));
  EXPECT_FALSE(manager_->set({{"large", std::string(100000, 'x'), 0}}));
  EXPECT_TRUE(log_.contains(Severity::kError, "CORBA system exception in DataStoreManager::set()"));
  EXPECT_TRUE(log_.contains(Severity::kInfo, "DataStore connection established"));
  // holmd drops the old session, with the change it had queued, while it
  // runs, not only when it exits.
  EXPECT_TRUE(qel_test::waitFor([&] { return holmdLogHas(kDropped); }, 30000)) << holmdLog();
  EXPECT_TRUE(holmd_.running());

  // The lost transaction is reported once; the new session works.
  EXPECT_FALSE(manager_->commit());
  ASSERT_TRUE(manager_->set({{"next", "2", 0}}));
  EXPECT_TRUE(manager_->commit());
  EXPECT_EQ(read({"queued", "next"}), std::make_pair(Values{{"next", "2"}}, Keys{"queued"}));
}

// The store that held the session is gone, out of reach or silent when
// the session ends at uninit, and no call has used the store since: that is
// no error of the client, one warning says why, and the end does not wait
// for the ORB's call time-out (30 s in these tests).
TEST_F(DataStoreManagerHolmdTest, EndingASessionOfAStoreThatIsGoneOrSilentIsAWarning) {
  const std::string any = "giop:tcp:127.0.0.1:";
  const std::string fixed = any + std::to_string(qel_test::freeLoopbackPort());
  const std::string gone = "DataStore session not ended: the data store that held it is gone";
  enum class Then { kRestart, kStop, kStall };
  const struct {
    const char* what;
    std::string endPoint;  // of the old and any new holmd
    Then then;
    std::string line;
  } cases[] = {
      {"restarted at the same address", fixed, Then::kRestart, gone},
      {"restarted at another address", any, Then::kRestart, gone},
      // Its name is still bound to the reference of the stopped holmd.
      {"stopped", any, Then::kStop,
       "DataStore session not ended: the data store could not be reached"},
      {"stalled", any, Then::kStall,
       "DataStore session not ended: the data store did not answer within 2000 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DataStoreManager::uninit();
    holmd_.stop();
    ASSERT_NO_FATAL_FAILURE(startHolmd(c.endPoint));
    DataStoreManager::init("DataStore");
    if (c.then == Then::kStall) {
      holmd_.signal(SIGSTOP);
      ASSERT_TRUE(qel_test::waitFor([&] { return qel_test::processStopped(holmd_.pid()); }));
    } else {
      holmd_.stop();
      if (c.then == Then::kRestart) {
        ASSERT_NO_FATAL_FAILURE(startHolmd(c.endPoint));
      }
    }
    log_.clear();
    DataStoreManager::uninit();
    EXPECT_EQ(log_.lines().size(), 1u) << ::testing::PrintToString(log_.text());
    EXPECT_TRUE(log_.contains(Severity::kWarning, c.line))
        << ::testing::PrintToString(log_.text());
    holmd_.signal(SIGCONT);
  }
}

// A store that does not answer (stalled by SIGSTOP) when a session opens:
// init gives up on its own time-out (10 s), not the ORB's (30 s in these
// tests, none in the daemons as the README starts them), and fails as for
// a store out of reach, with a line that says why. So does a name bound to
// a silent object of another kind, which the narrowing has to ask.
TEST_F(DataStoreManagerHolmdTest, OpeningASessionWithAStoreThatDoesNotAnswerFails) {
  const struct {
    const char* what;
    const char* name;
  } cases[] = {
      {"stalled store", "DataStore"},
      // holmd's monitor target.
      {"stalled object of another kind", "holmd"},
  };
  DataStoreManager::uninit();
  holmd_.signal(SIGSTOP);
  ASSERT_TRUE(qel_test::waitFor([&] { return qel_test::processStopped(holmd_.pid()); }));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log_.clear();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(DataStoreManager::init(c.name), qel_util::InitException);
    const auto waitedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count();
    EXPECT_EQ(DataStoreManager::instance(), nullptr);
    EXPECT_TRUE(log_.contains(Severity::kError, std::string("DataStore connection NOT "
                                                            "established: \"") +
                                                    c.name + "\" did not answer in time"))
        << ::testing::PrintToString(log_.text());
    EXPECT_LT(waitedMs, 20000);
    EXPECT_FALSE(log_.mentions("d'tor"));
  }
  // Once it answers again, a session opens.
  holmd_.signal(SIGCONT);
  DataStoreManager::init("DataStore");
  manager_ = DataStoreManager::instance();
  ASSERT_NE(manager_, nullptr);
  ASSERT_TRUE(manager_->set({{"after", "1", 0}}));
  EXPECT_TRUE(manager_->commit());
}

}  // namespace
}  // namespace QEL_Client
