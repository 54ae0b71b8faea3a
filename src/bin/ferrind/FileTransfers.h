// The files that received file messages carry, collected on disk.
//
// Each transfer is written to its own temporary file in the configured
// temporary directory (the last piece of the final name, ".tmp" and two
// characters, created exclusively) and moved to its final name when its end
// arrives. Transfers are known by their final name and their message: at
// most one transfer per final name is in progress, a new start of a name
// aborts the message of the older transfer, and data, ends and stops of any
// other message for that name are ignored. Only one temporary file is open
// at a time; a chunk of another transfer closes it and reopens the other in
// append mode. Chunks are gathered in memory (up to 256 KiB, of the active
// file only) and written when that fills, at a switch and at the end.
//
// Every failure is logged and aborts the message concerned; nothing throws.
// Not thread-safe: the execution thread alone uses it.
#ifndef FERRIND_FILE_TRANSFERS_H_
#define FERRIND_FILE_TRANSFERS_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "qel_util/file.h"

namespace ferrind {

class FileTransfers {
 public:
  // What the transfers need of the thread that runs them.
  class Owner {
   public:
    virtual ~Owner() {}
    virtual bool transferMsgActive(int receiverId, uint32_t msgId) = 0;
    virtual void abortTransferMsg(int receiverId, uint32_t msgId) = 0;
    // The folder for temporary files; "" is the root folder.
    virtual std::string tmpDir() = 0;
  };

  // `owner` is not owned and must outlive this object.
  explicit FileTransfers(Owner* owner);
  FileTransfers(const FileTransfers&) = delete;
  FileTransfers& operator=(const FileTransfers&) = delete;
  // Closes the open temporary file; temporary files of unfinished
  // transfers stay on disk.
  ~FileTransfers();

  void started(const std::string& fileName, int receiverId, uint32_t msgId, uint32_t size);
  void data(const std::string& fileName, int receiverId, uint32_t msgId, std::string_view bytes);
  // data() for each of consecutive chunks of one transfer, in order: chunk
  // i is the next sizes[i] bytes of `bytes`. The same as that many calls,
  // with the transfer looked up once.
  void data(const std::string& fileName, int receiverId, uint32_t msgId, std::string_view bytes,
            const std::vector<size_t>& sizes);
  // Moves the file into place. When `lostDatagrams` of the transfer's
  // datagrams were lost on the way, a warning names the file, that number
  // and the bytes stored against the announced size.
  void ended(const std::string& fileName, int receiverId, uint32_t msgId, uint8_t compression,
             uint32_t lostDatagrams = 0);
  void stopped(const std::string& fileName, int receiverId, uint32_t msgId);
  // Stops every transfer in progress as stopped() does (its line logged,
  // its temporary file removed); gathered chunks are dropped unwritten.
  // Calls nothing of the owner.
  void stopAll();

  // Transfers in progress.
  size_t size() const { return transfers_.size(); }
  // The temporary path of `fileName`'s transfer, or "" when there is none.
  std::string tmpPathOf(const std::string& fileName) const;

 private:
  struct FileInfo {
    int receiverId;
    uint32_t msgId;
    uint32_t size;
    std::string tmpPath;
  };
  typedef std::map<std::string, FileInfo> InfoMap;

  // The record of `fileName` when it belongs to the message, else end().
  InfoMap::iterator find_(const std::string& fileName, int receiverId, uint32_t msgId);
  // Logs a warning when the number of transfers in progress rises above a
  // few, and again at each new high while it stays above; called whenever
  // the number changes.
  void noteTransferCount_();
  bool openTmpFile_(const std::string& fileName);
  // Writes the gathered bytes of the active file; a failure is logged and
  // aborts the active transfer's message.
  bool flushActive_();
  // flushActive_, then closes the file (its target stays).
  void closeActive_();
  bool createTmpFile_(const std::string& fileName);
  void closeActiveFile_();
  void discardFile_(InfoMap::iterator record);
  void logPreemption_(const std::string& newName);

  Owner* const owner_;
  InfoMap transfers_;
  qel_util::File activeFile_;
  std::string activeFileName_;
  std::string pending_;  // chunks of the active file not written yet
  // The highest number of transfers warned about since the number was last
  // at or below the threshold; 0 when it was not above it since.
  size_t warnedCount_ = 0;
};

// The part of `path` after its last "/" (the whole path when it has none).
std::string lastPathPiece(const std::string& path);

// Removes from `tmpDir` ("" is the root folder) the temporary files that
// transfers of a process that was killed left behind: regular files named
// as FileTransfers names them, one info line each. In a folder with the
// sticky bit (a shared one such as /tmp, where files of other programs may
// look the same) they are only listed, one warning each. REQUIRES: no other
// ferrind uses the folder (TmpDirClaim sees to that).
void removeLeftoverTmpFiles(const std::string& tmpDir);

}  // namespace ferrind

#endif  // FERRIND_FILE_TRANSFERS_H_
