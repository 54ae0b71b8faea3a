// How a save's bytes reach the disk, behind a seam.
//
// DataMap::save writes the table to its temporary file in chunks with
// write(), and makes the file durable with sync() (fdatasync) before it is
// renamed over the data file. Tests install their own functions to make a
// chosen call fail, or to watch the calls; the daemon uses the real ones.
// Reading the installed functions is thread-safe; installing them is for
// tests, while no save runs.
#ifndef HOLMD_DATA_FILE_IO_H_
#define HOLMD_DATA_FILE_IO_H_

#include <cstddef>

namespace holmd {

struct DataFileIo {
  // Writes all `size` bytes of `data` to the open descriptor `fd`. False on
  // an error, with errno set; part of the bytes may have been written then.
  bool (*write)(int fd, const char* data, size_t size);
  // Forces what was written to `fd` to the disk. False on an error, with
  // errno set.
  bool (*sync)(int fd);
};

// The installed functions.
const DataFileIo& dataFileIo();

// Installs `io` (null: the real calls); it must outlive its use. Returns the
// one installed before.
const DataFileIo* setDataFileIo(const DataFileIo* io);

}  // namespace holmd

#endif  // HOLMD_DATA_FILE_IO_H_
