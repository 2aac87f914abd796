// The windowed fixture of the framework tests: a visible top-level window to build controls in,
// pixels read back from the screen, real input through SendInput, message pumping, watchdogs
// for modal loops, and the check after every test that every thunk slot is free again.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/myApplication.h"
#include "framework/myColour.h"
#include "framework/myComponents.h"
#include "framework/myControl.h"
#include "framework/myDraw.h"
#include "framework/tests/bmp32.h"

// A windowless control that fills its area with one colour and counts its paints.
class SolidControl : public TmyControl {
 public:
  SolidControl(TmyControl* parent, int x, int y, int w, int h, COLORREF colour)
      : TmyControl(parent, x, y, w, h), colour(colour) {}
  void Paint(HDC dc) override {
    RECT r = {0, 0, GetWidth(), GetHeight()};
    FillRectColour(dc, &r, colour);
    ++paints;
    TmyControl::Paint(dc);
  }
  COLORREF colour;
  int paints = 0;
};

// Pixels of a window's client area, read from its DC into a 32-bit DIB.
struct Grab {
  int width = 0, height = 0;
  std::vector<uint32_t> bits;  // 0x00RRGGBB per pixel, top row first
  COLORREF At(int x, int y) const { return SwapRedBlue(bits[size_t(y) * size_t(width) + size_t(x)]); }
  // Number of pixels of the rectangle that have the colour.
  int Count(const RECT& r, COLORREF colour) const {
    int n = 0;
    for (int y = r.top; y < r.bottom; ++y)
      for (int x = r.left; x < r.right; ++x) n += At(x, y) == colour;
    return n;
  }
  bool All(const RECT& r, COLORREF colour) const {
    return Count(r, colour) == (r.right - r.left) * (r.bottom - r.top);
  }
  void WriteBmp(const std::string& path) const { WriteBmp32(path, width, height, bits.data()); }
};

// Pixels of width x height from a DC (a window's or a memory DC's), copied into a 32-bit DIB.
inline Grab GrabDc(HDC source, int width, int height) {
  Grab g;
  g.width = width;
  g.height = height;
  BITMAPINFO bi = {};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = g.width;
  bi.bmiHeader.biHeight = -g.height;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HDC memory = CreateCompatibleDC(source);
  HBITMAP dib = CreateDIBSection(source, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(memory, dib);
  BitBlt(memory, 0, 0, g.width, g.height, source, 0, 0, SRCCOPY);
  GdiFlush();
  g.bits.assign(static_cast<uint32_t*>(bits), static_cast<uint32_t*>(bits) + g.width * g.height);
  for (auto& p : g.bits) p &= 0xFFFFFF;
  SelectObject(memory, old);
  DeleteObject(dib);
  DeleteDC(memory);
  return g;
}

inline Grab GrabClient(HWND window) {
  RECT client;
  GetClientRect(window, &client);
  HDC screen = GetDC(window);
  Grab g = GrabDc(screen, client.right, client.bottom);
  ReleaseDC(window, screen);
  return g;
}

// The update region of a window as a list of rectangles (empty when nothing is invalid).
inline std::vector<RECT> UpdateRects(HWND window) {
  std::vector<RECT> rects;
  HRGN region = CreateRectRgn(0, 0, 0, 0);
  if (GetUpdateRgn(window, region, FALSE) > NULLREGION) {
    DWORD size = GetRegionData(region, 0, nullptr);
    std::vector<char> data(size);
    auto* rd = reinterpret_cast<RGNDATA*>(data.data());
    GetRegionData(region, size, rd);
    auto* r = reinterpret_cast<RECT*>(rd->Buffer);
    rects.assign(r, r + rd->rdh.nCount);
  }
  DeleteObject(region);
  return rects;
}

// Area covered by the update region (pixels), and whether it equals the rectangle.
inline int UpdateArea(HWND window) {
  int area = 0;
  for (const RECT& r : UpdateRects(window)) area += (r.right - r.left) * (r.bottom - r.top);
  return area;
}

inline bool UpdateRegionIs(HWND window, const RECT& expected) {
  HRGN region = CreateRectRgn(0, 0, 0, 0);
  HRGN want = CreateRectRgnIndirect(&expected);
  int kind = GetUpdateRgn(window, region, FALSE);
  bool same = kind > NULLREGION ? EqualRgn(region, want) != 0 : IsRectEmpty(&expected);
  DeleteObject(region);
  DeleteObject(want);
  return same;
}

class WindowTest : public ::testing::Test {
 protected:
  static constexpr int kLeft = 100, kTop = 100, kWidth = 240, kHeight = 160;
  static constexpr COLORREF kFace = 0x203040;

  void SetUp() override {
    window = new TmyComponent("fixture", WS_POPUP | WS_VISIBLE, 0, kLeft, kTop, kWidth, kHeight, nullptr);
    window->SetFaceColour(kFace);
    window->SetFrameKind(0);
    SetForegroundWindow(window->GetHwnd());
    SetActiveWindow(window->GetHwnd());
    Settle();
  }

  void TearDown() override {
    ReleaseButtons();
    delete window;
    window = nullptr;
    delete GetToolTip(false);
    delete GetHoverMonitor();
    Pump();
    for (uint32_t slot = 0; slot <= Application->HighestThunkIndex(); ++slot)
      EXPECT_FALSE(Application->ThunkInUse(slot)) << "thunk slot " << slot << " still in use";
  }


 public:
  // Dispatches every waiting message.
  static void Pump() {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
  }
  // Pumps for a while (input from SendInput reaches the queue asynchronously).
  static void PumpFor(DWORD ms) {
    DWORD start = GetTickCount();
    do {
      Pump();
      Sleep(5);
    } while (GetTickCount() - start < ms);
    Pump();
  }
  // Pumps for a while after SendInput, then on until this thread's queue holds no input: on a
  // loaded machine the input is handled later than any fixed pause.
  static void SettleInput(DWORD ms) {
    PumpFor(ms);
    const DWORD start = GetTickCount();
    while (HIWORD(GetQueueStatus(QS_INPUT)) != 0 && GetTickCount() - start < 30000) {
      Pump();
      Sleep(5);
    }
  }
 protected:
  // Paints whatever is invalid and lets input settle.
  void Settle() {
    PumpFor(30);
    if (window) UpdateWindow(window->GetHwnd());
    Pump();
  }

  // ---- input ----
  static INPUT MoveInput(int x, int y) {
    INPUT in = {};
    in.type = INPUT_MOUSE;
    in.mi.dx = LONG((x * 65536 + 32768) / GetSystemMetrics(SM_CXSCREEN));
    in.mi.dy = LONG((y * 65536 + 32768) / GetSystemMetrics(SM_CYSCREEN));
    in.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
    return in;
  }
  static INPUT ButtonInput(DWORD flag) {
    INPUT in = {};
    in.type = INPUT_MOUSE;
    in.mi.dwFlags = flag;
    return in;
  }
  static void MoveTo(int x, int y) {
    INPUT in = MoveInput(x, y);
    SendInput(1, &in, sizeof in);
    SettleInput(20);
  }
  static void Button(DWORD flag) {
    INPUT in = ButtonInput(flag);
    SendInput(1, &in, sizeof in);
    SettleInput(20);
  }
  // Pumps until the condition holds or the time is up; returns the condition. The default bound
  // is a watchdog's: a loaded machine may take seconds for what must come.
  template <typename Condition>
  static bool PumpUntil(Condition done, DWORD ms = 30000) {
    const DWORD start = GetTickCount();
    for (;;) {
      Pump();
      if (done()) return true;
      if (GetTickCount() - start >= ms) return false;
      Sleep(5);
    }
  }
  // A left click at a screen point.
  static void ClickAt(int x, int y) {
    MoveTo(x, y);
    Button(MOUSEEVENTF_LEFTDOWN);
    Button(MOUSEEVENTF_LEFTUP);
  }
  // A client point of the fixture window on the screen.
  POINT Screen(int x, int y) const {
    POINT p = {x, y};
    ClientToScreen(window->GetHwnd(), &p);
    return p;
  }
  void ClickClient(int x, int y) {
    POINT p = Screen(x, y);
    ClickAt(p.x, p.y);
  }
  static void Wheel(int delta) {
    INPUT in = {};
    in.type = INPUT_MOUSE;
    in.mi.dwFlags = MOUSEEVENTF_WHEEL;
    in.mi.mouseData = DWORD(delta);
    SendInput(1, &in, sizeof in);
    SettleInput(20);
  }
  static void Key(WORD vk, bool up) {
    INPUT in = {};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = vk;
    in.ki.wScan = WORD(MapVirtualKeyA(vk, MAPVK_VK_TO_VSC));
    in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    SendInput(1, &in, sizeof in);
  }
  // A key press; with shift, Shift is held down while the key's messages are handled.
  static void Press(WORD vk, bool shift = false) {
    if (shift) {
      Key(VK_SHIFT, false);
      SettleInput(20);
    }
    Key(vk, false);
    Key(vk, true);
    SettleInput(30);
    if (shift) {
      Key(VK_SHIFT, true);
      SettleInput(20);
    }
  }
  static bool KeyHeld(WORD vk) { return (GetAsyncKeyState(vk) & 0x8000) != 0; }
  // Holds a key (a modifier) until it has read as held for a while. Under Wine the X server
  // echoes every pointer move, some time later and with no key held, which releases the key
  // again without a key message; on a loaded machine the echo comes after any fixed pause.
  static void HoldKey(WORD vk) {
    Key(vk, false);
    DWORD since = GetTickCount();
    PumpUntil([&] {
      if (!KeyHeld(vk)) {
        Key(vk, false);
        since = GetTickCount();
      }
      return GetTickCount() - since >= 60;
    }, 2000);
  }
  static void ReleaseButtons() {
    if (GetAsyncKeyState(VK_LBUTTON) & 0x8000) Button(MOUSEEVENTF_LEFTUP);
    if (GetAsyncKeyState(VK_RBUTTON) & 0x8000) Button(MOUSEEVENTF_RIGHTUP);
  }

  // Checks the window's pixels in a rectangle; dumps the picture on failure.
  void ExpectColour(const RECT& r, COLORREF colour, const char* what) {
    Grab g = GrabClient(window->GetHwnd());
    bool all = g.All(r, colour);
    EXPECT_TRUE(all) << what << ": (" << r.left << "," << r.top << ")-(" << r.right << ","
                     << r.bottom << ") expected " << std::hex << colour << ", first pixel "
                     << g.At(r.left, r.top);
    if (!all) g.WriteBmp(std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-actual.bmp");
  }

  TmyComponent* window = nullptr;
};

// Ends a modal loop that runs too long and records a failure: every modal test holds one.
class Watchdog {
 public:
  Watchdog(TmyComponent* dialog, UINT ms) {
    active_ = dialog;
    id_ = SetTimer(nullptr, 0, ms, &Fire);
  }
  ~Watchdog() {
    KillTimer(nullptr, id_);
    active_ = nullptr;
  }

 private:
  static void CALLBACK Fire(HWND, UINT, UINT_PTR id, DWORD) {
    KillTimer(nullptr, id);
    ADD_FAILURE() << "watchdog ended a modal loop";
    if (active_) active_->EndModal(-99);
  }
  static inline TmyComponent* active_ = nullptr;
  UINT_PTR id_;
};
