// The command lines of the tools and daemons as a user meets them: help and
// usage before the ORB starts, one line and the documented status for ORB
// options the ORB refuses, and failures that say what could not be reached.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "qel_util/corba_helper.h"
#include "test/support/child_process.h"
#include "test/support/corba_services.h"
#include "test/support/files.h"
#include "test/support/ports.h"
#include "test/support/test_datastore.h"
#include "test/support/wait_for.h"

namespace {

using qel_test::readFile;

// A tool, the words of a command line that reaches its first CORBA call,
// and the object it looks up there.
struct Tool {
  std::string name;
  std::string path;
  std::vector<std::string> words;
  std::string objectName;
  std::string kind;
};

const std::vector<Tool>& tools() {
  static const std::vector<Tool> all = {
      {"holm_client", HOLM_CLIENT_PATH, {"get", "k"}, "DataStore", "a DataStore"},
      {"qel_monitor", QEL_MONITOR_PATH, {"someapp"}, "someapp", "a monitor target"},
      {"qel_events", QEL_EVENTS_PATH, {"SomeChannel"}, "SomeChannel", "an event channel"},
      {"corbeld_ctl", CORBELD_CTL_PATH, {"flush"}, "Corbeld", "a Corbeld"},
  };
  return all;
}

// A daemon, with the words after its ORB options.
struct Daemon {
  std::string name;
  std::string path;
  std::string config;  // its configuration file's name, in the test's folder
  std::string text;    // that file's text
};

std::vector<Daemon> daemons() {
  return {{"holmd", HOLMD_PATH, "holmd.conf.py", "import _config\n"},
          {"ferrind", FERRIND_PATH, "ferrind.conf", "import _config\n"},
          {"corbeld", CORBELD_PATH, "corbeld.conf", "import _config\n"}};
}

// A program to run, with the words after its ORB options.
struct Program {
  std::string name;
  std::string path;
  std::vector<std::string> words;
  bool daemon;
};

// The file name of a program's path.
std::string programName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

struct Result {
  int status = -1;  // exit status, -1 when it did not end by itself in time
  std::string out;
  std::string err;
};

// A TCP port on 127.0.0.1 that takes connections but never answers: a
// server that hangs.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        ::listen(fd_, 64) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~SilentServer() { ::close(fd_); }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Big-endian CDR, enough to write an object reference by hand.
class CdrWriter {
 public:
  void octet(uint8_t value) { bytes_.push_back(static_cast<char>(value)); }
  void ushort(uint16_t value) {
    align(2);
    octet(static_cast<uint8_t>(value >> 8));
    octet(static_cast<uint8_t>(value));
  }
  void ulong(uint32_t value) {
    align(4);
    for (int shift = 24; shift >= 0; shift -= 8) octet(static_cast<uint8_t>(value >> shift));
  }
  void string(const std::string& text) {
    ulong(static_cast<uint32_t>(text.size() + 1));
    bytes_ += text;
    octet(0);
  }
  void octets(const std::string& data) {
    ulong(static_cast<uint32_t>(data.size()));
    bytes_ += data;
  }
  const std::string& bytes() const { return bytes_; }

 private:
  void align(size_t boundary) {
    while (bytes_.size() % boundary != 0) octet(0);
  }
  std::string bytes_;
};

// "IOR:..." of an object of type `repositoryId` at 127.0.0.1:`port`. Its
// type is in the reference, so narrowing it asks no server: the first call
// is the first to meet the port.
std::string iorAt(const std::string& repositoryId, int port) {
  CdrWriter profile;  // IIOP 1.0 profile body, an encapsulation
  profile.octet(0);   // big-endian
  profile.octet(1);
  profile.octet(0);
  profile.string("127.0.0.1");
  profile.ushort(static_cast<uint16_t>(port));
  profile.octets("key");
  CdrWriter ior;  // the IOR, an encapsulation
  ior.octet(0);
  ior.string(repositoryId);
  ior.ulong(1);  // one profile:
  ior.ulong(0);  // TAG_INTERNET_IOP
  ior.octets(profile.bytes());
  static const char kHex[] = "0123456789abcdef";
  std::string text = "IOR:";
  for (unsigned char byte : ior.bytes()) {
    text += kHex[byte >> 4];
    text += kHex[byte & 0xF];
  }
  return text;
}

std::string corbaloc(int port, const std::string& key) {
  return "corbaloc::127.0.0.1:" + std::to_string(port) + "/" + key;
}

std::vector<std::string> orbArgsFor(int namingPort) {
  return {"-ORBInitRef", "NameService=" + corbaloc(namingPort, "NameService")};
}

class CommandLineTest : public ::testing::Test {
 protected:
  CommandLineTest() : dir_(qel_test::makeTempDir("command_line_test")) {}
  ~CommandLineTest() override {
    if (testOrb_) qel_test::shutdownTestOrb();
    qel_test::removeTree(dir_);
  }

  // Runs `argv` to its end with `env` added, standard output and standard
  // error apart.
  Result run(std::vector<std::string> argv, const std::vector<std::string>& env = {}) {
    const std::string out = dir_ + "/out", err = dir_ + "/err";
    std::remove(out.c_str());
    std::remove(err.c_str());
    argv.insert(argv.begin(), {"/bin/sh", "-c", "exec \"$@\" 2>\"$0\"", err});
    qel_test::ChildProcess child;
    Result result;
    int status = 0;
    if (child.start(argv, out, env) && child.wait(60000, &status) && WIFEXITED(status)) {
      result.status = WEXITSTATUS(status);
    }
    result.out = readFile(out);
    result.err = readFile(err);
    return result;
  }

  void startServices() {
    for (int attempt = 0; attempt < 3 && !servicesUp_; ++attempt) servicesUp_ = services_.start();
    ASSERT_TRUE(servicesUp_) << services_.error();
    qel_test::initTestOrb(services_.orbArgs());
    testOrb_ = true;
  }

  // Binds `name` to the object that `uri` (corbaloc::...) names.
  void bind(const std::string& name, const std::string& uri) {
    CORBA::ORB_var orb = get_orb();
    CORBA::Object_var object = orb->string_to_object(uri.c_str());
    ASSERT_TRUE(register_object(name, object));
  }

  const std::string dir_;
  qel_test::CorbaServices services_;
  bool servicesUp_ = false;
  bool testOrb_ = false;
};

// Nothing serves this naming service (its port is held refusing for the
// whole run): any CORBA call would fail.
std::vector<std::string> deadNamingService() {
  static const qel_test::RefusingLoopbackPort dead;
  return orbArgsFor(dead.port());
}

TEST_F(CommandLineTest, HelpAndUsageAreAnsweredBeforeTheOrbStarts) {
  for (const Tool& tool : tools()) {
    for (const std::vector<std::string>& help :
         {std::vector<std::string>{"-h"}, {"--help"}, {"-ORBtraceLevel", "0", "--help"}}) {
      std::vector<std::string> argv = {tool.path};
      argv.insert(argv.end(), help.begin(), help.end());
      // No naming service given: the ORB would fail the first lookup.
      Result r = run(argv, {"OMNIORB_CONFIG=" + dir_ + "/none.cfg"});
      EXPECT_EQ(0, r.status) << tool.name << " " << help.back() << "\n" << r.err;
      EXPECT_EQ(0u, r.out.find("usage: " + tool.name + " [ORB options] ")) << r.out;
      EXPECT_EQ("", r.err);
    }
  }

  struct BadLine {
    std::string tool;
    std::vector<std::string> words;
  };
  const std::vector<BadLine> badLines = {
      {HOLM_CLIENT_PATH, {}},
      {HOLM_CLIENT_PATH, {"typo"}},
      {HOLM_CLIENT_PATH, {"set", "k9", "v9", "commit", "typo"}},
      {HOLM_CLIENT_PATH, {"get", "k", "set", "k"}},
      {HOLM_CLIENT_PATH, {"set", "k", "v", "@soon"}},
      {QEL_MONITOR_PATH, {}},
      {QEL_MONITOR_PATH, {"app", "value", "more"}},
      {QEL_MONITOR_PATH, {"--bogus"}},
      {QEL_MONITOR_PATH, {"app", "-v"}},
      {QEL_EVENTS_PATH, {}},
      {QEL_EVENTS_PATH, {"--count", "x", "SystemEventChannel"}},
      {QEL_EVENTS_PATH, {"--count", "-1", "SystemEventChannel"}},
      {QEL_EVENTS_PATH, {"--timeout", "-1", "SystemEventChannel"}},
      {QEL_EVENTS_PATH, {"One", "Two"}},
      {CORBELD_CTL_PATH, {}},
      {CORBELD_CTL_PATH, {"play", "x"}},
      {CORBELD_CTL_PATH, {"loop", "-3000000000"}},  // below a CORBA long
  };
  for (const BadLine& line : badLines) {
    std::vector<std::string> argv = {line.tool};
    for (const std::string& a : deadNamingService()) argv.push_back(a);
    argv.insert(argv.end(), line.words.begin(), line.words.end());
    Result r = run(argv);
    const std::string tool = programName(line.tool);
    std::string shown = tool;
    for (const std::string& word : line.words) shown += " " + word;
    SCOPED_TRACE(shown);
    EXPECT_EQ(2, r.status) << r.err;
    EXPECT_EQ("", r.out);
    EXPECT_NE(std::string::npos, r.err.find("usage: " + tool + " [ORB options] ")) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("CORBA")) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("naming service")) << r.err;
  }
}

TEST_F(CommandLineTest, OptionsTheOrbRefusesEndEveryProgramWithOneLine) {
  struct BadOption {
    std::vector<std::string> words;
    std::string shown;  // what the line must quote
  };
  const std::vector<BadOption> options = {
      {{"-ORBfoo", "bar"}, "-ORBfoo"},
      {{"-ORBInitRef", "garbage"}, "garbage"},
      {{"-ORBgiopMaxMsgSize", "5000"}, "5000"},
      {{"-ORBInitRef"}, "-ORBInitRef"},  // no value: last on the line
  };
  std::vector<Program> programs;
  for (const Daemon& daemon : daemons()) {
    programs.push_back({daemon.name, daemon.path, {daemon.config}, true});
  }
  for (const Tool& tool : tools()) programs.push_back({tool.name, tool.path, tool.words, false});

  for (const Program& program : programs) {
    const std::string& name = program.name;
    for (const BadOption& option : options) {
      std::vector<std::string> argv = {program.path};
      argv.insert(argv.end(), program.words.begin(), program.words.end());
      argv.insert(argv.end(), option.words.begin(), option.words.end());
      // A daemon logs to stderr here, its critical lines only.
      Result r = run(argv, {"QEL_LOG_FILE=-", "QEL_LOG_LEVEL=critical", "QEL_FOREGROUND=1"});
      SCOPED_TRACE(name + " " + option.words[0]);
      EXPECT_EQ(program.daemon ? 255 : 2, r.status) << r.err;
      EXPECT_EQ("", r.out);
      const std::string line = program.daemon ? "] critical: cannot start the ORB: "
                                              : name + ": cannot start the ORB: ";
      EXPECT_NE(std::string::npos, r.err.find(line)) << r.err;
      EXPECT_NE(std::string::npos, r.err.find(option.shown)) << r.err;
      EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
    }
  }
}

// A daemon's stderr with QEL_LOG_FILE=- and QEL_LOG_LEVEL=critical: a single
// line, "STAMP NAME[PID] " and then `line`.
void expectOneLogLine(const std::string& name, const std::string& line, const std::string& err) {
  const size_t end = err.find("] ");
  ASSERT_NE(std::string::npos, end) << err;
  const size_t text = end + 2;
  EXPECT_TRUE(std::regex_match(err.substr(0, text),
                               std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"
                                          "\\.[0-9]{3} " + name + "\\[[0-9]+\\] ")))
      << err;
  EXPECT_EQ(line + "\n", err.substr(text));
}

// omniORB opens the endpoints only when the first object is served: every
// program that serves one still reports a bad or busy endpoint as a start
// that failed.
TEST_F(CommandLineTest, AnEndpointTheOrbCantOpenEndsEveryServingProgramWithOneLine) {
  // All else there, so that each program would get as far as serving.
  ASSERT_NO_FATAL_FAILURE(startServices());
  qel_test::TestDataStore store;
  ASSERT_TRUE(store.bind("DataStore"));
  SilentServer busy;
  ASSERT_NE(0, busy.port());
  const std::string port = std::to_string(busy.port());
  struct Endpoint {
    std::string value;
    std::string reason;
  };
  const std::vector<Endpoint> endpoints = {
      {"garbage", "Unable to create an endpoint of this description: garbage"},
      {"giop:tcp:127.0.0.1:" + port,
       "Failed to bind to address 127.0.0.1 port " + port + ". Address in use?"},
  };
  std::vector<Program> programs = {
      {"qel_events", QEL_EVENTS_PATH, {qel_test::CorbaServices::kChannel}, false}};
  for (const Daemon& daemon : daemons()) {
    qel_test::writeFile(dir_ + "/" + daemon.config, daemon.text);
    programs.push_back({daemon.name, daemon.path, {dir_ + "/" + daemon.config}, true});
  }

  for (const Program& program : programs) {
    for (const Endpoint& endpoint : endpoints) {
      std::vector<std::string> argv = {program.path};
      for (const std::string& a : services_.orbArgs()) argv.push_back(a);
      argv.insert(argv.end(), {"-ORBendPoint", endpoint.value});
      argv.insert(argv.end(), program.words.begin(), program.words.end());
      Result r = run(argv, {"QEL_LOG_FILE=-", "QEL_LOG_LEVEL=critical", "QEL_FOREGROUND=1",
                            "QEL_PLAYBACK=emulated:length=1000,capture=" + dir_ + "/playback.cap"});
      SCOPED_TRACE(program.name + " -ORBendPoint " + endpoint.value);
      EXPECT_EQ(program.daemon ? 255 : 2, r.status) << r.err;
      EXPECT_EQ("", r.out);
      const std::string line = "cannot start the ORB: " + endpoint.reason;
      if (program.daemon) {
        expectOneLogLine(program.name, "critical: " + line, r.err);
      } else {
        EXPECT_EQ(program.name + ": " + line + "\n", r.err);
      }
    }
  }
}

// A FIFO would hold the start-up until some writer came.
TEST_F(CommandLineTest, AConfigurationThatIsNotARegularFileEndsEveryDaemonWithOneLine) {
  ASSERT_NO_FATAL_FAILURE(startServices());
  qel_test::TestDataStore store;  // ferrind starts a session before it reads the file
  ASSERT_TRUE(store.bind("DataStore"));
  const std::string fifo = dir_ + "/fifo.conf";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
  for (const Daemon& daemon : daemons()) {
    std::vector<std::string> argv = {daemon.path};
    for (const std::string& a : services_.orbArgs()) argv.push_back(a);
    argv.insert(argv.end(), {"-ORBendPoint", "giop:tcp:127.0.0.1:", fifo});
    Result r = run(argv, {"QEL_LOG_FILE=-", "QEL_LOG_LEVEL=critical", "QEL_FOREGROUND=1"});
    SCOPED_TRACE(daemon.name);
    EXPECT_EQ(255, r.status) << r.err;
    EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
    const std::string reason = "can't read configuration file " + fifo + ": not a regular file\n";
    EXPECT_NE(std::string::npos, r.err.find("] critical: Uncaught ")) << r.err;
    EXPECT_EQ(r.err.size() - reason.size(), r.err.rfind(reason)) << r.err;
  }
}

// Without -ORBInitRef (and no ORB configuration naming one) a daemon says
// how to give the naming service, as the tools do.
TEST_F(CommandLineTest, DaemonsWithoutANamingServiceSaySo) {
  const std::string howTo =
      "no naming service given: add -ORBInitRef NameService=corbaloc::HOST:PORT/NameService";
  const std::map<std::string, std::string> lines = {
      {"holmd", "error: registering 'DataStore' with the naming service failed: " + howTo},
      {"ferrind", "error: DataStore connection NOT established: " + howTo},
      {"corbeld", "error: registering 'Corbeld' with the naming service failed: " + howTo},
  };
  for (const Daemon& daemon : daemons()) {
    qel_test::writeFile(dir_ + "/" + daemon.config, daemon.text);
    Result r = run({daemon.path, "-ORBendPoint", "giop:tcp:127.0.0.1:", dir_ + "/" + daemon.config},
                   {"OMNIORB_CONFIG=" + dir_ + "/none.cfg", "QEL_LOG_FILE=-", "QEL_LOG_LEVEL=error",
                    "QEL_FOREGROUND=1",
                    "QEL_PLAYBACK=emulated:length=1000,capture=" + dir_ + "/playback.cap"});
    SCOPED_TRACE(daemon.name);
    EXPECT_EQ(255, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("] " + lines.at(daemon.name) + "\n")) << r.err;
  }
}

// A log that no write reaches (a full disk) costs the log, not the run:
// each program ends with its own status, and stderr says once why its
// messages were lost.
TEST_F(CommandLineTest, ALogThatCantBeWrittenIsReportedOnStderr) {
  struct stat device;
  if (stat("/dev/full", &device) != 0 || !S_ISCHR(device.st_mode)) {
    GTEST_SKIP() << "no /dev/full here: an open would make a plain file there";
  }
  const std::vector<std::string> env = {
      "OMNIORB_CONFIG=" + dir_ + "/none.cfg", "QEL_LOG_FILE=/dev/full", "QEL_FOREGROUND=1",
      "QEL_PLAYBACK=emulated:length=1000,capture=" + dir_ + "/playback.cap"};
  struct Run {
    std::string name;
    std::vector<std::string> argv;
    int status;
  };
  std::vector<Run> runs;
  for (const Daemon& daemon : daemons()) {  // no naming service: start-up fails
    qel_test::writeFile(dir_ + "/" + daemon.config, daemon.text);
    runs.push_back({daemon.name,
                    {daemon.path, "-ORBendPoint", "giop:tcp:127.0.0.1:", dir_ + "/" + daemon.config},
                    255});
  }
  runs.push_back({"tessick", {TESSICK_PATH, "-i", dir_ + "/missing.tif", "-o", dir_ + "/out.tif"}, 1});
  for (const Run& program : runs) {
    std::vector<std::string> argv = {"/usr/bin/env", "-C", dir_};  // holmd's lock files go there
    argv.insert(argv.end(), program.argv.begin(), program.argv.end());
    Result r = run(argv, env);
    SCOPED_TRACE(program.name);
    EXPECT_EQ(program.status, r.status) << r.err;
    const std::string notice = program.name +
                               ": can't write log file /dev/full: No space left on device; "
                               "log messages are lost until it can be written again\n";
    EXPECT_EQ(notice, r.err);
  }
}

TEST_F(CommandLineTest, FailuresSayWhatCouldNotBeReached) {
  ASSERT_NO_FATAL_FAILURE(startServices());
  const std::string namingUri = corbaloc(services_.namingPort(), "NameService");
  const qel_test::RefusingLoopbackPort dead;
  const int deadPort = dead.port();
  SilentServer silent;
  ASSERT_NE(0, silent.port());

  // Runs every tool with `orbArgs` and expects status 1 and the one line
  // that `text` makes of its object's name and kind.
  auto expectEveryTool = [&](const std::string& what, const std::vector<std::string>& orbArgs,
                             const std::vector<std::string>& env,
                             const std::function<std::string(const Tool&)>& text) {
    for (const Tool& tool : tools()) {
      std::vector<std::string> argv = {tool.path};
      argv.insert(argv.end(), orbArgs.begin(), orbArgs.end());
      argv.insert(argv.end(), tool.words.begin(), tool.words.end());
      Result r = run(argv, env);
      SCOPED_TRACE(what + ": " + tool.name);
      EXPECT_EQ(1, r.status);
      EXPECT_EQ("", r.out);
      EXPECT_EQ(tool.name + ": " + text(tool) + "\n", r.err);
    }
  };
  const std::string deadUri = corbaloc(deadPort, "NameService");
  const std::string silentUri = corbaloc(silent.port(), "NameService");

  expectEveryTool("no naming service given", {}, {"OMNIORB_CONFIG=" + dir_ + "/none.cfg"},
                  [](const Tool&) -> std::string {
                    return "no naming service given: add -ORBInitRef "
                           "NameService=corbaloc::HOST:PORT/NameService";
                  });
  expectEveryTool("naming service down", orbArgsFor(deadPort), {},
                  [&](const Tool&) { return "naming service at " + deadUri + " not reachable"; });
  expectEveryTool("naming service hangs", orbArgsFor(silent.port()), {}, [&](const Tool&) {
    return "naming service at " + silentUri + " did not answer in time";
  });

  const std::vector<std::string> orbArgs = services_.orbArgs();
  expectEveryTool("not bound", orbArgs, {}, [](const Tool& tool) {
    return "\"" + tool.objectName + "\" is not bound in the naming service";
  });
  for (const Tool& tool : tools()) {
    ASSERT_NO_FATAL_FAILURE(bind(tool.objectName, namingUri));
  }
  expectEveryTool("bound to another kind", orbArgs, {}, [](const Tool& tool) {
    return "\"" + tool.objectName + "\" is bound to an object that is not " + tool.kind;
  });
  for (const Tool& tool : tools()) {
    ASSERT_NO_FATAL_FAILURE(bind(tool.objectName, corbaloc(deadPort, "x")));
  }
  expectEveryTool("server gone", orbArgs, {}, [](const Tool& tool) {
    return "\"" + tool.objectName +
           "\" is bound in the naming service, but its server is not reachable";
  });
  for (const Tool& tool : tools()) {
    ASSERT_NO_FATAL_FAILURE(bind(tool.objectName, corbaloc(silent.port(), "x")));
  }
  std::vector<std::string> withTimeOut = orbArgs;
  withTimeOut.insert(withTimeOut.end(), {"-ORBclientCallTimeOutPeriod", "500"});
  expectEveryTool("server hangs", withTimeOut, {}, [](const Tool& tool) {
    return "\"" + tool.objectName + "\" did not answer in time";
  });
}

// The name is bound to an object of the right type whose server is gone:
// the lookup succeeds and the call fails, which the tool reports.
TEST_F(CommandLineTest, ACallThatFailsAfterTheLookupEndsWithStatusOne) {
  ASSERT_NO_FATAL_FAILURE(startServices());
  const qel_test::RefusingLoopbackPort dead;
  const int deadPort = dead.port();
  struct Case {
    std::string path;
    std::vector<std::string> words;
    std::string objectName;
    std::string repositoryId;
  };
  const std::string corbeld = "IDL:ClientCore/Corbeld:1.0";
  const std::string monitor = "IDL:QEL_Monitor/MonitorTarget:1.0";
  const std::vector<Case> cases = {
      {CORBELD_CTL_PATH, {"flush"}, "Corbeld", corbeld},
      {CORBELD_CTL_PATH, {"loop", "1"}, "Corbeld", corbeld},
      {CORBELD_CTL_PATH, {"add", "/media/a.mpg"}, "Corbeld", corbeld},
      {QEL_MONITOR_PATH, {"someapp"}, "someapp", monitor},
      {QEL_MONITOR_PATH, {"someapp", "Some.Value"}, "someapp", monitor},
  };
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(bind(c.objectName, iorAt(c.repositoryId, deadPort)));
    std::vector<std::string> argv = {c.path};
    for (const std::string& a : services_.orbArgs()) argv.push_back(a);
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    Result r = run(argv);
    const std::string tool = programName(c.path);
    SCOPED_TRACE(tool + " " + c.words.back());
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(tool + ": \"" + c.objectName +
                  "\" is bound in the naming service, but its server is not reachable\n",
              r.err);
  }
}

// With holmd running: a bad word anywhere on the line runs nothing of it.
TEST_F(CommandLineTest, HolmClientReadsTheWholeLineBeforeItsFirstCall) {
  ASSERT_NO_FATAL_FAILURE(startServices());
  qel_test::writeFile(dir_ + "/holmd.conf.py", "import _config\n");
  std::vector<std::string> argv = {HOLMD_PATH};
  for (const std::string& a : services_.orbArgs()) argv.push_back(a);
  argv.insert(argv.end(), {"-ORBendPoint", "giop:tcp:127.0.0.1:", "holmd.conf.py"});
  qel_test::ChildProcess holmd;
  const std::string log = dir_ + "/holmd.log";
  ASSERT_TRUE(holmd.start(argv, dir_ + "/holmd.out", {"QEL_LOG_FILE=" + log}, dir_));
  ASSERT_TRUE(qel_test::waitFor(
      [&] { return readFile(log).find("info: running") != std::string::npos; }, 60000))
      << readFile(log);

  auto client = [&](const std::vector<std::string>& words) {
    std::vector<std::string> line = {HOLM_CLIENT_PATH};
    for (const std::string& a : services_.orbArgs()) line.push_back(a);
    line.insert(line.end(), words.begin(), words.end());
    return run(line);
  };
  Result typo = client({"set", "k9", "v9", "commit", "typo"});
  EXPECT_EQ(2, typo.status) << typo.err;
  Result unset = client({"get", "k9"});
  EXPECT_EQ(3, unset.status) << unset.err;
  EXPECT_EQ("holm_client: k9: not set\n", unset.err);
  Result done = client({"set", "k9", "v9", "commit", "get", "k9"});
  EXPECT_EQ(0, done.status) << done.err;
  EXPECT_EQ("v9\n", done.out);
  EXPECT_EQ(0, holmd.stop());
}

// holmd would keep the session of a client that left after a failed call;
// the data store here counts the sessions ended.
TEST_F(CommandLineTest, HolmClientEndsItsSessionWhenACallFails) {
  ASSERT_NO_FATAL_FAILURE(startServices());
  using Store = qel_test::TestDataStore;
  struct Case {
    Store::Op op;
    Store::Fault fault;
    std::vector<std::string> words;
    std::string error;
  };
  const std::vector<Case> cases = {
      {Store::Op::kCommit, Store::Fault::kSystemException, {"set", "a", "1", "commit"},
       "holm_client: \"DataStore\": CORBA system exception NO_RESOURCES"},
      {Store::Op::kGet, Store::Fault::kSystemException, {"get", "a", "get", "b"},
       "holm_client: \"DataStore\": CORBA system exception NO_RESOURCES"},
      {Store::Op::kSet, Store::Fault::kTransactionSizeExceeded, {"set", "a", "1", "commit"},
       "holm_client: the transaction is too large"},
  };
  for (const Case& c : cases) {
    Store store;
    ASSERT_TRUE(store.bind("DataStore"));
    store.injectFault(c.op, c.fault);
    std::vector<std::string> argv = {HOLM_CLIENT_PATH};
    for (const std::string& a : services_.orbArgs()) argv.push_back(a);
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    Result r = run(argv);
    SCOPED_TRACE(c.error);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(0u, r.err.find(c.error)) << r.err;
    std::vector<Store::Call> ended = store.calls(Store::Op::kEndSession);
    ASSERT_EQ(1u, ended.size());
    EXPECT_EQ(1, ended[0].session);
    EXPECT_EQ(1, store.sessionsStarted());
  }
}

}  // namespace
