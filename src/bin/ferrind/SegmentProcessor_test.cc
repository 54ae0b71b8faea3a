#include "src/bin/ferrind/SegmentProcessor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "src/bin/ferrind/ExecutionThread.h"
#include "src/bin/ferrind/protocol/DatagramEncoder.h"
#include "src/bin/ferrind/testing/ExecutionRecorder.h"
#include "test/support/log_capture.h"

namespace ferrind {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class FileSegmentProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ExecutionThread::init();
    ferrind_test::ExecutionRecorder::get().clear();
  }
  void TearDown() override { ExecutionThread::uninit(); }
  std::vector<std::string> recorded() { return ferrind_test::ExecutionRecorder::get().lines(); }

  qel_test::LogCapture log_;
};

TEST_F(FileSegmentProcessorTest, HeaderThenDataThenEnd) {
  {
    qel_util::AutoRefCount<SegmentProcessor> file(new FileSegmentProcessor(3, 9));
    file->compression = 1;
    std::string header = encodeFileHeader(70000, std::string("a\0b", 3));
    header[0] = '\xff';  // bytes 0 and 7 are not read
    header[7] = '\xee';
    file->addData(header);  // name only: an empty first data part
    file->addData("more");
    file->complete();
  }
  EXPECT_THAT(recorded(), ElementsAre("file-start 9 " + std::string("a\0b", 3) + " 70000",
                                      "file-data " + std::string("a\0b", 3) + " ",
                                      "file-data " + std::string("a\0b", 3) + " more",
                                      "file-end " + std::string("a\0b", 3) + " 1 0"));
  EXPECT_THAT(log_.text(), ElementsAre("info: file transfer available: a"));
}

TEST_F(FileSegmentProcessorTest, DestroyedAfterStartBeforeEndReportsTheStop) {
  {
    qel_util::AutoRefCount<SegmentProcessor> file(new FileSegmentProcessor(3, 4294967295u));
    file->addData(encodeFileHeader(1, "") + "x");
  }
  {
    qel_util::AutoRefCount<SegmentProcessor> unstarted(new FileSegmentProcessor(3, 5));
  }
  EXPECT_THAT(recorded(), ElementsAre("file-start 4294967295  1", "file-data  x", "file-stop 4294967295 "));
}

TEST_F(FileSegmentProcessorTest, FirstChunkShorterThanItsHeaderIgnoresTheFile) {
  for (const std::string& chunk : {std::string("\0\0\0\0\1\0", 6), encodeFileHeader(5, "name").substr(0, 10)}) {
    qel_util::AutoRefCount<SegmentProcessor> file(new FileSegmentProcessor(3, 6));
    file->addData(chunk);
    file->addData("later");
    file->complete();
  }
  EXPECT_THAT(recorded(), IsEmpty());
  EXPECT_EQ(log_.lines().size(), 2u);
}

TEST(CmdSegmentProcessorTest, HandsTheJoinedChunksOverOnComplete) {
  ExecutionThread::init();
  ferrind_test::ExecutionRecorder::get().clear();
  {
    qel_util::AutoRefCount<SegmentProcessor> cmd(new CmdSegmentProcessor(8, 2));
    cmd->encoding = 1;
    cmd->compression = 2;
    cmd->addData("ab");
    cmd->addData("");
    cmd->addData(std::string("\0c", 2));
    EXPECT_THAT(ferrind_test::ExecutionRecorder::get().lines(), IsEmpty());
    cmd->complete();
  }
  EXPECT_THAT(ferrind_test::ExecutionRecorder::get().lines(), ElementsAre("cmd 2 1 2 ab" + std::string("\0c", 2)));
  ExecutionThread::uninit();
}

TEST(SegmentPrinterTest, PrintsTheJoinedChunksBetweenItsMarkersOnComplete) {
  std::ostringstream out;
  {
    qel_util::AutoRefCount<SegmentProcessor> printer(new SegmentPrinter(out));
    printer->addData("x = 1");
    printer->addData("");
    printer->addData(std::string("\0y", 2));
    EXPECT_EQ(out.str(), "");
    printer->complete();
  }
  EXPECT_EQ(out.str(), "segemnt:\nx = 1" + std::string("\0y", 2) + "\nend segemnt!!!\n\n");
}

}  // namespace
}  // namespace ferrind
