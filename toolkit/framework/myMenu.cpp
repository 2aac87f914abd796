/*
 * Wraps Win32 menus: a list type works on one menu handle, an item type names an entry by command
 * id together with the menu holding it, and the menu types add owner drawing, accelerators and
 * click events. Preparing walks a menu recursively. It sets the owner-draw flag, stores each
 * item's holding menu in its item data, and renumbers ids below 0x8000 from one counter shared by
 * the whole file. Popup menus receive their messages through a hidden window of their own. Main
 * and system menus receive theirs through a hook bound to the component's message event.
 */
#include "framework/myMenu.h"

#include <cstring>
#include <vector>

#include "framework/myColour.h"
#include "framework/myDraw.h"

namespace {

// The last id handed out. It is shared by every menu, so ids stay distinct across menus; the first
// call returns 1.
uint16_t menuCommandCounter = 0;

// Texts read for measuring, painting and accelerators: at most 79 characters.
constexpr int kTextBuffer = 80;

MENUITEMINFOA ItemInfo(UINT mask) {
  MENUITEMINFOA info = {};
  // cbSize must match the structure, or the system rejects the call.
  info.cbSize = sizeof info;
  info.fMask = mask;
  return info;
}

// The item's text into an 80-byte buffer ("" for a separator or on failure).
void ReadText(HMENU menu, UINT item, BOOL byPosition, char* buffer) {
  buffer[0] = 0;
  MENUITEMINFOA info = ItemInfo(MIIM_FTYPE | MIIM_STRING);
  info.dwTypeData = buffer;
  info.cch = kTextBuffer;
  if (!GetMenuItemInfoA(menu, item, byPosition, &info) || (info.fType & MFT_SEPARATOR))
    buffer[0] = 0;
  // cch gives the system the buffer's size, and the last byte is forced to zero so that a cut text
  // still ends.
  buffer[kTextBuffer - 1] = 0;
}

char AccelCharOf(const char* text) {
  bool escape = false;
  // Each ampersand flips the escape, and the character after an odd run is the accelerator. Save
  // &As gives A, R&&D gives 0 and &&&File gives F. The case is kept.
  for (const char* p = text; *p; ++p) {
    if (*p == '&')
      escape = !escape;
    else if (escape)
      return *p;
  }
  return 0;
}

}  // namespace

uint16_t NextMenuCommandId() {
  // 0 stands for "nothing chosen": the counter steps over it when it wraps.
  if (++menuCommandCounter == 0) ++menuCommandCounter;
  return menuCommandCounter;
}
// Returns the id last given out or the value set below; the next id is one more than this.
uint16_t PeekMenuCommandId() { return menuCommandCounter; }
void SetMenuCommandCounter(uint16_t value) { menuCommandCounter = value; }

// ---- TmyMenuItems ------------------------------------------------------------------------------

TmyMenuItems::TmyMenuItems(HMENU menu, bool ownerDraw, bool prepare) : menu_(menu) {
  if (prepare) PrepareItems(ownerDraw);
}

int TmyMenuItems::Count() const {
  // GetMenuItemCount gives -1 for a bad handle, which counts as empty.
  int n = GetMenuItemCount(menu_);
  return n < 0 ? 0 : n;
}

TmyMenuItem TmyMenuItems::InsertItem(const char* text, int position, bool ownerDraw,
                                     HBITMAP bitmap) {
  const int count = Count();
  // An out-of-range position, including -1, appends the item.
  if (position < 0 || position > count) position = count;
  // An id is drawn even for a separator but set only on text items. Separators therefore keep id 0
  // while the counter still advances.
  const uint16_t id = NextMenuCommandId();
  MENUITEMINFOA info = ItemInfo(MIIM_FTYPE | MIIM_DATA | MIIM_BITMAP);
  info.fType = (text ? MFT_STRING : MFT_SEPARATOR) | (ownerDraw ? MFT_OWNERDRAW : 0);
  // The holding menu goes into the item data; FindItem and WM_MEASUREITEM read it back to learn
  // which menu holds the item.
  info.dwItemData = reinterpret_cast<ULONG_PTR>(menu_);
  info.hbmpItem = bitmap;
  if (text) {
    info.fMask |= MIIM_STRING | MIIM_ID;
    info.dwTypeData = const_cast<char*>(text);
    info.cch = UINT(strlen(text));
    info.wID = id;
  }
  // A failed insert yields an item with id 0, which the lookups treat as nothing.
  if (!InsertMenuItemA(menu_, UINT(position), TRUE, &info)) return TmyMenuItem(0, menu_);
  return TmyMenuItem(id, menu_);
}

TmyMenuItem TmyMenuItems::ItemAt(int position) const {
  // Looks up by position; a separator gives an item with id 0.
  MENUITEMINFOA info = ItemInfo(MIIM_ID);
  if (position < 0 || !GetMenuItemInfoA(menu_, UINT(position), TRUE, &info))
    return TmyMenuItem(0, menu_);
  return TmyMenuItem(uint16_t(info.wID), menu_);
}

TmyMenuItem TmyMenuItems::FindItem(uint32_t id, bool recursive) const {
  // Id 0 is "nothing": separators carry it, so a lookup would find one of them.
  if (id == 0 || id > 0xFFFF) return TmyMenuItem(0, menu_);
  MENUITEMINFOA info = ItemInfo(MIIM_DATA | MIIM_ID);
  // A found item is paired with the menu stored in its item data, so items inserted or prepared
  // here report the menu that really holds them.
  if (GetMenuItemInfoA(menu_, id, FALSE, &info))
    return TmyMenuItem(uint16_t(id), reinterpret_cast<HMENU>(info.dwItemData));
  // Otherwise the direct submenus are searched depth first, and the first nonzero match wins.
  if (recursive) {
    for (int i = 0, n = Count(); i < n; ++i)
      if (HMENU sub = ::GetSubMenu(menu_, i)) {
        TmyMenuItem found = TmyMenuItems(sub, false, false).FindItem(id, true);
        if (found.GetCommandId()) return found;
      }
  }
  return TmyMenuItem(0, menu_);
}

TmyMenuItem TmyMenuItems::FindSubMenuOwner(HMENU sub, bool recursive) const {
  // Searches depth first for the item whose submenu is sub. An owner with id 0 found in a deeper
  // level is passed over, just like no match.
  for (int i = 0, n = Count(); i < n; ++i) {
    HMENU own = ::GetSubMenu(menu_, i);
    if (!own) continue;
    if (own == sub) return ItemAt(i);
    if (recursive) {
      TmyMenuItem found = TmyMenuItems(own, false, false).FindSubMenuOwner(sub, true);
      if (found.GetCommandId()) return found;
    }
  }
  return TmyMenuItem(0, menu_);
}

// Deletes by command id, not by position; a submenu on the item is destroyed with it.
BOOL TmyMenuItems::DeleteItem(uint32_t id) { return DeleteMenu(menu_, id, MF_BYCOMMAND); }

int TmyMenuItems::PrepareItems(bool ownerDraw) {
  const int count = Count();
  for (int i = 0; i < count; ++i) {
    MENUITEMINFOA info = ItemInfo(MIIM_FTYPE | MIIM_ID | MIIM_SUBMENU);
    if (!GetMenuItemInfoA(menu_, UINT(i), TRUE, &info)) continue;
    // Submenus are prepared first, with the same owner-draw choice.
    if (info.hSubMenu) TmyMenuItems(info.hSubMenu, ownerDraw, true);
    MENUITEMINFOA update = ItemInfo(MIIM_FTYPE | MIIM_DATA | MIIM_ID);
    // The owner-draw flag is only ever added, never removed.
    update.fType = info.fType | (ownerDraw ? MFT_OWNERDRAW : 0);
    update.dwItemData = reinterpret_cast<ULONG_PTR>(menu_);
    // Ids from 0x8000 to 0xFFFF are kept, which covers the window's system commands. Lower ids,
    // including a separator's 0, are replaced by new counter ids.
    update.wID = info.wID < 0x8000 || info.wID > 0xFFFF ? NextMenuCommandId() : info.wID;
    SetMenuItemInfoA(menu_, UINT(i), TRUE, &update);
  }
  // Counts only this level, not the items in submenus.
  return count;
}

// ---- TmyMenuItem -------------------------------------------------------------------------------

UINT TmyMenuItem::GetState() const { return GetMenuState(menu_, id_, MF_BYCOMMAND); }

BOOL TmyMenuItem::SetState(UINT state) {
  MENUITEMINFOA info = ItemInfo(MIIM_STATE);
  info.fState = state;
  return SetMenuItemInfoA(menu_, id_, FALSE, &info);
}

bool TmyMenuItem::IsSeparator() const {
  // GetMenuState returns -1 for an unknown id, which counts as no separator.
  const UINT state = GetState();
  return state != UINT(-1) && (state & MF_SEPARATOR);
}

BOOL TmyMenuItem::SetType(UINT type) {
  MENUITEMINFOA info = ItemInfo(MIIM_FTYPE);
  info.fType = type;
  return SetMenuItemInfoA(menu_, id_, FALSE, &info);
}

ULONG_PTR TmyMenuItem::GetData() const {
  MENUITEMINFOA info = ItemInfo(MIIM_DATA);
  return GetMenuItemInfoA(menu_, id_, FALSE, &info) ? info.dwItemData : 0;
}

BOOL TmyMenuItem::SetData(ULONG_PTR data) {
  MENUITEMINFOA info = ItemInfo(MIIM_DATA);
  info.dwItemData = data;
  return SetMenuItemInfoA(menu_, id_, FALSE, &info);
}

TmyMenuItems TmyMenuItem::GetSubMenu() const {
  MENUITEMINFOA info = ItemInfo(MIIM_SUBMENU);
  if (!GetMenuItemInfoA(menu_, id_, FALSE, &info)) info.hSubMenu = nullptr;
  return TmyMenuItems(info.hSubMenu, false, false);
}

BOOL TmyMenuItem::SetSubMenu(const TmyMenuItems& sub) {
  MENUITEMINFOA info = ItemInfo(MIIM_SUBMENU);
  info.hSubMenu = sub.GetMenu();
  return SetMenuItemInfoA(menu_, id_, FALSE, &info);
}

BOOL TmyMenuItem::RemoveSubMenu() { return SetSubMenu(TmyMenuItems()); }

TmyMenuItems TmyMenuItem::CreateSubMenu() {
  // The new popup belongs to the item, so destroying the parent menu destroys it too.
  TmyMenuItems sub(CreatePopupMenu(), false, false);
  SetSubMenu(sub);
  return sub;
}

int TmyMenuItem::DestroySubMenu() {
  HMENU sub = GetSubMenu().GetMenu();
  if (!sub) return 0;
  RemoveSubMenu();
  // The submenu is detached from the item before it is destroyed. Returns 0 when there is no
  // submenu.
  return DestroyMenu(sub) ? 1 : 0;
}

BOOL TmyMenuItem::SetBitmaps(HBITMAP bitmap) {
  // The same bitmap is set for both checked and unchecked, so GetBitmap reads back the unchecked
  // one.
  return SetMenuItemBitmaps(menu_, id_, MF_BYCOMMAND, bitmap, bitmap);
}

HBITMAP TmyMenuItem::GetBitmap() const {
  MENUITEMINFOA info = ItemInfo(MIIM_CHECKMARKS);
  return GetMenuItemInfoA(menu_, id_, FALSE, &info) ? info.hbmpUnchecked : nullptr;
}

BOOL TmyMenuItem::SetText(const char* text) {
  // A null text turns the item into a separator by setting only its type.
  MENUITEMINFOA info = ItemInfo(text ? MIIM_STRING : MIIM_FTYPE);
  if (text) {
    info.dwTypeData = const_cast<char*>(text);
    info.cch = UINT(strlen(text));
  } else {
    info.fType = MFT_SEPARATOR;
  }
  return SetMenuItemInfoA(menu_, id_, FALSE, &info);
}

TmyString TmyMenuItem::GetText() const {
  MENUITEMINFOA info = ItemInfo(MIIM_FTYPE | MIIM_STRING);
  if (!GetMenuItemInfoA(menu_, id_, FALSE, &info) || (info.fType & MFT_SEPARATOR))
    return TmyString("");
  // The first read asked only for the length in cch, which excludes the terminator; the second
  // read uses a buffer one byte longer.
  std::vector<char> text(size_t(info.cch) + 1, 0);
  info.cch += 1;
  info.dwTypeData = text.data();
  if (!GetMenuItemInfoA(menu_, id_, FALSE, &info)) return TmyString("");
  return TmyString(text.data());
}

char TmyMenuItem::GetAccelChar() const {
  char text[kTextBuffer];
  // Looks up by command id. Texts longer than 79 characters are cut before the ampersand is
  // searched for.
  ReadText(menu_, id_, FALSE, text);
  return AccelCharOf(text);
}

BOOL TmyMenuItem::GetInfo(MENUITEMINFOA* info) const {
  // Only cbSize and the mask are set. The caller's record receives every field those flags name,
  // but no text.
  info->cbSize = sizeof *info;
  info->fMask = MIIM_STATE | MIIM_ID | MIIM_SUBMENU | MIIM_CHECKMARKS | MIIM_DATA | MIIM_BITMAP |
                MIIM_FTYPE;
  return GetMenuItemInfoA(menu_, id_, FALSE, info);
}

int TmyMenuItem::IndexOf() const {
  const TmyMenuItems menu(menu_, false, false);
  // Compares ids in this menu only, so among items sharing an id the first wins; returns -1 when
  // none matches.
  for (int i = 0, n = menu.Count(); i < n; ++i)
    if (menu.ItemAt(i).GetCommandId() == id_) return i;
  return -1;
}

// ---- TmyMenu -----------------------------------------------------------------------------------

TmyMenu::TmyMenu(HMENU menu, bool ownerDraw)
    : TmyControl(nullptr, 0, 0, 0, 0), TmyMenuItems(menu, ownerDraw, true) {
  // The events start unbound, and calling an unbound event does nothing.
  OnMeasureItem.Clear();
  OnDrawItem.Clear();
  OnItemClick.Clear();
  RegisterType(static_cast<TmyControl*>(this), '<', "Menu");
  // Only owner-drawn menus get the system's menu colours and a background brush.
  if (ownerDraw) SetColours(GetSysColor(COLOR_MENU), GetSysColor(COLOR_MENUTEXT), nullptr);
  textMargin_ = 10;
  markSize_ = 10;
}

TmyMenu::~TmyMenu() {
  // DestroyMenu also destroys every submenu.
  if (menu_) DestroyMenu(menu_);
  // The menu only borrowed the brush: it is ours to free.
  if (brush_) DeleteObject(brush_);
}

void TmyMenu::SetColours(COLORREF background, COLORREF text, HFONT font) {
  backColour_ = background;
  textColour_ = text;
  menuFont_ = font;
  ApplyBackground();
}

void TmyMenu::SetMargins(int textMargin, int markSize) {
  textMargin_ = textMargin;
  markSize_ = markSize;
}

void TmyMenu::ApplyBackground() {
  // A new brush is made only when none exists or the colour changed. The old brush is deleted
  // after the menu has taken the new one, so the menu never points to a freed brush.
  if (!brush_ || brushColour_ != backColour_) {
    HBRUSH old = brush_;
    brush_ = CreateSolidBrush(backColour_);
    brushColour_ = backColour_;
    MENUINFO info = {};
    info.cbSize = sizeof info;
    info.fMask = MIM_BACKGROUND | MIM_APPLYTOSUBMENUS;
    info.hbrBack = brush_;
    SetMenuInfo(menu_, &info);
    if (old) DeleteObject(old);
  }
}

LRESULT TmyMenu::HandleMenuMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_DRAWITEM: {
      auto* draw = reinterpret_cast<DRAWITEMSTRUCT*>(lParam);
      // Other owner-drawn controls are left to the caller; returning 1 tells the system the item
      // was handled.
      if (!draw || draw->CtlType != ODT_MENU) return 0;
      // For menus the window-handle field holds the menu.
      HMENU menu = reinterpret_cast<HMENU>(draw->hwndItem);
      TmyMenuItem item = TmyMenuItems(menu, false, false).FindItem(draw->itemID, false);
      // Built-in drawing runs before the event, so a handler can paint over it.
      DrawItem(item, draw);
      OnDrawItem(this, item, draw);
      return 1;
    }
    case WM_MEASUREITEM: {
      auto* measure = reinterpret_cast<MEASUREITEMSTRUCT*>(lParam);
      if (!measure || measure->CtlType != ODT_MENU) return 0;
      // The item data set by PrepareItems or InsertItem is the holding menu.
      HMENU menu = reinterpret_cast<HMENU>(measure->itemData);
      TmyMenuItem item = TmyMenuItems(menu, false, false).FindItem(measure->itemID, false);
      MeasureItem(item, measure);
      OnMeasureItem(this, item, measure);
      return 1;
    }
    case WM_MENUCHAR:
      // Only the low byte of the typed character is compared.
      return MenuChar(char(LOWORD(wParam) & 0xFF), reinterpret_cast<HMENU>(lParam));
  }
  return 0;
}

LRESULT TmyMenu::MenuChar(char typed, HMENU menu) {
  const int count = GetMenuItemCount(menu);
  for (int i = 0; i < count; ++i) {
    char text[kTextBuffer];
    ReadText(menu, UINT(i), TRUE, text);
    const char accel = AccelCharOf(text);
    // The first item by position with that accelerator wins. The match is exact, so a lower-case
    // key does not find an upper-case accelerator. A submenu item is selected so it opens; any
    // other item is executed.
    if (accel && accel == typed)
      return MAKELRESULT(i, ::GetSubMenu(menu, i) ? MNC_SELECT : MNC_EXECUTE);
  }
  return 0;  // MNC_IGNORE
}

void TmyMenu::MeasureItem(const TmyMenuItem& item, MEASUREITEMSTRUCT* measure) {
  MENUITEMINFOA info = ItemInfo(MIIM_FTYPE);
  GetMenuItemInfoA(item.GetMenu(), item.GetCommandId(), FALSE, &info);
  // Separators and unknown items take a fixed 10 by 6.
  if (item.GetCommandId() == 0 || (info.fType & MFT_SEPARATOR)) {
    measure->itemWidth = 10;
    measure->itemHeight = 6;
    return;
  }
  char text[kTextBuffer];
  ReadText(item.GetMenu(), item.GetCommandId(), FALSE, text);
  // Measures on the owner window's DC, with the menu font if one is set and otherwise the DC's
  // current font.
  HDC dc = ::GetDC(ownerWindow_);
  HGDIOBJ oldFont = menuFont_ ? SelectObject(dc, menuFont_) : nullptr;
  RECT r = {0, 0, 0, 0};
  ::DrawTextA(dc, text, -1, &r, DT_CALCRECT);
  if (oldFont) SelectObject(dc, oldFont);
  ::ReleaseDC(ownerWindow_, dc);
  int height = r.bottom - r.top;
  // This leaves room for the check mark: with markSize 10, no item is lower than 14. The width
  // adds the same textMargin_ + 8 that DrawItem uses as its text offset, so text 60 wide with
  // margin 10 gives 78.
  if (height < markSize_ + 4) height = markSize_ + 4;
  measure->itemHeight = UINT(height);
  measure->itemWidth = UINT(r.right - r.left + textMargin_ + 8);
}

namespace {
void Line(HDC dc, int x0, int y0, int x1, int y1, COLORREF colour) {
  // DC_PEN takes its colour from SetDCPenColor, so no pen is created; the colour and the selected
  // pen are both restored.
  HGDIOBJ oldPen = SelectObject(dc, GetStockObject(DC_PEN));
  COLORREF old = SetDCPenColor(dc, colour);
  MoveToEx(dc, x0, y0, nullptr);
  LineTo(dc, x1, y1);
  SetDCPenColor(dc, old);
  SelectObject(dc, oldPen);
}
}  // namespace

void TmyMenu::DrawItem(const TmyMenuItem& item, DRAWITEMSTRUCT* draw) {
  HDC dc = draw->hDC;
  const RECT& rect = draw->rcItem;
  MENUITEMINFOA info = ItemInfo(MIIM_FTYPE | MIIM_STATE | MIIM_CHECKMARKS);
  const bool known =
      item.GetCommandId() && GetMenuItemInfoA(item.GetMenu(), item.GetCommandId(), FALSE, &info);
  // Separators and unknown items draw two lines, at rows 2 and 3, in opposite shades of the
  // background.
  if (!known || (info.fType & MFT_SEPARATOR)) {
    FillRectColour(dc, &rect, backColour_);
    Line(dc, rect.left, rect.top + 2, rect.right, rect.top + 2, ShadeColourByFactor(backColour_, 0.7));
    Line(dc, rect.left, rect.top + 3, rect.right, rect.top + 3, ShadeColourByFactor(backColour_, -0.7));
    return;
  }
  char text[kTextBuffer];
  ReadText(item.GetMenu(), item.GetCommandId(), FALSE, text);
  HGDIOBJ oldFont = menuFont_ ? SelectObject(dc, menuFont_) : nullptr;
  const int oldMode = SetBkMode(dc, TRANSPARENT);
  const COLORREF oldText = GetTextColor(dc);

  COLORREF colour;
  if (draw->itemState & ODS_SELECTED) {
    FillRectColour(dc, &rect, ShadeColourByFactor(backColour_, 0.4));
    colour = ShadeColourByFactor(textColour_, 0.6);
  } else {
    // Keeps the menu's background brush in step with backColour_ before filling.
    ApplyBackground();
    FillRectColour(dc, &rect, backColour_);
    colour = textColour_;
  }
  // These colours override the selected and normal ones: gray when no component is behind the
  // owner window, and the owner's disabled colour while it is disabled.
  TmyComponent* owner = ComponentFromHwnd(ownerWindow_);
  if (!owner)
    colour = 0x808080;
  else if (!owner->IsEnabled())
    colour = owner->GetDisabledTextColour();

  const bool grayed = (draw->itemState & ODS_GRAYED) != 0;
  if (info.hbmpUnchecked) {
    BITMAP bm = {};
    GetObject(info.hbmpUnchecked, sizeof bm, &bm);
    const int height = rect.bottom - rect.top;
    // Centres the bitmap with 4 pixels of padding: for a row 20 high and a bitmap 12 high, dy is
    // 2. A bitmap too tall for the row sits at 1.
    const int dy = bm.bmHeight + 4 < height ? (height - bm.bmHeight - 4) / 2 : 1;
    const int x = rect.left + 1, y = rect.top + dy;
    HDC source = CreateCompatibleDC(dc);
    HGDIOBJ old = SelectObject(source, info.hbmpUnchecked);
    // The bitmap's top-left pixel is taken as its transparent colour.
    TransparentBlt(dc, x, y, bm.bmWidth, bm.bmHeight, source, 0, 0, bm.bmWidth, bm.bmHeight,
                   GetPixel(source, 0, 0));
    SelectObject(source, old);
    DeleteDC(source);
    // A checked item with a bitmap shows a bevel one pixel around the bitmap instead of a tick.
    if (draw->itemState & ODS_CHECKED) {
      const COLORREF darker = ShadeColourByFactor(backColour_, -0.7);
      const COLORREF lighter = ShadeColourByFactor(backColour_, 0.7);
      const int l = x - 1, t = y - 1, r = x + bm.bmWidth, b = y + bm.bmHeight;
      Line(dc, l, b, l, t, darker);
      Line(dc, l, t, r, t, darker);
      Line(dc, r, t, r, b, lighter);
      Line(dc, r, b, l - 1, b, lighter);
    }
  } else if (info.fState & MFS_CHECKED) {
    const int s = markSize_;
    const int middle = rect.top + (rect.bottom - rect.top) / 2;
    const COLORREF mark = grayed ? ShadeColourByFactor(backColour_, 0.7) : colour;
    HGDIOBJ oldPen = SelectObject(dc, GetStockObject(DC_PEN));
    COLORREF oldPenColour = SetDCPenColor(dc, mark);
    // Draws a tick through three points. With markSize 10 they lie at left+2, left+3 and left+7,
    // at heights middle, middle+2 and middle-5.
    MoveToEx(dc, rect.left + s / 4, middle, nullptr);
    LineTo(dc, rect.left + s / 3, middle + s / 4);
    LineTo(dc, rect.left + 3 * s / 4, middle - s / 2);
    SetDCPenColor(dc, oldPenColour);
    SelectObject(dc, oldPen);
  }

  RECT measure = {0, 0, 0, 0};
  ::DrawTextA(dc, text, -1, &measure, DT_CALCRECT);
  RECT place = rect;
  place.left = rect.left + textMargin_ + 8;
  // Text starts at textMargin_ + 8, matching MeasureItem, and is centred vertically by its
  // measured height.
  OffsetRect(&place, 0, ((rect.bottom - rect.top) - (measure.bottom - measure.top)) / 2);
  // A grayed item is drawn first in a darker gray, then drawn over in a lighter gray at the same
  // place.
  if (grayed) {
    SetTextColor(dc, 0x606060);
    ::DrawTextA(dc, text, -1, &place, 0);
    colour = 0xA0A0A0;
  }
  // The default item gets an extra copy one pixel up and to the left, which thickens the text.
  if (draw->itemState & ODS_DEFAULT) {
    RECT up = place;
    OffsetRect(&up, -1, -1);
    SetTextColor(dc, colour);
    ::DrawTextA(dc, text, -1, &up, 0);
  }
  SetTextColor(dc, colour);
  ::DrawTextA(dc, text, -1, &place, 0);

  // The DC belongs to the system's drawing, so the text colour, background mode and font are put
  // back.
  SetTextColor(dc, oldText);
  SetBkMode(dc, oldMode);
  if (oldFont) SelectObject(dc, oldFont);
}

// ---- TmyPopupMenu ------------------------------------------------------------------------------

TmyPopupMenu::TmyPopupMenu()
    : TmyComponent("", WS_OVERLAPPEDWINDOW, 0, 0, 0, 0, 0, nullptr),
      TmyMenu(CreatePopupMenu(), false) {
  // The hidden window made by the component base is the owner that receives the popup's measure,
  // draw and menu-char messages.
  ownerWindow_ = TmyComponent::GetHandle();
}

TmyPopupMenu::TmyPopupMenu(HMENU menu, bool ownerDraw)
    : TmyComponent("", WS_OVERLAPPEDWINDOW, 0, 0, 0, 0, 0, nullptr), TmyMenu(menu, ownerDraw) {
  ownerWindow_ = TmyComponent::GetHandle();
  RegisterType(static_cast<TmyComponent*>(this), ';', "PopupMenu");
}

LRESULT TmyPopupMenu::WndProc(UINT message, WPARAM wParam, LPARAM lParam) {
  // These three messages are handled here and never reach the base handler.
  if (message == WM_MEASUREITEM || message == WM_DRAWITEM || message == WM_MENUCHAR)
    return HandleMenuMessage(message, wParam, lParam);
  return TmyComponent::WndProc(message, wParam, lParam);
}

TmyMenuItem TmyPopupMenu::Show(int x, int y, UINT flags) {
  // TPM_RETURNCMD makes the call return the chosen id, or 0 when the menu is dismissed. For 0,
  // FindItem gives an item with id 0 and OnItemClick still fires, so handlers must check
  // GetCommandId.
  const int command = TrackPopupMenuEx(menu_, flags | TPM_RETURNCMD, x, y, ownerWindow_, nullptr);
  TmyMenuItem item = FindItem(uint32_t(command), true);
  OnItemClick(this, item);
  return item;
}

// ---- TmyMainMenu -------------------------------------------------------------------------------

TmyMainMenu::TmyMainMenu(TmyComponent* component) : TmyMenu(CreateMenu(), false) {
  Attach(component);
}

TmyMainMenu::TmyMainMenu(TmyComponent* component, HMENU menu, bool ownerDraw, int textMargin,
                         int markSize)
    : TmyMenu(menu, ownerDraw) {
  RegisterType(static_cast<TmyControl*>(this), '=', "MainMenu");
  SetMargins(textMargin, markSize);
  Attach(component);
}

void TmyMainMenu::Attach(TmyComponent* component) {
  component_ = component;
  ownerWindow_ = component->GetHandle();
  // The component's OnMessage holds a single binding, so this replaces any handler bound before
  // it, such as a system menu's hook.
  component->OnMessage.Bind<TmyMainMenu, &TmyMainMenu::Hook>(this);
  SetMenu(ownerWindow_, menu_);
}

TmyMainMenu::~TmyMainMenu() {
  // The window may be gone already (it destroys its menu bar with itself); then there is nothing
  // to detach. Otherwise the bar and the hook leave the window, so that no message reaches this
  // menu after it is destroyed.
  if (IsWindow(ownerWindow_) && ComponentFromHwnd(ownerWindow_) == component_) {
    SetMenu(ownerWindow_, nullptr);
    component_->OnMessage.Clear();
  } else {
    // The window destroyed the bar along with itself. Clearing menu_ keeps the base destructor,
    // which runs after this one, from destroying it again.
    menu_ = nullptr;
  }
}

// Needed after changing the bar's items, which the window does not redraw by itself.
void TmyMainMenu::Redraw() { DrawMenuBar(ownerWindow_); }

void TmyMainMenu::Hook(TmyComponent*, UINT* message, WPARAM* wParam, LPARAM* lParam) {
  // A handled message is consumed: the message is set to 0 and the result goes back in wParam.
  switch (*message) {
    case WM_MEASUREITEM:
    case WM_DRAWITEM:
    case WM_MENUCHAR:
      *wParam = WPARAM(HandleMenuMessage(*message, *wParam, *lParam));
      *message = 0;
      break;
    case WM_COMMAND:
      if (*lParam != 0 || HIWORD(*wParam) != 0) break;  // from a control, or an accelerator
      OnItemClick(this, FindItem(LOWORD(*wParam), true));
      *wParam = 0;
      *message = 0;
      break;
  }
}

// ---- TmySystemMenu -----------------------------------------------------------------------------

TmySystemMenu::TmySystemMenu(TmyComponent* component)
    : TmyMenuItems(GetSystemMenu(component->GetHandle(), FALSE), false, true),
      component_(component),
      window_(component->GetHandle()) {
  OnItemClick.Clear();
  // Replaces any handler already bound to the component's OnMessage, including a main menu's hook.
  component->OnMessage.Bind<TmySystemMenu, &TmySystemMenu::Hook>(this);
}

TmySystemMenu::~TmySystemMenu() {
  // The hook is cleared only while the window still belongs to the same component.
  if (IsWindow(window_) && ComponentFromHwnd(window_) == component_) component_->OnMessage.Clear();
  menu_ = nullptr;  // the system's menu: not ours to destroy
}

void TmySystemMenu::Hook(TmyComponent*, UINT* message, WPARAM* wParam, LPARAM* lParam) {
  // The hook only observes and changes nothing, so the window's own system-command handling still
  // runs.
  if (*message != WM_SYSCOMMAND) return;
  Trace(this, 0, "SYSCOMMAND wparam=%x,lparam=%x", unsigned(*wParam), unsigned(*lParam));
  // A command that no item in this menu carries gives id 0 and fires no event.
  TmyMenuItem item = FindItem(uint32_t(*wParam), true);
  if (item.GetCommandId()) OnItemClick(this, item);
}
