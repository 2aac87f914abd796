/*
 * Wraps a native multiline EDIT window as a component, drawing its own frame in the non-client
 * area. An optional custom scroll bar is docked on the right and kept in step with the text.
 * Change and scroll notices reach Command, which fires OnChange and resets the bar's range to the
 * line count, visible lines and first visible line. Moving the bar scrolls the edit by the
 * difference in lines. The remaining methods are thin wrappers around EM_ messages.
 */
#include "widgets/myMemo.h"

#include <cstring>
#include <vector>

#include "foundation/myApplication.h"
#include "widgets/myScrollBar.h"

namespace {
// Notice codes shifted into the high word, as in a WM_COMMAND wParam, because Command reads
// HIWORD.
constexpr WPARAM kChangeNotice = WPARAM(EN_CHANGE) << 16;
constexpr WPARAM kScrollNotice = WPARAM(EN_VSCROLL) << 16;
}  // namespace

TmyMemo::TmyMemo(HWND parent, int x, int y, int width, int height, DWORD style)
    : TmyComponent("", WS_CHILD, 0, 0, 0, 0, 0, parent) {
  OnChange.Clear();
  OnScroll.Clear();
  RegisterType(this, 8, "Memo");
  SetKeyPreview(0);
  // Created hidden and shown only after the frame is set up and the frame change has been applied.
  HWND edit = CreateWindowExA(0, "EDIT", "", style & ~WS_VISIBLE, x, y, width, height, parent, nullptr,
                              Application ? Application->GetInstance() : GetModuleHandleA(nullptr),
                              nullptr);
  if (!edit) return;
  Attach(edit);
  UpdateBoundsFromWindow();
  // Takes the frame width from half the difference between the window and client heights.
  SetFrameWidth((GetHeight() - GetClientHeight()) / 2);
  SetFrameKind(3);
  SetWindowPos(edit, nullptr, 0, 0, 0, 0,
               SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  UpdateBoundsFromWindow();
  SetVisible(1);
  SetFont(GetFont());
}

TmyMemo::~TmyMemo() {
  delete scrollBar_;
  scrollBar_ = nullptr;
}

void TmyMemo::GetClientRect(RECT* rect) {
  *rect = {0, 0, 0, 0};
  if (GetHwnd()) ::GetClientRect(GetHwnd(), rect);
}

LRESULT TmyMemo::WndProc(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_SIZE: {
      LRESULT result = TmyComponent::WndProc(message, wParam, lParam);
      // A resize changes how many lines are visible, so the scroll bar's range is recomputed.
      Command(kScrollNotice);
      return result;
    }
    case WM_NCCALCSIZE:
      if (wParam) {
        auto* sizes = reinterpret_cast<NCCALCSIZE_PARAMS*>(lParam);
        // Shrinks the client area by the frame size on every side, so WM_NCPAINT can draw the
        // frame there.
        InflateRect(&sizes->rgrc[0], -FrameSize(), -FrameSize());
        return 0;
      }
      break;
    case WM_NCPAINT:
      PaintFrame();
      return 0;
    case WM_MOUSEWHEEL:
      // Scrolls one line per wheel notch, opposite to the delta's sign: one forward notch of 120
      // scrolls up one line.
      Send(EM_LINESCROLL, 0, -(GET_WHEEL_DELTA_WPARAM(wParam) / WHEEL_DELTA));
      return TmyComponent::WndProc(message, wParam, lParam);
    default:
      break;
  }
  return TmyComponent::WndProc(message, wParam, lParam);
}

void TmyMemo::PaintFrame() {
  HWND window = GetHwnd();
  if (!window) return;
  HDC dc = GetWindowDC(window);
  RECT r;
  GetWindowRect(window, &r);
  OffsetRect(&r, -r.left, -r.top);
  DrawFrame(dc, &r, GetFrameKind(), GetFrameWidth(), GetShade() & 0xFF, GetFaceColour());
  ::ReleaseDC(window, dc);
}

void TmyMemo::Changed() { OnChange(this); }

int TmyMemo::Command(WPARAM wParam) {
  const WPARAM notice = HIWORD(wParam);
  if (notice == EN_CHANGE) Changed();
  if ((notice == EN_CHANGE || notice == EN_VSCROLL) && scrollBar_) {
    const int lines = GetLineCount();
    const int first = GetFirstVisibleLine();
    RECT format = {};
    Send(EM_GETRECT, 0, reinterpret_cast<LPARAM>(&format));
    const int lineHeight = GetTextHeight();
    // No measured font yet: no lines are known to be visible.
    int visible = lineHeight > 0 ? (format.bottom - format.top) / lineHeight : 0;
    if (visible > lines) visible = lines;
    scrollBar_->SetRange(0, lines, visible, first);
    OnScroll(this);
  }
  return 0;
}

void TmyMemo::SetScrollBar(int on, COLORREF colour) {
  // With a bar already present, only its colour is updated.
  if (on && scrollBar_) {
    if (colour != COLORREF(-1)) scrollBar_->SetTextColour(colour);
    return;
  }
  if (on) {
    scrollBar_ = new TmyScrollBar(GetHwnd(), true, 0, 0, 16, 40, kDockRight);
    scrollBar_->SetWindowStyle(scrollBar_->GetWindowStyle() & ~LONG_PTR(WS_TABSTOP));
    // A right margin the width of the bar keeps the text from running under it.
    SetRightMargin(scrollBar_->GetWidth());
    if (colour != COLORREF(-1)) scrollBar_->SetTextColour(colour);
    scrollBar_->OnChange.Bind<TmyMemo, &TmyMemo::ScrollBarChanged>(this);
    // Fills in the bar's range at once; this also fires OnChange through Changed.
    Command(kChangeNotice);
    return;
  }
  delete scrollBar_;
  scrollBar_ = nullptr;
  SetRightMargin(0);
}

void TmyMemo::ScrollBarChanged(TmyControl*) {
  if (!scrollBar_) return;
  Send(EM_LINESCROLL, 0, LPARAM(scrollBar_->GetPosition() - GetFirstVisibleLine()));
  OnScroll(this);
}

void TmyMemo::SetFont(HFONT font) {
  TmyComponent::SetFont(font);
  // Setting a font resets the edit's margins, so the scroll bar's margin is applied again.
  if (scrollBar_) SetRightMargin(scrollBar_->GetWidth());
}

void TmyMemo::SetTextRaw(const char* text) {
  TmyComponent::SetTextRaw(text);
  if (GetHwnd())
    SendMessageA(GetHwnd(), WM_COMMAND, kScrollNotice, reinterpret_cast<LPARAM>(GetHwnd()));
}

// ---- lines and text -----------------------------------------------------------------------------

int TmyMemo::GetLineCount() { return int(Send(EM_GETLINECOUNT)); }
int TmyMemo::GetFirstVisibleLine() { return int(Send(EM_GETFIRSTVISIBLELINE)); }
int TmyMemo::LineIndex(int line) { return int(Send(EM_LINEINDEX, WPARAM(line))); }
// EM_LINELENGTH takes a character index, so the line number is turned into one first.
int TmyMemo::GetLineLength(int line) { return int(Send(EM_LINELENGTH, WPARAM(LineIndex(line)))); }

TmyString TmyMemo::GetLine(int line) {
  int length = GetLineLength(line);
  // At least 2, because EM_GETLINE reads the buffer capacity from its first WORD.
  if (length < 2) length = 2;
  std::vector<char> buffer(size_t(length) + 2, 0);
  *reinterpret_cast<WORD*>(buffer.data()) = WORD(length + 1);
  int copied = int(Send(EM_GETLINE, WPARAM(line), reinterpret_cast<LPARAM>(buffer.data())));
  if (copied < 0) copied = 0;
  if (copied > length) copied = length;
  // EM_GETLINE does not null-terminate the line, so the copied count gives the length.
  return TmyString(buffer.data(), uint32_t(copied));
}

int TmyMemo::GetLineRaw(int line, char* buffer, int size) {
  if (size < 2 || !buffer) return 0;
  *reinterpret_cast<WORD*>(buffer) = WORD(size > 0xFFFF ? 0xFFFF : size);
  int copied = int(Send(EM_GETLINE, WPARAM(line), reinterpret_cast<LPARAM>(buffer)));
  if (copied < 0) copied = 0;
  if (copied > size) copied = size;
  buffer[copied] = 0;
  return copied;
}

void TmyMemo::AddLine(const TmyString& text) {
  const int last = GetLineCount() - 1;
  // Appends after the last line's text and adds a line break.
  InsertText(LineIndex(last) + GetLineLength(last), text + "\r\n");
}

void TmyMemo::AppendRaw(const char* text) {
  const int last = GetLineCount() - 1;
  InsertTextRaw(LineIndex(last) + GetLineLength(last), text);
}

void TmyMemo::InsertText(int position, const TmyString& text) { InsertTextRaw(position, text.CStr()); }

void TmyMemo::InsertTextRaw(int position, const char* text) {
  SetSelection(position, 0);
  ReplaceSelectionRaw(text);
}

void TmyMemo::ReplaceLine(int line, const TmyString& text) { ReplaceLineRaw(line, text.CStr()); }

void TmyMemo::ReplaceLineRaw(int line, const char* text) {
  SetSelection(LineIndex(line), GetLineLength(line));
  ReplaceSelectionRaw(text);
}

void TmyMemo::SetReadOnly(int on) { Send(EM_SETREADONLY, WPARAM(on != 0)); }
int TmyMemo::IsReadOnly() { return (GetWindowStyle() & ES_READONLY) ? 1 : 0; }

void TmyMemo::SetRightMargin(int pixels) {
  // The high word of the lparam carries the right margin in pixels.
  Send(EM_SETMARGINS, EC_RIGHTMARGIN, MAKELPARAM(0, pixels));
}

int TmyMemo::GetRightMargin() { return HIWORD(Send(EM_GETMARGINS)); }

int TmyMemo::GetSelection(int* start, int* length) {
  DWORD from = 0, to = 0;
  LRESULT r = Send(EM_GETSEL, reinterpret_cast<WPARAM>(&from), reinterpret_cast<LPARAM>(&to));
  if (r == -1) return 0;
  if (start) *start = int(from);
  if (length) *length = int(to - from);
  return 1;
}

void TmyMemo::SetSelection(int start, int length) { Send(EM_SETSEL, WPARAM(start), LPARAM(start + length)); }
void TmyMemo::ReplaceSelection(const TmyString& text) { ReplaceSelectionRaw(text.CStr()); }
void TmyMemo::ReplaceSelectionRaw(const char* text) {
  Send(EM_REPLACESEL, 0, reinterpret_cast<LPARAM>(text ? text : ""));
}

int TmyMemo::LineFromChar(int index, int* column, int* line) {
  int l = int(Send(EM_LINEFROMCHAR, WPARAM(index)));
  if (column) *column = index - LineIndex(l);
  if (line) *line = l;
  return l;
}

int TmyMemo::PosFromChar(int index, int* x, int* y) {
  LRESULT r = Send(EM_POSFROMCHAR, WPARAM(index));
  // Coordinates are sign-extended from 16 bits because they can be negative when the text is
  // scrolled.
  int px = int(int16_t(LOWORD(r))), py = int(int16_t(HIWORD(r)));
  if (x) *x = px;
  if (y) *y = py;
  return py;
}

int TmyMemo::CharFromPos(int x, int y) {
  // Packs x into the low word and y into the high word.
  return int(Send(EM_CHARFROMPOS, 0, LPARAM((x & 0xFFFF) | (uint32_t(y & 0xFFFF) << 16))));
}

void TmyMemo::LimitText(int count) { Send(EM_LIMITTEXT, WPARAM(count)); }

void TmyMemo::GetCaret(int* column, int* line) {
  int start = 0;
  // The caret is taken as the start of the selection.
  GetSelection(&start, nullptr);
  LineFromChar(start, column, line);
}

void TmyMemo::SetCaret(int column, int line) { SetSelection(LineIndex(line) + column, 0); }
