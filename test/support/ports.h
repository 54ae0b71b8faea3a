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

}  // namespace qel_test

#endif  // QEL_TEST_SUPPORT_PORTS_H_
