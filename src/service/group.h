// group: the monitor group (QoHAGroup): which of the monitors sharing it checks (the one whose session holds the group's advisory lock), the coverage the active one shows the others, and the role in the log and the status.
#pragma once

#include <ctime>
#include <string>

// Joins the group named by QoHAGroup, if one is set; from then on every cycle asks
// qo_group_begin_cycle whether to check. Without this call (as in the one-shot and
// the configuration checks) the monitor checks alone and never takes the lock.
void qo_group_start();

// At the start of a cycle that would check look-ahead minute load_current and the
// start window ending at start_reference: true when this monitor is to check, that is
// when it is in no group, holds the group's lock on its current session (taking it
// when it is free), or finds the lock held by a session of another database role
// (then it checks as if alone). A standby takes over the coverage the active monitor
// shows, never beyond load_current and start_reference, and saves it.
bool qo_group_begin_cycle(time_t load_current, time_t start_reference);

// Whether the session is still the one the lock was taken on; false once the
// connection was made again (the lock went with the old session, and what was read
// since was not read under it). Always true in no group.
bool qo_group_held();

// The reason given for a check whose findings were set aside by qo_group_held().
extern const char *const QO_GROUP_LOST_REASON;

// At the end of an active monitor's cycle: shows its coverage to the standbys.
void qo_group_end_cycle();

// For the configuration check, connected: who holds the lock of group, described on
// one line, or "" when nobody does; -1 when the server's lists cannot be read.
int qo_group_holder(const char *group, std::string &holder);
