// MsgWin: the main window's message window. It runs without a modal loop of its own: the owner
// is disabled while it is shown, and it closes (and frees itself) on "OK", Enter or Escape.
#pragma once

#include "framework/myComponents.h"

class Tmy_Btn2;
class TmyPanel;

class MsgWin : public TmyComponent {
 public:
  MsgWin(TmyComponent* owner, const TmyString& caption, const TmyString& text, int beep);
  ~MsgWin() override;

  void ChildKey(TmyControl* child, uint32_t* key, uint32_t flags) override;
  Tmy_Btn2* GetOkButton() const { return ok_; }

 private:
  void OnOk(TmyControl* sender);
  TmyPanel* text_ = nullptr;
  Tmy_Btn2* ok_ = nullptr;
};
