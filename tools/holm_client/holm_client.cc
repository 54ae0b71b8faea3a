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
//   check                    asks the daemon to fold its log into its data file
// Queued changes that no commit follows are discarded when the tool ends.
// Exit status: 0 done, 1 bad usage or a failed call, 2 some key was not set.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "ClientCore/DataStore.hh"
#include "qel_util/corba_helper.h"

namespace {

const int kUsage = 1;

void usage() {
  std::fprintf(stderr,
               "usage: holm_client [ORB options] OPERATION...\n"
               "  get KEY | set KEY VALUE [@SECONDS|+SECONDS] | remove KEY |\n"
               "  commit | abort | check\n");
}

bool isExpiration(const char* text) { return text[0] == '@' || text[0] == '+'; }

// Parses "@SECONDS" or "+SECONDS" into an absolute 32-bit expiration.
bool parseExpiration(const char* text, CORBA::Long& expir) {
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(text + 1, &end, 10);
  if (errno != 0 || end == text + 1 || *end != '\0') return false;
  if (text[0] == '+') value += static_cast<long long>(std::time(nullptr));
  if (value < std::numeric_limits<CORBA::Long>::min() ||
      value > std::numeric_limits<CORBA::Long>::max()) {
    return false;
  }
  expir = static_cast<CORBA::Long>(value);
  return true;
}

class Client {
 public:
  Client(ClientCore::DataStore_ptr store, ClientCore::DataStoreSession_ptr session)
      : store_(store), session_(session) {}

  // Runs the operations in argv[first..]. Returns the exit status.
  int run(int argc, char** argv, int first) {
    int status = 0;
    for (int i = first; i < argc;) {
      std::string op = argv[i++];
      auto need = [&](int count) { return i + count <= argc; };
      if (op == "get" && need(1)) {
        if (!get(argv[i++])) status = 2;
      } else if (op == "set" && need(2)) {
        const char* key = argv[i++];
        const char* value = argv[i++];
        CORBA::Long expir = 0;
        if (i < argc && isExpiration(argv[i])) {
          if (!parseExpiration(argv[i], expir)) {
            std::fprintf(stderr, "holm_client: bad expiration %s\n", argv[i]);
            return kUsage;
          }
          ++i;
        }
        set(key, value, expir);
      } else if (op == "remove" && need(1)) {
        ClientCore::StringList keys;
        keys.length(1);
        keys[0] = CORBA::string_dup(argv[i++]);
        session_->remove(keys);
      } else if (op == "commit") {
        session_->commit();
      } else if (op == "abort") {
        session_->abort();
      } else if (op == "check") {
        store_->checkDataFile();
      } else {
        usage();
        return kUsage;
      }
    }
    return status;
  }

 private:
  bool get(const char* key) {
    ClientCore::StringList keys;
    keys.length(1);
    keys[0] = CORBA::string_dup(key);
    ClientCore::DataStoreSession::ValueList_var values;
    session_->get(keys, values.out());
    if (values->length() != 1 || !values[0].valid) {
      std::fprintf(stderr, "holm_client: %s: not set\n", key);
      return false;
    }
    std::printf("%s\n", static_cast<const char*>(values[0].data));
    return true;
  }

  void set(const char* key, const char* value, CORBA::Long expir) {
    ClientCore::DataStoreSession::EntryList entries;
    entries.length(1);
    entries[0].key = CORBA::string_dup(key);
    entries[0].data = CORBA::string_dup(value);
    entries[0].expir = expir;
    session_->set(entries);
  }

  ClientCore::DataStore_ptr store_;
  ClientCore::DataStoreSession_ptr session_;
};

}  // namespace

int main(int argc, char** argv) {
  int status = kUsage;
  try {
    CORBA::ORB_var orb = CORBA::ORB_init(argc, argv, kOrbId, orbOptions());
    corba_helper_init(orb);
    if (argc < 2) {
      usage();
      orb_shutdown(true);
      return kUsage;
    }
    ClientCore::DataStore_var store = lookup_object<ClientCore::DataStore>("DataStore");
    if (CORBA::is_nil(store)) {
      std::fprintf(stderr, "holm_client: \"DataStore\" is not bound in the naming service\n");
      orb_shutdown(true);
      return kUsage;
    }
    ClientCore::DataStoreSession_var session = store->startSession();
    Client client(store, session);
    status = client.run(argc, argv, 1);
    store->endSession(session);
    orb_shutdown(true);
  } catch (const ClientCore::DataStoreSession::TransactionSizeExceeded&) {
    std::fprintf(stderr, "holm_client: the transaction is too large\n");
    return kUsage;
  } catch (const CORBA::SystemException& e) {
    std::fprintf(stderr, "holm_client: CORBA system exception %s (minor %lu)\n", e._name(),
                 static_cast<unsigned long>(e.minor()));
    return kUsage;
  } catch (const CORBA::Exception& e) {
    std::fprintf(stderr, "holm_client: CORBA exception %s\n", e._name());
    return kUsage;
  }
  return status;
}
