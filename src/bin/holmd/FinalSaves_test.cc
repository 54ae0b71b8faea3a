#include "FinalSaves.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "holmd_test_util.h"
#include "test/support/log_capture.h"

namespace {

using holmd::FoldResult;

class FinalSavesTest : public holmd_test::StoreTest {};

// Every outcome of the last fold and the last save, with what is left at the
// files' names: the one line says where the commits are and what the next
// start would refuse.
TEST_F(FinalSavesTest, LastLineSaysWhereTheCommitsAreAndWhatStopsTheNextStart) {
  struct Case {
    FoldResult fold;
    bool tableSaved;
    std::function<void()> leave;  // what is at the files' names afterwards
    std::string line;             // empty: none, the shutdown succeeded
  };
  const auto nothing = [] {};
  const auto log = [] { writeFile("ds.log", "records"); };
  const auto folder = [] { mkdir("ds.log", 0755); };
  const auto fifoAndFolder = [] {
    mkfifo("ds.log", 0644);
    mkdir("ds.dat", 0755);
  };
  const std::string holdsAll = "the data file ds.dat already holds every commit";
  const std::string logStays =
      "; the transaction log ds.log stays and its replay at the next start changes nothing";
  const std::string noLog =
      "the data file ds.dat holds the commits up to its last save, and no transaction log is at "
      "ds.log to keep later ones";
  const std::string stops = ", which stops the next start until it is moved away";
  const Case cases[] = {
      {FoldResult::kFolded, true, nothing, ""},
      {FoldResult::kFolded, false, nothing, "final save failed: " + holdsAll},
      {FoldResult::kNotSaved, false, log,
       "final save failed: the transaction log ds.log keeps every commit and is replayed at the "
       "next start"},
      {FoldResult::kNotSaved, true, log, "final fold failed: " + holdsAll + logStays},
      {FoldResult::kLogStays, true, log, "final fold failed: " + holdsAll + logStays},
      {FoldResult::kLogStays, false, log, "final save failed: " + holdsAll + logStays},
      {FoldResult::kLogStays, true, folder,
       "final fold failed: " + holdsAll + "; ds.log is a folder" + stops},
      {FoldResult::kNotSaved, false, folder,
       "final save failed: " + noLog + "; ds.log is a folder" + stops},
      {FoldResult::kNotSaved, false, nothing, "final save failed: " + noLog},
      {FoldResult::kNotSaved, false, fifoAndFolder,
       "final save failed: " + noLog + "; ds.dat is a folder" + stops + "; ds.log is a FIFO" +
           stops},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    c.leave();
    qel_test::LogCapture capture;
    holmd::FinalSaves saves;
    saves.fold = c.fold;
    saves.tableSaved = c.tableSaved;
    saves.dataName = "ds.dat";
    saves.logName = "ds.log";
    EXPECT_EQ(holmd::reportFinalSaves(saves), c.line.empty());
    std::vector<std::pair<qel_util::Severity, std::string>> expected;
    if (!c.line.empty()) expected.push_back({qel_util::Severity::kCritical, c.line});
    EXPECT_EQ(capture.lines(), expected);
    std::remove("ds.log");
    std::remove("ds.dat");
  }
}

}  // namespace
