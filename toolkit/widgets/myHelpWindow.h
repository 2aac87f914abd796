// TmyHelpWindow: a small pop-up that shows a read-only help text in a memo with a "Close" button
// under it. Closing only hides it; ShowText shows it again.
#pragma once

#include "widgets/myButtons.h"
#include "widgets/myMemo.h"
#include "widgets/myPanel.h"

class TmyHelpWindow : public TmyComponent {
 public:
  explicit TmyHelpWindow(HWND parent);
  ~TmyHelpWindow() override;

  // WM_CLOSE hides the window; it is never destroyed by it.
  LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override;

  void ShowText(const char* text);

  TmyMemo* GetMemo() const { return memo_; }
  Tmy_Btn2* GetCloseButton() const { return closeButton_; }
  TmyPanel* GetButtonPanel() const { return buttonPanel_; }

 private:
  void CloseClick(TmyControl* sender);
  void MemoKey(TmyControl* sender, uint32_t key, uint32_t flags);
  void CentreButton(TmyControl* sender);

  TmyMemo* memo_ = nullptr;
  Tmy_Btn2* closeButton_ = nullptr;
  TmyPanel* buttonPanel_ = nullptr;
};
