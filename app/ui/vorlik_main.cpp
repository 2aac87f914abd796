// VORLIK.exe: the settings, the main window and the message loop.
#include <windows.h>

#include "core/app_settings.h"
#include "core/rtp_formats.h"
#include "foundation/myApplication.h"
#include "ui/win.h"

// Left at -1 when the settings hold no saved placement, and then passed unchanged to the window.
int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  AppSettings settings;
  int left = -1, top = -1;
  if (const WINDOWPLACEMENT* placement = settings.GetWinPlacement()) {
    left = placement->rcNormalPosition.left;
    top = placement->rcNormalPosition.top;
  }
  Application->SetMainWindow(new Win(&settings, left, top));
  Application->Run();
  // Runs only after Run returns, that is, once the message loop has ended and the main window is
  // gone.
  GetRtpAudioFormats(TRUE);
  return 0;
}
