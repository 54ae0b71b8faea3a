// A program of the build made runnable by another user, for tests that run
// it as that user (setpriv). The build tree may lie where that user can't
// go (a clone in root's home, mode 0700), and then the program can't even
// be started, nor its shared libraries loaded. ProgramCopy copies the
// program, and the shared libraries it loads from outside the system's
// library folders (the project's own, found through the program's run
// path), into a new folder under $TMPDIR (or /tmp); the copy is started
// with LD_LIBRARY_PATH set to libraryDir(), which the loader searches
// before the program's run path.
//
//   qel_test::ProgramCopy tool;
//   std::string why;
//   if (!tool.make(TESSICK_BINARY, 65534, 65534, &why)) GTEST_SKIP() << why;
//   ... {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
//        "/usr/bin/env", "LD_LIBRARY_PATH=" + tool.libraryDir(), tool.program(), ...}
//
// The folder is removed with the object. Start it from the test's main
// thread (it forks). Not thread-safe.
#ifndef QEL_TEST_SUPPORT_PROGRAM_COPY_H_
#define QEL_TEST_SUPPORT_PROGRAM_COPY_H_

#include <sys/types.h>

#include <string>

namespace qel_test {

// True when the user `uid` with the group `gid` (and no other groups) may
// access `path` as access(2) `mode` asks (R_OK, X_OK, ...), every folder
// above it included. Asked by a child process that becomes that user, so
// it needs root's rights; false without them.
bool canAccessAs(const std::string& path, uid_t uid, gid_t gid, int mode);

class ProgramCopy {
 public:
  ProgramCopy() = default;
  ProgramCopy(const ProgramCopy&) = delete;
  ProgramCopy& operator=(const ProgramCopy&) = delete;
  ~ProgramCopy();

  // Copies `program` and what it needs for the user `uid`/`gid`. False,
  // with the reason in `*why`, when that can't be done (the temporary
  // folder is out of that user's reach too, ldd fails, a library is
  // missing): the caller skips with that reason.
  bool make(const std::string& program, uid_t uid, gid_t gid, std::string* why);

  // The copied program, and the folder of the copied libraries.
  const std::string& program() const { return program_; }
  const std::string& libraryDir() const { return libraryDir_; }

 private:
  std::string dir_;
  std::string program_;
  std::string libraryDir_;
};

}  // namespace qel_test

#endif  // QEL_TEST_SUPPORT_PROGRAM_COPY_H_
