#include "DataStore_impl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <thread>

#include "CommitQueue.h"
#include "Config.h"
#include "DataMap.h"
#include "holmd_process_util.h"
#include "holmd_test_util.h"
#include "qel_util/corba_helper.h"
#include "qel_util/exception.h"
#include "test/support/log_capture.h"
#include "test/support/wait_for.h"

namespace {

using holmd_test::fs;
using Session = ClientCore::DataStoreSession;
using Session_ptr = ClientCore::DataStoreSession_ptr;
using Session_var = ClientCore::DataStoreSession_var;

Session::EntryList entries(std::initializer_list<std::pair<const char*, const char*>> items) {
  Session::EntryList list;
  list.length(static_cast<CORBA::ULong>(items.size()));
  CORBA::ULong i = 0;
  for (const auto& item : items) {
    list[i].key = CORBA::string_dup(item.first);
    list[i].data = CORBA::string_dup(item.second);
    list[i].expir = 0;
    ++i;
  }
  return list;
}

ClientCore::StringList keys(std::initializer_list<const char*> items) {
  ClientCore::StringList list;
  list.length(static_cast<CORBA::ULong>(items.size()));
  CORBA::ULong i = 0;
  for (const char* item : items) list[i++] = CORBA::string_dup(item);
  return list;
}

Session::EntryList many(int count, const char* prefix) {
  Session::EntryList list;
  list.length(count);
  for (int i = 0; i < count; ++i) {
    list[i].key = CORBA::string_dup((prefix + std::to_string(i)).c_str());
    list[i].data = CORBA::string_dup("v");
    list[i].expir = 0;
  }
  return list;
}

class DataStoreTest : public holmd_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    holmd_test::initOrbOnce();
    DataMap::init();
    DataStore_impl::init();
    store_ = DataStore_impl::instance()->_this();
  }
  void TearDown() override {
    store_ = ClientCore::DataStore::_nil();
    DataStore_impl::uninit();
    StoreTest::TearDown();
  }
  // "data" when valid, "<invalid:data>" otherwise, one per key.
  static std::vector<std::string> get(Session_ptr session, const ClientCore::StringList& k) {
    Session::ValueList_var values;
    session->get(k, values.out());
    std::vector<std::string> result;
    for (CORBA::ULong i = 0; i < values->length(); ++i) {
      std::string data = static_cast<const char*>(values[i].data);
      result.push_back(values[i].valid ? data : "<invalid:" + data + ">");
    }
    return result;
  }

  ClientCore::DataStore_var store_;
};

TEST_F(DataStoreTest, GetAnswersInKeyOrderAndSeesOnlyCommittedData) {
  Session_var writer = store_->startSession();
  Session_var reader = store_->startSession();
  writer->set(entries({{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(get(writer, keys({"a"})), std::vector<std::string>{"<invalid:>"});
  writer->commit();
  EXPECT_EQ(get(reader, keys({"a", "c", "b", "a"})),
            (std::vector<std::string>{"1", "<invalid:>", "2", "1"}));
  EXPECT_TRUE(get(reader, keys({})).empty());
  EXPECT_EQ(readFile("ds.log"), fs("1|\n4|a|1|0|\n4|b|2|0|\n2|\n"));
}

TEST_F(DataStoreTest, TransactionSizeLimitCountsAcrossCalls) {
  Session_var session = store_->startSession();
  session->set(many(99, "k"));
  session->remove(keys({"x"}));  // exactly the maximum, 100
  EXPECT_THROW(session->set(many(1, "over")), Session::TransactionSizeExceeded);
  EXPECT_THROW(session->remove(keys({"y"})), Session::TransactionSizeExceeded);
  session->commit();
  EXPECT_EQ(DataMap::instance()->size(), 99u);
  EXPECT_EQ(DataMap::instance()->entries().count("over0"), 0u);
  session->set(many(100, "again"));  // a full transaction fits again
  session->abort();
  session->set(many(100, "again"));
  session->abort();
}

TEST_F(DataStoreTest, MaximumZeroRefusesEveryNonEmptyCall) {
  setMaxTransactionSizeForTest(0);
  Session_var session = store_->startSession();
  EXPECT_THROW(session->set(many(1, "k")), Session::TransactionSizeExceeded);
  session->set(Session::EntryList());
  session->remove(ClientCore::StringList());
  session->commit();
  EXPECT_EQ(readFile("ds.log"), fs("1|\n2|\n"));
}

TEST_F(DataStoreTest, FieldSeparatorIsRefusedAndNothingQueued) {
  Session_var session = store_->startSession();
  session->set(entries({{"ok", "1"}}));
  EXPECT_THROW(session->set(entries({{"fine", "x"}, {"bad\x1ckey", "x"}})), CORBA::BAD_PARAM);
  EXPECT_THROW(session->set(entries({{"key", "bad\x1c" "data"}})), CORBA::BAD_PARAM);
  EXPECT_THROW(session->remove(keys({"bad\x1c"})), CORBA::BAD_PARAM);
  session->commit();
  EXPECT_EQ(readFile("ds.log"), fs("1|\n4|ok|1|0|\n2|\n"));
}

TEST_F(DataStoreTest, EndSessionDiscardsAndRefusesForeignReferences) {
  Session_var session = store_->startSession();
  session->set(entries({{"a", "1"}}));
  qel_test::LogCapture log;
  store_->endSession(session);
  EXPECT_EQ(log.text(), std::vector<std::string>{
                            "warning: transaction destroyed w/ outstanding commands"});
  EXPECT_FALSE(exists("ds.log"));
  EXPECT_THROW(store_->endSession(session), CORBA::BAD_PARAM);
  EXPECT_THROW(store_->endSession(Session::_nil()), CORBA::BAD_PARAM);
  // The store itself is not a session: it must stay active.
  Session_var notASession = Session::_unchecked_narrow(store_);
  EXPECT_THROW(store_->endSession(notASession), CORBA::BAD_PARAM);
  Session_var another = store_->startSession();
  EXPECT_EQ(get(another, keys({"a"})), std::vector<std::string>{"<invalid:>"});
}

TEST_F(DataStoreTest, FailedLogWriteIsReportedAndNothingApplied) {
  ASSERT_EQ(mkdir("ds.log", 0755), 0);
  Session_var session = store_->startSession();
  session->set(entries({{"a", "1"}}));
  EXPECT_THROW(session->commit(), CORBA::PERSIST_STORE);
  EXPECT_EQ(get(session, keys({"a"})), std::vector<std::string>{"<invalid:>"});
  ASSERT_EQ(rmdir("ds.log"), 0);
  session->commit();  // the transaction was emptied by the failure
  EXPECT_EQ(readFile("ds.log"), fs("1|\n2|\n"));
}

TEST_F(DataStoreTest, CheckDataFileFoldsTheLog) {
  store_->checkDataFile();
  EXPECT_FALSE(exists("ds.dat"));
  Session_var session = store_->startSession();
  session->set(entries({{"a", "1"}}));
  session->commit();
  ASSERT_EQ(mkdir("ds.dat.tmp", 0755), 0);  // the data file can't be saved
  EXPECT_THROW(store_->checkDataFile(), CORBA::PERSIST_STORE);
  EXPECT_TRUE(exists("ds.log")) << "the log keeps the commit";
  ASSERT_EQ(rmdir("ds.dat.tmp"), 0);
  store_->checkDataFile();
  EXPECT_EQ(readFile("ds.dat"), fs("a|1|0\n"));
  EXPECT_FALSE(exists("ds.log"));
}

TEST_F(DataStoreTest, SecondInitAndUninitWithoutServantAreBugs) {
  try {
    DataStore_impl::init();
    FAIL() << "a second init must raise";
  } catch (const qel_util::Bug& e) {
    EXPECT_STREQ(e.what(), "DataStore_impl already inited");
    EXPECT_STREQ(e.where(), "DataStore_impl:29 (Bug)");
  }
  store_ = ClientCore::DataStore::_nil();
  DataStore_impl::uninit();
  try {
    DataStore_impl::uninit();
    FAIL() << "uninit without a servant must raise";
  } catch (const qel_util::Bug& e) {
    EXPECT_STREQ(e.what(), "DataStore_impl NOT inited");
    EXPECT_STREQ(e.where(), "DataStore_impl:69 (Bug)");
  }
  DataStore_impl::init();  // for TearDown
}

// Sessions that commit while another commit waits for its sync form one
// group. Until the sync, no session reads any of it and no commit returns;
// when the group's sync fails, each of its commits raises PERSIST_STORE, as
// a lone commit would, and none is applied.
TEST_F(DataStoreTest, EveryCommitOfAFailedGroupRaisesPersistStore) {
  holmd_test::LogIoGate io;
  io.close();
  Session_var reader = store_->startSession();
  Session_var first = store_->startSession();
  first->set(entries({{"a", "1"}}));
  std::thread leader([&] { first->commit(); });
  ASSERT_TRUE(io.waitForHeldSyncs(1));
  EXPECT_EQ(get(reader, keys({"a"})), std::vector<std::string>{"<invalid:>"});

  const char* const groupKeys[] = {"b", "c", "d"};
  std::vector<Session_var> group;
  std::vector<std::thread> threads;
  std::atomic<int> refused{0};
  for (const char* key : groupKeys) {
    group.push_back(store_->startSession());
    group.back()->set(entries({{key, "2"}}));
    Session_ptr session = group.back();
    threads.emplace_back([session, &refused] {
      try {
        session->commit();
      } catch (const CORBA::PERSIST_STORE&) {
        ++refused;
      }
    });
    ASSERT_TRUE(holmd_test::LogIoGate::waitForCommitsInLine(group.size() + 1));
  }
  io.failSync(2);
  io.open();
  leader.join();
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(refused, 3);
  EXPECT_EQ(get(reader, keys({"a", "b", "c", "d"})),
            (std::vector<std::string>{"1", "<invalid:>", "<invalid:>", "<invalid:>"}));
  EXPECT_EQ(readFile("ds.log"), fs("1|\n4|a|1|0|\n2|\n"));
  group[0]->commit();  // the failure emptied the transaction
  EXPECT_EQ(readFile("ds.log"), fs("1|\n4|a|1|0|\n2|\n1|\n2|\n"));
}

// Readers never see half of a transaction, whatever the threads.
TEST_F(DataStoreTest, ReadersNeverSeeHalfATransaction) {
  std::atomic<bool> done{false};
  std::thread writer([&] {
    Session_var session = store_->startSession();
    for (int i = 0; i < 300; ++i) {
      std::string value = std::to_string(i);
      session->set(entries({{"x", value.c_str()}, {"y", value.c_str()}}));
      session->commit();
    }
    done = true;
  });
  Session_var reader = store_->startSession();
  int torn = 0, reads = 0;
  while (!done) {
    std::vector<std::string> values = get(reader, keys({"x", "y"}));
    if (values[0] != values[1]) ++torn;
    ++reads;
  }
  writer.join();
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
}

}  // namespace
