// Helpers of the edit, list and grid tests: typing through SendInput, key chords and the
// clipboard as the user's other programs see it.
#pragma once

#include <string>

#include "widget_fixture.h"
#include "widgets/myEdit.h"

class EditFixture : public WidgetTest {
 protected:
  void TearDown() override {
    Key(VK_SHIFT, true);
    Key(VK_CONTROL, true);
    PumpFor(20);
    WidgetTest::TearDown();
  }
  // Types lower-case letters, digits and '.', '-' through the keyboard.
  static void Type(const char* text) {
    for (const char* c = text; *c; ++c) {
      SHORT scan = VkKeyScanA(*c);
      Press(WORD(scan & 0xFF), (scan & 0x100) != 0);
    }
  }
  // A key pressed while a modifier is held.
  static void Chord(WORD modifier, WORD vk) {
    Key(modifier, false);
    PumpFor(20);
    Press(vk);
    Key(modifier, true);
    PumpFor(20);
  }
  static void ClickOn(TmyControl* c, int x, int y) {
    POINT p = At(c, x, y);
    ClickAt(p.x, p.y);
  }
  using WidgetTest::ClickOn;
  std::string ClipboardText() {
    std::string text;
    if (!OpenClipboard(window->GetHwnd())) return "<not open>";
    if (HANDLE data = GetClipboardData(CF_TEXT)) {
      if (auto* bytes = static_cast<const char*>(GlobalLock(data))) {
        text = bytes;
        GlobalUnlock(data);
      }
    } else {
      text = "<none>";
    }
    CloseClipboard();
    return text;
  }
  void SetClipboard(const char* text) {
    ASSERT_TRUE(OpenClipboard(window->GetHwnd()));
    EmptyClipboard();
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, strlen(text) + 1);
    memcpy(GlobalLock(block), text, strlen(text) + 1);
    GlobalUnlock(block);
    SetClipboardData(CF_TEXT, block);
    CloseClipboard();
  }
};
