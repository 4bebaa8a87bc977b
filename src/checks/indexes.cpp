// indexes: which indexes of the job tables the load, start and follow-up checks rely on, and the report of those missing.
#include "checks/indexes.h"

#include <cstring>
#include <string>
#include <vector>

#include "common/misc.h"
#include "db/db.h"
#include "settings/settings.h"
#include "checks/qoschedule.h"

// What the statements of the checks look up, in the words of schema/20_job_indexes.sql:
// the table, the leading key columns a usable index has, and whether it is the partial
// index of the scheduled times that are not all digits.
struct needed_index {
  const char *table;
  const char *columns;  // the leading columns, joined by commas
  bool odd_times;
  const char *serves;
  bool follow_up = false;  // needed only while raised alerts are followed (QoFollowUpTime)
  const char *without = "each poll reads the whole table";
};

static constexpr needed_index NEEDED[] = {
    {"qo_schedule_detail_table", "boot_time", false, "the load check's start times of its minutes"},
    {"qo_schedule_detail_table", "schedule_id,update_date", false, "the calendar an alert shows"},
    {"qo_schedule_control_table", "schedule_id", false, "the schedule versions in force"},
    {"qo_schedule_jobnet_table", "schedule_id,update_date", false, "the jobnets of a due schedule version"},
    {"qo_calendar_control_table", "calendar_id", false, "the calendar versions in force"},
    {"qo_calendar_detail_table", "calendar_id,update_date,operating_date", false, "the operating days"},
    {"qo_jobnet_control_table", "jobnet_id", false, "the owner an alert shows"},
    {"qo_run_jobnet_summary_table", "scheduled_time", false, "the runs of the minutes and of the start window"},
    {"qo_run_jobnet_summary_table", "scheduled_time", true, "the runs whose scheduled time is not all digits"},
    {"qo_run_jobnet_summary_table", "jobnet_id,scheduled_time", false,
     "the run of each followed alert (QoFollowUpTime)", true,
     "each poll reads every run of the minute of each followed alert, or the whole table"},
};

// One row per needed index in force, in the order of NEEDED: whether its table is there and
// whether a valid index of it leads with the columns (a plain index for a plain need;
// for the odd times a partial one on the condition the start statement writes).
static constexpr const char *MISSING_SQL =
    "select to_regclass(n.tbl) is not null, exists (select from pg_index i"
    " where i.indrelid = to_regclass(n.tbl) and i.indisvalid"
    " and (select array_agg(a.attname::text order by k.pos) from unnest(i.indkey::int2[]) with ordinality k(attnum, pos)"
    " join pg_attribute a on a.attrelid = i.indrelid and a.attnum = k.attnum"
    " where k.pos <= cardinality(string_to_array(n.cols, ','))) = string_to_array(n.cols, ',')"
    " and case when n.odd then pg_get_expr(i.indpred, i.indrelid) like '%%!~ ''^[0-9]*$''%%'"
    " else i.indpred is null end)"
    " from unnest(array[%s], array[%s], array[%s]) with ordinality n(tbl, cols, odd, ord) order by n.ord";

int qo_report_missing_indexes(FILE *out)
{
  std::vector<const needed_index *> needs;
  std::string tables, columns, odd;
  for (const needed_index &n : NEEDED) {
    if (n.follow_up && CONFIG_FOLLOW_UP_TIME <= 0)
      continue;
    needs.push_back(&n);
    const char *sep = tables.empty() ? "" : ",";
    tables += std::string(sep) + "'" + n.table + "'";
    columns += std::string(sep) + "'" + n.columns + "'";
    odd += std::string(sep) + (n.odd_times ? "true" : "false");
  }
  qo_result_guard result(DBselect_once(MISSING_SQL, tables.c_str(), columns.c_str(), odd.c_str()));
  if (result.result == nullptr || result.result == MRL_DB_DOWN_RESULT) {
    fprintf(out, "Indexes of the job tables: the catalog cannot be read, they are not checked\n");
    return -1;
  }
  int missing = 0;
  size_t i = 0;
  while (db_row row = DBfetch(result.result)) {
    if (i >= needs.size())
      break;
    const needed_index &n = *needs[i++];
    if (row[0] == nullptr || strcmp(row[0], "t") != 0 || (row[1] != nullptr && strcmp(row[1], "t") == 0))
      continue;
    fprintf(out, "Index missing: table %s has no index that leads with (%s)%s, which serves %s: %s"
                 " (see 20_job_indexes.sql)\n",
            n.table, n.columns, n.odd_times ? " WHERE scheduled_time::text !~ '^[0-9]*$'" : "", n.serves, n.without);
    missing++;
  }
  fflush(out);
  return missing;
}
