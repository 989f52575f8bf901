// quarb.hpp: typed C++20 access to quarb, header-only, over the C interface of quarb.h.
//
// - quarb::object owns an attribute list (RAII, move-only). Its list cell lives on the heap,
//   so the address that the library and the undo service keep stays the same when the
//   object moves.
// - quarb::type is a type handle: looked up once by name, its id, kind and layout (dimension
//   list and count slots) fixed at that moment. The C interface gives a type's kind but not
//   its layout, so a handle takes the layout from the type's definition (base and
//   dimension), which the library confirms against its registry; the built-in types are
//   known by name.
// - get<T> and set are typed: a kind mismatch, a span of the wrong length or a wrong number
//   of keys is refused before any C call. Otherwise every rule is the library's own.
// - Failures are values: quarb::status, and quarb::result<T> holding a value or a status.
//   A status carries the failing C call and its result, the header's own one-line reason,
//   and the reports pushed onto the error stack during the call (through a report hook;
//   the default hook reads quarb's default error stack, qh_err.h).
// - Memory that the C calls hand out is owned by the wrappers: values<E> owns the buffer
//   of a get (strings included), text results are std::string copies.
// - object::attributes() lists an object's attributes, each with its type (type::of: the
//   registry's layout) and a view of its value in the object's own memory (value_view,
//   entry_view, elements_view<E>: nothing copied, valid until the object changes).
// - Exceptions: no operation of this header throws. A failed allocation of the standard
//   library inside an operation (std::bad_alloc) becomes a status with errc::no_memory.
//   Only conversions to new standard containers that the caller asks for (to_vector,
//   describe) can throw std::bad_alloc, as any copy can.
// - One thread at a time, as the library itself.
//
// - Undo: an object tells the undo service when its list cell goes (destructor, move
//   assignment over it), so no undo frame outlives its list. A load, or a copy into a new
//   object, records nothing; a merge is one undo step. undo(), redo() and undo_group wrap
//   the default undo service (qh_undo.h).
//
// Macros: QUARB_HPP_NO_QH_ERR leaves qh_err.h out (a host that links its own error-stack
// service); the default report hook then collects nothing until set_report_hook installs
// one. QUARB_HPP_NO_QH_UNDO leaves qh_undo.h out (a host that links its own undo service,
// or none of quarb's default services): undo(), redo() and undo_group are then not
// declared, a merge is not grouped, and an object's cell going away is told only to a hook
// that set_list_gone_hook installs.
#ifndef QUARB_HPP
#define QUARB_HPP

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <new>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "quarb.h"
#include "quarb_safe_file.hpp"
#ifndef QUARB_HPP_NO_QH_ERR
#include "qh_err.h"
#endif
#ifndef QUARB_HPP_NO_QH_UNDO
#include "qh_undo.h"
#endif

namespace quarb {

class type;
class object;
template <class E> class values;
namespace detail {
struct status_access;
struct type_access;
struct values_access;
struct object_access;
} // namespace detail

// ---- failures as values ----

// Why an operation failed.
enum class errc : int32_t {
  ok = 0,
  call_failed,         // a C call returned its failure result: status::call(), result()
  unknown_type,        // no type of that name, or an empty handle
  undeclared_type,     // type::find of a type whose layout only its definition gives
  definition_mismatch, // type::declare: the registry defines the type otherwise
  unconfirmed,         // type::declare: the library cannot confirm this definition
  stale_type,          // the handle's type is gone from the registry
  kind_mismatch,       // the C++ element type is not the type's kind
  shape_mismatch,      // a single value asked of an array or list, keys that do not fit
  size_mismatch,       // a span longer or shorter than the value's elements
  missing,             // the object has no attribute of that type
  null_string,         // get<std::string> of a null string
  no_value_form,       // record kinds have no value form in memory
  no_memory,           // an allocation of the header failed
  io_error,            // a path could not be opened, read, written or closed
  inexact,             // a number that the type's kind cannot hold exactly
  bad_text,            // set_text: a zero byte inside a strict text
};

// A one-line text for each reason.
inline const char *errc_text(errc e) noexcept {
  switch (e) {
  case errc::ok: return "success";
  case errc::call_failed: return "a quarb call failed";
  case errc::unknown_type: return "unknown attribute type";
  case errc::undeclared_type: return "the type's layout is not known: declare its definition";
  case errc::definition_mismatch: return "the registry defines the type otherwise";
  case errc::unconfirmed: return "the library cannot confirm the type's definition";
  case errc::stale_type: return "the type of the handle is gone";
  case errc::kind_mismatch: return "the element type is not the attribute type's kind";
  case errc::shape_mismatch: return "the call does not fit the attribute type's layout";
  case errc::size_mismatch: return "the number of elements does not fit the attribute type";
  case errc::missing: return "the object has no such attribute";
  case errc::null_string: return "the string is null";
  case errc::no_value_form: return "record types have no value form";
  case errc::no_memory: return "out of memory";
  case errc::io_error: return "input or output failed";
  case errc::inexact: return "the number does not convert exactly to the type's kind";
  case errc::bad_text: return "the text holds a zero byte";
  }
  return "unknown reason";
}

// One report of the error stack, as the report hook gives it.
struct report {
  std::string code;    // "E_QUARB_..."
  std::string message; // the error stack's text, parameters filled in
  std::string func;    // the reporting function
  std::string file;
  int32_t line = 0;
  std::vector<std::string> params;
};

// Where the reports of a call come from. mark() tells the error stack's position before a
// call; collect(mark, out) appends the reports pushed since then (it may throw
// std::bad_alloc: the header catches it and keeps what was collected). Either may be null.
struct report_hook {
  int64_t (*mark)() noexcept = nullptr;
  void (*collect)(int64_t mark, std::vector<report> &out) = nullptr;
};

namespace detail {

#ifndef QUARB_HPP_NO_QH_ERR
// The default hook: the error stack's position before a call, and after it the reports
// the call pushed, taken off the stack (also when copying them fails), so that the stack
// of a long-running host never fills with reports its statuses carry.
inline int64_t qh_mark() noexcept { return qh_err_position(); }
inline void qh_collect(int64_t mark, std::vector<report> &out) {
  struct taken {
    int64_t from;
    ~taken() { qh_err_forget_since(from); }
  } take{mark};
  const int32_t n = qh_err_count();
  for (int32_t i = qh_err_first_since(mark); i < n; ++i) {
    qh_err_report r{};
    if (qh_err_get(i, &r) == 0) continue;
    report o;
    o.code = r.code != nullptr ? r.code : "";
    o.message = r.message != nullptr ? r.message : "";
    o.func = r.func != nullptr ? r.func : "";
    o.file = r.file != nullptr ? r.file : "";
    o.line = r.line;
    for (int32_t k = 0; k < r.n_params && k < QH_ERR_MAX_PARAMS; ++k)
      o.params.emplace_back(r.params[k] != nullptr ? r.params[k] : "");
    out.push_back(std::move(o));
  }
}
#endif

inline report_hook &hook_slot() noexcept {
#ifndef QUARB_HPP_NO_QH_ERR
  static report_hook h{&qh_mark, &qh_collect};
#else
  static report_hook h{};
#endif
  return h;
}

} // namespace detail

// The hook that reads quarb's default error stack (qh_err.h), or an empty one when the
// header is built with QUARB_HPP_NO_QH_ERR.
inline report_hook default_report_hook() noexcept {
#ifndef QUARB_HPP_NO_QH_ERR
  return report_hook{&detail::qh_mark, &detail::qh_collect};
#else
  return report_hook{};
#endif
}
// The hook in use (process-wide; one per shared object that includes this header).
inline report_hook get_report_hook() noexcept { return detail::hook_slot(); }
inline void set_report_hook(report_hook h) noexcept { detail::hook_slot() = h; }

namespace detail {
struct status_info {
  std::string message;
  std::vector<report> reports;
};
} // namespace detail

// Success, or a failure: its reason, the C call that failed and its result, a one-line
// message and the reports pushed during the operation. A successful operation may carry
// reports too (notices of a load). Copying shares the details and never allocates.
class [[nodiscard]] status {
public:
  status() noexcept = default;
  bool ok() const noexcept { return reason_ == errc::ok; }
  explicit operator bool() const noexcept { return ok(); }
  errc reason() const noexcept { return reason_; }
  // The C function whose result failed the operation ("" when the header refused it).
  const char *call() const noexcept { return call_; }
  // That function's result (0 when call() is "").
  int32_t result() const noexcept { return result_; }
  // The header's own line: what failed and why.
  std::string_view message() const noexcept {
    if (info_ != nullptr && !info_->message.empty()) return info_->message;
    return ok() ? std::string_view() : std::string_view(errc_text(reason_));
  }
  // Reports pushed onto the error stack during the operation, oldest first.
  std::span<const report> reports() const noexcept {
    if (info_ == nullptr) return {};
    return std::span<const report>(info_->reports);
  }
  // The message, then one line per report ("CODE: message"). May throw std::bad_alloc.
  std::string describe() const {
    std::string s(message());
    for (const report &r : reports()) {
      if (!s.empty()) s += '\n';
      s += r.code;
      if (!r.message.empty()) s += ": " + r.message;
    }
    return s;
  }

private:
  friend struct detail::status_access;
  errc reason_ = errc::ok;
  int32_t result_ = 0;
  const char *call_ = "";
  std::shared_ptr<const detail::status_info> info_;
};

// A value, or the status of the failure. A successful result may carry reports in its
// status.
template <class T> class [[nodiscard]] result {
public:
  result(T v) noexcept(std::is_nothrow_move_constructible_v<T>) : value_(std::move(v)) {}
  result(T v, quarb::status s) noexcept(std::is_nothrow_move_constructible_v<T>)
      : value_(std::move(v)), status_(std::move(s)) {}
  // A failure: s is the failed operation's status.
  result(quarb::status s) noexcept : status_(std::move(s)) {}

  bool ok() const noexcept { return value_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  const quarb::status &status() const noexcept { return status_; }
  errc reason() const noexcept { return ok() ? errc::ok : status_.reason(); }
  // The value; a result without one ends the process (a programming error).
  T &value() &noexcept {
    if (!value_) abort();
    return *value_;
  }
  const T &value() const &noexcept {
    if (!value_) abort();
    return *value_;
  }
  T &&value() &&noexcept {
    if (!value_) abort();
    return std::move(*value_);
  }
  // As value(): checked, a result without a value ends the process.
  T &operator*() &noexcept { return value(); }
  const T &operator*() const &noexcept { return value(); }
  T &&operator*() &&noexcept { return std::move(*this).value(); }
  T *operator->() noexcept { return &value(); }
  const T *operator->() const noexcept { return &value(); }
  template <class U> T value_or(U &&alt) const & {
    return value_ ? *value_ : static_cast<T>(std::forward<U>(alt));
  }

private:
  std::optional<T> value_;
  quarb::status status_;
};

namespace detail {
// Builds statuses; the one place that fills their fields.
struct status_access {
  static int64_t mark() noexcept {
    report_hook h = detail::hook_slot();
    return h.mark != nullptr ? h.mark() : 0;
  }
  static void collect(int64_t m, std::vector<report> &out) noexcept {
    report_hook h = detail::hook_slot();
    if (h.collect == nullptr) return;
    try {
      h.collect(m, out);
    } catch (...) { // keep what was collected
    }
  }
  // The reports pushed since m, collected and let go: a status that could not be built
  // still takes its call's reports (the default hook takes them off the error stack).
  static void drop(int64_t m) noexcept {
    std::vector<report> none;
    collect(m, none);
  }
  static bool pushed_since(int64_t m) noexcept {
    report_hook h = detail::hook_slot();
    return h.mark != nullptr && h.mark() != m;
  }
  // A failure; message() builds the header's line (it may throw std::bad_alloc: the status
  // then keeps its reason and errc_text).
  template <class F>
  static status fail(errc e, const char *call, int32_t rc, int64_t m, F &&message) noexcept {
    status s;
    s.reason_ = e;
    s.call_ = call != nullptr ? call : "";
    s.result_ = rc;
    try {
      auto info = std::make_shared<detail::status_info>();
      info->message = message();
      collect(m, info->reports);
      s.info_ = std::move(info);
    } catch (...) {
      s.info_ = nullptr;
      drop(m);
    }
    return s;
  }
  static status fail(errc e, int64_t m) noexcept {
    return fail(e, "", 0, m, [e] { return std::string(errc_text(e)); });
  }
  // Success, with the reports pushed since m (notices) when there are any.
  static status success(int64_t m) noexcept {
    status s;
    if (!pushed_since(m)) return s;
    try {
      auto info = std::make_shared<detail::status_info>();
      collect(m, info->reports);
      if (!info->reports.empty()) s.info_ = std::move(info);
    } catch (...) {
      drop(m);
    }
    return s;
  }
};
} // namespace detail

// ---- kinds, element types, dimensions ----

// Base kind of a type, valued as the kind bits of the registry's flags word.
enum class kind : int32_t {
  record = 0,
  chr = 1,
  int32 = 2,
  float32 = 4,
  tbool = 8,
  string = 16,
  opaque = 32,
  float64 = 64,
};

// The kind's type name ("char", "int", "float", "tBool", "string", "opaque", "double",
// "record").
inline const char *kind_name(kind k) noexcept {
  switch (k) {
  case kind::record: return "record";
  case kind::chr: return "char";
  case kind::int32: return "int";
  case kind::float32: return "float";
  case kind::tbool: return "tBool";
  case kind::string: return "string";
  case kind::opaque: return "opaque";
  case kind::float64: return "double";
  }
  return "?";
}

namespace detail {

// Element size in memory (tBool elements are int32 words, strings pointers).
inline int32_t elem_size(kind k) noexcept {
  switch (k) {
  case kind::chr:
  case kind::opaque: return 1;
  case kind::int32:
  case kind::float32:
  case kind::tbool: return 4;
  case kind::string: return int32_t(sizeof(char *));
  case kind::float64: return 8;
  case kind::record: return -1;
  }
  return -1;
}

// t_att_type's letter of a kind.
inline int32_t kind_letter(kind k) noexcept {
  switch (k) {
  case kind::record: return 'R';
  case kind::chr: return 'c';
  case kind::int32: return 'i';
  case kind::float32: return 'r';
  case kind::tbool: return 'b';
  case kind::string: return 's';
  case kind::opaque: return 'o';
  case kind::float64: return 0;
  }
  return -1;
}

inline bool kind_of_letter(int32_t letter, kind *k) noexcept {
  switch (letter) {
  case 'R': *k = kind::record; return true;
  case 'c': *k = kind::chr; return true;
  case 'i': *k = kind::int32; return true;
  case 'r': *k = kind::float32; return true;
  case 'b': *k = kind::tbool; return true;
  case 's': *k = kind::string; return true;
  case 'o': *k = kind::opaque; return true;
  case 0: *k = kind::float64; return true;
  default: return false;
  }
}

// The element types of values<E> and of set's ranges, and their kinds.
template <class E> struct elem_traits { static constexpr bool ok = false; };
template <> struct elem_traits<char> {
  static constexpr bool ok = true;
  static constexpr kind k = kind::chr;
};
template <> struct elem_traits<int32_t> {
  static constexpr bool ok = true;
  static constexpr kind k = kind::int32;
};
template <> struct elem_traits<float> {
  static constexpr bool ok = true;
  static constexpr kind k = kind::float32;
};
template <> struct elem_traits<double> {
  static constexpr bool ok = true;
  static constexpr kind k = kind::float64;
};
template <> struct elem_traits<bool> {
  static constexpr bool ok = true;
  static constexpr kind k = kind::tbool;
};
template <> struct elem_traits<std::byte> {
  static constexpr bool ok = true;
  static constexpr kind k = kind::opaque;
};
template <> struct elem_traits<std::string_view> {
  static constexpr bool ok = true;
  static constexpr kind k = kind::string;
};

// Elements laid out in memory as the library lays them out.
template <class E>
inline constexpr bool is_plain_elem =
    std::is_same_v<E, char> || std::is_same_v<E, int32_t> || std::is_same_v<E, float> ||
    std::is_same_v<E, double> || std::is_same_v<E, std::byte>;

// Element types set() accepts from a range: the above, and strings as std::string,
// const char * or char * (a null pointer is a null string).
template <class E>
inline constexpr bool is_string_source =
    std::is_same_v<E, std::string> || std::is_same_v<E, std::string_view> ||
    std::is_same_v<E, const char *> || std::is_same_v<E, char *>;
template <class E>
inline constexpr bool is_set_elem =
    is_plain_elem<E> || std::is_same_v<E, bool> || is_string_source<E>;

} // namespace detail

// The own dimension of a definition: an alias of its base (t_create_attribute_def), a fixed
// array of n (n != 0; |n| is used) or a list (t_create_attribute_array_def with n or 0).
class dim {
public:
  enum class form : int32_t { alias, fixed, list };
  static constexpr dim alias() noexcept { return dim(form::alias, 1); }
  static constexpr dim fixed(int32_t n) noexcept { return dim(form::fixed, n); }
  static constexpr dim list() noexcept { return dim(form::list, 0); }
  constexpr form how() const noexcept { return f_; }
  constexpr int32_t extent() const noexcept { return n_; }

private:
  constexpr dim(form f, int32_t n) noexcept : f_(f), n_(n) {}
  form f_;
  int32_t n_;
};

// Class mark of a new definition: the p mark (saved by p-only saves, merged by
// t_merge_proto_attrs) or the t mark (never saved).
enum class mark : int32_t { none = 0, p = 1, t = 2 };

// Keys of a keyed list: the key arguments the C calls take, highest count slot first (as
// passed to t_set_val and t_get_val). Held by value, at most keys::max of them.
class keys {
public:
  static constexpr size_t max = 16;
  keys() noexcept = default;
  keys(std::initializer_list<int32_t> k) noexcept { assign(k.begin(), k.size()); }
  explicit keys(std::span<const int32_t> k) noexcept { assign(k.data(), k.size()); }
  size_t size() const noexcept { return n_; }
  bool empty() const noexcept { return n_ == 0; }
  // More than max were given: every call with them is refused.
  bool too_many() const noexcept { return over_; }
  const int32_t *data() const noexcept { return k_; }
  int32_t operator[](size_t i) const noexcept { return k_[i]; }

private:
  void assign(const int32_t *p, size_t n) noexcept {
    over_ = n > max;
    n_ = over_ ? 0 : n;
    for (size_t i = 0; i < n_; ++i)
      k_[i] = p[i];
  }
  int32_t k_[max] = {};
  size_t n_ = 0;
  bool over_ = false;
};

// ---- type handles ----

namespace detail {
struct type_info {
  std::string name;
  int32_t id = 0;
  kind k = kind::record;
  std::vector<int32_t> dims; // outermost first, as the registry holds them; empty: unknown
  int32_t n_counts = 0;      // the registry's count-slot number
  bool fixed = false;        // fixed-array flag (0x200)
  bool list = false;         // list flag (0x400)
};
} // namespace detail

// A type handle: an attribute type's id, name, kind and layout, fixed when it was looked up.
// Copies share one description. Valid while its type exists (a local type goes with
// t_clear_local_attrs): every operation checks that the id still names the type.
class type {
public:
  type() noexcept = default;

  // A built-in type by name: "char", "int", "tBool", "float", "double", "string", "opaque"
  // and the 15 types built on them ("tVec3", "tName", "tStringList"...), whose definitions
  // the library confirms; or any record type (whose values have no form in memory).
  // Another type: errc::undeclared_type (use declare), errc::unknown_type when absent.
  static result<type> find(std::string_view name) noexcept;
  // A registered type whose definition is base with dimension d: the library confirms it
  // (an identical definition gives the existing id), and the layout follows from it.
  // Nothing is registered. An alias of an array or list type can be confirmed only for
  // the built-in array and list bases (tName, tVec3, tStringList...): others give
  // errc::unconfirmed.
  static result<type> declare(std::string_view name, const type &base, dim d) noexcept;
  // As declare when the name is registered (the class mark is then not compared, and the
  // type keeps its own); otherwise registers the definition with the mark.
  static result<type> define(std::string_view name, const type &base, dim d,
                             quarb::mark m = quarb::mark::none) noexcept;
  // The type of an id (made absolute) with the layout the registry holds
  // (t_get_type_layout): any registered type, as an object's attributes name them.
  // errc::unknown_type for an id that names no type.
  static result<type> of(int32_t id) noexcept;

  bool valid() const noexcept { return info_ != nullptr; }
  int32_t id() const noexcept { return info_ != nullptr ? info_->id : 0; }
  std::string_view name() const noexcept {
    return info_ != nullptr ? std::string_view(info_->name) : std::string_view();
  }
  quarb::kind kind() const noexcept { return info_ != nullptr ? info_->k : quarb::kind::record; }
  // Whether values have a form in memory (not for record kinds).
  bool has_layout() const noexcept { return valid() && kind() != quarb::kind::record; }
  // Dimension list, outermost first (empty for a record type found by name).
  std::span<const int32_t> dims() const noexcept {
    if (info_ == nullptr) return {};
    return std::span<const int32_t>(info_->dims);
  }
  bool fixed() const noexcept { return info_ != nullptr && info_->fixed; }
  bool list() const noexcept { return info_ != nullptr && info_->list; }
  // Multi-entry: values are entries keyed by count vectors (lists and opaque types).
  bool multi() const noexcept { return list() || kind() == quarb::kind::opaque; }
  // The registry's count-slot number.
  int32_t count_slots() const noexcept { return info_ != nullptr ? info_->n_counts : 0; }
  // Count slots of a multi-entry value's vectors (1 for the opaque base type); 0 otherwise.
  int32_t slots() const noexcept {
    if (!multi()) return 0;
    return count_slots() > 0 ? count_slots() : 1;
  }
  // Key arguments that get and set take: the slots from the highest down to 1 whose level
  // is a list (a bounded level's slot is not taken from the call).
  int32_t key_count() const noexcept {
    int32_t n = 0;
    for (int32_t s = slots() - 1; s >= 1; --s)
      if (s < int32_t(dims().size()) && dims()[size_t(s)] == 0) ++n;
    return n;
  }
  // Whether set takes the element count (slot 0) from the call: a list whose outermost
  // level is free. A bounded outer level's count is never taken from the call.
  bool count_from_call() const noexcept { return multi() && !dims().empty() && dims()[0] == 0; }
  // Elements of a value (slot0 ignored) or of an entry whose slot 0 is slot0: the fixed
  // extents times slot 0 for the first variable level. -1 without a layout.
  int64_t elements(int32_t slot0 = 1) const noexcept {
    if (!has_layout() || dims().empty()) return -1;
    int64_t n = 1;
    bool first = true;
    for (int32_t e : dims()) {
      int64_t x = e;
      if (x < 1) {
        if (!first) continue;
        first = false;
        x = slot0;
        if (x < 0) return -1;
      }
      n *= x;
      if (n > INT32_MAX) return int64_t(INT32_MAX) + 1;
    }
    return n;
  }
  // Bytes of one element in memory.
  int32_t element_size() const noexcept { return detail::elem_size(kind()); }

private:
  friend struct detail::type_access;
  std::shared_ptr<const detail::type_info> info_;
};

namespace detail {

// The built-in types built on the base kinds, as the registry creates them.
struct builtin_def {
  const char *name;
  const char *base;
  dim::form how;
  int32_t n;
};
inline constexpr builtin_def kBuiltins[] = {
    {"tChar", "char", dim::form::alias, 1},        {"tInt", "int", dim::form::alias, 1},
    {"tReal", "float", dim::form::alias, 1},       {"tString", "string", dim::form::alias, 1},
    {"tVec2", "float", dim::form::fixed, 3},       {"tVec3", "float", dim::form::fixed, 4},
    {"tFrame", "tVec3", dim::form::fixed, 4},      {"tPose", "float", dim::form::fixed, 256},
    {"tIntPose", "int", dim::form::fixed, 256},    {"tFile", "char", dim::form::fixed, 256},
    {"tName", "char", dim::form::fixed, 256},      {"tID", "char", dim::form::fixed, 256},
    {"tStringList", "string", dim::form::list, 0}, {"tNameList", "tName", dim::form::list, 0},
    {"tIDList", "tID", dim::form::list, 0},
};
struct root_def {
  const char *name;
  kind k;
};
inline constexpr root_def kRoots[] = {
    {"char", kind::chr},      {"int", kind::int32},      {"tBool", kind::tbool},
    {"float", kind::float32}, {"double", kind::float64}, {"string", kind::string},
    {"opaque", kind::opaque},
};
// Vesk codes that only the built-in array and list type of that code and its aliases carry
// (a name of the vesk table that a definitions file could define, such as "ROPAQ", has none
// of them); opaque is left out, as each alias of an opaque type adds a count slot.
struct alias_vesk {
  const char *name;
  int32_t vesk;
};
inline constexpr alias_vesk kAliasVesk[] = {
    {"tVec2", 10},     {"tVec3", 11}, {"tFrame", 13},      {"tPose", 15},
    {"tIntPose", 16},  {"tFile", 22}, {"tStringList", 26}, {"tName", 27},
    {"tNameList", 28}, {"tID", 29},   {"tIDList", 30}};

// The layout of base with dimension d, as the registry computes it.
inline void derive(const type_info &b, dim d, type_info &t) {
  int32_t n = d.how() == dim::form::alias ? 1 : d.how() == dim::form::list ? 0 : d.extent();
  if (n < 0) n = n == INT32_MIN ? INT32_MAX : -n; // the library refuses INT32_MIN first
  t.k = b.k;
  t.fixed = b.fixed || d.how() == dim::form::fixed;
  t.list = b.list || d.how() == dim::form::list;
  t.n_counts = b.n_counts;
  if (t.k == kind::opaque || (t.list && n != 1)) ++t.n_counts;
  if (t.n_counts != 0 && n != 1) n = -n;
  t.dims.clear();
  if (n != 1) t.dims.push_back(n);
  t.dims.insert(t.dims.end(), b.dims.begin(), b.dims.end());
}

// Builds and checks handles; the one place that fills their fields.
struct type_access {
  using info = detail::type_info;
  static const info *of(const type &t) noexcept { return t.info_.get(); }
  static type make(std::shared_ptr<const info> i) noexcept {
    type t;
    t.info_ = std::move(i);
    return t;
  }

  // Whether the handle still names its type: the same name at its id, the same kind.
  static status check(const type &t, int64_t m) noexcept {
    if (!t.valid())
      return detail::status_access::fail(errc::unknown_type, "", 0, m,
                                         [] { return std::string("the type handle is empty"); });
    const char *n = t_tratt_id_to_name(t.id());
    if (n == nullptr || t.name() != n || t_att_type(t.id()) != detail::kind_letter(t.kind()))
      return detail::status_access::fail(errc::stale_type, "", 0, m, [&t] {
        return "type '" + std::string(t.name()) + "' (id " + std::to_string(t.id()) +
               ") is no longer in the registry";
      });
    return status();
  }

  static result<type> find(std::string_view name) noexcept {
    int64_t m = detail::status_access::mark();
    try {
      std::string nm(name);
      int32_t id = t_tratt_name_to_id(nm.c_str());
      if (id <= 0)
        return detail::status_access::fail(errc::unknown_type, "t_tratt_name_to_id", id, m,
                                           [&] { return "no attribute type '" + nm + "'"; });
      kind k = kind::record;
      if (!detail::kind_of_letter(t_att_type(id), &k))
        return detail::status_access::fail(errc::unknown_type, "t_att_type", t_att_type(id), m,
                                           [&] { return "type '" + nm + "' has no known kind"; });
      for (const detail::root_def &r : detail::kRoots) {
        if (nm != r.name) continue;
        if (k != r.k)
          return detail::status_access::fail(
              errc::definition_mismatch, "t_att_type", t_att_type(id), m,
              [&] { return "type '" + nm + "' is not of kind " + kind_name(r.k); });
        auto i = std::make_shared<info>();
        i->name = nm;
        i->id = id;
        i->k = k;
        i->dims.push_back(k == kind::opaque ? 0 : 1);
        return make(std::move(i));
      }
      for (const detail::builtin_def &b : detail::kBuiltins) {
        if (nm != b.name) continue;
        result<type> base = find(b.base);
        if (!base) return base.status();
        return declare(nm, *base,
                       b.how == dim::form::alias   ? dim::alias()
                       : b.how == dim::form::fixed ? dim::fixed(b.n)
                                                   : dim::list(),
                       false, mark::none);
      }
      if (k == kind::record) {
        auto i = std::make_shared<info>();
        i->name = nm;
        i->id = id;
        return make(std::move(i));
      }
      return detail::status_access::fail(errc::undeclared_type, "", 0, m, [&] {
        return "type '" + nm + "' (" + kind_name(k) +
               "): its layout is not known; declare it with its base and dimension";
      });
    } catch (...) {
      return detail::status_access::fail(errc::no_memory, m);
    }
  }

  static result<type> declare(std::string_view name, const type &base, dim d, bool create,
                              mark cls) noexcept {
    int64_t m = detail::status_access::mark();
    try {
      if (status s = check(base, m); !s) return s;
      if (d.how() == dim::form::fixed && d.extent() == 0) // the C calls take 0 for a list
        return detail::status_access::fail(errc::shape_mismatch, "", 0, m, [] {
          return std::string("dim::fixed(0) is no fixed array: use dim::list()");
        });
      std::string nm(name);
      int32_t id = t_tratt_name_to_id(nm.c_str());
      if (id <= 0 && !create)
        return detail::status_access::fail(errc::unknown_type, "t_tratt_name_to_id", id, m,
                                           [&] { return "no attribute type '" + nm + "'"; });
      auto i = std::make_shared<info>();
      i->name = nm;
      const info &b = *of(base);
      const std::string bn(base.name());
      const char *what =
          d.how() == dim::form::alias ? "t_create_attribute_def" : "t_create_attribute_array_def";
      auto describe_def = [&] {
        return "'" + nm + "' as " +
               (d.how() == dim::form::alias ? "an alias of '" + bn + "'"
                : d.how() == dim::form::list
                    ? "a list of '" + bn + "'"
                    : "a fixed array of " + std::to_string(d.extent()) + " '" + bn + "'");
      };
      // The registry never matches an alias with a base whose first level is not 1; the
      // vesk code that aliases of the built-in array and list types inherit confirms them.
      if (id > 0 && d.how() == dim::form::alias && base.kind() != kind::record &&
          (b.dims.empty() || b.dims[0] != 1)) {
        int32_t code = 0;
        bool builtin = false;
        for (const auto &a : detail::kAliasVesk) {
          if (nm == a.name) builtin = true;
          if (t_vesk_att_type(base.id()) == a.vesk) code = a.vesk;
        }
        if (builtin || code == 0 || t_vesk_att_type(id) != code)
          return detail::status_access::fail(errc::unconfirmed, "", 0, m, [&] {
            return "cannot confirm " + describe_def() +
                   ": the library matches no alias of an array or list type";
          });
      } else {
        int32_t got = 0;
        if (d.how() == dim::form::alias)
          got = t_create_attribute_def(nm.c_str(), bn.c_str(), int32_t(cls), nullptr);
        else
          got = t_create_attribute_array_def(nm.c_str(), bn.c_str(), d.extent(), int32_t(cls),
                                             nullptr);
        if (got <= 0 || (id > 0 && got != id))
          return detail::status_access::fail(
              id > 0 ? errc::definition_mismatch : errc::call_failed, what, got, m, [&] {
                return std::string(id > 0 ? "the registry does not define " : "cannot define ") +
                       describe_def();
              });
        id = got;
      }
      i->id = id;
      if (base.kind() != kind::record) detail::derive(b, d, *i);
      kind k = kind::record;
      if (!detail::kind_of_letter(t_att_type(id), &k) || k != i->k)
        return detail::status_access::fail(errc::definition_mismatch, "t_att_type", t_att_type(id),
                                           m,
                                           [&] { return "type '" + nm + "' is of another kind"; });
      return result<type>(make(std::move(i)), detail::status_access::success(m));
    } catch (...) {
      return detail::status_access::fail(errc::no_memory, m);
    }
  }
};
} // namespace detail

inline result<type> type::find(std::string_view name) noexcept {
  return detail::type_access::find(name);
}
inline result<type> type::declare(std::string_view name, const type &base, dim d) noexcept {
  return detail::type_access::declare(name, base, d, false, quarb::mark::none);
}
inline result<type> type::define(std::string_view name, const type &base, dim d,
                                 quarb::mark m) noexcept {
  return detail::type_access::declare(name, base, d, true, m);
}
inline result<type> type::of(int32_t id) noexcept {
  int64_t m = detail::status_access::mark();
  try {
    qb_type_layout l{};
    int32_t few[8];
    const char *name = t_tratt_id_to_name(id);
    if (name == nullptr || t_get_type_layout(id, &l, few, 8) != 1)
      return detail::status_access::fail(errc::unknown_type, "t_get_type_layout", 0, m, [id] {
        return "no attribute type with id " + std::to_string(id);
      });
    quarb::kind k = quarb::kind::record;
    if (!detail::kind_of_letter(t_att_type(id), &k) || int32_t(k) != l.kind)
      return detail::status_access::fail(errc::unknown_type, "t_att_type", t_att_type(id), m, [&] {
        return "type '" + std::string(name) + "' has no known kind";
      });
    auto i = std::make_shared<detail::type_info>();
    i->name = name;
    i->id = t_tratt_name_to_id(name);
    i->k = k;
    i->n_counts = l.n_counts;
    i->fixed = l.fixed != 0;
    i->list = l.list != 0;
    i->dims.assign(few, few + (l.n_dims < 8 ? l.n_dims : 8));
    if (l.n_dims > 8) { // a deeper list of lists: the whole dimension list
      i->dims.resize(size_t(l.n_dims));
      if (t_get_type_layout(id, &l, i->dims.data(), int32_t(i->dims.size())) != 1 ||
          size_t(l.n_dims) != i->dims.size())
        return detail::status_access::fail(errc::stale_type, m);
    }
    return detail::type_access::make(std::move(i));
  } catch (...) {
    return detail::status_access::fail(errc::no_memory, m);
  }
}

// ---- values handed out by a get, and views of values held ----

namespace detail {
// An iterator over a view by index: *it is (*view)[i], a value of type T.
template <class View, class T> class index_iterator {
public:
  using value_type = T;
  using difference_type = std::ptrdiff_t;
  index_iterator() noexcept = default;
  index_iterator(const View *v, size_t i) noexcept : v_(v), i_(i) {}
  T operator*() const noexcept { return (*v_)[i_]; }
  index_iterator &operator++() noexcept {
    ++i_;
    return *this;
  }
  index_iterator operator++(int) noexcept {
    index_iterator t = *this;
    ++i_;
    return t;
  }
  bool operator==(const index_iterator &o) const noexcept { return i_ == o.i_; }

private:
  const View *v_ = nullptr;
  size_t i_ = 0;
};
} // namespace detail

// Elements laid out as the library lays them out, in memory that the view does not own (a
// value of an object, valid until the object changes, or the buffer of a values<E>). E:
// char, int32_t, float, double, std::byte (span() over the buffer), bool (the library's
// int32 words; non-zero reads as true) or std::string_view (the strings; a null string
// reads as a view whose data() is null).
template <class E> class elements_view {
  static_assert(detail::elem_traits<E>::ok, "elements_view<E>: E is not an element type of quarb");

public:
  elements_view() noexcept = default;
  elements_view(const void *buf, size_t n) noexcept : buf_(buf), n_(buf != nullptr ? n : 0) {}

  size_t size() const noexcept { return n_; }
  bool empty() const noexcept { return n_ == 0; }

  E operator[](size_t i) const noexcept {
    if constexpr (std::is_same_v<E, bool>) {
      return static_cast<const int32_t *>(buf_)[i] != 0;
    } else if constexpr (std::is_same_v<E, std::string_view>) {
      const char *s = static_cast<char *const *>(buf_)[i];
      return s != nullptr ? std::string_view(s) : std::string_view();
    } else {
      return static_cast<const E *>(buf_)[i];
    }
  }
  // Strings: whether element i is the null string.
  bool is_null(size_t i) const noexcept requires std::is_same_v<E, std::string_view> {
    return static_cast<char *const *>(buf_)[i] == nullptr;
  }
  std::span<const E> span() const noexcept requires detail::is_plain_elem<E> {
    return std::span<const E>(static_cast<const E *>(buf_), n_);
  }
  const E *data() const noexcept requires detail::is_plain_elem<E> {
    return static_cast<const E *>(buf_);
  }
  // tBool: the words as the library holds them.
  std::span<const int32_t> words() const noexcept requires std::is_same_v<E, bool> {
    return std::span<const int32_t>(static_cast<const int32_t *>(buf_), n_);
  }
  // char: the characters up to the first zero (all of them without one).
  std::string_view str() const noexcept requires std::is_same_v<E, char> {
    const char *p = static_cast<const char *>(buf_);
    size_t k = 0;
    while (k < n_ && p[k] != '\0')
      ++k;
    return std::string_view(p, k);
  }

  using iterator = detail::index_iterator<elements_view, E>;
  iterator begin() const noexcept { return iterator(this, 0); }
  iterator end() const noexcept { return iterator(this, n_); }

  // A copy in a standard container (may throw std::bad_alloc): std::vector<E>, and for
  // strings std::vector<std::optional<std::string>> (null strings as std::nullopt).
  auto to_vector() const {
    if constexpr (std::is_same_v<E, std::string_view>) {
      std::vector<std::optional<std::string>> v;
      v.reserve(n_);
      for (size_t i = 0; i < n_; ++i)
        v.push_back(is_null(i) ? std::nullopt
                               : std::optional<std::string>(std::string((*this)[i])));
      return v;
    } else {
      std::vector<E> v;
      v.reserve(n_);
      for (size_t i = 0; i < n_; ++i)
        v.push_back((*this)[i]);
      return v;
    }
  }

protected:
  const void *buf_ = nullptr;
  size_t n_ = 0;
};

// The elements of one value or entry, in the buffer the library made (owned, freed with
// free(), strings included); read as an elements_view<E>.
template <class E> class values : public elements_view<E> {
  using view = elements_view<E>;

public:
  values() noexcept = default;
  ~values() { reset(); }
  values(values &&o) noexcept : view(o.buf_, o.n_), found_(o.found_) {
    o.buf_ = nullptr;
    o.n_ = 0;
  }
  values &operator=(values &&o) noexcept {
    if (this != &o) {
      reset();
      this->buf_ = std::exchange(o.buf_, nullptr);
      this->n_ = std::exchange(o.n_, 0);
      found_ = o.found_;
    }
    return *this;
  }
  values(const values &) = delete;
  values &operator=(const values &) = delete;

  // False when a get of a keyed list found no entry with the key (the value is empty).
  bool has_entry() const noexcept { return found_; }

private:
  friend struct detail::values_access;
  values(void *buf, size_t n, bool found) noexcept : view(buf, n), found_(found) {}
  void reset() noexcept {
    void *b = const_cast<void *>(this->buf_);
    if constexpr (std::is_same_v<E, std::string_view>) {
      for (size_t i = 0; b != nullptr && i < this->n_; ++i)
        free(static_cast<char **>(b)[i]);
    }
    free(b);
    this->buf_ = nullptr;
    this->n_ = 0;
  }
  bool found_ = true;
};

namespace detail {
struct values_access {
  template <class E> static values<E> make(void *buf, size_t n, bool found) noexcept {
    return values<E>(buf, n, found);
  }
};
} // namespace detail

// ---- calls with a run-time number of key arguments ----

namespace detail {

inline void *vp(const void *p) noexcept { return const_cast<void *>(p); }

template <size_t... I>
int32_t set_ints(qb_attr **c, int32_t id, const int32_t *a, void *src, std::index_sequence<I...>) {
  return t_set_val(c, id, a[I]..., src);
}
template <size_t... I>
int32_t get_ints(qb_attr **c, int32_t id, const int32_t *a, void *n, void *buf,
                 std::index_sequence<I...>) {
  return t_get_val(c, id, a[I]..., n, buf);
}
template <size_t... I>
int32_t set_attr_ints(qb_attr **c, int32_t id, const int32_t *a, void *text,
                      std::index_sequence<I...>) {
  return t_set_attr(c, id, a[I]..., text);
}

// Most int arguments before the pointers: every key and the element count.
inline constexpr size_t kMaxInts = keys::max + 1;

template <size_t N> int32_t set_n(qb_attr **c, int32_t id, const int32_t *a, void *src) {
  return set_ints(c, id, a, src, std::make_index_sequence<N>{});
}
template <size_t N> int32_t get_n(qb_attr **c, int32_t id, const int32_t *a, void *n, void *buf) {
  return get_ints(c, id, a, n, buf, std::make_index_sequence<N>{});
}
template <size_t N> int32_t set_attr_n(qb_attr **c, int32_t id, const int32_t *a, void *text) {
  return set_attr_ints(c, id, a, text, std::make_index_sequence<N>{});
}

template <size_t... N>
int32_t set_val_ints(size_t n, qb_attr **c, int32_t id, const int32_t *a, void *src,
                     std::index_sequence<N...>) {
  using fn = int32_t (*)(qb_attr **, int32_t, const int32_t *, void *);
  static constexpr fn table[] = {&set_n<N>...};
  return table[n](c, id, a, src);
}
template <size_t... N>
int32_t get_val_ints(size_t n, qb_attr **c, int32_t id, const int32_t *a, void *cnt, void *buf,
                     std::index_sequence<N...>) {
  using fn = int32_t (*)(qb_attr **, int32_t, const int32_t *, void *, void *);
  static constexpr fn table[] = {&get_n<N>...};
  return table[n](c, id, a, cnt, buf);
}
template <size_t... N>
int32_t set_attr_val_ints(size_t n, qb_attr **c, int32_t id, const int32_t *a, void *text,
                          std::index_sequence<N...>) {
  using fn = int32_t (*)(qb_attr **, int32_t, const int32_t *, void *);
  static constexpr fn table[] = {&set_attr_n<N>...};
  return table[n](c, id, a, text);
}

// t_set_val with n ints (n <= kMaxInts), then the source pointer.
inline int32_t set_val(qb_attr **c, int32_t id, const int32_t *a, size_t n, const void *src) {
  return set_val_ints(n, c, id, a, vp(src), std::make_index_sequence<kMaxInts + 1>{});
}
// t_get_val with n key ints, then the count and buffer pointers.
inline int32_t get_val(qb_attr **c, int32_t id, const int32_t *a, size_t n, int32_t *cnt,
                       void **buf) {
  return get_val_ints(n, c, id, a, static_cast<void *>(cnt), static_cast<void *>(buf),
                      std::make_index_sequence<kMaxInts + 1>{});
}
// t_set_attr with n key ints, then the text.
inline int32_t set_attr(qb_attr **c, int32_t id, const int32_t *a, size_t n, const char *text) {
  return set_attr_val_ints(n, c, id, a, vp(text), std::make_index_sequence<kMaxInts + 1>{});
}

// Whether a count vector keeps the type's bounds (each negative level bounds the next
// slot, from slot 0), as the library checks it.
inline bool within_bounds(const type &t, const int32_t *v, int32_t slots) noexcept {
  int32_t s = 0;
  for (int32_t d : t.dims()) {
    if (d >= 0) continue;
    if (s >= slots) return false;
    if (int64_t(v[s]) > -int64_t(d)) return false;
    ++s;
  }
  return true;
}

// The traits of get<T>: scalars and values<E>.
template <class T> struct get_traits { static constexpr bool ok = false; };
template <class T> struct scalar_get {
  static constexpr bool ok = true, scalar = true;
  static constexpr kind k = elem_traits<T>::k;
};
template <> struct get_traits<char> : scalar_get<char> {};
template <> struct get_traits<int32_t> : scalar_get<int32_t> {};
template <> struct get_traits<bool> : scalar_get<bool> {};
template <> struct get_traits<float> : scalar_get<float> {};
template <> struct get_traits<double> : scalar_get<double> {};
template <> struct get_traits<std::string> {
  static constexpr bool ok = true, scalar = true;
  static constexpr kind k = kind::string;
};
template <> struct get_traits<std::optional<std::string>> {
  static constexpr bool ok = true, scalar = true;
  static constexpr kind k = kind::string;
};
template <class E> struct get_traits<values<E>> {
  static constexpr bool ok = true, scalar = false;
  static constexpr kind k = elem_traits<E>::k;
  using elem = E;
};

template <class R>
concept set_range = std::ranges::sized_range<const R> && std::ranges::input_range<const R> &&
                    !std::is_convertible_v<const R &, std::string_view> &&
                    is_set_elem<std::remove_cv_t<std::ranges::range_value_t<const R>>>;

template <class E>
concept set_scalar = std::is_same_v<E, char> || std::is_same_v<E, int32_t> ||
    std::is_same_v<E, bool> || std::is_same_v<E, float> || std::is_same_v<E, double>;

template <class E>
concept set_elem = is_set_elem<E>;

template <class E> constexpr kind set_kind() {
  if constexpr (is_string_source<E>)
    return kind::string;
  else
    return elem_traits<E>::k;
}

} // namespace detail

// ---- views of an object's values ----

namespace detail {
// The C++ element type E read as kind k: the kind's own element type exactly.
template <class E> constexpr bool reads_kind(kind k) noexcept {
  return elem_traits<E>::ok && elem_traits<E>::k == k;
}
// A view of n elements at buf for E, or the refusal when E is not t's kind.
template <class E>
result<elements_view<E>> view_of(const type &t, const void *buf, int64_t n) noexcept {
  int64_t m = status_access::mark();
  if (status s = type_access::check(t, m); !s) return s;
  if (!t.has_layout() || !reads_kind<E>(t.kind()))
    return status_access::fail(errc::kind_mismatch, "", 0, m, [&] {
      return "a view of '" + std::string(t.name()) + "', which holds " + kind_name(t.kind()) +
             " values, with " + kind_name(elem_traits<E>::k) + " elements";
    });
  return elements_view<E>(buf, n > 0 ? size_t(n) : 0);
}
} // namespace detail

// One entry of a multi-entry value as the object holds it: valid until the object changes.
class entry_view {
public:
  entry_view() noexcept = default;
  entry_view(quarb::type t, const qb_entry *e) noexcept : t_(std::move(t)), e_(e) {}
  // Slot 0 of its count vector (for a plain list, its number of items).
  int32_t count() const noexcept {
    return e_ != nullptr && e_->counts != nullptr ? e_->counts[0] : 0;
  }
  // Its count vector, slot 0 first.
  std::span<const int32_t> counts() const noexcept {
    if (e_ == nullptr || e_->counts == nullptr) return {};
    return std::span<const int32_t>(e_->counts, size_t(t_.slots()));
  }
  // Its key arguments, as get, set and set_text take them (highest count slot first, the
  // slots of free levels).
  quarb::keys keys() const noexcept {
    int32_t k[quarb::keys::max + 1] = {};
    size_t n = 0;
    const std::span<const int32_t> c = counts();
    for (int32_t s = t_.slots() - 1; s >= 1 && !c.empty() && n <= quarb::keys::max; --s)
      if (s < int32_t(t_.dims().size()) && t_.dims()[size_t(s)] == 0) k[n++] = c[size_t(s)];
    return quarb::keys(std::span<const int32_t>(k, n));
  }
  // The elements (E: the kind's element type, as values<E> takes it).
  template <class E> result<elements_view<E>> elements() const noexcept {
    return detail::view_of<E>(t_, e_ != nullptr ? e_->data : nullptr,
                              e_ != nullptr && e_->counts != nullptr ? t_.elements(count()) : 0);
  }

private:
  quarb::type t_;
  const qb_entry *e_ = nullptr;
};

// The value of one attribute as the object holds it: valid until the object changes.
class value_view {
public:
  value_view() noexcept = default;
  value_view(quarb::type t, const qb_attr *rec) noexcept : t_(std::move(t)), rec_(rec) {}
  const quarb::type &type() const noexcept { return t_; }
  // A multi-entry value (a list or an opaque type): entries; otherwise one value.
  bool multi() const noexcept { return t_.multi(); }
  // A single value's elements; a multi-entry value's are in its entries
  // (errc::shape_mismatch).
  template <class E> result<elements_view<E>> elements() const noexcept {
    if (multi())
      return detail::status_access::fail(
          errc::shape_mismatch, "", 0, detail::status_access::mark(),
          [&] { return "type '" + std::string(t_.name()) + "' holds lists: read their entries"; });
    return detail::view_of<E>(t_, rec_ != nullptr ? rec_->data : nullptr,
                              rec_ != nullptr ? t_.elements() : 0);
  }
  // Entries of a multi-entry value, in the library's key order (none for a single value).
  size_t size() const noexcept {
    return multi() && rec_ != nullptr && rec_->data != nullptr && rec_->n_entries > 0
               ? size_t(rec_->n_entries)
               : 0;
  }
  entry_view operator[](size_t i) const noexcept {
    return entry_view(t_, static_cast<const qb_entry *>(rec_->data) + i);
  }
  using iterator = detail::index_iterator<value_view, entry_view>;
  iterator begin() const noexcept { return iterator(this, 0); }
  iterator end() const noexcept { return iterator(this, size()); }
  // The record itself.
  const qb_attr *record() const noexcept { return rec_; }

private:
  quarb::type t_;
  const qb_attr *rec_ = nullptr;
};

// One attribute of an object: its id, its type (with the registry's layout; an empty handle
// for a record of a removed local type) and a view of its value.
struct attribute {
  int32_t id = 0;
  quarb::type type;
  value_view value;
};

// ---- lists that go away, and undo steps ----

// Called with an object's list cell just before the cell is freed (the object's
// destructor, a move assignment over it), so that the undo service releases the frames
// that hold it. The default tells quarb's default undo service (qh_undo_forget); with
// QUARB_HPP_NO_QH_UNDO there is none until set_list_gone_hook installs one. Process-wide,
// one per shared object that includes this header.
using list_gone_hook = void (*)(qb_attr **cell) noexcept;

namespace detail {

#ifndef QUARB_HPP_NO_QH_UNDO
inline void qh_forget(qb_attr **cell) noexcept { qh_undo_forget(cell); }
#endif

inline list_gone_hook &list_gone_slot() noexcept {
#ifndef QUARB_HPP_NO_QH_UNDO
  static list_gone_hook h = &qh_forget;
#else
  static list_gone_hook h = nullptr;
#endif
  return h;
}

// Recording switched off for the lifetime of the guard, then put back as it was.
class recording_off {
public:
  recording_off() noexcept : was_(t_get_attributes_undo()) { t_set_attributes_undo(0); }
  ~recording_off() { t_set_attributes_undo(was_); }
  recording_off(const recording_off &) = delete;
  recording_off &operator=(const recording_off &) = delete;

private:
  int32_t was_;
};

// The changes made during the guard's lifetime are one undo step (a group of the default
// undo service; nothing with QUARB_HPP_NO_QH_UNDO).
class one_step {
public:
#ifndef QUARB_HPP_NO_QH_UNDO
  one_step() noexcept { (void)qh_undo_begin_group(); }
  ~one_step() { (void)qh_undo_end_group(); }
#else
  one_step() noexcept {}
  ~one_step() {}
#endif
  one_step(const one_step &) = delete;
  one_step &operator=(const one_step &) = delete;
};

} // namespace detail

inline list_gone_hook get_list_gone_hook() noexcept { return detail::list_gone_slot(); }
inline void set_list_gone_hook(list_gone_hook h) noexcept { detail::list_gone_slot() = h; }

// ---- objects ----

// How object::set_text reads a text: strict, the form text() prints (every token whole,
// none missing or extra); lenient, t_set_attr's reading (each token's leading part,
// missing elements zero, further tokens unread).
enum class text_reading : int32_t { strict, lenient };

// An object's attribute list (RAII, move-only). Its list cell is made on the first change
// and lives on the heap, so that it keeps its address when the object moves: the undo
// frames that hold it follow the object to wherever it is moved. A moved-from object is
// empty. When the cell is freed (destructor, move assignment over the object), the list
// gone hook is told first: with the default undo service, the frames that hold the cell
// release their records, and undoing their step reports that the list is gone.
class object {
public:
  object() noexcept = default;
  ~object() { destroy(); }
  object(object &&o) noexcept : ctx_(std::exchange(o.ctx_, nullptr)) {}
  object &operator=(object &&o) noexcept {
    if (this != &o) {
      destroy();
      ctx_ = std::exchange(o.ctx_, nullptr);
    }
    return *this;
  }
  object(const object &) = delete;
  object &operator=(const object &) = delete;

  // An object that takes over a chain of records (counted in their types' usage counts,
  // as the library's lists are).
  static result<object> adopt(qb_attr *chain) noexcept {
    object o;
    if (!o.make_cell())
      return detail::status_access::fail(errc::no_memory, detail::status_access::mark());
    o.ctx_->head = chain;
    return o;
  }
  // Hands the chain of records to the caller and leaves the object empty (its cell stays).
  qb_attr *release() noexcept {
    if (ctx_ == nullptr) return nullptr;
    return std::exchange(ctx_->head, nullptr);
  }
  // The first record, or null.
  qb_attr *head() const noexcept { return ctx_ != nullptr ? ctx_->head : nullptr; }
  // The list cell for the C calls (made here when the object has none yet).
  result<qb_attr **> cell() noexcept {
    if (!make_cell())
      return detail::status_access::fail(errc::no_memory, detail::status_access::mark());
    return &ctx_->head;
  }

  bool empty() const noexcept { return head() == nullptr; }
  bool has(const type &t) const noexcept {
    return ctx_ != nullptr && t.valid() && t_is_in_attlist(&ctx_->head, t.id()) == 1;
  }
  // t_del_attr: recorded for undo when recording is on.
  status erase(const type &t) noexcept {
    int64_t m = detail::status_access::mark();
    if (status s = detail::type_access::check(t, m); !s) return s;
    if (ctx_ == nullptr) return status();
    int32_t rc = t_del_attr(&ctx_->head, t.id());
    if (rc != 0)
      return detail::status_access::fail(errc::call_failed, "t_del_attr", rc, m, [&] {
        return "cannot delete '" + std::string(t.name()) + "'";
      });
    return detail::status_access::success(m);
  }
  // t_rem_attrs: every attribute, recorded for undo when recording is on.
  status clear() noexcept {
    int64_t m = detail::status_access::mark();
    if (ctx_ == nullptr) return status();
    int32_t rc = t_rem_attrs(&ctx_->head);
    if (rc != 0)
      return detail::status_access::fail(errc::call_failed, "t_rem_attrs", rc, m, [] {
        return std::string("cannot remove the attributes");
      });
    return detail::status_access::success(m);
  }

  // A value: T is char, int32_t, bool, float, double, std::string or
  // std::optional<std::string> for a single value (a type of one element that is no list);
  // values<E> for any value, a fixed array or one entry of a list (k: its keys).
  template <class T> result<T> get(const type &t, const keys &k = {}) const noexcept;

  // Sets a single value (the type's kind: char, int32_t, bool, float, double; an int32_t
  // also for a float or double type, when it converts exactly).
  template <detail::set_scalar E> status set(const type &t, E v) noexcept;
  // A string value; for a char array or list, its characters (a char array takes a text of
  // at most its length, the rest zero-filled). A null pointer is the null string.
  status set(const type &t, const char *s) noexcept {
    return set_text_value(t, {}, s, s != nullptr ? strlen(s) : 0, true);
  }
  status set(const type &t, std::string_view s) noexcept {
    return set_text_value(t, {}, s.data(), s.size(), false);
  }
  status set(const type &t, const std::string &s) noexcept {
    return set_text_value(t, {}, s.c_str(), s.size(), true);
  }
  status set(const type &t, std::nullptr_t) noexcept {
    return set_text_value(t, {}, nullptr, 0, true);
  }
  // The characters of one entry of a keyed char list.
  status set(const type &t, const keys &k, std::string_view s) noexcept {
    return set_text_value(t, k, s.data(), s.size(), false);
  }
  // A fixed array (exactly its elements), or one entry of a list (k: its keys; for a list
  // of fixed arrays, whole items). Elements: char, int32_t, bool, float, double, std::byte,
  // and strings as std::string_view (data() null: a null string), std::string or
  // const char * (null: a null string).
  template <detail::set_range R> status set(const type &t, const R &r) noexcept {
    return set(t, keys{}, r);
  }
  template <detail::set_range R> status set(const type &t, const keys &k, const R &r) noexcept;
  template <detail::set_elem E> status set(const type &t, std::initializer_list<E> il) noexcept {
    return set(t, keys{}, std::span<const E>(il.begin(), il.size()));
  }
  template <detail::set_elem E>
  status set(const type &t, const keys &k, std::initializer_list<E> il) noexcept {
    return set(t, k, std::span<const E>(il.begin(), il.size()));
  }

  // The value as text (t_get_attr; a list attribute with all its entries), without the
  // newline that ends the C call's text.
  result<std::string> text(const type &t) const noexcept;
  // Sets the value from text (t_set_attr_text). By default the strict reading: the text
  // as text() gives it reads back to the same value, and a token that is not whole, a
  // tBool other than 0 or 1, a token missing or extra, or a zero byte in the text is
  // refused. k: the keys of a list entry; a keyed list type given none takes each entry's
  // keys from the text ("[4] =" before it, as it prints), whose entries then replace all
  // the attribute's. text_reading::lenient: t_set_attr's reading (keys from k).
  status set_text(const type &t, std::string_view text, const keys &k = {},
                  text_reading reading = text_reading::strict) noexcept;
  status set_text(const type &t, std::string_view text, text_reading reading) noexcept {
    return set_text(t, text, keys{}, reading);
  }

  // Every attribute in list order, with its type and a view of its value (valid until the
  // object changes).
  result<std::vector<attribute>> attributes() const noexcept;
  // The keys of every entry of a multi-entry attribute, in the library's key order, as get
  // and set take them (errc::missing without the attribute).
  result<std::vector<quarb::keys>> entry_keys(const type &t) const noexcept;

  // A copy of every attribute in a new object (t_dupl_attlist). Not recorded for undo: no
  // list that existed before changes.
  result<object> copy() const noexcept {
    int64_t m = detail::status_access::mark();
    object o;
    if (!o.make_cell()) return detail::status_access::fail(errc::no_memory, m);
    detail::recording_off unrecorded;
    qb_attr *none = nullptr;
    int32_t rc = t_dupl_attlist(ctx_ != nullptr ? &ctx_->head : &none, &o.ctx_->head);
    if (rc != 0)
      return detail::status_access::fail(errc::call_failed, "t_dupl_attlist", rc, m,
                                         [] { return std::string("cannot copy the attributes"); });
    return result<object>(std::move(o), detail::status_access::success(m));
  }
  // Copies every attribute of from into this object (t_merge_attrs), recorded as one undo
  // step. A merge into attributes the object already has changes them without an undo
  // frame, so with recording on such a merge is made on a copy, which then replaces the
  // list (t_dupl_attlist: the list's removal and every attribute added): undoing the step
  // gives the object back as it was. Its records are then new ones.
  status merge(const object &from) noexcept {
    int64_t m = detail::status_access::mark();
    if (from.head() == nullptr) return status();
    if (!make_cell()) return detail::status_access::fail(errc::no_memory, m);
    detail::one_step step;
    if (t_get_attributes_undo() != 0 && shares_with(from)) {
      object merged;
      if (!merged.make_cell()) return detail::status_access::fail(errc::no_memory, m);
      int32_t rc = 0;
      {
        detail::recording_off unrecorded;
        rc = t_dupl_attlist(&ctx_->head, &merged.ctx_->head);
        if (rc != 0) return merge_failed("t_dupl_attlist", rc, m);
        rc = t_merge_attrs(&merged.ctx_->head, &from.ctx_->head);
        if (rc != 0) return merge_failed("t_merge_attrs", rc, m);
      }
      rc = t_dupl_attlist(&merged.ctx_->head, &ctx_->head);
      if (rc != 0) return merge_failed("t_dupl_attlist", rc, m);
      return detail::status_access::success(m);
    }
    int32_t rc = t_merge_attrs(&ctx_->head, &from.ctx_->head);
    if (rc != 0) return merge_failed("t_merge_attrs", rc, m);
    return detail::status_access::success(m);
  }

private:
  friend struct detail::object_access;
  // The cell is a load context, whose address is its list cell, so that t_read_attrs fills
  // the object in place.
  bool make_cell() noexcept {
    if (ctx_ == nullptr) ctx_ = static_cast<qb_load_ctx *>(calloc(1, sizeof(qb_load_ctx)));
    return ctx_ != nullptr;
  }
  // Whether the object has an attribute of a type that from has too.
  bool shares_with(const object &from) const noexcept {
    for (const qb_attr *r = from.head(); r != nullptr; r = r->next)
      if (t_is_in_attlist(&ctx_->head, r->id) == 1) return true;
    return false;
  }
  static status merge_failed(const char *call, int32_t rc, int64_t m) noexcept {
    return detail::status_access::fail(errc::call_failed, call, rc, m,
                                       [] { return std::string("cannot merge the attributes"); });
  }
  void destroy() noexcept {
    if (ctx_ == nullptr) return;
    if (list_gone_hook h = detail::list_gone_slot(); h != nullptr) h(&ctx_->head);
    t_clr_rem_attrs(&ctx_->head);
    free(ctx_);
    ctx_ = nullptr;
  }
  // Refusals common to get and set: the handle, the kind, a type without value form.
  static status check_value(const type &t, kind want, int64_t m, const char *verb) noexcept {
    if (status s = detail::type_access::check(t, m); !s) return s;
    if (t.kind() == kind::record)
      return detail::status_access::fail(errc::no_value_form, "", 0, m, [&] {
        return "type '" + std::string(t.name()) + "' is a record type: its values have no form";
      });
    if (t.kind() != want)
      return detail::status_access::fail(errc::kind_mismatch, "", 0, m, [&] {
        return std::string(verb) + " of '" + std::string(t.name()) + "', which holds " +
               kind_name(t.kind()) + " values, with " + kind_name(want) + " elements";
      });
    return status();
  }
  static status check_keys(const type &t, const keys &k, int64_t m) noexcept {
    if (!k.too_many() && int32_t(k.size()) == t.key_count()) return status();
    return detail::status_access::fail(errc::shape_mismatch, "", 0, m, [&] {
      return "type '" + std::string(t.name()) + "' takes " + std::to_string(t.key_count()) +
             " key(s); the call gives " +
             (k.too_many() ? "more than " + std::to_string(keys::max) : std::to_string(k.size()));
    });
  }
  // The status of a failed C call. reading: a missing attribute is the reason; v: the count
  // vector of a set, checked against the bounds when the library reported nothing.
  status call_failed(const type &t, const char *call, int32_t rc, int64_t m, bool reading,
                     const int32_t *v, int32_t slots) const noexcept {
    const bool gone = ctx_ == nullptr || t_is_in_attlist(&ctx_->head, t.id()) != 1;
    const bool over = v != nullptr && !detail::within_bounds(t, v, slots) &&
                      !detail::status_access::pushed_since(m);
    const errc e = reading && gone ? errc::missing : errc::call_failed;
    return detail::status_access::fail(e, call, rc, m, [&] {
      std::string s = std::string(call) + " failed for '" + std::string(t.name()) + "'";
      if (over)
        s += ": a count is over the type's bound (refused without a report)";
      else if (e == errc::missing)
        s += ": the object has no such attribute";
      return s;
    });
  }
  // The count vector the C call builds from these arguments (for the bound diagnosis).
  static void fill_counts(const type &t, const keys &k, int32_t slot0, int32_t *v) noexcept {
    size_t next = 0;
    for (int32_t s = t.slots() - 1; s >= 0; --s) {
      v[s] = 0;
      if (s >= int32_t(t.dims().size()) || t.dims()[size_t(s)] != 0) continue;
      if (s == 0)
        v[0] = slot0;
      else if (next < k.size())
        v[s] = k[next++];
    }
  }

  // s null: the null string. terminated: s[n] is a zero (else the text is copied first).
  status set_text_value(const type &t, const keys &k, const char *s, size_t n,
                        bool terminated) noexcept;
  // Sets elements already laid out as the library lays them out (n of them at src). pad: a
  // char array may take fewer elements than it has (the rest zero).
  status set_elems(const type &t, const keys &k, const void *src, size_t n, bool pad,
                   int64_t m) noexcept;
  template <class E> status set_scalar(const type &t, E v, int64_t m) noexcept;

  qb_load_ctx *ctx_ = nullptr;
};

namespace detail {
struct object_access {
  static qb_load_ctx *ctx(object &o) noexcept { return o.make_cell() ? o.ctx_ : nullptr; }
};
} // namespace detail

template <class E> status object::set_scalar(const type &t, E v, int64_t m) noexcept {
  if (t.multi() || t.elements() != 1)
    return detail::status_access::fail(errc::shape_mismatch, "", 0, m, [&] {
      return "type '" + std::string(t.name()) + "' holds " +
             (t.multi() ? std::string("lists") : std::to_string(t.elements()) + " elements") +
             ": set a span or a range";
    });
  if (!make_cell()) return detail::status_access::fail(errc::no_memory, m);
  int32_t rc = 0;
  if (t.fixed()) { // an array of one element: the C call takes a pointer
    if constexpr (std::is_same_v<E, bool>) {
      int32_t w = v ? 1 : 0;
      rc = t_set_val(&ctx_->head, t.id(), static_cast<void *>(&w));
    } else {
      rc = t_set_val(&ctx_->head, t.id(), static_cast<void *>(&v));
    }
  } else if constexpr (std::is_same_v<E, char> || std::is_same_v<E, int32_t>) {
    rc = t_set_val(&ctx_->head, t.id(), int32_t(v));
  } else if constexpr (std::is_same_v<E, bool>) {
    rc = t_set_val(&ctx_->head, t.id(), int32_t(v ? 1 : 0));
  } else if constexpr (std::is_same_v<E, float> || std::is_same_v<E, double>) {
    rc = t_set_val(&ctx_->head, t.id(), double(v));
  } else {
    rc = t_set_val(&ctx_->head, t.id(), detail::vp(v));
  }
  if (rc != 1) return call_failed(t, "t_set_val", rc, m, false, nullptr, 0);
  return detail::status_access::success(m);
}

template <detail::set_scalar E> status object::set(const type &t, E v) noexcept {
  int64_t m = detail::status_access::mark();
  // An int for a real type: set when the real holds it exactly.
  if constexpr (std::is_same_v<E, int32_t>) {
    if (t.valid() && (t.kind() == kind::float32 || t.kind() == kind::float64)) {
      if (status s = check_value(t, t.kind(), m, "set"); !s) return s;
      if (t.kind() == kind::float64) return set_scalar(t, double(v), m);
      const float f = float(v);
      if (int64_t(f) != int64_t(v))
        return detail::status_access::fail(errc::inexact, "", 0, m, [&] {
          return "set of '" + std::string(t.name()) + "': " + std::to_string(v) +
                 " is no float value (the nearest is " + std::to_string(int64_t(f)) + ")";
        });
      return set_scalar(t, f, m);
    }
  }
  if (status s = check_value(t, detail::elem_traits<E>::k, m, "set"); !s) return s;
  return set_scalar(t, v, m);
}

inline status object::set_text_value(const type &t, const keys &k, const char *s, size_t n,
                                     bool terminated) noexcept {
  int64_t m = detail::status_access::mark();
  if (t.valid() && t.kind() == kind::chr) {
    if (status st = check_value(t, kind::chr, m, "set"); !st) return st;
    return set_elems(t, k, s, s != nullptr ? n : 0, true, m);
  }
  if (status st = check_value(t, kind::string, m, "set"); !st) return st;
  if (!k.empty() || t.multi() || t.elements() != 1)
    return detail::status_access::fail(errc::shape_mismatch, "", 0, m, [&] {
      return "type '" + std::string(t.name()) + "' holds " +
             (t.multi() ? std::string("lists") : std::to_string(t.elements()) + " elements") +
             ": set a range of strings";
    });
  try {
    std::string held;
    if (s != nullptr && !terminated) {
      held.assign(s, n);
      s = held.c_str();
    }
    return set_scalar<const char *>(t, s, m);
  } catch (...) {
    return detail::status_access::fail(errc::no_memory, m);
  }
}

inline status object::set_elems(const type &t, const keys &k, const void *src, size_t n, bool pad,
                                int64_t m) noexcept {
  if (!t.multi()) {
    if (!k.empty())
      return detail::status_access::fail(errc::shape_mismatch, "", 0, m, [&] {
        return "type '" + std::string(t.name()) + "' has no keys; the call gives " +
               std::to_string(k.size());
      });
    const int64_t want = t.elements();
    if (want < 0 || want > INT32_MAX / t.element_size() ||
        (pad ? int64_t(n) > want : int64_t(n) != want))
      return detail::status_access::fail(errc::size_mismatch, "", 0, m, [&] {
        return "type '" + std::string(t.name()) + "' holds " + std::to_string(want) + " " +
               kind_name(t.kind()) + " elements; the call gives " + std::to_string(n);
      });
    if (!make_cell()) return detail::status_access::fail(errc::no_memory, m);
    if (!t.fixed()) { // one element of a plain single value: the C call takes the value
      switch (t.kind()) {
      case kind::chr: return set_scalar<char>(t, n > 0 ? *static_cast<const char *>(src) : '\0', m);
      case kind::int32: return set_scalar<int32_t>(t, *static_cast<const int32_t *>(src), m);
      case kind::tbool: return set_scalar<bool>(t, *static_cast<const int32_t *>(src) != 0, m);
      case kind::float32: return set_scalar<float>(t, *static_cast<const float *>(src), m);
      case kind::float64: return set_scalar<double>(t, *static_cast<const double *>(src), m);
      case kind::string:
        return set_scalar<const char *>(t, *static_cast<const char *const *>(src), m);
      default: break;
      }
    }
    const void *p = src;
    void *padded = nullptr;
    if (int64_t(n) < want) { // a shorter text: zero-filled to the array's length
      padded = calloc(size_t(want), 1);
      if (padded == nullptr) return detail::status_access::fail(errc::no_memory, m);
      if (n > 0) memcpy(padded, src, n);
      p = padded;
    }
    int32_t rc = t_set_val(&ctx_->head, t.id(), detail::vp(p));
    free(padded);
    if (rc != 1) return call_failed(t, "t_set_val", rc, m, false, nullptr, 0);
    return detail::status_access::success(m);
  }
  if (status s = check_keys(t, k, m); !s) return s;
  // Whole items: slot 0 counts items of the fixed levels below the list.
  const int64_t per = t.elements(1);
  int64_t items = per > 0 ? int64_t(n) / per : -1;
  if (per <= 0 || int64_t(n) % per != 0 || items > INT32_MAX)
    return detail::status_access::fail(errc::size_mismatch, "", 0, m, [&] {
      return "type '" + std::string(t.name()) + "' holds items of " + std::to_string(per) +
             " elements; the call gives " + std::to_string(n);
    });
  if (!t.count_from_call() && n != 0)
    return detail::status_access::fail(errc::shape_mismatch, "", 0, m, [&] {
      return "type '" + std::string(t.name()) +
             "': t_set_val takes no element count for its bounded outer level and would store "
             "an empty entry";
    });
  if (!make_cell()) return detail::status_access::fail(errc::no_memory, m);
  int32_t a[detail::kMaxInts + 1] = {};
  size_t na = 0;
  for (size_t i = 0; i < k.size(); ++i)
    a[na++] = k[i];
  if (t.count_from_call()) a[na++] = int32_t(items);
  // A null source would fail in the library; an empty entry still needs an address.
  static const int64_t none = 0;
  int32_t rc = detail::set_val(&ctx_->head, t.id(), a, na, src != nullptr ? src : &none);
  if (rc != 1) {
    int32_t v[detail::kMaxInts + 1] = {};
    const bool fits = t.slots() <= int32_t(detail::kMaxInts + 1);
    if (fits) fill_counts(t, k, int32_t(items), v);
    return call_failed(t, "t_set_val", rc, m, false, fits ? v : nullptr, t.slots());
  }
  return detail::status_access::success(m);
}

template <detail::set_range R>
status object::set(const type &t, const keys &k, const R &r) noexcept {
  using E = std::remove_cv_t<std::ranges::range_value_t<const R>>;
  constexpr kind want = detail::set_kind<E>();
  int64_t m = detail::status_access::mark();
  if (status s = check_value(t, want, m, "set"); !s) return s;
  try {
    const size_t n = size_t(std::ranges::size(r));
    if constexpr (detail::is_plain_elem<E>) {
      if constexpr (std::ranges::contiguous_range<const R>) {
        return set_elems(t, k, std::ranges::data(r), n, false, m);
      } else {
        std::vector<E> tmp(std::ranges::begin(r), std::ranges::end(r));
        return set_elems(t, k, tmp.data(), tmp.size(), false, m);
      }
    } else if constexpr (std::is_same_v<E, bool>) {
      std::vector<int32_t> words;
      words.reserve(n);
      for (bool b : r)
        words.push_back(b ? 1 : 0);
      return set_elems(t, k, words.data(), words.size(), false, m);
    } else {
      // Strings: terminated copies where a view is not, then the pointers.
      std::vector<const char *> ptrs;
      std::vector<std::string> held;
      ptrs.reserve(n);
      if constexpr (std::is_same_v<E, std::string_view>) held.reserve(n);
      for (const auto &e : r) {
        if constexpr (std::is_same_v<E, std::string>) {
          ptrs.push_back(e.c_str());
        } else if constexpr (std::is_same_v<E, std::string_view>) {
          if (e.data() == nullptr) {
            ptrs.push_back(nullptr);
          } else {
            held.emplace_back(e);
            ptrs.push_back(held.back().c_str());
          }
        } else {
          ptrs.push_back(e);
        }
      }
      return set_elems(t, k, ptrs.data(), ptrs.size(), false, m);
    }
  } catch (...) {
    return detail::status_access::fail(errc::no_memory, m);
  }
}

template <class T> result<T> object::get(const type &t, const keys &k) const noexcept {
  using traits = detail::get_traits<T>;
  static_assert(traits::ok, "get<T>: T is char, int32_t, bool, float, double, std::string, "
                            "std::optional<std::string> or values<E>");
  int64_t m = detail::status_access::mark();
  if (status s = check_value(t, traits::k, m, "get"); !s) return s;
  // The layout first, then the attribute: a call that cannot fit is refused either way.
  if constexpr (traits::scalar) {
    if (t.multi() || t.elements() != 1 || !k.empty())
      return detail::status_access::fail(errc::shape_mismatch, "", 0, m, [&] {
        return "type '" + std::string(t.name()) + "' holds " +
               (t.multi() ? std::string("lists") : std::to_string(t.elements()) + " elements") +
               ": get values<E>";
      });
  } else if (!t.multi()) {
    if (!k.empty())
      return detail::status_access::fail(errc::shape_mismatch, "", 0, m, [&] {
        return "type '" + std::string(t.name()) + "' has no keys; the call gives " +
               std::to_string(k.size());
      });
    if (t.elements() < 0 || t.elements() > INT32_MAX / t.element_size())
      return detail::status_access::fail(errc::size_mismatch, "", 0, m, [&] {
        return "type '" + std::string(t.name()) + "' has no value size";
      });
  } else if (status s = check_keys(t, k, m); !s) {
    return s;
  }
  if (ctx_ == nullptr || t_is_in_attlist(&ctx_->head, t.id()) != 1)
    return detail::status_access::fail(errc::missing, "", 0, m, [&] {
      return "the object has no attribute '" + std::string(t.name()) + "'";
    });
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::optional<std::string>>) {
    char *s = nullptr;
    int32_t rc = t_get_val(&ctx_->head, t.id(), static_cast<void *>(&s));
    if (rc != 1) return call_failed(t, "t_get_val", rc, m, true, nullptr, 0);
    struct freer {
      char *p;
      ~freer() { free(p); }
    } own{s};
    if (s == nullptr) {
      if constexpr (std::is_same_v<T, std::string>)
        return detail::status_access::fail(errc::null_string, "", 0, m, [&] {
          return "'" + std::string(t.name()) +
                 "' holds the null string: get std::optional<std::string>";
        });
      else
        return T(std::nullopt);
    }
    try {
      return T(std::string(s));
    } catch (...) {
      return detail::status_access::fail(errc::no_memory, m);
    }
  } else if constexpr (traits::scalar) {
    // The element as the library holds it: tBool as its int32 word.
    std::conditional_t<std::is_same_v<T, bool>, int32_t, T> v{};
    int32_t rc = t_get_val(&ctx_->head, t.id(), static_cast<void *>(&v));
    if (rc != 1) return call_failed(t, "t_get_val", rc, m, true, nullptr, 0);
    if constexpr (std::is_same_v<T, bool>)
      return v != 0;
    else
      return v;
  } else {
    using E = typename traits::elem;
    if (!t.multi()) {
      const int64_t n = t.elements();
      void *buf = calloc(n > 0 ? size_t(n) : 1, size_t(t.element_size()));
      if (buf == nullptr) return detail::status_access::fail(errc::no_memory, m);
      int32_t rc = t_get_val(&ctx_->head, t.id(), buf);
      values<E> out = detail::values_access::make<E>(buf, size_t(n), true);
      if (rc != 1) return call_failed(t, "t_get_val", rc, m, true, nullptr, 0);
      return out;
    }
    int32_t cnt = 0;
    void *buf = nullptr;
    int32_t rc = detail::get_val(&ctx_->head, t.id(), k.data(), k.size(), &cnt, &buf);
    if (rc != 1) {
      free(buf); // the library hands no buffer out on failure
      return call_failed(t, "t_get_val", rc, m, true, nullptr, 0);
    }
    const int64_t n = buf != nullptr ? t.elements(cnt) : 0;
    return detail::values_access::make<E>(buf, n > 0 ? size_t(n) : 0, buf != nullptr);
  }
}

inline result<std::string> object::text(const type &t) const noexcept {
  int64_t m = detail::status_access::mark();
  if (status s = detail::type_access::check(t, m); !s) return s;
  qb_attr *none = nullptr;
  char *txt = nullptr;
  int32_t rc = t_get_attr(ctx_ != nullptr ? &ctx_->head : &none, t.id(), &txt);
  struct freer {
    char *p;
    ~freer() { free(p); }
  } own{txt};
  if (rc != 1) return call_failed(t, "t_get_attr", rc, m, true, nullptr, 0);
  try {
    std::string_view v(txt != nullptr ? txt : "");
    if (!v.empty() && v.back() == '\n') v.remove_suffix(1);
    return result<std::string>(std::string(v), detail::status_access::success(m));
  } catch (...) {
    return detail::status_access::fail(errc::no_memory, m);
  }
}

inline result<std::vector<attribute>> object::attributes() const noexcept {
  int64_t m = detail::status_access::mark();
  try {
    std::vector<attribute> out;
    size_t n = 0;
    for (const qb_attr *r = head(); r != nullptr; r = r->next)
      ++n;
    out.reserve(n);
    for (const qb_attr *r = head(); r != nullptr; r = r->next) {
      attribute a;
      a.id = r->id;
      result<type> t = type::of(r->id);
      if (t.reason() == errc::no_memory) return t.status();
      if (t) a.type = *t;
      a.value = value_view(a.type, r);
      out.push_back(std::move(a));
    }
    return result<std::vector<attribute>>(std::move(out), detail::status_access::success(m));
  } catch (...) {
    return detail::status_access::fail(errc::no_memory, m);
  }
}

inline result<std::vector<quarb::keys>> object::entry_keys(const type &t) const noexcept {
  int64_t m = detail::status_access::mark();
  if (status s = detail::type_access::check(t, m); !s) return s;
  if (!t.multi())
    return detail::status_access::fail(errc::shape_mismatch, "", 0, m, [&] {
      return "type '" + std::string(t.name()) + "' holds single values: they have no keys";
    });
  const qb_attr *rec = head();
  while (rec != nullptr && rec->id != t.id())
    rec = rec->next;
  if (rec == nullptr)
    return detail::status_access::fail(errc::missing, "", 0, m, [&] {
      return "the object has no attribute '" + std::string(t.name()) + "'";
    });
  try {
    const value_view v(t, rec);
    std::vector<quarb::keys> out;
    out.reserve(v.size());
    for (const entry_view &e : v)
      out.push_back(e.keys());
    return out;
  } catch (...) {
    return detail::status_access::fail(errc::no_memory, m);
  }
}

inline status object::set_text(const type &t, std::string_view text, const keys &k,
                               text_reading reading) noexcept {
  int64_t m = detail::status_access::mark();
  if (status s = detail::type_access::check(t, m); !s) return s;
  if (t.kind() == kind::record && t.multi())
    return detail::status_access::fail(errc::no_value_form, "", 0, m, [&] {
      return "type '" + std::string(t.name()) + "' is a record type: its values have no form";
    });
  const bool strict = reading == text_reading::strict;
  if (strict && text.find('\0') != std::string_view::npos)
    return detail::status_access::fail(errc::bad_text, "", 0, m, [&] {
      return "the text for '" + std::string(t.name()) + "' holds a zero byte at " +
             std::to_string(text.find('\0')) + ": a text ends at its first zero";
    });
  if (t.multi()) {
    // Without keys, the strict text of a keyed list gives every entry's keys.
    const bool keyed_text = strict && k.empty() && t.slots() > 1;
    if (!keyed_text)
      if (status s = check_keys(t, k, m); !s) return s;
  } else if (!k.empty()) {
    return detail::status_access::fail(errc::shape_mismatch, "", 0, m, [&] {
      return "type '" + std::string(t.name()) + "' has no keys; the call gives " +
             std::to_string(k.size());
    });
  }
  if (!make_cell()) return detail::status_access::fail(errc::no_memory, m);
  try {
    std::string tmp(text);
    if (strict) {
      int32_t rc =
          t_set_attr_text(&ctx_->head, t.id(), k.data(), int32_t(k.size()), tmp.c_str(), 0);
      if (rc != 1) return call_failed(t, "t_set_attr_text", rc, m, false, nullptr, 0);
      return detail::status_access::success(m);
    }
    int32_t rc = t.multi() ? detail::set_attr(&ctx_->head, t.id(), k.data(), k.size(), tmp.c_str())
                           : t_set_attr(&ctx_->head, t.id(), detail::vp(tmp.c_str()));
    if (rc != 1) return call_failed(t, "t_set_attr", rc, m, false, nullptr, 0);
    return detail::status_access::success(m);
  } catch (...) {
    return detail::status_access::fail(errc::no_memory, m);
  }
}

// ---- start-up ----

// t_init_attr: brings the library up once (the arguments go to the environment service).
inline status init(void *a1 = nullptr, void *a2 = nullptr, void *a3 = nullptr,
                   void *a4 = nullptr) noexcept {
  int64_t m = detail::status_access::mark();
  int32_t rc = t_init_attr(a1, a2, a3, a4);
  if (rc != 0)
    return detail::status_access::fail(errc::call_failed, "t_init_attr", rc, m, [] {
      return std::string("start-up could not read a definitions file");
    });
  return detail::status_access::success(m);
}

// ---- save and load ----

// Which attributes a save writes: all (but never those of t-marked types), or only those
// whose type carries the p mark alone.
enum class which : int32_t { all = 0, p_only = 1 };

// ---- what a load did to the stored values ----

// Stored values by what became of them (qb_load_counts of quarb.h): kept, exact, lossy,
// cut, dropped and skipped take each stored value once, replaced counts on top of them.
struct load_counts {
  int64_t kept = 0;     // kept as stored
  int64_t local = 0;    // of those, under a local type registered from the stored definitions
  int64_t exact = 0;    // converted to today's layout, every element kept
  int64_t lossy = 0;    // converted, an element changed or without a place (record kinds)
  int64_t cut = 0;      // converted, elements or opaque bytes beyond today's extent cut off
  int64_t dropped = 0;  // not loaded: no conversion to today's type
  int64_t skipped = 0;  // legacy values of a lost type, passed over
  int64_t replaced = 0; // records and keyed entries that a later one of the section replaced
  // Whether a stored value did not come back as it was: lossy, cut, dropped, skipped or
  // replaced.
  bool lost() const noexcept { return lossy + cut + dropped + skipped + replaced > 0; }
};

// The counts of one stored type.
struct type_counts {
  std::string name; // the stored type's name; empty for a value stored by id only
  int32_t id = 0;   // its stored id
  load_counts counts;
};

// What a load did, per stored type in the order first met; the counts quarb upgrade
// prints for the same file.
struct load_summary {
  load_counts total; // also counts records a section lost without a report (replaced)
  std::vector<type_counts> types;
  // The counts of a stored type by name, or null.
  const type_counts *find(std::string_view name) const noexcept {
    for (const type_counts &t : types)
      if (t.name == name) return &t;
    return nullptr;
  }
};

// The result of a load: the objects (or the failure's status) and the summary of what
// became of the stored values. A successful load may have lost values: lossy() says so,
// summary() says which.
class [[nodiscard]] load_result : public result<std::vector<object>> {
public:
  using result<std::vector<object>>::result;
  load_result(std::vector<object> objs, quarb::status s, load_summary sum) noexcept
      : result<std::vector<object>>(std::move(objs), std::move(s)), summary_(std::move(sum)) {}
  // A stored value did not come back as it was (converted with a loss, cut, dropped,
  // skipped, replaced).
  bool lossy() const noexcept { return summary_.total.lost(); }
  const load_summary &summary() const noexcept { return summary_; }

private:
  load_summary summary_;
};

namespace detail {

inline load_counts counts_of(const qb_load_counts &c) noexcept {
  load_counts o;
  o.kept = c.kept;
  o.local = c.local;
  o.exact = c.exact;
  o.lossy = c.lossy;
  o.cut = c.cut;
  o.dropped = c.dropped;
  o.skipped = c.skipped;
  o.replaced = c.replaced;
  return o;
}

// The C summary as a load_summary (may throw std::bad_alloc).
inline load_summary summary_of(const qb_load_summary &s) {
  load_summary out;
  out.total = counts_of(s.total);
  out.types.reserve(size_t(s.n_types > 0 ? s.n_types : 0));
  for (int32_t i = 0; i < s.n_types; ++i) {
    const qb_load_type_counts &t = s.types[i];
    out.types.push_back(type_counts{t.name != nullptr ? t.name : "", t.id, counts_of(t.counts)});
  }
  return out;
}

} // namespace detail

namespace detail {

inline status save_stream(FILE *f, std::span<const object *const> objs, which w,
                          int64_t m) noexcept {
  if (f == nullptr)
    return detail::status_access::fail(errc::io_error, "", 0, m,
                                       [] { return std::string("no stream"); });
  int32_t rc = t_store_attrs_definition(f);
  if (rc != 0)
    return detail::status_access::fail(errc::call_failed, "t_store_attrs_definition", rc, m, [] {
      return std::string("cannot write the definitions section");
    });
  for (size_t i = 0; i < objs.size(); ++i) {
    qb_attr *head = objs[i] != nullptr ? objs[i]->head() : nullptr;
    rc = t_write_attrs(f, &head, int32_t(w));
    if (rc != 1)
      return detail::status_access::fail(errc::call_failed, "t_write_attrs", rc, m, [i] {
        return "cannot write the attribute list of object " + std::to_string(i);
      });
  }
  return detail::status_access::success(m);
}

// The stream buffer of a save or load by path: 64 KiB, so that a file goes to and from the
// system in 64 KiB calls rather than the C library's default blocks (4 KiB with glibc),
// which costs several times more system time on large files. Declared before the stream
// it serves, so that it outlives the stream's close; without memory the stream keeps its
// own buffer.
struct stream_buffer {
  static constexpr size_t size = 65536;
  char *p = static_cast<char *>(malloc(size));
  stream_buffer() noexcept = default;
  stream_buffer(const stream_buffer &) = delete;
  stream_buffer &operator=(const stream_buffer &) = delete;
  ~stream_buffer() { free(p); }
  void give(FILE *f) const noexcept {
    if (p != nullptr && f != nullptr) setvbuf(f, p, _IOFBF, size);
  }
};

inline FILE *open_path(const std::filesystem::path &p, bool write) noexcept {
#if defined(_WIN32)
  return _wfopen(p.c_str(), write ? L"wb" : L"rb");
#else
  return fopen(p.c_str(), write ? "wb" : "rb");
#endif
}

inline status io_failure(const char *what, const std::filesystem::path &p, int err,
                         int64_t m) noexcept {
  return detail::status_access::fail(errc::io_error, "", 0, m, [&] {
    return std::string(what) + " '" + p.string() +
           "': " + (err != 0 ? std::generic_category().message(err) : std::string("failed"));
  });
}

// A failure of the safe write of a path: out of memory, or what failed on the way.
inline status file_failure(const safe_file &out, int64_t m) noexcept {
  if (out.error() == ENOMEM) return detail::status_access::fail(errc::no_memory, m);
  return detail::status_access::fail(errc::io_error, "", 0, m,
                                     [&] { return std::string(out.message()); });
}

// Writes into a new file beside the target and puts it in place once whole (see
// quarb_safe_file.hpp): a failure leaves the target as it was.
inline status save_path(const std::filesystem::path &p, std::span<const object *const> objs,
                        which w) noexcept {
  int64_t m = detail::status_access::mark();
  stream_buffer buffer;
  safe_file out(p);
  if (!out.open()) return file_failure(out, m);
  buffer.give(out.stream());
  status s = save_stream(out.stream(), objs, w, m);
  if (!s) { // a section that failed on a write error fails as that error, with its reports
    if (ferror(out.stream()) != 0 && !out.finish()) return file_failure(out, m);
    return s;
  }
  if (!out.commit()) return file_failure(out, m);
  return s;
}

// Pointers to objects held in a contiguous range, or a failure (out of memory).
inline bool pointers(std::span<const object> objs, std::vector<const object *> &out) noexcept {
  try {
    out.reserve(objs.size());
    for (const object &o : objs)
      out.push_back(&o);
    return true;
  } catch (...) {
    return false;
  }
}

// A load is not an edit: nothing of it is recorded for undo, and the history stays.
inline load_result load_stream(FILE *f, int64_t m) noexcept {
  if (f == nullptr)
    return detail::status_access::fail(errc::io_error, "", 0, m,
                                       [] { return std::string("no stream"); });
  detail::recording_off unrecorded;
  qb_proto *defs = nullptr;
  int32_t n_defs = 0;
  int32_t rc = t_load_attrs_definition(f, &defs, &n_defs);
  if (rc != 0)
    return detail::status_access::fail(errc::call_failed, "t_load_attrs_definition", rc, m, [] {
      return std::string("cannot read the definitions section");
    });
  struct release_defs {
    qb_proto **d;
    int32_t n;
    ~release_defs() { t_free_attrs_definition(d, n); }
  } release{&defs, n_defs};
  struct summary_holder {
    qb_load_summary s{};
    ~summary_holder() { t_free_load_summary(&s); }
  } sum;
  std::vector<object> out;
  try {
    for (size_t section = 0;; ++section) {
      int c = fgetc(f);
      if (c == EOF) {
        if (ferror(f) != 0)
          return detail::status_access::fail(errc::io_error, "", 0, m, [section] {
            return "read error before attribute list section " + std::to_string(section);
          });
        break;
      }
      if (ungetc(c, f) == EOF)
        return detail::status_access::fail(errc::io_error, "", 0, m,
                                           [] { return std::string("cannot put a byte back"); });
      out.emplace_back(); // in place first: a failure later frees nothing it read
      qb_load_ctx *ctx = detail::object_access::ctx(out.back());
      if (ctx == nullptr) return detail::status_access::fail(errc::no_memory, m);
      rc = t_read_attrs_summary(f, ctx, defs, n_defs, &sum.s);
      if (rc < 0)
        return detail::status_access::fail(
            errc::call_failed, "t_read_attrs_summary", rc, m,
            [section] { return "cannot read attribute list section " + std::to_string(section); });
    }
    load_summary summary = detail::summary_of(sum.s);
    return load_result(std::move(out), detail::status_access::success(m), std::move(summary));
  } catch (...) {
    return detail::status_access::fail(errc::no_memory, m);
  }
}

} // namespace detail

// Saves objects to an open stream (binary mode) at its position: the definitions section,
// then one attribute list section per object, in order (a null pointer: an object without
// attributes). The stream is not flushed: check fflush or fclose before trusting the file.
inline status save(FILE *f, std::span<const object *const> objs, which w = which::all) noexcept {
  return detail::save_stream(f, objs, w, detail::status_access::mark());
}
inline status save(FILE *f, std::initializer_list<const object *> objs,
                   which w = which::all) noexcept {
  return save(f, std::span<const object *const>(objs.begin(), objs.size()), w);
}
inline status save(FILE *f, std::span<const object> objs, which w = which::all) noexcept {
  std::vector<const object *> p;
  if (!detail::pointers(objs, p))
    return detail::status_access::fail(errc::no_memory, detail::status_access::mark());
  return save(f, std::span<const object *const>(p), w);
}
// Saves objects to the file at path: written to a new file beside it, checked, flushed to
// the device and put in its place (a symbolic link is written through; a device or a pipe
// is written directly). A failure leaves the file there as it was and no new file behind.
inline status save(const std::filesystem::path &path, std::span<const object *const> objs,
                   which w = which::all) noexcept {
  return detail::save_path(path, objs, w);
}
inline status save(const std::filesystem::path &path, std::initializer_list<const object *> objs,
                   which w = which::all) noexcept {
  return detail::save_path(path, std::span<const object *const>(objs.begin(), objs.size()), w);
}
inline status save(const std::filesystem::path &path, std::span<const object> objs,
                   which w = which::all) noexcept {
  std::vector<const object *> p;
  if (!detail::pointers(objs, p))
    return detail::status_access::fail(errc::no_memory, detail::status_access::mark());
  return detail::save_path(path, std::span<const object *const>(p), w);
}

// Loads a data file from an open stream (binary mode) at its start: the definitions
// section, then every attribute list section up to the end of the stream, one object each,
// values cast to today's types. Reports of a successful load (casts, local types) come in
// the result's status; what became of each stored value in its summary (lossy() when a
// value did not come back as it was stored). Nothing of a load is recorded for undo
// (recording is switched off for it and put back as it was): the undo history stays.
inline load_result load(FILE *f) noexcept {
  return detail::load_stream(f, detail::status_access::mark());
}
inline load_result load(const std::filesystem::path &path) noexcept {
  int64_t m = detail::status_access::mark();
  detail::stream_buffer buffer;
  errno = 0;
  FILE *f = detail::open_path(path, false);
  if (f == nullptr) return detail::io_failure("cannot open for reading", path, errno, m);
  buffer.give(f);
  load_result r = detail::load_stream(f, m);
  fclose(f);
  return r;
}

#ifndef QUARB_HPP_NO_QH_UNDO
// ---- undo and redo (quarb's default undo service, qh_undo.h) ----

namespace detail {
inline status replay(bool undoing) noexcept {
  int64_t m = detail::status_access::mark();
  const bool any = (undoing ? qh_undo_steps() : qh_undo_redo_steps()) > 0;
  const int32_t rc = undoing ? qh_undo_undo() : qh_undo_redo();
  const char *call = undoing ? "qh_undo_undo" : "qh_undo_redo";
  if (rc != 0)
    return detail::status_access::fail(errc::call_failed, call, rc, m, [&] {
      const char *what = undoing ? "undo" : "redo";
      return any ? std::string("the ") + what + " was refused or done in part"
                 : std::string("nothing to ") + what;
    });
  return detail::status_access::success(m);
}
} // namespace detail

// Undoes the newest undo step (qh_undo_undo): a failure when there is none, a group is
// open, or a frame of the step could not be replayed (its reports say why; the step's
// other frames are replayed and can be redone).
inline status undo() noexcept { return detail::replay(true); }
// Redoes the newest undone step (qh_undo_redo); failures as undo().
inline status redo() noexcept { return detail::replay(false); }
// Whether there is a step to undo or to redo.
inline bool can_undo() noexcept { return qh_undo_steps() > 0; }
inline bool can_redo() noexcept { return qh_undo_redo_steps() > 0; }

// A scoped undo group: the changes recorded while it lives (and until end()) are one undo
// step. Groups nest; the outermost makes the step. Undo and redo are refused while one is
// open.
class [[nodiscard]] undo_group {
public:
  undo_group() noexcept { open_ = qh_undo_begin_group() > 0; }
  ~undo_group() { end(); }
  undo_group(const undo_group &) = delete;
  undo_group &operator=(const undo_group &) = delete;
  // Closes the group before the end of its scope (once).
  void end() noexcept {
    if (open_) (void)qh_undo_end_group();
    open_ = false;
  }

private:
  bool open_ = false;
};
#endif

} // namespace quarb

#endif
