// corbeld as a program: start-up failures, signals and exit statuses, and
// files played over CORBA into the emulated device's capture.
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "ClientCore/Corbeld.hh"
#include "ControlThread.h"
#include "Corbeld_impl.h"
#include "EmulatedPlaybackDevice.h"
#include "SpoolerThread.h"
#include "gtest/gtest.h"
#include "qel_util/corba_helper.h"
#include "qel_util/exception.h"
#include "test/support/child_process.h"
#include "test/support/corba_services.h"
#include "test/support/files.h"
#include "test/support/ports.h"
#include "test/support/wait_for.h"

namespace {

using qel_test::readFile;

const std::string kBuildDir = QEL_BUILD_DIR;
const std::string kSourceDir = QEL_SOURCE_DIR;
const std::string kCorbeld = kBuildDir + "/src/bin/corbeld/corbeld";
const std::string kExampleConfig = kSourceDir + "/src/bin/corbeld/corbeld.conf";

bool eventually(const std::function<bool()>& predicate, int timeoutMs = qel_test::kPatientMs) {
  return qel_test::waitFor(predicate, timeoutMs, 5);
}

// The services fixture picks free ports that a parallel test may take before
// the service binds them; a second try gets other ports.
bool startCorbaServices(qel_test::CorbaServices& services) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (services.start()) return true;
  }
  return false;
}

int exitStatus(int waitStatus) {
  return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

// Runs corbeld in a temporary folder with its log in a file and, unless a
// test says otherwise, the emulated device capturing into a file.
class CorbeldTest : public ::testing::Test {
 protected:
  CorbeldTest()
      : dir_(qel_test::makeTempDir("corbeld_test")),
        logPath_(dir_ + "/corbeld.log"),
        capturePath_(dir_ + "/playback.cap") {}
  ~CorbeldTest() override {
    corbeld_.stop();
    if (testOrb_) qel_test::shutdownTestOrb();
    qel_test::removeTree(dir_);
  }

  void startServices() { ASSERT_TRUE(startCorbaServices(services_)) << services_.error(); }

  // Naming service arguments: the started services, or a port nobody serves.
  // A port that is merely free now could be taken by a parallel test's naming
  // service, which a daemon would then join.
  std::vector<std::string> orbArgs() const {
    if (services_.namingPort() != 0) return services_.orbArgs();
    return {"-ORBInitRef",
            "NameService=corbaloc::127.0.0.1:" + std::to_string(deadPort_.port()) + "/NameService"};
  }

  std::string emulated() const {
    return "QEL_PLAYBACK=emulated:length=1000,capture=" + capturePath_;
  }

  void startCorbeld(const std::vector<std::string>& args, const std::string& playback,
                    const std::string& foreground = "QEL_FOREGROUND=1") {
    if (services_.namingPort() == 0) {
      ASSERT_NE(0, deadPort_.port()) << "no loopback port";
    }
    std::vector<std::string> argv = {kCorbeld};
    std::vector<std::string> orb = orbArgs();
    argv.insert(argv.end(), orb.begin(), orb.end());
    argv.insert(argv.end(), {"-ORBendPoint", "giop:tcp:127.0.0.1:"});
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_TRUE(corbeld_.start(argv, dir_ + "/corbeld.out",
                               {"QEL_LOG_FILE=" + logPath_, foreground, playback}));
  }

  // corbeld's exit status (0-255), or -1 when it didn't end in time.
  int exitStatus() {
    int status = 0;
    if (!corbeld_.wait(30000, &status)) return -1;
    return ::exitStatus(status);
  }

  std::string log() const { return readFile(logPath_); }
  bool logged(const std::string& severity, const std::string& message) const {
    return log().find("] " + severity + ": " + message + "\n") != std::string::npos;
  }
  bool loggedRunning() const { return logged("info", "running"); }

  std::vector<std::string> playedFiles() const {
    std::vector<CapturedBuffer> buffers;
    readCaptureFile(capturePath_, &buffers);
    return splitCaptureByFile(buffers);
  }
  // Waits until the capture holds exactly `files`. The daemon appends a file's
  // header buffer before its data, so a count of files alone may come while
  // the last one is still being spooled.
  bool playedEventually(const std::vector<std::string>& files) const {
    return eventually([&] { return playedFiles() == files; });
  }

  std::string writeMedia(const std::string& name, size_t size) const {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 13 + name[0]);
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // The Corbeld object, looked up through the naming service by this process.
  ClientCore::Corbeld_ptr corbeld() {
    if (!testOrb_) {
      CORBA::ORB_var orb = qel_test::initTestOrb(services_.orbArgs());
      testOrb_ = true;
    }
    return lookup_object<ClientCore::Corbeld>("Corbeld");
  }

  qel_test::CorbaServices services_;
  qel_test::RefusingLoopbackPort deadPort_;
  const std::string dir_;
  const std::string logPath_;
  const std::string capturePath_;
  qel_test::ChildProcess corbeld_;
  bool testOrb_ = false;
};

TEST_F(CorbeldTest, WithoutAConfigFileItEndsWithMinusOneAndTouchesNothing) {
  startCorbeld({}, emulated());
  EXPECT_EQ(255, exitStatus());
  EXPECT_TRUE(logged("critical", "No config file specified")) << log();
  EXPECT_NE(0, ::access(capturePath_.c_str(), F_OK));  // the device was never made
}

TEST_F(CorbeldTest, ABrokenConfigFileEndsWithMinusOneBeforeTheDeviceIsOpened) {
  std::string broken = dir_ + "/broken.conf";
  std::ofstream(broken) << "import _config\nraise ValueError('no good')\n";
  startCorbeld({broken}, emulated());
  EXPECT_EQ(255, exitStatus());
  EXPECT_NE(std::string::npos, log().find("] critical: Uncaught Exception: ")) << log();
  EXPECT_NE(0, ::access(capturePath_.c_str(), F_OK));
}

TEST_F(CorbeldTest, AMissingDeviceEndsWithMinusOneAndSaysWhere) {
  startCorbeld({kExampleConfig}, "QEL_PLAYBACK=real");
  EXPECT_EQ(255, exitStatus());
  EXPECT_TRUE(std::regex_search(log(), std::regex("\\] critical: Uncaught Exception: SpoolerThread:"
                                                  "[0-9]+ \\(InitException\\): Failed to open "
                                                  "/dev/playback\n")))
      << log();
}

// Playback settings that can't work are refused before the daemon runs.
struct BadPlayback {
  const char* name;
  const char* setting;  // QEL_PLAYBACK; DIR stands for the test's folder
  const char* message;  // the end of the critical line
};

class CorbeldBadPlaybackTest : public CorbeldTest,
                               public ::testing::WithParamInterface<BadPlayback> {};

void PrintTo(const BadPlayback& bad, std::ostream* out) { *out << bad.setting; }

TEST_P(CorbeldBadPlaybackTest, IsRefusedAtStartWithOneCriticalLine) {
  ASSERT_NO_FATAL_FAILURE(startServices());  // so that nothing else ends it
  ASSERT_EQ(0, ::mkfifo((dir_ + "/fifo").c_str(), 0600));  // nobody reads it
  std::string setting = std::regex_replace(GetParam().setting, std::regex("DIR"), dir_);
  startCorbeld({kExampleConfig}, "QEL_PLAYBACK=" + setting);
  EXPECT_EQ(255, exitStatus());
  std::string text = log();
  size_t at = text.find("] critical: Uncaught Exception: ");
  ASSERT_NE(std::string::npos, at) << text;
  std::string line = text.substr(at, text.find('\n', at) - at);
  std::string tail = " (InitException): " + std::regex_replace(GetParam().message,
                                                                std::regex("DIR"), dir_);
  EXPECT_EQ(tail, line.substr(line.size() - std::min(line.size(), tail.size()))) << text;
  EXPECT_FALSE(loggedRunning()) << text;
  // A mistyped setting never falls back to the real device.
  EXPECT_EQ(std::string::npos, text.find("/dev/playback")) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Settings, CorbeldBadPlaybackTest,
    ::testing::Values(
        BadPlayback{"BufferShorterThanTheHeader", "emulated:length=10",
                    "Buffer 0 holds 10 bytes, fewer than the 20-byte stream-reset header"},
        BadPlayback{"CaptureFifoWithoutReader", "emulated:capture=DIR/fifo",
                    "capture file DIR/fifo is not a regular file"},
        BadPlayback{"NoBufferLength", "emulated:length=0",
                    "QEL_PLAYBACK: bad playback setting 'length=0'"},
        BadPlayback{"NoBuffers", "emulated:buffers=0",
                    "QEL_PLAYBACK: bad playback setting 'buffers=0'"},
        BadPlayback{"UnknownKey", "emulated:colour=red",
                    "QEL_PLAYBACK: bad playback setting 'colour=red'"},
        BadPlayback{"EmptyCapture", "emulated:capture=",
                    "QEL_PLAYBACK: bad playback setting 'capture='"},
        BadPlayback{"MistypedEmulated", "emulatd",
                    "QEL_PLAYBACK: unknown value 'emulatd' (real, or emulated[:key=value,...])"},
        BadPlayback{"CaptureFolderMissing", "emulated:capture=DIR/none/playback.cap",
                    "can't write the capture file DIR/none/playback.cap: No such file or "
                    "directory"}),
    [](const ::testing::TestParamInfo<BadPlayback>& info) { return info.param.name; });

// A thread that dies is a failure, also for the command that started a
// detached daemon: it waits until the servant is registered.
class CorbeldWithoutNamingTest : public CorbeldTest,
                                 public ::testing::WithParamInterface<const char*> {};

TEST_P(CorbeldWithoutNamingTest, TheControlThreadDiesAndTheDaemonEndsInOrderWithStatus255) {
  startCorbeld({kExampleConfig}, emulated(), GetParam());
  EXPECT_EQ(255, exitStatus());
  std::string text = log();
  size_t at = 0;
  const std::vector<std::string> lines = {
      "error: registering 'Corbeld' with the naming service failed: TRANSIENT",
      "critical: Thread 'ControlThread' died unexpectedly; exiting process", "info: Terminating"};
  for (const std::string& line : lines) {
    at = text.find("] " + line + "\n", at);
    EXPECT_NE(std::string::npos, at) << line << "\n" << text;
  }
  // The control thread may fail before main has logged that it runs.
  EXPECT_LT(text.find("] info: running\n"), text.find("] info: Terminating\n")) << text;
}

INSTANTIATE_TEST_SUITE_P(Modes, CorbeldWithoutNamingTest,
                         ::testing::Values("QEL_FOREGROUND=1", "QEL_FOREGROUND=0"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param) == "QEL_FOREGROUND=1" ? "Foreground"
                                                                               : "Detached";
                         });

TEST_F(CorbeldTest, ASpoolerThatLosesTheDeviceEndsTheDaemonInOrderWithStatus255) {
  ASSERT_NO_FATAL_FAILURE(startServices());
  startCorbeld({kExampleConfig}, emulated() + ",opens=1");
  ClientCore::Corbeld_var corbeld;
  ASSERT_TRUE(eventually([&] {
    corbeld = this->corbeld();
    return !CORBA::is_nil(corbeld);
  }));
  corbeld->flush();  // the device can't be opened a second time
  EXPECT_EQ(255, exitStatus());
  std::string text = log();
  size_t died = text.find("] critical: Thread 'SpoolerThread' died unexpectedly; exiting process\n");
  ASSERT_NE(std::string::npos, died) << text;
  EXPECT_LT(died, text.find("] info: Terminating\n")) << text;
}

// SIGINT (Ctrl-C) and SIGHUP end it like SIGTERM.
class CorbeldQuietSignalTest : public CorbeldTest, public ::testing::WithParamInterface<int> {};

TEST_P(CorbeldQuietSignalTest, EndsItInOrderWithStatusZero) {
  ASSERT_NO_FATAL_FAILURE(startServices());
  startCorbeld({kExampleConfig}, emulated());
  ASSERT_TRUE(eventually([&] { return loggedRunning(); })) << log();
  corbeld_.signal(GetParam());
  EXPECT_EQ(0, exitStatus());
  EXPECT_EQ(std::string::npos, log().find("] critical: ")) << log();
  EXPECT_TRUE(logged("info", "Terminating")) << log();
}

INSTANTIATE_TEST_SUITE_P(Signals, CorbeldQuietSignalTest,
                         ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(sigabbrev_np(info.param));
                         });

TEST_F(CorbeldTest, Sigusr1IsLoggedAsCriticalAndEndsItWithStatusZero) {
  ASSERT_NO_FATAL_FAILURE(startServices());
  startCorbeld({kExampleConfig}, emulated());
  ASSERT_TRUE(eventually([&] { return loggedRunning(); })) << log();
  corbeld_.signal(SIGUSR1);
  EXPECT_EQ(0, exitStatus());
  std::string text = log();
  size_t caught = text.find("] critical: caught signal " + std::to_string(SIGUSR1) +
                            " - terminating\n");
  ASSERT_NE(std::string::npos, caught) << text;
  EXPECT_LT(caught, text.find("] info: Terminating\n")) << text;
}

TEST_F(CorbeldTest, RunsAsADaemonAndPlaysFilesSentOverCorba) {
  ASSERT_NO_FATAL_FAILURE(startServices());
  std::string a = writeMedia("a", 2500), b = writeMedia("b", 1000);
  // Detached: the started process returns 0 once the daemon runs.
  startCorbeld({kExampleConfig}, emulated(), "QEL_FOREGROUND=0");
  ASSERT_EQ(0, exitStatus());
  ASSERT_TRUE(loggedRunning()) << log();
  std::string text = log();
  pid_t daemon = std::atoi(text.substr(text.find('[') + 1).c_str());
  ASSERT_GT(daemon, 0);
  struct KillOnFailure {
    pid_t pid;
    ~KillOnFailure() { ::kill(pid, SIGKILL); }
  } killer{daemon};

  // The command returned once the servant was registered.
  ClientCore::Corbeld_var corbeld = this->corbeld();
  ASSERT_FALSE(CORBA::is_nil(corbeld));
  corbeld->addFile(a.c_str());
  corbeld->addFile(b.c_str());
  EXPECT_TRUE(playedEventually({readFile(a), readFile(b)}));
  ASSERT_EQ((std::vector<std::string>{readFile(a), readFile(b)}), playedFiles());

  // Looping: any non-zero flag turns it on; 0 turns it off again.
  corbeld->setLooping(-1);
  corbeld->addFile(a.c_str());
  ASSERT_TRUE(eventually([&] { return playedFiles().size() >= 5; }));
  corbeld->setLooping(0);
  corbeld->setLooping(1);
  corbeld->flush();
  corbeld->setLooping(0);
  corbeld->addFile(b.c_str());
  ASSERT_TRUE(eventually([&] {
    std::vector<std::string> files = playedFiles();
    return !files.empty() && files.back() == readFile(b);
  }));
  // The flush set the device up again: a second run of every buffer queued empty.
  std::vector<CapturedBuffer> buffers;
  ASSERT_TRUE(readCaptureFile(capturePath_, &buffers));
  int setUps = 0;
  for (size_t i = 0; i + 10 <= buffers.size(); ++i) {
    bool setUp = true;
    for (size_t j = 0; j < 10; ++j) {
      setUp = setUp && buffers[i + j].index == static_cast<int>(j) && buffers[i + j].bytesused == 0;
    }
    setUps += setUp;
  }
  EXPECT_EQ(2, setUps);

  ::kill(daemon, SIGTERM);
  EXPECT_TRUE(eventually([&] { return qel_test::processEnded(daemon); }));
  // The info lines of a normal run, in order.
  text = log();
  size_t at = 0;
  const std::vector<std::string> lines = {"Initializing", "Initing Config for " + kExampleConfig,
                                          "Starting SpoolerThread and ControlThread", "running",
                                          "Terminating"};
  for (const std::string& line : lines) {
    at = text.find("] info: " + line + "\n", at);
    EXPECT_NE(std::string::npos, at) << line << "\n" << text;
  }
}

TEST_F(CorbeldTest, CorbeldCtlQueuesFilesFromTheCommandLine) {
  ASSERT_NO_FATAL_FAILURE(startServices());
  auto ctl = [&](const std::vector<std::string>& args, const std::string& folder = "") {
    std::vector<std::string> argv = {kBuildDir + "/tools/corbeld_ctl/corbeld_ctl"};
    std::vector<std::string> orb = services_.orbArgs();
    argv.insert(argv.end(), orb.begin(), orb.end());
    argv.insert(argv.end(), args.begin(), args.end());
    qel_test::ChildProcess child;
    int status = 0;
    if (!child.start(argv, dir_ + "/ctl.out", {}, folder) || !child.wait(30000, &status)) {
      return -1;
    }
    return ::exitStatus(status);
  };
  // Bad command lines are refused before corbeld is looked up; a flag that
  // doesn't fit 32 bits would otherwise wrap to 0 (looping off).
  const std::vector<std::vector<std::string>> badLines = {
      {}, {"play", "x"}, {"add"}, {"flush", "x"}, {"loop"}, {"loop", "x"}, {"loop", "1x"},
      {"loop", "4294967296"}, {"loop", "1", "2"}};
  for (const std::vector<std::string>& line : badLines) {
    EXPECT_EQ(2, ctl(line)) << (line.empty() ? "(none)" : line[0]) << " " << line.size();
  }
  EXPECT_EQ(1, ctl({"flush"}));  // no corbeld registered yet
  startCorbeld({kExampleConfig}, emulated());
  std::string a = writeMedia("a", 1500);
  ASSERT_TRUE(eventually([&] { return ctl({"add", a}) == 0; }));
  EXPECT_TRUE(playedEventually({readFile(a)}));
  ASSERT_EQ(std::vector<std::string>{readFile(a)}, playedFiles());
  // corbeld opens files in its own folder: a relative path is the tool's.
  std::string b = writeMedia("b", 1700);
  EXPECT_EQ(0, ctl({"add", "b"}, dir_));
  EXPECT_TRUE(playedEventually({readFile(a), readFile(b)})) << log();
  ASSERT_EQ((std::vector<std::string>{readFile(a), readFile(b)}), playedFiles());
  EXPECT_EQ(0, ctl({"loop", "-1"}));
}

// The servant and the control thread in this process, with requests made
// through object references (collocated calls behave like remote ones).

// "<source> (Bug): <message>" of the Bug that `call` raises (the line left out).
template <class F>
std::string bugText(F call) {
  try {
    call();
  } catch (const qel_util::Bug& e) {
    return std::regex_replace(e.where(), std::regex(":[0-9]+ "), " ") + ": " + e.what();
  }
  return "no Bug raised";
}

TEST(CorbeldSingletonTest, MisuseRaisesBugs) {
  EXPECT_EQ("Corbeld_impl (Bug): instance() called -- none exists",
            bugText([] { Corbeld_impl::instance(); }));
  EXPECT_EQ("Corbeld_impl (Bug): uninit() w/no instance!",
            bugText([] { Corbeld_impl::uninit(); }));
  EXPECT_EQ("ControlThread (Bug): Not initialized", bugText([] { ControlThread::instance(); }));
  EXPECT_EQ("ControlThread (Bug): Not initialized yet", bugText([] { ControlThread::uninit(); }));
  ControlThread::init();
  EXPECT_EQ("ControlThread (Bug): Already initialized!", bugText([] { ControlThread::init(); }));
  ControlThread::uninit();
}

class CorbeldServantTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(startCorbaServices(services_)) << services_.error();
    CORBA::ORB_var orb = qel_test::initTestOrb(services_.orbArgs());
  }
  void TearDown() override { qel_test::shutdownTestOrb(); }

  qel_test::CorbaServices services_;
};

TEST_F(CorbeldServantTest, RequestsReachTheSpoolerAndReturnBeforeItActs) {
  EmulatedPlaybackDevice device;
  SpoolerThread::init(&device);
  SpoolerThread* spooler = SpoolerThread::instance();
  Corbeld_impl::init();
  EXPECT_EQ("Corbeld_impl (Bug): Already initialized", bugText([] { Corbeld_impl::init(); }));
  ClientCore::Corbeld_var corbeld = lookup_object<ClientCore::Corbeld>("Corbeld");
  ASSERT_FALSE(CORBA::is_nil(corbeld));

  const struct {
    CORBA::Long flag;
    bool looping;
  } flags[] = {{-1, true}, {0, false}, {1, true}, {0, false}, {7, true}};
  for (const auto& f : flags) {
    corbeld->setLooping(f.flag);
    EXPECT_EQ(f.looping, spooler->isLooping()) << f.flag;
  }

  corbeld->addFile("");
  corbeld->addFile("/no/such/file");
  EXPECT_TRUE(spooler->queuedFiles().empty());  // only queued as commands so far
  spooler->serveCommands(0);
  EXPECT_EQ((std::vector<std::string>{"", "/no/such/file"}), spooler->queuedFiles());
  corbeld->addFile("/another");
  corbeld->flush();
  spooler->serveCommands(0);
  EXPECT_TRUE(spooler->queuedFiles().empty());
  EXPECT_EQ(2, device.counters().opens);

  Corbeld_impl::uninit();
  EXPECT_THROW(corbeld->flush(), CORBA::OBJECT_NOT_EXIST);
  SpoolerThread::uninit();
}

TEST_F(CorbeldServantTest, TheControlThreadServesUntilItIsStopped) {
  EmulatedPlaybackDevice device;
  SpoolerThread::init(&device);
  ControlThread::init();
  ControlThread::instance()->start();
  ClientCore::Corbeld_var corbeld;
  ASSERT_TRUE(eventually([&] {
    corbeld = lookup_object<ClientCore::Corbeld>("Corbeld");
    if (CORBA::is_nil(corbeld)) return false;
    try {
      corbeld->setLooping(1);
      return true;
    } catch (const CORBA::SystemException&) {
      return false;
    }
  }));
  EXPECT_TRUE(SpoolerThread::instance()->isLooping());
  EXPECT_TRUE(ControlThread::instance()->stop(qel_test::kPatientMs));
  EXPECT_THROW(corbeld->flush(), CORBA::OBJECT_NOT_EXIST);
  ControlThread::uninit();
  SpoolerThread::uninit();
}

}  // namespace
