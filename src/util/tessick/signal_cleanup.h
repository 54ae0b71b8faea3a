// Temporary files that a stopping signal must not leave behind.
//
// A run makes image-sized temporary files: each step's result, and the new
// output file beside the output until it is renamed over it. When SIGTERM,
// SIGINT or SIGHUP ends the run (a job under timeout, ^C, a closed
// terminal), the handler that installSignalCleanup() sets removes every
// file still registered here and then ends the process by that same
// signal, so the parent sees it killed by the signal (128+N in a shell). A
// signal that was ignored when the program started stays ignored. One
// listed file may instead be renamed into place by the handler, once the
// file it follows is in place (renameOnStop), so that a signal never
// leaves the two apart.
//
// The handler only calls rename(), unlink(), sigaction(), sigprocmask()
// and raise().
// The table it reads is fixed (no allocation); it is changed only while
// the three signals are held (SignalsHeld), and a file is registered in the
// same held stretch in which it is created and forgotten in the same one
// in which it is renamed or removed, so a signal never finds a file made
// but not yet listed, nor a name already handed over to someone else.
// Single-threaded, like the program.
#ifndef TESSICK_SIGNAL_CLEANUP_H_
#define TESSICK_SIGNAL_CLEANUP_H_

#include <signal.h>

#include <string>

#include "qel_util/file.h"

namespace tessick {

// Installs the handler for SIGTERM, SIGINT and SIGHUP (except those that
// are ignored) and the SignalSafeFileIo below. Call once, at start-up.
void installSignalCleanup();

// Holds SIGTERM, SIGINT and SIGHUP for its lifetime; one arriving then is
// handled when it ends. Nests.
class SignalsHeld {
 public:
  SignalsHeld();
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;
  ~SignalsHeld();

 private:
  sigset_t previous_;
};

// Lists `path` for removal by the handler. REQUIRES: a SignalsHeld in scope
// since before the file was created. False when the table is full or the
// name too long: the file then outlives a signal.
bool registerTemporary(const std::string& path);
// Takes `path` off the list (nothing when it is not listed). REQUIRES: a
// SignalsHeld in scope.
void forgetTemporary(const std::string& path);
// Has the handler rename the listed file `from` to `to` rather than remove
// it, from the moment a file is renamed onto `after` through
// SignalSafeFileIo (at once when `after` is empty): a file that must reach
// its name right after another reached its own. One such file at a time:
// a later call replaces an earlier one. Renaming or removing `from`
// through SignalSafeFileIo or removeTemporary() ends it, and so does
// forgetRenameOnStop(). False when a name is too long: a signal then
// removes `from`. REQUIRES: a SignalsHeld in scope.
bool renameOnStop(const std::string& from, const std::string& to, const std::string& after);
void forgetRenameOnStop();

// Removes the file `path` and takes it off the list, signals held in
// between. True when unlink() succeeded.
bool removeTemporary(const std::string& path);

// The calls through which qel_util's copies create, rename and remove the
// new file they write beside their destination, each done together with
// the registration of that file (see above).
class SignalSafeFileIo : public qel_util::FileIo {
 public:
  int create(const char* path, int flags, mode_t mode) override;
  int rename(const char* from, const char* to) override;
  int unlink(const char* path) override;
};

}  // namespace tessick

#endif  // TESSICK_SIGNAL_CLEANUP_H_
