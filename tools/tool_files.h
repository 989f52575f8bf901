// Helpers the subcommands share: kind names, stream positions past 2 GiB, what a data
// file's section header says (read without moving the stream), and escaped texts.
#ifndef QUARB_TOOLS_FILES_H
#define QUARB_TOOLS_FILES_H

#include <stdint.h>
#include <stdio.h>

#include <string>

// The name of a kind, "?" for bits that name none.
const char *kind_name(uint32_t kind);

// The stream's position (-1 on failure) and an absolute seek (0 on success).
long long tell(FILE *f);
int seek(FILE *f, long long at);

// The layout a section header gives, or why there is none.
enum class layout { end, truncated, headerless, counted, extended, current };
const char *layout_name(layout l);

// What a section header at the stream's position says.
struct header_peek {
  layout kind = layout::end;
  int32_t records = -1; // R as the header gives it; -1 when the bytes read hold none
};

// A little-endian int32 from four bytes.
int32_t le32(const unsigned char *b);

// Reads the section header at the stream's position and puts the stream back where it
// was; false when the stream cannot be read or put back (errno tells why).
bool peek_header(FILE *f, header_peek *h);

// Opens a data file to read, by its UTF-8 name; "-" is the standard input, whose bytes are
// first copied to a scratch file that goes when it is closed (the reader seeks, which a
// pipe cannot). Null with errno telling why.
FILE *open_data_file(const char *path);

// TEXT with its escapes \n, \t and \\ replaced by a newline, a tab and a backslash.
std::string unescape(const char *s);

#endif
