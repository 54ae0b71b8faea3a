// ferrind, the data receiver daemon.
//
//   ferrind [ORB options] CONFIG_FILE
//
// Receives messages on the UDP ports that the Python configuration file sets
// up, runs their command segments as Python code and stores the files they
// carry. Ends in order with status 0 on SIGTERM, SIGUSR1, SIGINT (Ctrl-C in
// the foreground) or SIGHUP, and with 255 when it cannot start (the failure
// is logged at critical level). Without
// QEL_FOREGROUND=1 it detaches once it runs; the caller's process ends with
// the start-up status.
#include <signal.h>

#include <string>

#include "qel_client/DataStoreIntrinsics.h"
#include "qel_client/DataStoreManager.h"
#include "qel_client/MiscCorbaIntrinsics.h"
#include "qel_util/cleanup_guard.h"
#include "qel_util/configuration.h"
#include "qel_util/corba_helper.h"
#include "qel_util/daemon.h"
#include "qel_util/exception.h"
#include "qel_util/log.h"
#include "qel_util/monitor_target.h"
#include "qel_util/python.h"
#include "qel_util/semaphore.h"
#include "src/bin/ferrind/ChannelEventSink.h"
#include "src/bin/ferrind/Config.h"
#include "src/bin/ferrind/ExecutionThread.h"
#include "src/bin/ferrind/InputThread.h"
#include "src/bin/ferrind/ReceiverIntrinsics.h"
#include "src/bin/ferrind/SystemClock.h"

namespace {

using qel_util::CleanupGuard;

// How long each worker thread gets to end at shutdown.
const int kStopTimeoutMs = 5000;

qel_util::Semaphore terminationSemaphore(0);

qel_util::Log& log() { return qel_util::Log::primary(); }

void installSignalHandlers() {
  static const int signals[] = {SIGTERM, SIGUSR1, SIGINT, SIGHUP, 0};
  qel_util::SignalBridge::install(signals, &terminationSemaphore);
}

// Destroys the input thread, waiting for its body, unless that happened
// already.
void uninitInputThread() {
  if (ferrind::InputThread::instance() != nullptr) ferrind::InputThread::uninit();
}

// Sleeps until a handled signal arrives; the handler only records it, the
// line for it is logged here.
void waitForTermination() {
  terminationSemaphore.wait(0);
  int signal = qel_util::SignalBridge::lastSignal();
  if (signal != SIGTERM) log().critical("caught signal %d -- terminating.", signal);
}

// Start-up, running and shutdown. Each guard undoes its step when this
// function is left, however that happens.
int runDaemon(int argc, char** argv) {
  qel_util::Python::init(true);
  CleanupGuard pythonGuard(qel_util::Python::uninit);
  QEL_Client::DataStoreIntrinsics::init();
  CleanupGuard dataStoreIntrinsicsGuard(QEL_Client::DataStoreIntrinsics::uninit);
  QEL_Client::MiscCorbaIntrinsics::init();
  CleanupGuard miscCorbaGuard(QEL_Client::MiscCorbaIntrinsics::uninit);
  QEL_Client::DataStoreManager::init("DataStore");
  CleanupGuard dataStoreManagerGuard(QEL_Client::DataStoreManager::uninit);
  ferrind::initIntrinsics();
  CleanupGuard intrinsicsGuard(ferrind::uninitIntrinsics);

  if (argc <= 1) {
    log().critical("no config. file specified");
    return -1;
  }
  ferrind::initConfig(argv[1]);
  CleanupGuard configGuard(ferrind::uninitConfig);

  std::string appName = qel_util::Configuration::getAppName();
  if (!appName.empty()) {
    log().info("getAppName returned %s", appName.c_str());
  } else {
    appName = argv[0];
    log().info("getAppName returned nothing using %s", appName.c_str());
  }
  QEL_Corba::MonitorTarget_impl::init(appName);
  CleanupGuard monitorGuard(QEL_Corba::MonitorTarget_impl::destroy);

  installSignalHandlers();

  ferrind::ChannelEventSink eventSink;
  ferrind::setEventSink(&eventSink);
  CleanupGuard eventSinkGuard([] { ferrind::setEventSink(nullptr); });

  ferrind::InputThread::init();
  CleanupGuard inputGuard(uninitInputThread);
  ferrind::ExecutionThread::init();
  // The input thread reports to the execution thread until its body has
  // ended (its listeners' last messages too), so it goes first, also when
  // its stop timed out.
  CleanupGuard executionGuard([] {
    uninitInputThread();
    ferrind::ExecutionThread::uninit();
  });

  // From here on the worker threads take the interpreter lock as they need it.
  qel_util::Python::releaseGil();
  ferrind::InputThread::instance()->start();
  ferrind::ExecutionThread::instance()->start();
  qel_util::daemon();
  log().info("running");

  waitForTermination();

  log().info("terminating");
  ferrind::InputThread::instance()->stop(kStopTimeoutMs);
  if (ferrind::ExecutionThread::instance()->stop(kStopTimeoutMs)) {
    // The data store session and the event consumers are ended while the
    // ORB still carries calls. A thread still running received code keeps
    // them (its guard waits for it).
    eventSink.release();
    QEL_Client::DataStoreManager::uninit();
  } else {
    log().error("execution thread did not stop within %d ms", kStopTimeoutMs);
  }
  orb_shutdown(true);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Detach before any thread exists: the ORB starts threads of its own.
  qel_util::daemonPrepare();
  ferrind::SystemClock& clock = ferrind::SystemClock::current();
  clock.setEffectiveUid(clock.realUid());
  qel_util::SysLog::init();
  log().info("initializing");

  std::string orbError;
  CORBA::ORB_var orb = init_orb(argc, argv, &orbError);
  if (CORBA::is_nil(orb) || !open_orb_endpoints(&orbError)) {
    log().critical("%s", orbError.c_str());
    return -1;
  }

  try {
    return runDaemon(argc, argv);
  } catch (const qel_util::BaseException& e) {
    log().critical("Uncaught Exception:  %s: %s", e.where(), e.what());
    return -1;
  }
}
