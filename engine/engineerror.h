// The engine error exception.
#pragma once

#include <cstdint>
#include <exception>
#include <new>
#include <string>
#include <typeinfo>

#if defined(__GLIBCXX__) && defined(__GNUC__) && !defined(__USING_SJLJ_EXCEPTIONS__) && !defined(__ARM_EABI_UNWINDER__)
#include <cxxabi.h>
#include <ext/atomicity.h>
#include <unwind.h>
#if defined(__SANITIZE_ADDRESS__)
#define QORVEL_THROW_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QORVEL_THROW_ASAN 1
#endif
#endif
#if QORVEL_THROW_ASAN
#include <sanitizer/asan_interface.h>
#endif
#define QORVEL_DIRECT_RAISE 1
#endif

#include "host/sysutils.h"

namespace qorvel {

class TDataEngine;

class EQORVELEngineError : public EDatabaseError {
public:
  // Takes the code's text and the last-error context of the process's engine
  // object; the caller holds its error section (RaiseError does).
  explicit EQORVELEngineError(uint16_t Code);
  // The same from a given engine object.
  EQORVELEngineError(uint16_t Code, const TDataEngine& Engine);
  // Compiled once, with the fields' copies and moves in line: a refused
  // write copies one error and throws it by a move.
  EQORVELEngineError(const EQORVELEngineError& Other);
  EQORVELEngineError(EQORVELEngineError&& Other) noexcept;
  EQORVELEngineError& operator=(const EQORVELEngineError& Other);
  EQORVELEngineError& operator=(EQORVELEngineError&& Other) noexcept;
  ~EQORVELEngineError() override;

  uint16_t ErrorCode = 0;
  std::string ErrorRemoteName;
  std::string ErrorUserName;
  std::string ErrorDatabaseName;
  std::string ErrorTableName;
  std::string ErrorFieldName;
  std::string ErrorIndexName;
  std::string ErrorMessage;
  std::string ErrorProcedureName;
  std::string ErrorEventName;
  int32_t ErrorLine = 0;
  int32_t ErrorColumn = 0;
  // The engine code of the operating-system failure behind the error and the
  // errno value it came from (0 when none), and the socket error number.
  int32_t OSErrorCode = 0;
  int32_t OSErrno = 0;
  int32_t SocketErrorCode = 0;
};

namespace detail {
// The destructor handed to the runtime with a thrown copy.
void DestroyThrownError(void* Object);
#if QORVEL_DIRECT_RAISE
// The per-thread exception state the C++ ABI lays down: the handled
// exceptions and the count of those thrown and not yet caught.
struct TThrowGlobals {
  void* CaughtExceptions;
  unsigned int UncaughtExceptions;
};
// Frees a thrown copy whose construction failed.
struct TThrowSpace {
  void* Object;
  ~TThrowSpace() {
    if (Object != nullptr) __cxxabiv1::__cxa_free_exception(Object);
  }
};
#endif
}  // namespace detail

// Throws a fresh copy of Error, exactly as `throw EQORVELEngineError(Error)`
// would, but raised from the caller's own frame: the unwinder then walks no
// frame of the runtime's throw function on either of its two passes, which
// is most of what a refusal repeated row by row costs. The steps are the
// runtime's own (a primary exception of the error's type, counted as
// uncaught until a handler takes it; no handler at all ends the process).
[[noreturn]] __attribute__((always_inline)) inline void ThrowCopy(const EQORVELEngineError& Error) {
#if QORVEL_DIRECT_RAISE
  detail::TThrowSpace Space{__cxxabiv1::__cxa_allocate_exception(sizeof(EQORVELEngineError))};
  new (Space.Object) EQORVELEngineError(Error);
  void* const Object = Space.Object;
  Space.Object = nullptr;
  auto* const Header = __cxxabiv1::__cxa_init_primary_exception(
      Object, const_cast<std::type_info*>(&typeid(EQORVELEngineError)), &detail::DestroyThrownError);
  // One owner: the handler that catches it (the count leads the header).
  *reinterpret_cast<_Atomic_word*>(Header) = 1;
  reinterpret_cast<detail::TThrowGlobals*>(__cxxabiv1::__cxa_get_globals())->UncaughtExceptions += 1;
#if QORVEL_THROW_ASAN
  // The frames the unwinding leaves lose their stack poisoning.
  __asan_handle_no_return();
#endif
  // The unwind header ends the runtime's header, right before the object.
  _Unwind_Exception* const Unwind = static_cast<_Unwind_Exception*>(Object) - 1;
  _Unwind_RaiseException(Unwind);
  // No handler took it.
  __cxxabiv1::__cxa_begin_catch(Unwind);
  std::terminate();
#else
  throw EQORVELEngineError(Error);
#endif
}

}  // namespace qorvel
