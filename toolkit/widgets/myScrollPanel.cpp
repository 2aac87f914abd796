/*
 * Builds a panel with a windowless vertical scroll bar and a fill-aligned viewport holding a
 * content window. A viewport resize keeps the content as wide as the viewport and refreshes the
 * bar's range, and each change of the bar moves the content up by the bar's position.
 */
#include "widgets/myScrollPanel.h"

#include "widgets/myScrollBar.h"

namespace {
const DWORD kChildStyle = WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN;
}

TmyScrollPanel::TmyScrollPanel(HWND parent, int x, int y, int width, int height)
    : TmyPanel("", parent, x, y, width, height, kChildStyle, 0) {
  RegisterType(this, '8', "ScrollPanel");
  // The bar is two frame sizes plus 10 pixels wide.
  bar_ = new Tmy_ScrollBar(this, true, 0, 0, 2 * FrameSize() + 10, 100, 4);
  bar_->OnChange.Bind<TmyScrollPanel, &TmyScrollPanel::Scrolled>(this);
  viewport_ = new TmyComponent("", kChildStyle, 0, 0, 0, 100, 100, GetHwnd());
  viewport_->OnResize.Bind<TmyScrollPanel, &TmyScrollPanel::ViewportResized>(this);
  content_ = new TmyComponent("", kChildStyle, 0, 0, 0, 100, 100, viewport_->GetHwnd());
  viewport_->SetAlign(7);
}

TmyScrollPanel::~TmyScrollPanel() {
  viewport_->OnResize.Clear();
  bar_->OnChange.Clear();
}

void TmyScrollPanel::ViewportResized(TmyControl*) {
  content_->SetSize(viewport_->GetWidth(), content_->GetHeight());
  UpdateScrollBar();
}

void TmyScrollPanel::ContentChanged() { UpdateScrollBar(); }

void TmyScrollPanel::UpdateScrollBar() {
  const int content = content_->GetHeight(), page = viewport_->GetHeight();
  // The range runs from 0 to the content height with the viewport height as the page, so with
  // content 300 and viewport 100 the position can reach 200; the current position is passed back
  // in so scrolling survives a resize.
  bar_->SetRange(0, content, page, bar_->GetPosition(), 0, 0);
  // The bar is shown only while the content is taller than the viewport.
  bar_->SetVisible(page < content);
}

void TmyScrollPanel::Scrolled(TmyControl*) {
  content_->SetPosition(0, -int(bar_->GetPosition()));
}
