// Damaged data, static and log files: whatever the bytes, loading and
// replaying neither crash nor loop, and everything that stood whole before
// the first damaged byte is kept. Damage to the data file that its layout
// shows is reported, and the file kept aside as it was.
//
// The files are written by the store itself, then damaged in every way a
// torn write or a stray editor can: cut at every offset, a byte changed or a
// separator inserted at every offset, and seeded random runs of several
// changes. Keys differ from each other in three bytes, so no damage made
// here turns a later record into the key of an earlier one.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "DataMap.h"
#include "Transaction.h"
#include "TransactionCommand.h"
#include "TransactionLog.h"
#include "holmd_test_util.h"
#include "qel_util/exception.h"
#include "test/support/log_capture.h"

namespace {

using holmd_test::kStartTime;

// One damaged copy of a file and the offset of its first changed byte.
struct Damage {
  std::string name;
  std::string bytes;
  size_t firstChanged;
};

// Texts inserted at an offset: separators, record codes, huge and negative
// numbers and an empty field.
const char* const kInsertions[] = {"\x1c", "\n", "\x1c\x1c", "1\x1c\n", "2\x1c\n", "4\x1c",
                                   "5\x1c", "99999999999999999999999", "-2147483649", "\x1c\n"};

std::vector<Damage> damagedCopies(const std::string& good, uint32_t seed) {
  std::vector<Damage> out;
  for (size_t at = 0; at < good.size(); ++at) {
    out.push_back({"cut at " + std::to_string(at), good.substr(0, at), at});
    for (char c : {'\x1c', '\n', '\0', '\xff', static_cast<char>(good[at] ^ 0x01)}) {
      std::string bytes = good;
      bytes[at] = c;
      if (bytes != good) out.push_back({"byte " + std::to_string(at) + " changed", bytes, at});
    }
    for (const char* text : kInsertions) {
      out.push_back({"insert at " + std::to_string(at), good.substr(0, at) + text + good.substr(at),
                     at});
    }
  }
  std::mt19937 random(seed);
  for (int n = 0; n < 300; ++n) {
    std::string bytes = good;
    size_t first = bytes.size();
    const int changes = 1 + static_cast<int>(random() % 4);
    for (int k = 0; k < changes && !bytes.empty(); ++k) {
      const size_t at = random() % bytes.size();
      if (at < first) first = at;
      switch (random() % 4) {
        case 0: bytes[at] = static_cast<char>(random()); break;
        case 1: bytes.insert(at, kInsertions[random() % (sizeof kInsertions / sizeof *kInsertions)]); break;
        case 2: bytes.erase(at, 1 + random() % 8); break;
        default: bytes.resize(at); break;
      }
    }
    out.push_back({"random run " + std::to_string(n), bytes, first});
  }
  return out;
}

// Three bytes apart from every other key made by this function.
std::string key(int i, int j) {
  const char c = static_cast<char>('A' + i * 3 + j);
  return std::string("k") + c + c + c;
}

class DamagedFilesTest : public holmd_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    DataMap::init();
  }
};

// The data file and the static file share their record layout.
TEST_F(DamagedFilesTest, LoadKeepsEveryRecordBeforeTheDamage) {
  DataMap* map = DataMap::instance();
  struct Record {
    std::string key, value;
    int32_t expiration;
  };
  std::vector<Record> records;
  for (int i = 0; i < 6; ++i) {
    const std::string value = i == 2 ? "" : (i == 4 ? "two\nlines" : "v" + std::to_string(i));
    const int32_t expiration = i % 2 == 0 ? 0 : static_cast<int32_t>(kStartTime + 1000 + i);
    records.push_back({key(i, 0), value, expiration});
    map->set(key(i, 0), value, expiration);
  }
  ASSERT_TRUE(map->save());
  const std::string good = readFile("ds.dat");
  // Where each record ends, and where its separators and line feed are, from
  // the layout of the saved file.
  std::vector<size_t> recordEnds;
  std::set<size_t> boundaries = {0}, delimiters;
  size_t end = 0;
  for (const Record& r : records) {
    delimiters.insert(end + r.key.size());
    delimiters.insert(end + r.key.size() + 1 + r.value.size());
    end += r.key.size() + r.value.size() + std::to_string(r.expiration).size() + 3;
    delimiters.insert(end - 1);
    recordEnds.push_back(end);
    boundaries.insert(end);
  }
  ASSERT_EQ(end, good.size());

  const std::string kept = "ds.dat.damaged." + std::to_string(kStartTime);
  for (const char* file : {"ds.dat", "ds.stat"}) {
    const bool isStatic = std::string(file) == "ds.stat";
    if (isStatic) {
      ASSERT_EQ(std::rename("ds.dat", "ds.stat"), 0);
    }
    for (const Damage& d : damagedCopies(good, isStatic ? 7 : 3)) {
      SCOPED_TRACE(std::string(file) + ": " + d.name);
      writeFile(file, d.bytes);
      qel_test::LogCapture log;
      ASSERT_NO_THROW(map->load());
      // A data file cut anywhere but between two records, or with a
      // separator or line feed changed, is reported as damaged and kept as
      // it was.
      const bool cut = d.name.compare(0, 4, "cut ") == 0;
      const bool delimiterChanged =
          d.name.compare(0, 5, "byte ") == 0 && delimiters.count(d.firstChanged) == 1;
      if (!isStatic && cut) {
        EXPECT_EQ(exists(kept), boundaries.count(d.bytes.size()) == 0);
      }
      if (!isStatic && delimiterChanged) {
        EXPECT_TRUE(exists(kept));
      }
      if (exists(kept)) {
        EXPECT_FALSE(isStatic);
        EXPECT_TRUE(readFile(kept) == d.bytes);
        ASSERT_EQ(std::remove(kept.c_str()), 0);
      }
      for (size_t i = 0; i < records.size() && recordEnds[i] <= d.firstChanged; ++i) {
        auto it = map->entries().find(records[i].key);
        ASSERT_NE(it, map->entries().end()) << records[i].key;
        EXPECT_EQ(it->second.value, records[i].value);
        if (isStatic) {
          EXPECT_EQ(it->second.staticValue, records[i].value);
        } else {
          EXPECT_EQ(it->second.expiration, records[i].expiration);
        }
      }
      // The table stays usable: an expiration run and a save go through.
      map->removeExpired();
      if (!isStatic) {
        ASSERT_TRUE(map->save());
      }
    }
  }
}

TEST_F(DamagedFilesTest, ReplayKeepsEveryTransactionCommittedBeforeTheDamage) {
  DataMap* map = DataMap::instance();
  // Transaction i sets two keys, deletes the second again and sets a third
  // with an expiration; its commit record ends at commitEnds[i].
  std::vector<std::map<std::string, std::string>> applied;
  std::vector<size_t> commitEnds;
  std::map<std::string, std::string> state;
  for (int i = 0; i < 5; ++i) {
    Transaction t;
    const std::string value = i == 3 ? "line\nfeed" : "v" + std::to_string(i);
    t.add(Transaction::CommandRef(new holmd::UpdateCommand(key(i, 0), value, 0)));
    t.add(Transaction::CommandRef(new holmd::UpdateCommand(key(i, 1), "gone", 0)));
    t.add(Transaction::CommandRef(new holmd::DeleteCommand(key(i, 1))));
    t.add(Transaction::CommandRef(new holmd::UpdateCommand(
        key(i, 2), "", static_cast<int32_t>(kStartTime + 500))));
    ASSERT_TRUE(t.commit(true, "ds.log"));
    state[key(i, 0)] = value;
    state[key(i, 2)] = "";
    applied.push_back(state);
    commitEnds.push_back(readFile("ds.log").size());
  }
  const std::string good = readFile("ds.log");
  ASSERT_EQ(contents(), state);
  map->load();
  EXPECT_TRUE(TransactionLog::replay("ds.log")) << "the undamaged log replays whole";
  EXPECT_EQ(contents(), state);

  for (const Damage& d : damagedCopies(good, 11)) {
    SCOPED_TRACE(d.name);
    map->load();  // empty: there is no data file
    writeFile("ds.log", d.bytes);
    qel_test::LogCapture log;
    ASSERT_NO_THROW(TransactionLog::replay("ds.log"));
    size_t kept = 0;
    while (kept < commitEnds.size() && commitEnds[kept] <= d.firstChanged) ++kept;
    if (kept > 0) {
      const std::map<std::string, std::string> table = contents();
      for (const auto& item : applied[kept - 1]) {
        auto it = table.find(item.first);
        ASSERT_NE(it, table.end()) << item.first;
        EXPECT_EQ(it->second, item.second) << item.first;
      }
      for (int i = 0; i < static_cast<int>(kept); ++i) {
        EXPECT_EQ(table.count(key(i, 1)), 0u);
      }
    }
  }
}

// A damaged log found at start-up is folded into the data file as far as it
// is whole and kept aside; the store then takes logged commits again.
TEST_F(DamagedFilesTest, RecoverFromEveryCutOfTheLog) {
  {
    Transaction t;
    t.add(Transaction::CommandRef(new holmd::UpdateCommand(key(0, 0), "first", 0)));
    ASSERT_TRUE(t.commit(true, "ds.log"));
  }
  const size_t firstEnd = readFile("ds.log").size();
  {
    Transaction t;
    t.add(Transaction::CommandRef(new holmd::UpdateCommand(key(1, 0), "second", 0)));
    ASSERT_TRUE(t.commit(true, "ds.log"));
  }
  const std::string good = readFile("ds.log");
  for (size_t at = 0; at <= good.size(); ++at) {
    SCOPED_TRACE("cut at " + std::to_string(at));
    std::remove("ds.dat");
    DataMap::instance()->load();
    writeFile("ds.log", good.substr(0, at));
    qel_test::LogCapture log;
    ASSERT_NO_THROW(TransactionLog::recover("ds.log"));
    EXPECT_FALSE(exists("ds.log"));
    EXPECT_FALSE(Transaction::logRefused());
    DataMap::instance()->load();
    if (at >= firstEnd) {
      EXPECT_EQ(contents().count(key(0, 0)), 1u);
    }
    if (at == good.size()) {
      EXPECT_EQ(contents().size(), 2u);
    }
  }
}

}  // namespace
