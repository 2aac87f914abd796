/*
 * Saves a TmyBitmapBase to disk in one of two ways. SaveBmp writes the DIB section's file header,
 * info header, colour table and pixel bits itself. SaveWithEncoder hands the bitmap to a GDI+
 * encoder chosen by MIME type. For each call, the Gdiplus helper loads gdiplus.dll, starts it, and
 * shuts it down and frees it when it leaves scope. SaveAs ties these together: it lists the
 * encoders, can ask for a path with a filter built from them, and then picks the writer by the
 * file's extension.
 */
#include <cstring>
#include <initializer_list>
#include <vector>

#include "foundation/myStringList.h"
#include "framework/myBitmap.h"
#include "framework/myBitmapSave.h"
#include "framework/myFileDialogs.h"

namespace {

// The parts of the GDI+ flat interface these functions take, declared from its documentation.
struct GdiplusStartupInput {
  UINT32 version;
  void* debugEventCallback;
  BOOL suppressBackgroundThread;
  BOOL suppressExternalCodecs;
};
struct ImageCodecInfo {
  CLSID clsid;
  GUID formatId;
  const WCHAR* codecName;
  const WCHAR* dllName;
  const WCHAR* formatDescription;
  const WCHAR* filenameExtension;
  const WCHAR* mimeType;
  DWORD flags, version, sigCount, sigSize;
  const BYTE* sigPattern;
  const BYTE* sigMask;
};
using StartupFn = int(WINAPI*)(ULONG_PTR*, const GdiplusStartupInput*, void*);
using ShutdownFn = void(WINAPI*)(ULONG_PTR);
using FromHbitmapFn = int(WINAPI*)(HBITMAP, HPALETTE, void**);
using SaveFn = int(WINAPI*)(void*, const WCHAR*, const CLSID*, const void*);
using EncodersSizeFn = int(WINAPI*)(UINT*, UINT*);
using EncodersFn = int(WINAPI*)(UINT, UINT, ImageCodecInfo*);
using DisposeFn = int(WINAPI*)(void*);

// GDI+ loaded for one operation, started, and shut down and freed at the end.
class Gdiplus {
 public:
  // Ready stays false unless the library loads, every entry point needed for the chosen mode
  // resolves and GdiplusStartup returns 0. The three image functions stay null when withImages is
  // false.
  explicit Gdiplus(bool withImages) : library_(LoadLibraryA("gdiplus.dll")) {
    if (!library_) return;
    startup_ = Take<StartupFn>("GdiplusStartup");
    shutdown_ = Take<ShutdownFn>("GdiplusShutdown");
    encodersSize_ = Take<EncodersSizeFn>("GdipGetImageEncodersSize");
    encoders_ = Take<EncodersFn>("GdipGetImageEncoders");
    bool ok = startup_ && shutdown_ && encodersSize_ && encoders_;
    if (withImages) {
      fromHbitmap_ = Take<FromHbitmapFn>("GdipCreateBitmapFromHBITMAP");
      save_ = Take<SaveFn>("GdipSaveImageToFile");
      dispose_ = Take<DisposeFn>("GdipDisposeImage");
      ok = ok && fromHbitmap_ && save_ && dispose_;
    }
    GdiplusStartupInput input = {1, nullptr, FALSE, FALSE};
    started_ = ok && startup_(&token_, &input, nullptr) == 0;
  }
  // Shutdown runs before FreeLibrary, and only when startup succeeded, so the token is used only
  // after it was filled in.
  ~Gdiplus() {
    if (started_) shutdown_(token_);
    if (library_) FreeLibrary(library_);
  }
  bool Ready() const { return started_; }

  // The encoders (a buffer of the size GDI+ asks for); empty when none.
  std::vector<uint8_t> Encoders(UINT* count) {
    UINT size = 0;
    *count = 0;
    // A non-zero status, zero encoders, or a size too small to hold count records all give an
    // empty buffer. Callers test buffer.empty() as well as count.
    if (encodersSize_(count, &size) != 0 || !*count || size < *count * sizeof(ImageCodecInfo))
      return {};
    std::vector<uint8_t> buffer(size);
    // The records are read through pointers into this buffer, so codec data stays valid only while
    // the returned vector lives.
    if (encoders_(*count, size, reinterpret_cast<ImageCodecInfo*>(buffer.data())) != 0) return {};
    return buffer;
  }

  FromHbitmapFn fromHbitmap_ = nullptr;
  SaveFn save_ = nullptr;
  DisposeFn dispose_ = nullptr;

 private:
  template <class F>
  F Take(const char* name) {
    // The cast passes through void* because GetProcAddress returns a generic function pointer,
    // which has to become each typed signature.
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(library_, name)));
  }
  HMODULE library_;
  StartupFn startup_ = nullptr;
  ShutdownFn shutdown_ = nullptr;
  EncodersSizeFn encodersSize_ = nullptr;
  EncodersFn encoders_ = nullptr;
  ULONG_PTR token_ = 0;
  bool started_ = false;
};

bool WriteAll(HANDLE file, const void* data, DWORD n) {
  DWORD done = 0;
  return WriteFile(file, data, n, &done, nullptr) && done == n;
}

bool HasAny(const TmyString& lowered, std::initializer_list<const char*> parts) {
  for (const char* p : parts)
    if (lowered.Find(p, uint32_t(strlen(p))) >= 0) return true;
  return false;
}

}  // namespace

int ListImageEncoders(TmyStringList* list) {
  Gdiplus gdiplus(false);
  if (!gdiplus.Ready()) return 0;
  UINT count = 0;
  std::vector<uint8_t> buffer = gdiplus.Encoders(&count);
  // When buffer is empty, codecs is not null-checked; the loop condition keeps it from being read.
  const auto* codecs = reinterpret_cast<const ImageCodecInfo*>(buffer.data());
  for (UINT i = 0; i < count && !buffer.empty(); ++i)
    list->Insert(TmyString(codecs[i].mimeType, CP_ACP, -1), TmyList::kAppend);
  return 1;
}

uint32_t BuildImageFilter(const TmyStringList& mimeTypes, char* buffer, uint32_t size) {
  if (size == 0) return 0;
  uint32_t used = 0;
  auto add = [&](const TmyString& name) {
    TmyString description = name + " files", pattern = "*." + name;
    uint32_t need = description.Length() + 1 + pattern.Length() + 1;
    // need counts both texts and their terminators; the extra 1 reserves the final zero written
    // after the loop. For "png" that is "png files" (9+1) plus "*.png" (5+1), 16 bytes.
    if (used + need + 1 > size) return;  // keeps room for the closing zero
    memcpy(buffer + used, description.CStr(), description.Length() + 1);
    used += description.Length() + 1;
    memcpy(buffer + used, pattern.CStr(), pattern.Length() + 1);
    used += pattern.Length() + 1;
  };
  add("bmp");
  for (uint32_t i = 0; i < mimeTypes.Count(); ++i) {
    TmyString type = mimeTypes.Item(i)->ToLower();
    // Types holding bmp, gif or tiff get no pair of their own; bmp is already added first.
    if (HasAny(type, {"bmp", "gif", "tiff"})) continue;
    int at = type.Find("image/", 6);
    // For "image/png", "image/" is found at 0, so the name becomes the text after it. A type
    // without that prefix is used whole.
    add(at < 0 ? type : type.Mid(uint32_t(at) + 6, type.Length()));
  }
  // Ends the list with a second zero. size > 0 and the reserve in add guarantee room for it.
  buffer[used++] = 0;
  return used;
}

int TmyBitmapBase::SaveBmp(const char* path) {
  GdiFlush();  // all drawing has reached the pixels
  if (!bitmap_) return 0;
  HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  int result = 0;
  BITMAPINFO* info = nullptr;
  DIBSECTION ds = {};
  // Writes only to a disk file, and only when the bitmap is a DIB section whose bits are
  // reachable; otherwise result stays 0.
  if (GetFileType(file) == FILE_TYPE_DISK && (info = CreateBitmapInfo()) &&
      GetObject(bitmap_, sizeof ds, &ds) == sizeof ds && ds.dsBm.bmBits) {
    BITMAPINFOHEADER& h = info->bmiHeader;
    const bool masks = h.biCompression == BI_BITFIELDS;
    const uint32_t bits = uint32_t(h.biPlanes) * h.biBitCount;
    // With biClrUsed 0, an 8-bit bitmap gets 1 << 8 = 256 entries and 24- or 32-bit ones get none.
    // BI_BITFIELDS adds three 4-byte masks, so a 32-bit bitfield DIB has a 12-byte table.
    uint32_t colours = h.biClrUsed ? h.biClrUsed : (bits <= 8 ? 1u << bits : 0);
    if (colours > 256) colours = 256;  // the copy holds at most 256 entries
    const uint32_t table = colours * 4 + (masks ? 12 : 0);
    const uint32_t pixels =
        (uint32_t(h.biWidth) * h.biBitCount * h.biPlanes + 31) / 32 * 4 * uint32_t(abs(h.biHeight));
    BITMAPFILEHEADER fh = {};
    fh.bfType = 0x4D42;
    // The pixels start after the 14-byte file header, the 40-byte info header and the colour
    // table; these are the same bytes the two WriteAll calls emit.
    fh.bfOffBits = 14 + 40 + table;
    fh.bfSize = fh.bfOffBits + pixels;
    if (WriteAll(file, &fh, 14) && WriteAll(file, info, 40 + table))
      result = WriteBits(file, ds.dsBm.bmBits, pixels) ? 1 : 0;
  }
  free(info);
  CloseHandle(file);
  return result;
}

int TmyBitmapBase::SaveWithEncoder(const TmyString& path, const TmyString& mimeType) {
  Gdiplus gdiplus(true);
  if (!gdiplus.Ready()) return 0;
  ReleaseDC();  // GDI+ must be able to select the bitmap
  void* image = nullptr;
  if (gdiplus.fromHbitmap_(bitmap_, nullptr, &image) != 0 || !image) return 0;
  TmyWString widePath(path.CStr(), CP_ACP, -1), wideType(mimeType.CStr(), CP_ACP, -1);
  UINT count = 0;
  std::vector<uint8_t> buffer = gdiplus.Encoders(&count);
  const auto* codecs = reinterpret_cast<const ImageCodecInfo*>(buffer.data());
  int result = 0;
  // Every encoder whose MIME type equals the requested one is asked to save, and result holds the
  // outcome of the last match. No match leaves 0.
  for (UINT i = 0; i < count && !buffer.empty(); ++i)
    if (wcscmp(codecs[i].mimeType, wideType.CStr()) == 0)
      result = gdiplus.save_(image, widePath.CStr(), &codecs[i].clsid, nullptr) == 0 ? 1 : 0;
  // The image is disposed before gdiplus leaves scope, because GDI+ is shut down in its
  // destructor.
  gdiplus.dispose_(image);
  return result;
}

int TmyBitmapBase::SaveAs(HWND owner, TmyString& path, bool ask) {
  TmyStringList types;
  ListImageEncoders(&types);
  if (ask) {
    char filter[1025];
    BuildImageFilter(types, filter, sizeof filter);
    // OFN_NOREADONLYRETURN | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR | OFN_OVERWRITEPROMPT
    path = SaveFileDialog(owner, filter, path, "Save file", "bmp", 0x880A);
  }
  // An empty path gives -1; save failures give 0 and success gives 1.
  if (path.Length() == 0) return -1;
  TmyString extension = path.FileExt().ToLower();
  if (extension == "bmp") {
    if (SaveBmp(path.CStr())) return 1;
    // A failed BMP write also clears the caller's path.
    path = "";
    return 0;
  }
  if (extension.Length() == 0) return 0;
  // The extension is matched as a substring of each lowered MIME type: "png" finds "image/png".
  // The first match chooses the encoder, using the type's original case.
  for (uint32_t i = 0; i < types.Count(); ++i)
    if (types.Item(i)->ToLower().Find(extension.CStr(), extension.Length()) >= 0)
      return SaveWithEncoder(path, *types.Item(i));
  return 0;
}
