// The digital-radio helper process: written out from a module's "OLKDRM" resource, started
// with the hardened rules, put in a job that ends it with the host, and spoken to through two
// anonymous pipes. Windows only.
#pragma once

#include <windows.h>

#include <stdint.h>

#include <string>

#include "drm/drm_protocol.h"

namespace olkdsp {

constexpr DWORD kDrmStartPolls = 500;  // 10 ms apart: 5 s for the helper's start-up answer
constexpr DWORD kDrmExchangeTimeoutMs = 10000;
// A program file in the temporary folder that differs from ours (ERROR_INVALID_IMAGE_HASH).
constexpr DWORD kDrmErrorForeignProgram = 577;

// Where the outside decoder library lies: the folder of the registry value "Path" under
// HKEY_LOCAL_MACHINE "Software\Ostrevan\Quiravel", then the folder of `module`, then the system
// folder, each by file existence only (never by a search of the current folder or PATH, and
// never loaded here). 0 with the full path, or 126 when none has it.
DWORD FindDrmDecoder(HMODULE module, std::wstring* path);

// Strict conversion to the ANSI code page: fails (1113) instead of putting a best-fit or
// default character in place of one the code page lacks.
DWORD WideToAnsi(const std::wstring& text, std::string* ansi);

class DrmHelper final : public IDrmLink {
 public:
  DrmHelper() = default;
  ~DrmHelper() override { Teardown(); }
  DrmHelper(const DrmHelper&) = delete;
  DrmHelper& operator=(const DrmHelper&) = delete;

  // Writes the program of `resource_module` out and starts it; 0 or a Win32 error code (258
  // when the helper does not answer in time, or the helper's own start-up status).
  DWORD Launch(HMODULE resource_module, HMODULE decoder_search_module);
  // Ends the process and removes its file and (when nobody else uses it) its folder.
  void Teardown();

  // Sends the data folder; 0 when accepted, else the helper's answer or the system's error.
  DWORD SendDataFolder(const std::wstring& folder);
  // The bridge's entry (a client's SetParameter): out of memory is an error code, never an
  // exception.
  uint32_t SendDataFolder(const uint16_t* folder, uint32_t chars) override;
  DrmAnsiToWide TextConverter() const override { return AnsiToWide; }
  static bool AnsiToWide(const char* text, uint32_t bytes, uint16_t* out, uint32_t out_chars);

  bool Exchange(const uint8_t* block, uint8_t* record, int16_t* frames,
                int32_t* frame_count) override;

  bool Running() const { return process_ != nullptr; }
  bool Broken() const { return broken_; }
  DWORD ProcessId() const { return process_ ? GetProcessId(process_) : 0; }
  const std::wstring& ProgramPath() const { return program_; }
  const std::wstring& FolderPath() const { return folder_; }

 private:
  DWORD WriteAll(const void* data, DWORD bytes);
  DWORD ReadAll(void* data, DWORD bytes, DWORD timeout_ms);

  HANDLE read_pipe_ = nullptr;   // replies
  HANDLE write_pipe_ = nullptr;  // requests
  HANDLE process_ = nullptr;
  std::wstring folder_;
  std::wstring program_;
  bool broken_ = false;  // a reply out of step: nothing more is read from this helper
};

}  // namespace olkdsp
