// The application's graph controls. LibScope is the toolkit scope with a geometric pen of its
// own width per trace and a cursor read-out that names the sonobuoy channel under the cursor;
// LibScopeZoomed zooms it the way the toolkit's zoomed scope does; ActivityScope shows one bar
// per channel at its level.
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

#include "foundation/myString.h"
#include "scopes/myScope.h"
#include "scopes/myScopeZoomed.h"

// Channel numbers count from 1, table indexes from 0.
inline uint32_t ChannelIndex(uint32_t channel) { return channel - 1; }
// "Channel " (with the word), the channel number, " - " and the frequency with 3 decimals.
TmyString& FormatChannelText(TmyString& out, uint32_t channel, uint32_t hertz, bool withWord);

class LibScope : public TmyScope {
 public:
  static constexpr uint32_t kChannelCount = 99;

  LibScope(TmyControl* parent, int x, int y, int width, int height, uint32_t traceCount);
  ~LibScope() override;

  int32_t YToPixel(int32_t y) override;
  void DrawGrid() override;
  void SetTraceColour(uint32_t index, COLORREF colour) override;

  // A pen of width max(width, 1) in the trace's colour.
  void SetTraceWidth(uint32_t index, int width);
  // Frequencies in Hz of the channels (entry k for channel k + 1), borrowed; null: no channel
  // read-out.
  void SetChannelTable(const int32_t* table, uint32_t count = kChannelCount);
  HPEN GetTracePen(uint32_t index) const { return index < pens_.size() ? pens_[index] : nullptr; }

 protected:
  void DrawTraces(HDC dc) override;
  TmyString CursorText() override;
  int64_t PressValue(int32_t px) override;
  void TraceAdded(uint32_t index) override;
  void TraceDeleted(uint32_t index) override;
  const char* ClassText() const override { return "LibScope"; }

  HPEN MakePen(COLORREF colour, int width);

  const int32_t* channelTable_ = nullptr;
  uint32_t channelCount_ = 0;
  std::vector<HPEN> pens_;
};

class LibScopeZoomed : public TmyScopeZoomedT<LibScope> {
 public:
  LibScopeZoomed(TmyControl* parent, int x, int y, int width, int height, uint32_t traceCount);
};

class ActivityScope : public LibScopeZoomed {
 public:
  ActivityScope(TmyControl* parent, int x, int y, int width, int height, uint32_t traceCount);

  // One bar per channel at its level (units of the y range): 1, or 0 when the plot is narrower
  // than two pixels per channel (every trace is then emptied) or the trace does not exist. The
  // levels are copied into the trace under the scope's lock, so they may come from any thread;
  // from another thread than the window's the repaint request is posted.
  int32_t SetActivity(uint32_t trace, const float* levels, int32_t count);

  // Half the bars' width in pixels (0 at construction): a bar whose channel lies on the plot
  // stands at least this far inside its edges, so the first and last bars are drawn whole.
  void SetBarHalfWidth(int32_t halfWidth) { barHalfWidth_ = halfWidth < 0 ? 0 : halfWidth; }
  int32_t GetBarHalfWidth() const { return barHalfWidth_; }

  // A pointer shape the owner wants over the scope in place of the scope's own label and arrow
  // shapes (null: the scope's own); kept through pointer moves until changed.
  void SetPointerShape(HCURSOR shape);
  void MouseMove(uint32_t keys, int x, int y) override;

 private:
  HCURSOR pointerShape_ = nullptr;
  int32_t barHalfWidth_ = 0;

  // Invalidates on the window's thread; from any other thread the request is posted.
  void RequestRepaint();
};
