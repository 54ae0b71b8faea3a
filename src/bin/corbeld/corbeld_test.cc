// corbeld as a program: start-up failures, signals and exit statuses, and
// files played over CORBA into the emulated device's capture.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ClientCore/Corbeld.hh"
#include "ControlThread.h"
#include "Corbeld_impl.h"
#include "EmulatedPlaybackDevice.h"
#include "SpoolerThread.h"
#include "gtest/gtest.h"
#include "qel_util/corba_helper.h"
#include "qel_util/exception.h"

namespace {

const std::string kBuildDir = QEL_BUILD_DIR;
const std::string kSourceDir = QEL_SOURCE_DIR;
const std::string kCorbeld = kBuildDir + "/src/bin/corbeld/corbeld";
const std::string kExampleConfig = kSourceDir + "/src/bin/corbeld/corbeld.conf";

template <class Predicate>
bool eventually(Predicate predicate, int timeoutMs = 20000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return predicate();
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return ok;
}

// A child process with its own environment, killed by pid if still running.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    pid_ = ::fork();
    if (pid_ != 0) return;
    for (const std::string& setting : env) {
      size_t equals = setting.find('=');
      if (equals == std::string::npos) {
        ::unsetenv(setting.c_str());
      } else {
        ::setenv(setting.substr(0, equals).c_str(), setting.substr(equals + 1).c_str(), 1);
      }
    }
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDOUT_FILENO);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ~Child() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  void signal(int number) { ::kill(pid_, number); }
  // The exit status (0-255), or -1 when it didn't end within the time-out.
  int wait(int timeoutMs = 30000) {
    eventually([&] {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      return status_ >= 0;
    }, timeoutMs);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// One naming service per test process, started on first use and stopped
// when the process ends; corbeld registers with rebind, so tests can share it.
class NamingService {
 public:
  NamingService() : port_(freePort()) {
    char name[] = "/tmp/corbeld_namesXXXXXX";
    dir_ = ::mkdtemp(name);
    process_.reset(new Child({"/usr/bin/omniNames", "-start", std::to_string(port_), "-datadir",
                              dir_, "-ORBendPoint", "giop:tcp:127.0.0.1:" + std::to_string(port_)},
                             {}));
    eventually([&] { return accepts(port_); });
  }
  ~NamingService() {
    process_.reset();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  int port() const { return port_; }

 private:
  int port_;
  std::string dir_;
  std::unique_ptr<Child> process_;
};

NamingService& namingService() {
  static NamingService service;
  return service;
}

// This process's ORB, set up on first use with the shared naming service.
void processOrb() {
  static bool done = false;
  if (done) return;
  done = true;
  std::string ref = "NameService=corbaloc::127.0.0.1:" + std::to_string(namingService().port()) +
                    "/NameService";
  const char* argv[] = {"corbeld_test", "-ORBInitRef", ref.c_str(), "-ORBendPoint",
                        "giop:tcp:127.0.0.1:", nullptr};
  int argc = 5;
  CORBA::ORB_var orb = CORBA::ORB_init(argc, const_cast<char**>(argv), kOrbId);
  corba_helper_init(orb);
}

class CorbeldTest : public ::testing::Test {
 protected:
  CorbeldTest() {
    char name[] = "/tmp/corbeld_testXXXXXX";
    dir_ = ::mkdtemp(name);
    logPath_ = dir_ + "/corbeld.log";
    capturePath_ = dir_ + "/playback.cap";
  }
  ~CorbeldTest() override {
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  // Points corbeld at this process's naming service.
  void useNamingService() { namesPort_ = namingService().port(); }

  std::string nameServiceRef() const {
    return "NameService=corbaloc::127.0.0.1:" + std::to_string(namesPort_) + "/NameService";
  }

  std::vector<std::string> environment(const std::string& playback) const {
    return {"QEL_LOG_FILE=" + logPath_, "QEL_FOREGROUND=1", playback};
  }

  std::unique_ptr<Child> startCorbeld(const std::vector<std::string>& args,
                                      const std::string& playback) {
    std::vector<std::string> argv = {kCorbeld, "-ORBInitRef", nameServiceRef(),
                                     "-ORBendPoint", "giop:tcp:127.0.0.1:"};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::unique_ptr<Child>(new Child(argv, environment(playback)));
  }

  std::string emulated(const std::string& settings = "") const {
    return "QEL_PLAYBACK=emulated:length=1000,capture=" + capturePath_ + settings;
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

  std::string writeMedia(const std::string& name, size_t size) const {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 13 + name[0]);
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // The Corbeld object, looked up through the naming service by this process.
  ClientCore::Corbeld_ptr corbeld() {
    processOrb();
    return lookup_object<ClientCore::Corbeld>("Corbeld");
  }

  std::string dir_;
  std::string logPath_;
  std::string capturePath_;
  int namesPort_ = 0;
};

TEST_F(CorbeldTest, WithoutAConfigFileItEndsWithMinusOneAndTouchesNothing) {
  namesPort_ = freePort();  // nobody listens
  auto corbeld = startCorbeld({}, emulated());
  EXPECT_EQ(255, corbeld->wait());
  EXPECT_TRUE(logged("critical", "No config file specified")) << log();
  EXPECT_FALSE(logged("info", "Opened")) << log();
  EXPECT_NE(0, ::access(capturePath_.c_str(), F_OK));  // the device was never made
}

TEST_F(CorbeldTest, StartUpFailuresAreLoggedWithTheirOriginAndEndWithMinusOne) {
  namesPort_ = freePort();
  std::string broken = dir_ + "/broken.conf";
  std::ofstream(broken) << "import _config\nraise ValueError('no good')\n";
  {
    auto corbeld = startCorbeld({broken}, emulated());
    EXPECT_EQ(255, corbeld->wait());
    EXPECT_NE(std::string::npos, log().find("critical: Uncaught Exception: ")) << log();
    EXPECT_NE(0, ::access(capturePath_.c_str(), F_OK));  // before the device is opened
  }
  {
    auto corbeld = startCorbeld({kExampleConfig}, "QEL_PLAYBACK");  // the real device
    EXPECT_EQ(255, corbeld->wait());
    std::string text = log();
    size_t at = text.find("critical: Uncaught Exception: SpoolerThread.cc:");
    ASSERT_NE(std::string::npos, at) << text;
    EXPECT_NE(std::string::npos,
              text.find(" (InitException): Failed to open /dev/playback\n", at)) << text;
  }
}

TEST_F(CorbeldTest, WithoutANamingServiceTheControlThreadDiesAndTheDaemonEndsInOrder) {
  namesPort_ = freePort();
  auto corbeld = startCorbeld({kExampleConfig}, emulated());
  EXPECT_EQ(0, corbeld->wait());
  EXPECT_TRUE(logged("critical", "Thread 'ControlThread' died unexpectedly; exiting process"))
      << log();
  EXPECT_TRUE(logged("info", "Terminating")) << log();
}

TEST_F(CorbeldTest, SignalsEndItWithStatusZero) {
  useNamingService();
  struct Case {
    int signal;
    bool critical;
  } cases[] = {{SIGTERM, false}, {SIGUSR1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal);
    ::unlink(logPath_.c_str());
    auto corbeld = startCorbeld({kExampleConfig}, emulated());
    ASSERT_TRUE(eventually([&] { return loggedRunning(); })) << log();
    corbeld->signal(c.signal);
    EXPECT_EQ(0, corbeld->wait());
    EXPECT_EQ(c.critical, log().find("critical:") != std::string::npos) << log();
    EXPECT_EQ(c.critical, logged("critical", "caught signal " + std::to_string(SIGUSR1) +
                                                 " - terminating")) << log();
    EXPECT_TRUE(logged("info", "Terminating")) << log();
  }
}

TEST_F(CorbeldTest, RunsAsADaemonAndPlaysFilesSentOverCorba) {
  useNamingService();
  std::string a = writeMedia("a", 2500), b = writeMedia("b", 1000);
  // Detached: the parent returns 0 once the daemon runs.
  std::vector<std::string> env = environment(emulated());
  env.push_back("QEL_FOREGROUND");  // unset
  Child parent({kCorbeld, "-ORBInitRef", nameServiceRef(), "-ORBendPoint",
                "giop:tcp:127.0.0.1:", kExampleConfig},
               env);
  ASSERT_EQ(0, parent.wait());
  ASSERT_TRUE(loggedRunning()) << log();
  std::string text = log();
  pid_t daemon = std::atoi(text.substr(text.find('[') + 1).c_str());
  ASSERT_GT(daemon, 0);

  ClientCore::Corbeld_var corbeld = this->corbeld();
  ASSERT_FALSE(CORBA::is_nil(corbeld));
  corbeld->addFile(a.c_str());
  corbeld->addFile(b.c_str());
  ASSERT_TRUE(eventually([&] { return playedFiles().size() >= 2; }));
  EXPECT_EQ((std::vector<std::string>{readFile(a), readFile(b)}), playedFiles());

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
  std::vector<CapturedBuffer> buffers;
  ASSERT_TRUE(readCaptureFile(capturePath_, &buffers));
  // The flush set the device up again: a second run of every buffer queued empty.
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
  EXPECT_TRUE(eventually([&] {
    std::string state = readFile("/proc/" + std::to_string(daemon) + "/stat");
    return state.empty() || state.find(") Z") != std::string::npos;
  }));
  EXPECT_TRUE(logged("info", "Terminating")) << log();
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

// The servant and the control thread in this process, with requests made
// through object references (collocated calls behave like remote ones).

template <class F>
std::string bugText(F call) {
  try {
    call();
  } catch (const qel_util::Bug& e) {
    return e.what();
  }
  return "no Bug raised";
}

TEST(CorbeldServantTest, SingletonMisuseRaisesBugs) {
  EXPECT_EQ("instance() called -- none exists", bugText([] { Corbeld_impl::instance(); }));
  EXPECT_EQ("uninit() w/no instance!", bugText([] { Corbeld_impl::uninit(); }));
  EXPECT_EQ("Not initialized", bugText([] { ControlThread::instance(); }));
  EXPECT_EQ("Not initialized yet", bugText([] { ControlThread::uninit(); }));
  ControlThread::init();
  EXPECT_EQ("Already initialized!", bugText([] { ControlThread::init(); }));
  ControlThread::uninit();
}

TEST(CorbeldServantTest, RequestsReachTheSpoolerAndReturnBeforeItActs) {
  processOrb();
  EmulatedPlaybackDevice device;
  SpoolerThread::init(&device);
  SpoolerThread* spooler = SpoolerThread::instance();
  Corbeld_impl::init();
  EXPECT_EQ("Already initialized", bugText([] { Corbeld_impl::init(); }));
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

TEST(CorbeldServantTest, TheControlThreadServesUntilItIsStopped) {
  processOrb();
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
      return false;  // an earlier registration's object
    }
  }));
  EXPECT_TRUE(SpoolerThread::instance()->isLooping());
  EXPECT_TRUE(ControlThread::instance()->stop(5000));
  EXPECT_THROW(corbeld->flush(), CORBA::OBJECT_NOT_EXIST);
  ControlThread::uninit();
  SpoolerThread::uninit();
}

}  // namespace
