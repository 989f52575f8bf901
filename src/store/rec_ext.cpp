// The record I/O service's optional extension: looked up in the module that holds the
// service's rec_read_int, so that a host's own service, with or without the extension,
// is never mixed with the table of another module's service.
#include "rec_ext.h"

#include <stddef.h>
#include <string.h>

#include <bit>
#include <limits>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#elif defined(__ELF__)
#include <dlfcn.h>
// A service without the extension leaves it undefined: the weak reference is then null,
// in a shared library and in a static link alike.
extern "C" __attribute__((weak)) const rec_io_ext_table *rec_io_ext(void);
#endif

namespace {

// Items that move as blocks are the element buffers' own bytes: IEEE numbers in the byte
// order of the file, and nothing else.
constexpr bool kLittleEndian = std::endian::native == std::endian::little;
static_assert(std::numeric_limits<float>::is_iec559 && sizeof(float) == 4, "IEEE float");
static_assert(std::numeric_limits<double>::is_iec559 && sizeof(double) == 8, "IEEE double");

using ext_fn = const rec_io_ext_table *(*)();

#if defined(_WIN32)
HMODULE module_of(const void *addr) {
  HMODULE m = nullptr;
  if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                             GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         static_cast<LPCWSTR>(addr), &m) == 0)
    return nullptr;
  return m;
}

// The address the import table of module self binds the function `name` to, or null
// when self does not import it (the services are linked into self). A call to an
// imported function goes through a stub in self; its address in the DLL that exports it
// is the bound entry.
const void *bound_import(HMODULE self, const char *name) {
  const auto *base = reinterpret_cast<const unsigned char *>(self);
  const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE) return nullptr;
  const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
  if (nt->Signature != IMAGE_NT_SIGNATURE ||
      nt->OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_IMPORT)
    return nullptr;
  const IMAGE_DATA_DIRECTORY &dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (dir.VirtualAddress == 0) return nullptr;
  for (const auto *d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR *>(base + dir.VirtualAddress);
       d->Name != 0; ++d) {
    if (d->OriginalFirstThunk == 0) continue; // no names to match
    const auto *names = reinterpret_cast<const IMAGE_THUNK_DATA *>(base + d->OriginalFirstThunk);
    const auto *bound = reinterpret_cast<const IMAGE_THUNK_DATA *>(base + d->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++bound) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const auto *by =
          reinterpret_cast<const IMAGE_IMPORT_BY_NAME *>(base + names->u1.AddressOfData);
      if (strcmp(reinterpret_cast<const char *>(by->Name), name) == 0)
        return reinterpret_cast<const void *>(bound->u1.Function);
    }
  }
  return nullptr;
}

// rec_io_ext exported by the module whose rec_read_int the library calls: the DLL its
// import names, or, linked in, the library's own module (a program exports it as a DLL
// does, from the services' export marks).
ext_fn find_ext() {
  HMODULE self = module_of(reinterpret_cast<const void *>(&store_rec_ext_lookup));
  if (self == nullptr) return nullptr;
  const void *target = bound_import(self, "rec_read_int");
  HMODULE services = target != nullptr ? module_of(target) : self;
  if (services == nullptr) return nullptr;
  return reinterpret_cast<ext_fn>(
      reinterpret_cast<void (*)()>(GetProcAddress(services, "rec_io_ext")));
}
#elif defined(__ELF__)
// The weak rec_io_ext, when it lies in the object that rec_read_int resolved to: a host
// whose program defines the nine calls itself still loads the default services' library
// (the library needs it), whose rec_io_ext would otherwise be taken for the host's.
ext_fn find_ext() {
  ext_fn f = &rec_io_ext;
  if (f == nullptr) return nullptr;
  Dl_info item{}, ext{};
  if (dladdr(reinterpret_cast<void *>(&rec_read_int), &item) == 0 ||
      dladdr(reinterpret_cast<void *>(f), &ext) == 0 || item.dli_fbase != ext.dli_fbase)
    return nullptr;
  return f;
}
#else
ext_fn find_ext() { return nullptr; }
#endif

// Whether a table holds the member that ends at byte `end` of today's layout.
bool has_member(const rec_io_ext_table *t, size_t end) { return t != nullptr && t->size >= end; }

void take(const rec_io_ext_table *t) {
  g_qb.rec_ext = t;
  g_qb.rec_ext_known = true;
  g_qb.rec_plain_items = kLittleEndian &&
                         has_member(t, offsetof(rec_io_ext_table, flags) + sizeof(t->flags)) &&
                         (t->flags & REC_IO_PLAIN_ITEMS) != 0;
}

} // namespace

const rec_io_ext_table *store_rec_ext_lookup() {
  if (!g_qb.rec_ext_known) {
    ext_fn f = find_ext();
    take(f != nullptr ? f() : nullptr);
  }
  return g_qb.rec_ext;
}

void store_use_rec_ext(const rec_io_ext_table *t) { take(t); }

void store_forget_rec_ext() {
  g_qb.rec_ext = nullptr;
  g_qb.rec_ext_known = false;
  g_qb.rec_plain_items = false;
}

int store_read_name(FILE *f, char *buf, size_t cap, char **s) {
  const rec_io_ext_table *t = store_rec_ext();
  if (has_member(t, offsetof(rec_io_ext_table, read_str_into) + sizeof(t->read_str_into)) &&
      t->read_str_into != nullptr && cap > 0)
    return t->read_str_into(f, buf, cap, s);
  return rec_read_str(f, s);
}
