// str: bounded formatting into a caller's buffer, formatting into a new allocation, texts folded onto one line, and JSON string escapes.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>

// Formats into buf of size bytes (at least 1), always terminated, cut silently;
// returns the number of characters stored (never more than size - 1).
size_t mrl_snprintf(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
size_t mrl_vsnprintf(char *buf, size_t size, const char *fmt, va_list args) __attribute__((format(printf, 3, 0)));

// Formats into a new allocation that fits the text; old is freed afterwards, so it
// may be one of the arguments. The caller's argument list is never consumed.
char *mrl_dsprintf(char *old, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
char *mrl_dvsprintf(char *old, const char *fmt, va_list args) __attribute__((format(printf, 2, 0)));

// text on one line: every run of line breaks, tabs and spaces becomes one space, and
// none is left at either end (a client library's message may span several lines).
std::string mrl_one_line(std::string_view text);

// Control characters (below 0x20, and 0x7f) of text[0, len) rewritten in place as
// escapes ("\n", "\r", "\t", else "\x1b" and the like) so that a text is one line;
// the result is cut before a character whose escape would pass cap bytes. Returns
// the new length. No allocation and no locks: a signal handler may call it.
size_t mrl_escape_controls(char *text, size_t len, size_t cap);
// The number of bytes text[0, len) takes once escaped as above.
size_t mrl_escaped_size(const char *text, size_t len);
// text with its control characters escaped as above; other bytes are unchanged.
std::string mrl_escaped(std::string_view text);

// Appends byte c (below 0x80) to out as it stands inside a JSON string: '"' and
// '\\' behind a backslash, control characters as \u00XX, the rest as it is.
void mrl_json_ascii(std::string &out, unsigned char c);
