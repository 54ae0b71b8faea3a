// The thread that plays queued media files into the playback device.
//
// It keeps the play queue (paths in the order they were added) and copies the
// current file, one device buffer at a time, into the device's mapped buffers,
// with the stream-reset header queued in front of each file. With looping off
// a played file leaves the queue; with looping on the queue plays over and
// over. A file that isn't a regular file, can't be opened or read, or whose
// buffer the device refuses is removed in either mode. A looping round that
// took less than a second, and whose data the device had played when it
// ended, rests for the rest of that second, or until a request comes, so that
// tiny files can't spin the thread; while the device still holds data of the
// queue, the next round follows at once.
//
// Thread-safety: addFile(), flush(), setLooping() and isLooping() may be
// called from any thread; the first two queue commands that run on the
// spooler thread between spool steps. Everything else belongs to the spooler
// thread, or to the thread that constructs and destroys it while the thread is
// not running. Tests drive an unstarted spooler through spoolPass() and the
// step functions on their own thread.
//
// One spooler per process: init() creates it, uninit() destroys it.
#ifndef CORBELD_SPOOLER_THREAD_H_
#define CORBELD_SPOOLER_THREAD_H_

#include <atomic>
#include <cstdint>
#include <exception>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "PlaybackDevice.h"
#include "qel_util/thread.h"

class SpoolerThread : public qel_util::CommandableThread {
 public:
  // Creates the singleton on `backend` (null: processPlaybackBackend()), which
  // must outlive it. Sets the device up: raises qel_util::InitException when
  // that fails, qel_util::Bug "Already initialized" when one exists.
  static void init(PlaybackBackend* backend = nullptr);
  // Stops and destroys the singleton; qel_util::Bug "Not initialized" if none.
  static void uninit();
  // The singleton, unchecked: valid between init() and uninit().
  static SpoolerThread* instance();

  // Sets the device up (see init()).
  explicit SpoolerThread(PlaybackBackend& backend);
  // Stops the body, then releases the device and closes the current file.
  ~SpoolerThread() override;

  // Queue `path` for playing / empty the queue and reset the device. Any
  // thread; return at once.
  void addFile(const std::string& path);
  void flush();
  // Any thread; takes effect at the next end of a file or next open. A
  // request, as addFile() and flush() are: it ends a rest, or spares the
  // round during which it came its rest.
  void setLooping(bool looping);
  bool isLooping() const { return looping_.load(); }

  // --- Spooler thread only (or a test's thread on an unstarted spooler). ---

  // One pass of the body: starts the queue from its front when the cursor has
  // run off the end, then, when there is something to play, one spool step
  // followed by every queued command. Returns false when the body is to rest
  // in its command queue until restUntilMs() or the next request: there was
  // nothing to play (for 1.2 s), a looping queue came round without queuing
  // any file data (its files are empty; for 1.2 s), or a looping round took
  // less than a second and the device had played its data (for the rest of
  // that second; a request during the round spares it). At the end of such a
  // round the pass first waits up to about 20 ms, serving requests, for the
  // device to play what it still holds. The pass after a rest starts the
  // next round. Raises the InitException of a flush whose device set-up
  // failed.
  bool spoolPass();
  // After spoolPass() returned false: the qel_util::MonotonicClock time at
  // which the body's rest ends.
  int64_t restUntilMs() const { return restUntilMs_; }
  // Runs the queued commands, first waiting up to `waitMs` milliseconds for
  // one when `waitMs` is above 0. Raises the InitException of a flush whose
  // device set-up failed.
  void serveCommands(int waitMs);
  // The command bodies.
  void doAddFile(std::string path);
  void doFlush();
  // Steps of a pass.
  void openNextFile();
  void closeCurrentFile(bool remove);
  void spoolBuffer();

  // The device.
  void openDevice();
  void closeDevice();
  // The index of a buffer taken back from the device, or -1 when none was
  // ready within 200 ms.
  int dequeueBuffer();

  // State, for tests.
  std::vector<std::string> queuedFiles() const;
  int heldBuffer() const { return bufferIndex_; }
  bool fileOpen() const { return fileFd_ >= 0; }
  bool deviceOpen() const { return deviceFd_ >= 0; }
  int bufferCount() const { return static_cast<int>(bufferRecords_.size()); }

 protected:
  void run() override;

 private:
  void setUpBuffers_();
  // Starts the next round at the front of the queue. False, with the end of
  // the rest in restUntilMs_, when the queue loops and the round just ended
  // opened files but queued no data from them (and a warning, once), or
  // took less than a second, no request came during it and the device holds
  // none of its data unplayed.
  bool rewind_();
  // Whether the looping round under way, ending at `now`, is short enough to
  // rest after it and no request came during it.
  bool restsAfterRound_(int64_t now) const;
  // Whether the device still holds bytes it has not played (also when it
  // can't tell); false without a device.
  bool deviceHoldsUnplayedData_() const;
  // At the end of a round that queued data and may rest: waits, serving
  // requests, until the device has played what it holds, for up to 20 waits
  // of 1 ms.
  void awaitPlayOut_();
  // Requests run or made so far (see requestsRun_, loopingRequests_).
  uint64_t requestCount_() const { return requestsRun_ + loopingRequests_.load(); }
  // Serves requests until the clock reaches restUntilMs_, a request has run
  // or the thread is asked to stop.
  void rest_();

  PlaybackBackend& backend_;
  std::list<std::string> files_;
  std::atomic<bool> looping_{false};
  int deviceFd_ = -1;
  int fileFd_ = -1;
  int bufferIndex_ = -1;
  std::list<std::string>::iterator cursor_;
  // Whether the open file still needs its header queued.
  bool headerDue_ = false;
  // The round through the queue under way: whether it opened a file and
  // queued file data; whether the rest after a round without data was logged.
  bool roundOpenedFile_ = false;
  bool roundPlayedData_ = false;
  bool restLogged_ = false;
  // Requests (added files, flushes) run so far: a request ends a rest, or
  // spares the round during which it came its rest.
  uint64_t requestsRun_ = 0;
  // setLooping() calls so far, from any thread.
  std::atomic<uint64_t> loopingRequests_{0};
  // Whether a round is under way; the clock time and the request count at
  // its start.
  bool roundStarted_ = false;
  int64_t roundStartMs_ = 0;
  uint64_t roundRequests_ = 0;
  // Where the rest after a pass that returned false ends.
  int64_t restUntilMs_ = 0;
  // The device's buffers, by index: the spooler's copy of each record, where
  // it is mapped and the length of that mapping. Only the first
  // mappedCount_ entries of bufferAddresses_ are mapped.
  std::vector<BufferRecord> bufferRecords_;
  std::vector<unsigned char*> bufferAddresses_;
  std::vector<uint32_t> mappedLengths_;
  size_t mappedCount_ = 0;
  // A flush's set-up failure, raised again on the body once the command
  // queue call has returned.
  std::exception_ptr deviceFailure_;
};

#endif  // CORBELD_SPOOLER_THREAD_H_
