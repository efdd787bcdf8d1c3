// Console and command-interpreter stand-ins.
#pragma once

#include <cstddef>

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so
// that no file the watcher opens later takes the place of a standard stream
// and receives its console lines. First thing at start.
void open_missing_standard_descriptors();

// Standard error unbuffered; standard output line-buffered even when it is
// redirected, so that a finished line is never lost when the watcher is
// stopped from outside or crashes.
void setup_console_streams();

// Picks the character set of the Japanese console texts once at start: the
// systemd journal (JOURNAL_STREAM names its device and inode) gets UTF-8;
// anything else, a terminal, a pipe or a file, gets the character set of the
// user's locale: the code page 932 bytes unchanged in a Shift_JIS locale,
// UTF-8 where the locale cannot hold the texts (C, POSIX, Latin-1) or cannot
// be set.
void setup_console_charset();

// Formats like fprintf(stderr, ...) from a code page 932 format, then writes
// the whole text at once in the console's character set. Start-up texts only:
// the per-frame lines are ASCII and written directly. Returns the bytes
// written, or a negative number on an error, as fprintf does.
int console_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// `text` with control bytes, DEL and bytes above 0x7F as \xHH and a
// backslash doubled, cut to fit `size` bytes with its NUL: what the operator
// or another user wrote, made safe to show on a terminal.
void escape_text(const char* text, char* out, size_t size);

// escape_text over `len` bytes, a NUL byte among them shown as \x00.
void escape_bytes(const char* text, size_t len, char* out, size_t size);

// Opens `file` (relative to the working directory) in the operator's text
// editor and waits for it to end: $VISUAL, else $EDITOR, else notepad.exe when
// it is on PATH (Windows' editor under WSL), else vi. The command goes through
// /bin/sh like any system() command. False, said on standard error, when no
// editor could be started (not found, not runnable, no shell); how the
// editor itself ended is its own business.
bool run_editor(const char* file);

// The editor command run_editor would use, written into out; false when it does
// not fit in `size` bytes.
bool editor_command(const char* file, char* out, int size);
