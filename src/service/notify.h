// notify: the service manager's notification socket (NOTIFY_SOCKET): readiness, the status line and the watchdog's pings.
#pragma once

// Takes NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID out of the environment (the
// sender scripts must not inherit them) and keeps what they name. Call it once, in
// the process the service manager started, before the worker is forked. Without
// NOTIFY_SOCKET every other call here does nothing.
void mrl_notify_init();

// Sends state, newline-separated "NAME=value" assignments ("READY=1",
// "STATUS=..."), as one datagram; 0 when sent, -1 without a socket or when the send
// failed. Never waits: a full socket drops the message.
int mrl_notify(const char *state);

// The worker's idle hook: sends "WATCHDOG=1" when the watchdog is on and a quarter of
// its period has passed since the last ping. Called at least once a second, it keeps
// the pings within half the period for any period of 4 seconds or more.
void mrl_notify_watchdog();
