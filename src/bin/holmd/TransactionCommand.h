// Transaction commands and the records of the transaction log.
//
// A transaction is a start command, the update and delete commands a session
// queued, and a commit command. Each command can apply itself to the table
// and append its record to the log. Log records, FS = 0x1C, LF = 0x0A:
//   start   "1" FS LF
//   commit  "2" FS LF
//   update  "4" FS key FS data FS expir FS LF   (expir as "%ld")
//   delete  "5" FS key FS LF
// No header, checksum or escaping: a key or data holding FS can't be carried
// (sessions refuse such input). Commands are reference counted and hold no
// locks; the one who commits them holds the store lock.
#ifndef HOLMD_TRANSACTIONCOMMAND_H_
#define HOLMD_TRANSACTIONCOMMAND_H_

#include <cstdint>
#include <string>

#include "qel_util/command.h"

namespace qel_util {
class File;
}

namespace holmd {

// The record codes, shared by the writer and the replay. "3" is defined but
// never written; the replay treats it as unknown.
extern const char* const kStartCode;
extern const char* const kCommitCode;
extern const char* const kUnusedCode;
extern const char* const kUpdateCode;
extern const char* const kDeleteCode;
const char kFieldSeparator = '\x1c';
const char kRecordEnd = '\n';

class TransactionCommand : public qel_util::Command {
 public:
  TransactionCommand() {}
  ~TransactionCommand() override {}

  // Applies the command to the table (DataMap::instance()).
  void execute() override = 0;
  // Appends the command's record to `record`.
  virtual void appendRecord(std::string& record) const = 0;
  // Writes the command's record to `file` (open for appending) in one write.
  // True when all of it was written.
  bool writeTo(qel_util::File& file) const;
};

class UpdateCommand : public TransactionCommand {
 public:
  UpdateCommand(const std::string& key, const std::string& data, int32_t expir)
      : key_(key), data_(data), expir_(expir) {}
  void execute() override;
  void appendRecord(std::string& record) const override;

 private:
  std::string key_;
  std::string data_;
  int32_t expir_;
};

class DeleteCommand : public TransactionCommand {
 public:
  explicit DeleteCommand(const std::string& key) : key_(key) {}
  void execute() override;
  void appendRecord(std::string& record) const override;

 private:
  std::string key_;
};

class StartTransactionCommand : public TransactionCommand {
 public:
  void execute() override {}
  void appendRecord(std::string& record) const override;
};

class CommitTransactionCommand : public TransactionCommand {
 public:
  void execute() override {}
  void appendRecord(std::string& record) const override;
};

}  // namespace holmd

#endif  // HOLMD_TRANSACTIONCOMMAND_H_
