#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <vector>

#include "Config.h"
#include "DataMap.h"
#include "holmd_test_util.h"
#include "qel_util/exception.h"
#include "qel_util/file.h"
#include "test/support/child_process.h"
#include "test/support/fifo_wait.h"
#include "test/support/file_size_limit.h"
#include "test/support/log_capture.h"

namespace {

using holmd_test::fakeNow;
using holmd_test::fs;
using holmd_test::kStartTime;

class DataMapFilesTest : public holmd_test::StoreTest {};

TEST_F(DataMapFilesTest, SaveWritesDynamicValuesInKeyOrder) {
  DataMap::init();
  DataMap* map = DataMap::instance();
  map->setStatic("static-only", "s");
  map->setStatic("both", "s");
  map->set("both", "dyn", 0);
  map->set("b", "two\nlines", static_cast<int32_t>(kStartTime + 10));
  map->set("a", "x", 0);
  map->set("\xff", "high byte sorts last", 0);
  map->set("soon", "gone at the save", static_cast<int32_t>(kStartTime + 1));
  fakeNow = kStartTime + 1;
  mode_t mask = umask(0022);
  ASSERT_TRUE(map->save());
  umask(mask);
  EXPECT_EQ(readFile("ds.dat"), fs("a|x|0\n"
                                   "b|two\nlines|1700000010\n"
                                   "both|dyn|0\n"
                                   "\xff|high byte sorts last|0\n"));
  struct stat st;
  ASSERT_EQ(stat("ds.dat", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(exists("ds.dat.tmp"));
}

TEST_F(DataMapFilesTest, SaveAndLoadRoundTrip) {
  setDataFileNameForTest("data file");
  DataMap::init();
  DataMap::instance()->set("key\nwith lf", "value\nwith lf", 0);
  DataMap::instance()->set("e", "", static_cast<int32_t>(kStartTime + 60));
  DataMap::uninit();  // saves
  DataMap::init();
  std::map<std::string, std::string> expected{{"key\nwith lf", "value\nwith lf"}, {"e", ""}};
  EXPECT_EQ(contents(), expected);
  EXPECT_EQ(DataMap::instance()->entries().at("e").expiration, kStartTime + 60);
}

// A table that takes several of the save's 1 MiB write chunks, with one value
// larger than a chunk by itself, reads back record by record as it was.
TEST_F(DataMapFilesTest, TableOfSeveralChunksRoundTripsRecordByRecord) {
  typedef std::map<std::string, std::pair<std::string, int32_t>> Records;
  Records written;
  for (int i = 0; i < 4000; ++i) {
    std::string value(static_cast<size_t>(i * 37 % 1500), static_cast<char>('a' + i % 26));
    int32_t expiration = i % 3 == 0 ? static_cast<int32_t>(kStartTime + 1000 + i) : 0;
    written["key" + std::to_string(i)] = {value, expiration};
  }
  written["huge"] = {std::string(1536 * 1024, 'h'), 0};
  DataMap::init();
  for (const auto& record : written) {
    DataMap::instance()->set(record.first, record.second.first, record.second.second);
  }
  DataMap::uninit();  // saves
  struct stat st;
  ASSERT_EQ(stat("ds.dat", &st), 0);
  EXPECT_GT(st.st_size, 4 << 20);
  DataMap::init();
  Records read;
  for (const auto& item : DataMap::instance()->entries()) {
    read[item.first] = {item.second.value, item.second.expiration};
  }
  EXPECT_EQ(read.size(), written.size());
  int differing = 0;
  for (const auto& record : written) {
    auto found = read.find(record.first);
    if (found != read.end() && found->second == record.second) continue;
    if (differing++ == 0) ADD_FAILURE() << "first record not read back: " << record.first;
  }
  EXPECT_EQ(differing, 0);
}

// A chunk that can't be written (here: past the file size limit) fails the
// save; the old data file stays and no temporary file is left.
TEST_F(DataMapFilesTest, AChunkThatCantBeWrittenFailsTheSave) {
  writeFile("ds.dat", fs("a|old|0\n"));
  DataMap::init();
  for (int i = 0; i < 3000; ++i) {
    DataMap::instance()->set("k" + std::to_string(i), std::string(1000, 'v'), 0);
  }
  qel_test::LogCapture log;
  bool saved;
  {
    qel_test::FileSizeLimit limit((1 << 20) + (1 << 19));  // the first chunk fits, the second doesn't
    ASSERT_TRUE(limit.ok());
    saved = DataMap::instance()->save();
  }
  EXPECT_FALSE(saved);
  EXPECT_EQ(readFile("ds.dat"), fs("a|old|0\n"));
  EXPECT_FALSE(exists("ds.dat.tmp"));
  EXPECT_TRUE(log.mentions("couldn't write temporary file ds.dat.tmp"));
}

// Stands in for the system's writes, data syncs and folder syncs
// (qel_util::FileIo) while it lives: all do the real work, except that a
// chosen write, data sync or folder sync fails with EIO. Calls are numbered
// from 1 in the order they are made.
class DataIoFaults : public qel_util::FileIo {
 public:
  DataIoFaults() : previous_(install(this)) {}
  ~DataIoFaults() override { install(previous_); }

  struct State {
    int writes = 0;
    int syncs = 0;
    int failingWrite = 0;  // 0: none
    int failingSync = 0;
    // At the last sync: the size of the file synced, and whether the
    // temporary file still had its name (so the rename came after).
    long long syncedSize = -1;
    bool syncedBeforeRename = false;
    int folderSyncs = 0;
    int failingFolderSync = 0;
    // At the last folder sync: whether the rename was done.
    bool folderSyncedAfterRename = false;
  };
  State state;

  ssize_t write(int fd, const void* data, size_t length) override {
    if (++state.writes == state.failingWrite) {
      errno = EIO;
      return -1;
    }
    return FileIo::write(fd, data, length);
  }
  int dataSync(int fd) override {
    struct stat st;
    state.syncedSize = fstat(fd, &st) == 0 ? st.st_size : -1;
    state.syncedBeforeRename = access("ds.dat.tmp", F_OK) == 0;
    if (++state.syncs == state.failingSync) {
      errno = EIO;
      return -1;
    }
    return FileIo::dataSync(fd);
  }
  int sync(int fd) override {
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      state.folderSyncedAfterRename = access("ds.dat.tmp", F_OK) != 0;
      if (++state.folderSyncs == state.failingFolderSync) {
        errno = EIO;
        return -1;
      }
    }
    return FileIo::sync(fd);
  }

 private:
  FileIo* previous_;
};

// A table of several 1 MiB chunks is written chunk by chunk, then synced
// whole before the rename, and the folder is synced after it. Each of the
// writes and the sync fails in turn: the save fails, the old data file stays
// and no temporary file is left. A failed folder sync fails the save too:
// the new data file is in place, but its name may not survive a crash, so
// the caller must keep the transaction log.
TEST_F(DataMapFilesTest, EveryFailedWriteOrSyncFailsTheSave) {
  const std::string old = fs("a|old|0\n");
  writeFile("ds.dat", old);
  DataMap::init();
  for (int i = 0; i < 3000; ++i) {
    DataMap::instance()->set("k" + std::to_string(i), std::string(1000, 'v'), 0);
  }
  DataIoFaults io;
  DataIoFaults::State& calls = io.state;
  ASSERT_TRUE(DataMap::instance()->save());
  const long long size = static_cast<long long>(readFile("ds.dat").size());
  const int writes = calls.writes;
  EXPECT_GE(writes, 3) << "the first chunk, a middle one and the last";
  EXPECT_EQ(calls.syncs, 1);
  EXPECT_EQ(calls.syncedSize, size) << "synced after the last write";
  EXPECT_TRUE(calls.syncedBeforeRename);
  EXPECT_EQ(calls.folderSyncs, 1);
  EXPECT_TRUE(calls.folderSyncedAfterRename);

  struct Fault {
    int write;
    int sync;
  };
  std::vector<Fault> faults;
  for (int n = 1; n <= writes; ++n) faults.push_back({n, 0});
  faults.push_back({0, 1});
  for (const Fault& fault : faults) {
    SCOPED_TRACE("write " + std::to_string(fault.write) + " sync " + std::to_string(fault.sync));
    writeFile("ds.dat", old);
    calls = DataIoFaults::State();
    calls.failingWrite = fault.write;
    calls.failingSync = fault.sync;
    qel_test::LogCapture log;
    EXPECT_FALSE(DataMap::instance()->save());
    EXPECT_TRUE(readFile("ds.dat") == old) << "the old data file is replaced";
    EXPECT_FALSE(exists("ds.dat.tmp"));
    EXPECT_TRUE(log.contains(qel_util::Severity::kError,
                             "couldn't write temporary file ds.dat.tmp: Input/output error"))
        << testing::PrintToString(log.text());
  }

  calls = DataIoFaults::State();
  calls.failingFolderSync = 1;
  qel_test::LogCapture log;
  EXPECT_FALSE(DataMap::instance()->save());
  EXPECT_EQ(readFile("ds.dat").size(), static_cast<size_t>(size));
  EXPECT_TRUE(log.contains(qel_util::Severity::kError, "couldn't sync the folder of ds.dat"))
      << testing::PrintToString(log.text());
}

// Whatever an earlier save or someone else left under the temporary name is
// replaced by a new file: the save neither blocks on a FIFO nor writes
// through a link into another file.
TEST_F(DataMapFilesTest, LeftoverTemporaryFileIsReplaced) {
  struct Case {
    const char* name;
    std::function<int()> make;
  };
  const Case cases[] = {
      {"regular file", [] { return writeFile("ds.dat.tmp", "stale"), 0; }},
      {"FIFO", [] { return mkfifo("ds.dat.tmp", 0644); }},
      {"symbolic link", [] { return symlink("other", "ds.dat.tmp"); }},
      {"hard link", [] { return link("other", "ds.dat.tmp"); }},
  };
  DataMap::init();
  DataMap::instance()->set("a", "new", 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile("other", "untouched");
    ASSERT_EQ(c.make(), 0);
    bool saved = false;
    qel_test::returnsWithoutWaiting([&] { saved = DataMap::instance()->save(); }, {"ds.dat.tmp"});
    EXPECT_TRUE(saved);
    EXPECT_EQ(readFile("ds.dat"), fs("a|new|0\n"));
    EXPECT_EQ(readFile("other"), "untouched");
    EXPECT_FALSE(exists("ds.dat.tmp"));
  }
}

// Data and static files as they may be found on disk, and the table read
// from them. The data file is written by save() alone, so whatever else it
// holds is damage: the records that can be read are loaded, the damage is
// logged at critical level, and the file is kept as it was under a name of
// its own, which the next save leaves alone.
TEST_F(DataMapFilesTest, LoadReadsFilesByTheirDelimiters) {
  // What the load reports about the data file: how many records it found
  // damaged, and the byte where the first of them begins.
  struct Damage {
    int records;  // 0: the data file is whole
    int firstByte;
  };
  const Damage kWhole = {0, 0};
  struct Case {
    const char* name;
    std::string staticFile;  // "" = no file
    std::string dataFile;
    std::map<std::string, std::string> expected;
    Damage damage;
  };
  const std::string past = std::to_string(kStartTime - 1);
  const std::string now = std::to_string(kStartTime);
  const Case cases[] = {
      {"empty data file", "", "", {}, kWhole},
      {"expired at load", "", fs("a|1|" + past + "\nb|2|" + now + "\nc|3|-4\n"), {}, kWhole},
      {"later record wins", "", fs("a|1|0\na|2|0\n"), {{"a", "2"}}, kWhole},
      {"static third field ignored", fs("s|1|\nt|2|whatever text\nu|3|0\n"), "",
       {{"s", "1"}, {"t", "2"}, {"u", "3"}}, kWhole},
      {"static file cut", fs("s|1|\nt|2"), "", {{"s", "1"}}, kWhole},
      {"data over static", fs("s|base|\n"), fs("s|data|0\n"), {{"s", "data"}}, kWhole},
      {"expired data leaves static", fs("s|base|\n"), fs("s|data|" + past + "\n"),
       {{"s", "base"}}, kWhole},
      {"last record without line feed", "", fs("a|1|0\nb|2|0"), {{"a", "1"}, {"b", "2"}}, {1, 6}},
      {"cut inside the value", "", fs("a|1|0\nb|2"), {{"a", "1"}}, {1, 6}},
      {"cut inside the key", "", fs("a|1|0\nb"), {{"a", "1"}}, {1, 6}},
      {"cut after the value's separator", "", fs("a|1|0\nb|2|"), {{"a", "1"}}, {1, 6}},
      {"expiration without digits", "", fs("a|1|junk\nb|2|0\n"), {{"b", "2"}}, {1, 0}},
      {"expiration with a blank and a sign", "", fs("a|1| +7\nb|2|0\n"), {{"b", "2"}}, {1, 0}},
      {"empty expiration", "", fs("a|1|\nb|2|0\n"), {{"b", "2"}}, {1, 0}},
      {"two bad expirations", "", fs("a|1|x\nb|2|0\nc|3|-\n"), {{"b", "2"}}, {2, 0}},
      {"key's separator flipped", "", fs("a|1|0\nbx2|0\nc|3|0\nd|4|0\n"),
       {{"a", "1"}, {"d", "4"}}, {1, 6}},
      {"value's separator flipped", "", fs("a|1|0\nb|2x0\nc|3|0\nd|4|0\n"),
       {{"a", "1"}, {"d", "4"}}, {1, 6}},
      {"line feed flipped", "", fs("a|1|0xb|2|0\nc|3|0\n"), {{"c", "3"}}, {1, 0}},
      {"line feed flipped to a separator", "", fs("a|1|0|b|2|0\nc|3|0\n"), {{"c", "3"}}, {1, 0}},
      {"separator inside a value", "", fs("a|1|0\nb|x|y|0\nc|3|0\n"),
       {{"a", "1"}, {"c", "3"}}, {1, 6}},
  };
  const std::string kept = "ds.dat.damaged." + std::to_string(kStartTime);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.staticFile.empty()) writeFile("ds.stat", c.staticFile);
    writeFile("ds.dat", c.dataFile);
    qel_test::LogCapture log;
    DataMap::init();
    EXPECT_EQ(contents(), c.expected);
    EXPECT_TRUE(readFile("ds.dat") == c.dataFile) << "the data file stays in place";
    const bool damaged = c.damage.records != 0;
    const std::string report =
        damaged ? std::to_string(c.damage.records) + " damaged record(s), the first at byte " +
                      std::to_string(c.damage.firstByte)
                : "";
    EXPECT_EQ(log.contains(qel_util::Severity::kCritical,
                           "damaged data file ds.dat kept as " + kept + ": " + report),
              damaged)
        << testing::PrintToString(log.text());
    EXPECT_EQ(exists(kept), damaged);
    DataMap::uninit();  // saves what was read
    if (damaged) {
      EXPECT_EQ(readFile(kept), c.dataFile) << "the damaged file is kept as it was";
      std::remove(kept.c_str());
    }
    std::remove("ds.stat");
    std::remove("ds.dat");
  }
}

// A damaged data file that can't be kept aside (here its kept name is too
// long for the file system) stops start-up before any save could replace
// the only copy; nothing claims it was kept.
TEST_F(DataMapFilesTest, DamagedDataFileThatCantBeKeptAsideStopsInit) {
  const std::string name(240, 'd');
  const std::string damaged = fs("a|1|0\nb|2");
  setDataFileNameForTest(name);
  writeFile(name, damaged);
  qel_test::LogCapture log;
  try {
    DataMap::init();
    ADD_FAILURE() << "init must raise";
  } catch (const qel_util::InitException& e) {
    EXPECT_EQ(e.what(), "damaged data file " + name + " can't be kept aside: File name too long");
  }
  EXPECT_EQ(DataMap::instance(), nullptr);
  EXPECT_FALSE(log.mentions("kept as")) << testing::PrintToString(log.text());
  EXPECT_TRUE(readFile(name) == damaged);
}

TEST_F(DataMapFilesTest, ExpirationsAreClampedToThirtyTwoBits) {
  writeFile("ds.dat", fs("big|1|99999999999\nsmall|2|-99999999999\n"));
  DataMap::init();
  EXPECT_EQ(DataMap::instance()->entries().at("big").expiration, INT32_MAX);
  EXPECT_EQ(DataMap::instance()->entries().count("small"), 0u);
}

TEST_F(DataMapFilesTest, MissingFilesGiveAnEmptyTableAndNameTheFiles) {
  qel_test::LogCapture log;
  DataMap::init();
  EXPECT_EQ(DataMap::instance()->size(), 0u);
  EXPECT_TRUE(log.contains(qel_util::Severity::kInfo, "loading static data file ds.stat"));
  EXPECT_TRUE(log.contains(qel_util::Severity::kInfo, "loading data file ds.dat"));
}

// A file that exists but can't be read stops start-up: a later save would
// otherwise replace good data with an empty table. So does one that is not
// a regular file: a FIFO would block start-up until some writer came.
TEST_F(DataMapFilesTest, UnreadableFileStopsInit) {
  for (const char* name : {"ds.dat", "ds.stat"}) {
    for (bool fifo : {false, true}) {
      SCOPED_TRACE(std::string(name) + (fifo ? " is a FIFO" : " is a folder"));
      ASSERT_EQ(fifo ? mkfifo(name, 0644) : mkdir(name, 0755), 0);
      try {
        qel_test::returnsWithoutWaiting([] { DataMap::init(); }, {name});
        ADD_FAILURE() << "init must raise";
      } catch (const qel_util::InitException& e) {
        EXPECT_EQ(e.what(), "couldn't read " + std::string(name) + ": not a regular file");
      }
      EXPECT_EQ(DataMap::instance(), nullptr);
      ASSERT_EQ(fifo ? unlink(name) : rmdir(name), 0);
    }
  }
}

TEST_F(DataMapFilesTest, FailedSaveKeepsTheOldDataFile) {
  writeFile("ds.dat", fs("a|old|0\n"));
  DataMap::init();
  DataMap::instance()->set("a", "new", 0);
  ASSERT_EQ(mkdir("ds.dat.tmp", 0755), 0);  // the temporary file can't be made
  qel_test::LogCapture log;
  EXPECT_FALSE(DataMap::instance()->save());
  EXPECT_EQ(readFile("ds.dat"), fs("a|old|0\n"));
  EXPECT_TRUE(log.contains(qel_util::Severity::kError,
                           "couldn't create temporary file ds.dat.tmp: ds.dat.tmp is a folder"))
      << testing::PrintToString(log.text());
  ASSERT_EQ(rmdir("ds.dat.tmp"), 0);
  EXPECT_TRUE(DataMap::instance()->save());
  EXPECT_EQ(readFile("ds.dat"), fs("a|new|0\n"));
}

// A leftover temporary file that can't be removed (its folder is read-only to
// the saver: a process without root's rights when the test runs as root):
// the error says why it couldn't be removed, not that the new file's name is
// taken.
TEST_F(DataMapFilesTest, LeftoverTemporaryFileThatCantBeRemovedIsExplained) {
  DataMap::init();
  DataMap::instance()->set("a", "x", 0);
  writeFile("ds.dat.tmp", "stale");
  ASSERT_EQ(chmod(".", 0555), 0);
  const int status = qel_test::runAsNobody([] {
    qel_test::LogCapture log;
    if (DataMap::instance()->save()) return 11;
    if (!log.contains(qel_util::Severity::kError,
                      "couldn't create temporary file ds.dat.tmp: Permission denied")) {
      return 12;
    }
    return 0;
  });
  ASSERT_EQ(chmod(".", 0700), 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(readFile("ds.dat.tmp"), "stale");
}

TEST_F(DataMapFilesTest, FailedRenameReturnsFalse) {
  DataMap::init();
  setDataFileNameForTest("folder");
  ASSERT_EQ(mkdir("folder", 0755), 0);
  writeFile("folder/inside", "x");  // a rename over a non-empty folder fails
  DataMap::instance()->set("a", "x", 0);
  qel_test::LogCapture log;
  EXPECT_FALSE(DataMap::instance()->save());
  EXPECT_TRUE(log.contains(qel_util::Severity::kInfo, "couldn't rename file folder.tmp to folder"));
  ASSERT_EQ(std::remove("folder/inside"), 0);
  ASSERT_EQ(rmdir("folder"), 0);
}

}  // namespace
