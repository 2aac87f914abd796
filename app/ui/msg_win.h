// MsgWin: the main window's non-blocking message window (warnings and errors that must not stop
// the program). The text over one "OK" button; Enter, Escape and "OK" close it. It beeps once
// when created (beep -1: no sound) and returns nothing to its owner.
#pragma once

#include "ui/abstract_modal_win.h"

class TmyPanel;

class MsgWin : public AbstractModalWin {
 public:
  MsgWin(TmyComponent* parent, const TmyString& caption, const TmyString& text, int beep);
  ~MsgWin() override;

  void CreateContents() override;
  void OnOk(TmyControl* sender) override;
  TmyPanel* GetTextLabel() const { return label_; }

 private:
  const char* text_;  // read only while the dialog is built
  // A window of its own, so that the text can be read from the window tree.
  TmyPanel* label_ = nullptr;
};
