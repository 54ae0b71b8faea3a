// Prints the events pushed on an event channel bound in the naming service,
// one line each, as they arrive:
//
//   qel_events [ORB options] [--count N] [--timeout SECONDS] CHANNEL
//
// A ClientCore::Event prints as "TYPE VALUE"; any other value as "(other: ID)"
// with the repository id of its type, or "(other)" for a basic type. So that
// each event stays on one line, a backslash prints as "\\", a line feed as
// "\n", a tab as "\t", a carriage return as "\r", other control bytes as
// "\xHH", and a space inside the type as "\x20". Once connected the tool
// says so on stderr ("qel_events: listening on CHANNEL"). It ends after N
// events, after SECONDS, or on SIGTERM or SIGINT, and disconnects from the
// channel.
// Exit status: 0 done (also when the time ran out), 1 the channel is not
// reachable (or not bound), 2 bad command line or the ORB can't start (a bad
// or busy -ORBendPoint, say).
//
// Give it a loopback endpoint when the event service runs on loopback:
//   qel_events -ORBInitRef NameService=corbaloc::127.0.0.1:2809/NameService
//              -ORBendPoint giop:tcp:127.0.0.1: SystemEventChannel
#include <signal.h>
#include <time.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <COS/CosEventChannelAdmin.hh>
#include <COS/CosEventComm.hh>

#include "ClientCore/Event.hh"
#include "qel_util/corba_helper.h"
#include "tools/common/tool_main.h"

namespace {

using qel_tools::kDone;
using qel_tools::kFailed;

const char kUsageText[] =
    "usage: qel_events [ORB options] [--count N] [--timeout SECONDS] CHANNEL\n"
    "  --count N          end after N events (default 0: no limit)\n"
    "  --timeout SECONDS  end after SECONDS, whether events came or not, with\n"
    "                     status 0 (default 0: no limit)\n";

struct Options {
  long count = 0;      // 0: no limit
  long timeoutS = 0;   // 0: no limit
  std::string channel;
};

// `text` for one line of output, escaped as the header says; `inType`
// escapes spaces too.
std::string escaped(const char* text, bool inType) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char* p = text; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f || (inType && c == ' ')) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

class Printer : public POA_CosEventComm::PushConsumer {
 public:
  void push(const CORBA::Any& data) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const ClientCore::Event* event = nullptr;
    if (data >>= event) {
      std::printf("%s %s\n", escaped(event->type.in(), true).c_str(),
                  escaped(event->value.in(), false).c_str());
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
        std::printf("(other: %s)\n", escaped(id.c_str(), false).c_str());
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

bool parse(const std::vector<std::string>& words, Options* options) {
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if ((word == "--count" || word == "--timeout") && i + 1 < words.size()) {
      long* value = word == "--count" ? &options->count : &options->timeoutS;
      if (!qel_tools::parseNumber(words[++i], 0, LONG_MAX, value)) return false;
    } else if (word.compare(0, 1, "-") != 0 && options->channel.empty()) {
      options->channel = word;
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

// Activates a new Printer in the root POA. Nil, with the reason on stderr,
// when this process can't take calls.
CosEventComm::PushConsumer_ptr servePrinter(Printer** printer) {
  try {
    PortableServer::POA_var poa = resolve_initial<PortableServer::POA>("RootPOA");
    PortableServer::POAManager_var manager = poa->the_POAManager();
    manager->activate();
    PortableServer::Servant_var<Printer> servant = new Printer;
    PortableServer::ObjectId_var id = poa->activate_object(servant);
    CORBA::Object_var self = poa->id_to_reference(id.in());
    *printer = servant.in();
    return CosEventComm::PushConsumer::_narrow(self);
  } catch (const CORBA::Exception& e) {
    qel_tools::report(std::string("can't take events: ") + e._name());
    return CosEventComm::PushConsumer::_nil();
  }
}

int listen(const sigset_t& stopSignals, const Options& options) {
  std::string orbError;
  if (!open_orb_endpoints(&orbError)) {
    qel_tools::report(orbError);
    return qel_tools::kUsage;
  }
  CosEventChannelAdmin::EventChannel_var channel =
      qel_tools::findObject<CosEventChannelAdmin::EventChannel>(options.channel,
                                                                "an event channel");
  if (CORBA::is_nil(channel)) return kFailed;
  Printer* printer = nullptr;
  CosEventComm::PushConsumer_var consumer = servePrinter(&printer);
  if (CORBA::is_nil(consumer)) return kFailed;

  CosEventChannelAdmin::ProxyPushSupplier_var supplier;
  try {
    CosEventChannelAdmin::ConsumerAdmin_var admin = channel->for_consumers();
    supplier = admin->obtain_push_supplier();
    supplier->connect_push_consumer(consumer);
  } catch (const CORBA::Exception& e) {
    qel_tools::reportCallFailure(options.channel, e);
    return kFailed;
  }
  qel_tools::report("listening on " + options.channel);

  waitForEnd(stopSignals, options, *printer);

  try {
    supplier->disconnect_push_supplier();
  } catch (const CORBA::Exception&) {
    // The channel may be gone already; there is nothing left to undo.
  }
  return kDone;
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked before the ORB starts its threads, so only sigtimedwait sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  Options options;
  return qel_tools::runTool(
      "qel_events", kUsageText, argc, argv,
      [&](const std::vector<std::string>& words) { return parse(words, &options); },
      [&] { return listen(stopSignals, options); });
}
