// The execution side under an address-space limit: a command segment that
// unpacks to more than the process may hold aborts its message with a line
// that names the message and the step, and the thread goes on.
//
// Label nosan: the sanitizer runtimes reserve terabytes of address space
// for their shadow memory, so no address-space limit can apply to them.
#include <sys/resource.h>
#include <zlib.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "src/bin/ferrind/ExecutionThread.h"
#include "src/bin/ferrind/testing/ExecTestSupport.h"
#include "test/support/log_capture.h"

namespace ferrind {
namespace {

// zlib data that unpacks to `size` zero bytes.
std::string zlibZeros(size_t size) {
  z_stream stream = {};
  EXPECT_EQ(deflateInit(&stream, Z_BEST_SPEED), Z_OK);
  const std::string zeros(1 << 20, '\0');
  std::string out;
  char buffer[1 << 16];
  for (size_t fed = 0; fed < size; fed += zeros.size()) {
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    stream.avail_in = static_cast<uInt>(zeros.size());
    const int flush = fed + zeros.size() >= size ? Z_FINISH : Z_NO_FLUSH;
    do {
      stream.next_out = reinterpret_cast<Bytef*>(buffer);
      stream.avail_out = sizeof buffer;
      deflate(&stream, flush);
      out.append(buffer, sizeof buffer - stream.avail_out);
    } while (stream.avail_out == 0);
  }
  deflateEnd(&stream);
  return out;
}

// The process's mapped bytes now.
size_t mappedBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoul(line.substr(7)) * 1024;
  }
  return 0;
}

// Lets the process map at most `room` more bytes while it lives.
class AddressSpaceLimit {
 public:
  explicit AddressSpaceLimit(size_t room) {
    const size_t mapped = mappedBytes();
    if (mapped == 0 || getrlimit(RLIMIT_AS, &saved_) != 0) return;
    struct rlimit limit = saved_;
    limit.rlim_cur = mapped + room;
    ok_ = setrlimit(RLIMIT_AS, &limit) == 0;
  }
  ~AddressSpaceLimit() {
    if (ok_) setrlimit(RLIMIT_AS, &saved_);
  }
  bool ok() const { return ok_; }

 private:
  struct rlimit saved_;
  bool ok_ = false;
};

TEST(ExecutionThreadMemoryTest, ASegmentThatUnpacksBeyondMemoryAbortsItsMessage) {
  const int rid = 7;
  ferrind_test::pyClearRecords();
  ferrind_test::RecordingInputLink link;
  ExecutionThread::init(&link);
  ExecutionThread* exec = ExecutionThread::instance();
  qel_test::LogCapture log;
  exec->msgStarted(rid, 12);
  exec->runCmdSegment(rid, 12, 0, 1, zlibZeros(size_t(256) << 20));
  {
    AddressSpaceLimit limit(size_t(64) << 20);
    ASSERT_TRUE(limit.ok());
    exec->executeQueuedForTesting();
  }
  EXPECT_TRUE(log.contains(qel_util::Severity::kError,
                           "Could not decompress cmd segment (out of memory) -- aborting msg id 12"))
      << ::testing::PrintToString(log.text());
  EXPECT_EQ(link.aborts(), (std::vector<std::pair<int, uint32_t>>{{rid, 12}}));
  EXPECT_FALSE(exec->isMsgActive(rid, 12));

  exec->msgStarted(rid, 13);
  exec->runCmdSegment(rid, 13, 0, 0, "import __main__; __main__.seen.append('went on')");
  exec->executeQueuedForTesting();
  EXPECT_EQ("['went on']", ferrind_test::pyEval("seen"));
  ExecutionThread::uninit();
}

}  // namespace
}  // namespace ferrind
