/*
 * Wraps a system EDIT window in a toolkit component: the constructor creates and adopts the
 * window, the getters and setters forward to EDIT messages, and Command turns EN_CHANGE into
 * OnChange. WndProc shrinks the client area by the frame size and by the frame-text width, then
 * paints the frame and the frame text into the non-client area. Paint lets the EDIT draw itself
 * only while it has the focus; otherwise it draws the text itself, masked by the password
 * character, with the toolkit's style values. The frame-text width settles over two passes:
 * PaintFrameText posts kSetFrameTextWidth when the measured width differs, and it paints on the
 * next pass.
 */
#include "widgets/myWinEdit.h"

#include "foundation/myApplication.h"
#include "framework/myDraw.h"

namespace {
// Packed for EM_SETMARGINS, with a left margin of 1 in the low word and a right margin of 1 in the
// high word. PaintFrameText compares EM_GETMARGINS against this same value.
constexpr LPARAM kOnePixelMargins = 0x10001;
}  // namespace

TmyEdit::TmyEdit(HWND parent, int x, int y, int width, int height, DWORD style)
    : TmyComponent("", WS_CHILD, 0, 0, 0, 0, 0, parent), frameText_(16) {
  OnChange.Clear();
  RegisterType(this, 7, "Edit");
  SetKeyPreview(0);
  // The component is built without a window and then adopts the EDIT created here. If creation
  // fails, the constructor returns with nothing attached, and Send then does nothing and returns
  // 0.
  HWND edit = CreateWindowExA(0, "EDIT", "", style, x, y, width, height, parent, nullptr,
                              Application ? Application->GetInstance() : GetModuleHandleA(nullptr),
                              nullptr);
  if (!edit) return;
  Attach(edit);
  UpdateBoundsFromWindow();
  // The system border on each side is half the difference between window height and client height.
  // For example, height 24 with client height 20 gives a frame width of 2.
  SetFrameWidth((GetHeight() - GetClientHeight()) / 2);
  SetFrameKind(IsAnimated() ? 7 : 3);
  UpdateBoundsFromWindow();
  Send(WM_SETFONT, reinterpret_cast<WPARAM>(GetFont()), 0);
  Send(EM_SETMARGINS, EC_LEFTMARGIN | EC_RIGHTMARGIN, kOnePixelMargins);
  SetState(kStateTabStop, 1);
  // The hidden state follows WS_VISIBLE in the given style.
  SetState(kStateHidden, (style & WS_VISIBLE) ? 0 : 1);
  SetCursor(LoadCursorA(nullptr, IDC_IBEAM));
}

TmyEdit::~TmyEdit() = default;

void TmyEdit::RecomputeFrame() {
  // SWP_FRAMECHANGED makes the window send WM_NCCALCSIZE and redraw its frame. This is how a new
  // frame text or frame-text width takes effect.
  if (GetHwnd())
    SetWindowPos(GetHwnd(), nullptr, 0, 0, 0, 0,
                 SWP_FRAMECHANGED | SWP_NOZORDER | SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
}

void TmyEdit::SetReadOnly(int on) { Send(EM_SETREADONLY, on ? TRUE : FALSE); }
// Reads the style bit that EM_SETREADONLY sets, so it reflects SetReadOnly.
int TmyEdit::IsReadOnly() { return (GetWindowStyle() & ES_READONLY) ? 1 : 0; }
// Cast through uint8_t so that characters above 127 are not sign-extended into WPARAM.
void TmyEdit::SetPasswordChar(char c) { Send(EM_SETPASSWORDCHAR, WPARAM(uint8_t(c))); }
char TmyEdit::GetPasswordChar() { return char(Send(EM_GETPASSWORDCHAR)); }
void TmyEdit::SetLimitText(int count) { Send(EM_LIMITTEXT, WPARAM(count)); }
int TmyEdit::GetLimitText() { return int(Send(EM_GETLIMITTEXT)); }

int TmyEdit::GetSelection(int* end) {
  DWORD start = 0, stop = 0;
  Send(EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&stop));
  if (end) *end = int(stop);
  return int(start);
}

void TmyEdit::SetSelection(int start, int end) { Send(EM_SETSEL, WPARAM(start), LPARAM(end == -1 ? start : end)); }

void TmyEdit::SetFrameText(const TmyString& text) {
  frameText_ = text;
  RecomputeFrame();
}

int TmyEdit::GetFrameTextWidth() { return frameTextWidth_; }

void TmyEdit::SetFrameTextWidth(int width) {
  frameTextWidth_ = width;
  RecomputeFrame();
  UpdateBoundsFromWindow();
}

// Widened by frameTextWidth_ so the rectangle also covers the strip that WM_NCCALCSIZE takes off
// the right for the frame text.
void TmyEdit::GetInnerRect(RECT* out) {
  TmyComponent::GetClientRect(out);
  out->right += frameTextWidth_;
}

void TmyEdit::FireChange() { OnChange(this); }

int TmyEdit::Command(WPARAM wParam) {
  // Only EN_CHANGE, in the high word of wParam, is acted on. Other notifications are ignored and 0
  // is returned.
  if (HIWORD(wParam) == EN_CHANGE) FireChange();
  return 0;
}

void TmyEdit::Invalidate() {
  TmyComponent::Invalidate();
  // Also reframes, so the non-client frame and the frame text are redrawn along with the client
  // area.
  RecomputeFrame();
}

void TmyEdit::SetFont(HFONT font) {
  TmyComponent::SetFont(font);
  Send(EM_SETMARGINS, EC_LEFTMARGIN | EC_RIGHTMARGIN, kOnePixelMargins);
}

void TmyEdit::Resized() { TmyComponent::Resized(); }

void TmyEdit::FocusChanged(int focused) {
  TmyComponent::FocusChanged(focused);
  // The frame text's shadow depends on the focus, so the frame is redrawn when there is text.
  // Invalidate then switches between the EDIT's own painting and Paint's.
  if (frameText_.Length()) RecomputeFrame();
  Invalidate();
}

LRESULT TmyEdit::WndProc(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    // Only when wParam is nonzero: rect_ takes the proposed window size, and the client rectangle
    // loses FrameSize on every side plus frameTextWidth_ more on the right, which is where
    // PaintFrameText draws.
    case WM_NCCALCSIZE:
      if (wParam) {
        auto* sizes = reinterpret_cast<NCCALCSIZE_PARAMS*>(lParam);
        RECT& r = sizes->rgrc[0];
        rect_.right = rect_.left + (r.right - r.left);
        rect_.bottom = rect_.top + (r.bottom - r.top);
        const int f = FrameSize();
        r.left += f;
        r.top += f;
        r.bottom -= f;
        r.right -= f + frameTextWidth_;
        return 0;
      }
      break;
    // Paints the whole window rectangle through the window DC and returns 0, so WM_NCPAINT never
    // reaches the base WndProc.
    case WM_NCPAINT: {
      if (HDC dc = GetWindowDC(GetHwnd())) {
        RECT all = {0, 0, GetWidth(), GetHeight()};
        PaintFrame(dc, &all);
        ::ReleaseDC(GetHwnd(), dc);
      }
      return 0;
    }
    // Posted by PaintFrameText. After reframing, the message still goes on to the base WndProc.
    case kSetFrameTextWidth:
      SetFrameTextWidth(int(wParam));
      break;
    default:
      break;
  }
  return TmyComponent::WndProc(message, wParam, lParam);
}

void TmyEdit::PaintFrame(HDC dc, RECT* rect) {
  DrawFrame(dc, rect, GetFrameKind(), GetFrameWidth(), GetShade() & 0xFF, GetFaceColour());
  PaintFrameText(dc);
}

// The width is the text extent plus 2, or 0 with no text. A change is posted rather than applied,
// and nothing is drawn on this pass. For example, text measuring 14 pixels with a stored width of
// 0 posts 16; the reframe recomputes the frame, and the next paint finds 16 and draws.
void TmyEdit::PaintFrameText(HDC dc) {
  int width = 0;
  if (frameText_.Length()) {
    SIZE size = {0, 0};
    GetTextExtent(frameText_.CStr(), &size, GetFont(), dc);
    width = size.cx + 2;
  }
  if (width != frameTextWidth_) {
    ::PostMessageA(GetHwnd(), kSetFrameTextWidth, WPARAM(width), 0);
    return;
  }
  RECT window;
  GetWindowRect(GetHwnd(), &window);
  RECT area = {0, 0, window.right - window.left, window.bottom - window.top};
  // The strip is the rightmost frameTextWidth_ pixels inside the frame.
  InflateRectBy(&area, -FrameSize());
  area.left = area.right - frameTextWidth_;
  // Margins found reset away from one pixel each are restored, and the frame and client area are
  // redrawn.
  if (Send(EM_GETMARGINS) != kOnePixelMargins) {
    Send(EM_SETMARGINS, EC_LEFTMARGIN | EC_RIGHTMARGIN, kOnePixelMargins);
    RecomputeFrame();
    TmyComponent::Invalidate();
  }
  FillRectColour(dc, &area, GetTextBackColour());
  // When the client area can hold a text line, the frame text starts at the top of the EDIT's
  // formatting rectangle, lining it up with the edited text.
  if (GetClientHeight() >= GetTextHeight()) {
    RECT format = {};
    Send(EM_GETRECT, 0, reinterpret_cast<LPARAM>(&format));
    area.top += format.top;
  }
  if (!frameText_.Length()) return;
  int32_t values[kStyleValueCount];
  for (int i = 0; i < kStyleValueCount; ++i) values[i] = GetStyleValue(i);
  if (!IsEnabled()) values[kStyleText] = GetStyleValue(kStyleDisabledText);
  // No shadow is drawn on the frame text while the EDIT has the focus.
  if (::GetFocus() == GetHwnd()) values[kStyleTextShadow] = 0;
  DrawTextInRect(dc, &area, frameText_.CStr(), GetFont(), 0x11, values);
}

void TmyEdit::Paint(HDC dc) {
  // While focused, the EDIT paints its own text and caret.
  if (::GetFocus() == GetHwnd()) {
    TmyComponent::Paint(dc);
    return;
  }
  RECT format = {};
  Send(EM_GETRECT, 0, reinterpret_cast<LPARAM>(&format));
  TmyString text = GetText();
  // A password character masks the text with one copy per character.
  if (const char c = GetPasswordChar()) text = StringOfChar(c, text.Length());
  RECT client;
  ::GetClientRect(GetHwnd(), &client);
  FillRectColour(dc, &client, GetTextBackColour());
  const LONG_PTR style = GetWindowStyle();
  // The alignment flag follows ES_RIGHT first, then ES_CENTER, and otherwise a third value for
  // left-aligned text.
  const uint32_t flags = (style & ES_RIGHT) ? 0x42 : (style & ES_CENTER) ? 0x44 : 0x41;
  int32_t values[kStyleValueCount];
  for (int i = 0; i < kStyleValueCount; ++i) values[i] = GetStyleValue(i);
  if (!IsEnabled()) values[kStyleText] = GetStyleValue(kStyleDisabledText);
  DrawTextInRect(dc, &format, text.CStr(), GetFont(), flags, values);
  TmyControl::Paint(dc);
}
