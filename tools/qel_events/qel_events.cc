// Prints the events pushed on an event channel bound in the naming service,
// one line each, as they arrive:
//
//   qel_events [ORB options] [--count N] [--timeout SECONDS] CHANNEL
//
// A ClientCore::Event prints as "TYPE VALUE"; any other value as "(other: ID)"
// with the repository id of its type, or "(other)" for a basic type. Once connected the tool says so on
// stderr ("qel_events: listening on CHANNEL"). It ends after N events, after
// SECONDS, or on SIGTERM or SIGINT, and disconnects from the channel.
// Exit status: 0 done (also when the time ran out), 2 usage or the channel is
// unreachable.
//
// Give it a loopback endpoint when the event service runs on loopback:
//   qel_events -ORBInitRef NameService=corbaloc::127.0.0.1:2809/NameService
//              -ORBendPoint giop:tcp:127.0.0.1: SystemEventChannel
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <COS/CosEventChannelAdmin.hh>
#include <COS/CosEventComm.hh>

#include "ClientCore/Event.hh"
#include "qel_util/corba_helper.h"

namespace {

const char kUsage[] = "usage: qel_events [ORB options] [--count N] [--timeout SECONDS] CHANNEL\n";

struct Options {
  long count = 0;      // 0: no limit
  long timeoutS = 0;   // 0: no limit
  std::string channel;
};

class Printer : public POA_CosEventComm::PushConsumer {
 public:
  void push(const CORBA::Any& data) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const ClientCore::Event* event = nullptr;
    if (data >>= event) {
      std::printf("%s %s\n", event->type.in(), event->value.in());
    } else {
      CORBA::TypeCode_var type = data.type();
      std::string id;
      try {
        id = type->id();
      } catch (const CORBA::Exception&) {
        // Basic types have no repository id.
      }
      if (id.empty()) {
        std::printf("(other)\n");
      } else {
        std::printf("(other: %s)\n", id.c_str());
      }
    }
    std::fflush(stdout);
    ++received_;
  }
  void disconnect_push_consumer() override {}
  long received() const { return received_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<long> received_{0};
};

bool parseNumber(const char* text, long* out) {
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 0) return false;
  *out = value;
  return true;
}

bool parse(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if ((arg == "--count" || arg == "--timeout") && i + 1 < argc) {
      if (!parseNumber(argv[++i], arg == "--count" ? &options->count : &options->timeoutS)) {
        return false;
      }
    } else if (arg.compare(0, 2, "--") != 0 && options->channel.empty()) {
      options->channel = arg;
    } else {
      return false;
    }
  }
  return !options->channel.empty();
}

// Waits for SIGTERM/SIGINT (blocked in every thread), the event count or the
// time-out, whichever comes first.
void waitForEnd(const sigset_t& stopSignals, const Options& options, const Printer& printer) {
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  const timespec poll = {0, 50 * 1000 * 1000};
  for (;;) {
    if (sigtimedwait(&stopSignals, nullptr, &poll) > 0) return;
    if (options.count > 0 && printer.received() >= options.count) return;
    if (options.timeoutS > 0) {
      timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      if (now.tv_sec - start.tv_sec >= options.timeoutS) return;
    }
  }
}

int listen(const sigset_t& stopSignals, const Options& options) {
  CosEventChannelAdmin::EventChannel_var channel =
      lookup_object<CosEventChannelAdmin::EventChannel>(options.channel);
  if (CORBA::is_nil(channel)) {
    std::fprintf(stderr, "qel_events: no event channel named '%s'\n", options.channel.c_str());
    return 2;
  }
  PortableServer::POA_var poa = resolve_initial<PortableServer::POA>("RootPOA");
  PortableServer::POAManager_var manager = poa->the_POAManager();
  manager->activate();
  Printer* printer = new Printer;
  PortableServer::ServantBase_var owner(printer);
  PortableServer::ObjectId_var id = poa->activate_object(printer);
  CORBA::Object_var self = poa->id_to_reference(id.in());
  CosEventComm::PushConsumer_var consumer = CosEventComm::PushConsumer::_narrow(self);

  CosEventChannelAdmin::ConsumerAdmin_var admin = channel->for_consumers();
  CosEventChannelAdmin::ProxyPushSupplier_var supplier = admin->obtain_push_supplier();
  supplier->connect_push_consumer(consumer);
  std::fprintf(stderr, "qel_events: listening on %s\n", options.channel.c_str());

  waitForEnd(stopSignals, options, *printer);

  try {
    supplier->disconnect_push_supplier();
  } catch (const CORBA::Exception&) {
    // The channel may be gone already; there is nothing left to undo.
  }
  poa->deactivate_object(id.in());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked before the ORB starts its threads, so only sigtimedwait sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  int status = 2;
  try {
    CORBA::ORB_var orb = CORBA::ORB_init(argc, argv, kOrbId, orbOptions());
    corba_helper_init(orb);
    Options options;
    if (parse(argc, argv, &options)) {
      status = listen(stopSignals, options);
    } else {
      std::fputs(kUsage, stderr);
    }
  } catch (const CORBA::Exception& e) {
    std::fprintf(stderr, "qel_events: CORBA %s\n", e._name());
    status = 2;
  }
  orb_shutdown(true);
  return status;
}
