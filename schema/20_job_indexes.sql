-- Indexes a production job-system database needs for qorv_monitor.
--
-- Every poll the monitor reads the whole schedule-jobnet table and then, for
-- each of its rows, makes up to four lookups and one existence check. Each of
-- them must be an index lookup, or a poll costs a full read of a table per
-- schedule row. The lookups and the index that serves each:
--
--   qo_parameter_table          parameter_name                   primary key
--   qo_schedule_control_table   schedule_id, update_date         primary key
--                               schedule_id (valid_flag filter)  primary key, leading column
--   qo_schedule_detail_table    schedule_id, update_date, boot_time
--                                                                primary key, leading columns
--   qo_calendar_control_table   calendar_id (valid_flag filter)  primary key, leading column
--   qo_calendar_detail_table    calendar_id, update_date, operating_date
--                                                                primary key
--   qo_jobnet_control_table     jobnet_id (valid_flag filter)    primary key, leading column
--   qo_run_jobnet_summary_table jobnet_id, scheduled_time, run_type
--                                                                qo_run_jobnet_summary_jobnet_idx below
--
-- A database whose tables lack these keys needs indexes with the same leading
-- columns. The start check reads every run with run_type 0 and
-- start_pending_flag 0; its cost grows with the number of such runs kept, so
-- the job system should purge finished runs.

CREATE INDEX qo_run_jobnet_summary_jobnet_idx
    ON qo_run_jobnet_summary_table (jobnet_id, scheduled_time, run_type);
