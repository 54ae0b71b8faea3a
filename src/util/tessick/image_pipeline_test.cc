// Runs of the built tessick program: exit statuses, log lines, standard
// output, output and temporary files.
#include "image_pipeline.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>

#include "test/support/child_process.h"
#include "test/support/file_size_limit.h"
#include "test/support/program_copy.h"
#include "test/support/wait_for.h"
#include "test_util/tiff_maker.h"
#include "test_util/tool_runner.h"

namespace tessick {
namespace {

using tessick_test::RunResult;
using tessick_test::TiffContents;

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(std::system(("mkdir -p " + tmp()).c_str()), 0);
  }

  RunResult run(const std::vector<std::string>& args) {
    return tessick_test::runTessick(args, dir_.path(), {{"QELPERSDIR", dir_.path()}});
  }

  // A width x height RGB test image in the run directory.
  void image(const std::string& name, uint32_t width = 12, uint32_t height = 10,
             uint16_t channels = 3) {
    tessick_test::TiffSpec spec;
    spec.width = width;
    spec.height = height;
    spec.channels = channels;
    samples_ = tessick_test::patternSamples(width, height, channels, 3);
    ASSERT_TRUE(tessick_test::writeTiff(dir_.file(name), spec, samples_));
  }

  TiffContents contents(const std::string& name) {
    TiffContents c;
    EXPECT_TRUE(tessick_test::readTiff(dir_.file(name), c)) << name;
    return c;
  }

  std::string tmp() const { return dir_.path() + "/data/volatile/tmp"; }
  std::vector<std::string> temporaries() const { return dir_.list("data/volatile/tmp"); }

  tessick_test::TempDir dir_;
  std::vector<uint8_t> samples_;
};

std::string usage() {
  std::string golden = tessick_test::readFile(TESSICK_TESTDATA "/usage.golden");
  return "Usage: " TESSICK_BINARY + golden.substr(golden.find('\n')) + "\n";
}

TEST_F(PipelineTest, BadCommandLines) {
  image("in.tif");
  const std::string bad = "error: Error: Bad Command Line provided. Cannot process image file: ";
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> log;
  } cases[] = {
      {{}, {bad + "."}},
      {{"-i", "in.tif", "extra"}, {"error: Unknown option(s): extra ", bad + "in.tif."}},
      {{"-o", "x.tif", "-i"}, {"error: Missing parameter (-i)", bad + "."}},
      {{"-z", "-i", "in.tif"}, {"error: Unknown option (-z)", bad + "in.tif."}},
      // A refused value: one line naming the option and the text. A size
      // is never read as 0 (the whole image), an opacity never wrapped, a
      // colour never read as black.
      {{"-i", "in.tif", "-w", "abc", "-h", "5"},
       {bad + "in.tif.",
        "error: invalid -w argument \"abc\": not a number from 0 to 2147483647."}},
      {{"-i", "in.tif", "-l", "10", "-p", "5"},
       {bad + "in.tif.",
        "error: invalid -p argument \"5\": not a pair X,Y of numbers from 0 to 2147483647."}},
      {{"-i", "in.tif", "-S", "abc"},
       {bad + "in.tif.",
        "error: invalid -S argument \"abc\": not a pair W,H of numbers from 0 to 2147483647."}},
      {{"-i", "in.tif", "-S", ""},
       {bad + "in.tif.",
        "error: invalid -S argument \"\": not a pair W,H of numbers from 0 to 2147483647."}},
      {{"-i", "in.tif", "-m", "ColorAverage"},
       {bad + "in.tif.",
        "error: invalid -m argument \"ColorAverage\": not colorAverage or fixedPalette."}},
      {{"-i", "in.tif", "-a", "0,0,0", "-A", "300"},
       {bad + "in.tif.", "error: invalid -A argument \"300\": not a number from 0 to 255."}},
      {{"-i", "in.tif", "-b", "in.tif", "-F", "256"},
       {bad + "in.tif.",
        "error: invalid -F argument \"256\": not a number from -2147483648 to 255."}},
      {{"-i", "in.tif", "-a", "x,y,z"},
       {bad + "in.tif.", "error: invalid -a argument \"x,y,z\": not colours R,G,B of numbers "
                         "from 0 to 255, joined by ':'."}},
  };
  for (const auto& c : cases) {
    RunResult r = run(c.args);
    std::string where = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, 1) << where;
    EXPECT_EQ(r.out, usage()) << where;
    EXPECT_EQ(r.log, c.log) << where;
    EXPECT_EQ(r.err, "") << where;
    EXPECT_FALSE(tessick_test::fileExists(dir_.file("in_out.tif"))) << where;
  }
}

TEST_F(PipelineTest, OnlyAnInputCopiesItThroughOneTemporary) {
  image("a.b.tif");
  RunResult r = run({"-i", "a.b.tif"});
  EXPECT_EQ(r.status, 0) << ::testing::PrintToString(r.log);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.logged("debug", "No cut needed - cutting anyway."));
  TiffContents out = contents("a.b_out.tif");
  EXPECT_EQ(out.samples, samples_);
  EXPECT_EQ(out.description, "Created by the Orvane Tessick.");
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(PipelineTest, InputsThatCannotBeUsed) {
  const struct {
    const char* input;
    int status;
    const char* message;
    const char* out;
  } cases[] = {
      {"noext", 255, "Unknown file type/extension [] in file noext. Cannot Continue.", ""},
      {"in.TIF", 255, "Unknown file type/extension [.TIF] in file in.TIF. Cannot Continue.", ""},
      {"in.rgba", 255, "No support for RGBA files available.", "No workie yet\n"},
      {"missing.tif", 1, "Invalid input image missing.tif", ""},
      {"%s%n.tif", 1, "Invalid input image %s%n.tif", ""},
      {"", 255, "Unknown file type/extension [] in file . Cannot Continue.", ""},
  };
  for (const auto& c : cases) {
    RunResult r = run({"-i", c.input});
    EXPECT_EQ(r.status, c.status) << c.input;
    EXPECT_TRUE(r.logged("error", c.message)) << c.input << ::testing::PrintToString(r.log);
    EXPECT_EQ(r.out, c.out) << c.input;
  }
}

// A FIFO, a device or a folder given as the input, a tile, the blend file
// or the configuration is refused with its reason and never read: a FIFO
// would wait for a writer. `timeout` ends a run that waits all the same.
TEST_F(PipelineTest, FilesThatAreNotRegularAreRefused) {
  image("in.tif", 3, 2);
  for (const char* fifo : {"fifo.tif", "fifo.bfg", "fifo.py"}) {
    ASSERT_EQ(::mkfifo(dir_.file(fifo).c_str(), 0644), 0) << fifo;
  }
  ASSERT_EQ(::mkdir(dir_.file("folder.tif").c_str(), 0755), 0);
  qel_test::writeFile(dir_.file("tiles.bfg"), "2\n2\nin.tif\nfifo.tif\n");
  const std::string config = "can't read configuration file ";
  const struct {
    std::vector<std::string> args;
    int status;
    std::string line;  // logged at the error level, or the end of the critical line
  } cases[] = {
      {{"-i", "fifo.tif"}, 1, "Error opening file fifo.tif: Not a regular file."},
      {{"-i", "folder.tif"}, 1, "Error opening file folder.tif: Is a directory."},
      {{"-i", "fifo.bfg"}, 1,
       "The image file fifo.bfg could not be opened: Not a regular file. Cannot continue."},
      {{"-i", "tiles.bfg"}, 1, "Error opening file fifo.tif: Not a regular file."},
      {{"-i", "in.tif", "-b", "fifo.tif"}, 255, "Error opening file fifo.tif: Not a regular file."},
      {{"-i", "in.tif", "-c", "fifo.py"}, 255, config + "fifo.py: Not a regular file"},
      {{"-i", "in.tif", "-c", "/dev/null"}, 255, config + "/dev/null: Not a regular file"},
  };
  const int patientSeconds = qel_test::kPatientMs / 1000;
  for (const auto& c : cases) {
    const std::string where = ::testing::PrintToString(c.args);
    RunResult r = tessick_test::runTessick(
        c.args, dir_.path(), {{"QELPERSDIR", dir_.path()}}, {},
        {"/usr/bin/timeout", "-s", "KILL", std::to_string(patientSeconds)});
    EXPECT_EQ(r.status, c.status) << where;
    const bool critical = c.status == 255 && c.line.rfind(config, 0) == 0;
    if (critical) {
      ASSERT_FALSE(r.log.empty()) << where;
      EXPECT_EQ(r.log[0].rfind("critical: Config exception: ", 0), 0u) << r.log[0];
      EXPECT_EQ(r.log[0].substr(r.log[0].size() - std::min(r.log[0].size(), c.line.size())),
                c.line);
    } else {
      EXPECT_TRUE(r.logged("error", c.line)) << where << ::testing::PrintToString(r.log);
    }
    EXPECT_EQ(r.err, "") << where;
    EXPECT_FALSE(tessick_test::fileExists(dir_.file("in_out.tif"))) << where;
  }
}

// An input that can't be opened: the reason in the log, nothing on
// standard error.
TEST_F(PipelineTest, AMissingInputIsReportedOnce) {
  RunResult r = run({"-i", "nosuch.tif"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.log, (std::vector<std::string>{
                       "error: Error opening file nosuch.tif: No such file or directory.",
                       "error: Invalid input image nosuch.tif"}));
  EXPECT_EQ(r.out, "");
}

TEST_F(PipelineTest, CutAlphaAndPadProduceTheOutputFile) {
  image("in.tif", 12, 10);
  // Cut 10x8 at (1,2), black transparent, opacity 200, then 2 columns left
  // and right, 1 row below and 3 above.
  RunResult r = run({"-i", "in.tif", "-o", "out.tif", "-l", "1,2", "-w", "10", "-h", "8", "-a",
                     "0,0,0", "-A", "200", "-S", "10,8", "-f", "14,12", "-p", "2,1"});
  ASSERT_EQ(r.status, 0) << ::testing::PrintToString(r.log);
  TiffContents out = contents("out.tif");
  ASSERT_EQ(out.width, 14u);
  ASSERT_EQ(out.height, 12u);
  ASSERT_EQ(out.channels, 4);
  EXPECT_EQ(out.extraSamples, std::vector<uint16_t>{EXTRASAMPLE_UNASSALPHA});
  for (uint32_t y = 0; y < 12; ++y) {
    for (uint32_t x = 0; x < 14; ++x) {
      const uint8_t* got = &out.samples[(y * 14 + x) * 4];
      std::vector<int> expected = {0, 0, 0, 0};
      // Screen rows 3..10 and columns 2..11 hold the cut, whose top row is
      // file row 10 - (2 + 8) = 0.
      if (y >= 3 && y < 11 && x >= 2 && x < 12) {
        const uint8_t* s = &samples_[((y - 3) * 12 + (x - 2 + 1)) * 3];
        bool black = s[0] == 0 && s[1] == 0 && s[2] == 0;
        expected = {s[0], s[1], s[2], black ? 0 : 200};
      }
      ASSERT_EQ(std::vector<int>(got, got + 4), expected) << x << "," << y;
    }
  }
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(PipelineTest, VerboseRunTracesAndKeepsTemporaries) {
  image("in.tif", 6, 4);
  RunResult r = run({"-v", "-i", "in.tif", "-p", "0,0", "-f", "7,4", "-S", "6,4"});
  ASSERT_EQ(r.status, 0) << ::testing::PrintToString(r.log);
  std::vector<std::string> temps = temporaries();
  ASSERT_EQ(temps.size(), 2u);
  EXPECT_EQ(temps[0].rfind("CUT_", 0), 0u);
  EXPECT_EQ(temps[1].rfind("PAD_", 0), 0u);
  EXPECT_EQ(temps[1].substr(temps[1].size() - 4), ".tif");
  const std::string cut = tmp() + "/" + temps[0];
  const std::string pad = tmp() + "/" + temps[1];
  for (const std::string& line :
       {std::string("File Type = .tif\n"), std::string("Opening in.tif [r]\n"),
        std::string("Cutting image at 0,0. Size = 6,4. \n  origin X    = 0\n"),
        std::string("  25% complete.") + "\n" /* not a multiple of 10: absent */,
        std::string("  50% complete.\n  100% complete.\nImage Cut Complete.\n"),
        std::string("Image Cut Complete.\nafter Tessickter reopen image\n"),
        std::string("Creating ImageBorder from " + cut + "\n left=0 right=1 bottom=0 top=0\n"),
        std::string("ImageBorder::addBorder 0, 1, 0, 0\n"),
        std::string("after ImageBorder reopen image\n"),
        std::string("Generating in_out.tif from " + pad + "\n")}) {
    bool present = r.out.find(line) != std::string::npos;
    EXPECT_EQ(present, line.find("25%") == std::string::npos) << line << "\n" << r.out;
  }
  EXPECT_EQ(contents("in_out.tif").width, 7u);
}

TEST_F(PipelineTest, FailedStepsEndWithStatusMinusOne) {
  image("in.tif", 12, 10);
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-l", "5,5"}, "Error while cutting in.tif. Cannot continue."},
      // The final size smaller than the scaled size: negative borders.
      {{"-S", "12,10", "-f", "11,10"}, "Error while adding borders to %s. Cannot continue."},
      // A position larger than the image: a negative scaled size.
      {{"-p", "13,0"}, ""},
      {{"-w", "13", "-h", "3"}, "Cut Width is out of range! Cut width (13) > image width (12)."},
      // The result stays in its temporary file.
      {{"-o", "no/such/dir/out.tif"},
       "Couldn't copy %s to no/such/dir/out.tif: No such file or directory. Cannot continue."},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-i", "in.tif"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run(args);
    std::string where = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, 255) << where;
    EXPECT_FALSE(tessick_test::fileExists(dir_.file("in_out.tif"))) << where;
    ASSERT_FALSE(r.log.empty()) << where;
    if (c.message.find("%s") != std::string::npos) {
      // After a successful cut: the cut stays on disk and is named.
      std::vector<std::string> temps = temporaries();
      ASSERT_EQ(temps.size(), 1u) << where;
      std::string message = c.message;
      message.replace(message.find("%s"), 2, tmp() + "/" + temps[0]);
      EXPECT_TRUE(r.logged("error", message)) << where << ::testing::PrintToString(r.log);
    } else if (!c.message.empty()) {
      EXPECT_TRUE(r.logged("error", c.message)) << where << ::testing::PrintToString(r.log);
    }
    ASSERT_EQ(std::system(("rm -f " + tmp() + "/*").c_str()), 0);
  }
}

// A final size whose padded image no TIFF file can hold (over 4 GiB) is
// refused before anything of that size is allocated or written; the cut
// stays on disk, as after any failed step. The file size limit keeps a
// regression from filling the disk.
TEST_F(PipelineTest, PaddingBeyondWhatATiffFileHolds) {
  image("in.tif", 53, 37);
  const struct {
    std::vector<std::string> geometry;
    std::string tooLarge;
  } cases[] = {
      {{"-f", "400000000,37", "-S", "53,37"}, "An image of 400000000x37 pixels"},
      {{"-f", "53,30000000", "-S", "53,37"}, "An image of 53x30000000 pixels"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-i", "in.tif"};
    args.insert(args.end(), c.geometry.begin(), c.geometry.end());
    const std::string where = ::testing::PrintToString(c.geometry);
    RunResult r = tessick_test::runTessick(args, dir_.path(), {{"QELPERSDIR", dir_.path()}}, {},
                                           {"/usr/bin/prlimit", "--fsize=67108864"});
    EXPECT_EQ(r.status, 255) << where;
    EXPECT_TRUE(r.logged("error", c.tooLarge +
                                      " with 3 samples each is too large for a TIFF file (4 GiB "
                                      "at most). Cannot continue."))
        << where << ::testing::PrintToString(r.log);
    std::vector<std::string> temps = temporaries();
    ASSERT_EQ(temps.size(), 1u) << where << ::testing::PrintToString(temps);
    EXPECT_EQ(temps[0].rfind("CUT_", 0), 0u) << where;
    EXPECT_TRUE(r.logged("error", "Error while adding borders to " + tmp() + "/" + temps[0] +
                                      ". Cannot continue."))
        << where << ::testing::PrintToString(r.log);
    EXPECT_FALSE(tessick_test::fileExists(dir_.file("in_out.tif"))) << where;
    ASSERT_EQ(std::system(("rm -f " + tmp() + "/*").c_str()), 0);
  }
}

// A step that fails on a read or write error removes its unfinished file;
// the earlier steps' files stay. The file size limit (inherited by the
// program) makes a write fail. libtiff's reason is in the log line of the
// failed read or write, never on standard error.
TEST_F(PipelineTest, AFailedStepRemovesItsOwnFile) {
  image("in.tif", 53, 37);
  // Deflate data whose first bytes are damaged: the file opens, its first
  // row can't be decoded.
  tessick_test::TiffSpec spec;
  spec.width = 53;
  spec.height = 37;
  spec.compression = COMPRESSION_ADOBE_DEFLATE;
  ASSERT_TRUE(tessick_test::writeTiff(dir_.file("damaged.tif"), spec, samples_));
  std::string damaged = tessick_test::readFile(dir_.file("damaged.tif"));
  damaged.replace(8, 8, 8, '\xff');
  qel_test::writeFile(dir_.file("damaged.tif"), damaged);

  const struct {
    std::vector<std::string> args;
    size_t fileSizeLimit;  // 0: none
    std::string error;     // %s: the remaining temporary file
    std::vector<std::string> prefixes;
    std::string reason;  // libtiff's words in the failed read's or write's line
  } cases[] = {
      {{"-i", "damaged.tif"}, 0, "Error while cutting damaged.tif. Cannot continue.", {},
       "ZIPDecode: Decoding error at scanline 0"},
      {{"-i", "in.tif", "-f", "2000,1000"}, 1 << 20, "Error while scaling %s. Cannot continue.",
       {"CUT_"}, "Write error at scanline"},
      {{"-i", "in.tif", "-l", "1,1", "-w", "50", "-h", "30"}, 2048,
       "Error while cutting in.tif. Cannot continue.", {}, "Write error at scanline"},
  };
  for (const auto& c : cases) {
    const std::string where = ::testing::PrintToString(c.args);
    RunResult r;
    {
      std::unique_ptr<qel_test::FileSizeLimit> limit;
      if (c.fileSizeLimit != 0) limit = std::make_unique<qel_test::FileSizeLimit>(c.fileSizeLimit);
      r = run(c.args);
    }
    EXPECT_EQ(r.status, 255) << where;
    std::vector<std::string> temps = temporaries();
    EXPECT_EQ(temps.size(), c.prefixes.size()) << where << ::testing::PrintToString(temps);
    std::string error = c.error;
    for (size_t i = 0; i < temps.size() && i < c.prefixes.size(); ++i) {
      EXPECT_EQ(temps[i].rfind(c.prefixes[i], 0), 0u) << where << " " << temps[i];
      error.replace(error.find("%s"), 2, tmp() + "/" + temps[i]);
    }
    EXPECT_TRUE(r.logged("error", error)) << where << ::testing::PrintToString(r.log);
    bool explained = false;
    for (const std::string& line : r.log) {
      if (line.rfind("error: Error ", 0) == 0 && line.find(c.reason) != std::string::npos) {
        explained = true;
      }
    }
    EXPECT_TRUE(explained) << where << ::testing::PrintToString(r.log);
    EXPECT_EQ(r.err, "") << where;
    EXPECT_FALSE(tessick_test::fileExists(dir_.file("in_out.tif"))) << where;
    ASSERT_EQ(std::system(("rm -f " + tmp() + "/*").c_str()), 0);
  }
}

// Run by another user than root (nobody, also in the group 4242): an output
// whose folder won't take a new file is written into in place, with one
// warning, when the file itself is writable; the group is kept where that
// user belongs to it, a set-user-id bit only with the owner.
TEST_F(PipelineTest, OutputsInFoldersOfOthers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as another user";
  // The build tree may be out of that user's reach: the tool runs from a copy.
  qel_test::ProgramCopy tool;
  std::string why;
  if (!tool.make(TESSICK_BINARY, 65534, 65534, &why)) GTEST_SKIP() << why;
  image("in.tif", 3, 2);
  const std::string old = "the earlier output";
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
  ASSERT_EQ(::chmod(tmp().c_str(), 0777), 0);
  if (!qel_test::canAccessAs(dir_.path(), 65534, 65534, X_OK)) {
    GTEST_SKIP() << "user 65534 can't enter the temporary folder " << dir_.path() << " ($TMPDIR)";
  }
  const std::pair<const char*, mode_t> folders[] = {
      {"locked", 0555}, {"sticky", 01777}, {"open", 0777}};
  for (const auto& folder : folders) {
    ASSERT_EQ(::mkdir(dir_.file(folder.first).c_str(), 0755), 0);
  }
  const std::string inPlace = "; writing into the file itself: a failure now leaves it damaged.";
  const struct {
    std::string output;
    uid_t owner;
    gid_t group;
    mode_t mode;
    int status;
    mode_t modeAfter;
    gid_t groupAfter;
    uid_t ownerAfter;
    std::string logged;  // "" for none
  } cases[] = {
      {"locked/mine.tif", 65534, 65534, 0644, 0, 0644, 65534, 65534,
       "warning: Can't replace locked/mine.tif through its folder (Permission denied)" + inPlace},
      {"locked/shared.tif", 0, 0, 0666, 0, 0666, 0, 0,
       "warning: Can't replace locked/shared.tif through its folder (Permission denied)" + inPlace},
      {"sticky/shared.tif", 0, 0, 0666, 0, 0666, 0, 0,
       "warning: Can't replace sticky/shared.tif through its folder (Operation not permitted)" +
           inPlace},
      {"locked/theirs.tif", 0, 0, 0644, 255, 0644, 0, 0, ""},
      {"open/group.tif", 0, 4242, 06775, 0, 02775, 4242, 65534, ""},
  };
  for (const auto& c : cases) {
    const std::string path = dir_.file(c.output);
    qel_test::writeFile(path, old);
    ASSERT_EQ(::chown(path.c_str(), c.owner, c.group), 0) << c.output;
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0) << c.output;
  }
  for (const auto& folder : folders) {
    ASSERT_EQ(::chmod(dir_.file(folder.first).c_str(), folder.second), 0);
  }
  for (const auto& c : cases) {
    RunResult r = tessick_test::runTessick(
        {"-i", "in.tif", "-o", c.output}, dir_.path(),
        {{"QELPERSDIR", dir_.path()}, {"LD_LIBRARY_PATH", tool.libraryDir()}}, {},
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--groups=65534,4242", "--"},
        tool.program());
    EXPECT_EQ(r.status, c.status) << c.output << ::testing::PrintToString(r.log);
    const std::string path = dir_.file(c.output);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << c.output;
    EXPECT_EQ(st.st_mode & 07777, c.modeAfter) << c.output;
    EXPECT_EQ(st.st_uid, c.ownerAfter) << c.output;
    EXPECT_EQ(st.st_gid, c.groupAfter) << c.output;
    size_t warnings = 0;
    for (const std::string& line : r.log) warnings += line.rfind("warning: ", 0) == 0;
    if (c.status == 0) {
      EXPECT_EQ(contents(c.output).samples, samples_) << c.output;
      EXPECT_EQ(warnings, c.logged.empty() ? 0u : 1u) << c.output;
    } else {
      EXPECT_EQ(tessick_test::readFile(path), old) << c.output;
      EXPECT_EQ(warnings, 0u) << c.output;
      EXPECT_TRUE(std::any_of(r.log.begin(), r.log.end(), [](const std::string& line) {
        return line.rfind("error: Couldn't copy ", 0) == 0 &&
               line.find(": Permission denied. Cannot continue.") != std::string::npos;
      })) << c.output << ::testing::PrintToString(r.log);
    }
    if (!c.logged.empty()) {
      EXPECT_TRUE(std::find(r.log.begin(), r.log.end(), c.logged) != r.log.end())
          << c.output << ::testing::PrintToString(r.log);
    }
    EXPECT_EQ(r.err, "") << c.output;
  }
  EXPECT_EQ(dir_.list("locked"), (std::vector<std::string>{"mine.tif", "shared.tif", "theirs.tif"}));
  EXPECT_EQ(dir_.list("sticky"), std::vector<std::string>{"shared.tif"});
}

// SIGTERM, SIGINT or SIGHUP while the result is copied to the new file
// beside the output (held there by a preloaded fdatasync): the program
// removes that file and the steps' temporaries (a verbose run keeps the
// latter) and ends by the signal, leaving an earlier output as it was. A
// signal ignored when the program started (nohup) stays ignored.
TEST_F(PipelineTest, StopSignalsRemoveTheTemporaries) {
  image("in.tif");
  const std::string old = "the earlier output";
  const struct {
    int sig;
    bool verbose;
    bool nohup;
  } cases[] = {
      {SIGTERM, false, false}, {SIGINT, false, false}, {SIGHUP, false, false},
      {SIGTERM, true, false},  {SIGHUP, false, true},
  };
  for (const auto& c : cases) {
    const std::string where = std::string(strsignal(c.sig)) + (c.verbose ? " -v" : "") +
                              (c.nohup ? " nohup" : "");
    qel_test::writeFile(dir_.file("out.tif"), old);
    const std::string ready = dir_.file("ready");
    const std::string go = dir_.file("go");
    std::vector<std::string> argv;
    if (c.nohup) argv.push_back("/usr/bin/nohup");
    argv.insert(argv.end(), {TESSICK_BINARY, "-i", "in.tif", "-s", "-o", "out.tif"});
    if (c.verbose) argv.push_back("-v");
    qel_test::ChildProcess tool;
    ASSERT_TRUE(tool.start(argv, dir_.file("run.out"),
                           {"QELPERSDIR=" + dir_.path(), "QEL_LOG_FILE=" + dir_.file("run.log"),
                            "LD_PRELOAD=" TESSICK_PAUSE_SHIM,
                            "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0",
                            "QEL_PAUSE_SYNC_MATCH=/out.tif.moving.",
                            "QEL_PAUSE_SYNC_READY=" + ready, "QEL_PAUSE_SYNC_GO=" + go},
                           dir_.path()))
        << where;
    ASSERT_TRUE(qel_test::waitFor([&] { return tessick_test::fileExists(ready); }))
        << where << qel_test::readFile(dir_.file("run.log"));
    // Held with the new output file and both steps' results on disk.
    const std::vector<std::string> names = dir_.list();
    const auto moving = std::find_if(names.begin(), names.end(), [](const std::string& name) {
      return name.rfind("out.tif.moving.", 0) == 0;
    });
    ASSERT_NE(moving, names.end()) << where << ::testing::PrintToString(names);
    EXPECT_EQ(temporaries().size(), 2u) << where;
    tool.signal(c.sig);
    if (c.nohup) qel_test::writeFile(go, "");
    int status = 0;
    ASSERT_TRUE(tool.wait(qel_test::kPatientMs, &status)) << where;
    const std::string log = qel_test::readFile(dir_.file("run.log"));
    if (c.nohup) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << where << status << log;
      EXPECT_EQ(contents("out.tif").width, 12u) << where;
      EXPECT_TRUE(temporaries().empty()) << where;
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << where << status << log;
      EXPECT_EQ(qel_test::readFile(dir_.file("out.tif")), old) << where;
      EXPECT_EQ(temporaries().size(), c.verbose ? 2u : 0u) << where;
    }
    EXPECT_FALSE(tessick_test::fileExists(dir_.file(*moving))) << where;
    for (const char* name : {"ready", "go", "run.out", "run.log"}) {
      ::unlink(dir_.file(name).c_str());
    }
    ASSERT_EQ(std::system(("rm -f " + tmp() + "/*").c_str()), 0);
  }
}

// Starts the tessick program in `cwd` with `args` and the variables `env`
// added, its standard output and error on `fd` and SIGPIPE at its default
// action, as a shell starts a command of a pipeline. Returns the pid.
pid_t startTessickOnto(int fd, const std::string& cwd, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env) {
  std::vector<std::string> argv = {TESSICK_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  for (const std::string& a : argv) pointers.push_back(const_cast<char*>(a.c_str()));
  pointers.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    for (const auto& kv : env) ::setenv(kv.first.c_str(), kv.second.c_str(), 1);
    if (::chdir(cwd.c_str()) != 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) ::_exit(127);
    ::execv(pointers[0], pointers.data());
    ::_exit(127);
  }
  return pid;
}

// The status of `pid` as a shell shows it (128 + N when signal N ended
// it), or -1 when it still runs after the patient bound (it is killed).
int statusOf(pid_t pid) {
  int status = 0;
  if (!qel_test::waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A log that can't be written (standard error a pipe whose reader has
// gone, as in "tessick ... 2>&1 | head -n 1", or a FIFO as QEL_LOG_FILE
// whose reader quits) never ends the run: the job goes on, writes its
// output, removes its temporaries and ends with its own status.
TEST_F(PipelineTest, ALogWhoseReaderLeftDoesNotEndTheRun) {
  image("in.tif", 12, 10, 4);
  // Each palette call logs a line: far more than the FIFO below holds.
  std::string config = "import _config\n";
  for (int i = 0; i < 200; ++i) config += "_config.setSmoothedColorPalette([(1, 2, 3, 4)])\n";
  qel_test::writeFile(dir_.file("chatty.py"), config);
  const std::string fifo = dir_.file("log.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    bool toFifo;  // else QEL_LOG_FILE=- and standard error a pipe without a reader
    std::vector<std::string> args;
    int status;
    bool output;
  } cases[] = {
      // The first line logged ("Alpha channel already exists ...") comes
      // with the cut's temporary on disk.
      {false, {"-i", "in.tif", "-l", "1,0", "-w", "11", "-h", "10", "-a", "0,0,0", "-o", "out.tif"},
       0, true},
      {false, {"-i", "missing.tif", "-o", "out.tif"}, 1, false},
      {false, {"-i", "in.tif", "-z", "-o", "out.tif"}, 1, false},
      {true, {"-i", "in.tif", "-c", "chatty.py", "-l", "1,0", "-w", "11", "-h", "10", "-a",
              "0,0,0", "-r", "-o", "out.tif"},
       0, true},
  };
  for (const auto& c : cases) {
    const std::string where = ::testing::PrintToString(c.args);
    ::unlink(dir_.file("out.tif").c_str());
    ::unlink(dir_.file("out.stats").c_str());
    std::map<std::string, std::string> env = {{"QELPERSDIR", dir_.path()}};
    int status = -1;
    if (c.toFifo) {
      // The reader holds the log open at the start, never reads and leaves
      // once the log has begun: with more logged than the FIFO holds, the
      // program writes there after the reader left.
      env["QEL_LOG_FILE"] = fifo;
      int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(reader, 0);
      ::fcntl(reader, F_SETPIPE_SZ, 4096);
      int out = ::open(dir_.file("run.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                       0644);
      ASSERT_GE(out, 0);
      pid_t pid = startTessickOnto(out, dir_.path(), c.args, env);
      ::close(out);
      ASSERT_GT(pid, 0);
      EXPECT_TRUE(qel_test::waitFor([&] {
        struct pollfd ready = {reader, POLLIN, 0};
        return ::poll(&ready, 1, 0) == 1;
      })) << where;
      ::close(reader);
      status = statusOf(pid);
    } else {
      env["QEL_LOG_FILE"] = "-";
      int ends[2];
      ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
      ::close(ends[0]);
      pid_t pid = startTessickOnto(ends[1], dir_.path(), c.args, env);
      ::close(ends[1]);
      ASSERT_GT(pid, 0);
      status = statusOf(pid);
    }
    EXPECT_EQ(status, c.status) << where;
    EXPECT_EQ(tessick_test::fileExists(dir_.file("out.tif")), c.output) << where;
    if (c.output) {
      EXPECT_EQ(contents("out.tif").width, 11u) << where;
    }
    // With -r the statistics are written too.
    EXPECT_EQ(tessick_test::fileExists(dir_.file("out.stats")), c.toFifo) << where;
    EXPECT_TRUE(temporaries().empty()) << where << ::testing::PrintToString(temporaries());
    ASSERT_EQ(std::system(("rm -f " + tmp() + "/*").c_str()), 0);
  }
}

// With -r the statistics reach their name only after the image reached
// its own. SIGTERM while the image's new file is synced (before its
// rename) leaves the earlier image and statistics as they were; SIGTERM
// once the image is in place (held at the sync of its folder) leaves both
// new and complete. Either way nothing is left beside them or in the
// temporary folder, and the run ends by the signal.
TEST_F(PipelineTest, AStopSignalLeavesTheImageAndItsStatisticsTogether) {
  image("in.tif");
  std::ofstream(dir_.file("rain.py")) << "import _config\n"
                                         "_config.setSmoothedColorPalette([(0, 0, 0, 4)])\n";
  const std::string oldImage = "the earlier output";
  const std::string oldStats = "the earlier statistics";
  const struct {
    const char* call;
    std::string match;
    bool imageInPlace;
  } cases[] = {
      {"fdatasync", "/out.tif.moving.", false},
      {"fsync", dir_.path(), true},
  };
  for (const auto& c : cases) {
    const std::string where = c.call;
    qel_test::writeFile(dir_.file("out.tif"), oldImage);
    qel_test::writeFile(dir_.file("out.stats"), oldStats);
    const std::string ready = dir_.file("ready");
    qel_test::ChildProcess tool;
    ASSERT_TRUE(tool.start({TESSICK_BINARY, "-i", "in.tif", "-r", "-c", "rain.py", "-o", "out.tif"},
                           dir_.file("run.out"),
                           {"QELPERSDIR=" + dir_.path(), "QEL_LOG_FILE=" + dir_.file("run.log"),
                            "LD_PRELOAD=" TESSICK_PAUSE_SHIM,
                            "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0",
                            std::string("QEL_PAUSE_SYNC_CALL=") + c.call,
                            "QEL_PAUSE_SYNC_MATCH=" + c.match, "QEL_PAUSE_SYNC_READY=" + ready,
                            "QEL_PAUSE_SYNC_GO=" + dir_.file("go")},
                           dir_.path()))
        << where;
    ASSERT_TRUE(qel_test::waitFor([&] { return tessick_test::fileExists(ready); }))
        << where << qel_test::readFile(dir_.file("run.log"));
    tool.signal(SIGTERM);
    int status = 0;
    ASSERT_TRUE(tool.wait(qel_test::kPatientMs, &status)) << where;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM)
        << where << status << qel_test::readFile(dir_.file("run.log"));
    const std::string stats = qel_test::readFile(dir_.file("out.stats"));
    if (c.imageInPlace) {
      EXPECT_EQ(contents("out.tif").width, 12u) << where;
      EXPECT_EQ(stats.rfind("rainScore = ", 0), 0u) << where << stats;
      EXPECT_NE(stats.find("# pixel has 'dark green' (intensity level 4) rain\n"),
                std::string::npos)
          << where << stats;
    } else {
      EXPECT_EQ(qel_test::readFile(dir_.file("out.tif")), oldImage) << where;
      EXPECT_EQ(stats, oldStats) << where;
    }
    for (const char* name : {"ready", "run.out", "run.log"}) ::unlink(dir_.file(name).c_str());
    EXPECT_EQ(dir_.list(), (std::vector<std::string>{"data", "in.tif", "out.stats", "out.tif",
                                                     "rain.py"}))
        << where;
    EXPECT_TRUE(temporaries().empty()) << where;
  }
}

TEST_F(PipelineTest, MissingTemporaryDirectoryFailsTheRun) {
  image("in.tif");
  RunResult r = tessick_test::runTessick({"-i", "in.tif"}, dir_.path(),
                                         {{"QELPERSDIR", dir_.file("nowhere")}});
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(r.logged("error", "Error while cutting in.tif. Cannot continue."));
}

TEST_F(PipelineTest, OptionsThatActOnlyWithOthers) {
  image("in.tif", 5, 4);
  // -M and -A without -a: no alpha step, the output keeps 3 channels.
  RunResult r = run({"-i", "in.tif", "-M", "-A", "10", "-F", "3", "-e", "2"});
  ASSERT_EQ(r.status, 0) << ::testing::PrintToString(r.log);
  EXPECT_EQ(contents("in_out.tif").channels, 3);
  // -a with an empty list still adds the alpha channel.
  r = run({"-i", "in.tif", "-a", "", "-o", "a.tif"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(contents("a.tif").channels, 4);
}

TEST_F(PipelineTest, ConfigurationFile) {
  image("in.tif", 3, 2);
  std::ofstream(dir_.file("good.py")) << "import _config\n"
                                         "_config.setSmoothedColorPalette([(1, 2, 3, 4)])\n";
  RunResult r = run({"-i", "in.tif", "-c", "good.py"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.logged("info", "Loading 1 Smoothed Rain Colors from config file."));

  std::ofstream(dir_.file("bad.py")) << "import _config\n_config.setSkelpColorPalette(())\n";
  r = run({"-i", "in.tif", "-c", "bad.py"});
  EXPECT_EQ(r.status, 255);
  ASSERT_FALSE(r.log.empty());
  EXPECT_EQ(r.log[0].rfind("critical: Config exception: ", 0), 0u) << r.log[0];
  std::string all;
  for (const std::string& line : r.log) all += line + "\n";
  EXPECT_NE(all.find("AttributeError: must have some List elements"), std::string::npos) << all;

  // A folder given as the file fails as an unreadable file does.
  r = run({"-i", "in.tif", "-c", dir_.path()});
  EXPECT_EQ(r.status, 255);
  ASSERT_FALSE(r.log.empty());
  EXPECT_NE(r.log[0].find(": Is a directory"), std::string::npos) << r.log[0];
}

TEST_F(PipelineTest, PositionWithoutSizesScalesAndPads) {
  image("in.tif", 40, 30);
  RunResult r = run({"-v", "-i", "in.tif", "-p", "10,20"});
  ASSERT_EQ(r.status, 0) << ::testing::PrintToString(r.log);
  EXPECT_NE(r.out.find("Scaling image to size 30,10\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" left=10 right=0 bottom=20 top=0\n"), std::string::npos) << r.out;
  TiffContents out = contents("in_out.tif");
  EXPECT_EQ(out.width, 40u);
  EXPECT_EQ(out.height, 30u);
  // Bottom rows (the file's last 20) and the left 10 columns are blank.
  EXPECT_EQ(out.samples[(29 * 40 + 39) * 3], 0);
  EXPECT_EQ(out.samples[(5 * 40 + 3) * 3], 0);
  std::vector<std::string> temps = temporaries();
  ASSERT_EQ(temps.size(), 3u);
  EXPECT_EQ(temps[2].rfind("SCALE_", 0), 0u);
}

TEST_F(PipelineTest, SmoothingAndStatistics) {
  image("in.tif", 12, 10);
  std::ofstream(dir_.file("rain.py")) << "import _config\n"
                                         "_config.setSmoothedColorPalette([(0, 0, 0, 4)])\n";
  RunResult r = run({"-i", "in.tif", "-s", "-r", "-c", "rain.py", "-o", "out.tif"});
  ASSERT_EQ(r.status, 0) << ::testing::PrintToString(r.log);
  EXPECT_TRUE(tessick_test::fileExists(dir_.file("out.tif")));
  std::string stats = tessick_test::readFile(dir_.file("out.stats"));
  EXPECT_EQ(stats.rfind("rainScore = ", 0), 0u) << stats;
  EXPECT_TRUE(temporaries().empty());

  // An unwritable statistics file fails the run.
  r = run({"-i", "in.tif", "-r", "-o", "no/dir/out.tif"});
  EXPECT_EQ(r.status, 255);
  EXPECT_FALSE(tessick_test::fileExists(dir_.file("no/dir/out.tif")));
}

// Statistics that can't be written (a folder holds their name, or their
// name is the output's) don't cost the output image: it is written and the
// temporaries removed as after a good run, and the status reports the
// missing statistics.
TEST_F(PipelineTest, UnwritableStatisticsKeepTheOutputImage) {
  image("in.tif", 12, 10);
  ASSERT_EQ(::mkdir(dir_.file("folder.stats").c_str(), 0755), 0);
  const struct {
    const char* output;
    const char* line;
  } cases[] = {
      {"folder.tif", "Couldn't write the statistics file folder.stats: Is a directory."},
      {"out.stats", "Couldn't write the statistics file out.stats: it is the output image."},
  };
  for (const auto& c : cases) {
    RunResult r = run({"-i", "in.tif", "-r", "-o", c.output});
    EXPECT_EQ(r.status, 255) << c.output;
    EXPECT_TRUE(r.logged("error", c.line)) << c.output << ::testing::PrintToString(r.log);
    EXPECT_EQ(contents(c.output).samples, samples_) << c.output;
    EXPECT_TRUE(temporaries().empty()) << c.output;
  }
  EXPECT_EQ(dir_.list(), (std::vector<std::string>{"data", "folder.stats", "folder.tif",
                                                   "in.tif", "out.stats"}));
}

// Statistics that can't be put in place once the image is (a folder took
// their name meanwhile): the image is new, the statistics' new file is
// removed, and the run ends with status 255.
TEST_F(PipelineTest, StatisticsThatCannotBePlacedFailTheRunAfterTheImage) {
  image("in.tif", 12, 10);
  qel_test::writeFile(dir_.file("out.stats"), "the earlier statistics");
  const std::string ready = dir_.file("ready");
  qel_test::ChildProcess tool;
  ASSERT_TRUE(tool.start({TESSICK_BINARY, "-i", "in.tif", "-r", "-o", "out.tif"},
                         dir_.file("run.out"),
                         {"QELPERSDIR=" + dir_.path(), "QEL_LOG_FILE=" + dir_.file("run.log"),
                          "LD_PRELOAD=" TESSICK_PAUSE_SHIM,
                          "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0",
                          "QEL_PAUSE_SYNC_MATCH=/out.tif.moving.",
                          "QEL_PAUSE_SYNC_READY=" + ready, "QEL_PAUSE_SYNC_GO=" + dir_.file("go")},
                         dir_.path()));
  ASSERT_TRUE(qel_test::waitFor([&] { return tessick_test::fileExists(ready); }))
      << qel_test::readFile(dir_.file("run.log"));
  ASSERT_EQ(::unlink(dir_.file("out.stats").c_str()), 0);
  ASSERT_EQ(::mkdir(dir_.file("out.stats").c_str(), 0755), 0);
  qel_test::writeFile(dir_.file("out.stats/kept"), "");
  qel_test::writeFile(dir_.file("go"), "");
  int status = 0;
  ASSERT_TRUE(tool.wait(qel_test::kPatientMs, &status));
  const std::string log = qel_test::readFile(dir_.file("run.log"));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << status << log;
  EXPECT_NE(log.find("error: Couldn't write the statistics file out.stats: Is a directory.\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(contents("out.tif").samples, samples_);
  for (const char* name : {"ready", "go", "run.out", "run.log"}) ::unlink(dir_.file(name).c_str());
  EXPECT_EQ(dir_.list(), (std::vector<std::string>{"data", "in.tif", "out.stats", "out.tif"}));
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(PipelineTest, BlendRunsAlone) {
  image("in.tif", 12, 10, 4);
  tessick_test::TiffSpec spec;
  spec.width = 3;
  spec.height = 2;
  spec.channels = 4;
  ASSERT_TRUE(tessick_test::writeTiff(dir_.file("b.tif"), spec, std::vector<uint8_t>(24, 255)));
  RunResult r = run({"-i", "in.tif", "-b", "b.tif", "-p", "2,3", "-r", "-w", "5", "-s", "-v"});
  ASSERT_EQ(r.status, 0) << ::testing::PrintToString(r.log);
  EXPECT_NE(r.out.find("after blending reopen image\n"), std::string::npos);
  EXPECT_EQ(r.out.find("Cutting"), std::string::npos);
  EXPECT_FALSE(tessick_test::fileExists(dir_.file("in_out.stats")));
  TiffContents out = contents("in_out.tif");
  EXPECT_EQ(out.width, 12u);
  // The blend's top row lands on file row 10 - (3 + 2) = 5, column 2.
  EXPECT_EQ(out.samples[(5 * 12 + 2) * 4], 255);
  EXPECT_EQ(out.samples[(5 * 12 + 2) * 4 + 3], 255);

  r = run({"-i", "in.tif", "-b", "b.tif", "-p", "11,0"});
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(r.logged("error", "Error while blending in.tif and b.tif. Cannot continue."))
      << ::testing::PrintToString(r.log);
}

TEST_F(PipelineTest, GridInputs) {
  tessick_test::TiffSpec spec;
  spec.width = 4;
  spec.height = 3;
  std::string text = "60\n6\n";
  for (int i = 0; i < 60; ++i) {
    std::string name = dir_.file("t" + std::to_string(i) + ".tif");
    ASSERT_TRUE(tessick_test::writeTiff(name, spec, tessick_test::patternSamples(4, 3, 3, i)));
    text += name + "\n";
  }
  std::ofstream(dir_.file("grid.bfg")) << text;
  RunResult r = run({"-i", "grid.bfg", "-l", "2,2", "-w", "20", "-h", "25"});
  ASSERT_EQ(r.status, 0) << ::testing::PrintToString(r.log);
  TiffContents out = contents("grid_out.tif");
  EXPECT_EQ(out.width, 20u);
  EXPECT_EQ(out.height, 25u);
}

TEST(PipelineNames, ExtensionsAndOutputNames) {
  EXPECT_EQ(ImagePipeline::extensionOf("a.b.tif"), ".tif");
  EXPECT_EQ(ImagePipeline::extensionOf("noext"), "");
  EXPECT_EQ(ImagePipeline::defaultOutputName("a.b.tif"), "a.b_out.tif");
  EXPECT_EQ(ImagePipeline::defaultOutputName("noext"), "noext_out.tif");
}

}  // namespace
}  // namespace tessick
