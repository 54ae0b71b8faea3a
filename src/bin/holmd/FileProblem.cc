#include "FileProblem.h"

#include <errno.h>
#include <sys/stat.h>

#include <cstring>

namespace holmd {

std::string fileProblem(const std::string& name, int err) {
  struct stat st;
  if (::lstat(name.c_str(), &st) != 0) return std::strerror(err);
  if (S_ISLNK(st.st_mode)) return name + " is a symbolic link";
  if (S_ISDIR(st.st_mode)) return name + " is a folder";
  if (S_ISFIFO(st.st_mode)) return name + " is a FIFO";
  if (!S_ISREG(st.st_mode)) return name + " is not a regular file";
  return std::strerror(err);
}

Presence lookFor(const std::string& name) {
  struct stat st;
  if (::lstat(name.c_str(), &st) == 0) return Presence::kThere;
  return errno == ENOENT ? Presence::kAbsent : Presence::kUnknown;
}

}  // namespace holmd
