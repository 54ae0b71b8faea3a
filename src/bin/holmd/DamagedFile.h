// Keeping a damaged file for inspection, beside the original, under the name
// "<name>.damaged.<seconds since the epoch>" (".<n>" added when that name is
// taken), so that nothing the daemon writes later destroys the only copy.
//
// Not thread-safe: callers hold the store lock.
#ifndef HOLMD_DAMAGED_FILE_H_
#define HOLMD_DAMAGED_FILE_H_

#include <string>

namespace holmd {

enum class KeepBy {
  // The file is renamed: its own name is free afterwards.
  kRename,
  // A second link is made: the file stays under its name too, and a later
  // save that replaces that name (through a rename) leaves the kept copy
  // as it was.
  kLink,
};

// Keeps the file `name` under its new name and syncs the folder. Returns the
// new name, or "" on failure (errno set; `name` is then as before).
std::string keepDamaged(const std::string& name, KeepBy how);

}  // namespace holmd

#endif  // HOLMD_DAMAGED_FILE_H_
