// The controller's state and data directories, for one test, in a scratch
// directory of their own, found where the program looks for them; given
// back when the test ends.
#pragma once

#include "app/gui_data.h"
#include "app/scratch_dir.h"
#include "base/process_state.h"

namespace tessaro::apptest {

class ProgramDirs {
 public:
  ProgramDirs() {
    setLockFilePath(dir_.path() + "/state/harborline.lock");
    guiDataDirectoryOverride = dir_.path() + "/data";
  }
  ~ProgramDirs() {
    guiDataDirectoryOverride.clear();
    setLockFilePath("");
  }
  ProgramDirs(const ProgramDirs&) = delete;
  ProgramDirs& operator=(const ProgramDirs&) = delete;

 private:
  Scratch dir_;
};

}  // namespace tessaro::apptest
