// Menus: Win32 menus wrapped so that menu bars and context menus are built in code, every item
// gets a command id from one toolkit-wide counter, the item a command belongs to is found even in
// sub-menus, and a chosen item fires one event. Optionally owner-drawn in the toolkit's colours.
#pragma once

#include <windows.h>

#include <cstdint>

#include "foundation/myString.h"
#include "framework/myComponents.h"
#include "framework/myControl.h"
#include "framework/myEvent.h"

class TmyMenuItem;

// The next command id of the process-wide counter (never 0, which means "nothing chosen").
uint16_t NextMenuCommandId();
// Test access: the counter's current value.
uint16_t PeekMenuCommandId();
void SetMenuCommandCounter(uint16_t value);

// One Win32 menu and the operations on it as a whole.
class TmyMenuItems {
 public:
  TmyMenuItems() = default;
  // With prepare set, the existing items are prepared (PrepareItems).
  TmyMenuItems(HMENU menu, bool ownerDraw, bool prepare);

  HMENU GetMenu() const { return menu_; }
  // GetMenuItemCount; 0 on failure.
  int Count() const;
  // A text item (text null: a separator) at position (-1 or past the end: appended), with a new
  // id and this menu as item data; id 0 when the insertion failed. A separator keeps id 0 in the
  // menu, but the returned item carries the id taken for it.
  TmyMenuItem InsertItem(const char* text, int position, bool ownerDraw, HBITMAP bitmap);
  // The item at the position; id 0 when there is none.
  TmyMenuItem ItemAt(int position) const;
  // The item with the command id, with the menu that really holds it; id 0 when not found.
  TmyMenuItem FindItem(uint32_t id, bool recursive) const;
  // The item whose sub-menu is `sub`; id 0 when none.
  TmyMenuItem FindSubMenuOwner(HMENU sub, bool recursive) const;
  BOOL DeleteItem(uint32_t id);
  // Gives the items this menu as item data, owner drawing when asked, and ids from the counter
  // where they have none of their own (below 0x8000); sub-menus first. Returns the count.
  int PrepareItems(bool ownerDraw);

 protected:
  HMENU menu_ = nullptr;
};

// One item, addressed by its command id in its menu. A plain value; owns nothing.
class TmyMenuItem {
 public:
  TmyMenuItem() = default;
  TmyMenuItem(uint16_t id, HMENU menu) : menu_(menu), id_(id) {}

  uint16_t GetCommandId() const { return id_; }
  HMENU GetMenu() const { return menu_; }
  bool operator==(const TmyMenuItem& other) const { return id_ == other.id_ && menu_ == other.menu_; }
  bool operator!=(const TmyMenuItem& other) const { return !(*this == other); }

  UINT GetState() const;
  BOOL SetState(UINT state);
  bool IsSeparator() const;
  BOOL SetType(UINT type);
  ULONG_PTR GetData() const;
  BOOL SetData(ULONG_PTR data);
  TmyMenuItems GetSubMenu() const;
  BOOL SetSubMenu(const TmyMenuItems& sub);
  BOOL RemoveSubMenu();
  TmyMenuItems CreateSubMenu();
  int DestroySubMenu();
  BOOL SetBitmaps(HBITMAP bitmap);
  HBITMAP GetBitmap() const;
  // Text null makes the item a separator.
  BOOL SetText(const char* text);
  TmyString GetText() const;
  // The character after a single '&' ("&&" is a literal ampersand); 0 when none.
  char GetAccelChar() const;
  BOOL GetInfo(MENUITEMINFOA* info) const;
  int IndexOf() const;

 private:
  HMENU menu_ = nullptr;
  uint16_t id_ = 0;
};

// A menu object: owns its HMENU; measures and paints owner-drawn items; three events.
class TmyMenu : public TmyControl, public TmyMenuItems {
 public:
  TmyMenu(HMENU menu, bool ownerDraw);
  ~TmyMenu() override;

  void SetColours(COLORREF background, COLORREF text, HFONT font);
  void SetMargins(int textMargin, int markSize);
  // WM_MEASUREITEM, WM_DRAWITEM and WM_MENUCHAR of the menu's owner window.
  virtual LRESULT HandleMenuMessage(UINT message, WPARAM wParam, LPARAM lParam);

  HWND GetOwnerWindow() const { return ownerWindow_; }
  HBRUSH GetBackgroundBrush() const { return brush_; }

  TmyEvent<TmyMenu*, TmyMenuItem, MEASUREITEMSTRUCT*> OnMeasureItem;
  TmyEvent<TmyMenu*, TmyMenuItem, DRAWITEMSTRUCT*> OnDrawItem;
  TmyEvent<TmyMenu*, TmyMenuItem> OnItemClick;

 protected:
  void DrawItem(const TmyMenuItem& item, DRAWITEMSTRUCT* draw);
  void MeasureItem(const TmyMenuItem& item, MEASUREITEMSTRUCT* measure);
  LRESULT MenuChar(char typed, HMENU menu);
  // The menu's background as a brush of the current background colour.
  void ApplyBackground();

  HBRUSH brush_ = nullptr;
  COLORREF brushColour_ = 0;
  HFONT menuFont_ = nullptr;
  COLORREF textColour_ = 0;
  COLORREF backColour_ = 0;
  int32_t textMargin_ = 10;
  int32_t markSize_ = 10;
  HWND ownerWindow_ = nullptr;
};

// A context menu with its own hidden window, which receives the menu's messages.
class TmyPopupMenu : public TmyComponent, public TmyMenu {
 public:
  TmyPopupMenu();
  TmyPopupMenu(HMENU menu, bool ownerDraw);

  LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override;
  // Tracks the menu at (x, y) and returns the chosen item (id 0 when none was chosen); fires
  // OnItemClick either way.
  TmyMenuItem Show(int x, int y, UINT flags);
};

// The menu bar of a window: takes the window's OnMessage to report chosen items.
class TmyMainMenu : public TmyMenu {
 public:
  explicit TmyMainMenu(TmyComponent* component);
  TmyMainMenu(TmyComponent* component, HMENU menu, bool ownerDraw, int textMargin, int markSize);
  ~TmyMainMenu() override;

  void Redraw();
  TmyComponent* GetComponent() const { return component_; }

 private:
  void Attach(TmyComponent* component);
  void Hook(TmyComponent* sender, UINT* message, WPARAM* wParam, LPARAM* lParam);
  TmyComponent* component_ = nullptr;
};

// The window's system menu, reporting system commands as items.
class TmySystemMenu : public TmyObject, public TmyMenuItems {
 public:
  explicit TmySystemMenu(TmyComponent* component);
  ~TmySystemMenu() override;

  TmyEvent<TmySystemMenu*, TmyMenuItem> OnItemClick;

 private:
  void Hook(TmyComponent* sender, UINT* message, WPARAM* wParam, LPARAM* lParam);
  TmyComponent* component_ = nullptr;
  HWND window_ = nullptr;
};
