// Drives the real VORLIK.exe as an operator would: starts it, finds its windows by caption,
// clicks with SendInput at positions in a window's client area, presses keys, reads window
// texts and screen pixels, and saves screenshots.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Pixels of a screen rectangle, 0x00RRGGBB, top row first.
struct Shot {
  int width = 0, height = 0;
  std::vector<uint32_t> bits;
  uint32_t At(int x, int y) const { return bits[size_t(y) * size_t(width) + size_t(x)]; }
  void Save(const std::string& path) const;
  // Pixels that differ from another shot of the same size.
  int Differences(const Shot& other) const;
};

Shot GrabClient(HWND window, RECT part = {0, 0, 0, 0});
void Click(HWND window, int x, int y, bool right = false);  // client coordinates
void PressKey(WORD key);
void TypeText(const char* text);
void Wheel(HWND window, int x, int y, int notches);  // client coordinates; negative scrolls down
std::string WindowText(HWND window);
// Concatenated texts of the window's child windows.
std::string ChildTexts(HWND window);
bool WaitUntil(const std::function<bool()>& pred, DWORD timeoutMs);
// The bound of a wait for something that must come: a busy machine can hold the program, or
// this test, for seconds, so it is a watchdog, not a measure.
constexpr DWORD kPatienceMs = 30000;
// The window's thread runs a menu's loop (a menu of its bar, open or only its title marked,
// or a pop-up menu); and a wait for that after the click that opens the menu, so that the keys
// meant for it do not reach the window.
bool InMenu(HWND window);
bool WaitForMenu(HWND window);
// The file is there and no one holds it open for writing (a recording's writer closes it once
// the file is complete).
bool FileWritten(const std::string& path);

class VorlikProcess {
 public:
  ~VorlikProcess();
  // Starts exe in its own folder (working folder: cwd, or the exe's folder when empty).
  bool Start(const std::string& exe, const std::string& cwd = "");
  // A visible top-level window of the process whose caption starts with the prefix.
  HWND FindWindowStarting(const char* prefix, DWORD timeoutMs);
  bool WaitExit(DWORD timeoutMs);
  bool Running() const;
  // The exit code of an ended process; STILL_ACTIVE while it runs.
  DWORD ExitCode() const;
  DWORD ProcessId() const { return info_.dwProcessId; }

 private:
  PROCESS_INFORMATION info_ = {};
};

// Clicks button `index` of a box of `count` equal buttons laid out along its bottom edge; false,
// without a click, while the box does not show that many buttons (not yet drawn).
bool ClickBoxButton(HWND box, int index, int count);
