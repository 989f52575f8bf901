// Reports to the host's error stack. Each code is named by its row in the codes table
// (services/qb_codes.h); the reporting site's parameters are checked against the row's
// parameter types when the site compiles:
//   QB_REPORT(NO_MEMORY, QB_SRC_ATTR, "t_init_attr");
//   QB_REPORT_P(NOT_FOUND_ID, QB_SRC_PUB, func, 1, id);
#ifndef QUARB_CORE_REPORT_H
#define QUARB_CORE_REPORT_H

#include <stdint.h>

#include <type_traits>

#include "err_stack.h"
#include "qb_codes.h"
#include "state.h"

// A report code: its text and its parameter types ('s' string, 'i' int32).
struct qb_code {
  const char *text;
  const char *types;
};

namespace qb_codes {
#define QB_CODE_CONSTANT(name, types_, msg)                                                        \
  inline constexpr qb_code name{QB_CODE_PREFIX #name, types_};
QB_REPORT_CODES(QB_CODE_CONSTANT)
#undef QB_CODE_CONSTANT
} // namespace qb_codes

namespace qb_report_detail {
constexpr int32_t n_types(const char *t) {
  int32_t n = 0;
  while (t[n] != '\0')
    ++n;
  return n;
}
template <class A> constexpr char type_letter() {
  using T = std::decay_t<A>;
  if constexpr (std::is_convertible_v<T, const char *>)
    return 's';
  else if constexpr (std::is_integral_v<T> && sizeof(T) <= sizeof(int32_t))
    return 'i';
  else
    return '?';
}
template <class... A> constexpr bool types_fit(const char *t) {
  const char letters[] = {type_letter<A>()..., '\0'};
  for (int32_t k = 0; k < int32_t(sizeof...(A)); ++k)
    if (t[k] != letters[k]) return false;
  return t[sizeof...(A)] == '\0';
}
} // namespace qb_report_detail

template <const qb_code &C> inline void qb_report(int32_t line, const char *src, const char *func) {
  static_assert(qb_report_detail::n_types(C.types) == 0, "this code takes parameters");
  if constexpr (&C == &qb_codes::NO_MEMORY) ++g_qb.n_no_memory;
  (void)err_push(C.text, line, src, func);
}

template <const qb_code &C, int32_t N, class... A>
inline void qb_report_p(int32_t line, const char *src, const char *func, A... params) {
  static_assert(N == int32_t(sizeof...(A)), "parameter count and parameters differ");
  static_assert(qb_report_detail::types_fit<A...>(C.types),
                "parameters do not match the code's parameter types");
  if (err_push(C.text, line, src, func) != 0) err_push_parm(N, params...);
}

// Pushes a report; the parameters follow only when the service recorded it.
#define QB_REPORT(code, src, func) qb_report<qb_codes::code>(__LINE__, src, func)
#define QB_REPORT_P(code, src, func, n, ...)                                                       \
  qb_report_p<qb_codes::code, n>(__LINE__, src, func, __VA_ARGS__)

#endif
