// The sender tool against a real listener on loopback: what it sends
// arrives at the execution side byte for byte, through reordering,
// duplicates and, in an FEC-encoded file segment, a loss.
#include <bzlib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <random>

#include "src/bin/ferrind/Config.h"
#include "src/bin/ferrind/ExecutionThread.h"
#include "src/bin/ferrind/InputThread.h"
#include "src/bin/ferrind/testing/ExecutionRecorder.h"
#include "test/support/child_process.h"
#include "test/support/datagram_builder.h"
#include "test/support/files.h"
#include "test/support/wait_for.h"

namespace {

using ferrind_test::ExecutionRecorder;
using ::testing::ElementsAre;

class QelSendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ferrind::resetConfig();
    ferrind::setRecvSize(4194304);
    ferrind::setUDPDatagramTimeout(5);
    ferrind::PortListener listener;
    listener.description = "send";
    listener.interfaceAddress = "127.0.0.1";
    ASSERT_TRUE(ferrind::addPortListener(listener));
    ferrind::ExecutionThread::init();
    ExecutionRecorder::get().clear();
    ferrind::InputThread::init();
    port_ = qel_test::boundPort(ferrind::InputThread::instance()->processors()[0]->getSocket());
    ferrind::InputThread::instance()->start();
    dir_ = qel_test::makeTempDir("qel_send_test");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    ferrind::InputThread::uninit();
    ferrind::ExecutionThread::uninit();
    ferrind::resetConfig();
    for (const std::string& file : files_) unlink(file.c_str());
    rmdir(dir_.c_str());
  }

  std::string writeFile(const std::string& name, const std::string& contents) {
    const std::string path = dir_ + "/" + name;
    qel_test::writeFile(path, contents);
    files_.push_back(path);
    return path;
  }
  // Runs the tool with `args` and the listener's port; waits for `lastLine`.
  void send(const std::string& args, const std::string& lastLine) {
    const std::string command =
        std::string(QEL_SEND_PATH) + " " + args + " " + std::to_string(port_) + " > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    ASSERT_TRUE(ExecutionRecorder::get().waitForLine(lastLine, qel_test::kPatientMs));
  }
  // Runs the tool with `args` (shell words) and `port` (the listener's when
  // empty); its exit status (-1 when it did not end by itself in time) and
  // what it printed on stdout and stderr.
  std::pair<int, std::string> run(const std::string& args, const std::string& port = "") {
    const std::string out = dir_ + "/run.out";
    unlink(out.c_str());
    const std::string command = "exec " + std::string(QEL_SEND_PATH) + " " + args + " " +
                                (port.empty() ? std::to_string(port_) : port);
    qel_test::ChildProcess child;
    int status = 0;
    const bool ended =
        child.start({"/bin/sh", "-c", command}, out) && child.wait(qel_test::kPatientMs, &status);
    const std::string printed = qel_test::readFile(out);
    unlink(out.c_str());
    return {ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1, printed};
  }
  static std::string randomBytes(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string out(size, '\0');
    for (char& c : out) c = char(random());
    return out;
  }
  // The data of recorded line `index`, after its first `fields` fields.
  static std::string dataOf(size_t index, int fields) {
    const std::string line = ExecutionRecorder::get().lines().at(index);
    size_t pos = 0;
    for (int i = 0; i < fields; ++i) pos = line.find(' ', pos) + 1;
    return line.substr(pos);
  }

  int port_ = 0;
  std::string dir_;
  std::vector<std::string> files_;
};

TEST_F(QelSendTest, CommandSegmentsArriveWholeThroughReorderingAndDuplicates) {
  const std::string first = randomBytes(60000, 1);
  const std::string second = randomBytes(3000, 2);
  send("--id 3000000000 --reorder 12 --duplicate 3 --cmd-file " + writeFile("a", first) +
           " --cmd-file " + writeFile("b", second),
       "end 3000000000");
  EXPECT_THAT(ExecutionRecorder::get().lines(),
              ElementsAre("start 3000000000", "cmd 3000000000 0 0 " + first,
                          "cmd 3000000000 0 0 " + second, "end 3000000000"));
}

// A late copy of a datagram of an ended message waits for the next message
// with its id: without --id every message has an id of its own. An --id
// outside 32 bits is refused, not cut to 32 bits.
TEST_F(QelSendTest, EveryMessageGetsANewIdUnlessOneIsGiven) {
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    const std::pair<int, std::string> sent = run("--cmd 'x = 1'");
    ASSERT_EQ(sent.first, 0) << sent.second;
    const std::string prefix = "sent 1 datagrams of message ";
    ASSERT_EQ(sent.second.rfind(prefix, 0), 0u) << sent.second;
    ids.push_back(sent.second.substr(prefix.size(), sent.second.size() - prefix.size() - 1));
    ASSERT_TRUE(ExecutionRecorder::get().waitForLine("end " + ids.back(), qel_test::kPatientMs)) << ids.back();
  }
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_THAT(ExecutionRecorder::get().lines(),
              ElementsAre("start " + ids[0], "cmd " + ids[0] + " 0 0 x = 1", "end " + ids[0],
                          "start " + ids[1], "cmd " + ids[1] + " 0 0 x = 1", "end " + ids[1]));

  for (const char* id : {"4294967296", "-1", "18446744073709551617", "0x100000000", "+5", "1e3"}) {
    const std::pair<int, std::string> refused = run(std::string("--id '") + id + "' --cmd 'x = 1'");
    EXPECT_EQ(refused.first, 2) << id;
    EXPECT_EQ(refused.second, std::string("qel_send: --id must be within 0 to 4294967295: ") + id + "\n");
  }
  send("--id 4294967295 --cmd 'x = 1'", "end 4294967295");
  send("--id 0 --cmd 'x = 1'", "end 0");
}

// Every number is read in decimal and refused outside its field's range,
// so that none is taken in another base or wraps to another value.
TEST_F(QelSendTest, NumbersAreDecimalAndWithinTheirFieldsRange) {
  struct Case {
    std::string words;  // shell words before --cmd
    std::string error;  // the line after "qel_send: "
  };
  const std::string u32 = " must be within 0 to 4294967295: ";
  const Case cases[] = {
      {"--id 0x10", "--id" + u32 + "0x10"},
      {"--id ' 5'", "--id" + u32 + " 5"},
      {"--timeout -5", "--timeout" + u32 + "-5"},
      {"--timeout 5000000000", "--timeout" + u32 + "5000000000"},
      {"--ttl 300", "--ttl must be within 0 to 255: 300"},
      {"--ttl 0x1", "--ttl must be within 0 to 255: 0x1"},
      {"--size 33", "--size must be within 34 to 1423: 33"},
      {"--size 4294967330", "--size must be within 34 to 1423: 4294967330"},
      {"--pace-us -1", "--pace-us must be within 0 to 60000000: -1"},
      {"--pace-us 60000001", "--pace-us must be within 0 to 60000000: 60000001"},
      {"--reorder -1", "--reorder" + u32 + "-1"},
      {"--duplicate 4294967296", "--duplicate" + u32 + "4294967296"},
      {"--seed -1", "--seed" + u32 + "-1"},
      {"--seed 4294967296", "--seed" + u32 + "4294967296"},
      {"--seed ''", "--seed" + u32},
      {"--drop 256:0", "--drop SEG must be within 0 to 255: 256"},
      {"--drop 1:2,-1:0", "--drop SEG must be within 0 to 255: -1"},
      {"--drop 0:4294967296", "--drop SEQ" + u32 + "4294967296"},
      {"--drop 0:0x1", "--drop SEQ" + u32 + "0x1"},
  };
  for (const Case& c : cases) {
    const std::pair<int, std::string> refused = run(c.words + " --cmd 'x = 1'");
    EXPECT_EQ(refused.first, 2) << c.words;
    EXPECT_EQ(refused.second, "qel_send: " + c.error + "\n");
  }
  for (const char* port : {"0", "65536", "0x10"}) {
    const std::pair<int, std::string> refused = run("--cmd 'x = 1'", port);
    EXPECT_EQ(refused.first, 2) << port;
    EXPECT_EQ(refused.second,
              std::string("qel_send: port must be within 1 to 65535: ") + port + "\n");
  }
  send("--id 010 --ttl 255 --timeout 4294967295 --seed 4294967295 --cmd 'x = 1'", "end 10");
}

// An address of the documentation ranges that no interface of this machine
// has (binding to it fails), or "" when it has them all.
std::string addressNotOnThisMachine() {
  for (const char* candidate : {"198.51.100.1", "203.0.113.1", "192.0.2.1"}) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, candidate, &address.sin_addr);
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const int error = errno;
    close(fd);
    if (!bound && error == EADDRNOTAVAIL) return candidate;
  }
  return "";
}

// The system refusing the socket's set-up or a send is a failure (1), not a
// bad command line (2). Both are refused before anything leaves: no
// interface has the --multicast-if address, and the loopback's broadcast
// address takes nothing from a socket without SO_BROADCAST.
TEST_F(QelSendTest, ASocketOrSendTheSystemRefusesEndsWithStatusOne) {
  const std::string absent = addressNotOnThisMachine();
  ASSERT_FALSE(absent.empty());
  struct Case {
    std::string words;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"--multicast-if " + absent, 1, "multicast interface: Cannot assign requested address"},
      {"--to 127.255.255.255", 1, "sendto: Permission denied"},
      {"--multicast-if garbage", 2, "bad address garbage"},
      {"--to localhost", 2, "bad address localhost"},
  };
  for (const Case& c : cases) {
    const std::pair<int, std::string> refused = run(c.words + " --cmd 'x = 1'");
    EXPECT_EQ(refused.first, c.status) << c.words;
    EXPECT_EQ(refused.second, "qel_send: " + c.error + "\n");
  }
}

// Only a regular file is read: a folder would give an empty segment, and a
// device or a FIFO could be read without end (or wait for a writer). A file
// that can't be opened is refused with the system's reason.
TEST_F(QelSendTest, OnlyARegularFileIsRead) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  files_.push_back(fifo);
  struct Case {
    std::string path;
    std::string why;
  };
  const std::string file = writeFile("plain", "x = 1");
  const Case cases[] = {
      {dir_ + "/missing", ": No such file or directory"},
      {file + "/below", ": Not a directory"},
      {dir_, ": not a regular file"},
      {fifo, ": not a regular file"},
      {"/dev/null", ": not a regular file"},
  };
  for (const char* option : {"--file", "--cmd-file"}) {
    for (const Case& c : cases) {
      const std::pair<int, std::string> refused = run(std::string(option) + " '" + c.path + "'");
      SCOPED_TRACE(std::string(option) + " " + c.path);
      EXPECT_EQ(refused.first, 2);
      EXPECT_EQ(refused.second, "qel_send: can't read " + c.path + c.why + "\n");
    }
  }
}

// -h and --help print the usage on stdout and end with status 0.
TEST_F(QelSendTest, HelpGoesToStdout) {
  for (const char* help : {"-h", "--help"}) {
    const std::pair<int, std::string> answered = run(std::string(help) + " 2>/dev/null");
    EXPECT_EQ(answered.first, 0) << help;
    EXPECT_THAT(answered.second, ::testing::StartsWith("usage: qel_send [options] PORT\n")) << help;
  }
}

TEST_F(QelSendTest, CompressedSegmentsDecompressToTheText) {
  const std::string text = "x = 1\n" + std::string(20000, '#') + "\n";
  const std::string path = writeFile("text", text);
  send("--id 5 --zlib --size 600 --cmd-file " + path, "end 5");
  std::string zipped = dataOf(1, 4);
  EXPECT_EQ(ExecutionRecorder::get().lines()[1].substr(0, 10), "cmd 5 0 1 ");
  std::string out(text.size(), '\0');
  uLongf length = uLongf(out.size());
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(&out[0]), &length,
                       reinterpret_cast<const Bytef*>(zipped.data()), uLong(zipped.size())),
            Z_OK);
  EXPECT_EQ(out, text);

  ExecutionRecorder::get().clear();
  send("--id 6 --bzip2 --cmd-file " + path, "end 6");
  EXPECT_EQ(ExecutionRecorder::get().lines()[1].substr(0, 10), "cmd 6 0 2 ");
  std::string bzipped = dataOf(1, 4);
  unsigned int bzLength = unsigned(out.size());
  ASSERT_EQ(BZ2_bzBuffToBuffDecompress(&out[0], &bzLength, &bzipped[0], unsigned(bzipped.size()), 0, 0), BZ_OK);
  EXPECT_EQ(out, text);

  ExecutionRecorder::get().clear();
  send("--id 7 --code-object --cmd 'y = 2'", "end 7");
  EXPECT_EQ(ExecutionRecorder::get().lines()[1].substr(0, 10), "cmd 7 1 0 ");
}

TEST_F(QelSendTest, FileWithALossInItsFecSegmentArrivesWithoutThatChunk) {
  const std::string contents = randomBytes(20000, 3);
  const std::string path = writeFile("file", contents);
  send("--id 9 --size 1000 --file " + path + " --name /x/y --fec --pre 'a = 1' --drop 2:3 --duplicate 4", "end 9");
  std::vector<std::string> lines = ExecutionRecorder::get().lines();
  ASSERT_GE(lines.size(), 8u);
  EXPECT_EQ(lines[0], "start 9");
  EXPECT_EQ(lines[1], "cmd 9 0 0 a = 1");
  EXPECT_EQ(lines[3], "file-start 9 /x/y 20000");
  std::string received;
  for (size_t i = 4; i < lines.size() && lines[i].rfind("file-data ", 0) == 0; ++i) received += dataOf(i, 2);
  // The first file datagram holds 1000 - 18 - 7 - 8 - 4 bytes, later ones 982.
  const size_t first = 1000 - 18 - 7 - 8 - 4;
  std::string expected = contents;
  expected.erase(first + 2 * 982, 982);
  EXPECT_EQ(received, expected);
  EXPECT_EQ(lines.back(), "end 9");
}

}  // namespace
