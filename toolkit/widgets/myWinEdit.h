// TmyEdit: the older windowed single-line editor: a component that adopts a system EDIT window,
// lets it edit while it has the focus, paints the text itself with the toolkit's colours and
// shadow while it has not, and draws the toolkit's frame in the non-client area with an
// optional text (a unit) inside the frame at the right.
#pragma once

#include "foundation/myString.h"
#include "framework/myComponents.h"

class TmyEdit : public TmyComponent {
 public:
  // Asks the edit's own window to lay out the frame for a new frame-text width (wParam).
  static constexpr UINT kSetFrameTextWidth = WM_USER + 122;

  TmyEdit(HWND parent, int x, int y, int width, int height, DWORD style);
  ~TmyEdit() override;

  void Paint(HDC dc) override;
  void Resized() override;
  void FocusChanged(int focused) override;
  void Invalidate() override;
  void SetFont(HFONT font) override;
  int Command(WPARAM wParam) override;
  LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override;

  virtual void PaintFrame(HDC dc, RECT* rect);
  virtual void PaintFrameText(HDC dc);
  virtual void FireChange();
  virtual void SetFrameText(const TmyString& text);
  virtual int GetFrameTextWidth();
  virtual void SetFrameTextWidth(int width);
  virtual void SetReadOnly(int on);
  virtual int IsReadOnly();
  virtual void GetInnerRect(RECT* out);

  TmyString GetFrameText() const { return frameText_; }
  void SetPasswordChar(char c);
  char GetPasswordChar();
  void SetLimitText(int count);
  int GetLimitText();
  // The start of the selection; the end goes to end when given.
  int GetSelection(int* end);
  // End -1: the start.
  void SetSelection(int start, int end);

  TmyEvent<TmyControl*> OnChange;

 private:
  void RecomputeFrame();
  LRESULT Send(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) {
    return GetHwnd() ? SendMessageA(GetHwnd(), message, wParam, lParam) : 0;
  }

  TmyString frameText_;
  int32_t frameTextWidth_ = 0;
};
