// TmyMemo: the windowed multi-line text control on a system EDIT window, with the toolkit's frame
// around it and optionally the toolkit's vertical scroll bar in place of the system one.
#pragma once

#include "foundation/myString.h"
#include "framework/myComponents.h"

class TmyScrollBar;

class TmyMemo : public TmyComponent {
 public:
  // The window is created hidden and shown once it is set up.
  TmyMemo(HWND parent, int x, int y, int width, int height, DWORD style);
  ~TmyMemo() override;

  void SetFont(HFONT font) override;
  int Command(WPARAM wParam) override;
  LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override;
  // The frame lies outside the client area of the EDIT window.
  void GetClientRect(RECT* rect) override;

  virtual void PaintFrame();
  virtual void Changed();
  // On: the toolkit's scroll bar at the right edge (colour -1 keeps the default); off: none.
  virtual void SetScrollBar(int on, COLORREF colour);
  virtual TmyScrollBar* GetScrollBar() { return scrollBar_; }
  virtual int GetLineCount();
  virtual int GetLineLength(int line);
  virtual TmyString GetLine(int line);
  // Copies at most size characters of the line and a terminating zero; 0 for a size below 2.
  virtual int GetLineRaw(int line, char* buffer, int size);
  virtual void AddLine(const TmyString& text);
  virtual void AppendRaw(const char* text);
  virtual void InsertText(int position, const TmyString& text);
  virtual void InsertTextRaw(int position, const char* text);
  virtual void ReplaceLine(int line, const TmyString& text);
  virtual void ReplaceLineRaw(int line, const char* text);
  virtual void SetReadOnly(int on);
  virtual int IsReadOnly();
  virtual void SetRightMargin(int pixels);
  void SetTextRaw(const char* text) override;
  virtual int GetSelection(int* start, int* length);
  virtual void SetSelection(int start, int length);
  virtual void ReplaceSelection(const TmyString& text);
  virtual void ReplaceSelectionRaw(const char* text);

  int LineIndex(int line);
  int LineFromChar(int index, int* column, int* line);
  int PosFromChar(int index, int* x, int* y);
  int CharFromPos(int x, int y);
  void LimitText(int count);
  void GetCaret(int* column, int* line);
  void SetCaret(int column, int line);
  void Clear() { SetTextRaw(""); }
  int GetFirstVisibleLine();
  int GetRightMargin();

  TmyEvent<TmyControl*> OnChange;
  TmyEvent<TmyControl*> OnScroll;

 private:
  void ScrollBarChanged(TmyControl* sender);
  LRESULT Send(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) {
    return GetHwnd() ? SendMessageA(GetHwnd(), message, wParam, lParam) : 0;
  }

  TmyScrollBar* scrollBar_ = nullptr;
};
