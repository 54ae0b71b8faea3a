// Multicast reception. Runs only inside a private network namespace (see
// CMakeLists.txt: unshare -n, loopback up with multicast and a route for
// 224.0.0.0/4), so nothing leaves this machine; elsewhere it is skipped.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include "src/bin/ferrind/Config.h"
#include "src/bin/ferrind/ExecutionThread.h"
#include "src/bin/ferrind/InputThread.h"
#include "src/bin/ferrind/testing/ExecutionRecorder.h"
#include "test/support/datagram_builder.h"
#include "test/support/wait_for.h"

namespace ferrind {
namespace {

using ::testing::ElementsAre;

std::string boundAddress(int fd) {
  struct sockaddr_in local;
  socklen_t length = sizeof(local);
  getsockname(fd, reinterpret_cast<struct sockaddr*>(&local), &length);
  return inet_ntoa(local.sin_addr);
}

TEST(MulticastTest, ListenersJoinTheirGroupAndReceiveItsMessages) {
  if (getenv("QEL_IN_NETNS") == nullptr) GTEST_SKIP() << "needs a private network namespace";
  resetConfig();
  setRecvSize(41600);
  setUDPDatagramTimeout(5);
  PortListener any;
  any.description = "mc-any";
  any.multicast = true;
  any.group = "239.10.20.30";
  PortListener onLoopback = any;
  onLoopback.description = "mc-lo";
  onLoopback.group = "239.10.20.31";
  onLoopback.interfaceAddress = "127.0.0.1";
  ASSERT_TRUE(addPortListener(any));
  ASSERT_TRUE(addPortListener(onLoopback));
  ExecutionThread::init();
  ferrind_test::ExecutionRecorder::get().clear();
  InputThread::init();
  const auto& processors = InputThread::instance()->processors();
  // A multicast listener binds the group, not its interface.
  EXPECT_EQ(boundAddress(processors[0]->getSocket()), "239.10.20.30");
  EXPECT_EQ(boundAddress(processors[1]->getSocket()), "239.10.20.31");
  const int port0 = qel_test::boundPort(processors[0]->getSocket());
  const int port1 = qel_test::boundPort(processors[1]->getSocket());
  InputThread::instance()->start();

  qel_test::UdpSender sender;
  for (const std::string& d : qel_test::commandMessage(1, {std::string(3000, 'a')}))
    ASSERT_TRUE(sender.send(port0, d, "239.10.20.30"));
  ASSERT_TRUE(ferrind_test::ExecutionRecorder::get().waitForLine("end 1", qel_test::kPatientMs));
  for (const std::string& d : qel_test::commandMessage(2, {"b"})) ASSERT_TRUE(sender.send(port1, d, "239.10.20.31"));
  ASSERT_TRUE(ferrind_test::ExecutionRecorder::get().waitForLine("end 2", qel_test::kPatientMs));
  EXPECT_THAT(ferrind_test::ExecutionRecorder::get().lines(),
              ElementsAre("start 1", "cmd 1 0 0 " + std::string(3000, 'a'), "end 1", "start 2",
                          "cmd 2 0 0 b", "end 2"));
  InputThread::uninit();
  ExecutionThread::uninit();
  resetConfig();
}

}  // namespace
}  // namespace ferrind
