// Group commit of the sessions' transactions.
//
// Commits wait in one line, in arrival order. The first in line leads: it
// takes the work mutex of the store lock (so no job run, save, fold, start-up
// or shutdown step runs meanwhile), takes every commit waiting behind it
// into its group, and commits the group as one (Transaction::commitGroup):
// one append of all their records, in line order, one sync, and only then
// the changes to the table, in the same order. It answers every member with
// the group's result and hands the line on; commits that arrived meanwhile
// form the next group, led by the first of them.
//
// Before it takes the work mutex, a leader that comes within one group time
// (mostly a sync, at most 1 ms) of the last group's answers waits, at most
// until then, for that group's other sessions to commit again: clients that
// commit in a loop come back right after their answers, and would otherwise
// split into two groups that take turns, each paying a sync. A lone client
// never waits.
//
// A commit is acknowledged (returns kApplied) only once its records are in
// the log in full and synced and its changes are in the table. While a group
// waits for its write and sync, gets are served (they take the table mutex
// only) and see none of it.
//
// Thread-safe: any number of request threads may commit at once.
#ifndef HOLMD_COMMIT_QUEUE_H_
#define HOLMD_COMMIT_QUEUE_H_

#include <string>

class Transaction;

namespace holmd {

enum class CommitResult {
  kApplied,    // durable in the log and applied
  kLogFailed,  // the log couldn't be opened, written or synced, or is refused:
               // nothing of the group was applied; the transaction is emptied
  kNoTable,    // the table is gone (shutdown); the transaction is untouched
};

// Commits `transaction` with the log `logFileName`, as a member of the next
// group. REQUIRES: the caller holds no part of the store lock, and nothing
// else touches `transaction` until this returns.
CommitResult commitTransaction(Transaction& transaction, const std::string& logFileName);

// For tests: the number of commits in line, the leading one included.
size_t commitsInLine();

}  // namespace holmd

#endif  // HOLMD_COMMIT_QUEUE_H_
