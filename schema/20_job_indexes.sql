-- Indexes a production job-system database needs for qorv_monitor.
--
-- Each poll runs two statements. The load check starts from the start times
-- (boot_time) of the minutes it looks at, keeps the schedule versions in force,
-- checks their calendars, reads the runs of its minutes once by their scheduled
-- time and keeps, grouping both by minute and jobnet, the jobnets without one; the
-- start check reads the runs whose scheduled time lies in its window. Neither
-- reads a jobnet's older runs, however many the table keeps. Each step must be an
-- index lookup, or a poll costs a full read of a table. The steps and the index
-- that serves each:
--
--   qo_schedule_detail_table    boot_time                        qo_schedule_detail_boot_idx below
--                               schedule_id, update_date (, boot_time)
--                                                                primary key, leading columns
--   qo_schedule_control_table   schedule_id, update_date, in force
--                                                                qo_schedule_control_valid_idx below
--                               schedule_id (in force)           primary key, leading column
--   qo_calendar_control_table   calendar_id (in force)           primary key, leading column
--   qo_calendar_detail_table    calendar_id, update_date, operating_date
--                                                                primary key
--   qo_schedule_jobnet_table    schedule_id, update_date         primary key, leading columns
--   qo_jobnet_control_table     jobnet_id (in force)             primary key, leading column
--   qo_run_jobnet_summary_table jobnet_id, scheduled_time, run_type (the follow-up of raised alerts)
--                                                                qo_run_jobnet_summary_jobnet_idx below
--                               scheduled_time: the minutes, the window
--                                                                qo_run_jobnet_summary_time_idx below
--                               scheduled times that are not all digits
--                                                                qo_run_jobnet_summary_odd_time_idx below
--   qo_parameter_table          parameter_name                   primary key
--
-- A database whose tables lack these keys needs indexes with the same leading
-- columns; qorv_monitor -t names each one that is missing (the follow-up's only
-- while QoFollowUpTime is set). The partial indexes must keep their WHERE clauses
-- as written here, or the server cannot use them for the monitor's statements.
-- No covering index on the scheduled time: the runs of a minute are few pages of
-- the table, loaded together and mostly too new to be read from an index alone,
-- and (scheduled_time, run_type, jobnet_id) is seven times the size of
-- (scheduled_time) (the database page of the documentation, "What the run
-- history costs").

CREATE INDEX qo_schedule_detail_boot_idx
    ON qo_schedule_detail_table (boot_time, schedule_id, update_date, calendar_id);

CREATE INDEX qo_schedule_control_valid_idx
    ON qo_schedule_control_table (schedule_id, update_date) WHERE valid_flag = 1;

CREATE INDEX qo_run_jobnet_summary_jobnet_idx
    ON qo_run_jobnet_summary_table (jobnet_id, scheduled_time, run_type);

CREATE INDEX qo_run_jobnet_summary_time_idx
    ON qo_run_jobnet_summary_table (scheduled_time);

-- The few runs whose scheduled time holds anything but digits (blanks, letters),
-- which the start check reads with the rest.
CREATE INDEX qo_run_jobnet_summary_odd_time_idx
    ON qo_run_jobnet_summary_table (scheduled_time) WHERE scheduled_time::text !~ '^[0-9]*$';
