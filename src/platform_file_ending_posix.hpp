// What the POSIX file layer shares with an ending handler, which may run at
// any moment, on any thread: the gate on the writer's steps on the file
// (the handler waits for one under way and holds off any later one), and
// the record of the file that an ending must take back. Only the file
// layer's own files include this; the handlers come in through
// platform_stop_file_on_ending and platform_take_back_on_ending
// (platform_file.hpp), defined here.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include "platform_file.hpp"

// Marks a step of the writer's on the armed file (a write, the create from
// the first open to the truncation, the reservation, the finish, a
// take-back) as under way, then as ended. A step that would begin once an
// ending has begun holds its thread until the process has ended instead.
// Only the writer's thread takes steps, one at a time.
void begin_step();
void end_step();

// One step, for as long as the object lives (a write); none where the file
// is not armed (a device or pipe).
class StepOnFile {
 public:
  explicit StepOnFile(bool armed) : marked_(armed) {
    if (marked_) {
      begin_step();
    }
  }
  ~StepOnFile() {
    if (marked_) {
      end_step();
    }
  }
  StepOnFile(const StepOnFile&) = delete;
  StepOnFile& operator=(const StepOnFile&) = delete;

 private:
  const bool marked_;
};

// A step with every signal but the faults (platform_signals.hpp) held off
// on this thread: while the file's take-back is armed, disarmed or carried
// out, and from the moment a new file is created until it is armed, so
// that neither an ending handler on this thread nor one on another sees it
// half done. Can be let go of for an open that may wait, and held again.
class HeldStep {
 public:
  HeldStep() { hold(); }
  ~HeldStep() { let_go(); }
  HeldStep(const HeldStep&) = delete;
  HeldStep& operator=(const HeldStep&) = delete;

  void hold();
  void let_go();

 private:
  bool held_ = false;
  sigset_t saved_{};
};

// Arms the take-back of a regular file just opened by path, with a step
// held: records its descriptor, its identity and the name to remove it by
// (platform_file_removal_posix.hpp), and from then on an ending takes it
// back.
void arm_take_back(const PlatformFile& file, const char* path);

// From now on an ending takes the armed file back through fd, another
// descriptor of the same open (the finish's keeper of the claim).
void take_back_through(int fd);

void disarm_take_back();

// Takes back the file with this device and inode: empties it, through fd
// where that is open (fd >= 0) or else by the name recorded when it was
// armed, as long as the name still leads to it, so that another hard link
// or a name that cannot be removed keeps nothing of it; then removes the
// name. Only async-signal-safe calls: lstat, open, ftruncate, close and
// unlink.
void take_back(int fd, dev_t device, ino_t inode);
