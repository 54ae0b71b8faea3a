// Replay of the transaction log left by an earlier run.
//
// The replay applies, in file order, every transaction closed by its commit
// record, and drops one left open. It stops at a record with an unknown code;
// what was committed before it stays applied. It writes nothing itself.
//
// recover() is the whole start-up step: replay, save the data file, then
// remove the log, or, when the replay met damage (a torn or unknown record,
// a transaction without its commit), keep it beside the data under a new
// name for inspection. A log that exists but can't be read, or is not a
// regular file, stops start-up; so does a log name that can't be looked at
// (only "no such file" means no log).
//
// Main thread only, under the store lock, before requests are served.
#ifndef HOLMD_TRANSACTIONLOG_H_
#define HOLMD_TRANSACTIONLOG_H_

#include <string>

namespace TransactionLog {

// Kept for main's start-up order; they do nothing.
void init();
void uninit();

// Replays the log `logFileName` into DataMap::instance(). Returns true when
// the log was whole (every record complete, every transaction committed);
// false when it was damaged. Throws qel_util::InitException when the file
// exists but can't be read or is not a regular file (InputFile.h).
bool replay(const std::string& logFileName);

// Renames the damaged log to "<name>.damaged.<seconds since the epoch>" (with
// ".<n>" added if that exists; holmd::keepDamaged) and logs the outcome: a
// warning "damaged log file %s kept as %s", or the error "couldn't move
// damaged log file %s aside; commits wait for the next fold". Returns
// whether the log was moved aside.
bool moveDamagedAside(const std::string& logFileName);

// The start-up step: when the log exists, warns "log file present on
// startup; playing %s", replays it, saves the table, and on a successful
// save removes the whole log or keeps a damaged one (moveDamagedAside). When
// a damaged log can't be saved or moved aside, it stays, and logged commits
// are refused until a fold has saved the table and moved the log aside.
// Throws qel_util::InitException "couldn't look for transaction log file
// %s: REASON" when the name can't be looked at, and as replay() does.
void recover(const std::string& logFileName);

}  // namespace TransactionLog

#endif  // HOLMD_TRANSACTIONLOG_H_
