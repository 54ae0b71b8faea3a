#include "src/bin/ferrind/testing/ExecTestSupport.h"

#include <cstdlib>

#include "gtest/gtest.h"
#include "qel_util/python.h"
#include "src/bin/ferrind/ReceiverIntrinsics.h"
#include "src/bin/ferrind/protocol/Compress.h"

namespace ferrind_test {

namespace {

const char kRecorder[] = R"(
import qel.embedded.ferrind as _stand_in
calls = []
seen = []
_real = (_stand_in._createMsgNamespace, _stand_in._runCmdString, _stand_in._destroyMsgNamespace)

def _create(receiverId, msgId):
    calls.append(("create", receiverId, msgId))
    return _real[0](receiverId, msgId)

def _run(receiverId, msgId, code):
    calls.append(("run", receiverId, msgId))
    return _real[1](receiverId, msgId, code)

def _destroy(receiverId, msgId):
    calls.append(("destroy", receiverId, msgId))
    return _real[2](receiverId, msgId)

_stand_in._createMsgNamespace = _create
_stand_in._runCmdString = _run
_stand_in._destroyMsgNamespace = _destroy
)";

class PythonEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(qel_util::Python::init(true));
    ASSERT_TRUE(ferrind::initIntrinsics());
    std::string error;
    ASSERT_TRUE(qel_util::Python::runString(kRecorder, nullptr, &error)) << error;
    qel_util::Python::releaseGil();
  }
  // The interpreter stays up until the process ends: threads of other
  // tests' objects may still hold references.
};

[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new PythonEnvironment);

}  // namespace

bool pyRun(const std::string& code, std::string* error) {
  qel_util::GilLock gil;
  return qel_util::Python::runString(code, nullptr, error);
}

std::string pyEval(const std::string& expression) {
  std::string error;
  if (!pyRun("_result = repr(" + expression + ")", &error)) return "<error: " + error + ">";
  qel_util::GilLock gil;
  PyObject* main = PyImport_AddModule("__main__");
  PyObject* result = PyObject_GetAttrString(main, "_result");
  std::string text = result != nullptr ? PyUnicode_AsUTF8(result) : "<none>";
  Py_XDECREF(result);
  return text;
}

void pyClearRecords() { pyRun("calls.clear(); seen.clear()"); }

void RecordingInputLink::abortMsg(int receiverId, uint32_t msgId) {
  std::lock_guard<std::mutex> lock(mutex_);
  aborts_.push_back({receiverId, msgId});
}

void RecordingInputLink::setMsgDesc(int receiverId, uint32_t msgId,
                                    const std::string& description) {
  std::lock_guard<std::mutex> lock(mutex_);
  descriptions_.push_back(std::make_tuple(receiverId, msgId, description));
}

void RecordingInputLink::cullMsgs() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++culls_;
}

std::vector<std::pair<int, uint32_t>> RecordingInputLink::aborts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return aborts_;
}

std::vector<std::tuple<int, uint32_t, std::string>> RecordingInputLink::descriptions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return descriptions_;
}

int RecordingInputLink::culls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return culls_;
}

FakeSystemClock::FakeSystemClock() : previous_(ferrind::SystemClock::setForTesting(this)) {}

FakeSystemClock::~FakeSystemClock() { ferrind::SystemClock::setForTesting(previous_); }

int FakeSystemClock::getTimeOfDay(struct timeval* out) {
  if (failGet) return -1;
  *out = now;
  return 0;
}

int FakeSystemClock::setTimeOfDay(const struct timeval* time) {
  order.push_back("settimeofday");
  if (failSet) return -1;
  sets.push_back(*time);
  return 0;
}

int FakeSystemClock::setEffectiveUid(uid_t uid) {
  order.push_back("seteuid " + std::to_string(uid));
  if (uid == 0 && failRaise) return -1;
  if (uid != 0 && failDrop) return -1;
  euids.push_back(uid);
  return 0;
}

std::string zlibOf(const std::string& text) {
  std::string out;
  EXPECT_TRUE(ferrind::zlibCompress(text, out));
  return out;
}

std::string bzip2Of(const std::string& text) {
  std::string out;
  EXPECT_TRUE(ferrind::bzip2Compress(text, out));
  return out;
}

}  // namespace ferrind_test
