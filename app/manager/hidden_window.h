// The Manager's hidden window: messages sent or posted to it are handled on the thread that
// created it (the GUI thread). A message-only window with the toolkit component's construction
// and dispatch interface, so that the Manager can stand on either.
#pragma once

#include <windows.h>

class AppHiddenWindow {
 public:
  AppHiddenWindow(const char* name, DWORD style, DWORD exStyle, int x, int y, int width, int height,
                  HWND parent);
  virtual ~AppHiddenWindow();
  AppHiddenWindow(const AppHiddenWindow&) = delete;
  AppHiddenWindow& operator=(const AppHiddenWindow&) = delete;

  HWND GetHandle() const { return window_; }
  virtual LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam);

 private:
  static LRESULT CALLBACK Dispatch(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  HWND window_ = nullptr;
};
