/*
 * A Browse button placed just right of a component or an edit, with that control's height; a click
 * opens the save, open or folder dialog chosen by the mode, seeded with the control's text, and
 * writes a non-empty choice back.
 */
#include "widgets/myBrowseBtn.h"

#include <cstring>

#include "foundation/myFileSystem.h"
#include "framework/myComponents.h"
#include "framework/myFileDialogs.h"
#include "widgets/myEdit.h"

// Only one of window_ and edit_ is set; Click uses it to pick the text source and target.
TmyBrowseBtn::TmyBrowseBtn(TmyComponent* linked, const char* filter, int mode, int width)
    : Tmy_Btn2("Browse", linked->GetParent(), linked->GetRight(), linked->GetTop(), width,
               linked->GetHeight()),
      window_(linked), filter_(filter), mode_(mode) {}

TmyBrowseBtn::TmyBrowseBtn(Tmy_Edit* linked, const char* filter, int mode, int width)
    : Tmy_Btn2("Browse", linked->GetParent(), linked->GetRight(), linked->GetTop(), width,
               linked->GetHeight()),
      edit_(linked), filter_(filter), mode_(mode) {}

TmyBrowseBtn::~TmyBrowseBtn() = default;

TmyString TmyBrowseBtn::DefaultExtension(const char* filter) {
  if (!filter) return TmyString("");
  // Each pass skips a description and then its pattern; an empty text where a description would
  // start ends the walk. Example: "Text\0*.txt\0\0" gives "txt", and strnlen caps the result at
  // three characters.
  for (const char* p = filter; *p; p += strlen(p) + 1) {
    p += strlen(p) + 1;  // from the description to its pattern
    if (p[0] == '*' && p[1] == '.') return TmyString(p + 2, uint32_t(strnlen(p + 2, 3)));
    // A description with no pattern after it ends the walk.
    if (!*p) break;
  }
  return TmyString("");
}

void TmyBrowseBtn::Click() {
  TmyString extension = DefaultExtension(filter_);
  TmyString start = window_ ? window_->GetText() : edit_->GetText();
  TmyControl* linked = window_ ? static_cast<TmyControl*>(window_) : edit_;
  TmyComponent* ownerControl = linked->GetWindowControl();
  HWND owner = ownerControl ? ownerControl->GetHwnd() : nullptr;
  // The button stays disabled while the modal dialog runs, so a second click cannot open another.
  Enable(0);
  TmyString chosen;
  switch (mode_) {
    case kSave:  // OFN_NOREADONLYRETURN | OFN_NOCHANGEDIR | OFN_HIDEREADONLY
      chosen = SaveFileDialog(owner, filter_, start, "Save file", extension, 0x800C);
      break;
    case kOpen:  // OFN_FILEMUSTEXIST | OFN_NOCHANGEDIR | OFN_HIDEREADONLY
      chosen = OpenFileDialog(owner, filter_, start, "Open file", extension, 0x100C);
      break;
    case kFolder:  // BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE
      chosen = BrowseForFolder(owner, start, 0x41, "");
      break;
    default:
      break;
  }
  // An empty result, as from a cancelled dialog or an unknown mode, leaves the text unchanged.
  if (chosen.Length()) {
    if (window_)
      window_->SetText(chosen);
    else
      edit_->SetText(chosen);
  }
  Enable(1);
}
