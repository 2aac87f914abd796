/*
 * Lets the user name a marker on one channel. MarkerWin copies the caller's record, shows the
 * channel with its frequency from the manager's table, and offers an edit limited to the label
 * buffer. OK refuses an empty label; otherwise it copies the text into the record and closes the
 * dialog.
 */
#include "ui/marker_win.h"

#include <cstdio>
#include <cstring>

#include "core/app_helpers.h"
#include "framework/myLabel.h"
#include "manager/manager.h"
#include "ui/app_look.h"
#include "widgets/myEdit.h"
#include "widgets/myPanel.h"

TmyString ChannelWithFrequency(Manager* manager, uint32_t channel) {
  const ChannelFrequencyList* list = manager ? manager->GetChannelFrequencies() : nullptr;
  char text[64];
  // Channels are 1-based, so channel 3 reads items[2]. Channel 0, a channel beyond the table, or a
  // missing manager or table gives the number alone.
  if (list && channel >= 1 && channel <= list->count)
    std::snprintf(text, sizeof text, "%u - %s", channel, FormatHz(list->items[channel - 1], 3, 0).CStr());
  else
    std::snprintf(text, sizeof text, "%u", channel);
  return text;
}

MarkerWin::MarkerWin(TmyComponent* parent, Manager* manager, const MarkerRecord* record)
    : AbstractModalWin(parent, "Place Marker", kOkButton | kCancelButton, kDialogStyle, 0, 200, 100),
      manager_(manager),
      record_(*record) {
  Init();
}

MarkerWin::~MarkerWin() = default;

void MarkerWin::CreateContents() {
  CreateButtons();
  Tmy_Panel* contents = GetContentsPanel();
  const int fw = GetFrameWidth();
  Tmy_Label* channel = CreateAppLabel(contents, "Channel", 0, 0);
  Tmy_Label* text = CreateAppLabel(contents, ChannelWithFrequency(manager_, record_.channel),
                                   channel->GetRight() + fw, channel->GetTop());
  Tmy_Label* label = CreateAppLabel(contents, "Label", channel->GetLeft(), channel->GetBottom() + 3);
  // The limit is the buffer size less one, so the longest label still fits with its terminator.
  edit_ = CreateAppEdit(contents, label->GetRight(), label->GetTop() - 3, 0, sizeof record_.label - 1);
  // The two value columns line up, and the edit reaches the right edge.
  AlignControls(1, text, edit_, nullptr);
  edit_->SetSize(contents->GetWidth() - edit_->GetLeft(), edit_->GetHeight());
  SetInitialControl(edit_);
}

void MarkerWin::OnOk(TmyControl*) {
  if (!CheckMinLength(edit_, 1, "the label")) return;
  // snprintf always terminates the copy within the record's label buffer.
  std::snprintf(record_.label, sizeof record_.label, "%s", edit_->GetText().CStr());
  Close();
}
