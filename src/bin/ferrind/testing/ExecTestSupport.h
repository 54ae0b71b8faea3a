// Shared pieces of the execution side's unit tests.
//
// PythonEnvironment (a gtest global environment) starts the interpreter once
// per test binary, loads qel.embedded.ferrind with its three functions
// wrapped so every call is recorded in __main__.calls as ("create" | "run" |
// "destroy", receiverId, msgId), registers _ferrind and releases the GIL.
// Received code in the tests reports to __main__.seen.
#ifndef FERRIND_TESTING_EXEC_TEST_SUPPORT_H_
#define FERRIND_TESTING_EXEC_TEST_SUPPORT_H_

#include <sys/time.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "src/bin/ferrind/InputLink.h"
#include "src/bin/ferrind/SystemClock.h"

namespace ferrind_test {

// Runs `code` in __main__ (taking the GIL); false with the error in `error`.
bool pyRun(const std::string& code, std::string* error = nullptr);
// repr() of `expression` evaluated in __main__, or "<error: ...>".
std::string pyEval(const std::string& expression);
// Empties __main__.calls and __main__.seen.
void pyClearRecords();

// `text` compressed as a sender compresses command segments (a failure
// fails the calling test).
std::string zlibOf(const std::string& text);
std::string bzip2Of(const std::string& text);

// Records the requests to the input side. Thread-safe.
class RecordingInputLink : public ferrind::InputLink {
 public:
  void abortMsg(int receiverId, uint32_t msgId) override;
  void setMsgDesc(int receiverId, uint32_t msgId, const std::string& description) override;
  void cullMsgs() override;

  std::vector<std::pair<int, uint32_t>> aborts() const;
  std::vector<std::tuple<int, uint32_t, std::string>> descriptions() const;
  int culls() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<int, uint32_t>> aborts_;
  std::vector<std::tuple<int, uint32_t, std::string>> descriptions_;
  int culls_ = 0;
};

// A clock that never touches the machine: reads a settable time, records
// every set and every switch of the effective user id, and fails on demand.
// Installed for its lifetime. Thread-safe enough for one test thread.
class FakeSystemClock : public ferrind::SystemClock {
 public:
  FakeSystemClock();
  ~FakeSystemClock() override;

  int getTimeOfDay(struct timeval* now) override;
  int setTimeOfDay(const struct timeval* time) override;
  int setEffectiveUid(uid_t uid) override;
  uid_t realUid() override { return kRealUid; }

  static const uid_t kRealUid = 1234;
  struct timeval now = {1000000, 0};
  bool failGet = false;
  bool failSet = false;
  bool failRaise = false;  // seteuid(0) fails
  bool failDrop = false;   // seteuid(real) fails
  std::vector<struct timeval> sets;
  std::vector<uid_t> euids;
  // "seteuid 0", "settimeofday", "seteuid 1234" in call order.
  std::vector<std::string> order;

 private:
  ferrind::SystemClock* previous_;
};

}  // namespace ferrind_test

#endif  // FERRIND_TESTING_EXEC_TEST_SUPPORT_H_
