// timestamp: the local-time digit strings of the job tables, read as seconds and shown to people.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>

// Seconds since the epoch of a YYYYMMDD[HH[MM[SS]]] local-time text; 0 for "no time"
// (a one-character text, silently) and for a text it cannot read (with a warning).
time_t qo_str2timestamp(const char *text);
// Between these two calls (a check), at most 20 texts that cannot be read are
// warned about, each cut to 64 bytes; the end writes one line counting the rest.
void qo_timestamp_warnings_begin();
void qo_timestamp_warnings_end();

// Writes the display form (YYYY/MM/DD HH:MM:SS.fff, as far as text reaches) into out,
// cut to size bytes; 0, or -1 with out untouched for a length without a display form.
int qo_format_timestamp(const char *text, char *out, size_t size);

// Instant t in local time as people read it: "2024/01/15 10:59", with ":30" seconds when seconds.
std::string qo_shown_time(time_t t, bool seconds);
