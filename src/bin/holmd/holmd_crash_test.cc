// Crash safety with real processes: four clients commit at once while holmd
// is killed with SIGKILL at a random moment; after each restart every commit
// that was acknowledged is there, none that was not is half there, and the
// data file is whole. Repeated for several rounds, each starting from what
// the previous crash left. The moment of the kill is counted in commits, not
// in time: each round goes on until every client has an acknowledged commit
// and a random number more have come in, however slow the machine is.
#include <signal.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "ClientCore/DataStore.hh"
#include "holmd_daemon_fixture.h"
#include "qel_util/corba_helper.h"
#include "test/support/wait_for.h"

namespace {

using holmd_test::HolmdDaemonTest;

const int kRounds = 12;
const int kClients = 4;
// The most commits a round adds beyond one per client, and the most saves
// it requests, before the kill.
const int kMaxExtraCommits = 200;
const int kMaxSaveRequests = 10;
// How long a round may take to get that far.
const int kRoundBoundMs = qel_test::kPatientMs;

ClientCore::DataStore_ptr lookupStore() {
  return lookup_object<ClientCore::DataStore>("DataStore");
}

// What one client got through in one round.
struct Progress {
  int acknowledged = 0;  // the last n whose commit returned
  int attempted = 0;     // the last n that may have reached the store
};

// The same while the round runs, for the thread that decides when to kill.
struct LiveProgress {
  std::atomic<int> acknowledged{0};
  std::atomic<int> attempted{0};
  Progress get() const { return {acknowledged.load(), attempted.load()}; }
};

// Commits "c<client>-<n>" = n and "c<client>" = n in one transaction, for
// n = first, first+1, ... until a call fails.
void commitUntilFailure(int clientId, int first, LiveProgress& progress) {
  progress.acknowledged = first - 1;
  progress.attempted = first - 1;
  try {
    ClientCore::DataStore_var store = lookupStore();
    ClientCore::DataStoreSession_var session = store->startSession();
    for (int n = first;; ++n) {
      ClientCore::DataStoreSession::EntryList entries;
      entries.length(2);
      std::string prefix = "c" + std::to_string(clientId);
      entries[0].key = CORBA::string_dup((prefix + "-" + std::to_string(n)).c_str());
      entries[1].key = CORBA::string_dup(prefix.c_str());
      for (int i = 0; i < 2; ++i) {
        entries[i].data = CORBA::string_dup(std::to_string(n).c_str());
        entries[i].expir = 0;
      }
      progress.attempted = n;
      session->set(entries);
      session->commit();
      progress.acknowledged = n;
    }
  } catch (const CORBA::Exception&) {
  }
}

// Checks one client's keys in the restarted store: "c<client>" holds the
// last transaction applied, v, with v at least the last acknowledged and at
// most the last attempted; "c<client>-<n>" is there for every n up to v and
// absent above it. Returns v.
int checkClient(ClientCore::DataStoreSession_ptr session, int clientId, const Progress& p) {
  SCOPED_TRACE("client " + std::to_string(clientId));
  const std::string prefix = "c" + std::to_string(clientId);
  ClientCore::StringList keys;
  keys.length(p.attempted + 1);
  keys[0] = CORBA::string_dup(prefix.c_str());
  for (int n = 1; n <= p.attempted; ++n) {
    keys[n] = CORBA::string_dup((prefix + "-" + std::to_string(n)).c_str());
  }
  ClientCore::DataStoreSession::ValueList_var values;
  session->get(keys, values.out());
  EXPECT_EQ(values->length(), keys.length());
  if (values->length() != keys.length()) return 0;
  const int last = values[0].valid ? std::stoi(static_cast<const char*>(values[0].data)) : 0;
  EXPECT_GE(last, p.acknowledged) << "an acknowledged commit is lost";
  EXPECT_LE(last, p.attempted);
  int missing = 0, halfThere = 0;
  for (int n = 1; n <= p.attempted; ++n) {
    const bool there =
        values[n].valid && std::to_string(n) == static_cast<const char*>(values[n].data);
    if (n <= last && !there) ++missing;
    if (n > last && values[n].valid) ++halfThere;
  }
  EXPECT_EQ(missing, 0) << "of " << last << " applied commits";
  EXPECT_EQ(halfThere, 0) << "transactions after " << last << " partly applied";
  return last;
}

// True when `data` is a sequence of complete records: key FS value FS
// number LF, where our keys and values hold neither FS nor LF.
bool wholeDataFile(const std::string& data) {
  size_t pos = 0;
  while (pos < data.size()) {
    size_t end = data.find('\n', pos);
    if (end == std::string::npos) return false;
    std::string line = data.substr(pos, end - pos);
    size_t first = line.find('\x1c');
    size_t second = first == std::string::npos ? first : line.find('\x1c', first + 1);
    if (second == std::string::npos) return false;
    std::string number = line.substr(second + 1);
    if (number.empty() || number.find_first_not_of("-0123456789") != std::string::npos) {
      return false;
    }
    pos = end + 1;
  }
  return true;
}

TEST_F(HolmdDaemonTest, AcknowledgedCommitsSurviveSigkill) {
  holmd_test::initOrbOnce();
  std::mt19937 random(std::random_device{}());
  std::vector<Progress> progress(kClients);
  for (int round = 0; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto holmd = startHolmd();
    ASSERT_TRUE(holmd->running()) << log();
    {
      ClientCore::DataStore_var store = lookupStore();
      ClientCore::DataStoreSession_var session = store->startSession();
      for (int c = 0; c < kClients; ++c) {
        progress[c].acknowledged = progress[c].attempted = checkClient(session, c, progress[c]);
      }
      store->endSession(session);
    }
    if (round == kRounds) {
      for (int c = 0; c < kClients; ++c) {
        EXPECT_GT(progress[c].acknowledged, 0) << "client " << c << " committed nothing";
        RecordProperty("acknowledged" + std::to_string(c), progress[c].acknowledged);
      }
      break;
    }

    std::vector<std::thread> clients;
    std::vector<LiveProgress> live(kClients);
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back(
          [&, c] { commitUntilFailure(c, progress[c].acknowledged + 1, live[c]); });
    }
    // The kill comes once every client has an acknowledged commit in this
    // round, `extra` more have come in and `saves` saves were requested
    // (SIGUSR1, now and then, so a kill may also land inside a save).
    const int extra = static_cast<int>(random() % (kMaxExtraCommits + 1));
    const int saves = static_cast<int>(random() % (kMaxSaveRequests + 1));
    int requested = 0;
    auto newCommits = [&](int c) { return live[c].acknowledged - progress[c].acknowledged; };
    auto farEnough = [&] {
      int total = 0;
      for (int c = 0; c < kClients; ++c) {
        if (newCommits(c) < 1) return false;
        total += newCommits(c);
      }
      return total >= kClients + extra;
    };
    // One save request each poll until all went out, so they fall among
    // the round's commits.
    const bool reached = qel_test::waitFor(
        [&] {
          if (requested < saves) {
            holmd->signal(SIGUSR1);
            ++requested;
          }
          return requested >= saves && farEnough();
        },
        kRoundBoundMs, 5);
    holmd->signal(SIGKILL);
    holmd_test::exitStatus(*holmd);
    for (std::thread& t : clients) t.join();
    for (int c = 0; c < kClients; ++c) {
      EXPECT_GE(newCommits(c), 1) << "client " << c << " committed nothing this round";
      progress[c] = live[c].get();
    }
    ASSERT_TRUE(reached) << "the round didn't get far enough within the bound";

    // Whatever the moment of the crash, the data file is whole.
    EXPECT_TRUE(wholeDataFile(readFile("ds.dat"))) << "data file torn";
  }
}

}  // namespace
