#include "DataMap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <string>
#include <thread>

#include "Config.h"
#include "StoreLock.h"
#include "holmd_test_util.h"
#include "qel_util/exception.h"
#include "qel_util/value_table.h"
#include "test/support/log_capture.h"

namespace {

using holmd_test::fakeNow;
using holmd_test::kStartTime;

class DataMapTest : public holmd_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    DataMap::init();
    map_ = DataMap::instance();
  }
  // The value get() reads, or "<absent>".
  std::string read(const std::string& key) {
    std::string value = "<untouched>";
    return map_->get(key, value) ? value : "<absent>";
  }
  DataMap* map_ = nullptr;
};

// Expiration relative to "now" (kStartTime) as the set sees it, and what a
// read returns right away, with and without a static value under the key.
TEST_F(DataMapTest, ExpirationTable) {
  struct Case {
    const char* name;
    int64_t expiration;  // absolute
    bool stored;         // the dynamic value is kept
  };
  const Case cases[] = {
      {"never", 0, true},
      {"past", kStartTime - 1, false},
      {"now", kStartTime, false},
      {"future", kStartTime + 1, true},
      {"negative", -5, false},
  };
  for (const Case& c : cases) {
    for (bool withStatic : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (withStatic ? " with static" : " without static"));
      const std::string key = std::string(c.name) + (withStatic ? "S" : "");
      if (withStatic) map_->setStatic(key, "static");
      map_->set(key, "dynamic", static_cast<int32_t>(c.expiration));
      std::string expected = c.stored ? "dynamic" : (withStatic ? "static" : "<absent>");
      EXPECT_EQ(read(key), expected);
      bool indexed = map_->expiryIndex().count({static_cast<int32_t>(c.expiration), key}) == 1;
      EXPECT_EQ(indexed, c.stored && c.expiration != 0);
    }
  }
  // A stored future value reads until its second arrives, then falls back.
  fakeNow = kStartTime + 1;
  EXPECT_EQ(read("future"), "<absent>");
  EXPECT_EQ(read("futureS"), "static");
  EXPECT_EQ(map_->size(), 7u) << "expired values stay counted until the scan";
}

TEST_F(DataMapTest, ExpiredWriteOnExistingKeyRemovesIt) {
  map_->set("a", "x", 0);
  map_->setStatic("s", "base");
  map_->set("s", "over", kStartTime + 100);
  map_->set("a", "y", kStartTime);
  map_->set("s", "z", -1);
  EXPECT_EQ(read("a"), "<absent>");
  EXPECT_EQ(read("s"), "base");
  EXPECT_TRUE(map_->expiryIndex().empty());
  EXPECT_EQ(map_->size(), 1u);
}

TEST_F(DataMapTest, RemoveRevertsToStaticValue) {
  map_->setStatic("s", "base");
  map_->set("s", "over", 0);
  EXPECT_EQ(read("s"), "over");
  fakeNow += 7;
  map_->remove("s");
  EXPECT_EQ(read("s"), "base");
  EXPECT_EQ(map_->timeLastRemove(), kStartTime + 7);
  fakeNow += 1;
  map_->remove("s");  // static only: nothing changes but the time stamp
  map_->remove("missing");
  EXPECT_EQ(read("s"), "base");
  EXPECT_EQ(map_->timeLastRemove(), kStartTime + 8);
  EXPECT_EQ(map_->size(), 1u);
}

TEST_F(DataMapTest, AliasesFollowOneLevel) {
  map_->set("b", "value of b", 0);
  map_->set("a", "&b", 0);
  map_->set("m", "&missing", 0);
  map_->set("c", "&a", 0);
  map_->set("e", "", 0);
  map_->setStatic("st", "static of st");
  map_->set("st", "gone", kStartTime + 1);
  map_->set("x", "&st", 0);
  fakeNow = kStartTime + 1;
  EXPECT_EQ(read("a"), "value of b");
  EXPECT_EQ(read("c"), "&b") << "a second alias is not followed";
  EXPECT_EQ(read("e"), "");
  EXPECT_EQ(read("x"), "static of st") << "an expired target reads as its static value";
  std::string value;
  EXPECT_FALSE(map_->get("m", value));
  EXPECT_EQ(value, "&missing");
  EXPECT_TRUE(map_->lookup("a", value));
  EXPECT_EQ(value, "&b");
}

TEST_F(DataMapTest, RemoveExpiredTakesEarliestFirstUpToTheLimit) {
  // Six expired keys; "k2" and "k1" share an expiration (key order breaks
  // the tie). One key not yet expired.
  map_->set("k5", "v", kStartTime + 5);
  map_->set("k2", "v", kStartTime + 2);
  map_->set("k1", "v", kStartTime + 2);
  map_->set("k3", "v", kStartTime + 3);
  map_->set("k4", "v", kStartTime + 4);
  map_->set("k0", "v", kStartTime + 6);
  map_->set("later", "v", kStartTime + 100);
  fakeNow = kStartTime + 50;
  qel_test::LogCapture log;
  map_->removeExpired();
  std::vector<std::string> expected;
  for (const char* key : {"k1", "k2", "k3", "k4", "k5"}) {
    expected.push_back(std::string("info: removing ") + key +
                       " from data store because it is expired");
  }
  EXPECT_EQ(log.text(), expected);
  EXPECT_EQ(map_->size(), 2u);
  log.clear();
  map_->removeExpired();
  EXPECT_EQ(log.text(), std::vector<std::string>{
                            "info: removing k0 from data store because it is expired"});
  EXPECT_EQ(map_->size(), 1u);
}

TEST_F(DataMapTest, RemoveExpiredWithLimitZeroRemovesNothing) {
  setExpirCheckLimitForTest(0);
  map_->setStatic("s", "base");
  map_->set("s", "v", kStartTime + 1);
  map_->set("a", "v", kStartTime + 1);
  fakeNow += 10;
  map_->removeExpired();
  EXPECT_EQ(map_->size(), 2u);
  EXPECT_EQ(read("a"), "<absent>");
  setExpirCheckLimitForTest(5);
  map_->removeExpired();
  EXPECT_EQ(map_->size(), 1u);
  EXPECT_EQ(read("s"), "base");
  EXPECT_TRUE(map_->expiryIndex().empty());
}

TEST_F(DataMapTest, ResettingAnExpirationMovesItsIndexPair) {
  map_->set("a", "1", kStartTime + 10);
  map_->set("a", "2", kStartTime + 20);
  map_->set("b", "1", kStartTime + 10);
  map_->set("b", "2", 0);
  const DataMap::ExpiryIndex expected{{static_cast<int32_t>(kStartTime + 20), "a"}};
  EXPECT_EQ(map_->expiryIndex(), expected);
}

TEST_F(DataMapTest, SingletonAndMonitoringValues) {
  try {
    DataMap::init();
    FAIL() << "a second init must raise";
  } catch (const qel_util::Bug& e) {
    EXPECT_STREQ(e.what(), "DataMap already inited");
    EXPECT_STREQ(e.where(), "DataMap:58 (Bug)");
  }
  EXPECT_EQ(DataMap::instance(), map_);
  map_->setStatic("s", "x");
  map_->set("a", "x", 0);
  fakeNow += 3;
  std::string value;
  map_->get("a", value);
  fakeNow += 1;
  map_->remove("nothing");
  std::string text;
  QEL_Corba::ValueTable* table = QEL_Corba::ValueTable::instance();
  ASSERT_TRUE(table->getValue("DataMap.Size", text));
  EXPECT_EQ(text, "2");
  ASSERT_TRUE(table->getValue("DataMap.TimeLastGet", text));
  EXPECT_EQ(text, std::to_string(kStartTime + 3));
  ASSERT_TRUE(table->getValue("DataMap.TimeLastSet", text));
  EXPECT_EQ(text, std::to_string(kStartTime));
  ASSERT_TRUE(table->getValue("DataMap.TimeLastRemove", text));
  EXPECT_EQ(text, std::to_string(kStartTime + 4));
  DataMap::uninit();
  try {
    DataMap::uninit();
    FAIL() << "uninit without a table must raise";
  } catch (const qel_util::Bug& e) {
    EXPECT_STREQ(e.what(), "DataMap not inited");
    EXPECT_STREQ(e.where(), "DataMap:67 (Bug)");
  }
}

// The monitor reads "DataMap.Size" on its own thread, holding no part of the
// store lock, while commits add and remove keys under it. (A race here shows
// under ThreadSanitizer.)
TEST_F(DataMapTest, SizeIsReadWhileCommitsChangeTheTable) {
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) {
      holmd::StoreLockGuard lock(holmd::storeLock());
      if (i % 2 == 0) {
        map_->set("k" + std::to_string(i % 100), "v", 0);
      } else {
        map_->remove("k" + std::to_string(i % 100 - 1));
      }
    }
    done = true;
  });
  QEL_Corba::ValueTable* table = QEL_Corba::ValueTable::instance();
  std::string text;
  bool sane = true;
  while (!done && sane) {
    sane = table->getValue("DataMap.Size", text) && (text == "0" || text == "1");
  }
  writer.join();
  EXPECT_TRUE(sane) << text;
  ASSERT_TRUE(table->getValue("DataMap.Size", text));
  EXPECT_EQ(text, "0");
}

}  // namespace
