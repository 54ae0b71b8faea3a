// holm_client: reads and changes the data store from the command line.
//
//   holm_client [ORB options] OPERATION...
//
// Operations run in order on one session:
//   get KEY                  prints the value on its own line
//   set KEY VALUE [EXPIR]    queues an update; EXPIR is @SECONDS (absolute,
//                            seconds since the epoch) or +SECONDS (from now);
//                            without it the key never expires
//   remove KEY               queues a removal
//   commit | abort           ends the open transaction
//   check                    asks the daemon to fold its log into its data file;
//                            a fold that fails is a failed call (status 1)
// The whole command line is read before the first call, so a bad word runs
// nothing. Queued changes that no commit follows are discarded when the tool
// ends; the session is ended also when a call fails.
// Exit status: 0 done, 1 a failed call (the data store not reachable, ...),
// 2 bad command line, 3 some key read with get was not set.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "ClientCore/DataStore.hh"
#include "tools/common/tool_main.h"

namespace {

using qel_tools::kDone;
using qel_tools::kFailed;
const int kNotSet = 3;  // get: the key is not set

const char kStoreName[] = "DataStore";

const char kUsageText[] =
    "usage: holm_client [ORB options] OPERATION...\n"
    "  get KEY | set KEY VALUE [@SECONDS|+SECONDS] | remove KEY |\n"
    "  commit | abort | check\n"
    "set without @ or + stores a key that never expires; @SECONDS expires it at\n"
    "that time (seconds since the epoch; @0: never), +SECONDS that many seconds\n"
    "from now (+0: expired at once: the key keeps no value of its own)\n";

struct Operation {
  enum Kind { kGet, kSet, kRemove, kCommit, kAbort, kCheck } kind;
  std::string key;
  std::string value;
  CORBA::Long expir = 0;
};

bool isExpiration(const std::string& text) { return text[0] == '@' || text[0] == '+'; }

// Parses "@SECONDS" or "+SECONDS" into an absolute 32-bit expiration.
bool parseExpiration(const std::string& text, CORBA::Long* expir) {
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(text.c_str() + 1, &end, 10);
  if (errno != 0 || end == text.c_str() + 1 || *end != '\0') return false;
  if (text[0] == '+') value += static_cast<long long>(std::time(nullptr));
  if (value < std::numeric_limits<CORBA::Long>::min() ||
      value > std::numeric_limits<CORBA::Long>::max()) {
    return false;
  }
  *expir = static_cast<CORBA::Long>(value);
  return true;
}

// Reads the operations of `words`. False on a bad word, with the reason on
// stderr.
bool parse(const std::vector<std::string>& words, std::vector<Operation>* operations) {
  if (words.empty()) return false;
  for (size_t i = 0; i < words.size();) {
    const std::string& word = words[i++];
    auto need = [&](size_t count) { return i + count <= words.size(); };
    Operation op;
    if (word == "get" && need(1)) {
      op.kind = Operation::kGet;
      op.key = words[i++];
    } else if (word == "set" && need(2)) {
      op.kind = Operation::kSet;
      op.key = words[i++];
      op.value = words[i++];
      if (i < words.size() && !words[i].empty() && isExpiration(words[i])) {
        if (!parseExpiration(words[i], &op.expir)) {
          qel_tools::report("bad expiration " + words[i]);
          return false;
        }
        ++i;
      }
    } else if (word == "remove" && need(1)) {
      op.kind = Operation::kRemove;
      op.key = words[i++];
    } else if (word == "commit") {
      op.kind = Operation::kCommit;
    } else if (word == "abort") {
      op.kind = Operation::kAbort;
    } else if (word == "check") {
      op.kind = Operation::kCheck;
    } else {
      return false;
    }
    operations->push_back(op);
  }
  return true;
}

ClientCore::StringList oneKey(const std::string& key) {
  ClientCore::StringList keys;
  keys.length(1);
  keys[0] = CORBA::string_dup(key.c_str());
  return keys;
}

// Prints the value of `key`; false when it is not set.
bool get(ClientCore::DataStoreSession_ptr session, const std::string& key) {
  ClientCore::DataStoreSession::ValueList_var values;
  session->get(oneKey(key), values.out());
  if (values->length() != 1 || !values[0].valid) {
    qel_tools::report(key + ": not set");
    return false;
  }
  std::printf("%s\n", static_cast<const char*>(values[0].data));
  return true;
}

void set(ClientCore::DataStoreSession_ptr session, const Operation& op) {
  ClientCore::DataStoreSession::EntryList entries;
  entries.length(1);
  entries[0].key = CORBA::string_dup(op.key.c_str());
  entries[0].data = CORBA::string_dup(op.value.c_str());
  entries[0].expir = op.expir;
  session->set(entries);
}

// Runs the operations in order on `session`. Returns the exit status; CORBA
// exceptions reach the caller.
int run(ClientCore::DataStore_ptr store, ClientCore::DataStoreSession_ptr session,
        const std::vector<Operation>& operations) {
  int status = kDone;
  for (const Operation& op : operations) {
    switch (op.kind) {
      case Operation::kGet:
        if (!get(session, op.key)) status = kNotSet;
        break;
      case Operation::kSet:
        set(session, op);
        break;
      case Operation::kRemove:
        session->remove(oneKey(op.key));
        break;
      case Operation::kCommit:
        session->commit();
        break;
      case Operation::kAbort:
        session->abort();
        break;
      case Operation::kCheck:
        store->checkDataFile();
        break;
    }
  }
  return status;
}

// Opens a session, runs the operations and ends the session, also when a
// call raised (best effort: the data store may be gone), so the daemon keeps
// no session of ours. Returns the exit status.
int runSession(ClientCore::DataStore_ptr store, const std::vector<Operation>& operations) {
  ClientCore::DataStoreSession_var session;
  try {
    session = store->startSession();
    int status = run(store, session, operations);
    store->endSession(session);
    return status;
  } catch (const CORBA::Exception& e) {
    if (!CORBA::is_nil(session)) {
      try {
        store->endSession(session);
      } catch (const CORBA::Exception&) {
        // The failure below is what the user needs to hear of.
      }
    }
    if (ClientCore::DataStoreSession::TransactionSizeExceeded::_downcast(&e) != nullptr) {
      qel_tools::report("the transaction is too large");
    } else {
      qel_tools::reportCallFailure(kStoreName, e);
    }
    return kFailed;
  }
}

// Finds the store and runs the operations in one session of it.
int connectAndRun(const std::vector<Operation>& operations) {
  ClientCore::DataStore_var store =
      qel_tools::findObject<ClientCore::DataStore>(kStoreName, "a DataStore");
  if (CORBA::is_nil(store)) return kFailed;
  return runSession(store, operations);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Operation> operations;
  return qel_tools::runTool(
      "holm_client", kUsageText, argc, argv,
      [&](const std::vector<std::string>& words) { return parse(words, &operations); },
      [&] { return connectAndRun(operations); });
}
