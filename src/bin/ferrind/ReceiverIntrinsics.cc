#include "src/bin/ferrind/ReceiverIntrinsics.h"

#include <stdlib.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <sstream>

#include "qel_util/exception.h"
#include "qel_util/log.h"
#include "qel_util/python.h"
#include "src/bin/ferrind/Config.h"
#include "src/bin/ferrind/ExecutionThread.h"
#include "src/bin/ferrind/SystemClock.h"

namespace ferrind {

const char* const kSystemEventChannel = "SystemEventChannel";
const char* const kSetTimeEvent = "Set.Time";

namespace {

std::atomic<EventSink*> g_eventSink{nullptr};

qel_util::Log& log() { return qel_util::Log::primary(); }

// The execution thread, or null with a RuntimeError set.
ExecutionThread* executionThread() {
  ExecutionThread* thread = ExecutionThread::instance();
  if (thread == nullptr) PyErr_SetString(PyExc_RuntimeError, "ferrind is not running messages");
  return thread;
}

void pushEvent(const std::string& type, const std::string& value, const std::string& channel) {
  EventSink* sink = g_eventSink.load(std::memory_order_acquire);
  if (sink == nullptr) {
    log().error("no event channel to push %s on %s", type.c_str(), channel.c_str());
    return;
  }
  sink->push(channel, type, value);
}

void raisePrivileges() {
  if (SystemClock::current().setEffectiveUid(0) != 0) {
    throw qel_util::Panic(__FILE__, __LINE__, "error setting euid");
  }
}

void dropPrivileges() {
  SystemClock& clock = SystemClock::current();
  if (clock.setEffectiveUid(clock.realUid()) != 0) {
    throw qel_util::Panic(__FILE__, __LINE__, "error setting euid");
  }
}

// The heartbeat. Returns None, or null with a Python error set.
PyObject* setTime(long seconds, long milliseconds) {
  log().info("heartbeat received from host");
  SystemClock& clock = SystemClock::current();
  struct timeval now;
  if (clock.getTimeOfDay(&now) != 0) {
    PyErr_SetString(PyExc_RuntimeError, "unable to call gettimeofday()");
    return nullptr;
  }
  // In 128 bits no heartbeat can overflow the difference.
  __int128 target = static_cast<__int128>(seconds) * 1000000 + static_cast<__int128>(milliseconds) * 1000;
  __int128 current = static_cast<__int128>(now.tv_sec) * 1000000 + now.tv_usec;
  __int128 difference = target > current ? target - current : current - target;
  __int128 driftMs = difference / 1000;
  const long long drift = driftMs > LLONG_MAX ? LLONG_MAX : static_cast<long long>(driftMs);
  if (drift <= getTimeDriftThreshold()) return qel_util::Python::none();

  log().info("time adj. from (%ld, %ld) to (%ld, %ld); %lld millisec drift",
             static_cast<long>(now.tv_sec), static_cast<long>(now.tv_usec / 1000), seconds,
             milliseconds, drift);
  struct timeval newTime;
  newTime.tv_sec = seconds;
  // The milliseconds are passed on as they came; one whose microseconds
  // don't fit is refused like any other out-of-range value.
  if (__builtin_mul_overflow(milliseconds, 1000L, &newTime.tv_usec)) newTime.tv_usec = -1;

  try {
    raisePrivileges();
  } catch (const qel_util::Panic& e) {
    log().critical("%s: %s", e.where(), e.what());
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return nullptr;
  }
  const int result = clock.setTimeOfDay(&newTime);
  try {
    dropPrivileges();
  } catch (const qel_util::Panic& e) {
    // Going on would run received code as root.
    log().critical("%s: %s", e.where(), e.what());
    log().critical("can't drop root privileges -- exiting");
    _exit(255);
  }
  if (result != 0) {
    PyErr_SetString(PyExc_RuntimeError, "unable to call settimeofday()");
    return nullptr;
  }
  std::ostringstream value;
  value << seconds << ' ' << milliseconds << ' ' << drift;
  pushEvent(kSetTimeEvent, value.str(), kSystemEventChannel);
  return qel_util::Python::none();
}

// The module's functions. No C++ exception may leave them into Python.

PyObject* py_abortMsg(PyObject*, PyObject* args) {
  int receiverId;
  long msgId;
  if (!PyArg_ParseTuple(args, "il", &receiverId, &msgId)) return nullptr;
  try {
    ExecutionThread* thread = executionThread();
    if (thread == nullptr) return nullptr;
    thread->abortMsg(receiverId, static_cast<uint32_t>(msgId));
    return qel_util::Python::none();
  } catch (const qel_util::BaseException& e) {
    PyErr_Format(PyExc_RuntimeError, "%s", e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "abortMsg failed");
  }
  return nullptr;
}

PyObject* py_setTime(PyObject*, PyObject* args) {
  long seconds;
  long milliseconds;
  if (!PyArg_ParseTuple(args, "ll", &seconds, &milliseconds)) return nullptr;
  try {
    return setTime(seconds, milliseconds);
  } catch (const qel_util::BaseException& e) {
    PyErr_Format(PyExc_RuntimeError, "%s", e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "setTime failed");
  }
  return nullptr;
}

PyObject* py_setMsgDesc(PyObject*, PyObject* args) {
  int receiverId;
  long msgId;
  const char* description;
  if (!PyArg_ParseTuple(args, "ils", &receiverId, &msgId, &description)) return nullptr;
  try {
    ExecutionThread* thread = executionThread();
    if (thread == nullptr) return nullptr;
    thread->setMsgDesc(receiverId, static_cast<uint32_t>(msgId), description);
    log().info("FerrindIntrinsics setMsgDesc %s", description);
    return qel_util::Python::none();
  } catch (const qel_util::BaseException& e) {
    PyErr_Format(PyExc_RuntimeError, "%s", e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "setMsgDesc failed");
  }
  return nullptr;
}

PyObject* py_decrementInterest(PyObject*, PyObject* args) {
  int receiverId;
  long msgId;
  if (!PyArg_ParseTuple(args, "il", &receiverId, &msgId)) return nullptr;
  ExecutionThread* thread = executionThread();
  if (thread == nullptr) return nullptr;
  thread->decrementInterest(receiverId, static_cast<uint32_t>(msgId));
  log().debug("FerrindIntrinsics No Interest in %d:%ld", receiverId, msgId);
  return qel_util::Python::none();
}

PyMethodDef g_methods[] = {
    {"abortMsg", py_abortMsg, METH_VARARGS, nullptr},
    {"setTime", py_setTime, METH_VARARGS, nullptr},
    {"setMsgDesc", py_setMsgDesc, METH_VARARGS, nullptr},
    {"decrementInterest", py_decrementInterest, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

bool initIntrinsics() { return qel_util::Python::registerModule("_ferrind", g_methods) != nullptr; }

void uninitIntrinsics() {}

EventSink* setEventSink(EventSink* sink) {
  return g_eventSink.exchange(sink, std::memory_order_acq_rel);
}

}  // namespace ferrind
