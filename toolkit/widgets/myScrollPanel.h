// TmyScrollPanel: a panel with a vertical scroll bar and a content window that scrolls inside a
// fill-aligned viewport. The owner calls ContentChanged after changing the content's height.
#pragma once

#include "widgets/myPanel.h"

class Tmy_ScrollBar;

class TmyScrollPanel : public TmyPanel {
 public:
  TmyScrollPanel(HWND parent, int x, int y, int width, int height);
  ~TmyScrollPanel() override;

  virtual void ViewportResized(TmyControl* viewport);
  virtual void Scrolled(TmyControl* bar);
  virtual void ContentChanged();
  virtual void UpdateScrollBar();

  Tmy_ScrollBar* GetScrollBar() const { return bar_; }
  TmyComponent* GetViewport() const { return viewport_; }
  TmyComponent* GetContent() const { return content_; }

 private:
  Tmy_ScrollBar* bar_;
  TmyComponent* viewport_;
  TmyComponent* content_;
};
