// Led: a windowless indicator lamp with a caption. The lamp is rendered once into a cached
// 32-bit bitmap; its state indexes a colour table shared by every lamp (off, green, yellow, red).
#pragma once

#include <windows.h>

#include <cstdint>

#include "foundation/myString.h"
#include "framework/myBitmap.h"
#include "framework/myControl.h"

class Led : public TmyControl {
 public:
  static constexpr uint32_t kStateCount = 4;

  Led(const TmyString& caption, TmyControl* parent, int x, int y, int width, int height);
  ~Led() override;

  void DoPaint(HDC dc) override;
  void Enable(int enabled) override;
  int SetSize(int width, int height) override;
  int SetPosition(int x, int y) override;
  void SetStyle(const TmyStyleRef* style);

  void SetState(uint32_t index);
  uint32_t GetState() const { return state_; }
  static uint32_t StateCount() { return kStateCount; }
  // Changes one entry of the shared table (pixel order 0x00RRGGBB).
  void SetStateColour(uint32_t index, uint32_t colour);
  static uint32_t GetStateColour(uint32_t index);
  bool IsUpToDate() const { return upToDate_; }

 private:
  void Render();
  void Discard();

  TmyString caption_;
  double innerRadius_ = 2.5;
  double outerRadius_ = 8.5;
  int32_t centreX_ = 0;
  int32_t centreY_ = 0;
  uint32_t state_ = 0;
  TmyBitmap32* bitmap_ = nullptr;
  bool upToDate_ = false;
};
