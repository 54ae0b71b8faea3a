// Crash safety with real processes: four clients commit at once while holmd
// is killed with SIGKILL at a random moment; after each restart every commit
// that was acknowledged is there, none that was not is half there, and the
// data file is whole. Repeated for several rounds, each starting from what
// the previous crash left.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "ClientCore/DataStore.hh"
#include "holmd_daemon_fixture.h"
#include "qel_util/corba_helper.h"

namespace {

using holmd_test::HolmdDaemonTest;

const int kRounds = 12;
const int kClients = 4;

ClientCore::DataStore_ptr lookupStore() {
  return lookup_object<ClientCore::DataStore>("DataStore");
}

// What one client got through in one round.
struct Progress {
  int acknowledged = 0;  // the last n whose commit returned
  int attempted = 0;     // the last n that may have reached the store
};

// Commits "c<client>-<n>" = n and "c<client>" = n in one transaction, for
// n = first, first+1, ... until a call fails.
Progress commitUntilFailure(int clientId, int first) {
  Progress progress;
  progress.acknowledged = progress.attempted = first - 1;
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
  return progress;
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
    std::vector<Progress> results(kClients);
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back(
          [&, c] { results[c] = commitUntilFailure(c, progress[c].acknowledged + 1); });
    }
    // Requested saves now and then, so a kill may also land inside a save.
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(20 + random() % 200);
    while (std::chrono::steady_clock::now() < deadline) {
      holmd->signal(SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 20));
    }
    holmd->signal(SIGKILL);
    holmd_test::exitStatus(*holmd);
    for (std::thread& t : clients) t.join();
    progress = results;

    // Whatever the moment of the crash, the data file is whole.
    EXPECT_TRUE(wholeDataFile(readFile("ds.dat"))) << "data file torn";
  }
}

}  // namespace
