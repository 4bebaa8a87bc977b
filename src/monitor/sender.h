// sender: the alert dispatch: the coded alert line in the log and one run of the sender script per alert.
#pragma once

// Logs alert id (1 not loaded, 2 not started, 3 started late) and runs the sender
// script, if one is set, with its seven arguments; 0 when done, -1 for refused
// arguments or a script whose shell did not end with status 0.
int qo_sender(int id, const char *schedule_id, const char *jobnet_id, const char *scheduled_time,
              const char *start_time);

// qo_sender for an alert whose calendar and owner are known already (a check found
// them with the finding): no lookup; both are cut to the alert's fields as there.
int qo_sender_known(int id, const char *schedule_id, const char *jobnet_id, const char *scheduled_time,
                    const char *start_time, const char *calendar_id, const char *user_name);
