// A DataStore servant for client tests, with fault injection.
//
//   qel_test::TestDataStore store(/*maxTransaction=*/100);
//   ASSERT_TRUE(store.bind("DataStore"));          // in the naming service
//   store.injectFault(TestDataStore::Op::kSet,
//                     TestDataStore::Fault::kSystemException);
//   ... client code ...
//   EXPECT_EQ(store.calls().back().keys, ...);
//
// It serves ClientCore::DataStore and one ClientCore::DataStoreSession object
// per startSession, in the root POA of the process ORB (get_orb(); the
// constructor activates the root POA's manager). Sessions keep their own
// transaction of updates and removals (at most `maxTransaction` queued:
// beyond that set/remove raise TransactionSizeExceeded and queue nothing),
// commit applies it to one shared table in order, abort discards it, get
// reads the committed table. There are no expiry times or aliases.
//
// Every call is recorded (operation, session number, arguments). A fault
// injected for an operation makes its next `count` calls raise, before they
// do anything, either a CORBA system exception (NO_RESOURCES, which the ORB
// never retries), BAD_PARAM (the store refusing an argument) or
// TransactionSizeExceeded (seen as CORBA::UNKNOWN by the client of an
// operation that does not declare it); or, for get, answer
// with one value fewer than the keys asked (a store breaking its contract).
//
// Thread-safety: all members are safe to call from any thread; upcalls run
// on the ORB's threads. The destructor deactivates every servant.
#ifndef QEL_TEST_SUPPORT_TEST_DATASTORE_H_
#define QEL_TEST_SUPPORT_TEST_DATASTORE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ClientCore/DataStore.hh"

namespace qel_test {

class TestDataStore {
 public:
  enum class Op { kCheckDataFile, kStartSession, kEndSession, kGet, kSet, kRemove, kCommit, kAbort };
  enum class Fault { kSystemException, kTransactionSizeExceeded, kShortReply, kBadParam };

  struct Entry {
    std::string key;
    std::string data;
    int32_t expir;
    bool operator==(const Entry& o) const {
      return key == o.key && data == o.data && expir == o.expir;
    }
  };
  struct Call {
    Op op;
    // Number of the session called (1 = first started); for endSession the
    // session passed, 0 when it was nil; 0 for DataStore's other calls.
    int session;
    std::vector<std::string> keys;  // get, remove
    std::vector<Entry> entries;     // set
  };

  explicit TestDataStore(size_t maxTransaction = 1000);
  ~TestDataStore();
  TestDataStore(const TestDataStore&) = delete;
  TestDataStore& operator=(const TestDataStore&) = delete;

  // A new reference to the DataStore object.
  ClientCore::DataStore_ptr reference() const;
  // Binds the DataStore object in the naming service under `name`.
  bool bind(const std::string& name) const;

  // The next `count` calls of `op` raise `fault`.
  void injectFault(Op op, Fault fault, int count = 1);

  // Every call so far, in arrival order.
  std::vector<Call> calls() const;
  // Only the calls of `op`.
  std::vector<Call> calls(Op op) const;
  void clearCalls();
  // Sessions started so far (also the number of the latest).
  int sessionsStarted() const;

  // The committed table.
  std::map<std::string, std::string> committed() const;
  void put(const std::string& key, const std::string& data);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qel_test

#endif  // QEL_TEST_SUPPORT_TEST_DATASTORE_H_
