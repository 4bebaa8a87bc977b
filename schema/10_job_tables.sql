-- The job-system tables that qorv_monitor reads.
--
-- These tables belong to the job system: its other components create, fill and
-- change them. This file is the reference form of the part of them that the
-- monitor reads, used by the tests and as a guide for operators; a production
-- database may have further columns. The monitor never writes to any of them,
-- so its database account needs only CONNECT on the database, USAGE on the
-- schema and SELECT on these eight tables.
--
-- Value forms the monitor relies on:
--   ids (schedule_id, jobnet_id, calendar_id) and update_date are texts here;
--     the monitor compares every value in the type of the column it meets, so
--     a job system may use varchar, text or char(n) (and numbers for dates and
--     times) as long as a column that names the same thing has the same type
--     in every table;
--   valid_flag is an integer, 1 for the version of an object that is in force;
--   boot_time is a time of day as four digits HHMM, compared as text;
--   operating_date is a day as the number YYYYMMDD, compared with an unquoted
--     number, so it must be a numeric column;
--   scheduled_time is the minute a run is due as 12 digits YYYYMMDDHHMM;
--   start_time is '0' until the run starts, then 14 digits YYYYMMDDHHMMSS;
--   run_type and start_pending_flag are integers (the monitor watches run
--     type 0, and start_pending_flag 0 for the start check).
--
-- The primary keys below serve the monitor's lookups by id and version;
-- 20_job_indexes.sql adds the indexes its two statements need besides.

-- Named settings of the job system. The monitor reads JOBNET_LOAD_SPAN (the
-- load span in minutes, decimal text).
CREATE TABLE qo_parameter_table (
    parameter_name varchar NOT NULL,
    value          varchar,
    PRIMARY KEY (parameter_name)
);

-- One row per schedule version.
-- Lookups: by (schedule_id, update_date, valid_flag) and by (schedule_id, valid_flag).
CREATE TABLE qo_schedule_control_table (
    schedule_id varchar NOT NULL,
    update_date varchar NOT NULL,
    valid_flag  integer NOT NULL DEFAULT 0,
    PRIMARY KEY (schedule_id, update_date)
);

-- The start times of a schedule version, each with the calendar that decides
-- on which days it applies.
-- Lookups: by (schedule_id, update_date, boot_time) and by (schedule_id, update_date).
CREATE TABLE qo_schedule_detail_table (
    schedule_id varchar NOT NULL,
    update_date varchar NOT NULL,
    boot_time   varchar NOT NULL,
    calendar_id varchar NOT NULL,
    PRIMARY KEY (schedule_id, update_date, boot_time, calendar_id)
);

-- The jobnets that a schedule version starts.
CREATE TABLE qo_schedule_jobnet_table (
    schedule_id varchar NOT NULL,
    update_date varchar NOT NULL,
    jobnet_id   varchar NOT NULL,
    PRIMARY KEY (schedule_id, update_date, jobnet_id)
);

-- One row per calendar version.
-- Lookup: by (calendar_id, valid_flag).
CREATE TABLE qo_calendar_control_table (
    calendar_id varchar NOT NULL,
    update_date varchar NOT NULL,
    valid_flag  integer NOT NULL DEFAULT 0,
    PRIMARY KEY (calendar_id, update_date)
);

-- The operating days of a calendar version.
-- Lookup: by (calendar_id, update_date, operating_date).
CREATE TABLE qo_calendar_detail_table (
    calendar_id    varchar NOT NULL,
    update_date    varchar NOT NULL,
    operating_date integer NOT NULL,
    PRIMARY KEY (calendar_id, update_date, operating_date)
);

-- One row per jobnet version, with the user that owns it.
-- Lookup: by (jobnet_id, valid_flag).
CREATE TABLE qo_jobnet_control_table (
    jobnet_id   varchar NOT NULL,
    update_date varchar NOT NULL,
    valid_flag  integer NOT NULL DEFAULT 0,
    user_name   varchar,
    PRIMARY KEY (jobnet_id, update_date)
);

-- One row per run of a jobnet; the job system numbers its runs.
-- Lookups: the load check by scheduled_time (its minutes, run_type 0), the start
-- check by scheduled_time near its window (run_type 0 and start_pending_flag 0),
-- the follow-up of raised alerts by (jobnet_id, scheduled_time, run_type).
CREATE TABLE qo_run_jobnet_summary_table (
    inner_jobnet_id    bigserial NOT NULL,
    jobnet_id          varchar NOT NULL,
    schedule_id        varchar,
    scheduled_time     varchar,
    start_time         varchar DEFAULT '0',
    run_type           integer NOT NULL DEFAULT 0,
    start_pending_flag integer NOT NULL DEFAULT 0,
    PRIMARY KEY (inner_jobnet_id)
);
