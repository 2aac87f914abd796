/*
 * Implements the tab control. Each AddPage makes a hidden Tmy_Tab sized to the area below the
 * header and a tab-look Tmy_Btn2 in the header, both inserted at the same index, so the button tag
 * that ArrangeHeader sets to i selects page i through HeaderClick and SelectPage. SelectPage,
 * Timer, EndFade and DoPaint share the fade state (fading_, fadeTimer_, fadeAlpha_, lastStep_).
 * The two off-screen bitmaps are made when a fade starts and freed when it ends or the control is
 * resized.
 */
#include "widgets/myTabs.h"

#include "framework/myBitmap.h"
#include "framework/myDraw.h"

// ---- Tmy_Tab ------------------------------------------------------------------------------------

Tmy_Tab::Tmy_Tab(const TmyString&, Tmy_TabControl* tabs)
    : TmyControl(tabs, tabs->FrameSize(), tabs->FrameSize() + tabs->GetHeaderHeight(),
                 tabs->GetWidth() - 2 * tabs->FrameSize(),
                 tabs->GetHeight() - 2 * tabs->FrameSize() - tabs->GetHeaderHeight()) {
  RegisterType(this, 101, "_Tab");
  // Pages start hidden; SelectPage makes only the selected page and a fading page visible.
  SetState(kStateHidden, 1);
}

Tmy_Tab::~Tmy_Tab() = default;

void Tmy_Tab::Paint(HDC dc) {
  RECT r = {0, 0, GetWidth(), GetHeight()};
  DrawFrame(dc, &r);
  FillRectColour(dc, &r, GetFaceColour());
  TmyControl::Paint(dc);
}

// ---- Tmy_TabControl -----------------------------------------------------------------------------

Tmy_TabControl::Tmy_TabControl(TmyControl* parent, int x, int y, int width, int height)
    : TmyControl(parent, x, y, width, height) {
  OnChange.Clear();
  RegisterType(this, 102, "_TabControl");
  // The header is one and a half text lines tall, e.g. 16-pixel text gives 24; SetHeaderHeight
  // goes through Resized, so the pages move below it.
  SetHeaderHeight(GetTextHeight() * 3 / 2);
}

Tmy_TabControl::~Tmy_TabControl() {
  // The fade timer is stopped before the images it repaints from are deleted.
  if (fadeTimer_ != -1) StopTimer(uintptr_t(fadeTimer_));
  fadeTimer_ = -1;
  DeleteImages();
  // Deleting from the last item down keeps the lower indices valid while the list shrinks.
  for (uint32_t i = buttons_.Count(); i-- > 0;) buttons_.DeleteItem(i);
  for (uint32_t i = pages_.Count(); i-- > 0;) pages_.DeleteItem(i);
}

RECT Tmy_TabControl::PageRect() const {
  const int f = FrameSize();
  // Example: frame size 2, header 24 and a 300 by 200 control give {2, 26, 298, 198}.
  return {f, f + headerHeight_, GetWidth() - f, GetHeight() - f};
}

Tmy_Tab* Tmy_TabControl::GetPage(int index) const {
  return index >= 0 && uint32_t(index) < pages_.Count() ? pages_[uint32_t(index)] : nullptr;
}

Tmy_Btn2* Tmy_TabControl::GetHeaderButton(int index) const {
  return index >= 0 && uint32_t(index) < buttons_.Count() ? buttons_[uint32_t(index)] : nullptr;
}

int Tmy_TabControl::IndexOfPage(Tmy_Tab* page) const {
  int i = pages_.IndexOf(page);
  // A foreign page gives the same 0 as the first page.
  return i < 0 ? 0 : i;
}

Tmy_Btn2* Tmy_TabControl::GetPageHeaderButton(Tmy_Tab* page) const {
  int i = pages_.IndexOf(page);
  return i < 0 ? nullptr : GetHeaderButton(i);
}

void Tmy_TabControl::SetHeaderHeight(int pixels) {
  headerHeight_ = pixels;
  Resized();
}

void Tmy_TabControl::SetEqualWidths(int on) {
  equalWidths_ = on != 0;
  ArrangeHeader();
}

Tmy_Tab* Tmy_TabControl::AddPage(const TmyString& caption, int index) {
  auto* page = new Tmy_Tab(caption, this);
  // Example: index -1 or 7 with 3 pages becomes 3, an append.
  if (index < 0 || uint32_t(index) > pages_.Count()) index = int(pages_.Count());
  pages_.Insert(page, uint32_t(index));
  adding_ = true;
  SIZE text = {0, 0};
  GetTextExtent(caption.CStr(), &text);
  // The button is the caption's width plus 10 pixels; its x of 0 is replaced when ArrangeHeader
  // places it.
  auto* button = new Tmy_Btn2(caption, this, 0, FrameSize(), text.cx + 10, headerHeight_ - 1);
  adding_ = false;
  button->SetTabStyle(1);
  // The first button gets a style of its own and later ones copy it, so all tabs share one look.
  if (buttons_.Count() == 0) {
    button->GetStyle()->MakeUnique();
  } else {
    button->GetStyle()->Assign(*buttons_[0]->GetStyle(), true);
  }
  button->OnClick.Bind<Tmy_TabControl, &Tmy_TabControl::HeaderClick>(this);
  // The button goes where its page went, so that captions and pages stay together.
  buttons_.Insert(button, uint32_t(index));
  // Indices at or past the insertion point shift so they still name the same page: inserting at 1
  // while page 2 is selected makes it 3.
  if (selected_ >= index && selected_ != -1) ++selected_;
  if (fading_ >= index && fading_ != -1) ++fading_;
  ArrangeHeader();
  // The first page added is selected at once, without a fade.
  if (selected_ == -1) SelectPage(0, 0);
  return page;
}

void Tmy_TabControl::ArrangeHeader() {
  int widest = 0;
  for (uint32_t i = 0; i < buttons_.Count(); ++i)
    if (buttons_[i]->GetWidth() > widest) widest = buttons_[i]->GetWidth();
  const int f = FrameSize();
  int x = f;
  for (uint32_t i = 0; i < buttons_.Count(); ++i) {
    Tmy_Btn2* b = buttons_[i];
    // With equal widths every button takes the widest width.
    const int w = equalWidths_ ? widest : b->GetWidth();
    b->SetBounds(x, f, w, headerHeight_ - 1);
    x += w;
    // The tag is the page index that HeaderClick reads, so it is renumbered after every insert.
    b->SetTag(i);
    b->SetGroupIndex(1);
  }
  if (buttons_.Count()) buttons_[0]->SetAllowAllUp(0);
}

void Tmy_TabControl::HeaderClick(TmyControl* sender) {
  auto* button = static_cast<Tmy_Btn2*>(sender);
  SelectPage(int(button->GetTag()), animated_);
}

void Tmy_TabControl::MakeImages() {
  const RECT page = PageRect();
  if (!composite_) composite_ = new TmyBitmapDD(GetWidth(), GetHeight());
  if (!pageImage_) pageImage_ = new TmyBitmapDD(page.right - page.left, page.bottom - page.top);
}

void Tmy_TabControl::DeleteImages() {
  delete composite_;
  delete pageImage_;
  composite_ = pageImage_ = nullptr;
}

void Tmy_TabControl::EndFade() {
  if (Tmy_Tab* page = GetPage(fading_)) {
    page->SetVisible(0);
    page->SetTransparent(0);
  }
  fading_ = -1;
  fadeAlpha_ = 0;
  if (fadeTimer_ != -1) StopTimer(uintptr_t(fadeTimer_));
  fadeTimer_ = -1;
}

void Tmy_TabControl::SelectPage(int index, int animate) {
  // Reselecting the shown page or an out-of-range index changes nothing and fires no OnChange.
  if (index == selected_ || index < 0 || uint32_t(index) >= pages_.Count()) return;
  // A fade still running is ended first, hiding its page before another fade can start.
  if (fading_ != -1 || fadeTimer_ != -1) EndFade();
  if (animate && selected_ != -1) {
    fading_ = selected_;
    uintptr_t id = StartTimer(kFadeTick);
    // A zero id from StartTimer is kept as -1, the no-timer value the other methods test.
    fadeTimer_ = id ? intptr_t(id) : -1;
    // Timer takes 16 per tick until the alpha is below 17: 239, 223, ... 15 is 15 ticks of
    // kFadeTick.
    fadeAlpha_ = 239;
    lastStep_ = GetTickCount();
    pages_[uint32_t(fading_)]->SetTransparent(1);
    MakeImages();
  }
  selected_ = index;
  for (uint32_t i = 0; i < pages_.Count(); ++i)
    pages_[i]->SetVisible(int(i) == selected_ || int(i) == fading_);
  // Pressing the button keeps the header in step when the page is chosen by code.
  if (Tmy_Btn2* button = GetHeaderButton(index)) button->SetDown(1, 0);
  RECT page = PageRect();
  InvalidateRect(&page);
  OnChange(this);
}

void Tmy_TabControl::Timer(uintptr_t id) {
  if (fadeTimer_ != -1 && id == uintptr_t(fadeTimer_)) {
    RECT page = PageRect();
    InvalidateRect(&page);
    // At 15 or less the fade ends and the images are freed; otherwise the page gets 16 more
    // transparent.
    if (fadeAlpha_ < 17) {
      EndFade();
      DeleteImages();
    } else {
      fadeAlpha_ = uint8_t(fadeAlpha_ - 16);
    }
  }
  TmyControl::Timer(id);
  // Every timer call records its time, so DoPaint can tell when fade ticks are overdue.
  lastStep_ = GetTickCount();
}

void Tmy_TabControl::Resized() {
  TmyControl::Resized();
  const RECT page = PageRect();
  for (uint32_t i = 0; i < pages_.Count(); ++i)
    pages_[i]->SetBounds(page.left, page.top, page.right - page.left, page.bottom - page.top);
  // The images were sized for the old bounds; they are made again only while a fade needs them.
  if (composite_ || pageImage_) {
    DeleteImages();
    if (fading_ != -1) MakeImages();
  }
}

void Tmy_TabControl::SetFrameWidth(int width) {
  TmyControl::SetFrameWidth(width);
  // The frame size moves PageRect, so the pages are laid out again.
  Resized();
}

void Tmy_TabControl::SetFrameKind(int kind) {
  TmyControl::SetFrameKind(kind);
  Resized();
}

void Tmy_TabControl::Paint(HDC dc) {
  RECT r = {0, 0, GetWidth(), GetHeight()};
  DrawFrame(dc, &r, GetFrameKind(), GetFrameWidth(), GetShade() & 0xFF, GetFaceColour());
  DrawHeader(dc);
  TmyControl::Paint(dc);
}

void Tmy_TabControl::DrawHeader(HDC dc) {
  const int f = FrameSize();
  RECT header = {f, f, GetWidth() - f, f + headerHeight_};
  FillRectColour(dc, &header, GetFaceColour());
  COLORREF line = GetTextColour();
  if (buttons_.Count()) {
    Tmy_Btn2* first = buttons_[0];
    // The header's bottom line uses the first button's text background darkened by its shade byte
    // over 255, e.g. shade 128 gives a factor near -0.5.
    line = ShadeColourByFactor(first->GetTextBackColour(), -(first->GetShade() & 0xFF) / 255.0);
  }
  RECT last = {header.left, header.bottom - 1, header.right, header.bottom};
  FillRectColour(dc, &last, line);
}

// During a fade the whole control is drawn off screen: everything but the fading page into the
// composite, the fading page into its own image, which is blended over the composite with the
// fade's alpha before the composite goes to the screen in one copy.
void Tmy_TabControl::DoPaint(HDC dc) {
  Tmy_Tab* fading = GetPage(fading_);
  // Without a fade and both images created, painting is the ordinary one.
  if (!fading || !composite_ || !pageImage_ || !composite_->IsCreated() || !pageImage_->IsCreated()) {
    TmyControl::DoPaint(dc);
    return;
  }
  auto prepare = [](TmyBitmapDD* image) {
    HDC target = image->GetDC();
    SetWindowOrgEx(target, 0, 0, nullptr);
    HRGN all = CreateRectRgn(0, 0, image->GetWidth(), image->GetHeight());
    SelectClipRgn(target, all);
    DeleteObject(all);
    SelectObject(target, GetStockObject(DC_PEN));
    SelectObject(target, GetStockObject(DC_BRUSH));
    return target;
  };
  HDC composite = prepare(composite_);
  // The fading page is hidden only while the composite is drawn, then shown again so it is painted
  // into its own image.
  fading->SetState(kStateHidden, 1);
  TmyControl::DoPaint(composite);
  fading->SetState(kStateHidden, 0);
  fading->DoPaint(prepare(pageImage_));
  const RECT page = PageRect();
  // The old page image is laid over the page area with the falling alpha, so it fades away tick by
  // tick.
  pageImage_->AlphaBlend(composite, fadeAlpha_, &page, nullptr);
  BitBlt(dc, 0, 0, GetWidth(), GetHeight(), composite, 0, 0, SRCCOPY);
  // Timer messages come last in the queue: a busy window still ends its fade in time.
  if (fadeTimer_ != -1 && GetTickCount() - lastStep_ > 100) Timer(uintptr_t(fadeTimer_));
}
