// Tmy_Edit: the windowless single-line text editor. It keeps its text as wide characters, draws
// it into its parent's DC and does all editing itself: caret, selection by keys and mouse,
// clipboard, input-method composition, maximum length, case folding, password masking and a
// fixed text (a unit) at its right end.
#pragma once

#include <cstdint>

#include "foundation/myString.h"
#include "framework/myControl.h"

class Tmy_Edit : public TmyControl {
 public:
  // Style value of the selection colour (the edit grows its own record to hold it).
  static constexpr int kStyleSelection = 9;

  Tmy_Edit(TmyControl* parent, int x, int y, int width, int height, uint32_t alignment);
  ~Tmy_Edit() override;

  void ImeText(const TmyWString& text) override;
  void Paint(HDC dc) override;
  void MouseMove(uint32_t keys, int x, int y) override;
  void DblClick(int x, int y) override;
  void KeyDown(uint32_t key, uint32_t flags) override;
  void Char(uint32_t* code, uint32_t flags) override;
  void Resized() override;
  void LButtonDown(uint32_t keys, int x, int y) override;
  void FocusChanged(int focused) override;
  void Timer(uintptr_t id) override;
  void SetFont(HFONT font) override;
  void SetStyleValue(int index, int32_t value) override;

  // Draws the caret line by inverting pixels when it is not drawn, erases it when it is.
  virtual void ToggleCaret(HDC dc);
  virtual int NeedsMeasure();
  virtual void UpdateCaretPosition();
  virtual void ReserveWidths(uint32_t count);
  virtual void MeasureText(SIZE* out, HDC dc, HFONT font, const TmyWString& shown, int32_t* widths);
  virtual void FireChange();
  virtual void PaintBackground(HDC dc, RECT* area);
  virtual void PaintSuffix(HDC dc);
  virtual void ShowCaret(int show, int x);
  virtual void SetSuffix(const TmyString& suffix);
  virtual int GetSuffixWidth();
  virtual void SetSuffixWidth(int width);
  virtual void TextChanged();
  virtual void SetReadOnly(int on);
  virtual int IsReadOnly();
  virtual void SetCaseMode(int mode);
  virtual uint32_t CharIndexFromX(int x, int nearest);
  virtual int XFromCharIndex(uint32_t index);
  virtual void SetAlignment(uint32_t flags);
  virtual int Copy();
  virtual int Paste();

  void SetText(const TmyString& text);
  TmyString GetText() const;
  const TmyWString& GetWideText() const { return text_; }
  const TmyWString& GetComposition() const { return composition_; }
  void SetMaxLength(uint32_t count);
  uint32_t GetMaxLength() const { return maxLength_; }
  // Anchor -1: the caret, no selection.
  void SetSelection(uint32_t caret, uint32_t anchor);
  uint32_t GetCaret() const { return caret_; }
  uint32_t GetAnchor() const { return anchor_; }
  void ReplaceSelection(const TmyWString& text);
  void SetPasswordChar(char c);
  char GetPasswordChar() const { return passwordChar_; }
  void SetFileNameFilter(int on) { fileNameFilter_ = on != 0; }
  int GetCaseMode() const { return caseMode_; }
  uint32_t GetAlignment() const { return alignment_; }
  TmyString GetSuffix() const { return suffix_; }
  int GetCaretX() const { return caretX_; }
  int GetScroll() const { return scroll_; }
  POINT GetTextOrigin() const { return origin_; }
  int IsCaretDrawn() const { return caretDrawn_; }
  // Entries of the width array that hold measured widths.
  uint32_t GetMeasuredCount() const { return measured_; }

  TmyEvent<TmyControl*> OnChange;

 protected:
  // Text followed by the composition, or the password character repeated.
  TmyWString ShownText() const;
  // The style values with the text colour of the enabled state.
  void TextValues(int32_t* values, uint32_t count);
  // The suffix width for the suffix text on this DC.
  int MeasureSuffix(HDC dc);
  void MoveCaret(uint32_t caret, bool keepAnchor);

  uint8_t pending_[5] = {};
  uint32_t pendingCount_ = 0;
  TmyString suffix_;
  TmyWString text_;
  TmyWString composition_;
  uint32_t alignment_;
  int32_t suffixWidth_ = 0;
  bool readOnly_ = false;
  uint32_t maxLength_ = 0;
  uint32_t caret_ = 0;
  uint32_t anchor_ = 0;
  char passwordChar_ = 0;
  int32_t caretX_ = -1;
  intptr_t blinkTimer_ = -1;
  bool fileNameFilter_ = false;
  bool needsMeasure_ = true;
  bool caretMoved_ = true;
  int32_t caseMode_ = 0;
  bool caretDrawn_ = false;
  int32_t scroll_ = 0;
  POINT origin_ = {0, 0};
  SIZE textSize_ = {0, 0};
  int32_t* widths_ = nullptr;
  uint32_t widthCapacity_ = 0;
  uint32_t measured_ = 0;
};
