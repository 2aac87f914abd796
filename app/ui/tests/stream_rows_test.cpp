// The streaming page's rows in a real window: the receiver's limit of active channels as the
// operator switches rows on, the automatic choice by smoothed activity, the enabled rules and
// events of a row, the wheel scrolling of the row list, and the host:port texts.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "framework/tests/window_fixture.h"
#include "ui/stream_rows.h"
#include "widgets/myButtons.h"
#include "widgets/myEdit.h"
#include "widgets/myPanel.h"
#include "widgets/myScrollBar.h"

namespace {

class StreamRowsTest : public WindowTest {
 protected:
  void Build(uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
      // Rows are numbered from 0, with frequencies 375000 apart starting at 136000000. Each row's
      // change event goes to OnRowChange.
      auto* row = new StreamConfigPnl(window, int(i), 0, 0, 136000000 + 375000 * i);
      row->OnRowChange.Bind<StreamRowsTest, &StreamRowsTest::OnRowChange>(this);
      rows.Add(row);
    }
  }
  // What the main window does with a row change.
  void OnRowChange(StreamConfigPnl* row, int flag) {
    ++changes;
    lastFlag = flag;
    // lastActive is passed by address and kept between calls; the cases below show the row
    // switched on just before being switched off once the limit is passed.
    LimitActiveRows(rows, row, flag, limit, streamingOn, &lastActive);
  }
  // Channels are numbered from 1 and rows from 0. As the change counts below show, pressing the
  // active button with the second argument set fires the row's change event.
  void SwitchOn(uint32_t channel) { rows[channel - 1]->GetActiveBtn()->SetDown(1, 1); }
  std::vector<uint32_t> ActiveChannels() const {
    std::vector<uint32_t> active;
    for (uint32_t i = 0; i < rows.Count(); ++i)
      if (rows[i]->IsActive()) active.push_back(i + 1);
    return active;
  }

  StreamRowList rows;
  StreamConfigPnl* lastActive = nullptr;
  uint32_t limit = 2;
  bool streamingOn = false;
  int changes = 0, lastFlag = -1;
};

// With a limit of two, clicking 5, 9 and 12 leaves 5 and 12: the click on 12 makes three active
// and switches off 9. A channel made active through SetRow fires no change, so with 1 active, 9
// replaces 5, then 12 replaces 9, and 1 stays.
TEST_F(StreamRowsTest, OneMoreThanTheLimitSwitchesOffTheChannelSwitchedOnBefore) {
  const struct {
    const char* what;
    std::vector<uint32_t> before, clicks, after;
  } cases[] = {
      {"none active", {}, {5, 9, 12}, {5, 12}},
      {"channel 1 active", {1}, {5, 9, 12}, {1, 12}},
      {"within the limit", {}, {5, 9}, {5, 9}},
  };
  for (const auto& c : cases) {
    Build(13);
    // The previous case's rows are deleted, so a pointer kept from them must not carry over.
    lastActive = nullptr;
    for (uint32_t channel : c.before) {
      StreamConfigRow record{};
      record.active = 1;
      rows[channel - 1]->SetRow(record);
    }
    for (uint32_t channel : c.clicks) SwitchOn(channel);
    EXPECT_EQ(ActiveChannels(), c.after) << c.what;
    // Rows are removed from the list last to first, then any windows still under the test window
    // are deleted, so the next case starts from an empty window.
    for (uint32_t i = rows.Count(); i-- > 0;) rows.Delete(i);
    while (window->GetFirstChild()) delete window->GetFirstChild();
  }
}

TEST_F(StreamRowsTest, SwitchedOnWhileStreamingOnStreamsToo) {
  Build(3);
  streamingOn = true;
  // With streaming on, switching a row on also sets its stream flag; with streaming off, that flag
  // stays 0.
  SwitchOn(2);
  StreamConfigRow record;
  rows[1]->GetRow(&record);
  EXPECT_EQ(record.active, 1);
  EXPECT_EQ(record.streamEnabled, 1);
  EXPECT_TRUE(rows[1]->GetAddressEdit()->IsEnabled());
  streamingOn = false;
  SwitchOn(3);
  rows[2]->GetRow(&record);
  EXPECT_EQ(record.streamEnabled, 0);
}

TEST_F(StreamRowsTest, EnabledRulesAndEventsOfARow) {
  Build(1);
  StreamConfigPnl* row = rows[0];
  StreamConfigRow record{};
  record.active = 1;
  std::strcpy(record.address, "239.1.1.174:5001");
  row->SetRow(record);
  EXPECT_EQ(changes, 0) << "showing a record fires nothing";
  EXPECT_TRUE(row->GetStreamBtn()->IsEnabled());
  // An active row whose stream flag is 0 has its address edit disabled. Pressing the stream button
  // reports flag 0, enables the edit and, as GetRow shows later, sets the flag to 1.
  EXPECT_FALSE(row->GetAddressEdit()->IsEnabled()) << "stream up";
  row->GetStreamBtn()->SetDown(1, 1);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(lastFlag, 0);
  EXPECT_TRUE(row->GetAddressEdit()->IsEnabled()) << "stream down";
  // Disabling the row disables both controls. Enabling it again brings the edit back, since the
  // stream button is still down.
  row->Enable(0);
  EXPECT_FALSE(row->GetStreamBtn()->IsEnabled());
  EXPECT_FALSE(row->GetAddressEdit()->IsEnabled());
  row->Enable(1);
  EXPECT_TRUE(row->GetAddressEdit()->IsEnabled());

  row->SetAddress("224.0.0.5:5001");
  EXPECT_EQ(changes, 2) << "a new address is an edit";
  row->SetAddress("224.0.0.5:5001");
  EXPECT_EQ(changes, 2) << "the same address is not";
  row->GetRow(&record);
  EXPECT_STREQ(record.address, "224.0.0.5:5001");
  EXPECT_EQ(record.streamEnabled, 1);
}

TEST_F(StreamRowsTest, RowsBuiltInADisabledPageAreUsableOnceItIsEnabled) {
  // The page is disabled while the receiver's power is off, when the rows are built.
  auto* page = new Tmy_Panel(window, 0, 0, kWidth, kHeight);
  page->Enable(0);
  auto* row = new StreamConfigPnl(page, 0, 0, 0, 136000000);
  StreamConfigRow record{};
  record.active = record.streamEnabled = 1;
  row->SetRow(record);
  row->Enable(1);
  // The row is enabled before its page, and its controls must still be enabled once the page is.
  page->Enable(1);
  EXPECT_TRUE(row->GetStreamBtn()->IsEnabled());
  EXPECT_TRUE(row->GetAddressEdit()->IsEnabled());
  delete row;
}

TEST(StreamRules, AutomaticChoiceByThresholdAndLimit) {
  StreamsConfigTable* table = nullptr;
  ASSERT_TRUE(AllocListMessage(&table, kChannelCount));
  table->count = kChannelCount;
  // Levels are indexed by channel number, so levels[3] belongs to channel 3 and to out[2]. The
  // vector is sized past kChannelCount, so the last channel's number is a valid index.
  std::vector<float> levels(kChannelCount + 2, -100.0f);
  std::vector<StreamConfigRow> out(kChannelCount);
  auto active = [&] {
    std::vector<uint32_t> channels;
    for (uint32_t i = 0; i < kChannelCount; ++i)
      if (out[i].active) channels.push_back(i + 1);
    return channels;
  };
  std::memset(table->items, 0, sizeof(StreamConfigRow) * kChannelCount);
  levels[3] = levels[7] = levels[40] = -60.0f;
  // Channels 3, 7 and 40 are at -60, above the -70 threshold, but the limit is 2, so 3 and 7 are
  // kept and 40 is dropped. True reports a change from the all-zero table.
  EXPECT_TRUE(ChooseActiveRows(table, levels.data(), -70.0f, 2, false, out.data()));
  EXPECT_EQ(active(), (std::vector<uint32_t>{3, 7})) << "lowest channels within the limit";
  EXPECT_EQ(out[2].streamEnabled, 0) << "streaming off keeps the stream flag";

  levels[7] = -70.0f;
  // Channel 7 at exactly -70 still qualifies, and a limit of 3 takes all three.
  EXPECT_TRUE(ChooseActiveRows(table, levels.data(), -70.0f, 3, true, out.data()));
  EXPECT_EQ(active(), (std::vector<uint32_t>{3, 7, 40})) << "a level equal to the threshold qualifies";
  EXPECT_EQ(out[39].streamEnabled, 1) << "streaming on: active channels stream";

  // The table as just applied: the same choice changes nothing.
  for (uint32_t i = 0; i < kChannelCount; ++i) table->items[i] = out[i];
  std::strcpy(table->items[39].address, "239.1.1.174:5040");
  // out is filled from the table, so channel 40's address comes through unchanged, and false
  // reports that nothing differs.
  EXPECT_FALSE(ChooseActiveRows(table, levels.data(), -70.0f, 3, true, out.data()));
  EXPECT_STREQ(out[39].address, "239.1.1.174:5040");
  // -70.5 is below the threshold, so channel 7 drops out and the result is true again.
  levels[7] = -70.5f;
  EXPECT_TRUE(ChooseActiveRows(table, levels.data(), -70.0f, 3, true, out.data()));
  EXPECT_EQ(active(), (std::vector<uint32_t>{3, 40}));
  EXPECT_EQ(out[6].streamEnabled, 1) << "a channel going inactive keeps its stream flag";
  FreeListMessage(&table);
}

// Rows are split as evenly as possible, with the extra ones in the first columns. 99 in 4 columns
// is 24 each with 3 over, giving 25, 25, 25, 24; 3 rows in 4 columns leave the last column empty.
TEST(StreamRules, RowsPerColumn) {
  const struct {
    uint32_t n, c;
    std::vector<uint32_t> rows;
  } cases[] = {{99, 4, {25, 25, 25, 24}}, {99, 3, {33, 33, 33}}, {99, 1, {99}}, {5, 4, {2, 1, 1, 1}}, {3, 4, {1, 1, 1, 0}}};
  for (const auto& c : cases) {
    std::vector<uint32_t> rows;
    for (uint32_t k = 0; k < c.c; ++k) rows.push_back(RowsInColumn(c.n, c.c, k));
    EXPECT_EQ(rows, c.rows) << c.n << " rows in " << c.c << " columns";
  }
}

TEST(StreamRules, HostAndPortTexts) {
  EXPECT_STREQ(FormatHostPort("224.0.0.5", 5012).CStr(), "224.0.0.5:5012");
  // The port is kept to 16 bits: 70000 minus 65536 is 4464.
  EXPECT_STREQ(FormatHostPort("224.0.0.5", 70000).CStr(), "224.0.0.5:4464") << "16-bit port";
  const struct {
    const char* text;
    const char* host;
    const char* port;
  } cases[] = {{"239.1.1.174:5012", "239.1.1.174", "5012"},
               {"239.1.1.174", "239.1.1.174", ""},
               {"a:b:c", "a", "b:c"},
               {":", "", ""}};
  for (const auto& c : cases) {
    TmyString host, port;
    // The split is at the first colon: "a:b:c" gives host "a" and port "b:c", and text with no
    // colon gives an empty port.
    SplitHostPort(&host, &port, c.text);
    EXPECT_STREQ(host.CStr(), c.host) << c.text;
    EXPECT_STREQ(port.CStr(), c.port) << c.text;
  }
}

TEST_F(StreamRowsTest, WheelStepsScrollTwoRowsWithinTheList) {
  ScrollListPanel list(window);
  // The window is arranged first, so the outer panel has its laid-out height when it is measured
  // below.
  window->Arrange();
  std::vector<StreamConfigPnl*> made;
  for (int i = 0; i < 20; ++i) made.push_back(new StreamConfigPnl(list.GetContent(), i, 0, 0, 136000000));
  const int h = made[0]->GetHeight();
  for (int i = 0; i < 20; ++i) made[size_t(i)]->SetPosition(0, i * h);
  list.SetLineStep(2 * h);
  list.SetContentHeight(20 * h);
  const int page = list.GetOuter()->GetHeight();
  ASSERT_LT(page, 20 * h);
  EXPECT_TRUE(list.GetScrollBar()->IsVisible());
  // A negative count scrolls toward later rows: one step of 2h moves the content top to -2h.
  list.ScrollLines(-1);
  EXPECT_EQ(list.GetContent()->GetTop(), -2 * h);
  // Five steps back from -2h would reach +8h, so the top is held at 0.
  list.ScrollLines(5);
  EXPECT_EQ(list.GetContent()->GetTop(), 0) << "never above the first row";
  // Scrolling far down stops where the content's bottom meets the outer panel's bottom edge, at
  // page - 20h.
  list.ScrollLines(-100);
  EXPECT_EQ(list.GetContent()->GetTop(), page - 20 * h) << "the last row ends at the bottom edge";
  list.SetContentHeight(h);
  EXPECT_EQ(list.GetContent()->GetTop(), 0) << "a list that fits shows from its first row";
  EXPECT_FALSE(list.GetScrollBar()->IsVisible());
  for (StreamConfigPnl* row : made) delete row;
}

}  // namespace
