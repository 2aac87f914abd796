/*
 * Implements the shared style record and the references that hold it. A record's user list does
 * the reference counting: each owning control has one entry, and each free-standing reference has
 * a null entry. A record is deleted once no entry is left and no pin holds it. Changes reach
 * holders through StyleValueChanged and StyleAssigned, and during those calls a pin plus a
 * snapshot of the user list guard against holders that leave.
 */
#include "framework/myStyle.h"

#include <cstdlib>
#include <cstring>

const int32_t kDefaultStyleValues[kStyleValueCount] = {
    0x636363,             // face
    0x000000,             // text background
    0xFFFFFF,             // text
    0x888888,             // disabled text
    3,                    // frame width
    0,                    // frame kind
    100,                  // shade
    0,                    // text shadow
    kLineColourFromText,  // line colour
};

// ---- TmyStyle --------------------------------------------------------------------------------

TmyStyle::TmyStyle(uint32_t count, const int32_t* values) {
  // Asking for fewer than nine values still gives nine.
  count_ = count < kStyleValueCount ? uint32_t(kStyleValueCount) : count;
  values_ = static_cast<int32_t*>(calloc(count_, sizeof(int32_t)));
  // The zero-filled array gets the line-colour marker first. When fewer than nine values are
  // given, the copy below leaves that slot alone, unless it reaches index 8.
  if (!values || count < kStyleValueCount) values_[kStyleLineColour] = kLineColourFromText;
  if (values) memcpy(values_, values, count * sizeof(int32_t));
}

// The name and the users are not copied.
TmyStyle::TmyStyle(const TmyStyle& other) : count_(other.count_) {
  values_ = static_cast<int32_t*>(malloc(count_ * sizeof(int32_t)));
  memcpy(values_, other.values_, count_ * sizeof(int32_t));
}

TmyStyle::~TmyStyle() { free(values_); }

void TmyStyle::Resize(uint32_t count) {
  if (count < kStyleValueCount) count = kStyleValueCount;
  // If realloc fails, the old array and count stay unchanged.
  auto* grown = static_cast<int32_t*>(realloc(values_, count * sizeof(int32_t)));
  if (!grown) return;
  for (uint32_t i = count_; i < count; ++i) grown[i] = 0;
  values_ = grown;
  count_ = count;
}

void TmyStyle::CopyValues(uint32_t n, const int32_t* values) {
  // Slots past n keep their old values.
  if (n > count_) n = count_;
  memcpy(values_, values, n * sizeof(int32_t));
}

bool TmyStyle::RemoveUser(TmyControl* user) {
  int i = users_.IndexOf(user);
  if (i < 0) return false;
  users_.Delete(uint32_t(i));
  return true;
}

int TmyStyle::LastIndexOfUser(const TmyControl* user) const { return users_.IndexOf(user); }

void TmyStyle::ReplaceUser(uint32_t index, TmyControl* user) {
  // An index past the user count is ignored.
  if (index < users_.Count()) users_.GetItems()[index] = user;
}

// ---- TmyStyleRef -----------------------------------------------------------------------------

TmyStyleRef::TmyStyleRef(TmyControl* owner, const TmyStyleRef* other, bool share) : owner_(owner) {
  if (other) {
    Assign(*other, share);
    return;
  }
  // A reference without an owner and without another reference gets a record with no user entry.
  record_ = new TmyStyle(kStyleValueCount, kDefaultStyleValues);
  if (owner_) record_->AddUser(owner_);
}

TmyStyleRef::~TmyStyleRef() { Leave(); }

void TmyStyleRef::Leave() {
  if (!record_) return;
  // A free-standing reference removes a null entry here.
  record_->RemoveUser(owner_);
  if (record_->IsUnused()) delete record_;
  record_ = nullptr;
}

TmyStyleRef* TmyStyleRef::FromValues(uint32_t count, const int32_t* values, const char* name) {
  auto* ref = new TmyStyleRef();
  ref->record_ = new TmyStyle(count, values);
  // The null entry keeps the record alive for as long as this free-standing reference exists.
  ref->record_->AddUser(nullptr);
  if (name) ref->record_->SetName(TmyString(name));
  return ref;
}

TmyStyleRef* TmyStyleRef::FromColours(uint32_t face, uint32_t textBack, uint32_t text,
                                      uint32_t disabledText, int32_t frameWidth,
                                      int32_t frameKind, int32_t shade, const char* name,
                                      int32_t textShadow, uint32_t lineColour) {
  const int32_t values[kStyleValueCount] = {
      int32_t(face), int32_t(textBack), int32_t(text), int32_t(disabledText), frameWidth,
      frameKind,     shade,             textShadow,    int32_t(lineColour)};
  // A null name becomes an empty name.
  return FromValues(kStyleValueCount, values, name ? name : "");
}

void TmyStyleRef::SetOwner(TmyControl* owner) {
  int i = record_ ? record_->LastIndexOfUser(owner_) : -1;
  // Replacing the previous owner's entry in place (the null one for a free-standing reference)
  // keeps the user count unchanged.
  if (i >= 0)
    record_->ReplaceUser(uint32_t(i), owner);
  else if (record_)
    record_->AddUser(owner);
  owner_ = owner;
}

void TmyStyleRef::MakeUnique() {
  // With a single user there is nothing to unshare.
  if (!record_ || record_->UserCount() < 2) return;
  auto* copy = new TmyStyle(*record_);
  // The copy constructor drops the name, so it is set again here.
  copy->SetName(record_->GetName());
  // Example: a record with users {A, B}. After A calls this, A holds the copy and B keeps the
  // original.
  record_->RemoveUser(owner_);
  copy->AddUser(owner_);
  record_ = copy;
}

void TmyStyleRef::Assign(const TmyStyleRef& other, bool share) {
  // Assigning the record this reference already holds changes nothing; leaving it first would
  // delete it when this is its last holder.
  if (other.record_ == record_) return;
  if (share) {
    Leave();
    record_ = other.record_;
  } else if (record_) {
    // In copy mode the values are written into the current record, so every other holder of that
    // record sees them as well. At most this record's count of values is copied.
    record_->CopyValues(other.record_->GetCount(), other.record_->GetValues());
  } else {
    record_ = new TmyStyle(*other.record_);
  }
  // Every free-standing reference keeps a null entry of its own, so that it keeps the record
  // alive until it is destroyed.
  if (!owner_ || record_->LastIndexOfUser(owner_) < 0) record_->AddUser(owner_);
  record_->SetName(other.record_->GetName());
  // Replays all values to the owner through its setters.
  if (owner_) StyleAssigned(owner_, record_);
}

// Keeps a record alive while its holders are told about a change (a holder may leave it then).
namespace {
class RecordPin {
 public:
  explicit RecordPin(TmyStyle* record) : record_(record) { record_->Pin(); }
  ~RecordPin() {
    record_->Unpin();
    // The last pin also deletes a record that every holder has left in the meantime.
    if (record_->IsUnused()) delete record_;
  }
  RecordPin(const RecordPin&) = delete;
  RecordPin& operator=(const RecordPin&) = delete;

 private:
  TmyStyle* record_;
};

// The holders as they were when the change began; a holder that has left since is skipped.
class UserSnapshot {
 public:
  explicit UserSnapshot(const TmyStyle* record) {
    for (uint32_t i = 0; i < record->UserCount(); ++i)
      if (TmyControl* user = record->User(i)) users_.Insert(user);
  }
  uint32_t Count() const { return users_.Count(); }
  TmyControl* operator[](uint32_t i) const { return static_cast<TmyControl*>(users_.Item(i)); }

 private:
  TmyList users_;
};
}  // namespace

void TmyStyleRef::AssignToAll(const TmyStyleRef& other, bool share) {
  if (other.record_ == record_) return;
  TmyStyle* record = record_;
  // The pin keeps the old record alive while users move to the other record by sharing.
  RecordPin pin(record);
  UserSnapshot users(record);
  for (uint32_t i = users.Count(); i-- > 0;) {
    TmyControl* user = users[i];
    // The owner is skipped here because the final Assign handles it, and a user that has already
    // left the record is skipped too.
    if (user == owner_ || record->LastIndexOfUser(user) < 0) continue;
    StyleOfUser(user)->Assign(other, share);
  }
  Assign(other, share);
}

void TmyStyleRef::SetValue(int index, int32_t value, bool unshare) {
  if (index < 0 || uint32_t(index) >= record_->GetCount()) return;
  if (record_->GetValue(uint32_t(index)) == value) return;
  // Unsharing first means the other holders keep the old value, and only the owner's new copy
  // changes.
  if (unshare && owner_) MakeUnique();
  TmyStyle* record = record_;
  record->SetRawValue(uint32_t(index), value);
  // Notifying all users of the record in use after any unsharing.
  RecordPin pin(record);
  UserSnapshot users(record);
  for (uint32_t i = 0; i < users.Count(); ++i)
    if (record->LastIndexOfUser(users[i]) >= 0) StyleValueChanged(users[i], index, value);
}
