/* Inspection API of quarb's default error-stack service (host/err_stack.cpp).

   The default service records every err_push / err_push_parm report in order and
   prints the pending ones to stderr on err_prompt. These functions let a host or a
   test read the reports back, clear them, choose where and when they are printed, or
   silence the printing. A host that links its own error-stack service does not have
   them.

   A failing quarb call returns its failure result (see quarb.h) and leaves its reasons
   here, innermost first: read them with qh_err_count / qh_err_get / qh_err_format, or
   have them printed as they arrive.

   Printing. Each printed report is one line, as qh_err_format gives it:
     quarb: CODE in FUNCTION (SOURCE:LINE): MESSAGE
   err_prompt prints the reports not printed before, then a note of the reports dropped
   since the last note. With the environment setting QUARB_REPORTS=stderr (read once,
   when the service is first used) or after qh_err_set_print_on_push(1), each report is
   printed as soon as it is complete: when its parameters arrive (err_push_parm), at
   once for a code that takes none, and for an unknown code at the next err_push or
   err_prompt; the first report dropped since the last clear is noted at once. Any
   other value of QUARB_REPORTS is refused with a note on stderr and leaves printing to
   err_prompt. Quiet mode prints nothing at all. A report is printed once only.

   Ownership: every pointer handed out (codes, texts, catalogue entries) is owned by
   the service and must not be freed. Report texts stay valid until qh_err_clear;
   only the parameters and message of the last report change, when err_push_parm
   attaches to it. Catalogue texts live for the whole process.

   Threads: none; like the library, the service runs in the host's single thread. */
#ifndef QH_ERR_H
#define QH_ERR_H

#include <stdint.h>
#include <stdio.h>
#include "qb_service_api.h"

/* Limits: reports beyond QH_ERR_MAX_REPORTS, and reports that cannot be recorded for lack
   of memory, are dropped (err_push returns 0 and qh_err_dropped counts them); a text longer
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
/* Number of reports recorded since the last clear. */
QB_SERVICE_API int32_t qh_err_count(void);
/* Fills *out with report i (0 = oldest); 1 on success, 0 for a bad index or null out. */
QB_SERVICE_API int qh_err_get(int32_t i, qh_err_report *out);
/* Writes the line err_prompt prints for report i (without newline) into buf, cut to
   size - 1 bytes and NUL-terminated when size > 0; returns the full length, or -1 for
   a bad index. buf may be null when size is 0. */
QB_SERVICE_API int32_t qh_err_format(int32_t i, char *buf, int32_t size);
/* Forgets all reports and the dropped count; invalidates every pointer handed out. */
QB_SERVICE_API void qh_err_clear(void);
/* Reports refused since the last clear because the stack was full or memory ran out. */
QB_SERVICE_API int32_t qh_err_dropped(void);
/* quiet non-zero: nothing is printed (reports are still marked printed). */
QB_SERVICE_API void qh_err_set_quiet(int quiet);
/* Prints to stream from now on; null: stderr (the default). The stream must stay open
   while it is set. */
QB_SERVICE_API void qh_err_set_stream(FILE *stream);
/* on non-zero: each report is printed as soon as it is complete, as QUARB_REPORTS=stderr
   does; 0: reports wait for err_prompt. Reports not printed yet are printed, in order,
   when the next one completes. Overrides QUARB_REPORTS. */
QB_SERVICE_API void qh_err_set_print_on_push(int on);
/* 1 when reports are printed as soon as they are complete, else 0. */
QB_SERVICE_API int qh_err_print_on_push(void);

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
