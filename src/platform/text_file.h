// Windows text-mode files on Linux, so that the watcher's files stay
// byte-compatible with the same files written and read on Windows:
// - writing turns each LF into CR LF;
// - reading drops every CR byte wherever it stands, and a Ctrl-Z byte (0x1A)
//   ends the file;
// - mode "r" needs an existing file; mode "a" creates a missing file, never
//   truncates and writes at the end.
// Rules of our own, for files as disks, pipes and editors leave them:
// - only regular files (or links to one) open: a pipe or a device would block
//   start-up or swallow what is written;
// - a symbolic link is followed only when it belongs to the user the watcher
//   runs as, to root, or to the owner of its folder: another user who may
//   write the folder must not point a watcher run as root at a system file;
// - a UTF-8 byte-order mark at the very start of a file read is no text;
// - before the first write in mode "a", a trailing end mark is cut (the first
//   Ctrl-Z of the run of Ctrl-Z bytes, blanks, tabs and line ends that ends the
//   file, with all after it), and a last line that lacks its line end is ended
//   with CR LF, so that the appended text is read back;
// - a text that cannot be written whole is taken back: no fragment stays;
// - an append waits for another process's lock on the file only briefly, then
//   writes without it: a lock any reader may take must not stop the watcher;
// - a file it creates is readable by its owner and group only.
//
// A text_file lives wherever its caller puts it; nothing is allocated.
#pragma once

#include <cstddef>

struct text_file {
    int fd;
    int open_error;  // why text_open failed: an errno value or TEXT_NOT_REGULAR
    bool appending;
    bool last_line_checked;
    bool at_end;
    int read_pos;
    int read_len;
    long long block_offset;  // where read_buf[0] stands in the file
    long long lines_ended;   // LF bytes read so far
    long long end_mark;      // where the Ctrl-Z that ended reading stands, or -1
    int lock_wait_ms;        // how long text_printf waits for another's lock
    bool written_unlocked;   // text_printf wrote without the lock another held
    char refusal[96];        // why a link was not followed, for text_open_error
    char read_buf[512];
};

// open_error of a file that exists but is no regular file (a FIFO, a device).
constexpr int TEXT_NOT_REGULAR = -1;
// open_error of a symbolic link another user could have planted.
constexpr int TEXT_LINK_REFUSED = -2;

// What text_printf waits, at the most, for a lock another process holds on
// the file: enough for another watcher's append, far too short for anyone to
// hold the watcher up with it. A caller may set a shorter lock_wait_ms.
constexpr int TEXT_LOCK_WAIT_MS = 1000;

// Permission of a file created by appending (the umask takes more away).
constexpr int TEXT_CREATE_MODE = 0640;

// mode is "r" or "a". Returns false, with nothing left open, when the file
// cannot be opened; a directory, a FIFO or a device cannot. Never blocks.
bool text_open(text_file* f, const char* name, const char* mode);

// After text_open failed: why, as a short text ("not a regular file", the
// link refused and its owner, or the system's text for the error).
const char* text_open_error(const text_file* f);

// fgets-style: reads characters into buf up to and including the first LF, but
// never more than size - 1, and ends the text with a NUL. Returns nullptr when
// nothing could be read (end of file, Ctrl-Z, or a read error).
char* text_gets(char* buf, int size, text_file* f);

// text_gets that says how many characters it read (0 at the end), so that a
// NUL byte inside the line can be told from its end.
int text_read(char* buf, int size, text_file* f);

// Reads and drops the rest of the current line, its LF included.
void text_skip_line(text_file* f);

// A Ctrl-Z that keeps a reader from the bytes after it.
struct text_end_mark {
    long long line;    // the line it stands on, from 1
    long long hidden;  // the bytes after it
};

// Mode "r", once text_gets has given nullptr: true when a Ctrl-Z ended the
// reading before the end of the file.
bool text_read_stopped_early(const text_file* f, text_end_mark* mark);

// Mode "a": true when text appended now would stand behind a Ctrl-Z, so that
// a reader would not reach it: a Ctrl-Z that more than blanks and line ends
// follow (a trailing end mark is cut by the first write instead).
bool text_append_hidden(const text_file* f, text_end_mark* mark);

// Formats like printf and appends the result, LF as CR LF, in one write so
// that concurrent appenders never interleave within a line. It holds the
// file's lock while it looks at the last line and writes; when another
// process keeps the lock past lock_wait_ms it writes without it and sets
// written_unlocked. Returns false
// when the text did not fit in the format buffer, or could not be written
// whole: then errno says why and the file is as long as before the write.
bool text_printf(text_file* f, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Returns 0 when the close succeeded, -1 otherwise.
int text_close(text_file* f);

// Removes the LF that ends a text read by text_gets, where there is one.
void strip_line_end(char* text);
