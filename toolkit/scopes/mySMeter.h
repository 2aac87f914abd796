// Tmy_SMeter: the windowless signal-strength meter. An analogue face on a wide arc with up to
// three scale rows (dBm, S-units, microvolts at 50 ohm), a needle with a drop shadow and up to
// three read-outs. The face is drawn once into a cached bitmap; a value change only posts a
// repaint request, and a paint copies the face and draws the needle and texts over it.
#pragma once

#include <windows.h>

#include <cstdint>

#include "foundation/myString.h"
#include "framework/myBitmap.h"
#include "framework/myControl.h"

class Tmy_SMeter : public TmyControl {
 public:
  Tmy_SMeter(TmyControl* parent, int x, int y, int width, int height, int minimum, int maximum);
  ~Tmy_SMeter() override;

  void Paint(HDC dc) override;
  void Resized() override;
  void StateChanged() override;
  void ControlMessage(uint32_t n, WPARAM wParam) override;
  void SetFrameWidth(int width) override;
  void SetFrameKind(int kind) override;

  virtual void DrawScale();
  virtual void SetNeedleColour(uint32_t pixel);
  virtual uint32_t GetNeedleColour();
  virtual void SetUnderRange(int on);
  virtual void SetVhfSUnits(int on);

  void SetValue(float dbm);
  float GetValue() const { return value_; }
  void SetMark(float dbm);
  float GetMark() const { return mark_; }
  void SetSquelched(int on);
  void SetMarkColour(COLORREF colour);
  void SetSecondMarkColour(COLORREF colour);
  void UseSecondMarkColour(int on);
  void ShowScales(int dbm, int sUnits, int microvolts);
  void ShowReadouts(int dbm, int sUnits, int microvolts);
  void SetCaption(TmyString text);
  void SetLeftText(TmyString text);
  void SetRightText(TmyString text);
  void SetFontHeight(int height);
  void SetRange(int minimum, int maximum);
  void SetScaleFactor(float factor);
  bool IsScaleUpToDate() const { return scaleUpToDate_; }
  int32_t GetOuterRadius() const { return outerRadius_; }
  float GetHalfAngle() const { return halfAngle_; }
  TmyBitmap32* GetWorkingBitmap() const { return working_; }

  // The read-out texts of a level (no drawing).
  static TmyString SUnitText(float dbm, bool vhf);
  static TmyString MicrovoltText(float dbm);
  static TmyString DbmText(float dbm);

 protected:
  // Scale fraction of a level: 0 at the minimum, 1 at the maximum.
  float Fraction(float dbm) const;
  int32_t ArcX(float fraction, int32_t radius, float* angle = nullptr) const;
  int32_t ArcY(float fraction, int32_t radius, float* angle = nullptr) const;
  int PlotVertical(TmyBitmap32* bitmap, int32_t x, float y, int thickness, uint32_t colour);
  int PlotHorizontal(TmyBitmap32* bitmap, float x, int32_t r, int thickness, uint32_t colour);
  void DrawArc(TmyBitmap32* bitmap, int32_t radius, float from, float to, uint32_t colour);
  void DrawTick(float fraction, int32_t radius, int length);
  void DrawLabel(HDC dc, float fraction, int32_t radius, const char* text, int32_t* limit);
  void DrawNeedle();
  uint32_t ResolveColour(uint32_t colour) const;
  void MakeBitmaps();

  TmyBitmap32* scale_ = nullptr;
  TmyBitmap32* working_ = nullptr;
  bool scaleUpToDate_ = false;
  float scaleFactor_ = 5.0f;
  float minimum_;
  float maximum_;
  float value_;
  float mark_;
  bool underRange_ = false;
  bool vhfSUnits_ = false;
  int32_t centreX_ = 0;
  int32_t centreY_ = 0;
  float halfAngle_ = 0;
  int32_t halfWidth_ = 0;
  int32_t outerRadius_ = 0;
  int32_t majorTick_ = 5;
  int32_t minorTick_ = 3;
  HFONT scaleFont_ = nullptr;
  uint32_t needleColour_ = 0xFFFFFF;
  bool squelched_ = false;
  COLORREF markColour_ = 0x0000FF;
  COLORREF secondMarkColour_ = 0xFF0000;
  bool showDbmRow_ = true, showSRow_ = true, showUvRow_ = true;
  bool showDbmText_ = true, showSText_ = true, showUvText_ = true;
  TmyString caption_;
  bool useSecondMark_ = false;
  TmyString rightText_;
  TmyString leftText_;
};

// A colour ramp in pixel order: red, yellow, green, cyan, blue over 0..255.
uint32_t RainbowColour(uint32_t index);
