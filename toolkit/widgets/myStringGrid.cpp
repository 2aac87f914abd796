/*
 * Shows a scrollable table of text cells with an optional header row and fixed first column, and
 * can keep the texts itself in one Row per row when the text store is on. Geometry comes from the
 * column widths and one row height: CellRect and CellFromPoint map between cells and client
 * pixels, applying the scroll positions everywhere except in the header row and fixed column.
 * Paint finds the block of cells in the clip box and hands each cell to DrawCell, which lets
 * OnDrawCell change or take over the drawing. Mouse and keys move the current cell and selected
 * row; in editable columns SetCurrentCell opens a Tmy_Edit over the cell, whose text is stored
 * when it loses focus and which is deleted later through a posted control message. Rows can be
 * sorted on the sort column and saved or loaded as comma text lines.
 */
#include "widgets/myStringGrid.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/myFile.h"
#include "framework/myComponents.h"
#include "framework/myDraw.h"
#include "widgets/myEdit.h"
#include "widgets/myScrollBar.h"

// The scroll bars are created before SetDimensions and Resized because those do nothing while
// either bar is missing. Every column starts at the default width with alignment 0x44, whose low
// two bits are 0, so DrawCell centres its text.
TmyStringGrid::TmyStringGrid(TmyControl* parent, int x, int y, int width, int height,
                             uint32_t columns, uint32_t rows, int defaultColumnWidth, int fixedColumn,
                             int headerRow, int cellFrames, int textStore)
    : TmyControl(parent, x, y, width, height), defaultWidth_(defaultColumnWidth),
      fixedColumn_(fixedColumn != 0), headerRow_(headerRow != 0), cellFrames_(cellFrames != 0),
      editable_(0, kMaxColumns), checkBoxes_(0, kMaxColumns), textStore_(textStore != 0) {
  OnCurrentCellChange.Clear();
  OnSelectedRowChange.Clear();
  OnDrawCell.Clear();
  OnCellClick.Clear();
  OnHeaderClick.Clear();
  OnColumnResize.Clear();
  OnColumnWidthChanging.Clear();
  OnCheckToggle.Clear();
  OnEditorCreated.Clear();
  RegisterType(this, 24, "StringGrid");
  SetState(kStateTabStop, 1);
  // Makes sure the style list holds at least 11 records before SetStyleValue writes into it below.
  if (style_.GetCount() < 11) style_.GetRecord()->Resize(11);
  resizeCursor_ = LoadCursorA(nullptr, IDC_SIZEWE);
  // No cursor of its own: a set cursor means the mouse is on a column border.
  SetCursor(nullptr);
  // ClampWidth never lets a column go narrower than this, so each column keeps room for a frame on
  // both sides.
  minColumnWidth_ = 2 * FrameSize();
  for (uint32_t i = 0; i < kMaxColumns; ++i) {
    widths_[i] = defaultColumnWidth;
    alignments_[i] = 0x44;
  }
  horizontal_ = new Tmy_ScrollBar(this, false, 0, 0, 20, 20, 0);
  vertical_ = new Tmy_ScrollBar(this, true, 0, 0, 20, 20, 0);
  horizontal_->OnChange.Bind<TmyStringGrid, &TmyStringGrid::BarChanged>(this);
  vertical_->OnChange.Bind<TmyStringGrid, &TmyStringGrid::BarChanged>(this);
  SIZE size = {0, 0};
  GetTextExtent("abiyqtlexW10", &size);
  // The row height is the sample text's height plus a frame on each side, and at least 1, since
  // CellFromPoint, Paint and MouseWheel divide by it.
  rowHeight_ = size.cy + 2 * FrameSize();
  if (rowHeight_ < 1) rowHeight_ = 1;
  SetStyleValue(kStyleSelectedRow, 0xAA6666);
  SetStyleValue(kStyleHeaderText, int32_t(GetTextColour()));
  SetDimensions(int(rows), int(columns));
  Resized();
}

TmyStringGrid::~TmyStringGrid() {
  // The editor and the scroll bars go with the children; their events must not reach a grid
  // that is half destroyed.
  if (editor_) editor_->OnFocusChange.Clear();
  horizontal_->OnChange.Clear();
  vertical_->OnChange.Clear();
}

// ---- data ---------------------------------------------------------------------------------------

void TmyStringGrid::SetDimensions(int rows, int columns) {
  // Columns are clamped to 0..kMaxColumns, and a header row or fixed column keeps at least one row
  // or column for itself.
  if (columns < 0) columns = 0;
  if (rows < 0) rows = 0;
  if (uint32_t(columns) > kMaxColumns) columns = int(kMaxColumns);
  if (fixedColumn_ && columns < 1) columns = 1;
  if (headerRow_ && rows < 1) rows = 1;
  if (textStore_) {
    // A row stores its texts up to its last set cell; the cells after it read as empty. So a
    // wide grid of short rows costs what its texts cost, not rows x columns.
    while (rows_.Count() < uint32_t(rows)) rows_.Add(new Row);
    // Stored rows lose any texts beyond the new column count.
    for (uint32_t r = 0; r < rows_.Count(); ++r) {
      Row* row = rows_[r];
      while (row->Count() > uint32_t(columns)) row->Delete(row->Count() - 1);
    }
    while (rows_.Count() > uint32_t(rows)) {
      // DeleteRow ignores rows at or above rowCount_ and then decrements it, so rowCount_ is first
      // set to the stored count to let each deletion of the last row through.
      rowCount_ = rows_.Count();
      DeleteRow(int(rows_.Count()) - 1);
    }
  }
  // Only columns that are new get the default width; existing widths are kept.
  for (int c = int(columnCount_); c < columns; ++c) widths_[c] = defaultWidth_;
  rowCount_ = uint32_t(rows);
  columnCount_ = uint32_t(columns);
  const int firstData = headerRow_ ? 1 : 0, firstColumn = fixedColumn_ ? 1 : 0;
  // A current cell that now falls outside moves to the first data row or column, not to the
  // nearest one.
  if (currentRow_ >= rows) currentRow_ = firstData;
  if (currentColumn_ >= columns) currentColumn_ = firstColumn;
  if (selectedRow_ >= rows) {
    // The selection moves to the new last row, or to -1 when no rows remain or only the header row
    // does.
    const int last = rows - 1;
    SetSelectedRow(last < 0 || (headerRow_ && last == 0) ? -1 : last);
  }
  UpdateScrollBars();
  Invalidate();
}

TmyString TmyStringGrid::GetCell(int row, int column) const {
  // Without a text store, and outside the grid or the stored rows, the cell reads as an empty
  // string.
  if (!textStore_ || row < 0 || column < 0 || uint32_t(row) >= rowCount_ || uint32_t(column) >= columnCount_ ||
      uint32_t(row) >= rows_.Count())
    return TmyString();
  return *rows_[uint32_t(row)]->Item(uint32_t(column));
}

int TmyStringGrid::SetCell(int row, int column, const TmyString& text) {
  // Returns 0 only for a cell outside the grid. Without a text store nothing is stored, but the
  // cell is still repainted and 1 is returned.
  if (row < 0 || column < 0 || uint32_t(row) >= rowCount_ || uint32_t(column) >= columnCount_) return 0;
  if (textStore_ && uint32_t(row) < rows_.Count()) {
    Row* r = rows_[uint32_t(row)];
    while (r->Count() <= uint32_t(column)) r->Insert(TmyString::Empty(), TmyList::kAppend);
    r->SetItem(uint32_t(column), text);
  }
  InvalidateCell(row, column);
  return 1;
}

int TmyStringGrid::InsertRow(int index, const TmyStringList* source) {
  if (textStore_) {
    auto* row = new Row;
    // At most columnCount_ texts are copied from the source, and a null source gives an empty row.
    const uint32_t stored = source ? (source->Count() < columnCount_ ? source->Count() : columnCount_) : 0;
    for (uint32_t c = 0; c < stored; ++c) row->Insert(*source->Item(c), TmyList::kAppend);
    rows_.Insert(row, index < 0 ? TmyList::kAppend : uint32_t(index));
  }
  ++rowCount_;
  UpdateScrollBars();
  Invalidate();
  // The result is the index of the last row, which is the new row only when it was appended.
  return int(rowCount_) - 1;
}

// A row outside the grid changes nothing: the row count must keep matching the text store.
void TmyStringGrid::DeleteRow(int row) {
  if (row < 0 || uint32_t(row) >= rowCount_) return;
  if (textStore_) {
    if (uint32_t(row) >= rows_.Count()) return;
    rows_.Delete(uint32_t(row));
  }
  --rowCount_;
  // Keeps the selection inside the grid: it moves to the new last row, or to -1 when only a header
  // row or nothing is left.
  if (selectedRow_ >= int(rowCount_)) {
    const int last = int(rowCount_) - 1;
    selectedRow_ = last < 0 || (headerRow_ && last == 0) ? -1 : last;
  }
  UpdateScrollBars();
  Invalidate();
}

// Shrinking deletes row 1 again and again while more than one row remains, so the first row stays
// and the last ones move up: 5 rows cut to 2 keep old rows 0 and 4. Growing appends empty rows.
void TmyStringGrid::SetRowCount(int count) {
  Invalidate();
  // Without a text store the count is ignored, and the grid is left with no rows and no columns.
  if (!textStore_) {
    rowCount_ = 0;
    columnCount_ = 0;
    UpdateScrollBars();
    return;
  }
  if (count <= 0) {
    // Clearing drops any open editor without storing its text, forgets the current cell and
    // selection, and sets the column count to 0 as well.
    EndEdit(0);
    rows_.SetCount(0);
    rowCount_ = 0;
    columnCount_ = 0;
    currentRow_ = currentColumn_ = -1;
    selectedRow_ = -1;
    UpdateScrollBars();
    return;
  }
  while (int(rowCount_) > count) DeleteRow(1 < int(rowCount_) ? 1 : 0);
  while (int(rowCount_) < count) InsertRow(-1, nullptr);
}

void TmyStringGrid::SetRowTag(int row, uint32_t tag) {
  // A tag lives in the stored Row, so without a text store it is dropped and GetRowTag returns 0.
  if (textStore_ && row >= 0 && uint32_t(row) < rows_.Count()) rows_[uint32_t(row)]->tag = tag;
}

uint32_t TmyStringGrid::GetRowTag(int row) const {
  return textStore_ && row >= 0 && uint32_t(row) < rows_.Count() ? rows_[uint32_t(row)]->tag : 0;
}

void TmyStringGrid::ExchangeRows(int i, int j) {
  // Only the stored Rows, with their texts and tags, trade places; the selection and current cell
  // keep their indexes.
  if (i >= 0 && j >= 0 && uint32_t(i) < rows_.Count() && uint32_t(j) < rows_.Count())
    rows_.Exchange(uint32_t(i), uint32_t(j));
}

void TmyStringGrid::SetRowHeight(int pixels) {
  // Kept at least 1 because several methods divide by the row height.
  rowHeight_ = pixels > 0 ? pixels : 1;
  UpdateScrollBars();
  Invalidate();
}

void TmyStringGrid::SetColumnAlignment(int column, uint32_t alignment) {
  // Alignment can be set only for existing columns. The editable and check-box flags below accept
  // any index under kMaxColumns, so they can be set before the columns exist.
  if (column >= 0 && uint32_t(column) < columnCount_) alignments_[column] = alignment;
}

void TmyStringGrid::SetColumnEditable(int column, int on) {
  if (column < 0 || uint32_t(column) >= kMaxColumns) return;
  if (on)
    editable_.Include(uint32_t(column));
  else
    editable_.Exclude(uint32_t(column));
}

void TmyStringGrid::SetColumnCheckBox(int column, int on) {
  if (column < 0 || uint32_t(column) >= kMaxColumns) return;
  if (on)
    checkBoxes_.Include(uint32_t(column));
  else
    checkBoxes_.Exclude(uint32_t(column));
}

void TmyStringGrid::SetCellFrames(int on) {
  cellFrames_ = on != 0;
  Invalidate();
}

void TmyStringGrid::SetPassive(int on) {
  passive_ = on != 0;
  Invalidate();
}

void TmyStringGrid::SetShowFocus(int on) {
  showFocus_ = on != 0;
  Invalidate();
}

void TmyStringGrid::SetColumnResizing(int on) { columnResizing_ = on != 0; }

void TmyStringGrid::SetFillLastColumn(int on) {
  fillLastColumn_ = on != 0;
  // Turning it on makes Resized stretch the last column to the remaining width, and
  // UpdateScrollBars shrinks the horizontal bar to zero height.
  if (!fillLastColumn_) return;
  SetColumnWidth(0, widths_[0]);
  UpdateScrollBars();
  Resized();
}

void TmyStringGrid::SetFont(HFONT font) {
  TmyControl::SetFont(font);
  SIZE size = {0, 0};
  GetTextExtent("abcdexW10", &size);
  // Header grids add a frame on each side, grids with cell frames add 2 pixels, and others add
  // nothing.
  int extra = headerRow_ ? 2 * FrameSize() : cellFrames_ ? 2 : 0;
  rowHeight_ = size.cy + extra;
  if (rowHeight_ < 1) rowHeight_ = 1;
  if (horizontal_) UpdateScrollBars();
}

void TmyStringGrid::SetStyleValue(int index, int32_t value) {
  TmyControl::SetStyleValue(index, value);
  // Frame styles change the row height, so the font is set again to recompute it. The colour
  // styles only repaint the selected row or the header row.
  if (index == kStyleFrameWidth || index == kStyleFrameKind || index == kStyleAllValues) {
    if (horizontal_) SetFont(GetFont());
  } else if (index == kStyleSelectedRow) {
    for (uint32_t c = 0; c < columnCount_; ++c) InvalidateCell(selectedRow_, int(c));
  } else if (index == kStyleHeaderText) {
    for (uint32_t c = 0; c < columnCount_; ++c) InvalidateCell(0, int(c));
  }
}

// ---- geometry -----------------------------------------------------------------------------------

int TmyStringGrid::HorizontalPosition() const { return horizontal_ ? int(horizontal_->GetPosition()) : 0; }
int TmyStringGrid::VerticalPosition() const { return vertical_ ? int(vertical_->GetPosition()) : 0; }
// A hidden bar has size 0 after SetScrollBars, so it takes no room from the view.
int TmyStringGrid::ViewWidth() const { return GetWidth() - (vertical_ ? vertical_->GetWidth() : 0); }
int TmyStringGrid::ViewHeight() const { return GetHeight() - (horizontal_ ? horizontal_->GetHeight() : 0); }

int TmyStringGrid::ColumnLeft(int column) const {
  int left = 0;
  // Sums the widths before the column, ignoring scrolling; for example, widths 50, 60 and 70 give
  // 110 for column 2.
  for (int c = 0; c < column && uint32_t(c) < kMaxColumns; ++c) left += widths_[c];
  return left;
}

RECT TmyStringGrid::CellRect(int column, int row) const {
  RECT r = {0, 0, 0, 0};
  // Cells outside the grid get an all-zero rect, which InvalidateCell skips.
  if (column < 0 || row < 0 || uint32_t(column) >= columnCount_ || uint32_t(row) >= rowCount_) return r;
  r.left = ColumnLeft(column);
  r.right = r.left + widths_[column];
  r.top = row * rowHeight_;
  r.bottom = r.top + rowHeight_;
  // The header row keeps its place at the top; other rows move up by the vertical scroll position.
  if (!(headerRow_ && row == 0)) {
    const int v = VerticalPosition();
    r.top -= v;
    r.bottom -= v;
    // A row pushed partly under the header is moved up one more row, out of sight. With row height
    // 20 and position 30, row 1 lands at -10..10 and then at -30..-10.
    if (headerRow_ && r.top < 0) {
      r.top -= rowHeight_;
      r.bottom -= rowHeight_;
    }
  }
  // Likewise, only the fixed first column ignores horizontal scrolling.
  if (!(fixedColumn_ && column == 0)) {
    const int h = HorizontalPosition();
    r.left -= h;
    r.right -= h;
  }
  return r;
}

void TmyStringGrid::CellFromPoint(int x, int y, int clamp, int* row, int* column) const {
  int r, c;
  // The header row and fixed column are hit at their fixed screen positions; everything else is
  // hit after adding the scroll positions.
  if (headerRow_ && y < rowHeight_)
    r = 0;
  else
    r = (y + VerticalPosition()) / rowHeight_;
  if (fixedColumn_ && x < widths_[0]) {
    c = 0;
  } else {
    // Subtracts widths until the rest falls short of the next column; widths 50 and 50 with x 120
    // end with c equal to 2, one past the last column.
    int rest = x + HorizontalPosition();
    c = 0;
    while (uint32_t(c) < columnCount_ && rest - widths_[c] >= 0) rest -= widths_[c++];
  }
  // Without clamping, points past the last column or row give -1. With clamping, c can equal
  // columnCount_ and r can reach or pass rowCount_, so callers compare them against the counts.
  if (!clamp) {
    if (uint32_t(c) >= columnCount_) c = -1;
    if (r < 0 || uint32_t(r) >= rowCount_) r = -1;
  }
  *row = r;
  *column = c;
}

// ---- scrolling ----------------------------------------------------------------------------------

void TmyStringGrid::UpdateScrollBars() {
  if (!horizontal_ || !vertical_) return;
  // The horizontal range is the total column width, and the vertical range is the total row height
  // computed in 64 bits; each bar's page is the visible size.
  const int content = ColumnLeft(int(columnCount_));
  const int view = ViewWidth();
  // In fill mode the horizontal bar is kept at zero height, since the last column takes the rest
  // of the view.
  if (fillLastColumn_ && horizontal_->GetHeight() != 0) horizontal_->SetSize(horizontal_->GetWidth(), 0);
  const int viewHeight = ViewHeight();
  horizontal_->SetRange(0, content, view, horizontal_->GetPosition(), 0, 0);
  vertical_->SetRange(0, int64_t(rowHeight_) * rowCount_, viewHeight, vertical_->GetPosition(), 0, 0);
  // Scrolled then repaints and moves any open editor to match the new positions.
  Scrolled();
}

void TmyStringGrid::BarChanged(TmyControl*) { Scrolled(); }

void TmyStringGrid::Scrolled() {
  Invalidate();
  if (editor_) {
    RECT r = CellRect(currentColumn_, currentRow_);
    int x = r.left, y = r.top;
    // An editor under the header is placed fully above the view when less than half a row shows,
    // otherwise just below the header. With rows 20 high, y 8 gives -20 and y 15 gives 20.
    if (headerRow_) {
      if (y < rowHeight_ / 2)
        y = -rowHeight_;
      else if (y < rowHeight_)
        y = rowHeight_;
    }
    // The same rule, applied against the fixed column's width, keeps the editor from lying over
    // the fixed column.
    if (fixedColumn_) {
      if (x < widths_[0] / 2)
        x = -widths_[0];
      else if (x < widths_[0])
        x = widths_[0];
    }
    editor_->SetPosition(x, y);
  }
  // lastHorizontal_ and lastVertical_ record the positions this layout used.
  lastHorizontal_ = HorizontalPosition();
  lastVertical_ = VerticalPosition();
}

void TmyStringGrid::Resized() {
  if (!horizontal_ || !vertical_) return;
  const int hb = horizontal_->GetHeight(), vb = vertical_->GetWidth();
  // The horizontal bar runs along the bottom, short of the vertical bar's width. The vertical bar
  // runs down the right, short of the horizontal bar's height.
  horizontal_->SetBounds(0, GetHeight() - hb, GetWidth() - vb, hb);
  vertical_->SetBounds(GetWidth() - vb, 0, vb, GetHeight() - horizontal_->GetHeight());
  UpdateScrollBars();
  // In fill mode the last column takes the client width left after the vertical bar and the other
  // columns. That width is not below 0 before ClampWidth raises it to the minimum.
  if (fillLastColumn_ && columnCount_) {
    const int last = int(columnCount_) - 1;
    int rest = GetWidth() - vertical_->GetWidth() - ColumnLeft(last);
    SetColumnWidth(last, rest < 0 ? 0 : rest);
  }
}

void TmyStringGrid::SetScrollBars(uint32_t flags) {
  constexpr int kThickness = 15;
  // Bit 1 shows the horizontal bar and bit 2 the vertical one. A hidden bar also gets zero
  // thickness, and the horizontal bar stays at zero in fill mode.
  const bool horizontal = (flags & 1) != 0, vertical = (flags & 2) != 0;
  horizontal_->SetVisible(horizontal);
  horizontal_->SetSize(horizontal_->GetWidth(), horizontal && !fillLastColumn_ ? kThickness : 0);
  vertical_->SetVisible(vertical);
  vertical_->SetSize(vertical ? kThickness : 0, vertical_->GetHeight());
  Resized();
}

int TmyStringGrid::ClampWidth(int width) const {
  // Sets only a lower bound: the larger of two frame sizes and minColumnWidth_.
  if (width < 2 * FrameSize()) width = 2 * FrameSize();
  if (width < minColumnWidth_) width = minColumnWidth_;
  return width;
}

int TmyStringGrid::SetColumnWidth(int column, int width) {
  if (column < 0 || uint32_t(column) >= columnCount_) return 0;
  // Widths above kMaxColumnWidth are refused with 0, not cut down. This is checked both before and
  // after the OnColumnWidthChanging handler, which may rewrite the width through its pointer.
  width = ClampWidth(width);
  if (width > kMaxColumnWidth) return 0;
  OnColumnWidthChanging(this, column, &width);
  width = ClampWidth(width);
  if (width > kMaxColumnWidth) return 0;
  // An unchanged width returns 1 without repainting or raising OnColumnResize.
  if (width == widths_[column]) return 1;
  // Everything from the column's left edge to the view's right edge is repainted, since all later
  // columns move.
  int left = ColumnLeft(column);
  if (!(fixedColumn_ && column == 0)) left -= HorizontalPosition();
  RECT area = {left, 0, ViewWidth(), GetHeight()};
  InvalidateRect(&area);
  widths_[column] = width;
  const int last = int(columnCount_) - 1;
  // Fill mode keeps the columns within the view. With client 300, bar 15 and widths 100, 100 and
  // 85, setting column 0 to 150 leaves 35 for the last column. Setting it to 250 takes the
  // overflow of 65 off column 0, giving 185, and gives the last column 0, which ClampWidth raises
  // to the minimum.
  if (fillLastColumn_ && column != last) {
    int rest = GetWidth() - vertical_->GetWidth() - ColumnLeft(last);
    if (rest < 0) {
      widths_[column] = ClampWidth(widths_[column] + rest);
      rest = 0;
    }
    if (rest != widths_[last]) SetColumnWidth(last, rest);
  }
  UpdateScrollBars();
  OnColumnResize(this, column);
  return 1;
}

void TmyStringGrid::EnsureCurrentVisible() {
  if (currentRow_ < 0 || currentColumn_ < 0) return;
  // Scrolls vertically by the part of the cell that lies below the view or under the header.
  const int fixedTop = headerRow_ ? rowHeight_ : 0;
  const int fixedLeft = fixedColumn_ ? widths_[0] : 0;
  const int viewWidth = ViewWidth(), viewHeight = ViewHeight();
  const RECT r = CellRect(currentColumn_, currentRow_);
  if (r.bottom > viewHeight)
    vertical_->SetPosition(vertical_->GetPosition() + (r.bottom - viewHeight));
  else if (r.top < fixedTop)
    vertical_->SetPosition(vertical_->GetPosition() - (fixedTop - r.top));
  // Scrolls right only when the cell starts more than 10 pixels past the fixed column, and left
  // only when it ends more than 10 pixels before the view's edge.
  if (r.right > viewWidth && r.left > fixedLeft + 10)
    horizontal_->SetPosition(horizontal_->GetPosition() + (r.right - viewWidth));
  else if (r.left < fixedLeft && r.right < viewWidth - 10)
    horizontal_->SetPosition(horizontal_->GetPosition() - (fixedLeft - r.left));
}

void TmyStringGrid::MouseWheel(uint32_t keysAndSteps, TmyControl*) {
  // The wheel steps are the signed high 16 bits. Each step moves one row, and the result is cut
  // back to a whole row toward zero: position 45, row 20 and one positive step give 25, then 20.
  const int steps = int16_t(keysAndSteps >> 16);
  int64_t position = vertical_->GetPosition() - int64_t(steps) * rowHeight_;
  position = (position / rowHeight_) * rowHeight_;
  vertical_->SetPosition(position);
}

void TmyStringGrid::InvalidateCell(int row, int column) {
  RECT r = CellRect(column, row);
  // Empty rects, as returned for cells outside the grid, are skipped.
  if (r.right > r.left && r.bottom > r.top) InvalidateRect(&r);
}

// ---- painting -----------------------------------------------------------------------------------

void TmyStringGrid::Paint(HDC dc) {
  RECT clip;
  GetClipBox(dc, &clip);
  RECT all = {0, 0, GetWidth(), GetHeight()};
  IntersectRect(&clip, &clip, &all);
  // When no part of the control is in the clip box there are no cells to draw, so only the base
  // painting runs.
  if (IsRectEmpty(&clip)) {
    TmyControl::Paint(dc);
    return;
  }
  const int saved = SaveDC(dc);
  const int h = HorizontalPosition(), v = VerticalPosition();
  // The block of cells the clip box touches, the header row and fixed column taken as absent.
  auto cellAt = [&](int x, int y, int* row, int* column) {
    *row = (y + v) / rowHeight_;
    int rest = x + h, c = 0;
    while (uint32_t(c) < columnCount_ && rest - widths_[c] >= 0) rest -= widths_[c++];
    *column = c;
  };
  int firstRow, firstColumn, lastRow, lastColumn;
  cellAt(clip.left, clip.top, &firstRow, &firstColumn);
  // The bottom-right corner uses right-1 and bottom-1 because the clip box excludes its right and
  // bottom edges.
  cellAt(clip.right - 1, clip.bottom - 1, &lastRow, &lastColumn);
  // Clamps an index into 0..count-1, or to 0 for an empty count.
  auto inside = [](int value, uint32_t count) { return count == 0 ? 0 : value < 0 ? 0 : value >= int(count) ? int(count) - 1 : value; };
  firstRow = inside(firstRow, rowCount_);
  lastRow = inside(lastRow, rowCount_);
  firstColumn = inside(firstColumn, columnCount_);
  lastColumn = inside(lastColumn, columnCount_);
  if (lastRow < firstRow) lastRow = firstRow;
  if (lastColumn < firstColumn) lastColumn = firstColumn;
  const bool any = rowCount_ && columnCount_;

  // Each fixed area is drawn and then cut from the clip region, in order: the corner cell, the
  // header row, then the fixed column. Later drawing therefore cannot cover them, and the final
  // fill touches only space outside the cells.
  if (any && headerRow_ && fixedColumn_ && clip.left < widths_[0] && clip.top < rowHeight_) {
    DrawCell(dc, 0, 0);
    ExcludeClipRect(dc, 0, 0, widths_[0], rowHeight_);
  }
  if (any && headerRow_ && clip.top < rowHeight_) {
    for (int c = firstColumn; c <= lastColumn; ++c) DrawCell(dc, c, 0);
    ExcludeClipRect(dc, 0, 0, ColumnLeft(int(columnCount_)) - h, rowHeight_);
  }
  if (any && fixedColumn_ && clip.left < widths_[0]) {
    for (int r = firstRow; r <= lastRow; ++r) DrawCell(dc, 0, r);
    ExcludeClipRect(dc, 0, headerRow_ ? rowHeight_ : 0, widths_[0], int(rowCount_) * rowHeight_ - v);
  }
  // The body loop starts past the header row and fixed column, which were drawn above.
  if (headerRow_ && firstRow < 1) firstRow = 1;
  if (fixedColumn_ && firstColumn < 1) firstColumn = 1;
  if (any)
    for (int r = firstRow; r <= lastRow; ++r)
      for (int c = firstColumn; c <= lastColumn; ++c) DrawCell(dc, c, r);
  if (any) {
    // The body's cell block, cut to the view, is excluded so the face-colour fill below paints
    // only what no cell covers.
    RECT block = {ColumnLeft(firstColumn) - h, firstRow * rowHeight_ - v, ColumnLeft(lastColumn + 1) - h,
                  (lastRow + 1) * rowHeight_ - v};
    if (block.right > ViewWidth()) block.right = ViewWidth();
    if (block.bottom > ViewHeight()) block.bottom = ViewHeight();
    if (block.right > block.left && block.bottom > block.top)
      ExcludeClipRect(dc, block.left, block.top, block.right, block.bottom);
  }
  FillRectColour(dc, &all, GetFaceColour());
  RestoreDC(dc, saved);
  TmyControl::Paint(dc);
}

void TmyStringGrid::DrawCell(HDC dc, int column, int row) {
  // Describes the cell in a TmyGridCell, which OnDrawCell can change, or draw itself by setting
  // handled.
  TmyGridCell cell;
  cell.dc = dc;
  cell.column = column;
  cell.row = row;
  cell.handled = 0;
  cell.flags = 0;
  cell.textOverride = nullptr;
  const int h = HorizontalPosition(), v = VerticalPosition();
  const bool header = headerRow_ && row == 0;
  const bool fixed = fixedColumn_ && column == 0;
  // Indexes outside 0..kMaxColumns-1 get width 0 and the default alignment instead of reading past
  // the arrays.
  const int width = column >= 0 && uint32_t(column) < kMaxColumns ? widths_[column] : 0;
  if (header) {
    const int left = ColumnLeft(column) - (fixed ? 0 : h);
    cell.rect = {left, 0, left + width, rowHeight_};
    // A pressed header cell uses frame kind 3 while the pointer is over it and 4 otherwise; in the
    // fixed column, the selected row gets 3.
    cell.frameKind = !passive_ && column == pressedHeader_ && pressedLook_ ? 3 : 4;
    cell.frameWidth = GetFrameWidth();
    cell.background = GetFaceColour();
    cell.textColour = COLORREF(GetStyleValue(kStyleHeaderText));
  } else if (fixed) {
    cell.rect = {0, row * rowHeight_ - v, widths_[0], row * rowHeight_ - v + rowHeight_};
    cell.frameKind = !passive_ && row == selectedRow_ ? 3 : 4;
    cell.frameWidth = GetFrameWidth();
    cell.background = GetFaceColour();
    cell.textColour = COLORREF(GetStyleValue(kStyleHeaderText));
    if (checkBoxes_.Contains(uint32_t(column))) cell.flags |= 2;
  } else {
    const int left = ColumnLeft(column) - h;
    cell.rect = {left, row * rowHeight_ - v, left + width, row * rowHeight_ - v + rowHeight_};
    // With cell frames on, data cells get frame kind 1 in editable columns and 5 in the others;
    // with frames off they get no frame.
    cell.frameKind = cellFrames_ ? (editable_.Contains(uint32_t(column)) ? 1 : 5) : 0;
    cell.frameWidth = 1;
    cell.background = GetTextBackColour();
    cell.textColour = GetTextColour();
    if (column >= 0 && uint32_t(column) < kMaxColumns && checkBoxes_.Contains(uint32_t(column))) cell.flags |= 2;
  }
  // Cells outside the clip stop here, before their text is fetched or the event is raised.
  if (!RectVisible(dc, &cell.rect)) return;
  // The selected row's colour covers every cell of the row except the fixed column's, and is not
  // used in passive mode.
  if (!passive_ && row == selectedRow_ && !fixed) cell.background = COLORREF(GetStyleValue(kStyleSelectedRow));
  cell.text = GetCell(row, column);
  // Flag bit 1 asks for a focus rectangle, only on the current cell while the grid has focus and
  // showFocus_ is on; bit 2 marks a check-box column.
  if (!passive_ && IsFocused() && row == currentRow_ && column == currentColumn_ && showFocus_) cell.flags |= 1;
  cell.font = GetFont();
  cell.alignment = column >= 0 && uint32_t(column) < kMaxColumns ? alignments_[column] : 0x44;
  // A cell outside the grid is drawn as plain background without a frame.
  if (column < 0 || row < 0 || uint32_t(column) >= columnCount_ || uint32_t(row) >= rowCount_) {
    cell.background = GetTextBackColour();
    cell.frameKind = 0;
    cell.frameWidth = 0;
  }
  if (!IsEnabled()) cell.textColour = GetDisabledTextColour();
  OnDrawCell(this, &cell);
  if (cell.handled) return;

  const int saved = SaveDC(dc);
  RECT inside = cell.rect;
  DrawFrame(dc, &inside, cell.frameKind, cell.frameWidth, GetShade(), GetFaceColour());
  FillRectColour(dc, &inside, cell.background);
  if (cell.flags & 1) DrawFocusRect(dc, &inside);
  SetTextColor(dc, cell.textColour);
  SetBkMode(dc, TRANSPARENT);
  SelectObject(dc, cell.font);
  const char* text = cell.textOverride ? cell.textOverride : cell.text.CStr();
  UINT format = DT_END_ELLIPSIS | DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX;
  RECT textRect = inside;
  // The low two bits of the alignment choose left for 1 or right for 2, each 2 pixels in from the
  // frame; any other value centres, as the default 0x44 does.
  switch (cell.alignment & 3) {
    case 1:
      format |= DT_LEFT;
      textRect.left += 2;
      break;
    case 2:
      format |= DT_RIGHT;
      textRect.right -= 2;
      break;
    default:
      format |= DT_CENTER;
      break;
  }
  const int frame = FrameSize(cell.frameKind, cell.frameWidth);
  const bool sortHeader = header && column == sortColumn_;
  // A sort header leaves room on its right for the direction glyph, which is drawn at
  // textRect.right below.
  if (sortHeader) textRect.right -= rowHeight_ - frame;
  // In data cells a check box replaces the text. The first byte of the text carries its state: bit
  // value 1 means checked, 2 pushed and 4 inactive.
  if ((cell.flags & 2) && !header && !fixed) {
    RECT box = inside;
    InflateRectBy(&box, -frame);
    UINT state = DFCS_BUTTONCHECK;
    const uint8_t bits = uint8_t(text[0]);
    if (bits & 1) state |= DFCS_CHECKED;
    if (bits & 2) state |= DFCS_PUSHED;
    if (bits & 4) state |= DFCS_INACTIVE;
    DrawFrameControl(dc, &box, DFC_BUTTON, state);
  } else {
    ::DrawTextA(dc, text, -1, &textRect, format);
  }
  if (sortHeader) {
    // The glyph is a square half the inner row height, centred vertically; a row of 20 with frame
    // 2 gives 8.
    const int s = (rowHeight_ - 2 * frame) / 2;
    POINT origin = {textRect.right, inside.top + (inside.bottom - inside.top - s) / 2};
    DrawGlyph(dc, &origin, s, sortDirection_ ? kGlyphUp : kGlyphDown,
              COLORREF(GetStyleValue(kStyleHeaderText)));
  }
  RestoreDC(dc, saved);
}

// ---- current cell, selected row, editor -----------------------------------------------------------

void TmyStringGrid::HandEditorOver() {
  // Detaches the editor first so no other path uses it, then posts message 0 so ControlMessage
  // deletes it later. When called from EditorFocus, deleting it at once would delete the editor
  // inside its own event.
  if (!editor_) return;
  Tmy_Edit* editor = editor_;
  editor_ = nullptr;
  editor->OnFocusChange.Clear();
  PostControlMessage(this, 0, reinterpret_cast<WPARAM>(editor));
}

void TmyStringGrid::SetCurrentCell(int row, int column) {
  // Asking again for the current cell while an editor is open changes nothing. Without an editor
  // the same cell is set again, which is how message 1 reopens it.
  if (row == currentRow_ && column == currentColumn_ && editor_) return;
  if (currentRow_ >= 0 || currentColumn_ >= 0) {
    if (editor_) {
      TmyComponent* window = GetWindowControl();
      // Focus goes to the grid before the editor is handed over, while the editor's focus-change
      // event is still bound, so that event can reach EditorFocus, which stores the text.
      if (window && ::GetFocus() == window->GetHwnd() && editor_->IsFocused()) SetFocus();
      HandEditorOver();
    }
    // The old cell is repainted to drop its focus mark.
    InvalidateCell(currentRow_, currentColumn_);
  }
  currentRow_ = row;
  currentColumn_ = column;
  InvalidateCell(row, column);
  if (rowFollowsCurrent_) SetSelectedRow(currentRow_);
  EnsureCurrentVisible();
  // An editor opens only on an editable column inside the grid. OnEditorCreated gets a pointer to
  // it and may swap it, or set it to null to open none.
  if (column >= 0 && uint32_t(column) < kMaxColumns && editable_.Contains(uint32_t(column)) && row >= 0 &&
      uint32_t(row) < rowCount_) {
    const RECT r = CellRect(column, row);
    Tmy_Edit* editor = new Tmy_Edit(this, r.left, r.top, r.right - r.left, r.bottom - r.top, 0x41);
    if (textStore_) editor->SetText(GetCell(row, column));
    OnEditorCreated(this, &editor);
    if (editor) {
      editor_ = editor;
      editor->SetVisible(1);
      editor->OnFocusChange.Bind<TmyStringGrid, &TmyStringGrid::EditorFocus>(this);
      editor->SetFocus();
    }
  }
  OnCurrentCellChange(this);
}

void TmyStringGrid::EditorFocus(TmyControl* sender, int focused) {
  // Only a loss of focus by the current editor counts; its text goes back to the current cell when
  // there is a text store.
  if (focused || sender != editor_) return;
  if (textStore_) SetCell(currentRow_, currentColumn_, editor_->GetText());
  HandEditorOver();
}

void TmyStringGrid::EndEdit(int commit) {
  if (!editor_) return;
  // Committing moves the focus away and back to the grid, so the editor's focus-change event
  // reaches EditorFocus and stores the text. Without commit the editor is dropped along with its
  // text.
  if (commit && textStore_) {
    ::SetFocus(nullptr);
    SetFocus();
  }
  HandEditorOver();
}

void TmyStringGrid::ControlMessage(uint32_t n, WPARAM wParam) {
  // Message 0 deletes an editor handed over by HandEditorOver; message 1, posted by FocusChanged,
  // runs SetCurrentCell on the current cell again.
  if (n == 0) {
    delete reinterpret_cast<TmyControl*>(wParam);
  } else if (n == 1) {
    SetCurrentCell(currentRow_, currentColumn_);
  }
}

void TmyStringGrid::InvalidateRowBand(int row) {
  if (row < 0) return;
  RECT first = CellRect(0, row);
  // The band runs from column 0's left edge to the client's right edge, so it covers the whole
  // visible row.
  RECT band = {first.left, first.top, GetWidth(), first.bottom};
  if (band.bottom > band.top) InvalidateRect(&band);
}

void TmyStringGrid::SetSelectedRow(int row) {
  InvalidateRowBand(selectedRow_);
  // Rows past the end select nothing; negative rows are kept as given.
  if (row >= int(rowCount_)) row = -1;
  selectedRow_ = row;
  if (row >= 0) {
    const RECT r = CellRect(0, row);
    // Scrolls by the least amount that brings the row between 0 and the page size.
    if (r.top < 0)
      vertical_->SetPosition(vertical_->GetPosition() + r.top);
    else if (r.bottom > vertical_->GetPageSize())
      vertical_->SetPosition(vertical_->GetPosition() + (r.bottom - vertical_->GetPageSize()));
    InvalidateRowBand(row);
  }
  // OnSelectedRowChange fires on every call, even when the row stays the same.
  OnSelectedRowChange(this);
}

void TmyStringGrid::SetRowFollowsCurrent(int on) {
  rowFollowsCurrent_ = on != 0;
  if (rowFollowsCurrent_) SetSelectedRow(currentRow_);
}

// ---- sorting ------------------------------------------------------------------------------------

void TmyStringGrid::SetSortColumn(int column) {
  if (sortColumn_ >= 0) InvalidateCell(0, sortColumn_);
  sortColumn_ = column;
  InvalidateCell(0, column);
}

void TmyStringGrid::SetSortDirection(int ascending) {
  sortDirection_ = ascending != 0;
  InvalidateCell(0, sortColumn_);
}

bool TmyStringGrid::RowGreater(void* grid, int i, int j) {
  auto* g = static_cast<TmyStringGrid*>(grid);
  // Compares the sort column's texts byte by byte with strcmp, so the order is case-sensitive and
  // not numeric.
  return strcmp(g->GetCell(i, g->sortColumn_).CStr(), g->GetCell(j, g->sortColumn_).CStr()) > 0;
}

void TmyStringGrid::SwapRows(void* grid, int i, int j) { static_cast<TmyStringGrid*>(grid)->ExchangeRows(i, j); }

void TmyStringGrid::SortRows(int last, int first) {
  // Sorting needs stored texts and a sort column; QuickSortIndexed gets this grid as the context
  // for both callbacks.
  if (textStore_ && sortColumn_ >= 0) QuickSortIndexed(this, &RowGreater, &SwapRows, last, first, sortDirection_);
  Invalidate();
}

void TmyStringGrid::HeaderClick(int column) {
  InvalidateCell(0, sortColumn_);
  OnHeaderClick(this, column);
}

// ---- mouse --------------------------------------------------------------------------------------

void TmyStringGrid::LButtonDown(uint32_t keys, int x, int y) {
  TmyControl::LButtonDown(keys, x, y);
  int row, column;
  // The hit is clamped, so a click under the last row gives a row at or past rowCount_, which
  // clears both the selection and the current cell.
  CellFromPoint(x, y, 1, &row, &column);
  if (row >= int(rowCount_)) {
    SetSelectedRow(-1);
    SetCurrentCell(-1, -1);
    return;
  }
  // A click in the fixed column below the first row height selects that row and makes its column 1
  // current.
  if (fixedColumn_ && x < widths_[0] && y > rowHeight_) {
    const int r = (y + VerticalPosition()) / rowHeight_;
    if (r >= 0 && r < int(rowCount_)) {
      SetSelectedRow(r);
      SetCurrentCell(r, 1);
    }
  }
  // A set cursor means the pointer is on a column border, so the header is pressed only when no
  // cursor is set.
  if (headerRow_ && row == 0 && !GetCursor()) {
    pressedHeader_ = column;
    pressedLook_ = true;
    InvalidateCell(0, column);
  }
  const bool dataCell = !(headerRow_ && row == 0) && !(fixedColumn_ && column == 0) && row < int(rowCount_) &&
                        column < int(columnCount_);
  // clickedRow_ and clickedColumn_ let LButtonUp raise OnCellClick only when the button is
  // released over the same cell.
  if (dataCell) {
    clickedRow_ = row;
    clickedColumn_ = column;
    SetCurrentCell(row, column);
    if (selectedRow_ != currentRow_) SetSelectedRow(currentRow_);
  }
  if (headerRow_ && row <= 0) return;
  if (column >= 0 && column < int(columnCount_) && checkBoxes_.Contains(uint32_t(column)) && row < int(rowCount_)) {
    const int offset = x - (ColumnLeft(column) - HorizontalPosition());
    const int width = widths_[column];
    // The toggle zone is a band one row height wide, centred in the column; width 60 and row 20
    // accept offsets 20 to 40.
    if (offset >= (width - rowHeight_) / 2 && offset <= (width + rowHeight_) / 2) {
      if (textStore_) {
        const TmyString text = GetCell(row, column);
        // The text flips between empty and "!", and OnCheckToggle gets the new state; without a
        // text store it always gets 0.
        const bool checked = text.Length() && (uint8_t(text.CStr()[0]) & 1);
        SetCell(row, column, checked ? TmyString() : TmyString("!"));
        OnCheckToggle(this, row, column, checked ? 0 : 1);
      } else {
        OnCheckToggle(this, row, column, 0);
      }
    }
  }
}

void TmyStringGrid::LButtonUp(uint32_t keys, int x, int y) {
  int row, column;
  CellFromPoint(x, y, 1, &row, &column);
  if (row == clickedRow_ && column == clickedColumn_ && row >= 0) OnCellClick(this, clickedRow_, clickedColumn_);
  // A header click counts only when released on the same header cell it was pressed on; the press
  // state is cleared either way.
  if (pressedHeader_ >= 0 && column == pressedHeader_ && row == 0) {
    InvalidateCell(0, column);
    HeaderClick(column);
  }
  pressedHeader_ = -1;
  pressedLook_ = false;
  TmyControl::LButtonUp(keys, x, y);
}

void TmyStringGrid::MouseMove(uint32_t keys, int x, int y) {
  TmyControl::MouseMove(keys, x, y);
  if (pressedHeader_ >= 0) {
    int row, column;
    CellFromPoint(x, y, 1, &row, &column);
    // While a header is pressed, moving off it shows it unpressed and moving back shows it pressed
    // again.
    const bool over = row == 0 && column == pressedHeader_;
    if (over != pressedLook_) {
      pressedLook_ = over;
      InvalidateCell(0, pressedHeader_);
    }
    return;
  }
  if (resizedColumn_ >= 0) {
    // Releasing the button ends a column resize.
    if (!(keys & MK_LBUTTON)) {
      resizedColumn_ = -1;
    } else {
      if (x < 0) x = 0;
      // The drag point cannot go left of the client or into the fixed column. The new width is the
      // start width plus the drag distance, so 80 dragged from x 200 to 230 gives 110.
      if (fixedColumn_ && resizedColumn_ != 0 && x < widths_[0]) x = widths_[0];
      SetColumnWidth(resizedColumn_, ClampWidth(startWidth_ + (x - startX_)));
      return;
    }
  }
  if (columnResizing_ && y <= rowHeight_) {
    // Left of the fixed column's right edge plus 5, the point is taken unscrolled; further right,
    // the scroll position is added.
    int test = x > widths_[0] + 5 ? x + HorizontalPosition() : x;
    int border = -1;
    for (uint32_t c = 0; c < columnCount_; ++c) {
      test -= widths_[c];
      // A border counts within 4 pixels of a column's right edge; the search stops once the point
      // is more than 5 pixels left of an edge.
      if (abs(test) < 5) {
        border = int(c);
        break;
      }
      if (test < -5) break;
    }
    if (border >= 0) {
      SetCursor(resizeCursor_);
      // Moving onto a border with the button held starts a resize there and cancels any pending
      // cell click.
      if (keys & MK_LBUTTON) {
        resizedColumn_ = border;
        startX_ = x;
        startWidth_ = widths_[border];
        clickedRow_ = clickedColumn_ = -1;
      } else {
        resizedColumn_ = -1;
      }
      return;
    }
  }
  SetCursor(nullptr);
}

void TmyStringGrid::DblClick(int x, int y) {
  // Double clicks in the header band are swallowed before they reach the base handler.
  if (headerRow_ && y <= rowHeight_) return;
  TmyControl::DblClick(x, y);
}

// ---- keyboard, focus, enabled state -------------------------------------------------------------

void TmyStringGrid::KeyDown(uint32_t key, uint32_t flags) {
  const int lastRow = int(rowCount_) - 1, lastColumn = int(columnCount_) - 1;
  // A page is the number of whole rows that fit in the vertical bar's page.
  const int page = rowHeight_ ? int(vertical_->GetPageSize()) / rowHeight_ : 0;
  switch (key) {
    case VK_SPACE:
      SetSelectedRow(currentRow_);
      EnsureCurrentVisible();
      break;
    case VK_PRIOR: {
      int row = currentRow_ - page;
      if (row < 0) row = 0;
      // Page Up and Home stop at the first data row, below any header.
      if (headerRow_ && row < 1) row = 1;
      SetCurrentCell(row, currentColumn_);
      break;
    }
    case VK_NEXT: {
      int row = currentRow_ + page;
      if (row > lastRow) row = lastRow;
      SetCurrentCell(row, currentColumn_);
      break;
    }
    case VK_END:
      SetCurrentCell(lastRow, currentColumn_);
      break;
    case VK_HOME:
      SetCurrentCell(headerRow_ ? 1 : 0, currentColumn_);
      break;
    case VK_LEFT:
      // Left and Up do not enter the fixed column or the header row.
      if (currentColumn_ > 1 || (!fixedColumn_ && currentColumn_ > 0)) SetCurrentCell(currentRow_, currentColumn_ - 1);
      break;
    case VK_UP:
      if (currentRow_ > 1 || (!headerRow_ && currentRow_ > 0)) SetCurrentCell(currentRow_ - 1, currentColumn_);
      break;
    case VK_RIGHT:
      if (currentColumn_ < lastColumn) SetCurrentCell(currentRow_, currentColumn_ + 1);
      break;
    case VK_DOWN:
      if (currentRow_ < lastRow) SetCurrentCell(currentRow_ + 1, currentColumn_);
      break;
    default:
      break;
  }
  TmyControl::KeyDown(key, flags);
}

void TmyStringGrid::FocusChanged(int focused) {
  TmyControl::FocusChanged(focused);
  // Without showFocus_ nothing changes. Otherwise the current cell is repainted and, on gaining
  // focus, message 1 is posted to reopen its editor.
  if (!showFocus_) return;
  InvalidateCell(currentRow_, currentColumn_);
  if (focused) PostControlMessage(this, 1, 0);
}

void TmyStringGrid::StateChanged() {
  TmyControl::StateChanged();
  // Disabling the grid, directly or through its parent, drops the editor without storing its text.
  if (!IsEnabled()) EndEdit(0);
}

void TmyStringGrid::ParentEnableChanged(int parentEnabled) {
  TmyControl::ParentEnableChanged(parentEnabled);
  if (!parentEnabled) EndEdit(0);
}

// ---- files --------------------------------------------------------------------------------------

TmyString TmyStringGrid::CellTextForSave(int row, int column) {
  // Without a text store the texts come from OnDrawCell, called with no device context; the
  // handler's textOverride wins over cell.text.
  TmyGridCell cell;
  memset(static_cast<void*>(&cell.rect), 0, sizeof cell.rect);
  cell.dc = nullptr;
  cell.handled = 0;
  cell.frameKind = cell.frameWidth = 0;
  cell.flags = 0;
  cell.alignment = alignments_[column];
  cell.background = cell.textColour = 0;
  cell.font = GetFont();
  cell.column = column;
  cell.row = row;
  cell.textOverride = nullptr;
  OnDrawCell(this, &cell);
  return cell.textOverride ? TmyString(cell.textOverride) : cell.text;
}

int TmyStringGrid::SaveToFile(const TmyString& path) {
  TmyFile file(path, GENERIC_WRITE, CREATE_ALWAYS, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_ATTRIBUTE_NORMAL);
  // Fails with 0 only when the file cannot be opened; otherwise it writes one comma text line per
  // row, ended by CR LF, and returns 1.
  if (!file.GetHandle()) return 0;
  for (uint32_t r = 0; r < rowCount_; ++r) {
    // Rows beyond the stored ones are not written.
    if (textStore_ && r >= rows_.Count()) break;
    TmyStringList texts;
    for (uint32_t c = 0; c < columnCount_; ++c)
      texts.Insert(textStore_ ? GetCell(int(r), int(c)) : CellTextForSave(int(r), int(c)), TmyList::kAppend);
    TmyString line = texts.GetCommaText();
    line += "\r\n";
    file.Write(line.CStr(), line.Length());
  }
  return 1;
}

int TmyStringGrid::LoadFromFile(const TmyString& path) {
  TmyFile file(path, GENERIC_READ, OPEN_ALWAYS, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_ATTRIBUTE_NORMAL);
  if (!file.GetHandle()) return 0;
  // The grid is emptied first, and OPEN_ALWAYS makes a missing file load as an empty grid.
  SetRowCount(0);
  // The whole file is read first, so that a line is never cut at a buffer's end.
  std::vector<char> bytes;
  char chunk[65536];
  for (uint32_t n; (n = file.Read(chunk, sizeof chunk)) > 0;) bytes.insert(bytes.end(), chunk, chunk + n);
  size_t at = 0;
  for (int lineNumber = 0; at < bytes.size(); ++lineNumber) {
    size_t end = at;
    while (end < bytes.size() && bytes[end] != '\n') ++end;
    // Lines end at LF, and a CR before it is dropped from the content.
    size_t next = end < bytes.size() ? end + 1 : end;
    // Any line shorter than 3 bytes with its LF stops the reading, so "\r\n" ends it, and so does
    // a one-character line such as "a\n".
    size_t contentEnd = end;
    if (contentEnd > at && bytes[contentEnd - 1] == '\r') --contentEnd;
    // An empty line ends the reading.
    if (next - at < 3) break;
    TmyStringList items;
    items.SetCommaText(TmyString(bytes.data() + at, uint32_t(contentEnd - at)));
    // A line with more items than columns widens the grid to fit, and each line becomes a row at
    // its own line index.
    if (items.Count() > columnCount_) SetDimensions(int(rowCount_), int(items.Count()));
    InsertRow(lineNumber, &items);
    at = next;
  }
  return 1;
}
