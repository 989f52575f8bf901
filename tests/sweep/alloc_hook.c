/* The malloc family of the allocation sweep, replacing glibc's in this executable (and,
   through symbol interposition, for the C and C++ runtimes too). */
#include "alloc_hook.h"

#include <errno.h>
#include <stdlib.h>

/* Puts counting and a one-shot failure in front of glibc's allocator. An allocation call first
   passes inject, which may refuse it, then goes to a __libc_ function, and note adds a successful
   new block to the live count and the tracking table; releases meet in sweep_hook_free. Arming and
   tracking are independent windows over shared plain variables, so both suit one thread at a time.
   The exported functions need default visibility to be interposed, and noinline so that their
   return address is the caller's. */
#define SWEEP_EXPORT __attribute__((visibility("default"), noinline))

/* glibc's own entry points: calling malloc or free from here would come back into the replacements
   below. */
void *__libc_malloc(size_t n);
void *__libc_calloc(size_t n, size_t size);
void *__libc_realloc(void *p, size_t n);
void *__libc_memalign(size_t align, size_t n);
void __libc_free(void *p);

/* Plain zero-initialised state: allocations start before any constructor runs. */
static int64_t g_live;
static int g_armed;
static int64_t g_target;
static int64_t g_calls;
static int g_fired;
static const void *g_site;

/* Tracked blocks: a small table, searched from its end (recent blocks go first). */
#define SWEEP_TRACK_MAX 8192
/* A fixed array, because a growing table would have to allocate from inside the allocator. */
static struct {
  void *p;
  const void *site;
} g_track[SWEEP_TRACK_MAX];
static int64_t g_n_track;
static int g_tracking;

/* Once the table is full, further blocks go untracked though they still count as live, so the
   survivors listed can be fewer than the blocks left. */
static void track_add(void *p, const void *site) {
  if (!g_tracking || p == NULL || g_n_track >= SWEEP_TRACK_MAX) return;
  g_track[g_n_track].p = p;
  g_track[g_n_track].site = site;
  ++g_n_track;
}

static int64_t track_find(const void *p) {
  for (int64_t i = g_n_track; i-- > 0;)
    if (g_track[i].p == p) return i;
  return -1;
}

static void track_remove(const void *p) {
  if (!g_tracking || p == NULL) return;
  int64_t i = track_find(p);
  if (i < 0) return;
  /* The last entry fills the gap: removing index 1 of 5 moves entry 4 there and leaves 4 entries,
     so the table does not keep allocation order. */
  g_track[i] = g_track[--g_n_track];
}

void sweep_track_begin(void) {
  g_n_track = 0;
  g_tracking = 1;
}

/* The entries stay in place after tracking stops, so the sites can be read until the next
   sweep_track_begin. */
int64_t sweep_track_end(void) {
  g_tracking = 0;
  return g_n_track;
}

const void *sweep_track_site(int64_t i) { return i >= 0 && i < g_n_track ? g_track[i].site : NULL; }

void sweep_arm(int64_t n) {
  g_calls = 0;
  g_fired = 0;
  g_site = NULL;
  g_target = n;
  g_armed = 1;
}

sweep_window sweep_disarm(void) {
  g_armed = 0;
  sweep_window w;
  w.fired = g_fired;
  w.calls = g_calls;
  w.site = g_site;
  return w;
}

int64_t sweep_live_blocks(void) { return g_live; }

/* The empty asm statement counts as a side effect, which keeps calls to this otherwise empty
   function from being optimised away. */
__attribute__((noinline)) void sweep_on_injected(void) { __asm__ volatile(""); }

/* Counts an allocation call; non-zero when it is the one to fail. */
static int inject(const void *site) {
  if (!g_armed) return 0;
  /* Equality makes the failure happen once: with target 3, calls 1 and 2 pass, the third fails,
     and the fourth passes because the count has moved on. */
  if (++g_calls != g_target) return 0;
  g_fired = 1;
  g_site = site;
  sweep_on_injected();
  return 1;
}

static void *note(void *p, const void *site) {
  if (p != NULL) ++g_live;
  track_add(p, site);
  return p;
}

void *sweep_hook_alloc(size_t n, size_t align, const void *site) {
  if (inject(site)) return NULL;
  /* operator new must give a non-null pointer even for 0 bytes, so one byte is requested. */
  if (n == 0) n = 1;
  return note(align != 0 ? __libc_memalign(align, n) : __libc_malloc(n), site);
}

void sweep_hook_free(void *p) {
  if (p == NULL) return;
  --g_live;
  /* Forgotten before the release, while the address still belongs to this block. */
  track_remove(p);
  __libc_free(p);
}

SWEEP_EXPORT void *malloc(size_t n) {
  const void *site = __builtin_return_address(0);
  if (inject(site)) {
    errno = ENOMEM;
    return NULL;
  }
  return note(__libc_malloc(n), site);
}

SWEEP_EXPORT void *calloc(size_t n, size_t size) {
  const void *site = __builtin_return_address(0);
  if (inject(site)) {
    errno = ENOMEM;
    return NULL;
  }
  /* A product of n and size that overflows is left to glibc, whose null result note does not count
     as live. */
  return note(__libc_calloc(n, size), site);
}

/* Resizing an existing block counts as an allocation call and can be failed, but leaves the live
   count alone. A null p makes a new block, which note counts. */
SWEEP_EXPORT void *realloc(void *p, size_t n) {
  if (p != NULL && n == 0) { /* glibc's realloc to 0 bytes frees the block */
    sweep_hook_free(p);
    return NULL;
  }
  const void *site = __builtin_return_address(0);
  if (inject(site)) {
    errno = ENOMEM;
    return NULL; /* the block stays as it was */
  }
  void *r = __libc_realloc(p, n);
  if (p == NULL) return note(r, site);
  if (r != NULL && g_tracking) { /* still one block, perhaps moved */
    int64_t i = track_find(p);
    /* Only the address changes; the block keeps the site of its first allocation. */
    if (i >= 0) g_track[i].p = r;
  }
  return r;
}

SWEEP_EXPORT void free(void *p) { sweep_hook_free(p); }

/* A power of two shares no bit with its predecessor: 32 & 31 is 0, while 24 & 23 is 16. */
static int power_of_two(size_t a) { return a != 0 && (a & (a - 1)) == 0; }

/* Reports failure by its return value and then leaves *out unwritten. The alignment is checked
   before inject, so a rejected call does not use up the countdown. */
SWEEP_EXPORT int posix_memalign(void **out, size_t align, size_t n) {
  if (!power_of_two(align) || align % sizeof(void *) != 0) return EINVAL;
  const void *site = __builtin_return_address(0);
  if (inject(site)) return ENOMEM;
  void *p = note(__libc_memalign(align, n), site);
  if (p == NULL) return ENOMEM;
  *out = p;
  return 0;
}

SWEEP_EXPORT void *aligned_alloc(size_t align, size_t n) {
  if (!power_of_two(align)) {
    errno = EINVAL;
    return NULL;
  }
  const void *site = __builtin_return_address(0);
  if (inject(site)) {
    errno = ENOMEM;
    return NULL;
  }
  return note(__libc_memalign(align, n), site);
}

/* The alignment goes to glibc unchecked, unlike in aligned_alloc. */
SWEEP_EXPORT void *memalign(size_t align, size_t n) {
  const void *site = __builtin_return_address(0);
  if (inject(site)) {
    errno = ENOMEM;
    return NULL;
  }
  return note(__libc_memalign(align, n), site);
}
