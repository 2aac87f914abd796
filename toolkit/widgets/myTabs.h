// Tmy_TabControl: a header row of tab-look buttons and one Tmy_Tab page per button; a page change
// can cross-fade the old page out over the new one in about 150 ms.
#pragma once

#include "foundation/myContainers.h"
#include "widgets/myButtons.h"

class TmyBitmapDD;

class Tmy_Tab : public TmyControl {
 public:
  // A hidden page of the tab control, below its header.
  Tmy_Tab(const TmyString& caption, class Tmy_TabControl* tabControl);
  ~Tmy_Tab() override;
  void Paint(HDC dc) override;
};

using TmyTabList = TmyTypeList<Tmy_Tab>;

class Tmy_TabControl : public TmyControl {
 public:
  static constexpr uint32_t kFadeTick = 10;
  Tmy_TabControl(TmyControl* parent, int x, int y, int width, int height);
  ~Tmy_TabControl() override;

  void Paint(HDC dc) override;
  void Resized() override;
  void Timer(uintptr_t id) override;
  void DoPaint(HDC dc) override;
  void SetFrameWidth(int width) override;
  void SetFrameKind(int kind) override;

  virtual void DrawHeader(HDC dc);
  // Shows the page (with the cross-fade when asked and a page was shown); fires OnChange.
  virtual void SelectPage(int index, int animate);

  // Inserts a page and its header button at the index (past the end: appends).
  Tmy_Tab* AddPage(const TmyString& caption, int index);
  void ArrangeHeader();
  void SetHeaderHeight(int pixels);
  int GetHeaderHeight() const { return headerHeight_; }
  // The cross-fade switch of header clicks, apart from the look flag: its bool parameter keeps
  // it from overriding TmyControl::SetAnimated(int), so the look set on an ancestor still
  // reaches the header buttons and the pages (a call through a TmyControl* sets the look).
  void SetAnimated(bool on) { animated_ = on; }
  int IsAnimated() const { return animated_; }
  void SetEqualWidths(int on);

  int GetSelected() const { return selected_; }
  int GetFading() const { return fading_; }
  int GetPageCount() const { return int(pages_.Count()); }
  Tmy_Tab* GetPage(int index) const;
  Tmy_Btn2* GetHeaderButton(int index) const;
  Tmy_Btn2* GetPageHeaderButton(Tmy_Tab* page) const;
  // The page's index; 0 when it is not a page of this control.
  int IndexOfPage(Tmy_Tab* page) const;
  uint8_t GetFadeAlpha() const { return fadeAlpha_; }

  TmyEvent<TmyControl*> OnChange;

 private:
  void HeaderClick(TmyControl* sender);
  void EndFade();
  void MakeImages();
  void DeleteImages();
  RECT PageRect() const;

  int32_t selected_ = -1;
  bool animated_ = true;
  int32_t fading_ = -1;
  intptr_t fadeTimer_ = -1;
  uint8_t fadeAlpha_ = 0;
  uint32_t lastStep_ = 0;
  int32_t headerHeight_ = 0;
  TmyTabList pages_;
  TmyBtn2List buttons_;
  bool adding_ = false;
  TmyBitmapDD* composite_ = nullptr;
  TmyBitmapDD* pageImage_ = nullptr;
  bool equalWidths_ = true;
};
