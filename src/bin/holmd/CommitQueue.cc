#include "CommitQueue.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <vector>

#include "DataMap.h"
#include "StoreLock.h"
#include "Transaction.h"

namespace holmd {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The longest a leader waits for the members of the last group to rejoin.
const SteadyClock::duration kMaxGathering = std::chrono::milliseconds(1);

// One commit in line. It lives on its caller's stack until answered.
struct Commit {
  explicit Commit(Transaction* t) : transaction(t) {}
  Transaction* transaction;
  bool done = false;
  CommitResult result = CommitResult::kLogFailed;
  std::condition_variable turn;
};

// The line and what the last group taught. Lock order: the store lock's work
// mutex before `mutex`; nobody waits for the store lock while holding it.
struct Line {
  std::mutex mutex;
  std::deque<Commit*> commits;
  // The transactions of the last group answered, compared by address only:
  // sessions that commit in a loop are back with their next commit one or
  // two calls after their answer.
  std::vector<const Transaction*> lastGroup;
  // How long the last group took from the work mutex to its answers, and
  // when it was answered.
  SteadyClock::duration lastGroupTime{};
  SteadyClock::time_point lastAnswered{};
  // True while the leader waits for the last group's members.
  bool gathering = false;
};

Line& line() {
  static Line* theLine = new Line();
  return *theLine;
}

// The number of members of the last group, other than `leader`, not in line.
// REQUIRES: the line's mutex is held.
size_t lastGroupStillOut(const Line& l, const Commit& leader) {
  size_t out = 0;
  for (const Transaction* t : l.lastGroup) {
    if (t == leader.transaction) continue;
    const bool inLine = std::any_of(l.commits.begin(), l.commits.end(),
                                    [t](const Commit* c) { return c->transaction == t; });
    if (!inLine) ++out;
  }
  return out;
}

// Lets the members of the last group rejoin before `leader` takes its group:
// sessions that commit in a loop come back right after their answers, and
// without this pause they would form a group of their own and pay a sync of
// their own. They have until one group time (mostly a sync, at most
// kMaxGathering) after their answers; a leader that comes later, or a lone
// committer, doesn't wait at all.
// REQUIRES: `lock` holds the line's mutex; `leader` is first in line.
void awaitLastGroup(std::unique_lock<std::mutex>& lock, Commit& leader) {
  Line& l = line();
  const SteadyClock::time_point deadline =
      l.lastAnswered + std::min(l.lastGroupTime, kMaxGathering);
  if (SteadyClock::now() >= deadline || lastGroupStillOut(l, leader) == 0) return;
  l.gathering = true;
  leader.turn.wait_until(lock, deadline, [&] { return lastGroupStillOut(l, leader) == 0; });
  l.gathering = false;
}

// Commits `group` under the work mutex. `group` is never empty.
CommitResult commitGroup(const std::vector<Commit*>& group, const std::string& logFileName) {
  if (DataMap::instance() == nullptr) return CommitResult::kNoTable;
  std::vector<Transaction*> transactions;
  transactions.reserve(group.size());
  for (Commit* c : group) transactions.push_back(c->transaction);
  return Transaction::commitGroup(transactions, logFileName) ? CommitResult::kApplied
                                                            : CommitResult::kLogFailed;
}

}  // namespace

CommitResult commitTransaction(Transaction& transaction, const std::string& logFileName) {
  Line& l = line();
  Commit self(&transaction);
  std::unique_lock<std::mutex> lock(l.mutex);
  l.commits.push_back(&self);
  if (l.gathering) l.commits.front()->turn.notify_one();
  self.turn.wait(lock, [&] { return self.done || l.commits.front() == &self; });
  if (self.done) return self.result;
  awaitLastGroup(lock, self);
  lock.unlock();

  // This commit leads. Those that arrive while it waits for the work mutex
  // join its group; those that arrive later wait for the next one.
  std::vector<Commit*> group;
  CommitResult result = CommitResult::kLogFailed;
  std::exception_ptr failure;
  SteadyClock::duration took{};
  {
    std::lock_guard<std::recursive_mutex> work(storeLock().work());
    const SteadyClock::time_point start = SteadyClock::now();
    lock.lock();
    group.assign(l.commits.begin(), l.commits.end());
    lock.unlock();
    try {
      result = commitGroup(group, logFileName);
    } catch (...) {
      failure = std::current_exception();
    }
    took = SteadyClock::now() - start;
  }

  lock.lock();
  l.lastGroup.clear();
  for (Commit* member : group) {
    l.commits.pop_front();
    l.lastGroup.push_back(member->transaction);
    if (member == &self) continue;
    member->result = result;
    member->done = true;
    member->turn.notify_one();
  }
  l.lastGroupTime = took;
  l.lastAnswered = SteadyClock::now();
  if (!l.commits.empty()) l.commits.front()->turn.notify_one();
  lock.unlock();
  if (failure) std::rethrow_exception(failure);
  return result;
}

size_t commitsInLine() {
  std::lock_guard<std::mutex> lock(line().mutex);
  return line().commits.size();
}

}  // namespace holmd
