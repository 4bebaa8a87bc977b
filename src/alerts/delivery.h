// delivery: the thread beside the checks that calls the sender script for the alerts of the outbox, QoSenderParallel at a time, oldest first, again after a failure.
#pragma once

#include <string>

// With QoSenderRetryTime above 0 and a sender script set: enables the outbox (the
// record read at the start filled it) and starts the delivery thread, with a warning
// when qo_delivery_reach_note has one; otherwise the cycle sends as before. A call
// is ended after QoSenderTimeout seconds (0: a minute after it started) and at the
// latest once QoSenderRetryTime has passed since its alert was raised. Call once, in
// the worker, before the first cycle. 0 when the thread runs, -1 when it does not.
int qo_delivery_start();

// With an outbox and QoStateFile or QoHAGroup set, when QoSenderRetryTime reaches
// further back than QoCatchUpTime: the text that says what is then not raised
// again by a restart or a takeover; "" otherwise.
std::string qo_delivery_reach_note();

// Asks the thread to look at the outbox now (an alert was added); any thread may call it.
void qo_delivery_wake();

// Closes starts for good (mrl_children_close) and ends the process group of every
// call running now (SIGTERM, SIGKILL after qo_sender_kill_wait seconds) with one
// line that counts them; their alerts stay in the outbox. Safe in a signal handler: the worker's stop calls it.
void qo_delivery_end_calls();

// Stops the thread: calls still running are ended (their alerts stay in the outbox). For tests and benchmarks that run cycles in one process.
void qo_delivery_stop();
