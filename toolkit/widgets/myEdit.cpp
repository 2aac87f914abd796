/*
 * Implements a single-line text editor that keeps its text as wide characters, handles all editing
 * itself and paints into a DC it is given. Edits go through SetSelection and ReplaceSelection,
 * which clamp the caret and anchor and call TextChanged. TextChanged sets needsMeasure_, so the
 * next Paint measures per-character widths into widths_ and places the text at origin_. Caret and
 * hit-testing map between indices and x through widths_, origin_ and the horizontal scroll_. The
 * caret is an XOR line toggled by a blink timer, so every draw must be matched by an erase. An
 * optional suffix text takes suffixWidth_ pixels on the right.
 */
#include "widgets/myEdit.h"

#include <cstdlib>
#include <cstring>

#include "framework/myComponents.h"
#include "framework/myDraw.h"

namespace {

// Passed as the anchor to SetSelection to collapse the selection onto the caret.
constexpr uint32_t kNoAnchor = 0xFFFFFFFFu;

bool IsFileNameReserved(uint32_t c) {
  return c == '\\' || c == '/' || c == ':' || c == '*' || c == '?' || c == '"' || c == '>' || c == '<';
}

// The high bit of GetAsyncKeyState means the key is down at the moment of the call, not when the
// message was queued.
bool KeyHeld(int vk) { return (GetAsyncKeyState(vk) & 0x8000) != 0; }

}  // namespace

Tmy_Edit::Tmy_Edit(TmyControl* parent, int x, int y, int width, int height, uint32_t alignment)
    : TmyControl(parent, x, y, width, height), suffix_(16), text_(16), composition_(16),
      alignment_(alignment) {
  OnChange.Clear();
  RegisterType(this, 94, "_Edit");
  style_.MakeUnique();
  // kStyleSelection is 9, so the style record needs ten entries before the selection colour can be
  // stored.
  style_.GetRecord()->Resize(10);
  style_.GetRecord()->SetRawValue(kStyleSelection, int32_t(GetSysColor(COLOR_HIGHLIGHT)));
  SetCursor(LoadCursorA(nullptr, IDC_IBEAM));
  SetKeyPreview(0);
  SetState(kStateTabStop, 1);
  SetFrameWidth(3);
  SetFrameKind(3);
  SetTextBackColour(0);
}

Tmy_Edit::~Tmy_Edit() {
  free(widths_);
  widths_ = nullptr;
}

// ---- text and selection -------------------------------------------------------------------------

void Tmy_Edit::SetText(const TmyString& text) {
  TmyWString wide(text.CStr(), CP_ACP, -1);
  // Setting equal text returns early without firing OnChange or moving the caret.
  if (wide == text_) return;
  text_ = wide;
  FireChange();
  SetSelection(0, kNoAnchor);
  scroll_ = 0;
  TextChanged();
}

TmyString Tmy_Edit::GetText() const { return TmyString(text_.CStr(), CP_ACP, -1); }

void Tmy_Edit::SetMaxLength(uint32_t count) {
  maxLength_ = count;
  // A count of 0 means no limit, as in ReplaceSelection. Shortening the text re-runs SetSelection
  // so the caret and anchor are clamped to the new length.
  if (count && text_.Length() > count) {
    text_ = text_.Mid(0, count);
    SetSelection(caret_, anchor_);
    TextChanged();
  }
}

void Tmy_Edit::SetSelection(uint32_t caret, uint32_t anchor) {
  // Both ends are clamped to the text length, so out-of-range values become the end of the text.
  // The caret is marked as moved so the next focused Paint recomputes caretX_ and scroll_.
  if (anchor == kNoAnchor) anchor = caret;
  const uint32_t length = text_.Length();
  caret_ = caret > length ? length : caret;
  anchor_ = anchor > length ? length : anchor;
  Invalidate();
  caretMoved_ = true;
}

void Tmy_Edit::ReplaceSelection(const TmyWString& text) {
  // Does nothing when read-only, or when there is neither a selection to delete nor text to
  // insert.
  if (readOnly_ || (caret_ == anchor_ && text.Length() == 0)) return;
  const uint32_t start = caret_ < anchor_ ? caret_ : anchor_;
  const uint32_t count = caret_ < anchor_ ? anchor_ - caret_ : caret_ - anchor_;
  TmyWString insert = text;
  if (maxLength_) {
    // Computed in 64 bits so the sum cannot wrap. Example: text 8, maxLength 10, selection 2,
    // insert 5 gives a total of 11 and an excess of 1, so 4 characters are inserted. If the whole
    // insert is cut, the selection is still deleted.
    const uint64_t total = uint64_t(text_.Length()) + insert.Length() - count;
    if (total > maxLength_) {
      uint64_t excess = total - maxLength_;
      if (excess > insert.Length()) excess = insert.Length();
      insert.DeleteRight(uint32_t(excess));
    }
  }
  // Case mode 1 upper-cases and mode 2 lower-cases the inserted text only; existing text is left
  // as it is.
  if (caseMode_ == 1)
    insert = insert.ToUpper();
  else if (caseMode_ == 2)
    insert = insert.ToLower();
  text_ = text_.Replace(start, count, insert);
  // The caret lands just after the inserted text, with no selection.
  SetSelection(start + insert.Length(), kNoAnchor);
  TextChanged();
  FireChange();
}

void Tmy_Edit::SetPasswordChar(char c) {
  passwordChar_ = c;
  TextChanged();
}

void Tmy_Edit::SetReadOnly(int on) {
  readOnly_ = on != 0;
  SetState(kStateTabStop, on ? 0 : 1);
}

int Tmy_Edit::IsReadOnly() { return readOnly_; }
void Tmy_Edit::SetCaseMode(int mode) { caseMode_ = mode; }

void Tmy_Edit::SetAlignment(uint32_t flags) {
  alignment_ = flags;
  Invalidate();
}

void Tmy_Edit::TextChanged() {
  needsMeasure_ = true;
  Invalidate();
}

int Tmy_Edit::NeedsMeasure() { return needsMeasure_; }
void Tmy_Edit::FireChange() { OnChange(this); }

TmyWString Tmy_Edit::ShownText() const {
  if (!passwordChar_) return text_ + composition_;
  // Cast through uint8_t so a password character above 127 does not sign-extend into a negative
  // wchar_t. The mask also covers the composition, so its length shows too.
  return WStringOfChar(wchar_t(uint8_t(passwordChar_)), text_.Length() + composition_.Length());
}

// ---- suffix -------------------------------------------------------------------------------------

int Tmy_Edit::MeasureSuffix(HDC dc) {
  if (suffix_.Length() == 0) return 0;
  SIZE size = {0, 0};
  GetTextExtent(suffix_.CStr(), &size, GetFont(), dc);
  // Two pixels of padding are added to the measured suffix width.
  return size.cx + 2;
}

void Tmy_Edit::SetSuffix(const TmyString& suffix) {
  suffix_ = suffix;
  needsMeasure_ = true;
  // Measures on the control's own DC because this can be called outside painting.
  HDC dc = GetDC();
  int width = MeasureSuffix(dc);
  if (width != suffixWidth_) SetSuffixWidth(width);
  ReleaseDC(dc);
  SetSelection(caret_, anchor_);
  Invalidate();
}

int Tmy_Edit::GetSuffixWidth() { return suffixWidth_; }

void Tmy_Edit::SetSuffixWidth(int width) {
  suffixWidth_ = width;
  RECT area;
  GetClientRect(&area);
  // The text is aligned inside the client area to the left of the suffix, and origin_ keeps the
  // top-left of that aligned box.
  area.right -= width;
  RECT placed = {0, 0, textSize_.cx, textSize_.cy};
  AlignRectIn(&area, alignment_, &placed);
  origin_ = {placed.left, placed.top};
  Invalidate();
}

// ---- measuring and positions --------------------------------------------------------------------

void Tmy_Edit::ReserveWidths(uint32_t count) {
  // Keeps at least 12 entries. If realloc fails, the old buffer and capacity stay as they were.
  // measured_ is cut back so it never counts entries beyond the buffer.
  if (count < 12) count = 12;
  if (count == widthCapacity_) return;
  auto* grown = static_cast<int32_t*>(realloc(widths_, size_t(count) * sizeof(int32_t)));
  if (!grown) return;
  widths_ = grown;
  widthCapacity_ = count;
  if (measured_ > count) measured_ = count;
}

void Tmy_Edit::MeasureText(SIZE* out, HDC dc, HFONT font, const TmyWString& shown, int32_t* widths) {
  HGDIOBJ old = SelectObject(dc, font);
  uint32_t length = shown.Length();
  // Only as many widths as the buffer holds are measured; later characters get no entry.
  if (length > widthCapacity_) length = widthCapacity_;
  if (length && widths) {
    GCP_RESULTSW results = {};
    results.lStructSize = sizeof results;
    results.lpDx = reinterpret_cast<int*>(widths);
    results.nGlyphs = length;
    memset(widths, 0, size_t(length) * sizeof(int32_t));
    // Fills the advance of each character into widths.
    GetCharacterPlacementW(dc, shown.CStr(), int(length), int(length), &results, 0);
    for (uint32_t i = 0; i < length; ++i) {
      ABC abc;
      const UINT c = shown.CStr()[i];
      if (GetCharABCWidthsW(dc, c, c, &abc)) {
        const int sum = abc.abcA + int(abc.abcB) + abc.abcC;
        // Where a glyph's full ABC extent exceeds its advance, such as an overhanging italic, the
        // larger value is kept.
        if (sum > widths[i]) widths[i] = sum;
      }
    }
  }
  SIZE size = {0, 0};
  if (shown.Length() == 0) {
    // Empty text is measured with sample glyphs to get a line height, and its width is set to
    // zero, so the caret still has a height and vertical placement.
    GetTextExtentPoint32W(dc, L"Xq", 2, &size);
    size.cx = 0;
  } else {
    GetTextExtentPoint32W(dc, shown.CStr(), int(shown.Length()), &size);
  }
  SelectObject(dc, old);
  // Only the entries actually written count as measured. Measuring also marks the caret as moved,
  // so its x is recomputed against the new widths.
  measured_ = widths ? length : 0;
  needsMeasure_ = false;
  caretMoved_ = true;
  *out = size;
}

// Walks only the measured entries: a click or a key can arrive between a text change and the
// paint that measures the new text.
int Tmy_Edit::XFromCharIndex(uint32_t index) {
  // Sums widths up to the index. Example: widths 7, 5, 9 and index 2 give 12.
  if (!widths_) return 0;
  if (index > text_.Length()) index = text_.Length();
  if (index > measured_) index = measured_;
  int x = 0;
  for (uint32_t i = 0; i < index; ++i) x += widths_[i];
  return x;
}

uint32_t Tmy_Edit::CharIndexFromX(int x, int nearest) {
  // Converts x to text-relative coordinates before walking the widths.
  x -= origin_.x + scroll_;
  const uint32_t length = text_.Length();
  const uint32_t limit = widths_ ? (length < measured_ ? length : measured_) : 0;
  int sum = 0;
  uint32_t i = 0;
  for (; i < limit; ++i) {
    sum += widths_[i];
    if (sum > x) break;
  }
  // A point past every measured character maps to the end of the text.
  if (i == limit) return length;
  // With nearest set, a point in the right half of a character goes after it. Example: widths 7, 5
  // and x 11 give a sum of 12 at i 1; 12 minus 11 is less than 5/2, so the result is 2.
  if (nearest && sum - x < widths_[i] / 2) return i + 1;
  return i;
}

void Tmy_Edit::UpdateCaretPosition() {
  if (!caretMoved_) return;
  const int f = FrameSize(-1, -1);
  // The caret must stay left of the frame and the suffix.
  const int right = GetWidth() - f - suffixWidth_ - 1;
  int x = XFromCharIndex(caret_) + origin_.x + 1 + scroll_;
  if (x < f + 1) {
    // Scrolls the text right just enough to bring the caret to one pixel inside the frame.
    // Example: f 3 and x 2 add 2 to scroll_, so x becomes 4.
    scroll_ += (f + 1) - x;
    x = XFromCharIndex(caret_) + origin_.x + 1 + scroll_;
  } else if (x >= right) {
    scroll_ -= x - right;
    x = XFromCharIndex(caret_) + origin_.x + 1 + scroll_;
    // With no suffix, the caret is kept one more pixel inside the right frame.
    if (suffixWidth_ == 0) --x;
  }
  caretX_ = x;
  caretMoved_ = false;
}

// ---- caret --------------------------------------------------------------------------------------

void Tmy_Edit::ToggleCaret(HDC dc) {
  // When read-only the caret may still be erased, but it is never drawn.
  if (readOnly_ && !caretDrawn_) return;
  const bool own = !dc;
  if (own) dc = GetDC();
  if (!dc) return;
  const int f = FrameSize();
  HGDIOBJ oldPen = SelectObject(dc, GetStockObject(DC_PEN));
  // XOR drawing means a second toggle restores the pixels. The pen is text colour XOR back colour,
  // so over the background the line shows in the text colour.
  const COLORREF oldColour = SetDCPenColor(dc, (GetTextColour() ^ GetTextBackColour()) & 0xFFFFFF);
  const int oldRop = SetROP2(dc, R2_XORPEN);
  int y1 = origin_.y;
  // The line is clipped vertically to the inside of the frame.
  if (y1 < f) y1 = f;
  int y2 = origin_.y + textSize_.cy;
  if (y2 > GetHeight() - f) y2 = GetHeight() - f;
  MoveToEx(dc, caretX_, y1, nullptr);
  LineTo(dc, caretX_, y2);
  SetROP2(dc, oldRop);
  SetDCPenColor(dc, oldColour);
  SelectObject(dc, oldPen);
  if (own) ReleaseDC(dc);
  // caretDrawn_ tracks the on-screen state; every toggle flips it.
  caretDrawn_ = !caretDrawn_;
}

void Tmy_Edit::ShowCaret(int show, int x) {
  // Erases any drawn caret before the timer stops, so no XOR line is left behind.
  if (caretDrawn_) ToggleCaret(nullptr);
  if (blinkTimer_ != -1) {
    StopTimer(uintptr_t(blinkTimer_));
    blinkTimer_ = -1;
  }
  if (x != -1) caretX_ = x;
  if (show) {
    ToggleCaret(nullptr);
    uintptr_t id = StartTimer(500);
    // A zero id from StartTimer is stored as -1, meaning no blink timer.
    blinkTimer_ = id ? intptr_t(id) : -1;
  }
}

// ---- painting -----------------------------------------------------------------------------------

void Tmy_Edit::TextValues(int32_t* values, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) values[i] = GetStyleValue(int(i));
  // When disabled, the disabled text colour replaces the text colour.
  if (!IsEnabled()) values[kStyleText] = GetStyleValue(kStyleDisabledText);
}

void Tmy_Edit::Paint(HDC dc) {
  const TmyWString shown = ShownText();
  PaintSuffix(dc);
  RECT area;
  GetClientRect(&area);
  area.right -= suffixWidth_;
  const bool wasDrawn = caretDrawn_;
  // The caret is erased before the background fill, which would wipe the XOR line and leave
  // caretDrawn_ out of step with the screen.
  if (wasDrawn) ToggleCaret(dc);
  PaintBackground(dc, &area);
  InflateRectBy(&area, -1);
  HFONT font = GetFont();
  HGDIOBJ oldFont = SelectObject(dc, font);
  // Remeasures only after a text, font or frame change. Placement uses the area already shrunk by
  // the suffix and by one pixel.
  if (needsMeasure_) {
    ReserveWidths(shown.Length());
    MeasureText(&textSize_, dc, font, shown, widths_);
    RECT placed = {0, 0, textSize_.cx, textSize_.cy};
    AlignRectIn(&area, alignment_, &placed);
    origin_ = {placed.left, placed.top};
  }
  const bool focused = IsFocused() != 0;
  if (focused) UpdateCaretPosition();
  int32_t values[kStyleValueCount];
  TextValues(values, kStyleValueCount);
  TextOutShadowed(dc, origin_.x + scroll_, origin_.y, shown.CStr(), font, values, &area);
  RECT all = {0, 0, GetWidth(), GetHeight()};
  DrawFrame(dc, &all);
  SelectObject(dc, oldFont);
  // Redraws the caret if it was showing before or the control has focus.
  if (wasDrawn || focused) ToggleCaret(dc);
  TmyControl::Paint(dc);
}

void Tmy_Edit::PaintBackground(HDC dc, RECT* area) {
  FillRectColour(dc, area, GetTextBackColour());
  if (!IsFocused() || caret_ == anchor_) return;
  const uint32_t low = caret_ < anchor_ ? caret_ : anchor_;
  const uint32_t high = caret_ < anchor_ ? anchor_ : caret_;
  RECT band = *area;
  band.left = origin_.x + XFromCharIndex(low) + scroll_;
  band.right = origin_.x + XFromCharIndex(high) + scroll_;
  if (band.left < area->left) band.left = area->left;
  if (band.right > area->right) band.right = area->right;
  // Regrows the style record if something has shrunk it below ten values, so the selection colour
  // lookup has an entry.
  if (style_.GetCount() < 10) {
    style_.GetRecord()->Resize(10);
    style_.GetRecord()->SetRawValue(kStyleSelection, int32_t(GetSysColor(COLOR_HIGHLIGHT)));
  }
  // The band is clipped to the text area, and nothing is filled when clipping leaves it empty.
  if (band.left < band.right) FillRectColour(dc, &band, COLORREF(GetStyleValue(kStyleSelection)));
}

void Tmy_Edit::PaintSuffix(HDC dc) {
  const int width = MeasureSuffix(dc);
  // A changed width re-places the text and invalidates, so the suffix is drawn on the next paint
  // instead of now.
  if (width != suffixWidth_) {
    SetSuffixWidth(width);
    return;
  }
  RECT area;
  GetClientRect(&area);
  area.left = area.right - suffixWidth_;
  FillRectColour(dc, &area, GetTextBackColour());
  if (suffix_.Length() == 0) return;
  int32_t values[kStyleValueCount];
  TextValues(values, kStyleValueCount);
  // The suffix is drawn without a text shadow while the control has focus.
  if (IsFocused()) values[kStyleTextShadow] = 0;
  // Keeps the high nibble of the alignment and centres the suffix within its area.
  DrawTextInRect(dc, &area, suffix_.CStr(), GetFont(), (alignment_ & 0xF0) | kAlignCentre, values);
}

// ---- overrides ----------------------------------------------------------------------------------

void Tmy_Edit::SetFont(HFONT font) {
  TmyControl::SetFont(font);
  TextChanged();
}

void Tmy_Edit::SetStyleValue(int index, int32_t value) {
  TmyControl::SetStyleValue(index, value);
  // Frame width and kind change the text area, so the text is remeasured and re-placed.
  if (index == kStyleFrameWidth || index == kStyleFrameKind) TextChanged();
}

void Tmy_Edit::Resized() {
  TmyControl::Resized();
  // Re-applies the same suffix width so the text origin is realigned to the new size.
  SetSuffixWidth(suffixWidth_);
  Invalidate();
}

void Tmy_Edit::FocusChanged(int focused) {
  TmyControl::FocusChanged(focused);
  if (!focused) {
    ShowCaret(0, -1);
  } else {
    // Gaining focus selects the whole text and starts the blinking caret.
    SetSelection(0, GetText().Length());
    ShowCaret(1, -1);
  }
  Invalidate();
}

void Tmy_Edit::Timer(uintptr_t id) {
  TmyControl::Timer(id);
  // Other timer ids are left to the base class.
  if (blinkTimer_ != -1 && id == uintptr_t(blinkTimer_)) ToggleCaret(nullptr);
}

void Tmy_Edit::ImeText(const TmyWString& text) {
  // The composition is shown after the text but is not part of it until a character is committed
  // in Char.
  if (!readOnly_) composition_ = text;
  TextChanged();
}

void Tmy_Edit::LButtonDown(uint32_t keys, int x, int y) {
  TmyControl::LButtonDown(keys, x, y);
  SetSelection(CharIndexFromX(x, 1), kNoAnchor);
}

void Tmy_Edit::MouseMove(uint32_t keys, int x, int y) {
  TmyControl::MouseMove(keys, x, y);
  // Dragging with the left button moves the caret and keeps the anchor, so the selection extends.
  if (keys & MK_LBUTTON) SetSelection(CharIndexFromX(x, 1), anchor_);
}

void Tmy_Edit::DblClick(int x, int y) {
  TmyControl::DblClick(x, y);
  SetSelection(0, text_.Length());
}

// ---- keyboard -----------------------------------------------------------------------------------

void Tmy_Edit::MoveCaret(uint32_t caret, bool keepAnchor) {
  SetSelection(caret, keepAnchor ? anchor_ : kNoAnchor);
}

void Tmy_Edit::KeyDown(uint32_t key, uint32_t flags) {
  TmyControl::KeyDown(key, flags);
  const bool shift = KeyHeld(VK_SHIFT);
  const bool ctrl = KeyHeld(VK_CONTROL);
  switch (key) {
    case VK_BACK:
      // Backspace is ignored while an input-method composition is open.
      if (composition_.Length()) break;
      // With no selection, the selection is first extended one character left, so ReplaceSelection
      // deletes that character.
      if (caret_ == anchor_ && caret_ != 0) SetSelection(caret_ - 1, anchor_);
      ReplaceSelection(TmyWString());
      break;
    case VK_LEFT:
    case VK_DOWN:
    case VK_PRIOR:
      if (caret_ != 0) MoveCaret(caret_ - 1, shift);
      break;
    case VK_RIGHT:
    case VK_UP:
    case VK_NEXT:
      if (caret_ < text_.Length()) MoveCaret(caret_ + 1, shift);
      break;
    case VK_HOME:
      MoveCaret(0, shift);
      break;
    case VK_END:
      MoveCaret(text_.Length(), shift);
      break;
    case VK_INSERT:
      if (ctrl)
        Copy();
      else if (shift)
        Paste();
      break;
    // Shift+Delete copies first and then deletes, which makes it a cut. With no selection, one
    // character to the right is selected and deleted.
    case VK_DELETE:
      if (shift) Copy();
      if (caret_ == anchor_ && anchor_ < text_.Length()) SetSelection(caret_, anchor_ + 1);
      ReplaceSelection(TmyWString());
      break;
    case 'C':
      if (ctrl) Copy();
      break;
    case 'V':
      if (ctrl) Paste();
      break;
    case 'X':
      if (ctrl) Copy();
      ReplaceSelection(TmyWString());
      break;
    default:
      break;
  }
}

void Tmy_Edit::Char(uint32_t* code, uint32_t flags) {
  TmyControl::Char(code, flags);
  // With the file-name filter on, a reserved character becomes 0, so the control-character test
  // below drops it.
  if (fileNameFilter_ && IsFileNameReserved(*code)) *code = 0;
  // Control characters are ignored unless a multibyte sequence is still being collected.
  if (*code <= 31 && pendingCount_ == 0) return;
  composition_ = TmyWString();
  // ANSI bytes are collected until MultiByteToWideChar, which fails on an incomplete sequence
  // because of MB_ERR_INVALID_CHARS, yields characters. For example, a lead byte waits for its
  // trail byte.
  pending_[pendingCount_++] = uint8_t(*code);
  pending_[pendingCount_] = 0;
  wchar_t wide[4];
  const int n = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, reinterpret_cast<char*>(pending_),
                                    int(pendingCount_), wide, 4);
  if (n > 0) {
    pendingCount_ = 0;
    ReplaceSelection(TmyWString(wide, uint32_t(n)));
  } else if (pendingCount_ > 3) {
    pendingCount_ = 0;
  }
}

// ---- clipboard ----------------------------------------------------------------------------------

int Tmy_Edit::Copy() {
  // Nothing is copied while a password character is set, so masked text never reaches the
  // clipboard.
  if (passwordChar_) return 0;
  TmyComponent* window = GetWindowControl();
  if (!OpenClipboard(window ? window->GetHwnd() : nullptr)) return 0;
  // The clipboard is emptied even when there is no selection to place.
  EmptyClipboard();
  int placed = 0;
  if (caret_ != anchor_) {
    const uint32_t low = caret_ < anchor_ ? caret_ : anchor_;
    const uint32_t high = caret_ < anchor_ ? anchor_ : caret_;
    TmyString narrow(text_.CStr() + low, CP_ACP, int(high - low));
    if (HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, narrow.Length() + 1)) {
      if (void* bytes = GlobalLock(block)) {
        memcpy(bytes, narrow.CStr(), narrow.Length() + 1);
        GlobalUnlock(block);
        // On success the clipboard owns the block; on failure the block is freed here.
        if (SetClipboardData(CF_TEXT, block))
          placed = 1;
        else
          GlobalFree(block);
      } else {
        GlobalFree(block);
      }
    }
  }
  CloseClipboard();
  return placed;
}

int Tmy_Edit::Paste() {
  // Checks for CF_TEXT, but prefers reading CF_UNICODETEXT so wide characters survive without an
  // ANSI round trip.
  if (!IsClipboardFormatAvailable(CF_TEXT)) return 0;
  TmyComponent* window = GetWindowControl();
  if (!OpenClipboard(window ? window->GetHwnd() : nullptr)) return 0;
  int inserted = 0;
  if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
    if (auto* wide = static_cast<const wchar_t*>(GlobalLock(data))) {
      ReplaceSelection(TmyWString(wide));
      GlobalUnlock(data);
      inserted = 1;
    }
  } else if (HANDLE narrow = GetClipboardData(CF_TEXT)) {
    if (auto* bytes = static_cast<const char*>(GlobalLock(narrow))) {
      ReplaceSelection(TmyWString(bytes, CP_ACP, -1));
      GlobalUnlock(narrow);
      inserted = 1;
    }
  }
  CloseClipboard();
  return inserted;
}
