// The simulated kernel's user side in plain types, for code that also includes windows.h (the
// two sets of declarations cannot meet in one translation unit).
#pragma once

#include <cstdint>

namespace hwsim_bridge {

using request_callback = void (*)(void* request, void* context);

int32_t create_file(const wchar_t* path, void** handle);  // NTSTATUS
void close_handle(void* handle);
void* ioctl_begin(void* handle, uint32_t code, const void* in, uint32_t in_length, void* out, uint32_t out_length,
                  request_callback callback, void* context);
bool request_done(void* request);
bool request_wait(void* request, uint32_t real_ms);
int32_t request_status(void* request);
uint64_t request_information(void* request);
void request_free(void* request);
void cancel_io(void* handle);
void cancel_thread_io();
bool interface_path(uint32_t index, wchar_t* path, uint32_t chars, bool* too_long);

}  // namespace hwsim_bridge
