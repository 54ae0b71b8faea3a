// Crash safety with real processes: clients commit in a loop while holmd is
// killed with SIGKILL at a random moment; after a restart every commit that
// was acknowledged is there and the data file is whole. Repeated a few
// rounds, each starting from what the previous crash left.
#include <signal.h>

#include <atomic>
#include <random>
#include <thread>

#include "ClientCore/DataStore.hh"
#include "holmd_daemon_fixture.h"
#include "qel_util/corba_helper.h"

namespace {

using holmd_test::HolmdDaemonTest;

const int kRounds = 4;
const int kClients = 3;

ClientCore::DataStore_ptr lookupStore() {
  return lookup_object<ClientCore::DataStore>("DataStore");
}

// Commits "c<client>-<n>" = n and "c<client>" = n in one transaction, for
// n = first, first+1, ... until a call fails. Returns the last n whose commit
// returned.
int commitUntilFailure(int clientId, int first) {
  int acknowledged = first - 1;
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
      session->set(entries);
      session->commit();
      acknowledged = n;
    }
  } catch (const CORBA::Exception&) {
  }
  return acknowledged;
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
  std::vector<int> acknowledged(kClients, 0);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto holmd = startHolmd();
    ASSERT_TRUE(holmd->running()) << log();
    std::vector<std::thread> clients;
    std::vector<int> results(kClients);
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back(
          [&, c] { results[c] = commitUntilFailure(c, acknowledged[c] + 1); });
    }
    // Requested saves now and then, so a kill may also land inside a save.
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(50 + random() % 250);
    while (std::chrono::steady_clock::now() < deadline) {
      holmd->signal(SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 20));
    }
    holmd->signal(SIGKILL);
    holmd_test::exitStatus(*holmd);
    for (std::thread& t : clients) t.join();
    acknowledged = results;

    // Whatever the moment of the crash, the data file is whole.
    EXPECT_TRUE(wholeDataFile(readFile("ds.dat"))) << "data file torn";
  }

  auto holmd = startHolmd();
  ASSERT_TRUE(holmd->running()) << log();
  ClientCore::DataStore_var store = lookupStore();
  ClientCore::DataStoreSession_var session = store->startSession();
  for (int c = 0; c < kClients; ++c) {
    SCOPED_TRACE("client " + std::to_string(c));
    ClientCore::StringList keys;
    keys.length(acknowledged[c] + 1);
    std::string prefix = "c" + std::to_string(c);
    keys[0] = CORBA::string_dup(prefix.c_str());
    for (int n = 1; n <= acknowledged[c]; ++n) {
      keys[n] = CORBA::string_dup((prefix + "-" + std::to_string(n)).c_str());
    }
    ClientCore::DataStoreSession::ValueList_var values;
    session->get(keys, values.out());
    ASSERT_EQ(values->length(), keys.length());
    int missing = 0;
    for (int n = 1; n <= acknowledged[c]; ++n) {
      if (!values[n].valid || std::to_string(n) != static_cast<const char*>(values[n].data)) {
        ++missing;
      }
    }
    EXPECT_EQ(missing, 0) << "of " << acknowledged[c] << " acknowledged commits";
    if (acknowledged[c] > 0) {
      ASSERT_TRUE(values[0].valid);
      EXPECT_GE(std::stoi(static_cast<const char*>(values[0].data)), acknowledged[c]);
    }
    EXPECT_GT(acknowledged[c], 0) << "the clients must have committed something";
    RecordProperty("acknowledged" + std::to_string(c), acknowledged[c]);
  }
  store->endSession(session);
}

}  // namespace
