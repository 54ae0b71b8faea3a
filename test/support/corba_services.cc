#include "test/support/corba_services.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "qel_util/corba_helper.h"
#include "test/support/files.h"
#include "test/support/wait_for.h"

namespace qel_test {
namespace {

const int kReadyTimeoutMs = kPatientMs;
const int kStartAttempts = 3;

// Polls until `port` accepts connections (true) or `child` ended (false).
bool waitListening(ChildProcess& child, int port) {
  bool open = false;
  waitFor([&] { return (open = loopbackPortOpen(port)) || !child.running(); }, kReadyTimeoutMs,
          10);
  return open;
}

// How long a client of the services waits for an answer: a call that hangs
// on a service still starting fails after a while, so that the next attempt
// gets its turn.
const char kClientCallTimeoutMs[] = "10000";

// Runs a client of the services to its end, its output in `outputPath`:
// true when it ended with status 0. One that still runs after a while is
// ended.
bool clientSucceeds(const std::vector<std::string>& argv, const std::string& outputPath) {
  ChildProcess client;
  if (!client.start(argv, outputPath)) return false;
  int status = 0;
  if (!client.wait(kReadyTimeoutMs / 4, &status)) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The path of a service program: found on PATH, else in the folders Debian
// installs it in (omniEvents lives in /usr/sbin, often not on a user's PATH).
std::string program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = std::string(path != nullptr ? path : "") + ":/usr/sbin:/usr/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
    start = end + 1;
  }
  return name;
}

}  // namespace

CorbaServices::~CorbaServices() { stop(); }

bool CorbaServices::fail_(const std::string& message) {
  events_.stop();
  naming_.stop();
  // The services' own lines say why: the message carries the end of each
  // log, and the folder stays for a closer look.
  error_ = message + " (logs in " + dir_ + ")";
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(dir_, ignored)) {
    if (!entry.is_regular_file(ignored)) continue;
    std::string text = readFile(entry.path().string());
    if (text.size() > 2000) text = "..." + text.substr(text.size() - 2000);
    error_ += "\n--- " + entry.path().filename().string() + ":\n" + text;
  }
  dir_.clear();
  return false;
}

bool CorbaServices::start() {
  dir_ = makeTempDir("qel-corba");
  if (dir_.empty()) return fail_("cannot create a temporary folder");
  std::filesystem::create_directory(dir_ + "/names");
  std::filesystem::create_directory(dir_ + "/events");
  if (!startNaming_(true)) return fail_("omniNames did not start");
  if (!startEvents_()) return fail_("omniEvents did not start");
  if (!createChannel(kChannel)) return fail_("eventc could not create the channel");
  return true;
}

void CorbaServices::stop() {
  events_.stop();
  naming_.stop();
  removeTree(dir_);
  dir_.clear();
}

bool CorbaServices::startNaming_(bool firstTime) {
  if (!firstTime) {
    // A restart keeps its port, which the old process may still hold for a
    // moment: it tries again until the bound rather than a number of times.
    return waitFor([&] { return startNamingOnce_(false); }, kReadyTimeoutMs, 100);
  }
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    namingPort_ = freeLoopbackPort();
    if (startNamingOnce_(true)) return true;
  }
  return false;
}

bool CorbaServices::startNamingOnce_(bool firstTime) {
  std::string port = std::to_string(namingPort_);
  std::vector<std::string> argv = {program("omniNames")};
  if (firstTime) argv.insert(argv.end(), {"-start", port, "-always"});
  argv.insert(argv.end(), {"-datadir", dir_ + "/names", "-errlog", dir_ + "/omniNames.err",
                           "-ORBendPoint", "giop:tcp:127.0.0.1:" + port});
  if (!naming_.start(argv, dir_ + "/omniNames.out")) return false;
  // omniNames listens before its root context is active (a restart reads
  // its log first): ready once a naming call is answered.
  if (waitListening(naming_, namingPort_) &&
      waitFor([&] { return !naming_.running() || namingAnswers_(); }, kReadyTimeoutMs, 50) &&
      naming_.running()) {
    return true;
  }
  naming_.stop();
  return false;
}

bool CorbaServices::namingAnswers_() {
  std::vector<std::string> argv = {program("nameclt")};
  for (const std::string& arg : orbArgs()) argv.push_back(arg);
  argv.insert(argv.end(), {"-ORBclientCallTimeOutPeriod", kClientCallTimeoutMs, "list"});
  return clientSucceeds(argv, dir_ + "/nameclt.out");
}

bool CorbaServices::startEvents_() {
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    eventsPort_ = freeLoopbackPort();
    std::string dataDir = dir_ + "/events/" + std::to_string(attempt);
    std::filesystem::create_directory(dataDir);
    // omniEvents makes its own endpoint from -p (all interfaces); publishing
    // the loopback address keeps every client on 127.0.0.1.
    std::vector<std::string> argv = {program("omniEvents"), "-f", "-p", std::to_string(eventsPort_),
                                     "-l", dataDir, "-t", dir_ + "/omniEvents.trace",
                                     "-ORBendPointPublish", "giop:tcp:127.0.0.1:"};
    for (const std::string& arg : orbArgs()) argv.push_back(arg);
    if (!events_.start(argv, dir_ + "/omniEvents.out")) return false;
    if (waitListening(events_, eventsPort_)) return true;
    events_.stop();
  }
  return false;
}

bool CorbaServices::createChannel(const std::string& name) {
  // omniEvents listens a moment before its factory is active: try again
  // when an attempt is refused.
  return waitFor([&] { return createChannelOnce_(name); }, kReadyTimeoutMs, 50);
}

bool CorbaServices::createChannelOnce_(const std::string& name) {
  std::vector<std::string> argv = {program("eventc"), "-n", name};
  for (const std::string& arg : orbArgs()) argv.push_back(arg);
  argv.insert(argv.end(),
              {"-ORBclientCallTimeOutPeriod", kClientCallTimeoutMs,
               "corbaloc::127.0.0.1:" + std::to_string(eventsPort_) + "/omniEvents"});
  return clientSucceeds(argv, dir_ + "/eventc.out");
}

void CorbaServices::stopNaming() { naming_.stop(); }

bool CorbaServices::restartNaming() {
  naming_.stop();
  return startNaming_(false);
}

std::string CorbaServices::nameServiceUri() const {
  return "corbaloc::127.0.0.1:" + std::to_string(namingPort_) + "/NameService";
}

std::vector<std::string> CorbaServices::orbArgs() const {
  return {"-ORBInitRef", "NameService=" + nameServiceUri()};
}

std::vector<std::string> CorbaServices::withOrb(std::vector<std::string> argv,
                                                const std::vector<std::string>& rest) const {
  for (const std::string& a : orbArgs()) argv.push_back(a);
  argv.insert(argv.end(), {"-ORBendPoint", "giop:tcp:127.0.0.1:"});
  argv.insert(argv.end(), rest.begin(), rest.end());
  return argv;
}

CORBA::ORB_ptr initTestOrb(const std::vector<std::string>& orbArgs) {
  shutdownTestOrb();
  std::vector<std::string> args = {"qel_test"};
  args.insert(args.end(), orbArgs.begin(), orbArgs.end());
  args.insert(args.end(), {"-ORBendPoint", "giop:tcp:127.0.0.1:",
                           // A stuck peer fails the test instead of hanging it.
                           "-ORBclientCallTimeOutPeriod", "30000"});
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  int argc = static_cast<int>(args.size());
  CORBA::ORB_var orb = CORBA::ORB_init(argc, argv.data(), kOrbId, orbOptions());
  corba_helper_init(orb);
  return orb._retn();
}

void shutdownTestOrb() { orb_shutdown(true); }

}  // namespace qel_test
