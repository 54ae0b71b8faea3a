// Loopback ports for tests that start servers and daemons.
//
//   const int port = qel_test::freeLoopbackPort();
//   ... start a server on 127.0.0.1:port ...
//   ASSERT_TRUE(qel_test::waitFor([&] { return qel_test::loopbackPortOpen(port); }));
//
// A free port is free when asked: another process may take it before the
// caller binds it, so bind soon (or retry). Thread-safe.
#ifndef QEL_TEST_SUPPORT_PORTS_H_
#define QEL_TEST_SUPPORT_PORTS_H_

namespace qel_test {

// A port that TCP and UDP can bind on 127.0.0.1 when asked, drawn at random
// below the ephemeral range so other processes rarely take it first; 0 when
// none could be had.
int freeLoopbackPort();
// A free UDP port on 127.0.0.1, drawn the same way; 0 when none could be had.
int freeLoopbackUdpPort();
// True when something accepts TCP connections on 127.0.0.1:`port`.
bool loopbackPortOpen(int port);

// A loopback port that refuses connections while this object lives, for a
// service that must not answer: it holds the port bound without listening,
// so no other process (a parallel test's naming service, say) can take it,
// as one could take a port that is merely free. port() is 0 when no socket
// could be bound.
class RefusingLoopbackPort {
 public:
  RefusingLoopbackPort();
  ~RefusingLoopbackPort();
  RefusingLoopbackPort(const RefusingLoopbackPort&) = delete;
  RefusingLoopbackPort& operator=(const RefusingLoopbackPort&) = delete;

  int port() const { return port_; }

 private:
  const int fd_;
  int port_ = 0;
};

}  // namespace qel_test

#endif  // QEL_TEST_SUPPORT_PORTS_H_
