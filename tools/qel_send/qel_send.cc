// qel_send: sends one message to a ferrind listener.
//
// A command message (one segment per --cmd/--cmd-file, Python source text,
// optionally zlib- or bzip2-compressed, or compiled to a marshalled code
// object) or a file message (command, command, the file with its transfer
// header, command). Faults can be injected on the way: datagrams reordered
// within windows, duplicated, or dropped.
//
//   qel_send --cmd 'x = 1' 5000
//   qel_send --to 239.1.2.3 --file ./a.tif --name /data/a.tif --fec 5000
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <arpa/inet.h>
#include <getopt.h>
#include <marshal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qel_util/cleanup_guard.h"
#include "qel_util/file.h"
#include "src/bin/ferrind/protocol/Compress.h"
#include "src/bin/ferrind/protocol/DatagramEncoder.h"

namespace {

const char kUsage[] =
    "usage: qel_send [options] PORT\n"
    "  -h, --help             this text\n"
    "  --to ADDRESS           destination address (default 127.0.0.1; may be a multicast group)\n"
    "  --multicast-if ADDR    interface for multicast sends\n"
    "  --ttl N                multicast time-to-live, 0 to 255 (default 1)\n"
    "  --id N                 message id, 0 to 4294967295 (default: a new random id, so that\n"
    "                         a late copy of an earlier message never joins this one)\n"
    "  --timeout SECONDS      message time-out, 0 to 4294967295 (default 70)\n"
    "  --size BYTES           datagram size, 34 to 1423 (default 1400)\n"
    "  --pace-us N            pause between datagrams, microseconds, 0 to 60000000 (default 0)\n"
    "Numbers are decimal digits only. PORT is 1 to 65535.\n"
    "command message:\n"
    "  --cmd TEXT             a command segment (repeatable)\n"
    "  --cmd-file PATH        a command segment read from a regular file (repeatable)\n"
    "  --zlib | --bzip2       compress the command segments\n"
    "  --code-object          send the segments as marshalled Python code objects\n"
    "file message:\n"
    "  --file PATH            the regular file to send\n"
    "  --name NAME            the name the receiver stores it under (default: PATH)\n"
    "  --pre TEXT             command text of segments 0 and 1 (default empty)\n"
    "  --post TEXT            command text of segment 3 (default empty)\n"
    "  --fec                  mark the file segment FEC-encoded\n"
    "faults:\n"
    "  --reorder WINDOW       shuffle the datagrams within windows of WINDOW (0 to 4294967295)\n"
    "  --duplicate N          send every Nth datagram twice (0 to 4294967295)\n"
    "  --drop SEG:SEQ,...     leave these datagrams out (SEG 0 to 255, SEQ 0 to 4294967295)\n"
    "  --seed N               seed of the shuffle, 0 to 4294967295 (default 1)\n";

// The ranges of the numeric options: each field's own, so that no value
// wraps or is cut to another. A pause is at most a minute.
constexpr unsigned long long kMaxU32 = 0xFFFFFFFFull;
constexpr unsigned long long kMaxTtl = 255;
constexpr unsigned long long kMaxSegment = 255;
constexpr unsigned long long kMaxPaceUs = 60000000;
constexpr unsigned long long kMaxPort = 65535;
// The smallest datagram the encoder makes: the headers and one byte.
constexpr unsigned long long kMinSize =
    ferrind::kPacketHeaderSize + ferrind::kMsgHeaderSize + ferrind::kSegmentHeaderSize + 1;

struct Options {
  std::string to = "127.0.0.1";
  std::string multicastIf;  // "" for the system's choice
  struct in_addr toAddress = {};
  struct in_addr interfaceAddress = {};
  int ttl = 1;
  int port = -1;
  // Drawn anew for every run unless --id names one: the receiver takes a
  // datagram of an ended message as the start of the next one with its id.
  uint32_t msgId = std::random_device{}();
  uint32_t timeout = 70;
  int size = 1400;
  long paceUs = 0;
  std::vector<std::string> commands;
  int compression = 0;
  bool codeObject = false;
  std::string file;
  std::string name;
  std::string pre;
  std::string post;
  bool fec = false;
  size_t reorder = 0;
  size_t duplicate = 0;
  std::set<std::pair<unsigned, uint32_t>> drop;
  unsigned seed = 1;
};

// Exit statuses: a command line that can't be sent as it stands, and a
// socket set-up or send that the system refused.
constexpr int kBadCommandLine = 2;
constexpr int kFailed = 1;

[[noreturn]] void fail(const std::string& text, int status = kBadCommandLine) {
  std::cerr << "qel_send: " << text << "\n";
  std::exit(status);
}

// The contents of the regular file at `path`. Anything else is refused: a
// folder reads as nothing, and a FIFO or a device can be read without end.
// The file is opened without waiting, so that a FIFO that appears in place
// of the file can't hold the tool up.
std::string readFile(const std::string& path) {
  bool notRegular = false;
  const int fd = qel_util::openRegularForReading(path, &notRegular);
  if (fd < 0) {
    const std::string why = notRegular ? "not a regular file" : strerror(errno);
    fail("can't read " + path + ": " + why);
  }
  qel_util::CleanupGuard closer([fd] { close(fd); });
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0) return out;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("can't read " + path + ": " + strerror(errno));
    out.append(buffer, size_t(n));
  }
}

// `text` as a decimal number within `low` to `high`: digits only, no sign,
// space or base prefix. Anything else ends the tool with status 2 and a
// line that names `what`.
unsigned long long decimal(const std::string& what, const std::string& text,
                           unsigned long long low, unsigned long long high) {
  bool valid = !text.empty();
  unsigned long long value = 0;
  for (size_t i = 0; valid && i < text.size(); ++i) {
    const char c = text[i];
    const unsigned long long digit = static_cast<unsigned long long>(c - '0');
    valid = c >= '0' && c <= '9' && digit <= high && value <= (high - digit) / 10;
    if (valid) value = value * 10 + digit;
  }
  if (!valid || value < low) {
    fail(what + " must be within " + std::to_string(low) + " to " + std::to_string(high) + ": " +
         text);
  }
  return value;
}

std::string zlibCompress(const std::string& data) {
  std::string out;
  if (!ferrind::zlibCompress(data, out)) fail("zlib compression failed");
  return out;
}

std::string bzip2Compress(const std::string& data) {
  std::string out;
  if (!ferrind::bzip2Compress(data, out)) fail("bzip2 compression failed");
  return out;
}

// Python 3 marshal data of `source` compiled as a module.
std::string marshalledCode(const std::string& source) {
  if (!Py_IsInitialized()) Py_InitializeEx(0);
  PyObject* code = Py_CompileString(source.c_str(), "<qel_send>", Py_file_input);
  if (code == nullptr) {
    PyErr_Print();
    fail("can't compile the command text");
  }
  PyObject* bytes = PyMarshal_WriteObjectToString(code, Py_MARSHAL_VERSION);
  Py_DECREF(code);
  if (bytes == nullptr) fail("can't marshal the code object");
  std::string out(PyBytes_AsString(bytes), size_t(PyBytes_Size(bytes)));
  Py_DECREF(bytes);
  return out;
}

ferrind::SegmentSpec commandSegment(const Options& options, const std::string& text) {
  ferrind::SegmentSpec segment;
  segment.data = options.codeObject ? marshalledCode(text) : text;
  segment.encoding = options.codeObject ? 1 : 0;
  segment.compression = uint8_t(options.compression);
  if (options.compression == 1) segment.data = zlibCompress(segment.data);
  if (options.compression == 2) segment.data = bzip2Compress(segment.data);
  return segment;
}

ferrind::MessageSpec buildMessage(const Options& options) {
  ferrind::MessageSpec message;
  message.msgId = options.msgId;
  message.timeout = options.timeout;
  message.datagramSize = options.size;
  if (options.file.empty()) {
    message.type = ferrind::DGTYPE_CMD;
    for (const std::string& text : options.commands) message.segments.push_back(commandSegment(options, text));
    return message;
  }
  message.type = ferrind::DGTYPE_FILE;
  const std::string contents = readFile(options.file);
  message.segments = ferrind::fileMessageSegments(
      "", "", options.name.empty() ? options.file : options.name, contents, "", options.fec);
  message.segments[0] = commandSegment(options, options.pre);
  message.segments[1] = commandSegment(options, options.pre);
  message.segments[3] = commandSegment(options, options.post);
  return message;
}

// The datagrams in sending order, with the faults applied.
std::vector<std::string> schedule(const Options& options,
                                  const std::vector<ferrind::EncodedDatagram>& datagrams) {
  std::vector<const ferrind::EncodedDatagram*> kept;
  for (const auto& d : datagrams) {
    if (options.drop.count({d.seg, d.seq}) == 0) kept.push_back(&d);
  }
  if (options.reorder > 1) {
    std::mt19937 random(options.seed);
    for (size_t start = 0; start < kept.size(); start += options.reorder) {
      const size_t end = std::min(kept.size(), start + options.reorder);
      std::shuffle(kept.begin() + long(start), kept.begin() + long(end), random);
    }
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < kept.size(); ++i) {
    out.push_back(kept[i]->bytes);
    if (options.duplicate > 0 && (i + 1) % options.duplicate == 0) out.push_back(kept[i]->bytes);
  }
  return out;
}

Options parse(int argc, char** argv) {
  enum {
    kTo = 256, kMulticastIf, kTtl, kId, kTimeout, kSize, kPace, kCmd, kCmdFile, kZlib, kBzip2,
    kCode, kFile, kName, kPre, kPost, kFec, kReorder, kDuplicate, kDrop, kSeed, kHelp
  };
  static const struct option longOptions[] = {
      {"to", required_argument, nullptr, kTo},
      {"multicast-if", required_argument, nullptr, kMulticastIf},
      {"ttl", required_argument, nullptr, kTtl},
      {"id", required_argument, nullptr, kId},
      {"timeout", required_argument, nullptr, kTimeout},
      {"size", required_argument, nullptr, kSize},
      {"pace-us", required_argument, nullptr, kPace},
      {"cmd", required_argument, nullptr, kCmd},
      {"cmd-file", required_argument, nullptr, kCmdFile},
      {"zlib", no_argument, nullptr, kZlib},
      {"bzip2", no_argument, nullptr, kBzip2},
      {"code-object", no_argument, nullptr, kCode},
      {"file", required_argument, nullptr, kFile},
      {"name", required_argument, nullptr, kName},
      {"pre", required_argument, nullptr, kPre},
      {"post", required_argument, nullptr, kPost},
      {"fec", no_argument, nullptr, kFec},
      {"reorder", required_argument, nullptr, kReorder},
      {"duplicate", required_argument, nullptr, kDuplicate},
      {"drop", required_argument, nullptr, kDrop},
      {"seed", required_argument, nullptr, kSeed},
      {"help", no_argument, nullptr, kHelp},
      {nullptr, 0, nullptr, 0}};
  Options options;
  int c;
  while ((c = getopt_long(argc, argv, "h", longOptions, nullptr)) != -1) {
    switch (c) {
      case kTo: options.to = optarg; break;
      case kMulticastIf: options.multicastIf = optarg; break;
      case kTtl: options.ttl = int(decimal("--ttl", optarg, 0, kMaxTtl)); break;
      case kId: options.msgId = uint32_t(decimal("--id", optarg, 0, kMaxU32)); break;
      case kTimeout: options.timeout = uint32_t(decimal("--timeout", optarg, 0, kMaxU32)); break;
      case kSize:
        options.size = int(decimal("--size", optarg, kMinSize, ferrind::kMaxDatagramSize));
        break;
      case kPace: options.paceUs = long(decimal("--pace-us", optarg, 0, kMaxPaceUs)); break;
      case kCmd: options.commands.push_back(optarg); break;
      case kCmdFile: options.commands.push_back(readFile(optarg)); break;
      case kZlib: options.compression = 1; break;
      case kBzip2: options.compression = 2; break;
      case kCode: options.codeObject = true; break;
      case kFile: options.file = optarg; break;
      case kName: options.name = optarg; break;
      case kPre: options.pre = optarg; break;
      case kPost: options.post = optarg; break;
      case kFec: options.fec = true; break;
      case kReorder: options.reorder = size_t(decimal("--reorder", optarg, 0, kMaxU32)); break;
      case kDuplicate:
        options.duplicate = size_t(decimal("--duplicate", optarg, 0, kMaxU32));
        break;
      case kDrop: {
        std::stringstream list(optarg);
        std::string item;
        while (std::getline(list, item, ',')) {
          const size_t colon = item.find(':');
          if (colon == std::string::npos) fail("--drop takes SEG:SEQ pairs");
          const std::string segText = item.substr(0, colon);
          const unsigned seg = unsigned(decimal("--drop SEG", segText, 0, kMaxSegment));
          const uint32_t seq = uint32_t(decimal("--drop SEQ", item.substr(colon + 1), 0, kMaxU32));
          options.drop.insert({seg, seq});
        }
        break;
      }
      case kSeed: options.seed = unsigned(decimal("--seed", optarg, 0, kMaxU32)); break;
      case 'h':
      case kHelp: std::cout << kUsage; std::exit(0);
      default: std::cerr << kUsage; std::exit(2);
    }
  }
  if (optind + 1 != argc) {
    std::cerr << kUsage;
    std::exit(2);
  }
  options.port = int(decimal("port", argv[optind], 1, kMaxPort));
  if (options.file.empty() && options.commands.empty()) fail("nothing to send: give --cmd, --cmd-file or --file");
  if (!options.file.empty() && !options.commands.empty()) fail("--file and --cmd exclude each other");
  if (inet_pton(AF_INET, options.to.c_str(), &options.toAddress) != 1) {
    fail("bad address " + options.to);
  }
  if (!options.multicastIf.empty() &&
      inet_aton(options.multicastIf.c_str(), &options.interfaceAddress) == 0) {
    fail("bad address " + options.multicastIf);
  }
  return options;
}

// The sending socket. The system may refuse it (no interface has the
// --multicast-if address, say): that ends the tool as a failure, not as a
// bad command line, before anything is sent.
int openSocket(const Options& options) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail(std::string("socket: ") + strerror(errno), kFailed);
  const unsigned char ttl = (unsigned char)options.ttl;
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl));
  if (!options.multicastIf.empty() &&
      setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &options.interfaceAddress,
                 sizeof(options.interfaceAddress)) != 0) {
    fail(std::string("multicast interface: ") + strerror(errno), kFailed);
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  std::vector<ferrind::EncodedDatagram> datagrams;
  try {
    datagrams = ferrind::encodeMessage(buildMessage(options));
  } catch (const std::exception& e) {
    fail(e.what());
  }
  const std::vector<std::string> sending = schedule(options, datagrams);

  const int fd = openSocket(options);
  struct sockaddr_in to;
  std::memset(&to, 0, sizeof(to));
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(options.port));
  to.sin_addr = options.toAddress;
  for (const std::string& datagram : sending) {
    if (sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<struct sockaddr*>(&to),
               sizeof(to)) != ssize_t(datagram.size())) {
      fail(std::string("sendto: ") + strerror(errno), kFailed);
    }
    if (options.paceUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(options.paceUs));
  }
  close(fd);
  if (Py_IsInitialized()) Py_FinalizeEx();
  std::cout << "sent " << sending.size() << " datagrams of message " << options.msgId << "\n";
  return 0;
}
