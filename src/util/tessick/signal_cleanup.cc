#include "signal_cleanup.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tessick {

namespace {

const int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Room for every temporary a run holds at once (one per step, and the new
// output file) with some to spare.
const int kSlots = 16;

// One listed file. `path` is complete before `used` is set and `used` is
// cleared before `path` changes, both with the signals held.
struct Slot {
  volatile sig_atomic_t used;
  char path[PATH_MAX];
};

Slot slots[kSlots];

// The file renamed into place rather than removed (renameOnStop). `state`
// is kNone while the names change.
enum { kNone = 0, kWaiting = 1, kArmed = 2 };
struct PendingRename {
  volatile sig_atomic_t state;
  char from[PATH_MAX];
  char to[PATH_MAX];
  char after[PATH_MAX];
};

PendingRename pending;

bool fits(const std::string& path) {
  return path.size() < PATH_MAX && path.find('\0') == std::string::npos;
}

// Ends the rename on a stop signal when `path` is its file.
void forgetPendingFor(const char* path) {
  if (pending.state != kNone && std::strcmp(path, pending.from) == 0) pending.state = kNone;
}

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kStopSignals) sigaddset(&set, sig);
  return set;
}

// Removes the listed files, then ends the process by `sig` itself: the
// default action restored and the signal let through at once (it is held
// while its handler runs), so the process never returns from raise().
extern "C" void onStopSignal(int sig) {
  // The file it follows is in place: this one goes to its name too (its
  // listed name is then gone, and its unlink below finds nothing).
  if (pending.state == kArmed) ::rename(pending.from, pending.to);
  for (Slot& slot : slots) {
    if (slot.used) ::unlink(slot.path);
  }
  struct sigaction fallback;
  std::memset(&fallback, 0, sizeof fallback);
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(sig, &fallback, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

SignalSafeFileIo fileIo;

}  // namespace

void installSignalCleanup() {
  qel_util::FileIo::install(&fileIo);
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = onStopSignal;
  action.sa_mask = stopSignals();  // one handler at a time
  action.sa_flags = SA_RESTART;
  for (int sig : kStopSignals) {
    struct sigaction previous;
    // Ignored on entry (nohup, a background job of a script): the caller
    // asked not to be stopped by it.
    if (::sigaction(sig, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &action, nullptr);
  }
}

SignalsHeld::SignalsHeld() {
  const sigset_t set = stopSignals();
  ::sigprocmask(SIG_BLOCK, &set, &previous_);
}

SignalsHeld::~SignalsHeld() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }

bool registerTemporary(const std::string& path) {
  if (path.empty() || !fits(path)) return false;
  for (Slot& slot : slots) {
    if (slot.used) continue;
    std::memcpy(slot.path, path.c_str(), path.size() + 1);
    slot.used = 1;
    return true;
  }
  return false;
}

void forgetTemporary(const std::string& path) {
  for (Slot& slot : slots) {
    if (slot.used && path == slot.path) slot.used = 0;
  }
}

bool renameOnStop(const std::string& from, const std::string& to, const std::string& after) {
  pending.state = kNone;
  if (from.empty() || !fits(from) || !fits(to) || !fits(after)) return false;
  std::memcpy(pending.from, from.c_str(), from.size() + 1);
  std::memcpy(pending.to, to.c_str(), to.size() + 1);
  std::memcpy(pending.after, after.c_str(), after.size() + 1);
  pending.state = after.empty() ? kArmed : kWaiting;
  return true;
}

void forgetRenameOnStop() { pending.state = kNone; }

bool removeTemporary(const std::string& path) {
  SignalsHeld held;
  const bool removed = ::unlink(path.c_str()) == 0;
  const int error = errno;
  forgetTemporary(path);
  forgetPendingFor(path.c_str());
  errno = error;
  return removed;
}

int SignalSafeFileIo::create(const char* path, int flags, mode_t mode) {
  SignalsHeld held;
  const int fd = FileIo::create(path, flags, mode);
  const int error = errno;
  if (fd >= 0) registerTemporary(path);
  errno = error;
  return fd;
}

int SignalSafeFileIo::rename(const char* from, const char* to) {
  SignalsHeld held;
  const int rc = FileIo::rename(from, to);
  const int error = errno;
  if (rc == 0) {
    forgetTemporary(from);
    forgetPendingFor(from);
    if (pending.state == kWaiting && std::strcmp(to, pending.after) == 0) pending.state = kArmed;
  }
  errno = error;
  return rc;
}

int SignalSafeFileIo::unlink(const char* path) {
  SignalsHeld held;
  const int rc = FileIo::unlink(path);
  const int error = errno;
  forgetTemporary(path);
  forgetPendingFor(path);
  errno = error;
  return rc;
}

}  // namespace tessick
