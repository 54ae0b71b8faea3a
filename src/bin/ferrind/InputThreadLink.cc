#include "src/bin/ferrind/InputLink.h"

#include "src/bin/ferrind/InputThread.h"

namespace ferrind {

namespace {

class InputThreadLink : public InputLink {
 public:
  void abortMsg(int receiverId, uint32_t msgId) override {
    if (InputThread* input = InputThread::instance()) input->abortMsg(receiverId, msgId);
  }
  void setMsgDesc(int receiverId, uint32_t msgId, const std::string& description) override {
    if (InputThread* input = InputThread::instance()) {
      input->setMsgDesc(receiverId, msgId, description);
    }
  }
  void cullMsgs() override {
    if (InputThread* input = InputThread::instance()) input->cullMsgs();
  }
};

}  // namespace

InputLink* inputThreadLink() {
  static InputThreadLink link;
  return &link;
}

}  // namespace ferrind
