#include "qel_util/semaphore.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <time.h>

namespace qel_util {

Semaphore::Semaphore(unsigned initial) { sem_init(&sem_, 0, initial); }

Semaphore::~Semaphore() { sem_destroy(&sem_); }

void Semaphore::post(unsigned count) {
  for (unsigned i = 0; i < count; ++i) sem_post(&sem_);
}

bool Semaphore::wait(int timeoutMs) {
  if (timeoutMs <= 0) {
    while (sem_wait(&sem_) != 0) {
      if (errno != EINTR) return false;
    }
    return true;
  }
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += timeoutMs / 1000;
  deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  while (sem_timedwait(&sem_, &deadline) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

namespace {

volatile sig_atomic_t g_lastSignal = 0;
Semaphore* volatile g_signalSemaphore = nullptr;

void bridgeHandler(int signo) {
  int saved = errno;
  g_lastSignal = signo;
  Semaphore* sem = g_signalSemaphore;
  if (sem != nullptr) sem->post();
  errno = saved;
}

}  // namespace

void SignalBridge::install(const int* signals, Semaphore* sem) {
  g_signalSemaphore = sem;
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = bridgeHandler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int* s = signals; *s != 0; ++s) sigaction(*s, &action, nullptr);
}

int SignalBridge::lastSignal() { return g_lastSignal; }

}  // namespace qel_util
