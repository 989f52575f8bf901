// Argument cursor: the variadic arguments of the value accessors, read in order by kind,
// whether they come from a C argument list, an array of 8-byte value slots or a peer.
#ifndef QUARB_CORE_ARGS_H
#define QUARB_CORE_ARGS_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "quarb.h"

class tt_args {
public:
  virtual ~tt_args() = default;
  virtual int32_t next_int() = 0;   // an int: the low 32 bits of its slot
  virtual double next_double() = 0; // a double (a float passed by value arrives as one)
  virtual void *next_ptr() = 0;     // a pointer
};

// Cursor over a started C argument list (copied, so the caller's list is not consumed).
class tt_va_args final : public tt_args {
public:
  explicit tt_va_args(va_list src) { va_copy(ap_, src); }
  ~tt_va_args() override { va_end(ap_); }
  tt_va_args(const tt_va_args &) = delete;
  tt_va_args &operator=(const tt_va_args &) = delete;
  int32_t next_int() override { return va_arg(ap_, int32_t); }
  double next_double() override { return va_arg(ap_, double); }
  void *next_ptr() override { return va_arg(ap_, void *); }

private:
  va_list ap_;
};

// Cursor over an array of 8-byte value slots; past its end it yields zeros.
class tt_slot_args final : public tt_args {
public:
  tt_slot_args(const qb_value_slot *slots, size_t n) : slots_(slots), n_(n) {}
  int32_t next_int() override { return i_ < n_ ? slots_[i_++].i : 0; }
  double next_double() override { return i_ < n_ ? slots_[i_++].d : 0.0; }
  void *next_ptr() override { return i_ < n_ ? const_cast<void *>(slots_[i_++].p) : nullptr; }

private:
  const qb_value_slot *slots_;
  size_t n_;
  size_t i_ = 0;
};

#endif
