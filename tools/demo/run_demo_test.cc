// The demo script as a user runs it: to its end, and stopped with Ctrl-C.
// Either way it lists every process it started and how each ended.
#include <signal.h>
#include <sys/wait.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "gtest/gtest.h"
#include "test/support/child_process.h"
#include "test/support/files.h"
#include "test/support/wait_for.h"

namespace {

using qel_test::readFile;

const char* const kStarted[] = {"omniNames", "omniEvents", "qel_events", "holmd", "ferrind"};

class RunDemoTest : public ::testing::Test {
 protected:
  RunDemoTest() : dir_(qel_test::makeTempDir("run_demo_test")), output_(dir_ + "/demo.out") {}
  ~RunDemoTest() override { qel_test::removeTree(dir_); }

  // Starts the demo on the build, its temporary folder under ours. The
  // sanitizer runtime must not insist on coming first: the demo preloads
  // its stand-ins into ferrind.
  void start() {
    ASSERT_TRUE(demo_.start({QEL_SOURCE_DIR "/tools/demo/run_demo.sh", QEL_BUILD_DIR}, output_,
                            {"TMPDIR=" + dir_,
                             "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0"}));
  }
  // The demo's exit status once it ended, -1 when it did not in time.
  int exitStatus() {
    int status = 0;
    if (!demo_.wait(120000, &status)) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // The stop list: each process's name and the rest of its line.
  std::map<std::string, std::string> stopList() const {
    std::map<std::string, std::string> list;
    std::istringstream lines(readFile(output_));
    std::string line;
    const std::regex entry("^(stopped|ended) +(\\S+) +\\(pid ([0-9]+)[,)] (.*)$");
    std::smatch match;
    while (std::getline(lines, line)) {
      if (std::regex_match(line, match, entry)) {
        list[match[2]] = match[1].str() + " " + match[4].str();
        EXPECT_NE(0, ::kill(std::stoi(match[3]), 0)) << line << ": still runs";
      }
    }
    return list;
  }

  const std::string dir_;
  const std::string output_;
  qel_test::ChildProcess demo_;
};

TEST_F(RunDemoTest, ARunToItsEndSaysWhichProcessesItStopped) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(0, exitStatus()) << readFile(output_);
  std::map<std::string, std::string> list = stopList();
  ASSERT_EQ(5u, list.size()) << readFile(output_);
  for (const char* name : kStarted) {
    // omniNames has no handler for SIGTERM: the signal itself ends it.
    EXPECT_EQ(std::string(name) == "omniNames"
                  ? "stopped with SIGTERM: exit status 143 (ended by SIGTERM)"
                  : "stopped with SIGTERM: exit status 0",
              list[name])
        << name;
  }
}

TEST_F(RunDemoTest, CtrlCListsEveryProcessAlsoThoseTheInterruptEnded) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(qel_test::waitFor(
      [&] { return readFile(output_).find("== sending message 1") != std::string::npos; },
      120000))
      << readFile(output_);
  // Ctrl-C: SIGINT to the terminal's foreground process group, the demo's.
  ASSERT_EQ(0, ::kill(-demo_.pid(), SIGINT));
  EXPECT_EQ(130, exitStatus()) << readFile(output_);
  std::map<std::string, std::string> list = stopList();
  for (const char* name : kStarted) {
    EXPECT_EQ(1u, list.count(name)) << name << " is not listed\n" << readFile(output_);
  }
  // ferrind ends in order on SIGINT as on SIGTERM, whichever of the two
  // reaches it first.
  const std::string ferrind = list["ferrind"];
  EXPECT_TRUE(ferrind == "stopped with SIGTERM: exit status 0" ||
              ferrind == "ended before the demo stopped it: exit status 0")
      << ferrind;
}

}  // namespace
