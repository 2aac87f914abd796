// TmyStringGrid: the windowless table of text cells: up to 1024 columns and any number of rows,
// an optional header row and fixed first column that do not scroll, per-column widths and
// alignments, two child scroll bars, check-box columns, columns edited in place, a selected row,
// a current cell, a sort column, custom cell drawing, and saving and loading as comma text. The
// grid keeps the texts itself (a text store) or asks its owner for each one (OnDrawCell).
#pragma once

#include <cstdint>

#include "foundation/myContainers.h"
#include "foundation/myStringList.h"
#include "framework/myControl.h"

class Tmy_Edit;
class Tmy_ScrollBar;

// The record handed to OnDrawCell; the handler may change any field before the default drawing.
struct TmyGridCell {
  HDC dc;
  int32_t column;
  int32_t row;
  int32_t handled;  // set by the handler: no default drawing
  int32_t frameKind;
  int32_t frameWidth;
  RECT rect;
  uint32_t flags;  // bit 0 focus rectangle, bit 1 check box
  uint32_t alignment;
  COLORREF background;
  COLORREF textColour;
  HFONT font;
  TmyString text;
  const char* textOverride;  // null: the text
};

class TmyStringGrid : public TmyControl {
 public:
  static constexpr uint32_t kMaxColumns = 1024;
  static constexpr int kStyleSelectedRow = 9;
  static constexpr int kStyleHeaderText = 10;
  static constexpr int32_t kMaxColumnWidth = 1000000;

  TmyStringGrid(TmyControl* parent, int x, int y, int width, int height, uint32_t columns,
                uint32_t rows, int defaultColumnWidth, int fixedColumn, int headerRow, int cellFrames,
                int textStore);
  ~TmyStringGrid() override;

  void ParentEnableChanged(int parentEnabled) override;
  void Paint(HDC dc) override;
  void LButtonUp(uint32_t keys, int x, int y) override;
  void MouseMove(uint32_t keys, int x, int y) override;
  void DblClick(int x, int y) override;
  void KeyDown(uint32_t key, uint32_t flags) override;
  void Resized() override;
  void StateChanged() override;
  void LButtonDown(uint32_t keys, int x, int y) override;
  void FocusChanged(int focused) override;
  void ControlMessage(uint32_t n, WPARAM wParam) override;
  void MouseWheel(uint32_t keysAndSteps, TmyControl* sender) override;
  void SetFont(HFONT font) override;
  void SetStyleValue(int index, int32_t value) override;

  virtual void Scrolled();
  virtual void DrawCell(HDC dc, int column, int row);
  virtual void HeaderClick(int column);
  virtual void UpdateScrollBars();
  virtual void EnsureCurrentVisible();
  virtual void InvalidateCell(int row, int column);
  virtual void DeleteRow(int row);
  virtual int SetColumnWidth(int column, int width);
  virtual void SetPassive(int on);
  virtual void SetFillLastColumn(int on);
  virtual void SortRows(int last, int first);
  virtual void SetDimensions(int rows, int columns);
  virtual int SetCell(int row, int column, const TmyString& text);
  virtual void SetColumnResizing(int on);
  virtual void SetSelectedRow(int row);
  virtual void SetCurrentCell(int row, int column);
  virtual void SetCellFrames(int on);
  virtual void SetColumnAlignment(int column, uint32_t alignment);
  virtual void SetRowFollowsCurrent(int on);
  virtual void SetRowTag(int row, uint32_t tag);
  virtual void ExchangeRows(int i, int j);
  virtual void SetSortColumn(int column);
  virtual void SetSortDirection(int ascending);
  virtual void SetShowFocus(int on);
  virtual void EndEdit(int commit);

  // ---- data ----
  TmyString GetCell(int row, int column) const;
  int InsertRow(int index, const TmyStringList* source);
  void SetRowCount(int count);
  uint32_t GetRowTag(int row) const;
  int GetRowCount() const { return int(rowCount_); }
  int GetColumnCount() const { return int(columnCount_); }
  int GetRowHeight() const { return rowHeight_; }
  void SetRowHeight(int pixels);
  void SetMinColumnWidth(int pixels) { minColumnWidth_ = pixels; }
  int GetColumnWidth(int column) const { return column >= 0 && uint32_t(column) < kMaxColumns ? widths_[column] : 0; }
  uint32_t GetColumnAlignment(int column) const { return column >= 0 && uint32_t(column) < kMaxColumns ? alignments_[column] : 0; }
  void SetColumnEditable(int column, int on);
  void SetColumnCheckBox(int column, int on);
  Tmy_ScrollBar* GetHorizontalBar() const { return horizontal_; }
  Tmy_ScrollBar* GetVerticalBar() const { return vertical_; }
  Tmy_ScrollBar* GetHorzScrollBar() const { return horizontal_; }
  // Bit 0 the horizontal, bit 1 the vertical bar, each 15 pixels thick; a bar left out is hidden
  // and takes no room.
  void SetScrollBars(uint32_t flags);
  Tmy_ScrollBar* GetVertScrollBar() const { return vertical_; }

  // ---- geometry ----
  int ColumnLeft(int column) const;
  RECT CellRect(int column, int row) const;
  void CellFromPoint(int x, int y, int clamp, int* row, int* column) const;

  // ---- interaction state ----
  int GetCurrentRow() const { return currentRow_; }
  int GetCurrentColumn() const { return currentColumn_; }
  int GetSelectedRow() const { return selectedRow_; }
  int GetSortColumn() const { return sortColumn_; }
  int GetSortDirection() const { return sortDirection_; }
  int GetPressedHeaderColumn() const { return pressedHeader_; }
  int GetResizedColumn() const { return resizedColumn_; }
  Tmy_Edit* GetEditor() const { return editor_; }

  // ---- files ----
  // 1 when written, 0 when the file did not open.
  int SaveToFile(const TmyString& path);
  // Lines of any length are read; an empty line or the end of the file ends the reading.
  int LoadFromFile(const TmyString& path);

  TmyEvent<TmyControl*> OnCurrentCellChange;
  TmyEvent<TmyControl*> OnSelectedRowChange;
  TmyEvent<TmyControl*, TmyGridCell*> OnDrawCell;
  TmyEvent<TmyControl*, int, int> OnCellClick;
  TmyEvent<TmyControl*, int> OnHeaderClick;
  TmyEvent<TmyControl*, int> OnColumnResize;
  TmyEvent<TmyControl*, int, int*> OnColumnWidthChanging;
  TmyEvent<TmyControl*, int, int, int> OnCheckToggle;
  TmyEvent<TmyControl*, Tmy_Edit**> OnEditorCreated;

 protected:
  struct Row : public TmyStringList {
    uint32_t tag = 0;
  };

  void BarChanged(TmyControl* sender);
  void EditorFocus(TmyControl* sender, int focused);
  void HandEditorOver();
  int ViewWidth() const;
  int ViewHeight() const;
  int HorizontalPosition() const;
  int VerticalPosition() const;
  int ClampWidth(int width) const;
  void InvalidateRowBand(int row);
  TmyString CellTextForSave(int row, int column);
  static bool RowGreater(void* grid, int i, int j);
  static void SwapRows(void* grid, int i, int j);

  Tmy_ScrollBar* horizontal_ = nullptr;
  Tmy_ScrollBar* vertical_ = nullptr;
  TmyTypeList<Row> rows_;
  int32_t widths_[kMaxColumns];
  int32_t defaultWidth_;
  int32_t rowHeight_ = 0;
  uint32_t rowCount_ = 0;
  uint32_t columnCount_ = 0;
  int32_t currentColumn_ = -1;
  int32_t currentRow_ = -1;
  bool fixedColumn_;
  bool headerRow_;
  bool cellFrames_;
  bool showFocus_ = true;
  TmySet editable_;
  TmySet checkBoxes_;
  int32_t lastHorizontal_ = 0;
  int32_t lastVertical_ = 0;
  HCURSOR resizeCursor_;
  bool columnResizing_ = false;
  int32_t pressedHeader_ = -1;
  bool pressedLook_ = false;
  int32_t sortColumn_ = -1;
  bool sortDirection_ = false;
  int32_t resizedColumn_ = -1;
  int32_t startWidth_ = 0;
  int32_t startX_ = 0;
  int32_t selectedRow_ = -1;
  uint32_t alignments_[kMaxColumns];
  bool rowFollowsCurrent_ = true;
  bool textStore_;
  bool passive_ = false;
  int32_t clickedColumn_ = -1;
  int32_t clickedRow_ = -1;
  bool fillLastColumn_ = false;
  int32_t minColumnWidth_ = 0;
  Tmy_Edit* editor_ = nullptr;
};
