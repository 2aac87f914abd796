// Stands in for the system's IP helper in the streaming-page test: GetAdaptersAddresses reports
// three adapters that have joined IPv4 multicast groups (Wine reports none), two of them under
// one name. Loaded only by a copy of VORLIK.exe started with iphlpapi set to native.
#include <winsock2.h>
#include <windows.h>
#include <iptypes.h>

#include <cstdint>
#include <cstring>

namespace {

struct Group {
  sockaddr_in address;
  IP_ADAPTER_MULTICAST_ADDRESS entry;
};

Group groups[5];
IP_ADAPTER_ADDRESSES adapters[3];
wchar_t names[3][32] = {L"VORLIK Test Adapter", L"Second Test Adapter", L"Second Test Adapter"};

void SetGroup(int i, uint8_t a, uint8_t b, uint8_t c, uint8_t d, IP_ADAPTER_MULTICAST_ADDRESS* next) {
  Group& g = groups[i];
  g.address.sin_family = AF_INET;
  const uint8_t octets[4] = {a, b, c, d};
  std::memcpy(&g.address.sin_addr, octets, 4);
  g.entry.Length = sizeof g.entry;
  g.entry.Address.lpSockaddr = reinterpret_cast<sockaddr*>(&g.address);
  g.entry.Address.iSockaddrLength = sizeof g.address;
  g.entry.Next = next;
}

void Build() {
  SetGroup(1, 224, 0, 0, 5, nullptr);
  SetGroup(0, 239, 192, 0, 7, &groups[1].entry);
  SetGroup(2, 239, 255, 1, 2, nullptr);
  SetGroup(4, 239, 255, 1, 3, nullptr);
  SetGroup(3, 224, 0, 0, 9, &groups[4].entry);
  const int first[3] = {0, 2, 3};
  for (int i = 0; i < 3; ++i) {
    adapters[i] = {};
    adapters[i].Length = sizeof adapters[i];
    adapters[i].Description = names[i];
    adapters[i].FriendlyName = names[i];
    adapters[i].FirstMulticastAddress = &groups[first[i]].entry;
    adapters[i].Next = i < 2 ? &adapters[i + 1] : nullptr;
  }
}

}  // namespace

extern "C" __declspec(dllexport) ULONG WINAPI GetAdaptersAddresses(ULONG, ULONG, void*,
                                                                   IP_ADAPTER_ADDRESSES* buffer,
                                                                   ULONG* size) {
  if (!size) return ERROR_INVALID_PARAMETER;
  if (!buffer || *size < sizeof(IP_ADAPTER_ADDRESSES)) {
    *size = sizeof(IP_ADAPTER_ADDRESSES);
    return ERROR_BUFFER_OVERFLOW;
  }
  Build();
  // The first record in the caller's buffer; it links to the others here.
  *buffer = adapters[0];
  return NO_ERROR;
}
