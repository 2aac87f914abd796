// Tmy_Btn: the windowless push button with a caption, a symbol, a tinted face bitmap, a down
// state (toggle or radio group), a linked control, a modal result and a press event that repeats
// while the button is held. Tmy_Btn2 adds the flat gradient face with a fading hover highlight,
// the tab-header look, an optional back buffer and a faster repeat.
#pragma once

#include "foundation/myContainers.h"
#include "foundation/myString.h"
#include "framework/myControl.h"

class TmyBitmap32;
class TmyBitmapDD;

class Tmy_Btn : public TmyControl {
 public:
  Tmy_Btn(const TmyString& caption, TmyControl* parent, int x, int y, int width, int height);
  ~Tmy_Btn() override;

  void Paint(HDC dc) override;
  void LButtonUp(uint32_t keys, int x, int y) override;
  void MouseMove(uint32_t keys, int x, int y) override;
  void StateChanged() override;
  void LButtonDown(uint32_t keys, int x, int y) override;
  void Timer(uintptr_t id) override;
  void SetStyleValue(int index, int32_t value) override;

  virtual void DrawSymbol(HDC dc, RECT* rect);
  virtual void DrawCaption(HDC dc, RECT* rect, uint32_t alignment, const TmyString& caption);
  virtual void Repaint();
  // Flag 1: every other down button of the group goes up (answers 1). Flag 0: answers whether
  // this button may go up (another one of the group is down, or all may be up).
  virtual int ReleaseGroup(int flag);
  virtual void DownChanged();
  // Ends the enclosing modal window with the modal result (when set), then fires OnClick.
  virtual void Click();
  virtual void Press();

  void SetCaption(const TmyString& text);
  TmyString GetCaption() const { return caption_; }
  void SetCaptionAlignment(uint32_t flags);
  uint32_t GetCaptionAlignment() const { return captionAlignment_; }

  void SetDown(int down, int click);
  int IsDown() const { return down_; }
  int IsPressed() const { return pressed_; }
  void SetGroupIndex(int index);
  int GetGroupIndex() const { return groupIndex_; }
  void SetAllowAllUp(int allow);
  int GetAllowAllUp() const { return allowAllUp_; }
  void SetModalResult(int result) { modalResult_ = result; }
  int GetModalResult() const { return modalResult_; }
  void SetLinkedControl(TmyControl* control);
  void SetClickable(int clickable);
  int IsClickable() const { return clickable_; }
  void SetDefault(int on);
  void SetMarked(int on) { marked_ = on != 0; }
  void CancelPress();

  void SetSymbol(int kind);
  int GetSymbol() const { return symbolKind_; }
  void SetSymbolColour(COLORREF colour);
  void SetSymbolDownColour(COLORREF colour);
  COLORREF GetSymbolColour() const { return symbolColour_; }
  COLORREF GetSymbolDownColour() const { return symbolDownColour_; }
  void SetSymbolAlignment(uint32_t flags);
  void SetSymbolSize(int size);
  int GetSymbolSize() const { return symbolSize_; }
  void SetSymbolOffset(int x, int y);
  // The symbol size a paint uses (the automatic size when none is set).
  int EffectiveSymbolSize();

  // Face bitmap from a resource (module null: the program, -1: the application's instance).
  int LoadBitmap(const char* name, HINSTANCE module);
  void SetHalfSizeFace(int on);
  int GetFaceState() const { return faceState_; }
  TmyBitmap32* GetFace() const { return face_; }

  // A value free for the owner (the tab control numbers its header buttons with it).
  void SetTag(uint32_t tag) { tag_ = tag; }
  uint32_t GetTag() const { return tag_; }

  TmyEvent<TmyControl*> OnDownChange;
  TmyEvent<TmyControl*> OnClick;
  TmyEvent<TmyControl*> OnPress;

 protected:
  // The face state a paint shows: 0 normal, 1 down, 2 disabled, 3 marked.
  int WantedFaceState();
  void PrepareFace(int state);
  void DrawFace(HDC dc, const RECT* inside);
  // Ends a held press's repetition.
  virtual void StopRepeat();
  // The full Tmy_Btn paint on (0, 0, width, height).
  void PaintPlain(HDC dc);

  TmyString caption_;
  uint32_t captionAlignment_ = 0x44;
  TmyBitmap32* face_ = nullptr;
  HBITMAP faceSource_ = nullptr;
  int32_t faceState_ = 0;
  bool halfSizeFace_ = false;
  bool defaultFrame_ = false;
  uintptr_t repeatTimer_ = 0;
  bool down_ = false;
  bool pressed_ = false;
  bool marked_ = false;
  bool repeatArmed_ = false;
  int32_t symbolKind_ = 0;
  COLORREF symbolColour_ = COLORREF(-1);
  uint32_t symbolAlignment_ = 0x44;
  int32_t symbolSize_ = 0;
  COLORREF symbolDownColour_ = COLORREF(-1);
  int32_t groupIndex_ = 0;
  bool allowAllUp_ = false;
  bool clickable_ = true;
  int32_t symbolOffsetX_ = 0;
  int32_t symbolOffsetY_ = 0;
  int32_t modalResult_ = 0;
  TmyControl* linked_ = nullptr;
  uint32_t tag_ = 0;
};

class Tmy_Btn2 : public Tmy_Btn {
 public:
  static constexpr int kFadeStep = 20;
  static constexpr int kMaxHighlight = 80;

  Tmy_Btn2(const TmyString& caption, TmyControl* parent, int x, int y, int width, int height);
  ~Tmy_Btn2() override;

  void Paint(HDC dc) override;
  void LButtonUp(uint32_t keys, int x, int y) override;
  void MouseMove(uint32_t keys, int x, int y) override;
  void Resized() override;
  void LButtonDown(uint32_t keys, int x, int y) override;
  void Timer(uintptr_t id) override;
  void Enable(int enabled) override;

  void SetTabStyle(int on);
  int GetTabStyle() const { return tabStyle_; }
  void SetPlainText(int on);
  void SetDoubleBuffered(int on);
  int IsDoubleBuffered() const { return backBuffer_ != nullptr; }

  int GetHighlight() const { return level_; }
  int IsHovering() const { return hover_; }
  int IsTimerRunning() const { return timer_ != -1; }

 protected:
  void RunTimer(uint32_t milliseconds);
  void KillOwnTimer();
  void StopRepeat() override;
  void PaintFlat(HDC dc);
  bool PressInProgress() const { return pressed_ || repeatPending_ || repeating_; }

  uint8_t hover_ = 0;
  int32_t level_ = 0;
  int32_t fadeStep_ = 0;
  bool repeatPending_ = false;
  int32_t countdown_ = 0;
  bool repeating_ = false;
  bool tabStyle_ = false;
  intptr_t timer_ = -1;
  uint32_t timerPeriod_ = 0;
  bool plainText_ = false;
  TmyBitmapDD* backBuffer_ = nullptr;
};

using TmyBtn2List = TmyTypeList<Tmy_Btn2>;
