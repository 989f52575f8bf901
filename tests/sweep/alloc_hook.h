/* Failing allocator of the allocation sweep: the process's malloc family and global
   operator new/delete forward to glibc and count live blocks; an armed countdown makes
   exactly one allocation fail. */
#ifndef QUARB_SWEEP_ALLOC_HOOK_H
#define QUARB_SWEEP_ALLOC_HOOK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What happened between sweep_arm and sweep_disarm. */
typedef struct sweep_window {
  int fired;        /* the chosen allocation was failed */
  int64_t calls;    /* allocation calls made in the window (the failed one included) */
  const void *site; /* return address of the failed call (the caller of the allocator) */
} sweep_window;

/* From now on the n-th allocation call fails (n >= 1), once; n <= 0 fails none but still
   counts the calls. */
void sweep_arm(int64_t n);
/* Ends the window and tells what happened in it. */
sweep_window sweep_disarm(void);
/* Successful allocations minus releases of non-null blocks since the process started. */
int64_t sweep_live_blocks(void);

/* Block tracking for leak sites: between sweep_track_begin and sweep_track_end the blocks
   allocated and not yet freed are kept with their sites (up to a bound). sweep_track_end
   returns how many are left; sweep_track_site(i) is the site of survivor i. */
void sweep_track_begin(void);
int64_t sweep_track_end(void);
const void *sweep_track_site(int64_t i);

/* Shared with the operator new/delete replacements: a block of n bytes (aligned to align
   when it is not 0), or null when this call is the one to fail or glibc has none. */
void *sweep_hook_alloc(size_t n, size_t align, const void *site);
void sweep_hook_free(void *p);
/* Called at the failed allocation; a place for a debugger's breakpoint. */
void sweep_on_injected(void);

#ifdef __cplusplus
}
#endif

#endif
