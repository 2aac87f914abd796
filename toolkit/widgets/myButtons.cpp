/*
 * Push buttons drawn by the control itself. Tmy_Btn keeps pressed_ while the mouse holds it and
 * down_ for latched buttons; siblings sharing a non-zero group index keep down_ exclusive through
 * ReleaseGroup. A release over a pressed button toggles down_ for grouped buttons and then calls
 * Click, while a held button calls Press at once, again after a delay and then at a fixed rate. An
 * optional bitmap face is kept in a 32-bit copy that PrepareFace rebuilds per state. Tmy_Btn2 adds
 * a flat gradient look with a fading hover highlight and an optional back buffer, all driven by
 * one timer that also counts the press repeat.
 */
#include "widgets/myButtons.h"

#include "foundation/myApplication.h"
#include "framework/myBitmap.h"
#include "framework/myComponents.h"
#include "framework/myDraw.h"

namespace {

// Tmy_Btn uses these two as its first and following repeat intervals.
constexpr uint32_t kRepeatDelay = 500;  // first repeat of a held button
constexpr uint32_t kRepeatRate = 50;
constexpr uint32_t kFastTick = 20;      // Tmy_Btn2: fade and repeat tick
constexpr uint32_t kHoverTick = 30;     // Tmy_Btn2: hover check while nothing else runs
// This symbol kind is drawn as a check box and forces a frame width of 1.
constexpr int kCheckSymbol = 7;

// Half-open test: x equal to width is already outside.
bool Inside(int x, int y, int width, int height) { return x >= 0 && x < width && y >= 0 && y < height; }

}  // namespace

// ---- Tmy_Btn ------------------------------------------------------------------------------------

Tmy_Btn::Tmy_Btn(const TmyString& caption, TmyControl* parent, int x, int y, int width, int height)
    : TmyControl(parent, x, y, width, height), caption_(caption) {
  OnDownChange.Clear();
  OnClick.Clear();
  OnPress.Clear();
  RegisterType(this, 38, "Btn");
}

Tmy_Btn::~Tmy_Btn() {
  // The repeat timer must stop before the control goes, or its ticks would reach a destroyed
  // object.
  if (repeatTimer_) StopTimer(repeatTimer_);
  repeatTimer_ = 0;
  if (faceSource_) DeleteObject(faceSource_);
  delete face_;
}

void Tmy_Btn::SetCaption(const TmyString& text) {
  // An unchanged caption returns early and causes no repaint.
  if (text == caption_) return;
  caption_ = text;
  Invalidate();
}

void Tmy_Btn::SetCaptionAlignment(uint32_t flags) {
  captionAlignment_ = flags;
  Invalidate();
}

void Tmy_Btn::SetClickable(int clickable) {
  clickable_ = clickable != 0;
  Invalidate();
}

void Tmy_Btn::SetDefault(int on) {
  defaultFrame_ = on != 0;
  Invalidate();
}

void Tmy_Btn::CancelPress() {
  pressed_ = false;
  Invalidate();
}

void Tmy_Btn::SetSymbol(int kind) {
  if (kind == symbolKind_) return;
  symbolKind_ = kind;
  if (kind == kCheckSymbol) SetFrameWidth(1);
  Invalidate();
}

void Tmy_Btn::SetSymbolColour(COLORREF colour) {
  symbolColour_ = colour;
  // The down colour follows too, so set a different down colour after this call.
  SetSymbolDownColour(colour);
  Invalidate();
}

void Tmy_Btn::SetSymbolDownColour(COLORREF colour) {
  symbolDownColour_ = colour;
  Invalidate();
}

void Tmy_Btn::SetSymbolAlignment(uint32_t flags) {
  symbolAlignment_ = flags;
  Invalidate();
}

void Tmy_Btn::SetSymbolSize(int size) {
  symbolSize_ = size;
  Invalidate();
}

void Tmy_Btn::SetSymbolOffset(int x, int y) {
  if (x == symbolOffsetX_ && y == symbolOffsetY_) return;
  symbolOffsetX_ = x;
  symbolOffsetY_ = y;
  Invalidate();
}

void Tmy_Btn::SetHalfSizeFace(int on) {
  halfSizeFace_ = on != 0;
  Invalidate();
}

// ---- down state and groups ----------------------------------------------------------------------

int Tmy_Btn::ReleaseGroup(int flag) {
  if (!flag && allowAllUp_) return 1;
  bool otherDown = false;
  if (parent_)
    for (TmyControl* c = parent_->GetFirstChild(); c; c = c->GetNextSibling()) {
      auto* b = dynamic_cast<Tmy_Btn*>(c);
      if (!b || b == this || b->groupIndex_ != groupIndex_ || !b->down_) continue;
      if (flag)
        b->SetDown(0, 0);
      else
        otherDown = true;
    }
  return flag ? 1 : otherDown ? 1 : 0;
}

void Tmy_Btn::SetDown(int down, int click) {
  if ((down != 0) == down_) return;
  // A grouped button that is the last one down stays down unless all may be up.
  if (!down && groupIndex_ && !ReleaseGroup(0)) return;
  down_ = down != 0;
  // down_ is set before the others are raised, so their own ReleaseGroup(0) sees this one down and
  // lets them go up.
  if (down_ && groupIndex_) ReleaseGroup(1);
  DownChanged();
  if (click) Click();
  Repaint();
  Invalidate();
}

void Tmy_Btn::SetGroupIndex(int index) {
  groupIndex_ = index;
  // Joining a group while down raises the new group's other members.
  if (down_) ReleaseGroup(1);
}

void Tmy_Btn::SetAllowAllUp(int allow) {
  allowAllUp_ = allow != 0;
  if (!parent_) return;
  // Spreads the setting to the rest of the group; the recursion stops because members that already
  // match are skipped.
  for (TmyControl* c = parent_->GetFirstChild(); c; c = c->GetNextSibling()) {
    auto* b = dynamic_cast<Tmy_Btn*>(c);
    if (b && b != this && b->groupIndex_ == groupIndex_ && b->allowAllUp_ != allowAllUp_)
      b->SetAllowAllUp(allow);
  }
}

void Tmy_Btn::SetLinkedControl(TmyControl* control) {
  linked_ = control;
  // The linked control is enabled only while the button is down.
  if (linked_) linked_->Enable(down_);
}

void Tmy_Btn::DownChanged() {
  if (linked_) linked_->Enable(down_);
  OnDownChange(this);
}

void Tmy_Btn::Click() {
  // Only the nearest ancestor with a handle is tried; if it is not a TmyComponent no modal loop
  // ends.
  if (modalResult_)
    for (TmyControl* c = parent_; c; c = c->GetParent())
      if (c->GetHandle()) {
        if (auto* window = dynamic_cast<TmyComponent*>(c)) window->EndModal(modalResult_);
        break;
      }
  OnClick(this);
}

void Tmy_Btn::Press() { OnPress(this); }
void Tmy_Btn::Repaint() { Invalidate(); }

// ---- mouse --------------------------------------------------------------------------------------

void Tmy_Btn::LButtonDown(uint32_t keys, int x, int y) {
  OnMouseDown(this, keys, x, y);
  if (clickable_) pressed_ = true;
  Repaint();
  repeatArmed_ = true;
  if (repeatTimer_) StopTimer(repeatTimer_);
  // The first tick comes after kRepeatDelay, and Timer then switches to kRepeatRate.
  repeatTimer_ = StartTimer(kRepeatDelay);
  Press();
}

void Tmy_Btn::Timer(uintptr_t id) {
  TmyControl::Timer(id);
  // Only the repeat timer's ticks call Press.
  if (!repeatTimer_ || id != repeatTimer_) return;
  if (repeatArmed_) {
    repeatArmed_ = false;
    StopTimer(repeatTimer_);
    repeatTimer_ = StartTimer(kRepeatRate);
  }
  Press();
}

void Tmy_Btn::StopRepeat() {
  if (repeatTimer_) StopTimer(repeatTimer_);
  repeatTimer_ = 0;
  repeatArmed_ = false;
}

void Tmy_Btn::MouseMove(uint32_t keys, int x, int y) {
  TmyControl::MouseMove(keys, x, y);
  // Only a drag that started on this button, with the mouse captured by it, changes the pressed
  // look.
  if (!(keys & MK_LBUTTON) || !parent_ || parent_->GetCaptureChild() != this) return;
  RECT client;
  GetClientRect(&client);
  POINT p = {x, y};
  if (!PtInRect(&client, p)) {
    // Leaving the button clears pressed_, so a release outside gives no click.
    pressed_ = false;
    Repaint();
    return;
  }
  if (!pressed_) Invalidate();
  if (clickable_) pressed_ = true;
  Repaint();
}

void Tmy_Btn::LButtonUp(uint32_t keys, int x, int y) {
  OnMouseUp(this, keys, x, y);
  bool click = false;
  if (pressed_) {
    pressed_ = false;
    click = true;
    if (!groupIndex_) {
      Repaint();
    } else if (down_) {
      // A grouped button that is down goes up only when ReleaseGroup allows it; otherwise it just
      // repaints.
      if (ReleaseGroup(0)) {
        down_ = false;
        Repaint();
        DownChanged();
      } else {
        Repaint();
      }
    } else {
      // A grouped button that is up latches down, reports the change, and then raises the rest of
      // its group.
      down_ = true;
      Repaint();
      DownChanged();
      ReleaseGroup(1);
    }
  } else {
    Repaint();
  }
  StopRepeat();
  // Click runs last, after the repeat has stopped and down_ is settled, so handlers see the final
  // state.
  if (click) Click();
}

void Tmy_Btn::StateChanged() {
  // Any state change cancels a press in progress and its repeat.
  if (pressed_) {
    pressed_ = false;
    Repaint();
  }
  StopRepeat();
}

void Tmy_Btn::SetStyleValue(int index, int32_t value) {
  TmyControl::SetStyleValue(index, value);
  // The tints follow the colours.
  if (face_ && (marked_ || faceState_ > 0)) {
    faceState_ = -1;
    PrepareFace(WantedFaceState());
    Invalidate();
  }
}

// ---- face bitmap --------------------------------------------------------------------------------

int Tmy_Btn::LoadBitmap(const char* name, HINSTANCE module) {
  // A null module means the executable; -1 means the application's instance when there is one.
  if (!module)
    module = GetModuleHandleA(nullptr);
  else if (module == reinterpret_cast<HINSTANCE>(intptr_t(-1)))
    module = Application ? Application->GetInstance() : GetModuleHandleA(nullptr);
  HBITMAP loaded = ::LoadBitmapA(module, name);
  if (!loaded) return 0;
  delete face_;
  if (faceSource_) DeleteObject(faceSource_);
  faceSource_ = loaded;
  face_ = TmyBitmap32::FromHandle(loaded);
  // -1 matches no state, so the face is rebuilt.
  faceState_ = -1;
  PrepareFace(0);
  Invalidate();
  return 1;
}

// Face states: 0 normal, 1 down or pressed, 2 disabled, 3 marked.
int Tmy_Btn::WantedFaceState() {
  if (!IsEnabled()) return 2;
  if (down_ || pressed_) return 1;
  return marked_ ? 3 : 0;
}

void Tmy_Btn::PrepareFace(int state) {
  if (!face_ || !faceSource_ || state == faceState_) return;
  TmyBitmap32* source = TmyBitmap32::FromHandle(faceSource_);
  if (!source) return;
  const int w = face_->GetWidth(), h = face_->GetHeight();
  // The top-left pixel's colour is the transparent key throughout the bitmap.
  const uint32_t key = source->GetPixel(0, 0) & 0xFFFFFF;
  if (state == 0) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        uint32_t p = source->GetPixel(x, y) & 0xFFFFFF;
        face_->SetPixel(x, y, p == key ? 0 : p | 0xFF000000u);
      }
  } else {
    // The grey mask in alpha is rebuilt only when the face holds colours (state 0) or is invalid;
    // tinted states already keep it. Example: pixel 0x306090 gives alpha (0x90 + 0x60 + 0x30) / 3
    // = 96.
    if (faceState_ <= 0)
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          uint32_t p = source->GetPixel(x, y) & 0xFFFFFF;
          uint32_t alpha = p == key ? 0 : ((p & 0xFF) + ((p >> 8) & 0xFF) + (p >> 16)) / 3;
          face_->SetPixel(x, y, alpha << 24);
        }
    COLORREF tint = state == 1 ? GetFaceColour() : state == 2 ? GetDisabledTextColour() : GetTextColour();
    const uint32_t r = RedOf(tint), g = GreenOf(tint), b = BlueOf(tint);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        uint32_t a = face_->GetPixel(x, y) >> 24;
        // Premultiplied colour: a pure red tint at alpha 96 stores red 255 * 96 / 255 = 96.
        face_->SetPixel(x, y, a << 24 | (r * a / 255) << 16 | (g * a / 255) << 8 | (b * a / 255));
      }
  }
  // The copy made from faceSource_ is owned here and freed after use.
  delete source;
  faceState_ = state;
}

void Tmy_Btn::DrawFace(HDC dc, const RECT* inside) {
  if (!face_) return;
  PrepareFace(WantedFaceState());
  int w = face_->GetWidth(), h = face_->GetHeight();
  // Half size draws the full bitmap into a box half as wide and high.
  if (halfSizeFace_) {
    w /= 2;
    h /= 2;
  }
  RECT place = {0, 0, w, h};
  AlignRectIn(inside, 0x44, &place);
  RECT target = {place.left, place.top, place.left + w, place.top + h};
  face_->AlphaBlendPerPixel(dc, 255, &target, nullptr);
}

// ---- painting -----------------------------------------------------------------------------------

int Tmy_Btn::EffectiveSymbolSize() {
  if (symbolSize_) return symbolSize_;
  RECT client;
  GetClientRect(&client);
  int size = client.right - client.left;
  if (client.bottom - client.top < size) size = client.bottom - client.top;
  // Without a set size the symbol takes two thirds of the shorter side: 30 by 24 gives 16, while
  // sides of 5 or less are used whole.
  return size > 5 ? size * 2 / 3 : size;
}

void Tmy_Btn::DrawSymbol(HDC dc, RECT* rect) {
  if (!symbolKind_) return;
  int size = EffectiveSymbolSize();
  // A symbol that would not fit the rectangle is not drawn.
  if (size <= 0 || size > rect->right - rect->left || size > rect->bottom - rect->top) return;
  RECT place = {0, 0, size, size};
  AlignRectIn(rect, symbolAlignment_, &place);
  place.left += symbolOffsetX_;
  place.top += symbolOffsetY_;
  bool downLook = down_ || pressed_;
  COLORREF colour;
  if (!IsEnabled()) {
    colour = GetDisabledTextColour();
  } else {
    colour = downLook ? symbolDownColour_ : symbolColour_;
    // COLORREF(-1) means follow the style: face colour when down, text colour otherwise.
    if (colour == COLORREF(-1)) colour = downLook ? GetFaceColour() : GetTextColour();
  }
  if (symbolKind_ == kCheckSymbol) {
    RECT box = {place.left, place.top, place.left + size, place.top + size};
    UINT state = DFCS_BUTTONCHECK | (down_ ? DFCS_CHECKED : 0) | (pressed_ ? DFCS_PUSHED : 0);
    DrawFrameControl(dc, &box, DFC_BUTTON, state);
    return;
  }
  POINT origin = {place.left, place.top};
  DrawGlyph(dc, &origin, size, symbolKind_, colour);
}

void Tmy_Btn::DrawCaption(HDC dc, RECT* rect, uint32_t alignment, const TmyString& caption) {
  // Down or pressed content moves one pixel right and down, except check boxes, and the rectangle
  // is restored afterwards.
  bool shift = (down_ || pressed_) && symbolKind_ != kCheckSymbol;
  if (shift) OffsetRectBy(rect, 1, 1);
  DrawSymbol(dc, rect);
  DrawText(dc, rect, caption.CStr(), alignment);
  if (shift) OffsetRectBy(rect, -1, -1);
}

void Tmy_Btn::PaintPlain(HDC dc) {
  RECT r = {0, 0, GetWidth(), GetHeight()};
  DrawFrame(dc, &r, down_ || pressed_ ? kFrameSunken : kFrameRaised, GetFrameWidth(),
            GetShade() & 0xFF, GetFaceColour());
  if (defaultFrame_) {
    // The previous pen and brush are put back after the black default frame.
    HGDIOBJ pen = SelectObject(dc, GetStockObject(BLACK_PEN));
    HGDIOBJ brush = SelectObject(dc, GetStockObject(NULL_BRUSH));
    Rectangle(dc, 0, 0, GetWidth(), GetHeight());
    SelectObject(dc, pen);
    SelectObject(dc, brush);
  }
  FillRectColour(dc, &r, GetFaceColour());
  DrawFace(dc, &r);
  DrawCaption(dc, &r, captionAlignment_, caption_);
}

void Tmy_Btn::Paint(HDC dc) {
  PaintPlain(dc);
  TmyControl::Paint(dc);
}

// ---- Tmy_Btn2 -----------------------------------------------------------------------------------

Tmy_Btn2::Tmy_Btn2(const TmyString& caption, TmyControl* parent, int x, int y, int width, int height)
    : Tmy_Btn(caption, parent, x, y, width, height) {
  RegisterType(this, 39, "Btn2");
  SetFrameKind(kFrameLineShadow);
}

Tmy_Btn2::~Tmy_Btn2() {
  // The own timer stops before the object goes, so no tick reaches a destroyed button.
  KillOwnTimer();
  delete backBuffer_;
}

void Tmy_Btn2::RunTimer(uint32_t milliseconds) {
  // timer_ holds -1 when no timer runs; timerPeriod_ records the running rate so Timer can tell
  // whether to switch it.
  if (timer_ != -1) StopTimer(uintptr_t(timer_));
  uintptr_t id = StartTimer(milliseconds);
  timer_ = id ? intptr_t(id) : -1;
  timerPeriod_ = id ? milliseconds : 0;
}

void Tmy_Btn2::KillOwnTimer() {
  if (timer_ != -1) StopTimer(uintptr_t(timer_));
  timer_ = -1;
  timerPeriod_ = 0;
}

void Tmy_Btn2::SetTabStyle(int on) {
  tabStyle_ = on != 0;
  Invalidate();
}

void Tmy_Btn2::SetPlainText(int on) {
  plainText_ = on != 0;
  Invalidate();
}

void Tmy_Btn2::SetDoubleBuffered(int on) {
  delete backBuffer_;
  backBuffer_ = on ? new TmyBitmapDD(GetWidth(), GetHeight()) : nullptr;
  Invalidate();
}

void Tmy_Btn2::Resized() {
  // The buffer is rebuilt only for a positive size, and only when double buffering is on.
  if (backBuffer_ && GetWidth() > 0 && GetHeight() > 0) {
    delete backBuffer_;
    backBuffer_ = new TmyBitmapDD(GetWidth(), GetHeight());
  }
  Invalidate();
}

void Tmy_Btn2::Enable(int enabled) {
  // No change in state returns early; disabling clears hover, fade and repeat so a later enable
  // starts plain.
  if (TestState(kStateDisabled) == (enabled ? 0 : 1)) return;
  if (!enabled) {
    KillOwnTimer();
    level_ = 0;
    fadeStep_ = 0;
    hover_ = 0;
    repeatPending_ = repeating_ = false;
  }
  Tmy_Btn::Enable(enabled);
}

void Tmy_Btn2::LButtonDown(uint32_t keys, int x, int y) {
  OnMouseDown(this, keys, x, y);
  if (clickable_) pressed_ = true;
  Repaint();
  repeatPending_ = true;
  // The repeat runs on the own timer: Timer counts countdown_ down from kRepeatDelay and presses
  // once it runs out.
  countdown_ = int32_t(kRepeatDelay);
  RunTimer(kFastTick);
  Press();
}

void Tmy_Btn2::LButtonUp(uint32_t keys, int x, int y) { Tmy_Btn::LButtonUp(keys, x, y); }

// The timer goes on for the fade; it stops itself once nothing is left to do.
void Tmy_Btn2::StopRepeat() {
  Tmy_Btn::StopRepeat();
  repeatPending_ = repeating_ = false;
}

void Tmy_Btn2::MouseMove(uint32_t keys, int x, int y) {
  // Entering the button starts the fade-in when animated; leaving is caught by Timer polling the
  // cursor.
  if (!hover_ && Inside(x, y, GetWidth(), GetHeight())) {
    Invalidate();
    if (IsAnimated()) {
      fadeStep_ = kFadeStep;
      RunTimer(kFastTick);
    }
    hover_ = 1;
  }
  Tmy_Btn::MouseMove(keys, x, y);
}

void Tmy_Btn2::Timer(uintptr_t id) {
  // Ticks with any other id only beep and return.
  if (timer_ == -1 || id != uintptr_t(timer_)) {
    MessageBeep(MB_OKCANCEL);
    return;
  }
  // level_ moves by fadeStep_ toward kMaxHighlight or 0 and is clamped there.
  if ((fadeStep_ > 0 && level_ < kMaxHighlight) || (fadeStep_ < 0 && level_ > 0)) {
    level_ += fadeStep_;
    if (level_ < 0) level_ = 0;
    if (level_ > kMaxHighlight) level_ = kMaxHighlight;
    Invalidate();
  }
  if (hover_) {
    POINT cursor, origin = {0, 0};
    GetCursorPos(&cursor);
    ClientToScreen(&origin, 0);
    if (!Inside(cursor.x - origin.x, cursor.y - origin.y, GetWidth(), GetHeight())) {
      hover_ = 0;
      Invalidate();
      if (IsAnimated())
        fadeStep_ = -kFadeStep;
      else
        level_ = 0;
    }
    // With hover settled and no press going, the timer drops to the slower hover rate.
    if (IsAnimated() && !PressInProgress() && timerPeriod_ != kHoverTick) RunTimer(kHoverTick);
  } else if (level_ == 0 && !PressInProgress()) {
    // Nothing to fade, watch or repeat, so the timer stops.
    KillOwnTimer();
  }
  if (repeatPending_) {
    countdown_ -= int32_t(kHoverTick);
    if (countdown_ <= 0) {
      // The first repeat; the following ticks repeat one each.
      repeatPending_ = false;
      repeating_ = true;
      // After the first repeat, every later tick calls Press.
      Press();
    }
  } else if (repeating_) {
    Press();
  }
}

void Tmy_Btn2::PaintFlat(HDC dc) {
  const bool downLook = down_ || pressed_;
  const bool enabled = IsEnabled() != 0;
  const int shade = GetShade() & 0xFF;
  COLORREF base = GetFaceColour();
  if (downLook) base = enabled ? GetTextBackColour() : GetDisabledTextColour();
  double factor = level_ / 255.0;
  // The highlight adds level_ / 255 to the shade when down, half of that otherwise.
  if (!downLook) factor /= 2;
  base = ShadeColourByFactor(base, factor);

  const int w = GetWidth(), h = GetHeight();
  RECT r = {0, 0, w, h};
  DrawFrame(dc, &r, GetFrameKind(), GetFrameWidth(), shade, base);
  if (tabStyle_) r.bottom = h;
  int half = (r.bottom - r.top) / 2;
  if (half < 1) half = 1;
  for (int y = r.top; y < r.bottom; ++y) {
    // A vertical gradient: with a height of 20 and shade 255, half is 10 and the factor runs from
    // 1.0 at the top through 0 at y = 10 to -0.9 at the bottom row.
    double f = double(half + r.top - y) / half * (shade / 255.0);
    RECT line = {r.left, y, r.right, y + 1};
    FillRectColour(dc, &line, ShadeColourByFactor(base, f));
  }
  COLORREF outside = parent_ ? parent_->GetFaceColour() : GetFaceColour();
  // Corner pixels take the parent's face colour so the frame looks rounded; with the shadow frame
  // the bottom corners are set to black instead.
  if (GetFrameKind() == kFrameShadow) {
    SetPixelV(dc, 0, 0, outside);
    SetPixelV(dc, w - 1, 0, outside);
    if (!tabStyle_) {
      SetPixelV(dc, 0, h - 1, 0);
      SetPixelV(dc, w - 1, h - 1, 0);
    }
  } else if (GetFrameKind() == kFrameNone) {
    SetPixelV(dc, 0, 0, outside);
    SetPixelV(dc, w - 1, 0, outside);
    if (!tabStyle_) {
      SetPixelV(dc, 0, h - 1, outside);
      SetPixelV(dc, w - 1, h - 1, outside);
    }
  }

  // Style values are copied so the inverted text colours apply to this paint only;
  // symbolDownColour_ is saved and put back for the same reason.
  int32_t values[kStyleValueCount];
  for (int i = 0; i < kStyleValueCount; ++i) values[i] = GetStyleValue(i);
  COLORREF savedDown = symbolDownColour_;
  if (downLook && !plainText_) {
    values[kStyleText] = int32_t(GetFaceColour());
    values[kStyleTextBack] = int32_t(enabled ? GetTextBackColour() : GetDisabledTextColour());
    // A symbol in the text colour switches to the face colour, inverted like the text.
    if (symbolColour_ == GetTextColour()) symbolDownColour_ = GetFaceColour();
  } else {
    values[kStyleText] = int32_t(enabled ? GetTextColour() : GetDisabledTextColour());
    values[kStyleTextBack] = int32_t(GetFaceColour());
  }
  if (!enabled) values[kStyleTextShadow] = 0;
  DrawFace(dc, &r);
  DrawSymbol(dc, &r);
  symbolDownColour_ = savedDown;
  DrawTextInRect(dc, &r, caption_.CStr(), GetFont(), captionAlignment_, values);
}

void Tmy_Btn2::Paint(HDC dc) {
  HDC target = dc;
  // With a created back buffer everything is drawn there and copied to dc in one blit.
  if (backBuffer_ && backBuffer_->IsCreated()) {
    target = backBuffer_->GetDC();
    SelectObject(target, GetStockObject(DC_PEN));
    SelectObject(target, GetStockObject(DC_BRUSH));
  }
  if (IsAnimated())
    PaintFlat(target);
  else
    PaintPlain(target);
  if (target != dc) backBuffer_->Blit(dc, 0, 0, nullptr, SRCCOPY);
  // The base paint goes straight to dc, after the copy.
  TmyControl::Paint(dc);
}
