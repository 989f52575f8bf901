// quarb_safe_file.hpp: replaces a file only by a complete, checked new one. Header-only
// C++20; needs nothing but the standard library and the platform.
//
//   quarb::safe_file out(path);
//   if (!out.open()) ...                  // out.message(), out.error()
//   write to out.stream() ...             // a binary FILE *
//   if (!out.finish()) ...                // flushed, checked, on the device, closed
//   (the new file is complete here and can be read back by out.temp_path())
//   if (!out.commit()) ...                // put in place of path atomically
//
// - The new file is written beside the target under the name
//   `<name>.quarb-tmp-<pid>-<n>` and renamed over it once complete (POSIX rename, then a
//   flush of the directory; Windows MoveFileExW with MOVEFILE_REPLACE_EXISTING and
//   MOVEFILE_WRITE_THROUGH). The target is never removed first: until the rename it is
//   as it was, and after it the new file is whole.
// - open() removes the temporary files of this target that a writer left when it was
//   killed: `<name>.quarb-tmp-<pid>-<n>` and `<name>.upgrade-<pid>` (of earlier upgrade
//   commands) whose process no longer runs. A file of a live process is left.
// - A symbolic link is written through: the link stays and its final target is replaced
//   (the temporary file goes beside that target).
// - A target that exists and is not a regular file (a device, a pipe) is written directly:
//   no temporary file, nothing to rename; direct() tells.
// - A replaced file keeps its permission bits, and its owner and group where the system
//   lets the writer keep them (POSIX); a new file gets 0666 less the umask.
// - Any failure closes and removes the temporary file: the target is as it was. message()
//   says what failed (naming the paths, and saying when the target is untouched) and
//   error() gives the errno value. Without commit() the destructor does the same.
// - No function throws: a failed allocation is a failure with ENOMEM.
#ifndef QUARB_SAFE_FILE_HPP
#define QUARB_SAFE_FILE_HPP

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#if defined(_WIN32)
#include <io.h>
#include <process.h>
#include <stdint.h>
#include <wchar.h>
#else
#include <dirent.h>
#include <signal.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace quarb {

namespace safe_file_detail {

#if defined(_WIN32)
// The few Win32 calls needed, declared with their exact signatures so that a host's
// translation unit does not get <windows.h> (BOOL int, DWORD unsigned long, HANDLE void *).
extern "C" {
__declspec(dllimport) int __stdcall MoveFileExW(const wchar_t *from, const wchar_t *to,
                                                unsigned long flags);
__declspec(dllimport) void *__stdcall OpenProcess(unsigned long access, int inherit,
                                                  unsigned long pid);
__declspec(dllimport) int __stdcall GetExitCodeProcess(void *process, unsigned long *code);
__declspec(dllimport) int __stdcall CloseHandle(void *handle);
__declspec(dllimport) unsigned long __stdcall GetLastError(void);
}
constexpr unsigned long kMoveReplaceExisting = 0x1, kMoveWriteThrough = 0x8;
constexpr unsigned long kQueryLimitedInformation = 0x1000, kStillActive = 259;
constexpr unsigned long kErrorInvalidParameter = 87;

// The errno value nearest to a Win32 error of a file operation.
inline int errno_of(unsigned long e) noexcept {
  switch (e) {
  case 2:                        // ERROR_FILE_NOT_FOUND
  case 3: return ENOENT;         // ERROR_PATH_NOT_FOUND
  case 5:                        // ERROR_ACCESS_DENIED
  case 32:                       // ERROR_SHARING_VIOLATION
  case 33: return EACCES;        // ERROR_LOCK_VIOLATION
  case 17: return EXDEV;         // ERROR_NOT_SAME_DEVICE
  case 39:                       // ERROR_HANDLE_DISK_FULL
  case 112: return ENOSPC;       // ERROR_DISK_FULL
  case 206: return ENAMETOOLONG; // ERROR_FILENAME_EXCED_RANGE
  default: return EIO;
  }
}
#endif

inline long own_pid() noexcept {
#if defined(_WIN32)
  return long(_getpid());
#else
  return long(getpid());
#endif
}

// True only when no process of that id runs (a process of another user runs).
inline bool process_gone(long pid) noexcept {
  if (pid <= 0) return false;
  if (pid == own_pid()) return false;
#if defined(_WIN32)
  void *h = OpenProcess(kQueryLimitedInformation, 0, static_cast<unsigned long>(pid));
  if (h == nullptr) return GetLastError() == kErrorInvalidParameter;
  unsigned long code = 0;
  const bool gone = GetExitCodeProcess(h, &code) != 0 && code != kStillActive;
  CloseHandle(h);
  return gone;
#else
  return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
#endif
}

using string_type = std::filesystem::path::string_type;

inline void append(string_type &s, std::string_view ascii) {
  for (char c : ascii)
    s.push_back(static_cast<std::filesystem::path::value_type>(c));
}

// The process id in rest, when rest is `<pid>` (with_serial false) or `<pid>-<n>`; else 0.
inline long stale_pid(const std::filesystem::path::value_type *rest, std::size_t n,
                      bool with_serial) {
  long pid = 0;
  std::size_t i = 0;
  for (; i < n && rest[i] >= '0' && rest[i] <= '9'; ++i) {
    if (i == 10) return 0;
    pid = pid * 10 + long(rest[i] - '0');
  }
  if (i == 0 || pid > 0x7FFFFFFFL) return 0;
  if (!with_serial) return i == n ? pid : 0;
  if (i == n || rest[i] != '-') return 0;
  std::size_t digits = 0;
  for (++i; i < n && rest[i] >= '0' && rest[i] <= '9'; ++i)
    ++digits;
  return i == n && digits > 0 ? pid : 0;
}

// The serial number of the next temporary file of this process.
inline unsigned next_serial() noexcept {
  static std::atomic<unsigned> serial{0};
  return ++serial;
}

} // namespace safe_file_detail

class safe_file {
public:
  explicit safe_file(const std::filesystem::path &target) noexcept {
    try {
      target_ = target;
    } catch (...) {
      fail(ENOMEM, nullptr, nullptr);
    }
  }
  ~safe_file() { discard(); }
  safe_file(const safe_file &) = delete;
  safe_file &operator=(const safe_file &) = delete;

  // Opens the new file (or the target itself, for a direct write); false on failure.
  bool open() noexcept;
  // The stream to write to while open, else null.
  FILE *stream() const noexcept { return f_; }
  // Flushes and checks the stream, puts the file on the device and closes it; false on
  // failure (and then nothing of the new file is left). Afterwards a temporary file is
  // complete and may be read back by temp_path(). A direct write ends here.
  bool finish() noexcept;
  // finish() when not done, then puts the new file in place of the target and flushes
  // the directory; false on failure. The target is untouched after a failure unless
  // replaced() (the directory could not be flushed after the rename).
  bool commit() noexcept;
  // Closes the stream and removes the temporary file: nothing is replaced.
  void discard() noexcept;

  bool direct() const noexcept { return direct_; }
  // The temporary file (empty for a direct write), as long as it exists.
  const std::filesystem::path &temp_path() const noexcept { return temp_; }
  // The file that is replaced: the target, or the final target of a symbolic link.
  const std::filesystem::path &final_path() const noexcept { return final_; }
  // A regular file was there when open() ran (and is kept until commit()).
  bool replacing() const noexcept { return existed_; }
  // The target has been replaced (commit() got as far as the rename).
  bool replaced() const noexcept { return renamed_; }
  // Why the last call failed ("" when none did), and its errno value (0 when unknown).
  const char *message() const noexcept {
    return !message_.empty() ? message_.c_str() : fallback_ != nullptr ? fallback_ : "";
  }
  int error() const noexcept { return err_; }

private:
  enum class state { idle, open, finished, committed, failed };

  bool resolve() noexcept;
  bool remove_stale(const std::filesystem::path &dir, const std::filesystem::path &name) noexcept;
  bool open_direct() noexcept;
  bool open_temp(bool existed, const void *st) noexcept;
  bool drop_temp() noexcept;
  bool fail(int err, const char *what, const std::filesystem::path *a, const char *tail = nullptr,
            const std::filesystem::path *b = nullptr) noexcept;
  static std::filesystem::path dir_of(const std::filesystem::path &p) {
    std::filesystem::path d = p.parent_path();
    return d.empty() ? std::filesystem::path(".") : d;
  }

  std::filesystem::path target_, final_, temp_, dir_;
  FILE *f_ = nullptr;
  state state_ = state::idle;
  bool direct_ = false, existed_ = false, temp_made_ = false, renamed_ = false;
  int err_ = 0;
  std::string message_;
  const char *fallback_ = nullptr;
};

// Records a failure: "<what> 'a'[ <tail>][ 'b']: <reason>", and that the target is
// untouched when it was there and is not replaced. Closes the stream and removes the
// temporary file first. Always false.
inline bool safe_file::fail(int err, const char *what, const std::filesystem::path *a,
                            const char *tail, const std::filesystem::path *b) noexcept {
  if (f_ != nullptr) fclose(f_);
  f_ = nullptr;
  const bool removed = drop_temp();
  err_ = err;
  state_ = state::failed;
  fallback_ = err == ENOMEM || what == nullptr ? "out of memory" : what;
  message_.clear();
  if (what == nullptr) return false;
  try {
    auto quoted = [this](const std::filesystem::path &p) {
      message_ += '\'';
      message_ += p.string();
      message_ += '\'';
    };
    message_ = what;
    if (a != nullptr) {
      message_ += ' ';
      quoted(*a);
    }
    if (tail != nullptr) {
      message_ += ' ';
      message_ += tail;
    }
    if (b != nullptr) {
      message_ += ' ';
      quoted(*b);
    }
    message_ += ": ";
    message_ += err != 0 ? std::generic_category().message(err) : std::string("a write failed");
    if (existed_ && !renamed_) {
      message_ += "; ";
      quoted(final_);
      message_ += " is untouched";
    }
    if (!removed) {
      message_ += "; the temporary file ";
      quoted(temp_);
      message_ += " could not be removed";
    }
  } catch (...) {
    message_.clear();
  }
  return false;
}

// Removes the temporary file when this object made it and it is not in place; false
// when it could not be removed.
inline bool safe_file::drop_temp() noexcept {
  if (!temp_made_) return true;
  temp_made_ = false;
#if defined(_WIN32)
  return _wremove(temp_.c_str()) == 0;
#else
  return unlink(temp_.c_str()) == 0 || errno == ENOENT;
#endif
}

// The final target of a chain of symbolic links (POSIX); the target itself elsewhere.
inline bool safe_file::resolve() noexcept {
  try {
    final_ = target_;
#if !defined(_WIN32)
    for (int hops = 0;; ++hops) {
      struct stat ls {};
      if (lstat(final_.c_str(), &ls) != 0 || !S_ISLNK(ls.st_mode)) break;
      if (hops == 40) return fail(ELOOP, "cannot follow the symbolic link", &target_);
      std::string to(size_t(ls.st_size > 0 ? ls.st_size : 255) + 1, '\0');
      for (;;) {
        const ssize_t n = readlink(final_.c_str(), to.data(), to.size());
        if (n < 0) return fail(errno, "cannot follow the symbolic link", &final_);
        if (size_t(n) < to.size()) {
          to.resize(size_t(n));
          break;
        }
        to.resize(to.size() * 2); // the link grew since lstat
      }
      std::filesystem::path link(std::move(to));
      final_ = link.is_absolute() ? link : final_.parent_path() / link;
    }
#endif
    return true;
  } catch (...) {
    return fail(ENOMEM, nullptr, nullptr);
  }
}

// Removes the files `<name>.quarb-tmp-<pid>-<n>` and `<name>.upgrade-<pid>` in dir whose
// process no longer runs. A file that cannot be removed stays for a later write; false only
// when memory ran out. (Plain system calls: the standard library's directory iterator
// ends the program when it runs out of memory.)
inline bool safe_file::remove_stale(const std::filesystem::path &dir,
                                    const std::filesystem::path &name) noexcept {
  using safe_file_detail::string_type;
  try {
    string_type tmp = name.native(), old = name.native();
    safe_file_detail::append(tmp, ".quarb-tmp-");
    safe_file_detail::append(old, ".upgrade-");
    // The process id of a stale file's name, or 0.
    auto pid_of = [&](const std::filesystem::path::value_type *s, std::size_t n) -> long {
      if (n > tmp.size() && tmp.compare(0, tmp.size(), s, tmp.size()) == 0)
        return safe_file_detail::stale_pid(s + tmp.size(), n - tmp.size(), true);
      if (n > old.size() && old.compare(0, old.size(), s, old.size()) == 0)
        return safe_file_detail::stale_pid(s + old.size(), n - old.size(), false);
      return 0;
    };
#if defined(_WIN32)
    string_type pattern = (dir / name).native();
    safe_file_detail::append(pattern, ".*");
    _wfinddata64_t found{};
    const intptr_t h = _wfindfirst64(pattern.c_str(), &found);
    if (h == -1) return true;
    struct closer {
      intptr_t h;
      ~closer() { _findclose(h); }
    } close_find{h};
    do {
      const long pid = pid_of(found.name, wcslen(found.name));
      if (pid == 0 || (found.attrib & _A_SUBDIR) != 0 || !safe_file_detail::process_gone(pid))
        continue;
      _wremove((dir / found.name).c_str());
    } while (_wfindnext64(h, &found) == 0);
#else
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return true;
    for (const dirent *e; (e = readdir(d)) != nullptr;) {
      const long pid = pid_of(e->d_name, strlen(e->d_name));
      if (pid == 0 || !safe_file_detail::process_gone(pid)) continue;
      struct stat st {};
      if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        unlinkat(dirfd(d), e->d_name, 0);
    }
    closedir(d);
#endif
    return true;
  } catch (...) {
    return false;
  }
}

// Creates the temporary file beside the final target, never over an existing file.
// existed: the final target is a regular file, of status *st (struct stat on POSIX).
inline bool safe_file::open_temp(bool existed, [[maybe_unused]] const void *status) noexcept {
  namespace fs = std::filesystem;
  try {
    const fs::path name = final_.filename();
    if (name.empty()) return fail(EISDIR, "cannot open", &target_, "for writing");
    existed_ = existed;
    // A file the writer may not write is not replaced either.
#if defined(_WIN32)
    if (existed_ && _waccess(final_.c_str(), 2) != 0)
      return fail(errno, "cannot open", &target_, "for writing");
#else
    if (existed_ && faccessat(AT_FDCWD, final_.c_str(), W_OK, AT_EACCESS) != 0)
      return fail(errno, "cannot open", &target_, "for writing");
    const struct stat &st = *static_cast<const struct stat *>(status);
    // The new file starts with no more rights than the old one (or the umask's), and gets
    // the old one's exact bits once its owner is set.
    const mode_t mode = existed_ ? mode_t(st.st_mode & 0777) : mode_t(0666);
#endif
    dir_ = dir_of(final_);
    if (!remove_stale(dir_, name)) return fail(ENOMEM, nullptr, nullptr);
    // An earlier upgrade left its files beside the link.
    if (final_ != target_ && !remove_stale(dir_of(target_), target_.filename()))
      return fail(ENOMEM, nullptr, nullptr);
    int fd = -1, err = 0;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
      safe_file_detail::string_type s = final_.native(); // the target's path as written
      safe_file_detail::append(s, ".quarb-tmp-");
      safe_file_detail::append(s, std::to_string(safe_file_detail::own_pid()));
      safe_file_detail::append(s, "-");
      safe_file_detail::append(s, std::to_string(safe_file_detail::next_serial()));
      temp_ = fs::path(std::move(s));
#if defined(_WIN32)
      fd = _wopen(temp_.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                  _S_IREAD | _S_IWRITE);
#else
      do
        fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
      while (fd < 0 && errno == EINTR);
#endif
      err = fd < 0 ? errno : 0;
      if (fd < 0 && err != EEXIST) break;
    }
    if (fd < 0) return fail(err, "cannot open", &target_, "for writing: cannot create", &temp_);
    temp_made_ = true;
#if !defined(_WIN32)
    if (existed_) {
      struct stat now {};
      if (fstat(fd, &now) == 0 && (now.st_uid != st.st_uid || now.st_gid != st.st_gid)) {
        if (fchown(fd, st.st_uid, st.st_gid) != 0) { // not allowed: the writer owns it
        }
      }
      if (fchmod(fd, st.st_mode & 07777) != 0) { // a file system without modes
      }
    }
    f_ = fdopen(fd, "wb");
#else
    f_ = _fdopen(fd, "wb");
#endif
    if (f_ == nullptr) {
      err = errno;
#if defined(_WIN32)
      _close(fd);
#else
      close(fd);
#endif
      return fail(err != 0 ? err : ENOMEM, "cannot open", &target_, "for writing: cannot create",
                  &temp_);
    }
    return true;
  } catch (...) {
    return fail(ENOMEM, nullptr, nullptr);
  }
}

// Opens the target itself: "wb", as for any stream.
inline bool safe_file::open_direct() noexcept {
  direct_ = true;
  errno = 0;
#if defined(_WIN32)
  f_ = _wfopen(target_.c_str(), L"wb");
#else
  f_ = fopen(target_.c_str(), "wb");
#endif
  if (f_ == nullptr) return fail(errno, "cannot open", &target_, "for writing");
  state_ = state::open;
  return true;
}

inline bool safe_file::open() noexcept {
  if (state_ != state::idle) {
    if (state_ != state::failed) fail(EINVAL, "already open:", &target_);
    return false;
  }
  if (target_.empty()) return fail(ENOENT, "cannot open an empty path for writing", nullptr);
#if !defined(_WIN32)
  struct stat st {};
  const bool exists = stat(target_.c_str(), &st) == 0, regular = exists && S_ISREG(st.st_mode);
#else
  struct _stat64 st {};
  const bool exists = _wstat64(target_.c_str(), &st) == 0,
             regular = exists && (st.st_mode & _S_IFMT) == _S_IFREG;
#endif
  // What the path names as the system follows it: a device or a pipe (also /dev/stdout on
  // a pipe, a link the system follows to it) is written directly; a directory is refused.
  if (exists && !regular) return open_direct();
  if (!resolve()) return false;
#if !defined(_WIN32)
  // A chain of links whose text does not lead to the file the system reaches (a link of
  // /proc to a removed file) has no name to put a new file at.
  struct stat at {};
  if (regular &&
      (stat(final_.c_str(), &at) != 0 || at.st_dev != st.st_dev || at.st_ino != st.st_ino))
    return open_direct();
#endif
  if (!open_temp(regular, &st)) return false;
  state_ = state::open;
  return true;
}

inline bool safe_file::finish() noexcept {
  if (state_ == state::finished || state_ == state::committed) return true;
  if (state_ != state::open) {
    if (state_ == state::idle) fail(EBADF, "not open:", &target_);
    return false;
  }
  const std::filesystem::path &p = direct_ ? target_ : temp_;
  errno = 0;
  const bool flushed = fflush(f_) == 0;
  int err = errno;
  if (flushed && ferror(f_) != 0) {
    // An earlier write failed and its reason is gone with its errno. One more byte at the
    // end of the temporary file (removed anyway) asks the system again; a device or a
    // pipe is not written to for it.
    err = 0;
    if (!direct_) {
      const int fd = fileno(f_);
#if defined(_WIN32)
      if (_lseeki64(fd, 0, SEEK_END) >= 0 && _write(fd, "", 1) < 0) err = errno;
#else
      struct stat st {};
      if (fstat(fd, &st) == 0 && pwrite(fd, "", 1, st.st_size) < 0) err = errno;
#endif
    }
  }
  if (!flushed || ferror(f_) != 0) return fail(err, "cannot write", &p);
  if (!direct_) {
#if defined(_WIN32)
    if (_commit(_fileno(f_)) != 0) return fail(errno, "cannot flush", &p, "to the device");
#else
    int rc;
    do
      rc = fsync(fileno(f_));
    while (rc != 0 && errno == EINTR);
    // EINVAL: a file system that has nothing to flush.
    if (rc != 0 && errno != EINVAL) return fail(errno, "cannot flush", &p, "to the device");
#endif
  }
  errno = 0;
  FILE *f = f_;
  f_ = nullptr;
  if (fclose(f) != 0) return fail(errno, "cannot close", &p);
  state_ = direct_ ? state::committed : state::finished;
  return true;
}

inline bool safe_file::commit() noexcept {
  if (state_ == state::committed) return true;
  if (!finish()) return false;
  if (state_ == state::committed) return true; // a direct write
#if defined(_WIN32)
  if (safe_file_detail::MoveFileExW(temp_.c_str(), final_.c_str(),
                                    safe_file_detail::kMoveReplaceExisting |
                                        safe_file_detail::kMoveWriteThrough) == 0)
    return fail(safe_file_detail::errno_of(safe_file_detail::GetLastError()), "cannot put", &temp_,
                "in place of", &final_);
  temp_made_ = false;
  renamed_ = true;
  state_ = state::committed;
#else
  if (::rename(temp_.c_str(), final_.c_str()) != 0)
    return fail(errno, "cannot put", &temp_, "in place of", &final_);
  temp_made_ = false;
  renamed_ = true;
  state_ = state::committed;
  // The rename lasts only once the directory is on the device.
  {
    int fd;
    do
      fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd >= 0) { // a directory that cannot be read cannot be flushed either
      int rc;
      do
        rc = fsync(fd);
      while (rc != 0 && errno == EINTR);
      const int err = errno;
      close(fd);
      if (rc != 0 && err != EINVAL && err != EBADF && err != ENOTSUP && err != EROFS)
        return fail(err, "the new file is in place of", &final_,
                    "but its directory could not be flushed to the device");
    }
  }
#endif
  return true;
}

inline void safe_file::discard() noexcept {
  if (f_ != nullptr) fclose(f_);
  f_ = nullptr;
  drop_temp();
  if (state_ == state::open || state_ == state::finished) state_ = state::failed;
}

} // namespace quarb

#endif
