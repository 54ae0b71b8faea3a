// holmd, the data store daemon: start-up, the wait for signals, shutdown.
//
// Start-up runs in a fixed order, each step paired with a cleanup guard so
// that the clean-ups run in reverse order however main is left. The data
// file and the log are locked for this process (DataFilesLock.h) from before
// they are read until the last save. The store lock is held from loading the
// table until an old transaction log has been replayed and folded, so no
// request is served from a table that misses committed transactions.
//
// omniORB serves requests on its own worker threads; the main thread waits
// for signals instead of sitting in ORB::run(). The signal handler only
// records the signal and posts a semaphore; the work (the SIGUSR1 save, the
// log line and the end of the wait) runs here on the main thread.
//
// Exit status: 0 after an orderly shutdown, 1 when the shutdown's fold or
// its last save failed (a critical line says which file holds every commit
// and what at the files' names stops the next start), -1 when start-up
// failed.
#include <signal.h>

#include <csignal>
#include <mutex>
#include <string>

#include "Config.h"
#include "DataFilesLock.h"
#include "DataMap.h"
#include "DataStore_impl.h"
#include "ExpirationJob.h"
#include "FinalSaves.h"
#include "StoreLock.h"
#include "TransactionLog.h"
#include "TruncateLogJob.h"
#include "qel_util/cleanup_guard.h"
#include "qel_util/corba_helper.h"
#include "qel_util/daemon.h"
#include "qel_util/exception.h"
#include "qel_util/job_scheduler.h"
#include "qel_util/log.h"
#include "qel_util/monitor_target.h"
#include "qel_util/python.h"
#include "qel_util/semaphore.h"

namespace {

// The signals holmd handles, in the order their work is carried out when
// several are pending.
const int kHandledSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2};

volatile sig_atomic_t pendingSignals[NSIG];
qel_util::Semaphore* signalSemaphore = nullptr;

void onSignal(int signalNumber) {
  pendingSignals[signalNumber] = 1;
  signalSemaphore->post();
}

void installSignalHandlers() {
  static qel_util::Semaphore semaphore(0);
  signalSemaphore = &semaphore;
  for (int signalNumber : kHandledSignals) {
    struct sigaction action = {};
    action.sa_handler = &onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(signalNumber, &action, nullptr);
  }
}

// Carries out the work of one caught signal. Returns true when it ends the
// daemon.
bool handleSignal(int signalNumber) {
  qel_util::Log& log = qel_util::Log::primary();
  if (signalNumber == SIGUSR1) {
    // Announced first, so that a failed save's error follows it.
    log.info("caught signal %d -- writing datastore to disk.", signalNumber);
    holmd::StoreLockGuard lock(holmd::storeLock());
    if (DataMap::instance() != nullptr) DataMap::instance()->save();
    return false;
  }
  if (signalNumber != SIGTERM) log.critical("caught signal %d -- terminating.", signalNumber);
  return true;
}

// Serves until a terminating signal arrives.
void waitForTermination() {
  while (true) {
    signalSemaphore->wait(0);
    bool terminate = false;
    for (int signalNumber : kHandledSignals) {
      if (pendingSignals[signalNumber] == 0) continue;
      pendingSignals[signalNumber] = 0;
      if (handleSignal(signalNumber)) terminate = true;
    }
    if (terminate) return;
  }
}

// From here on requests get TRANSIENT instead of reaching the servants, and
// no job starts: the table is about to be folded and destroyed.
void stopServing() {
  QEL_Corba::JobScheduler::instance()->shutdown();
  try {
    PortableServer::POA_var poa = resolve_initial<PortableServer::POA>("RootPOA");
    if (!CORBA::is_nil(poa)) poa->the_POAManager()->discard_requests(true);
  } catch (const CORBA::Exception&) {
    qel_util::Log::primary().error("couldn't stop taking requests");
  }
}

// A start-up that failed leaves the data file as it found it: the table
// holds nothing that the data file and the log don't. Returns false when
// the last save failed.
bool uninitDataMap(bool startedUp) {
  holmd::StoreLockGuard lock(holmd::storeLock());
  if (startedUp) return DataMap::uninit();
  DataMap::discard();
  return true;
}

// Start-up, service and shutdown from the Python interpreter on. `saves`
// gets how the shutdown's saves went.
void run(int argc, char** argv, holmd::FinalSaves& saves) {
  qel_util::Python::init(true);
  qel_util::CleanupGuard pythonGuard(&qel_util::Python::uninit);
  if (argc < 2) throw qel_util::InitException("main", 77, "no config file specified");
  initConfig(argv[1]);
  qel_util::CleanupGuard configGuard(&uninitConfig);

  // Held until the last save is done: before the files are read, the log
  // replayed or the name bound, so a second daemon on the same files stops
  // here and leaves them and the name to the first.
  holmd::DataFilesLock filesLock;
  filesLock.lock({getDataFileName(), getLogFileName()});

  std::unique_lock<holmd::StoreLock> startUpLock(holmd::storeLock());
  DataMap::init();
  bool startedUp = false;
  qel_util::CleanupGuard dataMapGuard(
      [&startedUp, &saves] { saves.tableSaved = uninitDataMap(startedUp); });
  DataStore_impl::init();
  qel_util::CleanupGuard dataStoreGuard(&DataStore_impl::uninit);
  TransactionLog::init();
  qel_util::CleanupGuard transactionLogGuard(&TransactionLog::uninit);
  QEL_Corba::MonitorTarget_impl::init("holmd");
  qel_util::CleanupGuard monitorGuard(&QEL_Corba::MonitorTarget_impl::destroy);
  TransactionLog::recover(getLogFileName());
  startUpLock.unlock();

  qel_util::AutoRefCount<holmd::TruncateLogJob> foldJob(new holmd::TruncateLogJob());
  QEL_Corba::JobScheduler::instance()->add(getLogTruncateFrequency(), getLogTruncateFrequency(),
                                           foldJob.get());
  holmd::ExpirationJob* expirationJob = new holmd::ExpirationJob();
  QEL_Corba::JobScheduler::instance()->add(getExpirationFrequency(), getExpirationFrequency(),
                                           expirationJob);
  expirationJob->remove_ref();

  installSignalHandlers();
  qel_util::daemon();
  qel_util::Log& log = qel_util::Log::primary();
  log.info("running");
  startedUp = true;

  waitForTermination();

  log.info("terminating");
  log.info("checking data/log file");
  stopServing();
  saves.logName = getLogFileName();
  saves.dataName = getDataFileName();
  saves.fold = foldJob->fold();
  foldJob.reset();
}

}  // namespace

int main(int argc, char** argv) {
  qel_util::daemonPrepare();
  qel_util::SysLog::init("holmd");
  qel_util::Log& log = qel_util::Log::primary();
  log.info("initializing");
  std::string orbError;
  CORBA::ORB_var orb = init_orb(argc, argv, &orbError);
  if (CORBA::is_nil(orb) || !open_orb_endpoints(&orbError)) {
    log.critical("%s", orbError.c_str());
    return -1;
  }
  holmd::FinalSaves saves;
  try {
    try {
      run(argc, argv, saves);
    } catch (const qel_util::BaseException& e) {
      log.critical("Uncaught exception: %s: %s", e.where(), e.what());
      return -1;
    }
    orb_shutdown(true);
  } catch (const CORBA::Exception& e) {
    log.critical("Uncaught CORBA exception: %s", e._name());
    return -1;
  }
  return holmd::reportFinalSaves(saves) ? 0 : 1;
}
