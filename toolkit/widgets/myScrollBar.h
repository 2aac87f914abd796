// Scroll bars with a 64-bit range: two arrow buttons, a thumb and a track. Line steps (Shift and
// Ctrl make them finer), page steps that repeat while the track is held, a draggable thumb, an
// optional reversed direction. Tmy_ScrollBar is windowless and can mark a band of the range;
// TmyScrollBar is its windowed twin. Both share TmyScrollBarCore.
#pragma once

#include <cstdint>

#include "widgets/myButtons.h"
#include "widgets/myPanel.h"

template <class Base>
class TmyScrollBarCore : public Base {
 public:
  using Base::SetPosition;
  ~TmyScrollBarCore() override;

  int64_t GetMin() const { return min_; }
  int64_t GetMaximum() const { return max_; }
  int64_t GetPageSize() const { return page_; }
  int64_t GetPosition() const { return position_; }
  int IsVertical() const { return vertical_; }
  void SetLineStep(int64_t step) { lineStep_ = step; }
  int64_t GetLineStep() const { return lineStep_; }
  void SetReversed(int on);
  int IsReversed() const { return reversed_; }
  void SetMinThumb(int pixels);

  // The position with the range's rules: clamped into [minimum, maximum - page]; a change moves
  // the thumb and fires the change event.
  virtual void SetPosition(int64_t position);
  virtual void SetPageSize(int64_t page);
  virtual void Changed() = 0;

  Tmy_Btn2* GetFirstArrow() const { return first_; }
  Tmy_Btn2* GetSecondArrow() const { return second_; }
  Tmy_Btn2* GetThumb() const { return thumb_; }

  void Resized() override;
  void StateChanged() override;
  void LButtonDown(uint32_t keys, int x, int y) override;
  void LButtonUp(uint32_t keys, int x, int y) override;
  void MouseMove(uint32_t keys, int x, int y) override;
  void Timer(uintptr_t id) override;
  void SetTextColour(COLORREF colour) override;
  void SetFrameWidth(int width) override;
  void SetFrameKind(int kind) override;

  // Places the arrows and the thumb for the range and the size.
  void Layout();

 protected:
  template <class... Args>
  explicit TmyScrollBarCore(bool vertical, Args... args) : Base(args...), vertical_(vertical) {}
  // Builds the arrows and the thumb; the twins call it from their constructors.
  void CreateParts(int alignMode);
  // Clamps and stores a new range; true when anything changed.
  bool StoreRange(int64_t minimum, int64_t maximum, int64_t page, int64_t position);

  virtual void StartPageTimer(uint32_t milliseconds) = 0;
  virtual void StopPageTimer() = 0;
  virtual bool TrackHeld() = 0;
  virtual bool IsPageTimer(uintptr_t id) const = 0;
  virtual int64_t PageStep() const = 0;
  // A new page that leaves the position in place; the windowless bar takes it as its page step.
  virtual void PageSizeFits(int64_t page) { (void)page; }
  // A user step ended (an arrow step, a track step).
  virtual void Scrolled() {}
  // The thumb's release.
  virtual void ThumbReleased() = 0;
  // The drag's change of the position for the given pixels.
  virtual int64_t DragDelta(int pixels);

  void ArrowPress(TmyControl* sender);
  void ThumbDown(TmyControl* sender, uint32_t keys, int x, int y);
  void ThumbMove(TmyControl* sender, uint32_t keys, int x, int y);
  void ThumbUp(TmyControl* sender, uint32_t keys, int x, int y);
  void DoPageStep();
  // After a frame change: the thumb fills the client area across, then the layout follows.
  void RefitAfterFrameChange();
  // The two track lines with the look flag; the band between the two values when they differ.
  void PaintTrack(HDC dc, bool band, int64_t low, int64_t high);
  int Length(const TmyControl* c) const { return vertical_ ? c->GetHeight() : c->GetWidth(); }

  bool vertical_;
  bool reversed_ = false;
  int64_t min_ = 0;
  int64_t max_ = 100;
  int64_t page_ = 10;
  int64_t position_ = 0;
  int32_t anchorX_ = 0;
  int32_t anchorY_ = 0;
  Tmy_Btn2* first_ = nullptr;
  Tmy_Btn2* second_ = nullptr;
  Tmy_Btn2* thumb_ = nullptr;
  int32_t trackX_ = 0;
  int32_t trackY_ = 0;
  int64_t lineStep_ = 1;
  int32_t minThumb_ = 5;
};

class Tmy_ScrollBar : public TmyScrollBarCore<Tmy_Panel> {
 public:
  Tmy_ScrollBar(TmyControl* parent, bool vertical, int x, int y, int width, int height, int alignMode);
  ~Tmy_ScrollBar() override;

  void Paint(HDC dc) override;
  void Changed() override;
  virtual int EraseBackground() { return 1; }
  virtual void SetRange(int64_t minimum, int64_t maximum, int64_t page, int64_t position,
                        int64_t low, int64_t high);
  virtual void SetLimits(int64_t low, int64_t high);
  void SetPageStep(int64_t step) { pageStep_ = step; }
  int64_t GetLowLimit() const { return low_; }
  int64_t GetHighLimit() const { return high_; }
  // The thumb is held, or an arrow is pressed.
  int IsScrolling();

  TmyEvent<TmyControl*> OnChange;
  TmyEvent<TmyControl*> OnScroll;

 protected:
  void StartPageTimer(uint32_t milliseconds) override;
  void StopPageTimer() override;
  bool TrackHeld() override;
  bool IsPageTimer(uintptr_t id) const override { return pageTimer_ != -1 && id == uintptr_t(pageTimer_); }
  int64_t PageStep() const override { return pageStep_; }
  void PageSizeFits(int64_t page) override { pageStep_ = page; }
  void Scrolled() override { OnScroll(this); }
  void ThumbReleased() override { OnScroll(this); }

  intptr_t pageTimer_ = -1;
  int64_t low_ = 0;
  int64_t high_ = 0;
  int64_t pageStep_ = 10;
};

class TmyScrollBar : public TmyScrollBarCore<TmyPanel> {
 public:
  static constexpr UINT_PTR kPageTimerId = 1;
  TmyScrollBar(HWND parent, bool vertical, int x, int y, int width, int height, int alignMode);
  ~TmyScrollBar() override;

  void Paint(HDC dc) override;
  void Changed() override;
  int EraseBackground(HDC dc) override { (void)dc; return 1; }
  virtual void SetRange(int64_t minimum, int64_t maximum, int64_t page, int64_t position);
  // The thumb is held.
  int IsScrolling();

  TmyEvent<TmyControl*> OnChange;

 protected:
  void StartPageTimer(uint32_t milliseconds) override;
  void StopPageTimer() override;
  bool TrackHeld() override;
  bool IsPageTimer(uintptr_t id) const override { return id == kPageTimerId; }
  int64_t PageStep() const override { return page_; }
  void ThumbReleased() override { Changed(); }
  // Rounded to the nearest multiple of the line step.
  int64_t DragDelta(int pixels) override;
};
