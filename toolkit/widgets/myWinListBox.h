// TmyListBox: the windowed, owner-painted list of the older generation: rows of text (or, without
// items, only a row count whose rows the owner draws), a vertical scroll bar, single selection by
// click (mode 0) or following the mouse (1), multiple selection with Ctrl and Shift (2), and a
// passive drum view centred on the selection (3).
#pragma once

#include <cstdint>

#include "foundation/myContainers.h"
#include "foundation/myString.h"
#include "foundation/myStringList.h"
#include "widgets/myPanel.h"

class Tmy_ScrollBar;

struct TmyLBitem {
  TmyString text;
  uint32_t flags = 0;  // bit 0: marked
};

class TmyListBox : public TmyPanel {
 public:
  enum Mode : int { kSingle = 0, kFollowMouse = 1, kMultiple = 2, kDrum = 3 };

  TmyListBox(HWND parent, int x, int y, int width, int height, int mode, int withItems);
  ~TmyListBox() override;

  void Paint(HDC dc) override;
  void LButtonUp(uint32_t keys, int x, int y) override;
  void RButtonDown(uint32_t keys, int x, int y) override;
  void MouseMove(uint32_t keys, int x, int y) override;
  void KeyDown(uint32_t key, uint32_t flags) override;
  void Resized() override;
  void LButtonDown(uint32_t keys, int x, int y) override;
  void MouseWheel(uint32_t keysAndSteps, TmyControl* sender) override;
  void SetFont(HFONT font) override;

  virtual void Scrolled();
  virtual void SelChanged();
  virtual void Clicked();
  virtual void DblClicked();

  int AddItem(const TmyString& text);
  int InsertItem(const TmyString& text, int row);
  int DeleteItem(int row);
  void SetItemText(int row, const TmyString& text);
  TmyString GetItemText(int row) const;
  int FindItem(const TmyString& text) const;
  void ExchangeItems(int a, int b);
  void Clear();
  // Rows of a list without items; 0 on a list with items.
  int SetCount(int count);
  int GetCount() const;
  void Select(int row, int on);
  int IsSelected(int row) const;
  int GetSelected() const { return selected_; }
  void ScrollTo(int row);
  int GetTopIndex() const;
  // The row under a point (y from the top of the rows); the count for a point just below the
  // last row, -1 past that or above the first.
  int RowAt(int y) const;
  int VisibleRows() const;
  void SetSelBackColour(COLORREF colour);
  void SetSelTextColour(COLORREF colour);
  Tmy_ScrollBar* GetScrollBar() const { return scrollBar_; }
  void InvalidateItem(int row, int flag);
  int GetMode() const { return mode_; }

  TmyEvent<TmyControl*> OnScroll;
  TmyEvent<TmyControl*> OnSelChange;
  TmyEvent<TmyControl*> OnClick;
  TmyEvent<TmyControl*> OnDblClick;
  TmyEvent<TmyControl*, HDC, RECT*, int, int*> OnDrawItem;

 protected:
  int RowHeight() const { int h = GetTextHeight(); return h > 0 ? h : 1; }
  void UpdateRange();
  void ScrollBarMoved(TmyControl* sender);
  // False for a point on the frame of a list with items (the event is dropped); else the row.
  bool RowOfPoint(int x, int y, int* row);
  void PaintDrum(HDC dc, const RECT& inner);

  int32_t mode_;
  bool withItems_;
  int32_t selected_ = -1;
  TmyTypeList<TmyLBitem>* items_ = nullptr;
  int32_t rowCount_ = 0;
  HFONT largeFont_ = nullptr;
  COLORREF selBack_;
  COLORREF selText_;
  uint32_t lastClickTime_ = 0;
  int32_t lastClickRow_ = -1;
  Tmy_ScrollBar* scrollBar_ = nullptr;
};

class Tmy_Btn;

// TmyComboBox: a windowed text field whose drop button opens a TmyListBox (mode 1, with items)
// as a top-level pop-up below the field, or above it where the work area ends.
class TmyComboBox : public TmyPanel {
 public:
  TmyComboBox(HWND parent, int x, int y, int width, int height);
  ~TmyComboBox() override;

  void Paint(HDC dc) override;
  void LButtonUp(uint32_t keys, int x, int y) override;
  void Resized() override;
  void SetAnimated(int animated) override;
  void SetFrameWidth(int width) override;
  void SetFrameKind(int kind) override;
  // Makes the row with this text current (none when no row has it), then the window text.
  void SetText(const TmyString& text) override;

  virtual void DroppedDown(int open);
  virtual void Changed();

  void ShowDropDown(int open);
  // No change event.
  void SetItemIndex(int row);
  int GetItemIndex() const { return current_; }
  // Row -1: the current row.
  TmyString GetItemText(int row) const;
  void SetButtonWidth(int width);
  int GetButtonWidth() const;
  TmyListBox* GetListBox() const { return list_; }
  Tmy_Btn* GetDropButton() const { return button_; }

  TmyEvent<TmyControl*, int> OnDropDown;
  TmyEvent<TmyControl*> OnChange;

 protected:
  void MakeButton();
  void DropButtonClick(TmyControl* sender);
  void ListFocusChange(TmyControl* sender, int focused);
  void ListClick(TmyControl* sender);

  Tmy_Btn* button_ = nullptr;
  TmyListBox* list_ = nullptr;
  int32_t current_ = -1;
};

class Tmy_Btn2;
class TmyFloatingSelection;

// TmyComboBox2: a windowed text field with its items in a string list and a drop button beside
// it in the parent; the list opens as a floating selection.
class TmyComboBox2 : public TmyPanel {
 public:
  // The width counts the drop button (height x height, at the right).
  TmyComboBox2(HWND parent, int x, int y, int width, int height);
  ~TmyComboBox2() override;

  void Paint(HDC dc) override;
  void LButtonUp(uint32_t keys, int x, int y) override;
  void Resized() override;
  void Moved() override;
  void StateChanged() override;
  void FocusChanged(int focused) override;
  int MouseEvent(uint32_t kind, uint32_t keys, int x, int y) override;
  void KeyDownEvent(uint32_t key, uint32_t flags) override;
  void KeyUpEvent(uint32_t key, uint32_t flags) override;
  void CharEvent(uint32_t* code, uint32_t flags) override;
  void SetVisible(int visible) override;
  // The width counts the drop button.
  int SetSize(int width, int height) override;

  virtual void ButtonDestroyed(TmyControl* control);
  virtual int GetTotalWidth();
  virtual int GetTotalRight();

  void AddItem(const TmyString& text);
  void Clear();
  // An index past the end (or below -1) takes the last item; -1 for none.
  void SetItemIndex(int index);
  int GetItemIndex() const { return selected_; }
  void ShowList();
  Tmy_Btn2* GetButton() const { return button_; }
  TmyFloatingSelection* GetList() const { return list_; }
  TmyStringList* GetItems() { return &items_; }

  TmyEvent<TmyControl*> OnChange;
  TmyEvent<TmyControl*, TmyStringList*> OnDropDown;

 protected:
  void ButtonClick(TmyControl* sender);
  void ListRowChange(TmyControl* sender, int row);
  void ListRowText(TmyControl* sender, int row, TmyString* text);
  void ListClosed(TmyControl* sender);

  TmyStringList items_;
  TmyFloatingSelection* list_ = nullptr;
  int32_t selected_ = -1;
  Tmy_Btn2* button_ = nullptr;
};
