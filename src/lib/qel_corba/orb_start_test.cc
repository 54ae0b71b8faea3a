// Starting the process ORB from a command line: which words the ORB takes,
// where the naming service is, and how a start that fails is reported.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qel_util/corba_helper.h"
#include "test/support/files.h"

namespace {

// A writable argv for ORB_init, kept alive with its strings.
class CommandLine {
 public:
  explicit CommandLine(const std::vector<std::string>& words) : words_{"program"} {
    words_.insert(words_.end(), words.begin(), words.end());
    for (std::string& word : words_) argv_.push_back(&word[0]);
    argv_.push_back(nullptr);
    argc_ = static_cast<int>(words_.size());
  }
  int& argc() { return argc_; }
  char** argv() { return argv_.data(); }
  // argv[1..argc), as ORB_init left it.
  std::vector<std::string> rest() const {
    return std::vector<std::string>(argv_.begin() + 1, argv_.begin() + argc_);
  }

 private:
  std::vector<std::string> words_;
  std::vector<char*> argv_;
  int argc_;
};

// This process's standard error goes to the file `path` while it lives.
class StderrToFile {
 public:
  explicit StderrToFile(const std::string& path) : path_(path) {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::dup2(fd, STDERR_FILENO);
      ::close(fd);
    }
  }
  StderrToFile(const StderrToFile&) = delete;
  StderrToFile& operator=(const StderrToFile&) = delete;
  ~StderrToFile() { release(); }

  // Gives standard error back; returns what was written to it meanwhile.
  std::string release() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
    return qel_test::readFile(path_);
  }

 private:
  std::string path_;
  int saved_ = -1;
};

// The program's words are those the ORB leaves, whatever ORB options stand
// among them.
TEST(OrbStartTest, NonOrbArgumentsAreWhatTheOrbLeaves) {
  const std::vector<std::vector<std::string>> lines = {
      {},
      {"get", "k"},
      {"-ORBtraceLevel", "0", "get", "-ORBgiopMaxMsgSize", "1048576", "k"},
      {"--help", "-ORBInitRef", "NameService=corbaloc::127.0.0.1:1/NameService", "-h"},
      {"-ORB", "x", "flush", "--", "-ORBid", "omniORB4", "z"},
      {"a", "-ORBhelp", "b"},  // the one option without a value
  };
  for (const std::vector<std::string>& words : lines) {
    CommandLine line(words);
    const std::vector<std::string> expected = non_orb_arguments(line.argc(), line.argv());
    std::string error;
    CORBA::ORB_var orb = init_orb(line.argc(), line.argv(), &error);
    ASSERT_FALSE(CORBA::is_nil(orb)) << error;
    EXPECT_EQ(expected, line.rest());
    orb_shutdown(true);  // so the next line starts a new ORB
  }
}

TEST(OrbStartTest, BadOptionsGiveOneLineAndNoOrb) {
  struct Case {
    std::vector<std::string> words;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"-ORBfoo", "bar"}, "cannot start the ORB: unknown option (-ORBfoo) in -ORB arguments"},
      {{"-ORBgiopMaxMsgSize", "5000"}, "cannot start the ORB: Bad parameter (5000)"},
      {{"-ORBInitRef", "garbage"}, "cannot start the ORB: Bad parameter (garbage)"},
      {{"-ORBInitRef", "two\nlines"}, "cannot start the ORB: Bad parameter (two?lines)"},
      {{"get", "-ORBInitRef"}, "cannot start the ORB: Bad parameter (<missing>)"},
      // Without omniORB's own line only the exception tells.
      {{"-ORBtraceLevel", "0", "-ORBfoo", "bar"},
       "cannot start the ORB: INITIALIZE (INITIALIZE_InvalidORBInitArgs)"},
  };
  for (const Case& c : cases) {
    CommandLine line(c.words);
    std::string error;
    CORBA::ORB_var orb = init_orb(line.argc(), line.argv(), &error);
    EXPECT_TRUE(CORBA::is_nil(orb)) << c.error;
    EXPECT_EQ(c.error, error.substr(0, c.error.size()));
    EXPECT_EQ(std::string::npos, error.find('\n')) << error;
    CORBA::ORB_var kept = get_orb();
    EXPECT_TRUE(CORBA::is_nil(kept));
  }
}

TEST(OrbStartTest, NamingServiceAddressComesFromTheCommandLine) {
  const std::string a = "corbaloc::127.0.0.1:1/NameService";
  const std::string b = "corbaloc::127.0.0.1:2/NameService";
  struct Case {
    std::vector<std::string> words;
    std::string address;
  };
  const std::vector<Case> cases = {
      {{"get", "k"}, ""},
      {{"-ORBInitRef", "NameService=" + a}, a},
      {{"-ORBInitRef", "NameService=" + a, "-ORBInitRef", "NameService=" + b}, b},
      {{"-ORBInitRef", "Other=" + a}, ""},
      {{"-ORBDefaultInitRef", "corbaloc::127.0.0.1:2"}, b},
      {{"-ORBInitRef", "NameService=" + a, "-ORBDefaultInitRef", "corbaloc::127.0.0.1:2"}, a},
  };
  for (const Case& c : cases) {
    CommandLine line(c.words);
    std::string error;
    CORBA::ORB_var orb = init_orb(line.argc(), line.argv(), &error);
    ASSERT_FALSE(CORBA::is_nil(orb)) << error;
    EXPECT_EQ(c.address, naming_service_address());
    orb_shutdown(true);
  }
}

// While the endpoints open, omniORB's lines that tell why one could not be
// opened are held back for the one-line report. When the opening succeeds
// after all (a port range whose first port is busy logs "Failed to bind to
// port P; try P+1..." and takes the next) they still reach stderr. omniORB
// draws the first port of a range at random, so here the endpoint's name
// carries that text instead: at trace level 25 omniORB names the endpoint
// on its lines while opening it.
TEST(OrbStartTest, LinesHeldWhileTheEndpointsOpenReachStderrWhenTheyOpen) {
  const std::string dir = qel_test::makeTempDir("orb_start_test");
  ASSERT_FALSE(dir.empty());
  const std::string endpoint = "giop:unix:" + dir + "/Failed to bind";
  CommandLine line({"-ORBtraceLevel", "25", "-ORBendPoint", endpoint});
  const CORBA::ULong traceLevel = omniORB::traceLevel;  // outlives the ORB
  std::string err;
  std::string error;
  bool opened = false;
  {
    StderrToFile capture(dir + "/stderr");
    CORBA::ORB_var orb = init_orb(line.argc(), line.argv(), &error);
    if (!CORBA::is_nil(orb)) {
      opened = open_orb_endpoints(&error);
      orb_shutdown(true);
    }
    err = capture.release();
  }
  omniORB::traceLevel = traceLevel;
  qel_test::removeTree(dir);
  ASSERT_TRUE(opened) << error << "\n" << err;
  EXPECT_NE(std::string::npos, err.find(": Instantiate endpoint '" + endpoint + "'\n")) << err;
  EXPECT_NE(std::string::npos, err.find(": Publish endpoint '" + endpoint + "'\n")) << err;
}

}  // namespace
