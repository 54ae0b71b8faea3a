#include "FileProblem.h"

#include <errno.h>
#include <sys/stat.h>

#include <cstring>

namespace holmd {

std::string fileProblem(const std::string& name, int err) {
  struct stat st;
  if (::lstat(name.c_str(), &st) != 0) return std::strerror(err);
  if (S_ISLNK(st.st_mode)) return name + " is a symbolic link";
  const std::string text = notRegularText(name, st.st_mode);
  return text.empty() ? std::strerror(err) : text;
}

std::string notRegularText(const std::string& name, mode_t mode) {
  if (S_ISREG(mode)) return "";
  if (S_ISDIR(mode)) return name + " is a folder";
  if (S_ISFIFO(mode)) return name + " is a FIFO";
  return name + " is not a regular file";
}

Presence lookFor(const std::string& name) {
  struct stat st;
  if (::lstat(name.c_str(), &st) == 0) return Presence::kThere;
  return errno == ENOENT ? Presence::kAbsent : Presence::kUnknown;
}

}  // namespace holmd
