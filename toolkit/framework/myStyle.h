// TmyStyle and TmyStyleRef: the shared, copy-on-write look record (colours and frame) of a group
// of controls, and a holder's handle on it.
//
// The record code calls no Win32 function: it reaches its holders only through the two hooks at
// the end of this file, which the control layer implements (tests of the record supply their own).
#pragma once

#include <cstdint>

#include "foundation/myContainers.h"
#include "foundation/myString.h"

class TmyControl;

// Indexes of the style values.
enum TmyStyleIndex : int {
  kStyleFace = 0,          // face colour (background of the control)
  kStyleTextBack = 1,      // background of text fields, edit boxes and lists
  kStyleText = 2,          // text colour
  kStyleDisabledText = 3,  // disabled text colour
  kStyleFrameWidth = 4,    // frame width in pixels
  kStyleFrameKind = 5,     // frame kind, 0 none or 1..14
  kStyleShade = 6,         // bevel shading strength 0..255
  kStyleTextShadow = 7,    // 0 none, 127 automatic, else an explicit shading amount
  kStyleLineColour = 8,    // frame line colour; above 0xFFFFFF: use the text colour
  kStyleValueCount = 9,
};
// Index -1 of SetStyleValue: "all values changed" (sent after a record was assigned).
constexpr int kStyleAllValues = -1;
// A line colour with a non-zero top byte stands for the text colour.
constexpr int32_t kLineColourFromText = int32_t(0xFF000000u);
constexpr int32_t kTextShadowAuto = 127;

class TmyStyle {
 public:
  // Fewer than nine values give nine; without values (or with fewer than nine) every value
  // starts at 0 and the line colour at kLineColourFromText, then the given values are copied.
  TmyStyle(uint32_t count, const int32_t* values);
  // Same count and values; empty name, no users.
  TmyStyle(const TmyStyle& other);
  ~TmyStyle();
  TmyStyle& operator=(const TmyStyle&) = delete;

  // The value; 0 past the count.
  int32_t GetValue(uint32_t index) const { return index < count_ ? values_[index] : 0; }
  // Stores a value without telling anybody; an index past the count is ignored.
  void SetRawValue(uint32_t index, int32_t value) {
    if (index < count_) values_[index] = value;
  }
  // Grows or shrinks the value array (at least nine); new values are 0.
  void Resize(uint32_t count);
  uint32_t GetCount() const { return count_; }
  int32_t* GetValues() { return values_; }
  const int32_t* GetValues() const { return values_; }
  // Copies at most count values in.
  void CopyValues(uint32_t n, const int32_t* values);

  const TmyString& GetName() const { return name_; }
  void SetName(const TmyString& name) { name_ = name; }

  // Holders: controls, and one null entry per free-standing reference.
  void AddUser(TmyControl* user) { users_.Insert(user); }
  // Removes the last occurrence; false when the holder is not there.
  bool RemoveUser(TmyControl* user);
  // Index of the last occurrence, -1 when absent.
  int LastIndexOfUser(const TmyControl* user) const;
  void ReplaceUser(uint32_t index, TmyControl* user);
  uint32_t UserCount() const { return users_.Count(); }
  TmyControl* User(uint32_t index) const { return static_cast<TmyControl*>(users_.ItemOrNull(index)); }

  // A pinned record outlives its last holder until it is unpinned (its holders are being told
  // about a change and may leave it meanwhile).
  void Pin() { ++pins_; }
  void Unpin() { --pins_; }
  // No holder and no pin: the record can go.
  bool IsUnused() const { return users_.Count() == 0 && pins_ == 0; }

 private:
  TmyString name_;
  TmyList users_;
  uint32_t count_ = 0;
  int32_t* values_ = nullptr;
  uint32_t pins_ = 0;
};

class TmyStyleRef {
 public:
  // With another reference: Assign(other, share). Without: a new record holding the defaults of a
  // control without parent, which the owner (when not null) joins.
  TmyStyleRef(TmyControl* owner, const TmyStyleRef* other, bool share);
  ~TmyStyleRef();
  TmyStyleRef(const TmyStyleRef&) = delete;
  TmyStyleRef& operator=(const TmyStyleRef&) = delete;

  // Free-standing references (owner null) on a new record.
  static TmyStyleRef* FromValues(uint32_t count, const int32_t* values, const char* name);
  static TmyStyleRef* FromColours(uint32_t face, uint32_t textBack, uint32_t text,
                                  uint32_t disabledText, int32_t frameWidth, int32_t frameKind,
                                  int32_t shade, const char* name, int32_t textShadow = 0,
                                  uint32_t lineColour = uint32_t(kLineColourFromText));

  // The control that holds this reference takes over the reference's entry among the users.
  void SetOwner(TmyControl* owner);
  TmyControl* GetOwner() const { return owner_; }

  // Copy-on-write: with two or more users the owner leaves the record for a copy of its own.
  void MakeUnique();
  // Shares (share) or copies the values of the other reference's record, then replays the
  // values to the owner.
  void Assign(const TmyStyleRef& other, bool share);
  // Assign for every holder of this record (last to first), then for this reference.
  void AssignToAll(const TmyStyleRef& other, bool share);
  // Stores a value (copying a shared record first when unshare is set and there is an owner),
  // then tells every holder. Index -1, an unchanged value and an index past the count do nothing.
  void SetValue(int index, int32_t value, bool unshare);

  int32_t GetValue(int index) const { return index < 0 ? 0 : record_->GetValue(uint32_t(index)); }
  uint32_t GetCount() const { return record_->GetCount(); }
  TmyString GetName() const { return record_->GetName(); }
  const int32_t* GetValues() const { return record_->GetValues(); }
  TmyStyle* GetRecord() const { return record_; }

 private:
  TmyStyleRef() = default;
  // Leaves the current record; deletes it when that was its last holder.
  void Leave();

  TmyControl* owner_ = nullptr;
  TmyStyle* record_ = nullptr;
};

// Defaults of a control created without parent (index order).
extern const int32_t kDefaultStyleValues[kStyleValueCount];

// Hooks into the control layer (myStyleNotify.cpp in the window build).
// The style reference a control holds.
TmyStyleRef* StyleOfUser(TmyControl* user);
// A value of the user's record changed: SetStyleValue(index, value), the setter of that index,
// then Invalidate.
void StyleValueChanged(TmyControl* user, int index, int32_t value);
// A record was assigned to the owner: its values replayed through the setters, then
// SetStyleValue(-1, 0) and Invalidate.
void StyleAssigned(TmyControl* owner, const TmyStyle* record);
