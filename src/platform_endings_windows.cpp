// The endings over the Windows console's control events (see
// platform_endings.hpp).
#include "platform_endings.hpp"

#include <windows.h>

#include "platform_file.hpp"
#include "platform_terminal.hpp"

namespace {

// Runs on a thread of the system's. The take-back holds the file layer off
// from then on; returning FALSE lets the system's own handler end the
// process (STATUS_CONTROL_C_EXIT).
BOOL WINAPI on_console_control(DWORD /*event*/) {
  platform_take_back_on_ending();
  platform_erase_line_on_ending();
  return FALSE;
}

}  // namespace

void platform_prepare_process() { SetConsoleCtrlHandler(on_console_control, TRUE); }
