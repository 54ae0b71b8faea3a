// corbeld, the video spool daemon: plays media files that CORBA clients queue
// into the playback device.
//
//   corbeld [ORB options] CONFIG_FILE
//
// Start-up: log, detach, ORB, signal handlers, Python, configuration, spooler
// (which sets the device up), control thread (which registers the servant).
// The daemon detaches once the servant is registered, then runs until
// SIGTERM, SIGINT, SIGHUP, SIGUSR1 or the end of either thread, and shuts down
// in the reverse order. Exit status 0 after an orderly shutdown on a signal,
// -1 when the configuration file is not named, start-up fails or a thread
// died.
#include <signal.h>

#include <atomic>
#include <string>

#include "ControlThread.h"
#include "SpoolerThread.h"
#include "qel_util/cleanup_guard.h"
#include "qel_util/configuration.h"
#include "qel_util/corba_helper.h"
#include "qel_util/daemon.h"
#include "qel_util/exception.h"
#include "qel_util/log.h"
#include "qel_util/python.h"
#include "qel_util/semaphore.h"

namespace {

// The source name our exceptions carry.
constexpr char kSourceFile[] = "main";

// Posted by the signal handler, by a thread whose body ended by itself and,
// once, when the servant is registered: main waits on it for whichever comes
// first.
qel_util::Semaphore terminationSemaphore(0);

// Set by a thread whose body ended by itself: the daemon then fails.
std::atomic<bool> threadFailed{false};
// Set once the control thread has registered the servant.
std::atomic<bool> servantServing{false};

// How long main waits for each thread to stop.
constexpr int kStopTimeoutMs = 5000;

void waitForTermination() { terminationSemaphore.wait(0); }

void signalTermination() { terminationSemaphore.post(1); }

// The handler only records the signal and posts the semaphore; main logs.
// SIGINT (Ctrl-C in the foreground) and SIGHUP end the daemon as SIGTERM does.
void installSignalHandlers() {
  static const int kSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGUSR1, 0};
  qel_util::SignalBridge::install(kSignals, &terminationSemaphore);
}

bool endsQuietly(int signal) { return signal == SIGTERM || signal == SIGINT || signal == SIGHUP; }

void threadDied(qel_util::Thread* thread) {
  qel_util::Log::primary().critical("Thread '%s' died unexpectedly; exiting process",
                                    thread->getName().c_str());
  threadFailed.store(true);
  signalTermination();
}

void controlServing() {
  servantServing.store(true);
  terminationSemaphore.post(1);
}

// The configuration module has no settings.
PyMethodDef configMethods[] = {{nullptr, nullptr, 0, nullptr}};

void initConfig(const std::string& path) {
  if (qel_util::Python::registerModule("_config", configMethods) == nullptr) {
    throw qel_util::InitException(kSourceFile, __LINE__, "couldn't register the _config module");
  }
  qel_util::Configuration::init(path);
  qel_util::Log::primary().info("Initing Config for %s", path.c_str());
}

void uninitConfig() {}

}  // namespace

int main(int argc, char** argv) {
  int status = 0;
  qel_util::SysLog::init();
  // Detach while this is the only thread: the ORB starts threads of its own.
  qel_util::daemonPrepare();
  qel_util::Log& log = qel_util::Log::primary();
  log.info("Initializing");
  std::string orbError;
  CORBA::ORB_var orb = init_orb(argc, argv, &orbError);
  if (CORBA::is_nil(orb) || !open_orb_endpoints(&orbError)) {
    log.critical("%s", orbError.c_str());
    return -1;
  }
  installSignalHandlers();
  try {
    qel_util::Python::init(true);
    qel_util::CleanupGuard pythonGuard(qel_util::Python::uninit);
    if (argc < 2) {
      log.critical("No config file specified");
      return -1;
    }
    initConfig(argv[1]);
    qel_util::CleanupGuard configGuard(uninitConfig);
    qel_util::Python::releaseGil();

    SpoolerThread::init();
    qel_util::CleanupGuard spoolerGuard(SpoolerThread::uninit);
    ControlThread::init();
    qel_util::CleanupGuard controlGuard(ControlThread::uninit);

    log.info("Starting SpoolerThread and ControlThread");
    SpoolerThread* spooler = SpoolerThread::instance();
    ControlThread* control = ControlThread::instance();
    spooler->setExitCallback(threadDied);
    control->setExitCallback(threadDied);
    control->setServingCallback(controlServing);
    spooler->start();
    control->start();
    log.info("running");
    // Detach (the starting command then returns 0) only once the servant is
    // registered, so that a start-up that fails on a thread reaches that
    // command as our exit status.
    waitForTermination();
    if (servantServing.load() && !threadFailed.load() &&
        qel_util::SignalBridge::lastSignal() == 0) {
      qel_util::daemon();
      waitForTermination();
    }
    int signal = qel_util::SignalBridge::lastSignal();
    if (signal != 0 && !endsQuietly(signal)) {
      log.critical("caught signal %d - terminating", signal);
    }
    log.info("Terminating");
    spooler->setExitCallback(nullptr);
    control->setExitCallback(nullptr);
    spooler->stop(kStopTimeoutMs);
    // The control thread takes the servant down as it stops, while the ORB
    // can still reach the root POA; the ORB goes after it.
    control->stop(kStopTimeoutMs);
    orb_shutdown(true);
    if (threadFailed.load()) status = -1;
  } catch (const qel_util::BaseException& e) {
    status = -1;
    log.critical("Uncaught Exception: %s: %s", e.where(), e.what());
  }
  return status;
}
