// The DLL as a client binds it: LoadLibrary, GetProcAddress "CreateInstance", class ids.
#include <cstdlib>

#include "test_support.h"

using namespace olkwave_test;

TEST(OlkwaveDll, CreateInstanceHandsOutCountedObjects) {
  const char* env = getenv("OLKWAVE_DLL");
  std::string path = env ? env : "olkwave.dll";
  if (!path.empty() && path[0] == '/') {
    for (char& c : path) if (c == '/') c = '\\';
    path = "Z:" + path;
  }
  HMODULE dll = LoadLibraryA(path.c_str());
  ASSERT_NE(dll, nullptr) << path;
  auto create = reinterpret_cast<OlkWaveCreateInstanceFn>(
      reinterpret_cast<void*>(GetProcAddress(dll, "CreateInstance")));
  ASSERT_NE(create, nullptr);
  EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(dll, MAKEINTRESOURCEA(1))), reinterpret_cast<void*>(create));

  void* object = reinterpret_cast<void*>(0x1234);
  EXPECT_FALSE(create(0x7604, &object));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(object, reinterpret_cast<void*>(0x1234));
  EXPECT_FALSE(create(0x7601, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));

  for (DWORD id : {0x7601u, 0x7602u, 0x7603u}) {
    object = nullptr;
    SetLastError(5);
    ASSERT_TRUE(create(id, &object)) << id;
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
    auto* base = static_cast<IOlkWaveBase*>(object);
    EXPECT_EQ(base->AddRef(), 2u);
    EXPECT_EQ(base->Release(), 1u);
    EXPECT_EQ(base->Release(), 0u);
  }

  // Reference counts hold under concurrent AddRef/Release from several threads.
  ASSERT_TRUE(create(0x7602, &object));
  auto* reader = static_cast<IOlkWaveFileReader*>(object);
  HANDLE threads[4];
  for (HANDLE& t : threads) {
    t = CreateThread(nullptr, 0, [](void* p) -> DWORD {
      auto* r = static_cast<IOlkWaveFileReader*>(p);
      for (int i = 0; i < 100000; ++i) { r->AddRef(); r->Release(); }
      return 0;
    }, reader, 0, nullptr);
  }
  WaitForMultipleObjects(4, threads, TRUE, INFINITE);
  for (HANDLE t : threads) CloseHandle(t);
  EXPECT_EQ(reader->AddRef(), 2u);
  reader->Release();
  EXPECT_EQ(reader->Release(), 0u);
  FreeLibrary(dll);
}
