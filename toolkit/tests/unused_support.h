// Helpers of the tests of the toolkit's file, stream and wave classes: the output folder that
// the checks with outside tools read afterwards, and whole-file reads and writes.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

// The first argument is a Linux folder; Wine shows the root file system as drive Z:.
inline std::string OutDir() {
  const auto args = ::testing::internal::GetArgvs();
  std::string dir = args.size() > 1 ? args[1] : std::string("unusedout");
  for (char& c : dir)
    if (c == '/') c = '\\';
  if (!dir.empty() && dir[0] == '\\') dir = "Z:" + dir;
  CreateDirectoryA(dir.c_str(), nullptr);
  return dir;
}

inline std::string OutPath(const std::string& name) { return OutDir() + "\\" + name; }

inline std::vector<uint8_t> ReadWhole(const std::string& path) {
  std::vector<uint8_t> bytes;
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return bytes;
  LARGE_INTEGER size;
  GetFileSizeEx(h, &size);
  bytes.resize(size_t(size.QuadPart));
  DWORD got = 0;
  if (!bytes.empty()) ReadFile(h, bytes.data(), DWORD(bytes.size()), &got, nullptr);
  bytes.resize(got);
  CloseHandle(h);
  return bytes;
}

inline void WriteWhole(const std::string& path, const std::vector<uint8_t>& bytes) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
  DWORD done = 0;
  if (!bytes.empty()) WriteFile(h, bytes.data(), DWORD(bytes.size()), &done, nullptr);
  CloseHandle(h);
  ASSERT_EQ(done, bytes.size());
}

inline std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}
