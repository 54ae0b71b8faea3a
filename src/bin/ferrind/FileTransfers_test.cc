#include "src/bin/ferrind/FileTransfers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "test/support/file_size_limit.h"
#include "test/support/files.h"
#include "test/support/log_capture.h"

namespace ferrind {
namespace {

using qel_test::listDir;
using qel_test::readFile;
using qel_test::removeTree;
using qel_util::Severity;

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Plays the execution thread: which messages are active, which were aborted.
class TransfersTest : public ::testing::Test, public FileTransfers::Owner {
 protected:
  void SetUp() override {
    root_ = qel_test::makeTempDir("ferrind_files");
    ASSERT_FALSE(root_.empty());
    tmp_ = root_ + "/tmp";
    out_ = root_ + "/out";
    mkdir(tmp_.c_str(), 0755);
    mkdir(out_.c_str(), 0755);
    for (uint32_t id : {1u, 2u, 3u, 0x80000001u}) active_.insert({7, id});
  }
  void TearDown() override { removeTree(root_); }

  bool transferMsgActive(int receiverId, uint32_t msgId) override {
    return active_.count({receiverId, msgId}) != 0;
  }
  void abortTransferMsg(int receiverId, uint32_t msgId) override {
    aborted_.push_back({receiverId, msgId});
    tmpFilesAtAbort_.push_back(listDir(tmp_).size());
    active_.erase({receiverId, msgId});
  }
  std::string tmpDir() override { return tmp_; }

  std::string out(const std::string& name) const { return out_ + "/" + name; }
  std::vector<std::pair<int, uint32_t>> abortedOnly(uint32_t msgId) const {
    return {{7, msgId}};
  }

  std::string root_, tmp_, out_;
  std::set<std::pair<int, uint32_t>> active_;
  std::vector<std::pair<int, uint32_t>> aborted_;
  std::vector<size_t> tmpFilesAtAbort_;  // temporary files when each abort came
  qel_test::LogCapture log_;
  FileTransfers files_{this};
};

TEST_F(TransfersTest, FileIsWrittenToATemporaryFileThenMovedIntoPlace) {
  const std::string name = out("c.dat");
  files_.started(name, 7, 1, 11);
  const std::string tmp = files_.tmpPathOf(name);
  ASSERT_EQ(tmp_ + "/c.dat.tmp", tmp.substr(0, tmp.size() - 2));
  files_.data(name, 7, 1, "hello ");
  files_.data(name, 7, 1, "");
  files_.data(name, 7, 1, std::string("wor\0ld", 6));
  EXPECT_TRUE(exists(tmp));
  EXPECT_FALSE(exists(name));
  files_.ended(name, 7, 1, 0);
  EXPECT_EQ(std::string("hello wor\0ld", 12), readFile(name));
  EXPECT_TRUE(listDir(tmp_).empty());
  EXPECT_EQ(0u, files_.size());
  EXPECT_TRUE(aborted_.empty());
  EXPECT_TRUE(log_.contains(Severity::kInfo, "file transfer starting:  " + name + ", size 11"));
  EXPECT_TRUE(log_.contains(Severity::kInfo, "received file " + name));
}

TEST_F(TransfersTest, EmptyFileIsCreatedEmpty) {
  files_.started(out("empty"), 7, 1, 0);
  files_.data(out("empty"), 7, 1, "");
  files_.ended(out("empty"), 7, 1, 0);
  EXPECT_TRUE(exists(out("empty")));
  EXPECT_EQ("", readFile(out("empty")));
}

TEST_F(TransfersTest, InterleavedTransfersComeOutByteExact) {
  const std::string a = out("a.bin"), b = out("b.bin");
  files_.started(a, 7, 1, 8);
  files_.started(b, 7, 2, 0);  // an announced size of 0 must not divide by zero
  std::string expectA, expectB;
  for (int i = 0; i < 50; ++i) {
    std::string chunkA(100 + i, char('a' + i % 26)), chunkB(3 * i, char(i));
    files_.data(a, 7, 1, chunkA);
    files_.data(b, 7, 2, chunkB);
    expectA += chunkA;
    expectB += chunkB;
  }
  files_.ended(b, 7, 2, 0);
  files_.ended(a, 7, 1, 0);
  EXPECT_EQ(expectA, readFile(a));
  EXPECT_EQ(expectB, readFile(b));
  EXPECT_TRUE(listDir(tmp_).empty());
  EXPECT_TRUE(aborted_.empty());
  // The first switch from a to b: a has 100 of 8 announced bytes.
  EXPECT_TRUE(log_.contains(Severity::kInfo, "Preempt a.bin (1250% done) ==switch-to==> b.bin"));
  EXPECT_TRUE(log_.contains(Severity::kInfo, "Preempt b.bin (100% done) ==switch-to==> a.bin"));
}

TEST_F(TransfersTest, SecondStartOfANameAbortsTheOlderMessageOnly) {
  const std::string name = out("same");
  files_.started(name, 7, 1, 0);
  files_.data(name, 7, 1, "old");
  const std::string oldTmp = files_.tmpPathOf(name);
  files_.started(name, 7, 2, 0);
  EXPECT_EQ(abortedOnly(1), aborted_);
  EXPECT_FALSE(exists(oldTmp));
  EXPECT_TRUE(log_.contains(Severity::kError,
                            "More than one msg attempting concurrent transfer of: " + name +
                                "  * Abort prior msg: 1"));
  // Late notifications of the older message leave the newer transfer alone.
  files_.data(name, 7, 2, "new");
  files_.data(name, 7, 1, "late");
  files_.stopped(name, 7, 1);
  files_.ended(name, 7, 1, 0);
  files_.data(name, 7, 2, "er");
  files_.ended(name, 7, 2, 0);
  EXPECT_EQ("newer", readFile(name));
  EXPECT_TRUE(listDir(tmp_).empty());
}

TEST_F(TransfersTest, AnyStopClosesTheActiveFile) {
  // After a stop no file is active, so the next chunk of another transfer
  // switches to it without a switch line; nothing of the two is lost.
  const std::string a = out("a"), b = out("b");
  files_.started(a, 7, 1, 4);
  files_.started(b, 7, 2, 4);
  files_.data(a, 7, 1, "a1");
  files_.data(b, 7, 2, "b1");
  const std::vector<std::pair<std::string, uint32_t>> stops = {
      {out("unknown"), 3},  // a name without a transfer
      {a, 3},               // a name in progress, of another message
  };
  for (const auto& stop : stops) {
    log_.clear();
    files_.stopped(stop.first, 7, stop.second);
    files_.data(a, 7, 1, "a");
    EXPECT_FALSE(log_.mentions("Preempt")) << stop.first;
    files_.stopped(stop.first, 7, stop.second);
    files_.data(b, 7, 2, "b");
    EXPECT_FALSE(log_.mentions("Preempt")) << stop.first;
  }
  files_.ended(a, 7, 1, 0);
  files_.ended(b, 7, 2, 0);
  EXPECT_EQ("a1aa", readFile(a));
  EXPECT_EQ("b1bb", readFile(b));
  EXPECT_TRUE(aborted_.empty());
}

TEST_F(TransfersTest, FailuresAbortTheMessageAndLeaveNoTemporaryFile) {
  struct Case {
    const char* what;
    std::string name;
    uint8_t compression;
    bool stop;
    std::string logLine;  // %TMP% stands for the temporary file's path
    bool vanishes = false;  // its temporary file is removed by someone else
  };
  const uint32_t bigId = 0x80000001u;
  const std::vector<Case> cases = {
      {"compressed file", out("z"), 1, false,
       "Unsupported compression (1) for file (" + out("z") + "), id (2147483649)"},
      {"missing destination folder", out("no/such/dir/f"), 0, false,
       "error renaming file to " + out("no/such/dir/f") + ": No such file or directory"},
      {"temporary file gone", out("g"), 0, false,
       "error renaming file to " + out("g") + ": its temporary file %TMP% is gone", true},
      {"stopped mid-way", out("s"), 0, true, "msg -2147483647: stop collecting file " + out("s")},
  };
  for (const Case& c : cases) {
    active_.insert({7, bigId});
    aborted_.clear();
    files_.started(c.name, 7, bigId, 4);
    files_.data(c.name, 7, bigId, "abcd");
    std::string logLine = c.logLine;
    if (logLine.find("%TMP%") != std::string::npos) {
      logLine.replace(logLine.find("%TMP%"), 5, files_.tmpPathOf(c.name));
    }
    if (c.vanishes) {
      ASSERT_EQ(0, unlink(files_.tmpPathOf(c.name).c_str()));
    }
    if (c.stop) {
      files_.stopped(c.name, 7, bigId);
      EXPECT_TRUE(aborted_.empty()) << c.what;
    } else {
      files_.ended(c.name, 7, bigId, c.compression);
      EXPECT_EQ(abortedOnly(bigId), aborted_) << c.what;
      // The message is aborted before its temporary file goes.
      EXPECT_EQ(c.vanishes ? 0u : 1u, tmpFilesAtAbort_.back()) << c.what;
    }
    EXPECT_TRUE(log_.mentions(logLine)) << c.what << ": " << ::testing::PrintToString(log_.text());
    EXPECT_FALSE(exists(c.name)) << c.what;
    EXPECT_TRUE(listDir(tmp_).empty()) << c.what;
    EXPECT_EQ(0u, files_.size()) << c.what;
  }
}

TEST_F(TransfersTest, RefusedStartsRecordNothing) {
  const std::string longName = std::string(300, 'n');
  // A temporary folder where every name for "f" is taken.
  const std::string full = root_ + "/full";
  mkdir(full.c_str(), 0755);
  const std::string chars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (char first : chars) {
    for (char second : chars) close(creat((full + "/f.tmp" + first + second).c_str(), 0644));
  }
  struct Case {
    const char* what;
    std::string name;
    std::string tmpDir;
    std::vector<std::string> logLines;
    // Whether the next chunk of another transfer finds the refused file
    // named active (after a failed open, not after a failed name).
    bool leftActive;
  };
  const std::string cantCreate =
      "can't create tmp file in %DIR% for file tran of " + out("f") + "; abort msg";
  auto in = [](std::string line, const std::string& dir) {
    return line.replace(line.find("%DIR%"), 5, dir);
  };
  const std::vector<Case> cases = {
      {"empty name", "", tmp_, {"invalid file name"}, false},
      {"name ending in a slash", out("dir/"), tmp_, {"invalid file name"}, false},
      {"name holding a NUL", out(std::string("a\0b", 3)), tmp_, {"invalid file name"}, false},
      {"temporary name too long", out(longName), tmp_,
       {"Can't create temp name for file " + out(longName)}, false},
      {"every temporary name taken", out("f"), full,
       {"Can't create temp name for file " + out("f"), in(cantCreate, full)}, false},
      {"missing temporary folder", out("f"), root_ + "/none",
       {"writing new tmp file " + root_ + "/none/f.tmp", in(cantCreate, root_ + "/none")}, true},
  };
  const std::string live = out("live");
  files_.started(live, 7, 1, 1);
  for (const Case& c : cases) {
    active_.insert({7, 3});
    aborted_.clear();
    log_.clear();
    tmp_ = c.tmpDir;
    files_.started(c.name, 7, 3, 1);
    EXPECT_EQ(abortedOnly(3), aborted_) << c.what;
    EXPECT_EQ(1u, files_.size()) << c.what;  // the live transfer only
    for (const std::string& line : c.logLines) {
      EXPECT_TRUE(log_.mentions(line)) << c.what << ": " << line;
    }
    files_.data(live, 7, 1, "x");
    EXPECT_EQ(c.leftActive, log_.contains(Severity::kError, "Bug - activeFile <" + c.name +
                                                                "> not empty, but not found.  New file " +
                                                                live))
        << c.what;
    // Chunks and the end of a refused transfer do nothing.
    files_.data(c.name, 7, 3, "x");
    files_.ended(c.name, 7, 3, 0);
    EXPECT_EQ(abortedOnly(3), aborted_) << c.what;
  }
  files_.ended(live, 7, 1, 0);
  EXPECT_EQ(std::string(cases.size(), 'x'), readFile(live));
}

// A message aborted before its file starts, or while the file comes in:
// the file is dropped, and the log says so once.
TEST_F(TransfersTest, InactiveMessagesAreIgnoredAndTheirEndsDiscard) {
  files_.started(out("never"), 7, 99, 1);  // 99 was aborted already
  files_.data(out("never"), 7, 99, "part");
  files_.ended(out("never"), 7, 99, 0);
  EXPECT_EQ(0u, files_.size());
  files_.started(out("gone"), 7, 1, 1);
  files_.data(out("gone"), 7, 1, "part");
  active_.erase({7, 1});  // aborted elsewhere
  files_.data(out("gone"), 7, 1, "more");
  files_.ended(out("gone"), 7, 1, 0);
  EXPECT_FALSE(exists(out("gone")));
  EXPECT_TRUE(listDir(tmp_).empty());
  EXPECT_TRUE(aborted_.empty());
  std::vector<std::string> warnings;
  for (const std::string& line : log_.text()) {
    if (line.rfind("warning: ", 0) == 0) warnings.push_back(line);
  }
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "warning: file " + out("never") + " of msg 99 dropped: the message was aborted",
                          "warning: file " + out("gone") + " of msg 1 dropped: the message was aborted"}));
}

TEST_F(TransfersTest, LargeFilesAndFailedWrites) {
  // More than the gathered amount, in datagram-sized chunks, switching
  // between two transfers now and then.
  std::string big, small;
  files_.started(out("big"), 7, 1, 0);
  files_.started(out("small"), 7, 2, 0);
  for (int i = 0; i < 800; ++i) {
    std::string chunk(1382, char(i * 7));
    big += chunk;
    files_.data(out("big"), 7, 1, chunk);
    if (i % 300 == 0) {
      small += std::to_string(i);
      files_.data(out("small"), 7, 2, std::to_string(i));
    }
  }
  files_.ended(out("big"), 7, 1, 0);
  files_.ended(out("small"), 7, 2, 0);
  EXPECT_TRUE(readFile(out("big")) == big);
  EXPECT_EQ(small, readFile(out("small")));

  // A write that fails (the file size limit) aborts the message; its end
  // then finds it inactive and discards the file.
  {
    qel_test::FileSizeLimit limit(100000);
    ASSERT_TRUE(limit.ok());
    files_.started(out("limited"), 7, 3, 0);
    for (int i = 0; i < 300; ++i) files_.data(out("limited"), 7, 3, std::string(1382, 'l'));
  }
  EXPECT_EQ(abortedOnly(3), aborted_);
  EXPECT_TRUE(log_.contains(Severity::kError, "couldn't write file " + out("limited") + "; aborting msg"));
  files_.ended(out("limited"), 7, 3, 0);
  EXPECT_FALSE(exists(out("limited")));
  EXPECT_TRUE(listDir(tmp_).empty());
}

// More than ten transfers in progress are warned about when their number
// rises above ten and at each new high after that, never for a chunk.
TEST_F(TransfersTest, ManyTransfersAreWarnedAboutAtTheThresholdAndNewHighs) {
  auto start = [&](uint32_t id) {
    active_.insert({7, id});
    files_.started(out("f" + std::to_string(id)), 7, id, 1);
  };
  auto end = [&](uint32_t id) { files_.ended(out("f" + std::to_string(id)), 7, id, 0); };
  auto chunk = [&](uint32_t id) { files_.data(out("f" + std::to_string(id)), 7, id, "abc", {1, 1, 1}); };
  const struct {
    const char* what;
    std::function<void()> step;
    const char* warning;  // null: none
  } steps[] = {
      {"ten", [&] { for (uint32_t id = 10; id < 20; ++id) start(id); }, nullptr},
      {"the eleventh", [&] { start(20); }, "File Info Map size = 11 entries"},
      {"chunks", [&] { chunk(20); chunk(10); }, nullptr},
      {"the twelfth", [&] { start(21); }, "File Info Map size = 12 entries"},
      {"down to eleven", [&] { end(21); }, nullptr},
      {"twelve again", [&] { start(22); chunk(22); }, nullptr},
      {"thirteen", [&] { start(23); }, "File Info Map size = 13 entries"},
      {"down to ten", [&] { end(23); end(22); end(20); }, nullptr},
      {"eleven again", [&] { start(24); chunk(24); }, "File Info Map size = 11 entries"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    log_.clear();
    s.step();
    std::vector<std::string> warnings;
    for (const auto& line : log_.lines()) {
      if (line.second.find("File Info Map") != std::string::npos) warnings.push_back(line.second);
    }
    EXPECT_EQ(s.warning == nullptr ? std::vector<std::string>{} : std::vector<std::string>{s.warning},
              warnings);
  }
  EXPECT_EQ(11u, files_.size());
}

// A file that lost datagrams on the way is stored all the same, with one
// warning that names it, the number lost and the bytes stored against the
// announced size.
TEST_F(TransfersTest, FileStoredShortIsWarnedAbout) {
  const struct {
    uint32_t lost;
    const char* warning;  // null: none
  } cases[] = {
      {0, nullptr},
      {1, "stored incomplete: 1 datagrams lost, 5 bytes stored of 9 announced"},
      {3, "stored incomplete: 3 datagrams lost, 5 bytes stored of 9 announced"},
  };
  uint32_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lost);
    ++id;
    log_.clear();
    const std::string name = out("short" + std::to_string(id));
    files_.started(name, 7, id, 9);
    files_.data(name, 7, id, "ab");
    files_.data(name, 7, id, "cde");
    files_.ended(name, 7, id, 0, c.lost);
    EXPECT_EQ("abcde", readFile(name));
    EXPECT_TRUE(log_.contains(Severity::kInfo, "received file " + name));
    std::vector<std::string> warnings;
    for (const auto& line : log_.lines()) {
      if (line.first == Severity::kWarning) warnings.push_back(line.second);
    }
    EXPECT_EQ(c.warning == nullptr ? std::vector<std::string>{}
                                   : std::vector<std::string>{"file " + name + " " + c.warning},
              warnings);
  }
}

// Chunks handed over together are handled as if one by one: the bytes
// land in order across the gathered amount, and a failed write aborts the
// message once and drops the rest.
TEST_F(TransfersTest, ChunksTogetherAreHandledOneByOne) {
  std::string bytes, expect;
  std::vector<size_t> sizes;
  for (int i = 0; i < 400; ++i) {
    const std::string chunk(size_t(1000 + i), char(i));
    bytes += chunk;
    sizes.push_back(chunk.size());
  }
  files_.started(out("together"), 7, 1, 0);
  files_.data(out("together"), 7, 1, "head");
  files_.data(out("together"), 7, 1, bytes, sizes);
  files_.data(out("together"), 7, 1, bytes.substr(0, 7), {3, 0, 4});
  files_.ended(out("together"), 7, 1, 0);
  EXPECT_TRUE(readFile(out("together")) == "head" + bytes + bytes.substr(0, 7));

  {
    qel_test::FileSizeLimit limit(100000);
    ASSERT_TRUE(limit.ok());
    files_.started(out("limited"), 7, 2, 0);
    files_.data(out("limited"), 7, 2, bytes, sizes);
  }
  EXPECT_EQ(abortedOnly(2), aborted_);
  size_t failures = 0;
  for (const auto& line : log_.lines()) failures += line.second.find("couldn't write file") == 0;
  EXPECT_EQ(1u, failures);
  files_.ended(out("limited"), 7, 2, 0);
  EXPECT_FALSE(exists(out("limited")));
}

// What a killed run left in its temporary folder: files named like a
// transfer's temporary file go, one line each; anything else stays. In a
// shared (sticky) folder they are only listed.
TEST_F(TransfersTest, LeftoverTemporaryFilesAreRemovedUnlessTheFolderIsShared) {
  enum Kind { kFile, kFolder, kLink };
  const struct {
    const char* name;
    Kind kind;
    bool leftover;
  } entries[] = {
      {"a.bin.tmpQ7", kFile, true},  {"x.tmp00", kFile, true},     {"a.bin.tmp", kFile, false},
      {"a.bin.tmpQ", kFile, false},  {".tmpab", kFile, false},     {"a.tmpa-", kFile, false},
      {"a.tmp-1", kFile, false},     {"a.tmpabc", kFile, false},   {"a.bin", kFile, false},
      {"d.tmpab", kFolder, false},   {"l.tmpab", kLink, false},
  };
  const std::string target = out("target");
  qel_test::writeFile(target, "kept");
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared folder" : "own folder");
    for (const auto& e : entries) {
      const std::string path = tmp_ + "/" + e.name;
      if (e.kind == kFile) qel_test::writeFile(path, "x");
      const int made = e.kind == kFolder ? mkdir(path.c_str(), 0755)
                       : e.kind == kLink ? symlink(target.c_str(), path.c_str())
                                         : 0;
      ASSERT_EQ(0, made) << e.name;
    }
    ASSERT_EQ(0, chmod(tmp_.c_str(), shared ? 01777 : 0755));
    log_.clear();
    removeLeftoverTmpFiles(tmp_);
    for (const auto& e : entries) {
      const std::string path = tmp_ + "/" + e.name;
      const bool removed = e.leftover && !shared;
      EXPECT_EQ(!removed, exists(path)) << e.name;
      EXPECT_EQ(removed, log_.contains(Severity::kInfo, "removed leftover temporary file " + path))
          << e.name;
      EXPECT_EQ(e.leftover && shared,
                log_.contains(Severity::kWarning,
                              "leftover temporary file " + path + " kept: the folder is shared"))
          << e.name;
    }
    EXPECT_EQ(2u, log_.lines().size());  // one line per leftover, none for the rest
    ASSERT_TRUE(removeTree(tmp_));
    ASSERT_EQ(0, mkdir(tmp_.c_str(), 0755));
  }
  EXPECT_EQ("kept", readFile(target));
}

}  // namespace
}  // namespace ferrind
