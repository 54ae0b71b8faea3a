#include "test/support/program_copy.h"

#include <errno.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "test/support/files.h"
#include "test/support/run_program.h"

namespace qel_test {

namespace {

std::string baseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool isSystemLibrary(const std::string& path) {
  for (const char* folder : {"/lib/", "/lib64/", "/usr/lib/", "/usr/lib64/"}) {
    if (path.rfind(folder, 0) == 0 && path.find("/../") == std::string::npos) return true;
  }
  return false;
}

bool copyFile(const std::string& from, const std::string& to, mode_t mode) {
  const std::string bytes = readFile(from);
  if (bytes.empty()) return false;
  writeFile(to, bytes);
  return readFile(to) == bytes && ::chmod(to.c_str(), mode) == 0;
}

}  // namespace

bool canAccessAs(const std::string& path, uid_t uid, gid_t gid, int mode) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    if (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    ::_exit(::access(path.c_str(), mode) == 0 ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

ProgramCopy::~ProgramCopy() { removeTree(dir_); }

bool ProgramCopy::make(const std::string& program, uid_t uid, gid_t gid, std::string* why) {
  dir_ = makeTempDir("program_copy");
  libraryDir_ = dir_ + "/lib";
  program_ = dir_ + "/" + baseName(program);
  if (dir_.empty() || ::chmod(dir_.c_str(), 0755) != 0 || ::mkdir(libraryDir_.c_str(), 0755) != 0) {
    *why = "can't make a folder for a copy of " + program;
    return false;
  }
  if (!canAccessAs(dir_, uid, gid, X_OK)) {
    *why = "user " + std::to_string(uid) + " can't enter the temporary folder " + dir_ +
           " ($TMPDIR): nowhere to put a copy of " + program + " for that user";
    return false;
  }
  std::string listing;
  if (runProgram({"/usr/bin/ldd", program}, &listing) != 0) {
    *why = "ldd can't list the libraries of " + program;
    return false;
  }
  // Lines such as "libqel_util.so => /path/libqel_util.so (0x7f...)".
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t arrow = line.find(" => ");
    if (arrow == std::string::npos) continue;
    const std::string rest = line.substr(arrow + 4);
    const std::string library = rest.substr(0, rest.find(" ("));
    if (library.empty() || library[0] != '/') {
      *why = program + " can't load " + line;
      return false;
    }
    // The loader finds the system's libraries by itself; the project's it
    // finds through the program's run path, which is relative to where the
    // program lies ($ORIGIN): those go with the copy.
    if (isSystemLibrary(library)) continue;
    if (!copyFile(library, libraryDir_ + "/" + baseName(library), 0644)) {
      *why = "can't copy " + library;
      return false;
    }
  }
  if (!copyFile(program, program_, 0755) || !canAccessAs(program_, uid, gid, X_OK)) {
    *why = "can't copy " + program + " to " + program_ + " for user " + std::to_string(uid);
    return false;
  }
  return true;
}

}  // namespace qel_test
