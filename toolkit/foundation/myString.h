// TmyString and TmyWString: reference-counted, copy-on-write text handles.
//
// A string object is one pointer to a shared heap block (tag, length, capacity, reference count,
// then the characters). Copies share the block; every changing operation first makes the block
// its own (MakeUnique). Both widths are one template; the few differences are the traits below.
// Every empty text without room to spare (an empty line, an empty cell, an empty part of a text)
// points at one static block: a file of millions of empty items must not cost a block each.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <type_traits>

#ifdef __MINGW_PRINTF_FORMAT
#define TMY_PRINTF(f, a) __attribute__((format(__MINGW_PRINTF_FORMAT, f, a)))
#else
#define TMY_PRINTF(f, a) __attribute__((format(printf, f, a)))
#endif

namespace tmy_detail {

template <class Char>
struct CharTraits;

template <>
struct CharTraits<char> {
  static size_t Len(const char* s) { return strlen(s); }
  static int Cmp(const char* a, const char* b) { return strcmp(a, b); }
  static int NCmp(const char* a, const char* b, size_t n) { return strncmp(a, b, n); }
  static char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }
  static char Upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; }
  // The narrow capacity constructor never makes a block smaller than 17 characters.
  static uint32_t DefaultCapacity(uint32_t n) { return n < 16 ? 17 : n + 1; }
  // A sole-owned narrow block is resized to exactly the request (it may shrink).
  static bool ResizeSoleOwned(uint32_t capacity, uint32_t length, uint32_t request) {
    (void)capacity;
    return request > length + 1;
  }
};

template <>
struct CharTraits<wchar_t> {
  static size_t Len(const wchar_t* s) { return wcslen(s); }
  static int Cmp(const wchar_t* a, const wchar_t* b) { return wcscmp(a, b); }
  static int NCmp(const wchar_t* a, const wchar_t* b, size_t n) { return wcsncmp(a, b, n); }
  static wchar_t Lower(wchar_t c) { return (c >= L'A' && c <= L'Z') ? wchar_t(c + 32) : c; }
  static wchar_t Upper(wchar_t c) { return (c >= L'a' && c <= L'z') ? wchar_t(c - 32) : c; }
  static uint32_t DefaultCapacity(uint32_t n) { return n + 1; }
  // A sole-owned wide block only ever grows.
  static bool ResizeSoleOwned(uint32_t capacity, uint32_t length, uint32_t request) {
    (void)length;
    return capacity < request;
  }
};

[[noreturn]] void OutOfMemory();

}  // namespace tmy_detail

template <class Char, class Derived>
class TmyStringBase {
  using Traits = tmy_detail::CharTraits<Char>;

 protected:
  struct Block {
    uint32_t tag;
    uint32_t length;
    uint32_t capacity;  // characters, terminator included
    uint32_t refs;
    Char* Chars() { return reinterpret_cast<Char*>(this + 1); }
  };

  // The static block of the empty text. Its count is never changed and never 1, so every
  // changing operation copies it first, and it is never freed.
  struct EmptyBlock {
    Block block;
    Char zero[sizeof(Block) / sizeof(Char)];
  };
  static Block* SharedEmpty() {
    static EmptyBlock empty = {{0, 0, 1, 2}, {}};
    return &empty.block;
  }

  // A block of its own: copies up to length characters (stopping at a zero), capacity at least
  // length + 1, count 1, tag 0.
  static Block* NewBlock(const Char* source, uint32_t length, uint32_t capacity) {
    if (capacity <= length) capacity = length + 1;
    Block* b = static_cast<Block*>(malloc(sizeof(Block) + size_t(capacity) * sizeof(Char)));
    if (!b) tmy_detail::OutOfMemory();
    b->tag = 0;
    b->length = length;
    b->capacity = capacity;
    b->refs = 1;
    Char* d = b->Chars();
    uint32_t i = 0;
    if (source)
      for (; i < length && source[i]; ++i) d[i] = source[i];
    for (; i < length; ++i) d[i] = 0;
    d[length] = 0;
    return b;
  }
  // The one allocation routine: as NewBlock, but an empty text without extra room is the shared
  // block.
  static Block* Allocate(const Char* source, uint32_t length, uint32_t capacity) {
    return length == 0 && capacity <= 1 ? SharedEmpty() : NewBlock(source, length, capacity);
  }
  static void Retain(Block* b) {
    if (b != SharedEmpty()) __atomic_add_fetch(&b->refs, 1, __ATOMIC_RELAXED);
  }
  static void Release(Block* b) {
    if (b != SharedEmpty() && __atomic_sub_fetch(&b->refs, 1, __ATOMIC_ACQ_REL) == 0) free(b);
  }
  static Derived Adopt(Block* b) { return Derived(b, Adopted{}); }
  Char* Writable() { return block_->Chars(); }

  Block* block_;

 public:
  using CharType = Char;
  struct Adopted {};
  // Takes over a block made by Allocate (internal use of the string classes).
  TmyStringBase(Block* b, Adopted) : block_(b) {}

  // The empty text (the shared block: costs no allocation).
  static Derived Empty() { return Adopt(SharedEmpty()); }
  // Empty string with room for at least n characters (see CharTraits::DefaultCapacity).
  explicit TmyStringBase(int capacity = 16)
      : block_(Allocate(nullptr, 0, Traits::DefaultCapacity(uint32_t(capacity)))) {}
  TmyStringBase(const Char* text) {
    uint32_t n = text ? uint32_t(Traits::Len(text)) : 0;
    block_ = Allocate(text, n, n + 1);
  }
  TmyStringBase(const Char* text, uint32_t length) : block_(Allocate(text, length, length + 1)) {}
  TmyStringBase(const TmyStringBase& other) : block_(other.block_) { Retain(block_); }
  ~TmyStringBase() { Release(block_); }

  TmyStringBase& operator=(const TmyStringBase& other) {
    if (this != &other) {
      Retain(other.block_);
      Release(block_);
      block_ = other.block_;
    }
    return *this;
  }
  TmyStringBase& operator=(const Char* text) {
    uint32_t n = text ? uint32_t(Traits::Len(text)) : 0;
    Block* b = Allocate(text, n, n + 1);
    Release(block_);
    block_ = b;
    return *this;
  }

  uint32_t Length() const { return block_->length; }
  uint32_t Capacity() const { return block_->capacity; }
  const Char* CStr() const { return block_->Chars(); }
  uint32_t RefCount() const { return __atomic_load_n(&block_->refs, __ATOMIC_RELAXED); }
  uint32_t GetTag() const { return block_->tag; }
  void SetTag(uint32_t tag) {
    MakeUnique(0);
    block_->tag = tag;
  }

  // Makes the block this string's own with room for at least `capacity` characters. A shared
  // block is copied before this string gives up its share, so the text it copies from cannot be
  // freed under it by another owner.
  void MakeUnique(uint32_t capacity) {
    Block* own = block_;
    // The shared empty block is never resized in place: it is no heap block. Its count (never 1)
    // says so as well, but only this comparison shows it where the block is handed to realloc.
    if (own == SharedEmpty() || __atomic_load_n(&own->refs, __ATOMIC_ACQUIRE) != 1) {
      Block* copy = NewBlock(own->Chars(), own->length, capacity);
      Release(own);
      block_ = copy;
      return;
    }
    if (Traits::ResizeSoleOwned(own->capacity, own->length, capacity)) {
      Block* b = static_cast<Block*>(realloc(own, sizeof(Block) + size_t(capacity) * sizeof(Char)));
      if (!b) tmy_detail::OutOfMemory();
      block_ = b;
      for (uint32_t i = b->length; i < capacity; ++i) b->Chars()[i] = 0;
      b->capacity = capacity;
    }
  }

  // Reads the length again after an outside routine wrote into the characters.
  void UpdateLength() {
    MakeUnique(0);
    Char* d = block_->Chars();
    d[block_->capacity - 1] = 0;
    block_->length = uint32_t(Traits::Len(d));
  }

  uint32_t CopyTo(Char* buffer, uint32_t size) const {
    uint32_t n = block_->length + 1;
    if (n > size) n = size;
    memcpy(buffer, block_->Chars(), size_t(n) * sizeof(Char));
    return n;
  }

  // Concatenation.
  Derived operator+(const TmyStringBase& other) const { return Concat(other.CStr(), other.Length()); }
  Derived operator+(const Char* text) const {
    return Concat(text, text ? uint32_t(Traits::Len(text)) : 0);
  }
  Derived& operator+=(const TmyStringBase& other) {
    TmyStringBase keep(other);  // holds the text even when other is this string
    Append(keep.CStr(), keep.Length());
    return static_cast<Derived&>(*this);
  }
  Derived& operator+=(const Char* text) {
    if (!text) return static_cast<Derived&>(*this);
    uint32_t n = uint32_t(Traits::Len(text));
    const Char* own = block_->Chars();
    if (text >= own && text < own + block_->capacity) {
      TmyStringBase copy(text, n);  // the text lies in our own block, which may move
      Append(copy.CStr(), n);
    } else {
      Append(text, n);
    }
    return static_cast<Derived&>(*this);
  }
  Derived& operator+=(Char c) {
    Append(&c, 1);
    return static_cast<Derived&>(*this);
  }

  // Comparison.
  int Compare(const Char* text) const { return Traits::Cmp(CStr(), text ? text : EmptyText()); }
  int Compare(const TmyStringBase& other) const { return Traits::Cmp(CStr(), other.CStr()); }
  bool operator==(const TmyStringBase& o) const { return Compare(o) == 0; }
  bool operator==(const Char* t) const { return Compare(t) == 0; }
  bool operator!=(const TmyStringBase& o) const { return Compare(o) != 0; }
  bool operator!=(const Char* t) const { return Compare(t) != 0; }
  bool operator<(const TmyStringBase& o) const { return Compare(o) < 0; }
  bool operator<(const Char* t) const { return Compare(t) < 0; }
  bool operator>(const TmyStringBase& o) const { return Compare(o) > 0; }
  bool operator>(const Char* t) const { return Compare(t) > 0; }
  bool operator<=(const TmyStringBase& o) const { return Compare(o) <= 0; }
  bool operator<=(const Char* t) const { return Compare(t) <= 0; }
  bool operator>=(const TmyStringBase& o) const { return Compare(o) >= 0; }
  bool operator>=(const Char* t) const { return Compare(t) >= 0; }

  // Search; -1 = not found.
  int Find(const Char* text, uint32_t textLength, uint32_t start = 0) const {
    return FindImpl(text, textLength, start, false);
  }
  int Find(const TmyStringBase& s, uint32_t start = 0) const {
    return FindImpl(s.CStr(), s.Length(), start, false);
  }
  int FindNoCase(const Char* text, uint32_t textLength, uint32_t start = 0) const {
    return FindImpl(text, textLength, start, true);
  }
  int FindLast(const Char* text, uint32_t textLength, uint32_t start = 0xFFFFFFFFu) const {
    return FindLastImpl(text, textLength, start, false);
  }
  int FindLastNoCase(const Char* text, uint32_t textLength, uint32_t start = 0xFFFFFFFFu) const {
    return FindLastImpl(text, textLength, start, true);
  }
  int IndexOf(Char c, uint32_t start = 0) const {
    const Char* d = CStr();
    for (uint32_t i = start; i < Length(); ++i)
      if (d[i] == c) return int(i);
    return -1;
  }
  int LastIndexOf(Char c, uint32_t start = 0xFFFFFFFFu) const {
    if (Length() == 0) return -1;
    if (start >= Length()) start = Length() - 1;
    const Char* d = CStr();
    for (int64_t i = start; i >= 0; --i)
      if (d[i] == c) return int(i);
    return -1;
  }

  // Copies.
  Derived Mid(uint32_t start, uint32_t count) const {
    if (start >= Length()) return Empty();
    if (count > Length() - start) count = Length() - start;
    return Adopt(Allocate(CStr() + start, count, count + 1));
  }
  Derived Replace(uint32_t start, uint32_t count, const TmyStringBase& with) const {
    if (start > Length()) start = Length();
    if (count > Length() - start) count = Length() - start;
    uint32_t n = Length() - count + with.Length();
    if (n == 0) return Empty();
    Block* b = NewBlock(nullptr, n, n + 1);  // written below: never the shared block
    Char* d = b->Chars();
    memcpy(d, CStr(), size_t(start) * sizeof(Char));
    memcpy(d + start, with.CStr(), size_t(with.Length()) * sizeof(Char));
    memcpy(d + start + with.Length(), CStr() + start + count,
           size_t(Length() - start - count) * sizeof(Char));
    return Adopt(b);
  }
  Derived ReplaceChar(Char from, Char to) const {
    Derived r(static_cast<const Derived&>(*this));
    r.MakeUnique(0);
    Char* d = r.Writable();
    for (uint32_t i = 0; i < r.Length(); ++i)
      if (d[i] == from) d[i] = to;
    return r;
  }
  Derived ToLower() const { return Map(&Traits::Lower); }
  Derived ToUpper() const { return Map(&Traits::Upper); }
  // Wrapped in double quotes, every `quote` doubled.
  Derived Quoted(Char quote) const {
    Derived r(int(Length() + 2));
    r += Char('"');
    for (uint32_t i = 0; i < Length(); ++i) {
      if (CStr()[i] == quote) r += quote;
      r += CStr()[i];
    }
    r += Char('"');
    return r;
  }
  Derived TakeQuoted(Char quote) {
    if (Length() == 0 || CStr()[0] != quote) return Empty();
    uint32_t next;
    Derived token = Unquoted(0, Length(), quote, &next);
    DeleteLeft(next);
    return token;
  }
  // The quoted item that starts with `quote` at `start` and ends at its closing quote or at `end`,
  // without its quotes and with doubled quotes made single; *next is the position after it. One
  // pass to measure and one to copy, so that long items cost their length once.
  Derived Unquoted(uint32_t start, uint32_t end, Char quote, uint32_t* next) const {
    const Char* d = CStr();
    uint32_t i = start + 1, n = 0;
    while (i < end) {
      if (d[i] != quote) {
        ++i;
      } else if (i + 1 < end && d[i + 1] == quote) {
        i += 2;
      } else {
        break;
      }
      ++n;
    }
    *next = i < end ? i + 1 : end;
    if (n == 0) return Empty();
    Block* b = NewBlock(nullptr, n, n + 1);  // written below: never the shared block
    Char* out = b->Chars();
    for (uint32_t k = start + 1, w = 0; w < n; ++w) {
      out[w] = d[k];
      k += d[k] == quote ? 2 : 1;
    }
    return Adopt(b);
  }

  // In place.
  void InsertChar(Char c, uint32_t index) {
    if (index > Length()) index = Length();
    MakeUnique(Length() + 2);
    Char* d = Writable();
    memmove(d + index + 1, d + index, size_t(Length() - index + 1) * sizeof(Char));
    d[index] = c;
    block_->length++;
  }
  void DeleteLeft(uint32_t n) {
    if (n > Length()) n = Length();
    if (n == 0) return;
    MakeUnique(0);
    Char* d = Writable();
    memmove(d, d + n, size_t(Length() - n + 1) * sizeof(Char));
    block_->length -= n;
  }
  uint32_t DeleteRight(uint32_t n) {
    if (n > Length()) n = Length();
    if (n) {
      MakeUnique(0);
      block_->length -= n;
      Writable()[block_->length] = 0;
    }
    return Length();
  }
  void PadRight(uint32_t n) {
    if (Length() >= n) return;
    MakeUnique(n + 1);
    Char* d = Writable();
    for (uint32_t i = Length(); i < n; ++i) d[i] = Char(' ');
    d[n] = 0;
    block_->length = n;
  }
  // Removes characters of code 32 and below (unsigned) from both ends.
  Derived Trim() {
    using U = typename std::make_unsigned<Char>::type;
    const Char* d = CStr();
    uint32_t b = 0, e = Length();
    while (b < e && U(d[b]) <= 32) ++b;
    while (e > b && U(d[e - 1]) <= 32) --e;
    if (b != 0 || e != Length()) {
      DeleteRight(Length() - e);
      DeleteLeft(b);
    }
    return static_cast<Derived&>(*this);
  }

  bool IsDigitAt(uint32_t index) const {
    return index < Length() && CStr()[index] >= Char('0') && CStr()[index] <= Char('9');
  }

  // Paths (backslash separated).
  Derived FileDir() const {
    int p = LastIndexOf(Char('\\'));
    return p < 0 ? Empty() : Mid(0, uint32_t(p));
  }
  Derived FileName() const {
    int p = LastIndexOf(Char('\\'));
    return p < 0 ? static_cast<const Derived&>(*this) : Mid(uint32_t(p) + 1, Length());
  }
  Derived FileExt() const {
    int p = ExtDot();
    return p < 0 ? Empty() : Mid(uint32_t(p) + 1, Length());
  }
  Derived WithoutExt() const {
    int p = ExtDot();
    return p < 0 ? static_cast<const Derived&>(*this) : Mid(0, uint32_t(p));
  }

 private:
  static const Char* EmptyText() {
    static const Char zero = 0;
    return &zero;
  }
  Derived Concat(const Char* text, uint32_t n) const {
    const uint32_t length = Length();
    const uint32_t total = length + n;
    const uint32_t capacity = Traits::DefaultCapacity(total);
    if (total == 0 && capacity <= 1) return Empty();
    // A block of its own, never the shared one: the copies below write into it.
    Block* b = NewBlock(nullptr, total, capacity);
    memcpy(b->Chars(), CStr(), size_t(length) * sizeof(Char));
    if (n) memcpy(b->Chars() + length, text, size_t(n) * sizeof(Char));
    return Adopt(b);
  }
  void Append(const Char* text, uint32_t n) {
    if (n == 0) return;
    uint32_t len = Length();
    MakeUnique(len + n + 1);
    memcpy(Writable() + len, text, size_t(n) * sizeof(Char));
    block_->length = len + n;
    Writable()[len + n] = 0;
  }
  Derived Map(Char (*f)(Char)) const {
    Derived r(static_cast<const Derived&>(*this));
    r.MakeUnique(0);
    Char* d = r.Writable();
    for (uint32_t i = 0; i < r.Length(); ++i) d[i] = f(d[i]);
    return r;
  }
  bool Matches(const Char* at, const Char* text, uint32_t n, bool noCase) const {
    if (!noCase) return Traits::NCmp(at, text, n) == 0;
    for (uint32_t i = 0; i < n; ++i)
      if (Traits::Lower(at[i]) != Traits::Lower(text[i])) return false;
    return true;
  }
  int FindImpl(const Char* text, uint32_t n, uint32_t start, bool noCase) const {
    if (n > Length()) return -1;
    for (uint32_t p = start; p <= Length() - n; ++p)
      if (Matches(CStr() + p, text, n, noCase)) return int(p);
    return -1;
  }
  int FindLastImpl(const Char* text, uint32_t n, uint32_t start, bool noCase) const {
    if (n > Length()) return -1;
    if (start > Length() - n) start = Length() - n;
    for (int64_t p = start; p >= 0; --p)
      if (Matches(CStr() + p, text, n, noCase)) return int(p);
    return -1;
  }
  // The extension dot: searched backwards, a backslash or the start ends the search.
  int ExtDot() const {
    for (int64_t i = int64_t(Length()) - 1; i >= 0; --i) {
      if (CStr()[i] == Char('\\')) return -1;
      if (CStr()[i] == Char('.')) return int(i);
    }
    return -1;
  }
};

class TmyWString;

class TmyString : public TmyStringBase<char, TmyString> {
 public:
  using TmyStringBase::TmyStringBase;
  using TmyStringBase::operator=;
  TmyString(const TmyString&) = default;
  TmyString& operator=(const TmyString&) = default;
  // Wide text converted in a code page; count -1 converts up to the terminator.
  TmyString(const wchar_t* text, uint32_t codePage, int count);

  static void Delete(TmyString* s) { delete s; }

  // Character access: past the capacity a process-wide scratch character stands in.
  char* At(uint32_t index);
  const char* At(uint32_t index) const;

  int ToWide(wchar_t* buffer, int size, uint32_t codePage) const;
  TmyString Recode(uint32_t fromCodePage, uint32_t toCodePage) const;
  int64_t ToInt64(bool hexadecimal) const;
  double ToDouble() const;
  uint32_t Format(const char* format, ...) TMY_PRINTF(2, 3);
  uint32_t FormatV(const char* format, va_list args);
  TmyString LongPath() const;
  TmyString ShortPath() const;
  // Seconds from 2000-01-01 to the date of a code "YYMdd###" (M = 'A'..'L'); -1 when invalid.
  int64_t DateCodeToSeconds(uint32_t* number) const;
};

class TmyWString : public TmyStringBase<wchar_t, TmyWString> {
 public:
  using TmyStringBase::TmyStringBase;
  using TmyStringBase::operator=;
  TmyWString(const TmyWString&) = default;
  TmyWString& operator=(const TmyWString&) = default;
  // Narrow text converted from a code page; count -1 converts up to the terminator. Invalid
  // input gives an empty string.
  TmyWString(const char* text, uint32_t codePage, int count);

  wchar_t CharAt(uint32_t index) const { return index < Capacity() ? CStr()[index] : 0; }
  TmyString ToNarrow() const;
  int64_t ToInt64(bool hexadecimal) const;
  double ToDouble() const;
  uint32_t Format(const wchar_t* format, ...);
  TmyWString LongPath() const;
  TmyWString ShortPath() const;
};

TmyString operator+(const char* text, const TmyString& s);
TmyWString operator+(const wchar_t* text, const TmyWString& s);
TmyWString operator+(const char* narrow, const TmyWString& s);
TmyString StringOfChar(char c, uint32_t count);
TmyWString WStringOfChar(wchar_t c, uint32_t count);

// printf into fixed character arrays of 1024 and 256 characters; a result that does not fit is
// cut (always terminated). Return the characters written.
int FormatBuffer(char* buffer, const char* format, ...) TMY_PRINTF(2, 3);
int FormatBuffer256(char* buffer, const char* format, ...) TMY_PRINTF(2, 3);
int AppendBuffer(char* buffer, const char* text);
