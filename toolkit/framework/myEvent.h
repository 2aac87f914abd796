// TmyEvent: the toolkit's event delegate. Binds a member function of any object, so that the
// object firing the event knows nothing of the class that handles it.
#pragma once

#include <cstdint>

template <typename... Args>
class TmyEvent {
 public:
  // Calls the bound member function on object + adjustment.
  using Function = void (*)(void* object, Args... args);

  void Clear() {
    object_ = nullptr;
    function_ = nullptr;
    adjustment_ = 0;
  }
  void Bind(Function function, int32_t adjustment, void* object) {
    object_ = object;
    function_ = function;
    adjustment_ = adjustment;
  }
  // Binds handler->Method.
  template <class T, void (T::*Method)(Args...)>
  void Bind(T* handler) {
    Bind(&Call<T, Method>, 0, handler);
  }
  bool IsBound() const { return object_ && function_; }

  void operator()(Args... args) const {
    if (object_ && function_) function_(static_cast<char*>(object_) + adjustment_, args...);
  }

  uint32_t GetReserved() const { return reserved_; }
  void SetReserved(uint32_t value) { reserved_ = value; }

 private:
  template <class T, void (T::*Method)(Args...)>
  static void Call(void* object, Args... args) {
    (static_cast<T*>(object)->*Method)(args...);
  }

  void* object_ = nullptr;
  uint32_t reserved_ = 0;
  Function function_ = nullptr;
  int32_t adjustment_ = 0;
};
