// BarSlider: a windowless progress bar over a 64-bit range that the user can click or drag to
// choose a position; an optional read-out with a unit, a hatched range and segment marks.
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

#include "framework/myControl.h"
#include "framework/myEvent.h"

class BarSlider : public TmyControl {
 public:
  static constexpr int kMargin = 2;

  BarSlider(TmyControl* parent, int x, int y, int width, int height);
  ~BarSlider() override;

  void Paint(HDC dc) override;
  void RButtonDown(uint32_t keys, int x, int y) override;
  void MouseMove(uint32_t keys, int x, int y) override;
  void Resized() override;
  void LButtonDown(uint32_t keys, int x, int y) override;
  int SetSize(int width, int height) override;

  void SetText(int show, const char* unit);
  void SetMaximum(uint64_t maximum);
  uint64_t GetMaximum() const { return maximum_; }
  void SetPosition(int64_t value);
  using TmyControl::SetPosition;
  uint64_t GetPosition() const { return position_; }
  void SetCornerSize(int pixels) { cornerSize_ = pixels; }
  // Lengths of consecutive segments from the start; the list ends at a length of 0 (null: none).
  void SetSegments(const uint64_t* lengths, uint32_t count);
  void SetSelection(int64_t start, int64_t end);
  void SetSelectionStart(int64_t start);
  void SetSelectionEnd(int64_t end);
  void ClearSelection();
  int GetBarWidth() const { return barWidth_; }
  double GetScale() const { return scale_; }

  TmyEvent<TmyControl*, uint64_t> OnPositionChange;

 private:
  void Recompute();
  bool Hit(int x, int y) const;
  void PositionFromMouse(int x);

  int32_t barWidth_ = 0;
  int32_t textWidth_ = 0;
  bool textShown_ = false;
  char unit_[100] = {};
  uint64_t maximum_ = 0;
  uint64_t position_ = 0;
  int64_t givenPosition_ = 0;
  int32_t cornerSize_ = 0;
  std::vector<uint64_t> segments_;
  uint64_t selStart_ = 0;
  uint64_t selEnd_ = 0;
  double scale_ = 0.0;
  HCURSOR handCursor_ = nullptr;
};
