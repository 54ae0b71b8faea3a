// Transaction: the ordered changes of one session between two commits.
//
// The list always starts with a start command; size() counts what follows
// it. A logged commit makes the transaction durable before applying it: its
// records (start, updates and deletes in order, commit) go to the log, which
// is synced (fdatasync; a newly created log also gets its folder synced).
// Only then are the commands applied to the table. Several transactions may
// be committed as one group (commitGroup): their records, each
// transaction's contiguous and in group order, go to the log in one append
// with one sync, and they are applied in that same order. When the log
// can't be opened, written or synced, the log is cut back to where the group
// began, nothing is applied, and the commit fails for every transaction of
// the group. Only a regular file is used as the log: a symbolic link at its
// name is not followed and a FIFO there is refused at once, never waited on.
// If even cutting back fails, every later logged commit is
// refused until the log has been folded away (logFolded()), so no
// acknowledged commit can ever sit behind a torn record.
//
// Not thread-safe: one owner (a session, or the replay) uses a transaction;
// a logged commit runs under the store lock's work mutex (StoreLock.h), and
// the commands reach the table under its table mutex as well. The refusal
// flag and the open log are process-wide and guarded by the work mutex.
#ifndef HOLMD_TRANSACTION_H_
#define HOLMD_TRANSACTION_H_

#include <string>
#include <vector>

#include "TransactionCommand.h"
#include "qel_util/ref_count.h"

class Transaction {
 public:
  typedef qel_util::AutoRefCount<holmd::TransactionCommand> CommandRef;

  Transaction();
  // Warns "transaction destroyed w/ outstanding commands" when changes were
  // queued and neither committed nor aborted; they are dropped.
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Appends a fresh start command. Used by the constructor, commit and abort.
  void begin();
  // Number of queued updates and deletes.
  int size() const { return static_cast<int>(commands_.size()) - 1; }
  // Queues `cmd` (one more reference to it). No limit applies here.
  void add(const CommandRef& cmd);
  // Logs (when `log`) and applies the transaction, then starts a new one.
  // Returns true when it was applied; false when logging failed, in which
  // case nothing was applied and the log is as before. Without logging it
  // always applies and touches no file.
  bool commit(bool log, const std::string& logFileName);
  // Logs the transactions of `group` (at least one), in order, with one
  // append and one sync, then applies them in that order, then starts a new
  // transaction in each. Returns true when all were applied; false when
  // logging failed: none was applied and the log is as before.
  // REQUIRES: the work mutex of the store lock is held; no two entries of
  // `group` are the same transaction.
  static bool commitGroup(const std::vector<Transaction*>& group,
                          const std::string& logFileName);
  // Drops every queued change, then starts a new transaction.
  void abort();

  // Called by the log fold once the log is saved into the data file and
  // removed: logged commits are accepted again.
  static void logFolded();
  // Refuses logged commits until logFolded(): the log holds damage that new
  // records must not follow.
  static void refuseLoggedCommits();
  // True while logged commits are refused.
  static bool logRefused();

 private:
  // Appends `records` to the log and syncs it; on failure cuts it back.
  static bool appendToLog(const std::string& logFileName, const std::string& records);
  // Executes every command, in order.
  void apply() const;

  std::vector<CommandRef> commands_;
  static bool logTailDamaged_;
};

#endif  // HOLMD_TRANSACTION_H_
