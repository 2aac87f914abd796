// TmyFloatingSelection: the drop-down list, a small non-activating top-level pop-up that holds
// the mouse capture and scrolls like a picker wheel (the selected row stays at a fixed height
// while the rows move under it by dragging with momentum, by the wheel and by the arrow keys).
// Tmy_ComboBox: the windowless combo box, a panel that shows a text and keeps a string list,
// with a square drop button beside it that opens a TmyFloatingSelection of the list.
#pragma once

#include <cstdint>

#include "foundation/myStringList.h"
#include "framework/myComponents.h"
#include "widgets/myButtons.h"
#include "widgets/myPanel.h"

class TmyFloatingSelection : public TmyComponent {
 public:
  static constexpr UINT_PTR kCloseTimer = 1;
  static constexpr UINT_PTR kScrollTimer = 2;
  static constexpr int kCloseTicks = 15;

  // x, y in screen coordinates; the window is created hidden.
  TmyFloatingSelection(TmyControl* owner, int x, int y, int width, int height, int count);
  ~TmyFloatingSelection() override;

  void Paint(HDC dc) override;
  void LButtonUp(uint32_t keys, int x, int y) override;
  void MouseMove(uint32_t keys, int x, int y) override;
  void DblClick(int x, int y) override;
  void KeyDown(uint32_t key, uint32_t flags) override;
  void LButtonDown(uint32_t keys, int x, int y) override;
  void Timer(uintptr_t id) override;
  void MouseWheel(uint32_t keysAndSteps, TmyControl* sender) override;
  int EraseBackground(HDC dc) override;
  LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override;
  virtual void Close();

  // Sizes and places the list around the selected row and shows it with the capture.
  void Popup(int selected, uint32_t alignment);
  // Runs the list as a modal window over the rows of the string list; returns the selected row.
  int SelectModal(HWND owner, TmyStringList* items, int selected, uint32_t alignment);
  void ScrollTo(int position);

  int GetCount() const { return count_; }
  int GetSelected() const { return selected_; }
  int GetScroll() const { return scroll_; }
  int GetRowHeight() const { return rowHeight_; }
  int GetSelectedRowHeight() const { return selectedRowHeight_; }
  int GetSelectionY() const { return selectionY_; }
  int GetVelocity() const { return velocity_; }
  int GetMaxScroll();
  TmyControl* GetOwner() const { return owner_; }

  TmyEvent<TmyControl*, int, TmyString*> OnItemText;
  TmyEvent<TmyControl*, int> OnSelect;
  TmyEvent<TmyControl*> OnClose;

 protected:
  // The text of a row: blanks outside, else the string list, the event or the row number.
  TmyString RowText(int row);
  void SelectRowAt(int selectionY);
  // Selects the row under the selection line and reports a change.
  void SelectRowUnderLine();
  void StartScrolling();

  int32_t count_;
  TmyControl* owner_;
  int32_t selected_ = -1;
  uint32_t alignment_ = 0;
  int32_t rowHeight_ = 1;
  int32_t selectedRowHeight_ = 1;
  HFONT selectedFont_ = nullptr;
  int32_t selectionY_ = 0;
  int32_t scroll_ = 0;
  int32_t velocity_ = 0;
  int32_t decayCountdown_ = 0;
  int32_t decayPeriod_ = 1;
  int32_t velocityGain_ = 5;
  int32_t closeCountdown_ = kCloseTicks;
  uint32_t pressTime_ = 0;
  int32_t lastY_ = -1;
  int32_t pressY_ = 0;
  bool startup_ = true;
  bool scrollTimerRunning_ = false;
  TmyStringList* items_ = nullptr;
};

class Tmy_ComboBox : public Tmy_Panel {
 public:
  Tmy_ComboBox(TmyControl* parent, int x, int y, int width, int height);
  ~Tmy_ComboBox() override;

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

  virtual void ForgetButton(TmyControl* control);
  virtual void SetItemIndex(int index);
  virtual void AddItem(const TmyString& text);
  virtual void Clear();
  virtual void SetText(const TmyString& text);
  virtual void SetAlignment(uint32_t flags);

  void DropDown(TmyControl* sender = nullptr);
  TmyString GetText() const { return text_; }
  uint32_t GetAlignment() const { return alignment_; }
  void SetTextAlignment(uint32_t flags) { SetAlignment(flags); }
  int GetItemIndex() const { return itemIndex_; }
  int GetItemCount() const { return int(items_.Count()); }
  TmyStringList* GetItems() { return &items_; }
  Tmy_Btn2* GetDropButton() const { return button_; }
  TmyFloatingSelection* GetDropDown() const { return dropDown_; }

  TmyEvent<TmyControl*> OnChange;
  TmyEvent<TmyControl*, TmyStringList*> OnDropDown;

 protected:
  void ListSelect(TmyControl* sender, int index);
  void ListItemText(TmyControl* sender, int index, TmyString* text);
  void ListClosed(TmyControl* sender);

  TmyStringList items_;
  TmyFloatingSelection* dropDown_ = nullptr;
  TmyString text_;
  uint32_t alignment_ = 0x44;
  int32_t itemIndex_ = -1;
  Tmy_Btn2* button_ = nullptr;
};

// Moves the keyboard focus away from a control whose pop-up closed: climbing from its parent
// while the control reached has a parent and matches the Tab-stop test, the control reached
// takes the focus.
void MoveFocusAway(TmyControl* control, bool whileTabStop);
// Moves the keyboard focus away from a windowed control: to its nearest ancestor, starting with
// its parent, that is a Tab stop, or to the top-most ancestor when none is.
void MoveFocusToTabStopAncestor(TmyControl* control);
// Deletes an open list without its events (its owner is going away), the owner's pointer
// cleared first.
void DeletePopup(TmyFloatingSelection*& list);
