// standby: whether the server is a primary or a streaming standby, and up to which moment of its primary a standby has replayed.
#pragma once

#include <cstdio>
#include <ctime>
#include <string>

// What is known of the server after the last refresh.
struct mrl_standby_state {
  bool known = false;          // the server answered since the last login (false while it does not)
  bool standby = false;        // the server is in recovery (a standby)
  time_t replayed = 0;         // the primary's moment replayed up to, 0 when unknown (only on a standby)
  double lag = 0;              // seconds the standby is behind; +inf when unknown; 0 on a primary
  bool paused = false;         // replay is paused
  bool receiver_lost = false;  // no WAL receiver streams from the primary
};

// Learns where the data stands at wall-clock time now: after each login whether the
// server is in recovery (one statement), and on a standby at every call how far it has
// replayed (one statement; none on a primary). Logs the lag past QoStandbyMaxLag and
// the catching up. Returns the moment up to which the checks may judge: now on a
// primary, what the standby has replayed (less a margin) on a standby, 0 when that is
// not known yet, and 0 while the server of this login has not told whether it is a
// standby (logged once until it answers; known is then false). Within one login the
// moment never moves back.
time_t mrl_standby_refresh(time_t now);
// The state after the last refresh.
const mrl_standby_state &mrl_standby();
// Sets the function told after each refresh whether the server is a standby (1) or
// not (0) and its lag in seconds (+inf unknown); null removes it.
void mrl_standby_set_hook(void (*hook)(int standby, double lag_seconds));
// One line for people: "primary", or "standby, N seconds behind its primary (...)".
std::string mrl_standby_describe(const mrl_standby_state &state);
// For the configuration check: asks the server now and prints whether it is a
// primary or a standby (with its lag and whether replay is paused), and, for a
// group (QoHAGroup) on a standby, that the group's lock is that server's alone.
void mrl_standby_report(FILE *out);
// Forgets what was learnt (a new process history, for tests).
void mrl_standby_reset();
