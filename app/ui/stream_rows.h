// The rows of the RTP streaming page: one StreamConfigPnl per channel (Active and Stream toggles,
// frequency and destination) in a ScrollListPanel, and the rules the page applies to the rows:
// the receiver's limit of active channels and the automatic choice by channel activity.
#pragma once

#include <cstdint>

#include "core/streams_config.h"
#include "foundation/myContainers.h"
#include "foundation/myString.h"
#include "framework/myEvent.h"

class TmyControl;
class Tmy_Btn2;
class Tmy_ComboBox;
class Tmy_Edit;
class Tmy_Label;
class Tmy_Panel;
class Tmy_ScrollBar;

// One row of the streaming page, the editable view of one StreamConfigRow.
class StreamConfigPnl {
 public:
  // Fired when the operator changes the row: 1 for the Active button, 0 for Stream and address.
  TmyEvent<StreamConfigPnl*, int> OnRowChange;

  StreamConfigPnl(TmyControl* parent, int index, int x, int y, uint32_t frequencyHz);
  // The controls belong to the parent's control tree, which deletes them.
  ~StreamConfigPnl() = default;
  StreamConfigPnl(const StreamConfigPnl&) = delete;
  StreamConfigPnl& operator=(const StreamConfigPnl&) = delete;

  void GetRow(StreamConfigRow* row) const;
  // Shows the record without firing any event.
  void SetRow(const StreamConfigRow& row);
  void Enable(int enabled);
  // Stream is usable exactly when Active is; the address when Stream is usable and down.
  void UpdateEnables();
  bool IsActive() const;
  // A changed text fires OnRowChange with 0, like typing does.
  void SetAddress(const TmyString& text);
  void SetPosition(int x, int y);
  int GetWidth() const;
  int GetHeight() const;
  TmyControl* GetParent() const;
  int GetIndex() const { return index_; }
  Tmy_Btn2* GetActiveBtn() const { return ActiveBtn; }
  Tmy_Btn2* GetStreamBtn() const { return StreamBtn; }
  Tmy_Edit* GetAddressEdit() const { return AddressEdit; }

 private:
  void OnActiveClick(TmyControl* sender);
  void OnStreamClick(TmyControl* sender);
  void OnAddressChange(TmyControl* sender);

  Tmy_Panel* panel_;
  Tmy_Btn2* ActiveBtn;
  Tmy_Label* frequencyLabel_;
  Tmy_Btn2* StreamBtn;
  Tmy_Edit* AddressEdit;
  int index_;
};

// A list panel whose content moves under a vertical scroll bar; the wheel scrolls it by lines.
class ScrollListPanel {
 public:
  explicit ScrollListPanel(TmyControl* parent);
  // The controls stay with the parent's control tree; their events no longer reach this object.
  ~ScrollListPanel();
  ScrollListPanel(const ScrollListPanel&) = delete;
  ScrollListPanel& operator=(const ScrollListPanel&) = delete;

  Tmy_Panel* GetOuter() const { return outer_; }
  Tmy_Panel* GetContent() const { return content_; }
  Tmy_ScrollBar* GetScrollBar() const { return bar_; }
  void SetContentHeight(int height);
  void Layout();
  void UpdateScrollBar();
  void SetLineStep(int pixels) { lineStep_ = pixels; }
  int GetLineStep() const { return lineStep_; }
  // Positive steps (wheel turned away from the user) scroll towards the first rows.
  void ScrollLines(int steps);

 private:
  void OnResize(TmyControl* sender);
  void OnScroll(TmyControl* sender);

  Tmy_Panel* outer_;
  Tmy_ScrollBar* bar_;
  Tmy_Panel* gap_;
  Tmy_Panel* content_;
  int lineStep_ = 1;
};

using StreamRowList = TmyTypeList<StreamConfigPnl>;

// The receiver runs at most `limit` channels: a row switched on past it switches off the row
// switched on before (*lastActive); a row switched on while streaming is on streams too.
void LimitActiveRows(const StreamRowList& rows, StreamConfigPnl* sender, int flag, uint32_t limit,
                     bool streamingOn, StreamConfigPnl** lastActive);

// The automatic choice: a channel is active when its smoothed level (levels[channel], channel =
// row + 1) is at least the threshold, at most `limit` of them, the lowest channels first; an
// active channel streams while streaming is on, otherwise keeps its stream flag. out receives
// table->count rows; true when any active flag differs from the table.
bool ChooseActiveRows(const StreamsConfigTable* table, const float* levels, float threshold,
                      uint32_t limit, bool streamingOn, StreamConfigRow* out);

// The rows of column `column` when n rows fill c columns in order: the first n mod c columns
// take one row more.
uint32_t RowsInColumn(uint32_t n, uint32_t c, uint32_t column);

// "host:port" with the port as an unsigned 16-bit number.
TmyString FormatHostPort(const TmyString& host, uint32_t port);
// Splits at the first colon; without one the port text is empty.
void SplitHostPort(TmyString* host, TmyString* port, const TmyString& text);

// A label with the caption at (x, y), and right of it, 3 pixels higher, a combo box of the width.
Tmy_Label* CreateLabeledComboBox(Tmy_ComboBox** out, const TmyString& caption, TmyControl* parent,
                                 int x, int y, int width);
// The combo box's right edge including its drop button.
int ComboBoxRight(Tmy_ComboBox* box);
