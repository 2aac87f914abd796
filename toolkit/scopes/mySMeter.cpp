// Tmy_SMeter: geometry, the cached face, the needle and the read-outs.
#include "scopes/mySMeter.h"

#include <cmath>
#include <cstring>

#include "foundation/myFormat.h"
#include "framework/myColour.h"
#include "framework/myDraw.h"

namespace {

// Label colours for S marks above S9, in COLORREF order because they go to SetTextColor.
constexpr COLORREF kOverS9 = 0x0000FF, kOverS9Disabled = 0x000088;

// S-unit scale marks in dBm (S1 .. S9, then S9+10 .. S9+100).
constexpr int kSMarks[19] = {-121, -115, -109, -103, -97, -91, -85, -79, -73, -63,
                             -53,  -43,  -33,  -23,  -13, -3,  7,   17,  27};
constexpr const char* kSMarkTexts[19] = {"1",  "2",  "3",  "4",  "5",  "6",  "7",  "8",  "9",  "10",
                                         "20", "30", "40", "50", "60", "70", "80", "90", "100"};
// Read-out: the text is the one after the last threshold at or below the level.
constexpr int kSThresholds[18] = {-118, -112, -106, -100, -94, -88, -82, -76, -70,
                                  -58,  -48,  -38,  -28,  -18, -8,  3,   13,  23};
constexpr const char* kSTexts[19] = {"S1",    "S2",    "S3",    "S4",    "S5",    "S6",    "S7",
                                     "S8",    "S9",    "S9+10", "S9+20", "S9+30", "S9+40", "S9+50",
                                     "S9+60", "S9+70", "S9+80", "S9+90", "S9+100"};
constexpr double kMicrovoltMarks[6] = {0.1, 1, 10, 100, 1000, 10000};
constexpr const char* kMicrovoltTexts[6] = {"0.1", "1", "10", "100", "1000", "10000"};

SIZE TextSize(HDC dc, const char* text) {
  SIZE s = {0, 0};
  GetTextExtentPoint32A(dc, text, int(strlen(text)), &s);
  return s;
}

void Text(HDC dc, int x, int y, const TmyString& text) { TextOutA(dc, x, y, text.CStr(), int(text.Length())); }

}  // namespace

// Maps 0..255 through four bands of 64, each moving one byte by 4 per step: 0 gives 0xFF0000, 63
// gives 0xFFFC00, and 255 gives 0xFFFF - 63 * 1024 = 0x03FF. Larger indexes are clamped to 255.
uint32_t RainbowColour(uint32_t index) {
  if (index > 255) index = 255;
  if (index < 64) return 0xFF0000 + index * 1024;
  if (index < 128) return 0xFFFF00 - (index - 64) * (1u << 18);
  if (index < 192) return 0xFF00 + (index - 128) * 4;
  return 0xFFFF - (index - 192) * 1024;
}

Tmy_SMeter::Tmy_SMeter(TmyControl* parent, int x, int y, int width, int height, int minimum,
                       int maximum)
    : TmyControl(parent, x, y, width, height) {
  RegisterType(this, 41, "_SMeter");
  scaleFont_ = MakeFont(-8, "Arial", false, false, false, false, DEFAULT_PITCH, DEFAULT_CHARSET,
                        DEFAULT_QUALITY);
  minimum_ = float(minimum);
  maximum_ = float(maximum);
  // Resized builds the bitmaps here, before value and mark are set; the needle then starts at the
  // maximum and the mark a third of the way up.
  SetFrameKind(0);  // also makes the bitmaps
  value_ = maximum_;
  mark_ = minimum_ + (maximum_ - minimum_) / 3;
}

Tmy_SMeter::~Tmy_SMeter() {
  delete scale_;
  delete working_;
  DeleteObject(scaleFont_);
}

void Tmy_SMeter::MakeBitmaps() {
  delete scale_;
  delete working_;
  int fs = FrameSize();
  int w = GetWidth() - 2 * fs, h = GetHeight() - 2 * fs;
  if (w < 1) w = 1;
  if (h < 1) h = 1;
  scale_ = new TmyBitmap32(w, h);
  working_ = new TmyBitmap32(w, h);
  centreX_ = w / 2;
  // Both bitmaps cover the inside of the frame, at least 1 by 1; the arc centre is horizontally
  // centred and lies scaleFactor_ times the width below the top row, possibly beyond the bitmap.
  centreY_ = int32_t(float(w) * scaleFactor_);
  scaleUpToDate_ = false;
}

void Tmy_SMeter::Resized() { MakeBitmaps(); }

void Tmy_SMeter::SetFrameWidth(int width) {
  TmyControl::SetFrameWidth(width);
  Resized();
}

void Tmy_SMeter::SetFrameKind(int kind) {
  TmyControl::SetFrameKind(kind);
  Resized();
}

void Tmy_SMeter::StateChanged() {
  scaleUpToDate_ = false;
  Invalidate();
}

// Message 0 is posted by the frequently called setters, so value, squelch and text updates turn
// into an Invalidate when the message is handled rather than at once.
void Tmy_SMeter::ControlMessage(uint32_t n, WPARAM) {
  if (n == 0) Invalidate();
}

// ---- setters ----------------------------------------------------------------------------------

void Tmy_SMeter::SetValue(float dbm) {
  // The value is clamped to the range; an unchanged value posts nothing.
  if (dbm < minimum_) dbm = minimum_;
  if (dbm > maximum_) dbm = maximum_;
  if (dbm == value_) return;
  value_ = dbm;
  PostControlMessage(this, 0, 0);
}

void Tmy_SMeter::SetMark(float dbm) {
  if (dbm < minimum_) dbm = minimum_;
  if (dbm == mark_) return;
  mark_ = dbm;
  scaleUpToDate_ = false;
  Invalidate();
}

void Tmy_SMeter::SetSquelched(int on) {
  if (bool(on) == squelched_) return;
  squelched_ = on != 0;
  PostControlMessage(this, 0, 0);
}

void Tmy_SMeter::SetMarkColour(COLORREF colour) {
  if (colour == markColour_) return;
  markColour_ = colour;
  scaleUpToDate_ = false;
  Invalidate();
}

void Tmy_SMeter::SetSecondMarkColour(COLORREF colour) {
  if (colour == secondMarkColour_) return;
  secondMarkColour_ = colour;
  scaleUpToDate_ = false;
  Invalidate();
}

void Tmy_SMeter::UseSecondMarkColour(int on) {
  if (bool(on) == useSecondMark_) return;
  useSecondMark_ = on != 0;
  scaleUpToDate_ = false;
  Invalidate();
}

void Tmy_SMeter::SetVhfSUnits(int on) {
  if (bool(on) == vhfSUnits_) return;
  vhfSUnits_ = on != 0;
  scaleUpToDate_ = false;
  Invalidate();
}

void Tmy_SMeter::SetUnderRange(int on) {
  if (bool(on) == underRange_) return;
  underRange_ = on != 0;
  Invalidate();
}

void Tmy_SMeter::SetNeedleColour(uint32_t pixel) {
  needleColour_ = pixel;
  Invalidate();
}

uint32_t Tmy_SMeter::GetNeedleColour() { return needleColour_; }

void Tmy_SMeter::ShowScales(int dbm, int sUnits, int microvolts) {
  showDbmRow_ = dbm != 0;
  showSRow_ = sUnits != 0;
  showUvRow_ = microvolts != 0;
  scaleUpToDate_ = false;
  Invalidate();
}

void Tmy_SMeter::ShowReadouts(int dbm, int sUnits, int microvolts) {
  showDbmText_ = dbm != 0;
  showSText_ = sUnits != 0;
  showUvText_ = microvolts != 0;
  scaleUpToDate_ = false;
  Invalidate();
}

void Tmy_SMeter::SetCaption(TmyString text) {
  caption_ = text;
  PostControlMessage(this, 0, 0);
}

void Tmy_SMeter::SetLeftText(TmyString text) {
  leftText_ = text;
  PostControlMessage(this, 0, 0);
}

void Tmy_SMeter::SetRightText(TmyString text) {
  rightText_ = text;
  PostControlMessage(this, 0, 0);
}

void Tmy_SMeter::SetFontHeight(int height) {
  DeleteObject(scaleFont_);
  scaleFont_ = MakeFont(height, "Arial", false, false, false, false, DEFAULT_PITCH, DEFAULT_CHARSET,
                        DEFAULT_QUALITY);
}

void Tmy_SMeter::SetRange(int minimum, int maximum) {
  if (float(minimum) == minimum_ && float(maximum) == maximum_) return;
  minimum_ = float(minimum);
  maximum_ = float(maximum);
  scaleUpToDate_ = false;
  Invalidate();
}

void Tmy_SMeter::SetScaleFactor(float factor) {
  scaleFactor_ = factor;
  centreY_ = int32_t(float(scale_ ? scale_->GetWidth() : 0) * factor);
  scaleUpToDate_ = false;
  Invalidate();
}

// ---- texts ------------------------------------------------------------------------------------

TmyString Tmy_SMeter::SUnitText(float dbm, bool vhf) {
  // Levels are rounded by subtracting 0.5 and truncating, and VHF units sit 20 dB lower. For -73
  // dBm the level is -73; eight thresholds lie at or below it, giving "S9". With VHF units the
  // level is -53 and the text is "S9+20".
  int level = int(dbm - 0.5f) + (vhf ? 20 : 0);
  int n = 0;
  while (n < 18 && kSThresholds[n] <= level) ++n;
  return TmyString(kSTexts[n]);
}

TmyString Tmy_SMeter::MicrovoltText(float dbm) {
  // dBm becomes milliwatts, and times 0.05 gives watts times 50, so this is the voltage across 50
  // ohms: -73 dBm gives about 50 microvolts, printed with no decimals.
  double volts = std::sqrt(std::pow(10.0, dbm / 10.0) * 0.05);
  if (volts >= 1e-3) return FloatToString(volts * 1000, 1, 0) + " mV";
  static const wchar_t kMicro[] = L"\u00B5V";
  char micro[8] = {};
  // The micro sign is converted to the ANSI code page because all text goes through the A versions
  // of the GDI calls.
  WideCharToMultiByte(CP_ACP, 0, kMicro, -1, micro, sizeof micro, nullptr, nullptr);
  // Smaller voltages get more decimals: two below 1 microvolt, one below 10.
  uint32_t decimals = volts < 1e-6 ? 2 : volts < 1e-5 ? 1 : 0;
  return FloatToString(volts * 1e6, decimals, 0) + micro;
}

// Adds 0.5 and floors, so -73.5 becomes -73 and -73.6 becomes -74.
TmyString Tmy_SMeter::DbmText(float dbm) { return IntToString(int64_t(std::floor(dbm + 0.5f)), 0, 0) + " dBm"; }

// ---- geometry ---------------------------------------------------------------------------------

float Tmy_SMeter::Fraction(float dbm) const {
  // A scale without extent puts everything at its left end.
  if (maximum_ == minimum_) return 0;
  // A linear position in 0..1: with a range of -130 to 0, -65 gives 0.5.
  return (dbm - minimum_) / (maximum_ - minimum_);
}

int32_t Tmy_SMeter::ArcX(float fraction, int32_t radius, float* angle) const {
  // The fraction is spread over the arc's full angle: 0 gives -halfAngle_, 0.5 straight up and 1
  // +halfAngle_. The x offset is the sine, and in ArcY the height above the centre is the cosine,
  // of that angle.
  float t = (fraction - 0.5f) * 2 * halfAngle_;
  if (angle) *angle = t;
  return int32_t(float(radius) * std::sin(t));
}

int32_t Tmy_SMeter::ArcY(float fraction, int32_t radius, float* angle) const {
  float t = (fraction - 0.5f) * 2 * halfAngle_;
  if (angle) *angle = t;
  return int32_t(float(radius) * std::cos(t));
}

uint32_t Tmy_SMeter::ResolveColour(uint32_t colour) const {
  // 0xFFFFFFFF stands for the current text colour, chosen by enabled state and converted from
  // COLORREF to pixel order; any other value is used as given.
  if (colour != 0xFFFFFFFFu) return colour;
  TmyControl* self = const_cast<Tmy_SMeter*>(this);
  return SwapRedBlue(self->IsEnabled() ? GetTextColour() : GetDisabledTextColour());
}

int Tmy_SMeter::PlotVertical(TmyBitmap32* bitmap, int32_t x, float y, int thickness, uint32_t colour) {
  float fy = std::floor(y);
  // The point lies y pixels above the centre; rows too near the top or bottom edge are refused
  // with 0.
  int row = centreY_ - int(fy), column = centreX_ + x;
  if (row < 1 || row >= bitmap->GetHeight() - 2) return 0;
  colour = ResolveColour(colour);
  uint32_t back = bitmap->GetPixel(column, row);
  // The fractional part of y splits the colour between two neighbouring pixels; thicker lines get
  // a solid core of thickness / 2 - 1 pixels on each side with blended edges.
  double g = y - fy;
  uint32_t a = MixColoursByFactor(colour, back, g), c = MixColoursByFactor(back, colour, g);
  if (thickness < 3) {
    bitmap->SetPixel(column, row + 1, a);
    bitmap->SetPixel(column, row, c);
  } else {
    bitmap->SetPixel(column, row, colour);
    for (int i = 1; i <= thickness / 2 - 1; ++i) {
      bitmap->SetPixel(column, row - i, colour);
      bitmap->SetPixel(column, row + i, colour);
    }
    bitmap->SetPixel(column, row + thickness / 2, a);
    bitmap->SetPixel(column, row - (thickness - 1) / 2, c);
  }
  return 1;
}

int Tmy_SMeter::PlotHorizontal(TmyBitmap32* bitmap, float x, int32_t r, int thickness, uint32_t colour) {
  float fx = std::floor(x);
  int column = int(fx) + centreX_, row = centreY_ - r;
  if (column < 1 || column >= bitmap->GetWidth() - 2) return 0;
  colour = ResolveColour(colour);
  // Unlike PlotVertical, the blend uses the face background colour rather than the pixel
  // underneath.
  uint32_t back = SwapRedBlue(GetTextBackColour());
  double g = x - fx;
  uint32_t a = MixColoursByFactor(colour, back, g), c = MixColoursByFactor(back, colour, g);
  if (thickness < 3) {
    bitmap->SetPixel(column, row, a);
    bitmap->SetPixel(column + 1, row, c);
  } else {
    bitmap->SetPixel(column, row, colour);
    for (int i = 1; i <= thickness / 2 - 1; ++i) {
      bitmap->SetPixel(column + i, row, colour);
      bitmap->SetPixel(column - i, row, colour);
    }
    bitmap->SetPixel(column - thickness / 2, row, a);
    bitmap->SetPixel(column + (thickness - 1) / 2, row, c);
  }
  return 1;
}

void Tmy_SMeter::DrawArc(TmyBitmap32* bitmap, int32_t radius, float from, float to, uint32_t colour) {
  GdiFlush();  // text drawn through GDI must reach the pixels first
  int32_t last = ArcX(to, radius);
  // Steps one column at a time between the arc ends and plots the circle's height there, three
  // pixels thick; columns outside the radius are skipped.
  for (int32_t x = ArcX(from, radius); x <= last; ++x) {
    float h2 = float(radius) * float(radius) - float(x) * float(x);
    if (h2 < 0) continue;
    PlotVertical(bitmap, x, std::sqrt(h2), 3, colour);
  }
}

void Tmy_SMeter::DrawTick(float fraction, int32_t radius, int length) {
  GdiFlush();
  float t;
  int32_t base = ArcY(fraction, radius, &t);
  // A positive length draws the tick outwards from the arc, a negative one inwards; each step
  // stays on the radial line at angle t, since x = r * tan(t).
  int n = length < 0 ? -length : length;
  for (int i = 0; i < n; ++i) {
    int32_t r = length > 0 ? base + 1 + i : base - 1 - i;
    PlotHorizontal(scale_, float(r) * std::tan(t), r, 2, 0xFFFFFFFFu);
  }
}

void Tmy_SMeter::DrawLabel(HDC dc, float fraction, int32_t radius, const char* text, int32_t* limit) {
  SIZE s = TextSize(dc, text);
  int x = centreX_ + ArcX(fraction, radius) - s.cx / 2;
  int y = centreY_ - ArcY(fraction, radius) - s.cy / 2;
  // With a limit, each label starts at least 3 pixels after the previous one, which keeps the
  // crowded microvolt labels apart.
  if (limit) {
    if (x < *limit) x = *limit;
    *limit = x + s.cx + 3;
  }
  TextOutA(dc, x, y, text, int(strlen(text)));
}

// ---- drawing ----------------------------------------------------------------------------------

void Tmy_SMeter::DrawScale() {
  // The scale is marked current first, so an early return for a too-small face still leaves it
  // cached until something changes.
  scaleUpToDate_ = true;
  int w = scale_->GetWidth(), h = scale_->GetHeight();
  int shade = GetShade() & 0xFF;
  COLORREF back = GetTextBackColour();
  // The background is a vertical gradient, shaded by -shade at the top and approaching 0 at the
  // bottom, written in pixel order.
  for (int y = 0; y < h; ++y)
    scale_->FillRow(0, y, w, SwapRedBlue(ShadeColour(back, int16_t((y - h) * shade / h))));

  HDC dc = scale_->GetDC();
  int saved = SaveDC(dc);
  SelectObject(dc, scaleFont_);
  SetBkMode(dc, TRANSPARENT);
  bool enabled = IsEnabled() != 0;
  COLORREF textColour = enabled ? GetTextColour() : GetDisabledTextColour();
  SetTextColor(dc, textColour);

  SIZE a = TextSize(dc, IntToString(int64_t(minimum_), 0, 0).CStr());
  SIZE b = TextSize(dc, IntToString(int64_t(maximum_), 0, 0).CStr());
  int32_t labelHalf = int32_t((a.cx > b.cx ? a.cx : b.cx) / 2);
  int32_t cy = int32_t(a.cy > b.cy ? a.cy : b.cy);
  TmyControl* parent = GetParent();
  // The outer arc leaves room above it for the taller end label, a major tick and the parent's
  // text height; halfWidth_ likewise keeps a tick and half the wider end label from the sides.
  outerRadius_ = centreY_ - cy - majorTick_ - (parent ? parent->GetTextHeight() : 0);
  halfWidth_ = centreX_ - majorTick_ - labelHalf;
  // A face too small for its labels gets no scale rather than a broken geometry.
  if (outerRadius_ < 1 || halfWidth_ < 1) {
    halfAngle_ = 0;
    RestoreDC(dc, saved);
    return;
  }
  float ratio = float(halfWidth_) / float(outerRadius_);
  // The arc spans the angle whose sine is halfWidth_ / outerRadius_, at most a half circle: 80 and
  // 160 give 30 degrees each side.
  halfAngle_ = std::asin(ratio > 1 ? 1.0f : ratio);
  int32_t r = outerRadius_;

  if (showDbmRow_) {
    DrawArc(scale_, r, 0, 1, 0xFFFFFFFFu);
    // Integer division truncates toward zero, so a minimum of -127 starts the ticks at -120; ticks
    // fall every 10 dB and labelled major ticks at multiples of 20.
    for (int v = int(minimum_) / 10 * 10; v <= int(maximum_); v += 10) {
      float f = Fraction(float(v));
      if (v % 20 == 0) {
        DrawTick(f, r, majorTick_);
        DrawLabel(dc, f, r + majorTick_ + cy / 2, IntToString(v, 0, 0).CStr(), nullptr);
      } else {
        DrawTick(f, r, minorTick_);
      }
    }
    // Each row drawn moves the next one inwards.
    r = outerRadius_ - 6;
  }
  if (showSRow_) {
    DrawArc(scale_, r, 0, 1, 0xFFFFFFFFu);
    for (int i = 0; i < 19; ++i) {
      // VHF units move every mark 20 dB lower; marks rise, so the first one past the maximum ends
      // the loop.
      float v = float(kSMarks[i] - (vhfSUnits_ ? 20 : 0));
      if (v > maximum_) break;
      if (v < minimum_) continue;
      float f = Fraction(v);
      int32_t labelRadius;
      // Under a dBm row the S ticks and labels point inwards, otherwise outwards.
      if (showDbmRow_) {
        DrawTick(f, r, -minorTick_);
        labelRadius = r - minorTick_ - cy / 2 - 1;
      } else {
        DrawTick(f, r, minorTick_);
        labelRadius = r + minorTick_ + cy / 2 + 1;
      }
      // Only even indexes are labelled (1, 3, 5, 7, 9, 20, 40 ...), and labels above S9 take the
      // over-S9 colour.
      if (i % 2 == 0) {
        SetTextColor(dc, i <= 8 ? textColour : enabled ? kOverS9 : kOverS9Disabled);
        DrawLabel(dc, f, labelRadius, kSMarkTexts[i], nullptr);
      }
    }
    SetTextColor(dc, textColour);
    r -= showDbmRow_ ? cy + minorTick_ + 3 : 6;
  }
  if (showUvRow_) {
    DrawArc(scale_, r, 0, 1, 0xFFFFFFFFu);
    int32_t limit = 0;
    bool inward = showDbmRow_ || showSRow_;
    for (int i = 0; i < 6; ++i) {
      double u = kMicrovoltMarks[i] * 1e-6;
      // A mark of u volts across 50 ohms is u * u * 20 milliwatts: 1 microvolt gives 10 *
      // log10(2e-11), about -107 dBm.
      float v = float(10 * std::log10(u * u * 20));
      if (v > maximum_) break;
      if (v < minimum_) continue;
      float f = Fraction(v);
      DrawTick(f, r, inward ? -minorTick_ : minorTick_);
      int32_t labelRadius = inward ? r - minorTick_ - cy / 2 - 1 : r + minorTick_ + cy / 2 + 1;
      DrawLabel(dc, f, labelRadius, kMicrovoltTexts[i], &limit);
    }
  }
  RestoreDC(dc, saved);
  // After the DC state is restored, the mark arc is drawn just inside the outer arc, from the left
  // end up to the mark level.
  DrawArc(scale_, outerRadius_ - 3, 0, Fraction(mark_),
          SwapRedBlue(useSecondMark_ ? secondMarkColour_ : markColour_));
}

void Tmy_SMeter::DrawNeedle() {
  int w = working_->GetWidth(), h = working_->GetHeight();
  GdiFlush();
  if (halfAngle_ > 0) {
    // The needle starts beyond the labels and is walked row by row down to the bottom of the
    // bitmap, each row offset by row * tan(t) along the needle's angle.
    int32_t radius = outerRadius_ + majorTick_ + 10;
    float t;
    int32_t row = ArcY(Fraction(value_), radius, &t);
    // While squelched the needle takes the mark colour, unless the second mark colour is in use.
    uint32_t colour = squelched_ && !useSecondMark_ ? SwapRedBlue(markColour_) : needleColour_;
    float slope = std::tan(t);
    for (; centreY_ - row < h; --row) {
      float x = float(row) * slope;
      // A copy in colour 0, two pixels to the right, is drawn first as a shadow under the needle.
      PlotHorizontal(working_, x + 2, row, 2, 0);
      PlotHorizontal(working_, x, row, 2, colour);
    }
  }
  HDC dc = working_->GetDC();
  int saved = SaveDC(dc);
  SelectObject(dc, GetFont());
  SetTextColor(dc, GetTextColour());
  SetBkMode(dc, TRANSPARENT);
  if (underRange_) {
    SIZE s = TextSize(dc, "Under range");
    TextOutA(dc, (w - s.cx) / 2, 0, "Under range", 11);
  } else {
    if (showDbmText_ || caption_.Length()) {
      TmyString text = showDbmText_ ? DbmText(value_) : caption_;
      // The dBm read-out is right-aligned in a centred box as wide as "-888 dBm", so it does not
      // jump as digits change; a caption fills its own box and is simply centred.
      int box = int(TextSize(dc, showDbmText_ ? "-888 dBm" : caption_.CStr()).cx);
      int left = (w - box) / 2;
      Text(dc, left + box - int(TextSize(dc, text.CStr()).cx), 0, text);
    }
    if (showSText_) Text(dc, 3, 0, SUnitText(value_, vhfSUnits_));
    if (showUvText_) {
      TmyString text = MicrovoltText(value_);
      Text(dc, w - 1 - int(TextSize(dc, text.CStr()).cx), 0, text);
    }
  }
  RestoreDC(dc, saved);
}

void Tmy_SMeter::Paint(HDC dc) {
  // The face is rebuilt only when stale, then copied into the working bitmap on every paint so
  // needle and texts go onto a fresh copy.
  if (!scaleUpToDate_) DrawScale();
  RECT frame = {0, 0, GetWidth(), GetHeight()};
  DrawFrame(dc, &frame, GetFrameKind(), GetFrameWidth(), GetShade() & 0xFF, GetFaceColour());
  scale_->Blit(working_->GetDC(), 0, 0, nullptr, SRCCOPY);
  if (IsEnabled()) {
    DrawNeedle();
    HDC wdc = working_->GetDC();
    int saved = SaveDC(wdc);
    SelectObject(wdc, GetFont());
    SetBkMode(wdc, TRANSPARENT);
    int w = working_->GetWidth(), h = working_->GetHeight();
    if (squelched_) {
      // markColour_ goes straight to SetTextColor as a COLORREF; pixel writes use SwapRedBlue
      // instead.
      SetTextColor(wdc, markColour_);
      SIZE s = TextSize(wdc, "Squelched");
      TextOutA(wdc, (w - s.cx) / 2, h - s.cy, "Squelched", 9);
    }
    SetTextColor(wdc, GetTextColour());
    SIZE l = TextSize(wdc, leftText_.CStr()), r = TextSize(wdc, rightText_.CStr());
    Text(wdc, 0, h - l.cy, leftText_);
    Text(wdc, w - r.cx, h - r.cy, rightText_);
    RestoreDC(wdc, saved);
  }
  int fs = FrameSize();
  // The finished image lands inside the frame, offset by its size.
  working_->Blit(dc, fs, fs, nullptr, SRCCOPY);
  TmyControl::Paint(dc);
}
