// record: the record of a cycle in QoStateFile: what the checks covered, the findings followed and the outbox, replaced as one once per cycle, read once at the start, and the upgrade from the three files of earlier versions.
#pragma once

#include <cstdint>
#include <ctime>

// Forgets what was covered, followed and waiting, then takes the record of
// QoStateFile, when one is set (one that cannot be read or parsed is reported and
// moved aside). A state file of version 1 is read with the outbox and follow-up
// files beside it; those are moved aside once the first record is written. 0 when a
// record was taken, -1 when the checks start from now. now_ns is the monotonic
// clock, wall_now the wall clock.
int qo_record_open(int64_t now_ns, time_t wall_now);

// Writes the record (coverage, followed findings, outbox) by replacing QoStateFile
// atomically, if one is set; 0, or -1 when it could not be written: the file keeps
// the record before, what it would hold stays in memory, one [ERROR] line says why
// for a streak of failures, and the next call tries again.
int qo_record_save(int64_t now_ns, time_t wall_now);

// For the worker's stop, in its signal handler: writes the record last made by
// qo_record_save again (written then, or not), each of its alerts delivered since as
// delivered; plain system calls only, no lock, no allocation. A failure is said and
// counted as a cycle's is. 0, or -1 when it was not written (none made yet, or the
// write failed).
int qo_record_save_at_stop();

// Writes of the record that failed since the start.
long qo_record_write_failures();
