/* Limits of quarb's default record I/O service (host/rec_io.cpp, services/rec_io.h).

   Encoding: int and real items 4 bytes, double items 8 bytes, all little-endian on every
   platform; a string item is a 16-bit length L and L bytes, with L = -1 for a null string
   and L = -2 followed by an int item with the length for strings longer than
   QH_REC_SHORT_STR_MAX bytes. Strings longer than QH_REC_STR_MAX bytes cannot be written
   (rec_write_str fails with errno EOVERFLOW and writes nothing).

   Failures: every call returns 0 with errno as the failing stream call left it; at the
   end of the file errno is untouched and feof is set; a malformed length (L below -2, or
   a long form with a length of QH_REC_SHORT_STR_MAX or less) fails with errno untouched
   and the stream past the bytes read; a null FILE or result pointer fails with EINVAL.
   rec_read_str allocates with malloc (the caller frees), growing the buffer as the bytes
   arrive, so a length larger than the file costs no more memory than the file holds.

   Extension (rec_io.h): rec_io_ext gives a table with REC_IO_PLAIN_ITEMS (every int,
   real and double item is its little-endian bytes and nothing else, so the library moves
   arrays of them as one block) and read_str_into, which reads a string item into the
   caller's buffer when the string and its terminating zero fit (else, as rec_read_str
   does, into a new heap string) with the same encoding, limits and failures.

   Threads: on glibc the calls use the unlocked stdio functions, so a stream must not be
   used by another thread while a call runs on it (like the library, the service runs in
   the host's single thread). */
#ifndef QH_REC_IO_H
#define QH_REC_IO_H

#define QH_REC_SHORT_STR_MAX 32767
#define QH_REC_STR_MAX 2147483647

#endif
