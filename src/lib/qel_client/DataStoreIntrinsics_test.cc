#include "qel_client/DataStoreIntrinsics.h"

#include <gtest/gtest.h>

#include <string>

#include "qel_client/DataStoreManager.h"
#include "qel_client/client_test_environment.h"
#include "test/support/log_capture.h"
#include "test/support/test_datastore.h"

namespace QEL_Client {
namespace {

using qel_test::TestDataStore;
using qel_util::Severity;
using Op = TestDataStore::Op;
using Fault = TestDataStore::Fault;
using Strings = std::vector<std::string>;

// Python code runs as in ferrind: through the two modules, with the manager
// over a test data store (transaction limit 4).
class DataStoreIntrinsicsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = qel_test::uniqueName("DataStore");
    ASSERT_TRUE(store_.bind(name_));
    DataStoreManager::init(name_);
    store_.clearCalls();
    log_.clear();
  }
  void TearDown() override { DataStoreManager::uninit(); }

  TestDataStore store_{4};
  std::string name_;
  qel_test::LogCapture log_;
};

TEST_F(DataStoreIntrinsicsTest, StartUpTextInstallsTheInterfaceThatReachesTheStore) {
  EXPECT_EQ(qel_test::runPython(R"(
import qel.DataStoreInterface as ds
assert type(ds.interface).__name__ == 'InterfaceImpl', ds.interface
assert ds.set([('k', 'v', 0)]) == 1
assert ds.commit() == 1
assert ds.get(['k', 'n'], None) == (1, {'k': 'v'}, {'n': None})
)"), "");
  EXPECT_EQ(store_.committed().at("k"), "v");
}

TEST_F(DataStoreIntrinsicsTest, BadArgumentsRaiseAndSendNothing) {
  struct Case {
    const char* call;
    const char* error;  // "Type: message"; a null message: any text
  };
  const Case cases[] = {
      {"get([], None)", "TypeError: keys argument is empty or not of type list"},
      {"get('ab', None)", "TypeError: keys argument is empty or not of type list"},
      {"get(['a'])", "TypeError"},
      {"get(['a', 1], None)", "TypeError"},
      {"get(['a'], 'x')", "TypeError"},
      {"get(['a\\0b'], None)", "ValueError: embedded null character"},
      {"set([])", "TypeError: entries arg is empty or not of type list"},
      {"set(('k', 'v', 0))", "TypeError: entries arg is empty or not of type list"},
      {"set([('k', 'v', 0), ('m', 'w')])", "TypeError"},
      {"set([('k', 'v', 1.5)])", "TypeError"},
      {"set([['k', 'v', 0]])", "TypeError"},
      {"set([('k\\0', 'v', 0)])", "ValueError: embedded null character"},
      {"remove([])", "TypeError: keys arg is empty or not of type list"},
      {"remove(None)", "TypeError: keys arg is empty or not of type list"},
      {"remove(['a\\0b'])", "ValueError: embedded null character"},
      {"enableCaching('yes')", "TypeError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    std::string error = qel_test::runPython(std::string("import _datastore\n_datastore.") + c.call);
    std::string last = error.substr(error.rfind('\n', error.size() - 2) + 1);
    EXPECT_EQ(last.rfind(c.error, 0), 0u) << error;
  }
  EXPECT_TRUE(store_.calls().empty());
}

TEST_F(DataStoreIntrinsicsTest, GetLogsDuplicatesOnceAndAsksForSortedKeys) {
  store_.put("a", "1");
  EXPECT_EQ(qel_test::runPython(R"(
import _datastore
assert _datastore.get(['b', 'a', 'b'], None) == (1, {'a': '1'}, {'b': None})
assert _datastore.get(['x'], 0) == (1, {}, {'x': None})
assert _datastore.get(['a'], 1) == (1, {'a': '1'}, {})
)"), "");
  auto gets = store_.calls(Op::kGet);
  ASSERT_EQ(gets.size(), 3u);
  EXPECT_EQ(gets[0].keys, (Strings{"a", "b"}));
  EXPECT_EQ(log_.text(),
            (Strings{"warning: Ignoring duplicate get request for key = b",
                     "debug: Retrieving data for keys ( b  a ).",
                     "debug: Values ( b  a ) cached according to DEFAULT.",
                     "debug: Retrieving data for keys ( x ).",
                     "debug: Values ( x ) NOT cached.",
                     "debug: Retrieving data for keys ( a ).",
                     "debug: Values ( a ) cached."}));
}

TEST_F(DataStoreIntrinsicsTest, SetRemoveCommitAbortSendTheCallsInOrder) {
  EXPECT_EQ(qel_test::runPython(R"(
import _datastore
assert _datastore.set([('k', 'v', 0), ('k', 'w', 12)]) == 1
assert _datastore.remove(['b', 'a', 'b']) == 1
assert _datastore.commit('ignored', 2) == 1
assert _datastore.abort() == 1
assert _datastore.enableCaching(1) is None
assert _datastore.clearCache() is None
assert _datastore.enableCaching(0) is None
)"), "");
  EXPECT_EQ(store_.calls(Op::kSet).at(0).entries,
            (std::vector<TestDataStore::Entry>{{"k", "v", 0}, {"k", "w", 12}}));
  EXPECT_EQ(store_.calls(Op::kRemove).at(0).keys, (Strings{"a", "b"}));
  EXPECT_EQ(store_.calls(Op::kCommit).size(), 1u);
  EXPECT_EQ(store_.calls(Op::kAbort).size(), 1u);
  EXPECT_TRUE(log_.contains(Severity::kDebug, "Adding datastore entry (k=w; Exp=12)"));
  EXPECT_TRUE(log_.contains(Severity::kWarning, "Ignoring duplicate remove request for key = b"));
  EXPECT_TRUE(log_.contains(Severity::kDebug, "Removing keys ( b  a )"));
  for (const char* line : {"Committing datastore changes", "Aborting datastore changes",
                           "Enabling datastore caching", "Clearing datastore cache",
                           "Disabling datastore caching"}) {
    EXPECT_TRUE(log_.contains(Severity::kDebug, line)) << line;
  }
}

TEST_F(DataStoreIntrinsicsTest, StoreFailuresAreResultsNotExceptions) {
  store_.injectFault(Op::kGet, Fault::kSystemException);
  store_.injectFault(Op::kRemove, Fault::kSystemException);
  EXPECT_EQ(qel_test::runPython(R"(
import _datastore
assert _datastore.get(['a'], None) == (0, None)
assert _datastore.set([('a', '1', 0), ('b', '2', 0), ('c', '3', 0), ('d', '4', 0), ('e', '5', 0)]) == 0
assert _datastore.set([('a', '1', 0)]) == 1
assert _datastore.remove(['a']) == 0
# the accepted set was lost with its session: the commit reports it
assert _datastore.commit() == 0
assert _datastore.get(['a'], None) == (1, {}, {'a': None})
)"), "");
  for (const char* line :
       {"CORBA system exception in DataStoreManager::get()",
        "Error retrieving values from datastore ( a )",
        "Transaction size exceeded for DataStoreManager::set()", "Error setting (adding) entries!",
        "CORBA system exception in DataStoreManager::remove()", "Error removing keys ( a )!",
        "Error committing cache changes"}) {
    EXPECT_TRUE(log_.contains(Severity::kError, line)) << line;
  }
  EXPECT_EQ(store_.sessionsStarted(), 3);

  store_.injectFault(Op::kAbort, Fault::kSystemException);
  EXPECT_EQ(qel_test::runPython("import _datastore\nassert _datastore.abort() == 0\n"), "");
  EXPECT_TRUE(log_.contains(Severity::kError, "Error aborting cache"));
}

TEST_F(DataStoreIntrinsicsTest, AReconnectionWithTheNamingServiceDownIsAFailedCall) {
  qel_test::stopNaming();
  store_.injectFault(Op::kCommit, Fault::kSystemException);
  std::string error = qel_test::runPython(R"(
import _datastore
assert _datastore.commit() == 0
)");
  ASSERT_TRUE(qel_test::restartNaming());
  EXPECT_EQ(error, "");
  EXPECT_TRUE(log_.mentions("DataStore connection NOT established: naming service"));
}

TEST_F(DataStoreIntrinsicsTest, AnyStoredBytesRoundTrip) {
  store_.put("k\xff", "caf\xc3\xa9 \xfe\x01");
  EXPECT_EQ(qel_test::runPython(R"(
import _datastore
ok, values, missing = _datastore.get(['k\udcff'], None)
assert values == {'k\udcff': 'caf\xe9 \udcfe\x01'}, values
assert _datastore.set([('copy', values['k\udcff'], 0)]) == 1
assert _datastore.commit() == 1
)"), "");
  EXPECT_EQ(store_.committed().at("copy"), "caf\xc3\xa9 \xfe\x01");
}

}  // namespace
}  // namespace QEL_Client
