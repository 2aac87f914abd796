// TmyControl: the windowless control at the root of every visible element of the toolkit. A
// rectangle inside a parent, a chain of children, a font, a cursor, an alignment, eight state
// bits, a shared style record and seventeen event delegates. It is painted into its window's
// device context and gets its input routed down from that window (TmyComponent).
#pragma once

#include <windows.h>

#include <cstdint>

#include "foundation/myContainers.h"
#include "foundation/myObject.h"
#include "foundation/myString.h"
#include "framework/myColour.h"
#include "framework/myEvent.h"
#include "framework/myLayout.h"
#include "framework/myStyle.h"

class TmyComponent;
class TmyControl;

// State bits of a control.
enum TmyControlState : uint32_t {
  kStateDisabled = 0,        // disabled itself
  kStateHidden = 1,          //
  kStateAnimated = 2,        // animated look, pushed down to the descendants
  kStateTransparent = 3,     // painted after the opaque siblings, not cut out of the parent
  kStateParentDisabled = 4,  // disabled through the parent
  kStateTabStop = 5,         // takes the focus by Tab and by a click
  kStateFocusPath = 6,       // the control or a descendant holds the focus in its window
  kStateKeyPreview = 7,      // KeyDown also reports the key to the window control's ChildKey
};

// Mouse event kinds of TmyControl::MouseEvent.
enum TmyMouseKind : uint32_t {
  kMouseMove = 0,
  kMouseLeftDown = 1,
  kMouseRightDown = 2,
  kMouseWheelKind = 0x8000,
  kMouseLeftUp = 0x8001,
  kMouseRightUp = 0x8002,
};

// The font value that means: the parent's font.
#define TMY_PARENT_FONT (reinterpret_cast<HFONT>(intptr_t(-1)))

class TmyControl : public TmyObject {
 public:
  TmyControl(TmyControl* parent, int x, int y, int width, int height);
  ~TmyControl() override;
  TmyControl(const TmyControl&) = delete;
  TmyControl& operator=(const TmyControl&) = delete;

  // ---- virtual operations (the order is part of the class's contract) ----
  virtual void EnableChanged(int enabled);
  virtual void FocusChild(TmyControl* child);
  virtual void VisibleChanged(int visible);
  virtual void ParentEnableChanged(int parentEnabled);
  virtual void ImeTextEvent(const TmyWString& text);
  virtual void ImeText(const TmyWString& text);
  virtual void Paint(HDC dc);
  virtual void LButtonUp(uint32_t keys, int x, int y);
  virtual void RButtonDown(uint32_t keys, int x, int y);
  virtual void RButtonUp(uint32_t keys, int x, int y);
  virtual void MouseMove(uint32_t keys, int x, int y);
  virtual void DblClick(int x, int y);
  virtual void KeyDown(uint32_t key, uint32_t flags);
  virtual void KeyUp(uint32_t key, uint32_t flags);
  virtual void Char(uint32_t* code, uint32_t flags);
  virtual void Resized();
  virtual void Moved();
  virtual void StateChanged();
  virtual void LButtonDown(uint32_t keys, int x, int y);
  virtual void Hover();
  virtual void ConstrainBounds(int* x, int* y, int* width, int* height);
  virtual void ChildAdded(TmyControl* child);
  virtual void ChildKey(TmyControl* child, uint32_t* key, uint32_t flags);
  virtual void FocusChanged(int focused);
  virtual void Timer(uintptr_t id);
  virtual void ControlMessage(uint32_t n, WPARAM wParam);
  virtual void AddChild(TmyControl* control);
  virtual void RemoveChild(TmyControl* control);
  virtual void DoPaint(HDC dc);
  virtual int MouseEvent(uint32_t kind, uint32_t keys, int x, int y);
  virtual void KeyDownEvent(uint32_t key, uint32_t flags);
  virtual void KeyUpEvent(uint32_t key, uint32_t flags);
  virtual void CharEvent(uint32_t* code, uint32_t flags);
  virtual void SetFocus();
  virtual int IsFocused();
  virtual void SetKeyPreview(int on);
  virtual int GetKeyPreview();
  virtual void MouseWheel(uint32_t keysAndSteps, TmyControl* sender);
  virtual void ClientToWindow(POINT* point);
  virtual TmyComponent* GetWindowControl();
  virtual TmyControl* GetParent();
  virtual void InvalidateRgn(HRGN region);
  virtual void Invalidate();
  virtual void InvalidateRect(const RECT* rect);
  virtual void Update();
  virtual void Enable(int enabled);
  virtual void SetVisible(int visible);
  virtual int IsEnabled();
  virtual int IsVisible();
  virtual void SetTransparent(int transparent);
  virtual void Arrange();
  virtual HDC GetDC();
  virtual void ReleaseDC(HDC dc);
  virtual int GetClientHeight();
  virtual int GetClientWidth();
  virtual void FitToChildren(int extraWidth, int extraHeight);
  virtual void ClientToScreen(POINT* point, int clientOrigin);
  virtual void SetBounds(int x, int y, int width, int height);
  virtual int SetPosition(int x, int y);
  virtual int SetSize(int width, int height);
  virtual void SetAlign(int mode);
  virtual void SetCursor(HCURSOR cursor);
  virtual HCURSOR GetCursor();
  virtual void SetAnimated(int animated);
  virtual void GetClientRect(RECT* rect);
  virtual void SetFont(HFONT font);
  virtual void PostControlMessage(TmyControl* target, uint32_t n, WPARAM wParam);
  virtual void SetStyleValue(int index, int32_t value);
  virtual void SetTextBackColour(COLORREF colour);
  virtual void SetTextColour(COLORREF colour);
  virtual void SetDisabledTextColour(COLORREF colour);
  virtual void SetFrameWidth(int width);
  virtual void SetFrameKind(int kind);
  virtual void SetFaceColour(COLORREF colour);
  virtual void SetShade(int shade);

  // ---- geometry and chain ----
  int GetLeft() const { return rect_.left; }
  int GetTop() const { return rect_.top; }
  int GetRight() const { return rect_.right; }
  int GetBottom() const { return rect_.bottom; }
  int GetWidth() const { return rect_.right - rect_.left; }
  int GetHeight() const { return rect_.bottom - rect_.top; }
  const RECT* GetRect() const { return &rect_; }
  TmyControl* GetFirstChild() const { return firstChild_; }
  TmyControl* GetNextSibling() const { return nextSibling_; }
  TmyControl* GetPrevSibling() const;
  TmyControl* GetLastChild() const;
  // Exchanges the places of two children in the chain; 0 unless both are children.
  int SwapChildren(TmyControl* a, TmyControl* b);
  HWND GetHandle() const { return window_; }
  HWND GetHwnd() const { return window_; }
  TmyControl* GetCaptureChild() const { return captureChild_; }

  // ---- state ----
  int TestState(uint32_t bit) const { return state_.Contains(bit) ? 1 : 0; }
  void SetState(uint32_t bit, int on);
  int IsAnimated() const { return TestState(kStateAnimated); }
  int IsTransparent() const { return TestState(kStateTransparent); }
  int IsParentDisabled() const { return TestState(kStateParentDisabled); }
  int GetAlign() const { return align_; }
  HFONT GetFont() const;
  int GetTextHeight() const { return textHeight_; }
  void SetTraceFlagsDeep(uint32_t flags);
  int IsDescendant(const TmyControl* control) const;

  // ---- style ----
  TmyStyleRef* GetStyle() { return &style_; }
  void SetStyle(const TmyStyleRef* other);
  int32_t GetStyleValue(int index) const;
  COLORREF GetFaceColour() const { return COLORREF(GetStyleValue(0)); }
  COLORREF GetTextBackColour() const { return COLORREF(GetStyleValue(1)); }
  COLORREF GetTextColour() const { return COLORREF(GetStyleValue(2)); }
  COLORREF GetDisabledTextColour() const { return COLORREF(GetStyleValue(3)); }
  int GetFrameWidth() const { return GetStyleValue(4); }
  int GetFrameKind() const { return GetStyleValue(5); }
  int GetShade() const { return GetStyleValue(6); }

  // ---- timers, messages, hints ----
  // A thread timer whose ticks become Timer(id); 0 when no timer or thunk could be had.
  uintptr_t StartTimer(uint32_t milliseconds);
  void StopTimer(uintptr_t id);
  BOOL PostMessage(UINT message, WPARAM wParam, LPARAM lParam);
  void SetHint(const char* text);
  TmyString GetHint() const;
  int GetHintId() const { return hintId_; }
  int MessageBox(const char* text, const char* caption, UINT type);

  // ---- layout ----
  void SetAnchors(uint32_t flags);
  const TmyAnchors* GetAnchors() const { return anchors_; }

  // ---- painting helpers ----
  // Frame in the control's style: every argument -1 takes the style's value.
  void DrawFrame(HDC dc, RECT* rect, int kind = -1, int width = -1, int shade = -1,
                 COLORREF face = COLORREF(-1), COLORREF text = COLORREF(-1));
  void DrawText(HDC dc, RECT* rect, const char* text, uint32_t flags, COLORREF colour = COLORREF(-1));
  BOOL GetTextExtent(const char* text, SIZE* size, HFONT font = nullptr, HDC dc = nullptr);
  int FrameSize(int kind = -1, int width = -1) const;
  COLORREF GetBevelColour(int step, int darker) const;

  // ---- input ----
  // The first enabled, visible child containing the point; with deep set, the deepest one.
  TmyControl* ChildAt(int x, int y, int deep);

  // Delegates.
  TmyEvent<TmyControl*> OnDestroy;
  TmyEvent<TmyControl*, uintptr_t> OnTimer;
  TmyEvent<TmyControl*, int, int> OnDblClick;
  TmyEvent<TmyControl*, uint32_t, int, int> OnMouseDown;
  TmyEvent<TmyControl*, uint32_t, int, int> OnMouseUp;
  TmyEvent<TmyControl*, uint32_t, int, int> OnMouseMove;
  TmyEvent<TmyControl*> OnResize;
  TmyEvent<TmyControl*> OnHover;
  TmyEvent<TmyControl*, HDC> OnPaint;
  TmyEvent<TmyControl*, uint32_t, int, int> OnRButtonDown;
  TmyEvent<TmyControl*, uint32_t, int, int> OnRButtonUp;
  TmyEvent<TmyControl*, uint32_t, uint32_t> OnKeyDown;
  TmyEvent<TmyControl*, uint32_t, uint32_t> OnKeyUp;
  TmyEvent<TmyControl*, uint32_t*, uint32_t> OnChar;
  TmyEvent<TmyControl*, uint32_t*, uint32_t> OnChildKey;
  TmyEvent<TmyControl*, int> OnFocusChange;
  TmyEvent<TmyControl*, int, uint32_t, int*> OnMouseWheel;

 protected:
  // Moves the focus to the next Tab stop below `from`; true when a control took it.
  bool FocusNextTabStop(TmyControl* from, bool forward);
  TmyControl* FocusPathChild() const;
  // The deepest control of the focus path from here down.
  TmyControl* FocusPathEnd();
  // Children are told through this when one of them goes away (capture, focus path).
  void ForgetChild(TmyControl* child);

  void* timerThunk_ = nullptr;
  TmyControl* nextSibling_ = nullptr;
  HFONT font_ = nullptr;
  int32_t textHeight_ = 0;
  TmyStyleRef style_;
  int32_t hintId_ = 0;
  TmyControl* parent_ = nullptr;
  TmyControl* firstChild_ = nullptr;
  TmyControl* captureChild_ = nullptr;
  TmySet state_;
  uint32_t lastReleaseTick_ = 0;
  int32_t lastReleaseX_ = -1000;
  int32_t lastReleaseY_ = -1000;
  RECT rect_ = {};
  HCURSOR cursor_ = nullptr;
  int32_t align_ = kDockNone;
  TmyAnchors* anchors_ = nullptr;
  HWND window_ = nullptr;
  // Ids of the running thread timers, killed by the destructor.
  TmyList timers_;
  // Set once the destructor has invalidated the control's area.
  bool destroying_ = false;
};

// Deletes a companion control (a spin or drop button that lives in the parent but calls back into
// its owner) without its destroy event, the owner's pointer cleared first.
template <class T>
void DeleteCompanion(T*& control) {
  if (T* c = control) {
    control = nullptr;
    c->OnDestroy.Clear();
    delete c;
  }
}

// Bits of the modifier keys held down: 1 Alt, 2 Shift, 4 Ctrl.
constexpr uint32_t kModifierAlt = 1, kModifierShift = 2, kModifierCtrl = 4;
uint32_t GetModifierKeys();

// Moves each control of the null-terminated list relative to the reference control.
void AlignControls(uint32_t flags, TmyControl* reference, ...);
// Gives every control of the null-terminated list the largest width and/or height of the list.
void EqualiseSizes(int width, int height, ...);
