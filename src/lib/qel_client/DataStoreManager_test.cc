#include "qel_client/DataStoreManager.h"

#include <gtest/gtest.h>
#include <omniORB4/Naming.hh>

#include <string>
#include <vector>

#include "qel_client/client_test_environment.h"
#include "qel_util/corba_helper.h"
#include "qel_util/exception.h"
#include "test/support/log_capture.h"
#include "test/support/test_datastore.h"

namespace QEL_Client {
namespace {

using qel_test::TestDataStore;
using qel_util::Severity;
using Op = TestDataStore::Op;
using Fault = TestDataStore::Fault;
using Keys = std::set<std::string>;
using Values = std::map<std::string, std::string>;

class DataStoreManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = qel_test::uniqueName("DataStore");
    ASSERT_TRUE(store_.bind(name_));
  }
  void TearDown() override { DataStoreManager::uninit(); }

  DataStoreManager* start() {
    DataStoreManager::init(name_);
    store_.clearCalls();
    log_.clear();
    return DataStoreManager::instance();
  }

  TestDataStore store_{4};
  std::string name_;
  qel_test::LogCapture log_;
};

std::string initError(const std::string& name) {
  try {
    DataStoreManager::init(name);
  } catch (const qel_util::InitException& e) {
    return std::string(e.where()) + " " + e.what();
  }
  return "no exception";
}

TEST_F(DataStoreManagerTest, SecondInitRaisesAndKeepsTheFirstManager) {
  DataStoreManager* first = start();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(initError(name_),
            "DataStoreManager:55 (InitException) BUG: DataStoreManager Already initialized");
  EXPECT_EQ(DataStoreManager::instance(), first);
  EXPECT_EQ(store_.sessionsStarted(), 1);
  Keys missing;
  Values values;
  EXPECT_TRUE(first->get({"a"}, values, missing));
  EXPECT_EQ(store_.calls(Op::kGet).at(0).session, 1);
}

// Each failed start says why in its line, and ends no session: none was
// opened.
TEST_F(DataStoreManagerTest, InitWithoutSessionRaisesAndLeavesNoManager) {
  const std::string couldNot =
      "DataStoreManager:68 (InitException) DataStoreManager Could not establish a session";
  const std::string notEstablished = "DataStore connection NOT established: ";
  // An unbound name: nothing reaches a data store.
  const std::string unbound = qel_test::uniqueName("Unbound");
  EXPECT_EQ(initError(unbound), couldNot);
  EXPECT_EQ(DataStoreManager::instance(), nullptr);
  EXPECT_TRUE(log_.contains(Severity::kInfo, "Attempting to connect to DataStore.."));
  EXPECT_TRUE(log_.contains(Severity::kError, notEstablished + "\"" + unbound +
                                                  "\" is not bound in the naming service"))
      << ::testing::PrintToString(log_.text());
  EXPECT_TRUE(store_.calls().empty());

  // startSession fails: the manager is destroyed without a call to the store.
  log_.clear();
  store_.injectFault(Op::kStartSession, Fault::kSystemException);
  EXPECT_EQ(initError(name_), couldNot);
  EXPECT_EQ(DataStoreManager::instance(), nullptr);
  EXPECT_TRUE(log_.contains(Severity::kError, notEstablished + "\"" + name_ +
                                                  "\": CORBA system exception NO_RESOURCES "
                                                  "(minor 0)"))
      << ::testing::PrintToString(log_.text());
  EXPECT_TRUE(store_.calls(Op::kEndSession).empty());
  EXPECT_FALSE(log_.mentions("d'tor"));

  // A naming service that is down is a failed start too.
  log_.clear();
  qel_test::stopNaming();
  EXPECT_EQ(initError(name_), couldNot);
  EXPECT_EQ(DataStoreManager::instance(), nullptr);
  EXPECT_TRUE(log_.mentions(notEstablished + "naming service"))
      << ::testing::PrintToString(log_.text());
  EXPECT_TRUE(log_.mentions(" not reachable"));
  ASSERT_TRUE(qel_test::restartNaming());
}

TEST_F(DataStoreManagerTest, GetSendsSortedKeysAndSplitsValuesFromMissing) {
  DataStoreManager* m = start();
  store_.put("a", "1");
  Values values{{"stale", "x"}};
  Keys missing{"earlier"};
  EXPECT_TRUE(m->get({"b", "a"}, values, missing));
  EXPECT_EQ(store_.calls(Op::kGet).at(0).keys, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(values, (Values{{"a", "1"}}));
  EXPECT_EQ(missing, (Keys{"b", "earlier"}));

  // No keys: nothing is sent, values emptied, missing untouched.
  store_.clearCalls();
  EXPECT_TRUE(m->get({}, values, missing, true));
  EXPECT_TRUE(values.empty());
  EXPECT_EQ(missing.size(), 2u);
  EXPECT_TRUE(store_.calls().empty());
}

TEST_F(DataStoreManagerTest, ReplyWithoutAValuePerKeyIsAFailureWithoutReconnect) {
  DataStoreManager* m = start();
  store_.put("a", "1");
  store_.put("b", "2");
  store_.injectFault(Op::kGet, Fault::kShortReply);
  Values values{{"stale", "x"}};
  Keys missing{"earlier"};
  EXPECT_FALSE(m->get({"a", "b"}, values, missing));
  EXPECT_TRUE(log_.contains(Severity::kError,
                            "Bad DataStore reply in DataStoreManager::get(): 1 values for 2 keys"));
  EXPECT_TRUE(values.empty());
  EXPECT_EQ(missing, (Keys{"earlier"}));
  EXPECT_FALSE(log_.mentions("Attempting to connect"));
  EXPECT_TRUE(m->get({"a", "b"}, values, missing));
  EXPECT_EQ(values, (Values{{"a", "1"}, {"b", "2"}}));
}

TEST_F(DataStoreManagerTest, SetSendsEveryEntryInOrderAndCommitApplies) {
  DataStoreManager* m = start();
  EXPECT_TRUE(m->set({}));
  EXPECT_TRUE(m->set({{"k", "v", 0}, {"k", "w", 7}}));
  EXPECT_TRUE(m->remove({"z", "y"}));
  auto sets = store_.calls(Op::kSet);
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_TRUE(sets[0].entries.empty());
  EXPECT_EQ(sets[1].entries,
            (std::vector<TestDataStore::Entry>{{"k", "v", 0}, {"k", "w", 7}}));
  EXPECT_EQ(store_.calls(Op::kRemove).at(0).keys, (std::vector<std::string>{"y", "z"}));
  EXPECT_TRUE(store_.committed().empty());
  EXPECT_TRUE(m->commit());
  EXPECT_EQ(store_.committed(), (Values{{"k", "w"}}));
}

TEST_F(DataStoreManagerTest, TransactionSizeExceededGivesFalseWithoutReconnect) {
  DataStoreManager* m = start();
  EXPECT_FALSE(m->set({{"a", "1", 0}, {"b", "2", 0}, {"c", "3", 0}, {"d", "4", 0}, {"e", "5", 0}}));
  EXPECT_TRUE(log_.contains(Severity::kError, "Transaction size exceeded for DataStoreManager::set()"));
  EXPECT_TRUE(m->set({{"a", "1", 0}, {"b", "2", 0}}));
  EXPECT_FALSE(m->remove({"x", "y", "z"}));
  EXPECT_TRUE(
      log_.contains(Severity::kError, "Transaction size exceeded for DataStoreManager::remove()"));
  EXPECT_FALSE(log_.mentions("Attempting to connect"));
  EXPECT_EQ(store_.sessionsStarted(), 1);
  EXPECT_TRUE(m->commit());
  EXPECT_EQ(store_.committed(), (Values{{"a", "1"}, {"b", "2"}}));
}

TEST_F(DataStoreManagerTest, SystemExceptionGivesFalseAndTheNextCallReachesANewSession) {
  struct Case {
    Op op;
    const char* line;
  };
  // set and remove come last: a failed one also fails the next commit
  // (tested below).
  const Case cases[] = {
      {Op::kGet, "CORBA system exception in DataStoreManager::get()"},
      {Op::kCommit, "CORBA system exception in DataStoreManager::commit()"},
      {Op::kAbort, "CORBA system exception in DataStoreManager::abort()"},
      {Op::kSet, "CORBA system exception in DataStoreManager::set()"},
      {Op::kRemove, "CORBA system exception in DataStoreManager::remove()"},
  };
  DataStoreManager* m = start();
  int session = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    log_.clear();
    store_.clearCalls();
    store_.injectFault(c.op, Fault::kSystemException);
    Values values{{"stale", "x"}};
    Keys missing;
    bool ok = true;
    switch (c.op) {
      case Op::kGet: ok = m->get({"a"}, values, missing); break;
      case Op::kSet: ok = m->set({{"a", "1", 0}}); break;
      case Op::kRemove: ok = m->remove({"a"}); break;
      case Op::kCommit: ok = m->commit(); break;
      default: ok = m->abort(); break;
    }
    EXPECT_FALSE(ok);
    EXPECT_TRUE(values.empty() || c.op != Op::kGet);
    EXPECT_TRUE(log_.contains(Severity::kError, c.line));
    EXPECT_TRUE(log_.contains(Severity::kInfo, "Attempting to connect to DataStore.."));
    EXPECT_TRUE(log_.contains(Severity::kInfo, "DataStore connection established"));
    // The old session was ended before the new one started.
    std::vector<Op> ops;
    for (const TestDataStore::Call& call : store_.calls()) ops.push_back(call.op);
    EXPECT_EQ(ops, (std::vector<Op>{c.op, Op::kEndSession, Op::kStartSession}));
    EXPECT_EQ(store_.calls(Op::kEndSession).at(0).session, session);
    ++session;
    store_.clearCalls();
    EXPECT_TRUE(m->get({"a"}, values, missing));
    EXPECT_EQ(store_.calls(Op::kGet).at(0).session, session);
  }
}

TEST_F(DataStoreManagerTest, CommitAfterALostTransactionFailsOnce) {
  DataStoreManager* m = start();
  ASSERT_TRUE(m->set({{"a", "1", 0}}));
  store_.injectFault(Op::kGet, Fault::kSystemException);
  Values values;
  Keys missing;
  EXPECT_FALSE(m->get({"a"}, values, missing));
  // Work queued in the new session belongs to the lost transaction too.
  ASSERT_TRUE(m->set({{"b", "2", 0}}));
  EXPECT_FALSE(m->commit());
  EXPECT_TRUE(store_.committed().empty());
  ASSERT_EQ(store_.calls(Op::kAbort).size(), 1u);
  EXPECT_EQ(store_.calls(Op::kAbort)[0].session, 2);
  // The failure is reported once; the next transaction commits.
  ASSERT_TRUE(m->set({{"c", "3", 0}}));
  EXPECT_TRUE(m->commit());
  EXPECT_EQ(store_.committed(), (Values{{"c", "3"}}));
  // A reconnection with nothing queued loses nothing.
  store_.injectFault(Op::kGet, Fault::kSystemException);
  EXPECT_FALSE(m->get({"a"}, values, missing));
  EXPECT_TRUE(m->commit());
}

// A set or remove that meets a failed connection belongs to the transaction
// as well: the commit after it reports the loss once, also when nothing was
// queued before it, and discards what the new session queued meanwhile.
TEST_F(DataStoreManagerTest, CommitAfterAFailedSetOrRemoveFailsOnce) {
  const struct {
    Op op;
    bool queueAfter;  // a set accepted by the new session before the commit
  } cases[] = {{Op::kSet, false}, {Op::kRemove, true}};
  DataStoreManager* m = start();
  int session = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op == Op::kSet ? "set" : "remove");
    store_.clearCalls();
    log_.clear();
    const Values before = store_.committed();
    store_.injectFault(c.op, Fault::kSystemException);
    EXPECT_FALSE(c.op == Op::kSet ? m->set({{"a", "1", 0}}) : m->remove({"a"}));
    ++session;
    if (c.queueAfter) {
      ASSERT_TRUE(m->set({{"b", "2", 0}}));
    }
    EXPECT_FALSE(m->commit());
    EXPECT_TRUE(log_.contains(Severity::kError,
                              "DataStore transaction lost with its session; nothing committed"));
    EXPECT_TRUE(store_.calls(Op::kCommit).empty());
    ASSERT_EQ(store_.calls(Op::kAbort).size(), 1u);
    EXPECT_EQ(store_.calls(Op::kAbort)[0].session, session);
    EXPECT_EQ(store_.committed(), before);
    // Reported once: the next transaction commits.
    ASSERT_TRUE(m->set({{"c", std::to_string(session), 0}}));
    EXPECT_TRUE(m->commit());
    EXPECT_EQ(store_.committed(), (Values{{"c", std::to_string(session)}}));
  }
}

TEST_F(DataStoreManagerTest, ReconnectionWithTheNamingServiceDownReportsFalse) {
  DataStoreManager* m = start();
  qel_test::stopNaming();
  store_.injectFault(Op::kSet, Fault::kSystemException);
  EXPECT_FALSE(m->set({{"a", "1", 0}}));
  EXPECT_TRUE(log_.mentions("DataStore connection NOT established: naming service"));
  ASSERT_TRUE(qel_test::restartNaming());
  // The session in use stays; it still answers.
  Values values;
  Keys missing;
  EXPECT_TRUE(m->get({"a"}, values, missing));
  EXPECT_EQ(store_.calls(Op::kGet).at(0).session, 1);
}

// Nothing bound under the name when a failed call looks it up again: the
// session in use stays, is not ended, and serves the calls after it.
TEST_F(DataStoreManagerTest, ReconnectionWithTheNameUnboundKeepsTheSession) {
  DataStoreManager* m = start();
  CosNaming::NamingContext_var naming = resolve_initial<CosNaming::NamingContext>("NameService");
  CosNaming::Name name;
  name.length(1);
  name[0].id = name_.c_str();
  name[0].kind = "";
  naming->unbind(name);
  store_.injectFault(Op::kGet, Fault::kSystemException);
  Values values;
  Keys missing;
  EXPECT_FALSE(m->get({"a"}, values, missing));
  EXPECT_TRUE(log_.contains(Severity::kInfo, "Attempting to connect to DataStore.."));
  ASSERT_TRUE(store_.bind(name_));
  EXPECT_TRUE(m->get({"a"}, values, missing));
  EXPECT_TRUE(store_.calls(Op::kEndSession).empty());
  EXPECT_EQ(store_.calls(Op::kGet).at(1).session, 1);
  EXPECT_EQ(store_.sessionsStarted(), 1);
}

TEST_F(DataStoreManagerTest, UninitEndsTheSessionOnceAndSurvivesAFailingEnd) {
  start();
  DataStoreManager::uninit();
  EXPECT_EQ(DataStoreManager::instance(), nullptr);
  ASSERT_EQ(store_.calls(Op::kEndSession).size(), 1u);
  EXPECT_EQ(store_.calls(Op::kEndSession)[0].session, 1);
  DataStoreManager::uninit();
  EXPECT_EQ(store_.calls(Op::kEndSession).size(), 1u);

  // A later init looks the name up again and opens a new session. A store
  // that answers that it does not hold the session is no error of the
  // client; any other failure of the end is.
  const struct {
    Fault fault;
    Severity severity;
    const char* line;
  } cases[] = {
      {Fault::kBadParam, Severity::kWarning,
       "DataStore session not ended: the data store does not hold it"},
      {Fault::kSystemException, Severity::kError, "CORBA system exception in DataStoreManager d'tor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    start();
    store_.injectFault(Op::kEndSession, c.fault);
    DataStoreManager::uninit();
    EXPECT_EQ(log_.lines().size(), 1u) << ::testing::PrintToString(log_.text());
    EXPECT_TRUE(log_.contains(c.severity, c.line)) << ::testing::PrintToString(log_.text());
  }
  EXPECT_EQ(store_.sessionsStarted(), 3);
}

}  // namespace
}  // namespace QEL_Client
