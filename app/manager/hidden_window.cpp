/*
 * Registers a window class once per process with DefWindowProcA as its procedure, creates the
 * window, and then subclasses it, so that every later message reaches the object's virtual WndProc
 * through the pointer kept in GWLP_USERDATA. The destructor puts DefWindowProcA back before
 * destroying the window, so the messages of the destruction go to DefWindowProcA and not to the
 * object.
 */
#include "manager/hidden_window.h"

namespace {
constexpr char kClassName[] = "VorlikHiddenWindow";

void RegisterClassOnce() {
  // The lambda runs only on the first construction. A failed registration is not tried again, and
  // CreateWindowExA then fails with window_ left null.
  static const ATOM atom = [] {
    WNDCLASSA wc{};
    wc.lpfnWndProc = DefWindowProcA;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = kClassName;
    return RegisterClassA(&wc);
  }();
  (void)atom;
}
}  // namespace

AppHiddenWindow::AppHiddenWindow(const char* name, DWORD style, DWORD exStyle, int x, int y,
                                 int width, int height, HWND parent) {
  RegisterClassOnce();
  // With HWND_MESSAGE as parent the window is message-only: it is never shown but still takes sent
  // and posted messages.
  window_ = CreateWindowExA(exStyle, kClassName, name, style, x, y, width, height,
                            parent ? parent : HWND_MESSAGE, nullptr, GetModuleHandleA(nullptr), nullptr);
  if (window_) {
    // The object pointer is stored before the procedure is swapped, so Dispatch finds it from the
    // first message on. Messages sent during CreateWindowExA went to DefWindowProcA.
    SetWindowLongPtrA(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    SetWindowLongPtrA(window_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&Dispatch));
  }
}

AppHiddenWindow::~AppHiddenWindow() {
  if (window_) {
    SetWindowLongPtrA(window_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(DefWindowProcA));
    DestroyWindow(window_);
  }
}

LRESULT AppHiddenWindow::WndProc(UINT message, WPARAM wParam, LPARAM lParam) {
  return DefWindowProcA(window_, message, wParam, lParam);
}

LRESULT CALLBACK AppHiddenWindow::Dispatch(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* self = reinterpret_cast<AppHiddenWindow*>(GetWindowLongPtrA(window, GWLP_USERDATA));
  // A window with no object stored falls back to the default procedure.
  return self ? self->WndProc(message, wParam, lParam) : DefWindowProcA(window, message, wParam, lParam);
}
