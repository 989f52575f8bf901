// Global operator new and delete of the allocation sweep: every standard form, counted and
// failed like the malloc family (a throwing form throws std::bad_alloc, a nothrow form
// returns null).
#include <cstddef>
#include <new>

#include "alloc_hook.h"

// Routes the replaced forms of operator new into sweep_hook_alloc and the forms of operator delete
// into sweep_hook_free, so C++ allocations share the countdown, live count and tracking table of
// the malloc family. Each new takes its return address itself, which makes the recorded site the
// code that asked for memory; noinline keeps that true.
#define SWEEP_EXPORT __attribute__((visibility("default"), noinline))

namespace {

// Turns null into the exception for an injected failure and a real one alike, without calling a
// new-handler, so there is no retry. After an injected failure the countdown is past its target,
// so memory allocated for the exception itself is not failed.
void *must(void *p) {
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

} // namespace

SWEEP_EXPORT void *operator new(std::size_t n) {
  return must(sweep_hook_alloc(n, 0, __builtin_return_address(0)));
}
SWEEP_EXPORT void *operator new[](std::size_t n) {
  return must(sweep_hook_alloc(n, 0, __builtin_return_address(0)));
}
// Null passes straight through: throwing out of a noexcept function would end the program.
SWEEP_EXPORT void *operator new(std::size_t n, const std::nothrow_t &) noexcept {
  return sweep_hook_alloc(n, 0, __builtin_return_address(0));
}
SWEEP_EXPORT void *operator new[](std::size_t n, const std::nothrow_t &) noexcept {
  return sweep_hook_alloc(n, 0, __builtin_return_address(0));
}
// The alignment is never 0, so the hook takes its memalign path.
SWEEP_EXPORT void *operator new(std::size_t n, std::align_val_t a) {
  return must(sweep_hook_alloc(n, std::size_t(a), __builtin_return_address(0)));
}
SWEEP_EXPORT void *operator new[](std::size_t n, std::align_val_t a) {
  return must(sweep_hook_alloc(n, std::size_t(a), __builtin_return_address(0)));
}
SWEEP_EXPORT void *operator new(std::size_t n, std::align_val_t a,
                                const std::nothrow_t &) noexcept {
  return sweep_hook_alloc(n, std::size_t(a), __builtin_return_address(0));
}
SWEEP_EXPORT void *operator new[](std::size_t n, std::align_val_t a,
                                  const std::nothrow_t &) noexcept {
  return sweep_hook_alloc(n, std::size_t(a), __builtin_return_address(0));
}

SWEEP_EXPORT void operator delete(void *p) noexcept { sweep_hook_free(p); }
SWEEP_EXPORT void operator delete[](void *p) noexcept { sweep_hook_free(p); }
// Chosen by the language when a constructor throws inside a nothrow new expression.
SWEEP_EXPORT void operator delete(void *p, const std::nothrow_t &) noexcept { sweep_hook_free(p); }
SWEEP_EXPORT void operator delete[](void *p, const std::nothrow_t &) noexcept {
  sweep_hook_free(p);
}
// The size is not needed, since glibc finds it from the block.
SWEEP_EXPORT void operator delete(void *p, std::size_t) noexcept { sweep_hook_free(p); }
SWEEP_EXPORT void operator delete[](void *p, std::size_t) noexcept { sweep_hook_free(p); }
// Memory from memalign is released by the same glibc free as any other block, so the alignment can
// be ignored.
SWEEP_EXPORT void operator delete(void *p, std::align_val_t) noexcept { sweep_hook_free(p); }
SWEEP_EXPORT void operator delete[](void *p, std::align_val_t) noexcept { sweep_hook_free(p); }
SWEEP_EXPORT void operator delete(void *p, std::align_val_t, const std::nothrow_t &) noexcept {
  sweep_hook_free(p);
}
SWEEP_EXPORT void operator delete[](void *p, std::align_val_t, const std::nothrow_t &) noexcept {
  sweep_hook_free(p);
}
SWEEP_EXPORT void operator delete(void *p, std::size_t, std::align_val_t) noexcept {
  sweep_hook_free(p);
}
SWEEP_EXPORT void operator delete[](void *p, std::size_t, std::align_val_t) noexcept {
  sweep_hook_free(p);
}
