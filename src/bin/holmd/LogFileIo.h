// How the transaction log's bytes reach the disk, behind a seam.
//
// A commit group's records go to the open log with write(), and are made
// durable with sync() (fdatasync). Tests install their own functions to make
// either fail, or wait, at exactly that boundary; the daemon uses the file's
// own writeAll and sync. Reading the installed functions is thread-safe;
// installing them is for tests, while no commit runs.
#ifndef HOLMD_LOG_FILE_IO_H_
#define HOLMD_LOG_FILE_IO_H_

#include <string>

namespace qel_util {
class File;
}

namespace holmd {

struct LogFileIo {
  // Appends all of `bytes` to the open `file`. False on an error, with errno
  // set; part of the bytes may have been written then.
  bool (*write)(qel_util::File& file, const std::string& bytes);
  // Forces what was written to the disk. False on an error, with errno set.
  bool (*sync)(qel_util::File& file);
};

// The installed functions.
const LogFileIo& logFileIo();

// Installs `io` (null: the real calls); it must outlive its use. Returns the
// one installed before.
const LogFileIo* setLogFileIo(const LogFileIo* io);

}  // namespace holmd

#endif  // HOLMD_LOG_FILE_IO_H_
