/* Inspection API of quarb's default error-stack service (host/err_stack.cpp).

   The default service records every err_push / err_push_parm report in order and keeps
   the newest QH_ERR_MAX_REPORTS of them. It prints nothing unless the host or the
   environment asks for it. These functions let a host or a test read the reports back,
   take them off the stack, clear them, and choose where and when they are printed. A
   host that links its own error-stack service does not have them.

   A failing quarb call returns its failure result (see quarb.h) and leaves its reasons
   here, innermost first: read them with qh_err_count / qh_err_get / qh_err_format, or
   have them printed as they arrive. The C++ interface (quarb.hpp) takes the reports of
   each of its operations off the stack into the operation's status.

   Printing. Each printed report is one line, as qh_err_format gives it:
     quarb: CODE in FUNCTION (SOURCE:LINE): MESSAGE
   By default nothing is printed: err_prompt (which the library calls after a section
   read with fewer records than stored) leaves the reports pending. With the environment
   setting QUARB_REPORTS=prompt (read once, when the service is first used) or after
   qh_err_set_print_on_prompt(1), err_prompt prints the reports not printed before, then
   a note of the reports dropped before they were printed. With QUARB_REPORTS=stderr or
   after qh_err_set_print_on_push(1), each report is printed as soon as it is complete:
   when its parameters arrive (err_push_parm), at once for a code that takes none, and
   for an unknown code at the next err_push or err_prompt; the first report dropped
   unprinted since the last clear is noted at once, later ones at err_prompt. Any other
   value of QUARB_REPORTS is refused with a note on stderr and prints nothing. Quiet mode
   prints nothing at all, whatever else is set, and err_prompt then marks the pending
   reports presented. A report is printed once only.

   Ownership: every pointer handed out (codes, texts, catalogue entries) is owned by
   the service and must not be freed. Report texts stay valid until the report goes:
   qh_err_clear, qh_err_forget_since, or a full stack pushing it out (the oldest report
   goes first); only the parameters and message of the last report change, when
   err_push_parm attaches to it. Catalogue texts live for the whole process.

   Threads: none; like the library, the service runs in the host's single thread. */
#ifndef QH_ERR_H
#define QH_ERR_H

#include <stdint.h>
#include <stdio.h>
#include "qb_service_api.h"

/* Limits: the stack keeps the newest QH_ERR_MAX_REPORTS reports; a report pushed onto a
   full stack takes the place of the oldest, which qh_err_dropped counts. A report that
   cannot be recorded for lack of memory is dropped too (err_push returns 0). A text longer
   than QH_ERR_MAX_TEXT bytes (code, file, function, string parameter) is kept cut to that
   length, followed by "...". */
#define QH_ERR_MAX_REPORTS 100000
#define QH_ERR_MAX_TEXT 1024
#define QH_ERR_MAX_PARAMS 4

typedef struct qh_err_report {
  const char *code; /* as pushed */
  int32_t line;
  const char *file;                      /* "(null)" when pushed as null */
  const char *func;                      /* "(null)" when pushed as null */
  int32_t n_params;                      /* values read from err_push_parm: 0..QH_ERR_MAX_PARAMS */
  const char *params[QH_ERR_MAX_PARAMS]; /* as text: ints in decimal, a null string
                                            as "(null)"; null beyond n_params */
  const char *message;                   /* English text with the parameters filled in; notes a
                                            parameter-count mismatch or an unknown code */
  int32_t printed;                       /* non-zero once presented (printed, or passed
                                            over in quiet mode) */
} qh_err_report;

QB_SERVICE_BEGIN
/* Number of reports on the stack (at most QH_ERR_MAX_REPORTS). */
QB_SERVICE_API int32_t qh_err_count(void);
/* Fills *out with report i (0 = oldest); 1 on success, 0 for a bad index or null out. */
QB_SERVICE_API int qh_err_get(int32_t i, qh_err_report *out);
/* Writes the line err_prompt prints for report i (without newline) into buf, cut to
   size - 1 bytes and NUL-terminated when size > 0; returns the full length, or -1 for
   a bad index. buf may be null when size is 0. */
QB_SERVICE_API int32_t qh_err_format(int32_t i, char *buf, int32_t size);
/* Forgets all reports and the dropped count; invalidates every pointer handed out. */
QB_SERVICE_API void qh_err_clear(void);
/* Reports lost since the last clear: pushed out of a full stack by newer ones, or not
   recorded for lack of memory. */
QB_SERVICE_API int32_t qh_err_dropped(void);

/* Taking reports off the stack. Every report gets a number when it is pushed, one more
   than the report before it, and keeps it; numbers are never given again (not after a
   clear either). A caller notes the position before its calls and then reads and takes
   what they pushed:
     int64_t at = qh_err_position();
     ... calls ...
     for (int32_t i = qh_err_first_since(at); i < qh_err_count(); ++i) qh_err_get(i, &r);
     qh_err_forget_since(at);
   Position: the number the next report gets. */
QB_SERVICE_API int64_t qh_err_position(void);
/* Index of the oldest report on the stack numbered position or later; qh_err_count() when
   there is none. */
QB_SERVICE_API int32_t qh_err_first_since(int64_t position);
/* Forgets the reports numbered position or later (the newest ones) and returns how many:
   they are not printed, and not counted as dropped. */
QB_SERVICE_API int32_t qh_err_forget_since(int64_t position);

/* quiet non-zero: nothing is printed, whatever else is set (err_prompt marks the pending
   reports printed); 0: printing as the settings below say. */
QB_SERVICE_API void qh_err_set_quiet(int quiet);
/* Prints to stream from now on; null: stderr (the default). The stream must stay open
   while it is set. */
QB_SERVICE_API void qh_err_set_stream(FILE *stream);
/* on non-zero: each report is printed as soon as it is complete, as QUARB_REPORTS=stderr
   does; 0: not (err_prompt prints them when qh_err_print_on_prompt() is 1). Reports not
   printed yet are printed, in order, when the next one completes. Overrides
   QUARB_REPORTS. */
QB_SERVICE_API void qh_err_set_print_on_push(int on);
/* 1 when reports are printed as soon as they are complete, else 0. */
QB_SERVICE_API int qh_err_print_on_push(void);
/* on non-zero: err_prompt prints the reports not printed before, as QUARB_REPORTS=prompt
   does; 0: err_prompt prints nothing (unless reports are printed as pushed). Overrides
   QUARB_REPORTS. */
QB_SERVICE_API void qh_err_set_print_on_prompt(int on);
/* 1 when err_prompt prints the pending reports, else 0. */
QB_SERVICE_API int qh_err_print_on_prompt(void);

/* Catalogue of the codes the service knows: the rows of QB_REPORT_CODES
   (services/qb_codes.h), in that order. */
/* Number of parameters of code, -1 for an unknown or null code. */
QB_SERVICE_API int32_t qh_err_catalogue_params(const char *code);
/* Parameter types of code in order, one letter each ('s' string, 'i' int32; "" for
   none), or null for an unknown code. */
QB_SERVICE_API const char *qh_err_catalogue_types(const char *code);
/* Code of catalogue entry i (0-based), or null past the end. */
QB_SERVICE_API const char *qh_err_catalogue_code(int32_t i);
QB_SERVICE_END

#endif
