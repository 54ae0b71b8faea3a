// Saying why one of holmd's files couldn't be opened or made, in the words
// an operator needs: what is in the way at its name ("ds.dat.tmp is a
// folder") rather than the bare error ("File exists"); and looking for a
// file without taking a failure to look for its absence.
#ifndef HOLMD_FILE_PROBLEM_H_
#define HOLMD_FILE_PROBLEM_H_

#include <sys/types.h>

#include <string>

namespace holmd {

// Why an operation on the file `name` failed with the error `err`: "<name>
// is a folder", "... is a FIFO", "... is a symbolic link" or "... is not a
// regular file" when such a thing is at `name`, else the error's text.
std::string fileProblem(const std::string& name, int err);

// "<name> is a folder", "... is a FIFO" or "... is not a regular file" for
// a file of mode `mode` that is not a regular file; "" for a regular one.
std::string notRegularText(const std::string& name, mode_t mode);

enum class Presence {
  kThere,    // something is at the name (a symbolic link counts as itself)
  kAbsent,   // the system says there is no such file (ENOENT)
  kUnknown,  // the look failed otherwise (a folder on the way that can't be
             // searched, ...): something may be there
};

// Looks for `name` (lstat). kUnknown leaves errno set to why.
Presence lookFor(const std::string& name);

}  // namespace holmd

#endif  // HOLMD_FILE_PROBLEM_H_
