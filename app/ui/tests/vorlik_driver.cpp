/*
 * Drives a separate VORLIK process from a test the way an operator would. The process is started,
 * its visible windows are found by title prefix, and it is ended when the owner goes away. Mouse,
 * wheel and keyboard input go through SendInput to screen points converted from a window's client
 * coordinates. Pixels are copied off the screen into a Shot, which can be saved, compared, or
 * scanned to locate dialog buttons. Texts are read with a timeout, and WaitUntil polls any
 * condition until it holds or time runs out. Input and capture both go through the screen, so the
 * target window must be visible and uncovered at the points used.
 */
#include "vorlik_driver.h"

#include "framework/tests/bmp32.h"

void Shot::Save(const std::string& path) const { WriteBmp32(path, width, height, bits.data()); }

// Returns -1 when the shots differ in size; otherwise it returns the number of pixels that differ.
int Shot::Differences(const Shot& other) const {
  if (other.bits.size() != bits.size()) return -1;
  int n = 0;
  for (size_t i = 0; i < bits.size(); ++i) n += bits[i] != other.bits[i];
  return n;
}

// Read from the screen, not from the window's DC: the window belongs to another process.
Shot GrabClient(HWND window, RECT part) {
  Shot s;
  RECT client;
  GetClientRect(window, &client);
  // An empty or inverted rectangle stands for the whole client area.
  if (part.right <= part.left || part.bottom <= part.top) part = client;
  POINT origin = {part.left, part.top};
  ClientToScreen(window, &origin);
  s.width = part.right - part.left;
  s.height = part.bottom - part.top;
  BITMAPINFO bi = {};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = s.width;
  // A negative height makes the bitmap top-down, so row 0 of the shot is the top row of the
  // captured part.
  bi.bmiHeader.biHeight = -s.height;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  HBITMAP dib = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(memory, dib);
  BitBlt(memory, 0, 0, s.width, s.height, screen, origin.x, origin.y, SRCCOPY);
  // Flushes pending GDI work so the copied pixels are in the section's memory before they are
  // read.
  GdiFlush();
  s.bits.assign(static_cast<uint32_t*>(bits), static_cast<uint32_t*>(bits) + size_t(s.width) * size_t(s.height));
  // The top byte is dropped, so only the color channels take part in comparisons.
  for (auto& p : s.bits) p &= 0xFFFFFF;
  SelectObject(memory, old);
  DeleteObject(dib);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  return s;
}

void Click(HWND window, int x, int y, bool right) {
  POINT p = {x, y};
  ClientToScreen(window, &p);
  // The cursor is moved first and given a moment, so the target sees the pointer over the spot
  // before the button goes down.
  SetCursorPos(p.x, p.y);
  Sleep(30);
  INPUT in[2] = {};
  in[0].type = in[1].type = INPUT_MOUSE;
  in[0].mi.dwFlags = right ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_LEFTDOWN;
  in[1].mi.dwFlags = right ? MOUSEEVENTF_RIGHTUP : MOUSEEVENTF_LEFTUP;
  // Down and up are sent as separate inputs, with a pause between them and after, giving the other
  // process time to handle each.
  SendInput(1, &in[0], sizeof(INPUT));
  Sleep(60);
  SendInput(1, &in[1], sizeof(INPUT));
  Sleep(100);
}

void PressKey(WORD key) {
  INPUT in[2] = {};
  in[0].type = in[1].type = INPUT_KEYBOARD;
  in[0].ki.wVk = in[1].ki.wVk = key;
  in[1].ki.dwFlags = KEYEVENTF_KEYUP;
  SendInput(2, in, sizeof(INPUT));
  Sleep(100);
}

void Wheel(HWND window, int x, int y, int notches) {
  POINT p = {x, y};
  ClientToScreen(window, &p);
  SetCursorPos(p.x, p.y);
  Sleep(30);
  for (int i = 0; i < (notches < 0 ? -notches : notches); ++i) {
    INPUT in = {};
    in.type = INPUT_MOUSE;
    in.mi.dwFlags = MOUSEEVENTF_WHEEL;
    in.mi.mouseData = DWORD(notches < 0 ? -WHEEL_DELTA : WHEEL_DELTA);
    SendInput(1, &in, sizeof(INPUT));
    Sleep(50);
  }
}

void TypeText(const char* text) {
  for (; *text; ++text) {
    INPUT in[2] = {};
    in[0].type = in[1].type = INPUT_KEYBOARD;
    // With KEYEVENTF_UNICODE the character itself travels in wScan, so the text arrives the same
    // under any keyboard layout; each character gets a down and an up.
    in[0].ki.wScan = in[1].ki.wScan = WORD(*text);
    in[0].ki.dwFlags = KEYEVENTF_UNICODE;
    in[1].ki.dwFlags = KEYEVENTF_UNICODE | KEYEVENTF_KEYUP;
    SendInput(2, in, sizeof(INPUT));
    Sleep(30);
  }
}

std::string WindowText(HWND window) {
  char text[2048] = "";
  // A hung target makes the call give up after kPatienceMs instead of blocking the test. The
  // buffer starts empty, so a failed call yields an empty string.
  SendMessageTimeoutA(window, WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text),
                      SMTO_ABORTIFHUNG, kPatienceMs, nullptr);
  return text;
}

std::string ChildTexts(HWND window) {
  std::string all;
  // EnumChildWindows also visits grandchildren, and their texts are appended with no separator.
  EnumChildWindows(
      window,
      [](HWND child, LPARAM out) -> BOOL {
        *reinterpret_cast<std::string*>(out) += WindowText(child);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&all));
  return all;
}

bool WaitUntil(const std::function<bool()>& pred, DWORD timeoutMs) {
  const DWORD start = GetTickCount();
  while (!pred()) {
    // Unsigned subtraction keeps the elapsed time right across a GetTickCount wrap. The predicate
    // is checked before the clock, so a condition that already holds succeeds even with a zero
    // timeout.
    if (GetTickCount() - start > timeoutMs) return false;
    Sleep(50);
  }
  return true;
}

VorlikProcess::~VorlikProcess() {
  if (!info_.hProcess) return;
  // A process still running is ended with exit code 99, and it gets up to five seconds to finish
  // before the handles are closed.
  if (Running()) TerminateProcess(info_.hProcess, 99);
  WaitForSingleObject(info_.hProcess, 5000);
  CloseHandle(info_.hProcess);
  CloseHandle(info_.hThread);
}

bool VorlikProcess::Start(const std::string& exe, const std::string& cwd) {
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  std::string folder = cwd;
  // Without a working folder, the program starts in the folder of its executable.
  if (folder.empty()) folder = exe.substr(0, exe.find_last_of("\\/"));
  // CreateProcessA may write into the command line, so it gets this writable buffer holding the
  // quoted path.
  std::string line = "\"" + exe + "\"";
  return CreateProcessA(exe.c_str(), &line[0], nullptr, nullptr, FALSE, 0, nullptr,
                        folder.c_str(), &startup, &info_) != 0;
}

bool VorlikProcess::Running() const {
  return info_.hProcess && WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT;
}

DWORD VorlikProcess::ExitCode() const {
  // Without a started process the result is STILL_ACTIVE, the same as for a process still running.
  DWORD code = STILL_ACTIVE;
  if (info_.hProcess) GetExitCodeProcess(info_.hProcess, &code);
  return code;
}

bool VorlikProcess::WaitExit(DWORD timeoutMs) {
  return info_.hProcess && WaitForSingleObject(info_.hProcess, timeoutMs) == WAIT_OBJECT_0;
}

HWND VorlikProcess::FindWindowStarting(const char* prefix, DWORD timeoutMs) {
  struct Search {
    DWORD pid;
    const char* prefix;
    HWND found;
  } search = {info_.dwProcessId, prefix, nullptr};
  WaitUntil(
      [&] {
        EnumWindows(
            [](HWND w, LPARAM p) -> BOOL {
              auto* s = reinterpret_cast<Search*>(p);
              DWORD pid = 0;
              GetWindowThreadProcessId(w, &pid);
              if (pid != s->pid || !IsWindowVisible(w)) return TRUE;
              // rfind from position 0 matches only when the title begins with the prefix.
              if (WindowText(w).rfind(s->prefix, 0) != 0) return TRUE;
              s->found = w;
              return FALSE;
            },
            reinterpret_cast<LPARAM>(&search));
        return search.found != nullptr;
      },
      timeoutMs);
  // This is nullptr when no matching window appeared within timeoutMs.
  return search.found;
}

bool ClickBoxButton(HWND box, int index, int count) {
  // The buttons share the box's width equally, with equal gaps, 10 pixels above the bottom.
  RECT client;
  GetClientRect(box, &client);
  // A single pixel row, 16 pixels above the client's bottom edge, is captured.
  const Shot row = GrabClient(box, {0, client.bottom - 16, client.right, client.bottom - 15});
  // Button faces differ from the box's background: find the runs along the row.
  const uint32_t background = row.At(0, 0);
  std::vector<std::pair<int, int>> runs;
  for (int x = 0; x < row.width;) {
    if (row.At(x, 0) == background) {
      ++x;
      continue;
    }
    int end = x;
    while (end < row.width && row.At(end, 0) != background) ++end;
    // Runs of 20 pixels or fewer are not taken as buttons.
    if (end - x > 20) runs.push_back({x, end});
    x = end;
  }
  // Unless exactly count buttons are found and index is among them, nothing is clicked and false
  // is returned.
  if (int(runs.size()) != count || index >= count) return false;
  Click(box, (runs[index].first + runs[index].second) / 2, client.bottom - 16);
  return true;
}

bool InMenu(HWND window) {
  GUITHREADINFO info = {};
  info.cbSize = sizeof info;
  // Asks the thread that owns the window whether it is in menu mode, which is set while one of its
  // menus is open.
  return GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &info) && (info.flags & GUI_INMENUMODE);
}

bool WaitForMenu(HWND window) { return WaitUntil([&] { return InMenu(window); }, kPatienceMs); }

bool FileWritten(const std::string& path) {
  // Sharing reading only: refused while a handle with write access is open.
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  // A missing file also gives false.
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}
