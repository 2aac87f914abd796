// TmyMsgBox: the toolkit's message box: a topmost pop-up with a text panel sized to the message
// and one to four buttons, shown modally over its owner. Keys can be mapped to buttons.
#pragma once

#include "widgets/myButtons.h"
#include "widgets/myPanel.h"

class TmyMsgBox : public TmyComponent {
 public:
  static constexpr int kMaxButtons = 4;
  static constexpr uint8_t kNoButton = 255;
  // Count 0 gives one button, above four gives four; every button starts as " OK ".
  TmyMsgBox(HWND owner, int buttonCount, const char* caption);
  ~TmyMsgBox() override;

  // Clicks the button mapped to the key.
  void ChildKey(TmyControl* child, uint32_t* key, uint32_t flags) override;

  // Sets a button's caption and sizes it; all buttons keep one size, the largest. The third value
  // is accepted for callers and not used.
  void SetButton(int index, const TmyString& caption, int height = 0);
  void SetKeyButton(uint32_t key, uint32_t index);
  void SetEnterButton(uint8_t index) { keyMap_[VK_RETURN] = index; }
  void SetEscapeButton(uint8_t index) { keyMap_[VK_ESCAPE] = index; }
  // Shows the text and runs the box; the index of the button that ended it, -2 when closed.
  int SetText(const TmyString& text, int centreOnScreen);
  int Execute(int centreOnScreen, int arrangeButtons);

  TmyPanel* GetTextPanel() const { return textPanel_; }
  Tmy_Btn2* GetButton(int index) const;
  int GetButtonCount() const { return int(count_); }
  HWND GetOwner() const { return owner_; }

 private:
  TmyPanel* textPanel_ = nullptr;
  Tmy_Btn2** buttons_ = nullptr;
  uint32_t count_ = 0;
  HWND owner_ = nullptr;
  uint8_t keyMap_[256];
};
