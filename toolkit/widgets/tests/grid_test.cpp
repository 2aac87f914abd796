// String grid: dimensions and cells, column widths, painting of selection and check boxes, the
// mouse (cells, fixed column, header presses, border drags, check boxes), the keyboard, editing
// in place, sorting, and the comma-text files.
#include <fstream>
#include <sstream>

#include "edit_support.h"
#include "../../tests/memory_probe.h"
#include "widgets/myScrollBar.h"
#include "widgets/myStringGrid.h"

namespace {

// Records header clicks and check toggles in arrival order, each toggle as {row, column, state}.
struct GridEvents {
  std::vector<int> headers;
  std::vector<std::vector<int>> toggles;
  void Header(TmyControl*, int column) { headers.push_back(column); }
  void Toggle(TmyControl*, int row, int column, int state) { toggles.push_back({row, column, state}); }
};

// Reads the whole file in binary mode, so CR LF pairs stay as written; a missing file gives an
// empty string.
std::string ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class GridTest : public EditFixture {
 protected:
  // Makes a 220x140 grid at (10, 10); the 50 is the width the tests read back for each new column,
  // and store false gives a grid whose saved texts come from OnDrawCell.
  TmyStringGrid* Make(int columns, int rows, bool fixed, bool header, bool store = true) {
    auto* g = new TmyStringGrid(window, 10, 10, 220, 140, uint32_t(columns), uint32_t(rows), 50, fixed,
                                header, 0, store);
    g->OnHeaderClick.Bind<GridEvents, &GridEvents::Header>(&events);
    g->OnCheckToggle.Bind<GridEvents, &GridEvents::Toggle>(&events);
    return g;
  }
  // Screen point inside a cell, dx pixels from its left edge.
  POINT InCell(TmyStringGrid* g, int row, int column, int dx = -1) {
    RECT r = g->CellRect(column, row);
    return At(g, dx < 0 ? (r.left + r.right) / 2 : r.left + dx, (r.top + r.bottom) / 2);
  }
  void Click(POINT p) {
    // The wait before each click keeps two clicks in a row from counting as a double click.
    PumpFor(550);  // never a double click
    ClickAt(p.x, p.y);
  }
  GridEvents events;
};

TEST_F(GridTest, DimensionsCellsAndRows) {
  struct Case {
    int columns, rows;
    bool fixed, header;
    int wantColumns, wantRows;
  } cases[] = {{3, 0, false, true, 3, 1}, {0, 2, true, false, 1, 2}, {2000, 1, false, false, 1024, 1}, {0, 0, false, false, 0, 0}};
  for (const Case& c : cases) {
    TmyStringGrid* g = Make(c.columns, c.rows, c.fixed, c.header);
    EXPECT_EQ(g->GetColumnCount(), c.wantColumns);
    EXPECT_EQ(g->GetRowCount(), c.wantRows);
    delete g;
  }
  TmyStringGrid* g = Make(3, 2, false, false);
  // SetCell(row, column) returns 0 when the row or column is out of range, and GetCell answers ""
  // for any row outside the grid, negative included.
  EXPECT_EQ(g->SetCell(1, 2, "x"), 1);
  EXPECT_EQ(g->GetCell(1, 2), "x");
  EXPECT_EQ(g->SetCell(2, 0, "y"), 0);
  EXPECT_EQ(g->SetCell(0, 3, "y"), 0);
  EXPECT_EQ(g->GetCell(5, 0), "");
  EXPECT_EQ(g->GetCell(-1, 0), "");
  TmyStringList source;
  source.Add("p");
  source.Add("q");
  // The list's two texts fill columns 0 and 1 of the new row 0, column 2 stays empty, and the old
  // rows shift down, so "x" moves from row 1 to row 2.
  EXPECT_EQ(g->InsertRow(0, &source), 2);
  EXPECT_EQ(g->GetCell(0, 1), "q");
  EXPECT_EQ(g->GetCell(0, 2), "");
  EXPECT_EQ(g->GetCell(2, 2), "x");
  g->SetRowTag(2, 77);
  EXPECT_EQ(g->GetRowTag(2), 77u);
  g->DeleteRow(7);  // outside: nothing
  EXPECT_EQ(g->GetRowCount(), 3);
  // SetDimensions takes rows then columns, as the wide-file test also shows; cells inside the new
  // size, such as "p", are kept.
  g->SetDimensions(2, 1);
  EXPECT_EQ(g->GetCell(1, 0), "");
  EXPECT_EQ(g->GetCell(0, 0), "p");
  g->SetRowCount(4);
  EXPECT_EQ(g->GetRowCount(), 4);
  g->SetRowCount(0);
  // An empty grid reports no columns as well.
  EXPECT_EQ(g->GetRowCount(), 0);
  EXPECT_EQ(g->GetColumnCount(), 0);
}

TEST_F(GridTest, ColumnWidthsAndTheFilledLastColumn) {
  TmyStringGrid* g = Make(3, 2, false, false);
  g->SetMinColumnWidth(6);
  // A width over the limit is refused and the old 50 stays; a width of 0 is accepted and raised to
  // the minimum 6.
  EXPECT_EQ(g->SetColumnWidth(1, 1000001), 0);
  EXPECT_EQ(g->GetColumnWidth(1), 50);
  EXPECT_EQ(g->SetColumnWidth(1, 0), 1);
  EXPECT_EQ(g->GetColumnWidth(1), 6);
  // Column 3 does not exist in a three-column grid.
  EXPECT_EQ(g->SetColumnWidth(3, 10), 0);
  g->SetColumnWidth(1, 50);
  // With the last column filling the view, the horizontal bar goes to height 0 and column 2 takes
  // what columns 0 and 1 leave: view − 100.
  g->SetFillLastColumn(1);
  EXPECT_EQ(g->GetHorizontalBar()->GetHeight(), 0);
  const int view = g->GetWidth() - g->GetVerticalBar()->GetWidth();
  EXPECT_EQ(g->GetColumnWidth(2), view - 100);
  // Widening column 0 shrinks the last one to its minimum first, then column 0 gives back.
  g->SetColumnWidth(0, 50 + (view - 100) + 30);
  EXPECT_EQ(g->GetColumnWidth(2), 6);
  EXPECT_EQ(g->GetColumnWidth(0) + g->GetColumnWidth(1) + g->GetColumnWidth(2), view + 6);
  // Without scroll bars the last column reaches the grid's right edge.
  g->SetColumnWidth(0, 50);
  g->SetScrollBars(0);
  EXPECT_EQ(g->GetVerticalBar()->GetWidth(), 0);
  // Without the vertical bar the whole grid width is the view.
  EXPECT_EQ(g->GetColumnWidth(2), g->GetWidth() - 100);
  g->SetScrollBars(2);
  // The vertical bar comes back 15 pixels wide, and the last column shrinks by the same amount.
  EXPECT_EQ(g->GetVerticalBar()->GetWidth(), 15);
  EXPECT_EQ(g->GetColumnWidth(2), g->GetWidth() - 15 - 100);
}

TEST_F(GridTest, SelectionColourPassiveModeAndCheckBoxes) {
  TmyStringGrid* g = Make(2, 3, false, false);
  g->SetStyleValue(TmyStringGrid::kStyleSelectedRow, RGB(0, 200, 0));
  g->SetColumnCheckBox(1, 1);
  // "!" is the cell text of a checked box, as the toggle test reads back.
  g->SetCell(0, 1, "!");
  g->SetSelectedRow(2);
  Settle();
  // More than 40x10 pixels of the selected row show the selection colour.
  EXPECT_GT(CountColour(g, RGB(0, 200, 0)), 40 * 10);
  // A checked box and an empty one differ on the screen.
  Grab shot = GrabClient(window->GetHwnd());
  // Same-sized cells of column 1: row 0 is checked and row 1 is not.
  RECT checked = InWindow(g, g->CellRect(1, 0)), unchecked = InWindow(g, g->CellRect(1, 1));
  int differ = 0;
  for (int y = 0; y < checked.bottom - checked.top; ++y)
    for (int x = 0; x < checked.right - checked.left; ++x)
      differ += shot.At(checked.left + x, checked.top + y) != shot.At(unchecked.left + x, unchecked.top + y);
  EXPECT_GT(differ, 5);
  g->SetPassive(1);
  g->SetSelectedRow(1);
  Settle();
  // A passive grid paints no selection at all.
  EXPECT_EQ(CountColour(g, RGB(0, 200, 0)), 0);
}

TEST_F(GridTest, ColumnAlignmentPlacesTheText) {
  TmyStringGrid* g = Make(3, 1, false, false);
  for (int c = 0; c < 3; ++c) {
    g->SetColumnWidth(c, 60);
    g->SetCell(0, c, "I");
  }
  g->SetColumnAlignment(0, 0x41);
  g->SetColumnAlignment(1, 0x42);
  g->SetTextColour(RGB(255, 255, 0));
  Settle();
  Grab shot = GrabClient(window->GetHwnd());
  // The leftmost text pixel of each cell, from the cell's left edge.
  auto firstInk = [&](int column) {
    RECT r = InWindow(g, g->CellRect(column, 0));
    for (int x = r.left; x < r.right; ++x)
      for (int y = r.top; y < r.bottom; ++y)
        if (shot.At(x, y) == RGB(255, 255, 0)) return int(x - r.left);
    return -1;
  };
  const int left = firstInk(0), right = firstInk(1), centre = firstInk(2);
  ASSERT_GE(left, 0);
  // In 60-pixel columns: under 8 for column 0, past 48 for column 1, and between 20 and 40 for
  // column 2, which keeps its default alignment.
  EXPECT_LT(left, 8);
  EXPECT_GT(right, 48);
  EXPECT_GT(centre, 20);
  EXPECT_LT(centre, 40);
}

TEST_F(GridTest, ClicksOnCellsTheFixedColumnAndBelowTheRows) {
  TmyStringGrid* g = Make(3, 4, true, false);
  struct Clicks {
    std::vector<int> cells;
    void Cell(TmyControl*, int row, int column) { cells.push_back(row * 10 + column); }
  } clicks;
  g->OnCellClick.Bind<Clicks, &Clicks::Cell>(&clicks);
  Settle();
  Click(InCell(g, 2, 2));
  // The handler packs the cell as row·10 + column, so 22 is row 2, column 2.
  EXPECT_EQ(clicks.cells, std::vector<int>{22});
  EXPECT_EQ(g->GetCurrentRow(), 2);
  EXPECT_EQ(g->GetCurrentColumn(), 2);
  EXPECT_EQ(g->GetSelectedRow(), 2);
  Click(InCell(g, 3, 0));
  EXPECT_EQ(g->GetSelectedRow(), 3);
  // A click on the fixed column selects the row, but the current column becomes 1, the first data
  // column.
  EXPECT_EQ(g->GetCurrentColumn(), 1);
  EXPECT_EQ(g->GetCurrentRow(), 3);
  // Below the four rows: the selection and the current row are both cleared to −1.
  Click(At(g, 120, 4 * g->GetRowHeight() + 5));
  EXPECT_EQ(g->GetSelectedRow(), -1);
  EXPECT_EQ(g->GetCurrentRow(), -1);
}

TEST_F(GridTest, HeaderPressFiresOnlyWhenReleasedOnTheSameHeader) {
  TmyStringGrid* g = Make(3, 4, false, true);
  Settle();
  PumpFor(550);
  // Row 0 is the header row.
  POINT head = InCell(g, 0, 1), other = InCell(g, 2, 2);
  MoveTo(head.x, head.y);
  Down();
  EXPECT_EQ(g->GetPressedHeaderColumn(), 1);
  MoveTo(other.x, other.y);
  // Leaving the header and coming back before the release still counts as a press on it.
  MoveTo(head.x, head.y);
  Up();
  EXPECT_EQ(events.headers, std::vector<int>{1});
  PumpFor(550);
  MoveTo(head.x, head.y);
  Down();
  MoveTo(other.x, other.y);
  Up();
  EXPECT_EQ(events.headers.size(), 1u);
  // Releasing elsewhere fires nothing and clears the pressed header.
  EXPECT_EQ(g->GetPressedHeaderColumn(), -1);
}

TEST_F(GridTest, DraggingAColumnBorderStopsAtTheMinimum) {
  TmyStringGrid* g = Make(3, 4, false, true);
  g->SetColumnResizing(1);
  g->SetMinColumnWidth(12);
  Settle();
  PumpFor(550);
  // The drag starts with a move that is still on the border while the button is held.
  auto dragBorder = [&](POINT from, POINT to) {
    MoveTo(from.x, from.y);
    Down();
    MoveTo(from.x + 1, from.y);
    MoveTo(to.x, to.y);
    Up();
  };
  // Three pixels right of column 0's border at x 50, still close enough to grab it.
  POINT border = At(g, 50 + 3, 5);
  MoveTo(border.x, border.y);
  EXPECT_NE(g->GetCursor(), nullptr);
  dragBorder(border, At(g, 90, 5));
  // The drag is measured from the first held move at 54, not from the press at 53: 50 + (90 − 54)
  // = 86.
  EXPECT_EQ(g->GetColumnWidth(0), 50 + 90 - 54);
  PumpFor(550);
  // The border is now at 86; dragging to x 0 stops at the minimum width 12.
  dragBorder(At(g, 86 + 2, 5), At(g, 0, 5));
  EXPECT_EQ(g->GetColumnWidth(0), 12);
  // Off the borders the cursor is cleared.
  MoveTo(At(g, 30, 5).x, At(g, 30, 5).y);
  EXPECT_EQ(g->GetCursor(), nullptr);
}

TEST_F(GridTest, CheckBoxClicksToggleInsideTheSquareOnly) {
  TmyStringGrid* g = Make(2, 3, false, false);
  g->SetColumnCheckBox(1, 1);
  Settle();
  Click(InCell(g, 1, 1));
  // A click in the square's middle checks it: the text becomes "!" and the event carries state 1.
  EXPECT_EQ(g->GetCell(1, 1), "!");
  ASSERT_EQ(events.toggles.size(), 1u);
  EXPECT_EQ(events.toggles[0], (std::vector<int>{1, 1, 1}));
  Click(InCell(g, 1, 1));
  EXPECT_EQ(g->GetCell(1, 1), "");
  EXPECT_EQ(events.toggles.back(), (std::vector<int>{1, 1, 0}));
  // Two pixels from the cell's left edge is outside the square: no toggle, but the row still
  // becomes current.
  Click(InCell(g, 2, 1, 2));
  EXPECT_EQ(events.toggles.size(), 2u);
  EXPECT_EQ(g->GetCurrentRow(), 2);
}

// With a fixed column and a header, the data area is rows 1–5 and columns 1–3, and keys stop at
// its edges.
TEST_F(GridTest, KeysMoveTheCurrentCellWithinTheDataArea) {
  TmyStringGrid* g = Make(4, 6, true, true);
  Settle();
  Click(InCell(g, 3, 1));
  struct Case {
    WORD key;
    int row, column;
  } cases[] = {{VK_LEFT, 3, 1}, {VK_RIGHT, 3, 2}, {VK_UP, 2, 2}, {VK_HOME, 1, 2}, {VK_UP, 1, 2},
               {VK_END, 5, 2},  {VK_DOWN, 5, 2}, {VK_RIGHT, 5, 3}, {VK_RIGHT, 5, 3}};
  for (const Case& c : cases) {
    Press(c.key);
    EXPECT_EQ(g->GetCurrentRow(), c.row) << c.key;
    EXPECT_EQ(g->GetCurrentColumn(), c.column) << c.key;
  }
}

TEST_F(GridTest, TheCurrentCellIsScrolledIntoViewAndTheWheelScrollsByRows) {
  TmyStringGrid* g = Make(3, 30, false, true);
  Settle();
  Click(InCell(g, 2, 1));
  Press(VK_END);
  EXPECT_EQ(g->GetCurrentRow(), 29);
  RECT last = g->CellRect(1, 29);
  // The last row must end above the horizontal bar, so the view has scrolled down.
  EXPECT_LE(last.bottom, g->GetHeight() - g->GetHorizontalBar()->GetHeight());
  EXPECT_GT(g->GetVerticalBar()->GetPosition(), 0);
  // The bar's page is in pixels, so dividing by the row height gives whole rows per page.
  const int page = int(g->GetVerticalBar()->GetPageSize()) / g->GetRowHeight();
  Press(VK_PRIOR);
  EXPECT_EQ(g->GetCurrentRow(), 29 - page);
  Press(VK_HOME);
  EXPECT_EQ(g->GetCurrentRow(), 1);
  // Row 1's top is not under the header row.
  EXPECT_GE(g->CellRect(1, 1).top, g->GetRowHeight());
  // One wheel notch scrolls one row, on whole rows.
  const int64_t before = g->GetVerticalBar()->GetPosition();
  MoveTo(Centre(g).x, Centre(g).y);
  Wheel(-120);
  // Wheel −120 is one notch down, which scrolls exactly one row height and stays on whole rows.
  EXPECT_EQ(g->GetVerticalBar()->GetPosition(), before + g->GetRowHeight());
  EXPECT_EQ(g->GetVerticalBar()->GetPosition() % g->GetRowHeight(), 0);
}

TEST_F(GridTest, EditingInPlaceStoresOnLeavingAndEndEditDrops) {
  TmyStringGrid* g = Make(3, 4, false, false);
  // Column 1 cells open an editor on click.
  g->SetColumnEditable(1, 1);
  g->SetCell(1, 1, "old");
  Settle();
  Click(InCell(g, 1, 1));
  ASSERT_NE(g->GetEditor(), nullptr);
  EXPECT_EQ(g->GetEditor()->GetText(), "old");
  EXPECT_TRUE(g->GetEditor()->IsFocused());
  Type("new");
  // Clicking another cell stores the editor's text and closes it.
  Click(InCell(g, 2, 2));
  EXPECT_EQ(g->GetCell(1, 1), "new");
  EXPECT_EQ(g->GetEditor(), nullptr);
  // Ending the edit with commit stores the text.
  Click(InCell(g, 3, 1));
  ASSERT_NE(g->GetEditor(), nullptr);
  Type("kept");
  // EndEdit(1) stores the text; EndEdit(0) below drops it.
  g->EndEdit(1);
  EXPECT_EQ(g->GetEditor(), nullptr);
  EXPECT_EQ(g->GetCell(3, 1), "kept");
  Click(InCell(g, 0, 1));
  ASSERT_NE(g->GetEditor(), nullptr);
  Type("zz");
  g->EndEdit(0);
  EXPECT_EQ(g->GetEditor(), nullptr);
  // Pending messages run first, so a late store would show in the check.
  PumpFor(50);
  EXPECT_EQ(g->GetCell(0, 1), "");
}

TEST_F(GridTest, SortOrdersRowsByTheSortColumn) {
  TmyStringGrid* g = Make(2, 5, false, true);
  const char* names[] = {"head", "pear", "Apple", "fig", "apple"};
  for (int r = 0; r < 5; ++r) {
    g->SetCell(r, 1, names[r]);
    g->SetCell(r, 0, TmyString(StringOfChar('a', uint32_t(r + 1))));
  }
  g->SetSortColumn(1);
  g->SetSortDirection(1);
  // Row 0 is the header and keeps its place; only rows 1–4 are ordered.
  g->SortRows(4, 1);
  const char* ascending[] = {"head", "Apple", "apple", "fig", "pear"};
  for (int r = 0; r < 5; ++r) EXPECT_EQ(g->GetCell(r, 1), ascending[r]) << r;
  // "fig" came from row 3 with "aaaa" and is back at row 3 with it.
  EXPECT_EQ(g->GetCell(3, 0), "aaaa");  // rows move whole
  g->SetSortDirection(0);
  g->SortRows(4, 1);
  EXPECT_EQ(g->GetCell(1, 1), "pear");
  EXPECT_EQ(g->GetCell(4, 1), "Apple");
}

// Commas, doubled quotes, empty cells, padding, a lone quote and 50,000-character cells must all
// read back unchanged.
TEST_F(GridTest, FilesRoundTripTextsWithSeparatorsQuotesAndLongLines) {
  const std::string longText(50000, 'L');
  const std::vector<std::vector<std::string>> table = {
      {"a", "b", "c"},
      {"one, two", "say \"hi\"", ""},
      {"", "", ""},
      {" padded ", "\"", ",,"},
      {longText, "after long", longText + "x"},
  };
  TmyStringGrid* g = Make(3, int(table.size()), false, false);
  for (size_t r = 0; r < table.size(); ++r)
    for (size_t c = 0; c < 3; ++c) g->SetCell(int(r), int(c), table[r][c].c_str());
  ASSERT_EQ(g->SaveToFile("grid-round-trip.csv"), 1);
  TmyStringGrid* back = Make(1, 0, false, false);
  // Loading resizes the 1 x 0 grid to the file's 5 rows and 3 columns.
  ASSERT_EQ(back->LoadFromFile("grid-round-trip.csv"), 1);
  ASSERT_EQ(back->GetRowCount(), int(table.size()));
  ASSERT_EQ(back->GetColumnCount(), 3);
  for (size_t r = 0; r < table.size(); ++r)
    for (size_t c = 0; c < 3; ++c)
      EXPECT_EQ(std::string(back->GetCell(int(r), int(c)).CStr()), table[r][c]) << r << "," << c;

  // The two rows (a, b) and (c, d): quoted texts, a comma, CR LF.
  TmyStringGrid* small = Make(2, 2, false, false);
  small->SetCell(0, 0, "a");
  small->SetCell(0, 1, "b");
  small->SetCell(1, 0, "c");
  small->SetCell(1, 1, "d");
  ASSERT_EQ(small->SaveToFile("grid-small.csv"), 1);
  // Each text is quoted, texts are separated by commas, and every row ends in CR LF, the last one
  // included.
  EXPECT_EQ(ReadFile("grid-small.csv"), "\"a\",\"b\"\r\n\"c\",\"d\"\r\n");
  // A row of one empty text is two double quotes.
  TmyStringGrid* single = Make(1, 1, false, false);
  ASSERT_EQ(single->SaveToFile("grid-single.csv"), 1);
  EXPECT_EQ(ReadFile("grid-single.csv"), "\"\"\r\n");
  // Loading replaces the 2x2 contents with the file's single row.
  ASSERT_EQ(small->LoadFromFile("grid-single.csv"), 1);
  EXPECT_EQ(small->GetRowCount(), 1);
  EXPECT_EQ(small->GetCell(0, 0), "");
  // A missing file answers 0 and leaves the grid alone.
  EXPECT_EQ(back->LoadFromFile("no-such-dir\\grid.csv"), 0);
  EXPECT_EQ(back->GetRowCount(), int(table.size()));
}

// A first line of 1,024 empty items makes the grid 1,024 columns wide; the short lines after it
// must cost what their texts cost, not a string for every cell of the width. Loading stays
// within a small multiple of the file and a bounded time, the cells read back, and a cell past
// a row's texts can be set and is saved with the rest.
TEST_F(GridTest, AWideFirstLineDoesNotMakeEveryRowCostItsWidth) {
  const int rows = 8000;
  // 1023 commas separate 1024 empty items.
  std::string text(1023, ',');
  text += "\r\n";
  // Even r writes a quoted empty text, odd r writes "b", so file row 1 is empty and row 2 is "b".
  for (int r = 0; r < rows; ++r) text += r % 2 ? "b\r\n" : "\"\"\r\n";
  {
    std::ofstream out("grid-wide.csv", std::ios::binary);
    out << text;
  }
  TmyStringGrid* g = Make(1, 0, false, false);
  // Commit bytes are read around the load alone.
  const uint64_t before = ProcessCommitBytes();
  const ULONGLONG start = GetTickCount64();
  ASSERT_EQ(g->LoadFromFile("grid-wide.csv"), 1);
  const double seconds = SecondsSince(start);
  const uint64_t grown = ProcessCommitBytes() - before;
  EXPECT_LT(seconds, 6.0);  // a cell string per column took 19 s
  // The file is 1025 + 4000·4 + 4000·3 = 29,025 bytes, so the limit is about 1.86 MB plus 1 MiB.
  EXPECT_LT(grown, 64 * text.size() + 1024 * 1024) << grown / text.size() << " times the file";
  ASSERT_EQ(g->GetColumnCount(), 1024);
  ASSERT_EQ(g->GetRowCount(), rows + 1);
  EXPECT_EQ(g->GetCell(0, 1023), "");
  EXPECT_EQ(g->GetCell(2, 0), "b");
  EXPECT_EQ(g->GetCell(2, 1), "");
  EXPECT_EQ(g->GetCell(1, 0), "");
  // Column 1000 lies past row 2's single text, yet it can be set without touching its neighbours
  // or other rows.
  EXPECT_EQ(g->SetCell(2, 1000, "far"), 1);
  EXPECT_EQ(g->GetCell(2, 1000), "far");
  EXPECT_EQ(g->GetCell(2, 999), "");
  EXPECT_EQ(g->GetCell(4, 1000), "");
  while (g->GetRowCount() > 3) g->DeleteRow(g->GetRowCount() - 1);
  ASSERT_EQ(g->SaveToFile("grid-wide-back.csv"), 1);
  // Row 2 is saved at the full width: "b", then 1023 quoted cells with "far" at column 1000.
  std::string row2 = "\"b\"";
  for (int c = 1; c < 1024; ++c) row2 += c == 1000 ? ",\"far\"" : ",\"\"";
  std::string back = ReadFile("grid-wide-back.csv");
  // Skips the first two CR LF pairs to reach the start of the third line.
  const size_t second = back.find("\r\n", back.find("\r\n") + 2) + 2;
  EXPECT_EQ(back.substr(second), row2 + "\r\n");
  // Narrowing drops the cells past the new width; widening again shows them empty.
  g->SetDimensions(3, 2);
  // Column 1000 was dropped by the narrowing, while column 0 survived.
  g->SetDimensions(3, 1024);
  EXPECT_EQ(g->GetCell(2, 1000), "");
  EXPECT_EQ(g->GetCell(2, 0), "b");
  delete g;
}

TEST_F(GridTest, VirtualGridsSaveWhatTheOwnerDraws) {
  struct Owner {
    void Draw(TmyControl*, TmyGridCell* cell) {
      text = "r" + std::to_string(cell->row) + "c" + std::to_string(cell->column);
      // The pointer stays valid only until the next Draw call overwrites text, so the save must
      // use each cell's text before asking for the next one.
      cell->textOverride = text.c_str();
    }
    std::string text;
  } owner;
  TmyStringGrid* g = Make(2, 2, false, false, false);
  g->OnDrawCell.Bind<Owner, &Owner::Draw>(&owner);
  ASSERT_EQ(g->SaveToFile("grid-virtual.csv"), 1);
  // A grid that stores nothing saves the owner's texts in the same quoted format.
  EXPECT_EQ(ReadFile("grid-virtual.csv"), "\"r0c0\",\"r0c1\"\r\n\"r1c0\",\"r1c1\"\r\n");
}

}  // namespace
