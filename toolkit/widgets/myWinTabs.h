// The windowed tab control of the older generation: pages are child windows under a tab strip
// the control draws itself; a page change can cross-fade, the old page lifted out as a layered
// top-level window over the new one and faded out on a 20 ms timer.
#pragma once

#include "foundation/myContainers.h"
#include "foundation/myStringList.h"
#include "framework/myComponents.h"
#include "framework/myEvent.h"

class TmyTab : public TmyComponent {
 public:
  // Creating the window enrols the page with its parent tab control.
  TmyTab(const TmyString& caption, TmyControl* parent);
  ~TmyTab() override;

  void Paint(HDC dc) override;
  int EraseBackground(HDC dc) override;
  LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override;

 private:
  HWND topLevel_;
};

class TmyTabControl : public TmyComponent {
 public:
  static constexpr UINT_PTR kFadeTimer = 1;

  TmyTabControl(HWND parent, int x, int y, int width, int height, DWORD style, DWORD exStyle);
  ~TmyTabControl() override;

  void Paint(HDC dc) override;
  void Resized() override;
  void LButtonDown(uint32_t keys, int x, int y) override;
  void Timer(uintptr_t id) override;
  void RemoveChild(TmyControl* child) override;
  void SetFrameWidth(int width) override;
  void SetFrameKind(int kind) override;
  int EraseBackground(HDC dc) override;
  void ChildCreated(TmyComponent* child) override;
  virtual void DrawHeader(HDC dc);
  virtual void SelectPage(int index, int fade);

  // The page at the index clipped to the page count (the new page for an index past the end).
  TmyTab* AddPage(const TmyString& caption, uint32_t index);
  int GetSelected() const { return selected_; }
  uint32_t PageCount() const { return pages_.Count(); }
  TmyTab* Page(uint32_t index) const { return pages_.ItemOrNull(index) ? pages_[index] : nullptr; }
  TmyString Caption(uint32_t index) const { return *captions_.Item(index); }
  uint32_t TabWidth(uint32_t index) const { return widths_.Get(index); }
  void SetHeaderHeight(int height);
  int GetHeaderHeight() const { return headerHeight_; }
  void SetTabWidth(uint32_t index, int width);
  int TabWidthFor(const TmyString& text);
  void SetHeaderColour(COLORREF colour);
  COLORREF GetHeaderColour() const;
  void SetAnimate(int on) { fadeOnClick_ = on; }
  int GetAnimate() const { return fadeOnClick_; }
  // A filter for OnMessage: swallows WM_NCPAINT with the result 0.
  void SkipNcPaint(TmyComponent* sender, UINT* message, WPARAM* wParam, LPARAM* lParam);
  TmyTab* GetFadingPage() const { return fading_; }
  int GetFadeAlpha() const { return alpha_; }

  TmyEvent<TmyControl*> OnChange;

 protected:
  void PlacePage(TmyTab* page, UINT flags);
  // Puts the fading page back into the control, hidden, with the window style given.
  void FinishFade(DWORD style);

  int headerHeight_ = 20;
  int selected_ = -1;
  int unselectedDrop_ = 2;
  COLORREF headerColour_ = COLORREF(-1);
  TmyStringList captions_;
  TmyTypeList<TmyTab> pages_;
  TmyDwordList widths_;
  int fadeOnClick_ = 1;
  TmyTab* fading_ = nullptr;
  int alpha_ = 255;
};

class Tmy_Btn2;

// The variant whose strip is a row of tab-style buttons, one per page, exactly one down.
class TmyTabControlNewHeader : public TmyTabControl {
 public:
  TmyTabControlNewHeader(HWND parent, int x, int y, int width, int height);
  ~TmyTabControlNewHeader() override;

  void Paint(HDC dc) override;
  void Resized() override;
  void LButtonDown(uint32_t keys, int x, int y) override;
  void RemoveChild(TmyControl* child) override;
  void ChildCreated(TmyComponent* child) override;
  void DrawHeader(HDC dc) override;
  void SelectPage(int index, int fade) override;

  void ArrangeHeader();
  Tmy_Btn2* HeaderButton(uint32_t index) const {
    return index < buttons_.Count() ? buttons_[index] : nullptr;
  }
  void SetEqualWidths(int on) { equalWidths_ = on; }

 private:
  void HeaderButtonClick(TmyControl* button);

  TmyTypeList<Tmy_Btn2> buttons_;
  int equalWidths_ = 1;
  bool makingButton_ = false;
};
