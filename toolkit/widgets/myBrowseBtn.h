// TmyBrowseBtn: a "Browse" button to the right of an edit; a click opens a save, open or folder
// dialog that starts from the edit's text and puts the chosen path back into it.
#pragma once

#include "widgets/myButtons.h"

class TmyComponent;
class Tmy_Edit;

class TmyBrowseBtn : public Tmy_Btn2 {
 public:
  enum Mode { kSave = 0, kOpen = 1, kFolder = 2 };

  // The filter (zero-separated description and pattern texts ended by an empty text) is not
  // copied: it must outlive the button.
  TmyBrowseBtn(TmyComponent* linked, const char* filter, int mode, int width);
  TmyBrowseBtn(Tmy_Edit* linked, const char* filter, int mode, int width);
  ~TmyBrowseBtn() override;

  void Click() override;
  // The first pattern's extension beginning "*.", at most three characters; "" when none.
  static TmyString DefaultExtension(const char* filter);

 private:
  TmyComponent* window_ = nullptr;
  Tmy_Edit* edit_ = nullptr;
  const char* filter_;
  int mode_;
};
