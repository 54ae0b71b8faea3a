#include "TransactionLog.h"

#include <errno.h>

#include <cstring>
#include <istream>
#include <memory>

#include "DamagedFile.h"
#include "DataMap.h"
#include "Expiration.h"
#include "FileProblem.h"
#include "InputFile.h"
#include "Transaction.h"
#include "TransactionCommand.h"
#include "qel_util/exception.h"
#include "qel_util/file.h"
#include "qel_util/log.h"

namespace {

// One replay: the stream, the pending transaction and whether all was whole.
class Replay {
 public:
  explicit Replay(std::istream& in) : in_(in) {}

  // Reads the log to its end (or to an unknown code). True when it was whole.
  bool run() {
    std::string code;
    while (true) {
      std::getline(in_, code, holmd::kFieldSeparator);
      if (in_.fail()) break;  // the end, before any character of a code
      if (in_.eof()) whole_ = false;  // a code without its separator
      if (code == holmd::kUpdateCode) {
        replayUpdate();
      } else if (code == holmd::kDeleteCode) {
        replayDelete();
      } else if (code == holmd::kStartCode) {
        replayStart();
      } else if (code == holmd::kCommitCode) {
        replayCommit();
      } else {
        qel_util::Log::primary().error("Transaction Log is corrupted; skipping");
        whole_ = false;
        break;
      }
      if (in_.fail()) break;
    }
    if (pending_) {
      whole_ = false;
      pending_.reset();
    }
    return whole_;
  }

 private:
  std::string readField() {
    std::string field;
    std::getline(in_, field, holmd::kFieldSeparator);
    if (in_.eof()) whole_ = false;
    return field;
  }

  void readRestOfRecord() {
    std::string rest;
    std::getline(in_, rest, holmd::kRecordEnd);
    if (in_.eof()) whole_ = false;
  }

  // A record met outside a transaction is not applied; the rest of it is
  // skipped and reading goes on with the next record.
  void outsideTransaction(const char* message) {
    qel_util::Log::primary().error("%s", message);
    whole_ = false;
    readRestOfRecord();
  }

  void replayStart() {
    if (pending_) {
      qel_util::Log::primary().error("invalid transaction in log file: commit missing");
      whole_ = false;
      pending_.reset();
    }
    pending_.reset(new Transaction());
    readRestOfRecord();
  }

  void replayUpdate() {
    if (!pending_) return outsideTransaction("update outside of a transaction!");
    std::string key = readField();
    std::string data = readField();
    int32_t expir = holmd::parseExpiration(readField());
    Transaction::CommandRef cmd(new holmd::UpdateCommand(key, data, expir));
    readRestOfRecord();
    pending_->add(cmd);
  }

  void replayDelete() {
    if (!pending_) return outsideTransaction("delete outside of a transaction");
    std::string key = readField();
    Transaction::CommandRef cmd(new holmd::DeleteCommand(key));
    readRestOfRecord();
    pending_->add(cmd);
  }

  void replayCommit() {
    if (!pending_) return outsideTransaction("commit outside of a transaction");
    pending_->commit(false, std::string());
    pending_.reset();
    readRestOfRecord();
  }

  std::istream& in_;
  std::unique_ptr<Transaction> pending_;
  bool whole_ = true;
};

}  // namespace

namespace TransactionLog {

void init() {}
void uninit() {}

bool replay(const std::string& logFileName) {
  holmd::InputFile file;
  if (!file.open(logFileName, "TransactionLog", "transaction log file ")) return true;
  std::istream& in = file.stream();
  bool whole = Replay(in).run();
  if (in.bad()) {
    throw qel_util::InitException("TransactionLog", __LINE__,
                                  "couldn't read transaction log file " + logFileName);
  }
  return whole;
}

bool moveDamagedAside(const std::string& logFileName) {
  qel_util::Log& logger = qel_util::Log::primary();
  std::string kept = holmd::keepDamaged(logFileName, holmd::KeepBy::kRename);
  if (kept.empty()) {
    logger.error("couldn't move damaged log file %s aside; commits wait for the next fold",
                 logFileName.c_str());
    return false;
  }
  logger.warning("damaged log file %s kept as %s", logFileName.c_str(), kept.c_str());
  return true;
}

void recover(const std::string& logFileName) {
  qel_util::Log& logger = qel_util::Log::primary();
  qel_util::File log(logFileName);
  switch (holmd::lookFor(logFileName)) {
    case holmd::Presence::kThere:
      break;
    case holmd::Presence::kAbsent:
      return;
    case holmd::Presence::kUnknown:
      // Serving without the log's commits would let the next save drop them.
      throw qel_util::InitException(
          "TransactionLog", __LINE__,
          "couldn't look for transaction log file " + logFileName + ": " + std::strerror(errno));
  }
  logger.warning("log file present on startup; playing %s", logFileName.c_str());
  bool whole = replay(logFileName);
  if (!DataMap::instance()->save()) {
    // The log stays for the next start. New records must not follow a
    // damaged one: the next replay would stop there and lose them.
    if (!whole) Transaction::refuseLoggedCommits();
    return;
  }
  if (whole) {
    if (!log.remove()) {
      logger.error("cannot remove log file %s", logFileName.c_str());
      return;
    }
    qel_util::syncParentDirectory(logFileName);
    return;
  }
  if (!moveDamagedAside(logFileName)) Transaction::refuseLoggedCommits();
}

}  // namespace TransactionLog
