#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "checks/timestamp.h"
#include "support/monitor_log.h"

namespace {

// Central European time with its daylight saving rule, written out so that no
// time zone database is needed.
class TimestampTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    monitor_log_open();
  }
};

struct read_case {
  const char *text;
  time_t expected;
  bool warns;
};

TEST_F(TimestampTest, ReadsLocalTimeAndRefusesWhatItCannotRead)
{
  const read_case cases[] = {
      {"0", 0, false},
      {"A", 0, false},
      {"", 0, true},
      {"20240115", 1705273200, false},        // midnight, winter time (UTC+1)
      {"2024011509", 1705305600, false},
      {"202401150930", 1705307400, false},
      {"20240115093045", 1705307445, false},
      {"20240715120000", 1721037600, false},  // summer time (UTC+2): the system decides
      {"20241027015959", 1729987199, false},  // last second of summer time
      {"20241027030000", 1729994400, false},  // an hour and a second later in winter time
      {"20240229", 1709161200, false},        // leap year
      {"20000229", 951778800, false},         // divisible by 400
      {"20230229", 0, true},
      {"21000229", 0, true},                  // divisible by 100, not by 400
      {"20240431", 0, true},
      {"20240100", 0, true},
      {"20240001", 0, true},
      {"20241301", 0, true},
      {"18991231", 0, true},
      {"20240115093060", 0, true},
      {"20240115096000", 0, true},
      {"20240115240000", 0, true},
      {"2024-115", 0, true},                  // month -1
      {"202401150", 0, true},
      {"20240115093", 0, true},
      {"2024011509304", 0, true},
      {"202401150930451", 0, true},
      {"20240115093045123", 0, true},         // milliseconds are for display only
      {"202401150930ab", 1705307400, false},  // a piece without digits reads as 0
      {"2024011509303a", 1705307403, false},  // reading stops at the first non-digit
      {"2024+1 5093045", 1704443445, false},  // a sign and a leading blank are allowed
  };
  for (const read_case &c : cases) {
    SCOPED_TRACE(std::string("text \"") + c.text + "\"");
    const size_t mark = monitor_log_mark();
    EXPECT_EQ(qo_str2timestamp(c.text), c.expected);
    const std::string log = monitor_log_since(mark);
    const std::string warning = std::string("In qo_str2timestamp() unknown the time format: ") + c.text + "\n";
    EXPECT_EQ(count_of(log, warning), c.warns ? 1 : 0) << log;
    if (!c.warns) {
      EXPECT_EQ(log, "");
    }
  }
}

struct format_case {
  const char *text;
  size_t size;
  int result;
  const char *out;  // the field afterwards; it starts as "keep"
};

TEST_F(TimestampTest, FormatsTheDisplayFormAndCutsItToTheField)
{
  const format_case cases[] = {
      {"20240115", 24, 0, "2024/01/15"},
      {"2024011509", 24, 0, "2024/01/15 09"},
      {"202401150930", 24, 0, "2024/01/15 09:30"},
      {"20240115093045", 24, 0, "2024/01/15 09:30:45"},
      {"20240115093045123", 24, 0, "2024/01/15 09:30:45.123"},
      {"2024ab1x", 24, 0, "2024/ab/1x"},                 // letters are copied as they are
      {"202401150930", 17, 0, "2024/01/15 09:30"},       // just fits
      {"20240115093045", 16, 0, "2024/01/15 09:3"},      // cut to the field
      {"20240115093045", 20, 0, "2024/01/15 09:30:45"},
      {"20240115", 1, 0, ""},
      {"2024011509304", 24, -1, "keep"},
      {"202401150", 24, -1, "keep"},
      {"0", 24, -1, "keep"},
      {"", 24, -1, "keep"},
  };
  for (const format_case &c : cases) {
    SCOPED_TRACE(std::string("text \"") + c.text + "\" size " + std::to_string(c.size));
    char field[32];
    memset(field, 'z', sizeof(field));  // bytes past the field must stay as they are
    memcpy(field, "keep", 5);
    EXPECT_EQ(qo_format_timestamp(c.text, field, c.size), c.result);
    EXPECT_STREQ(field, c.out);
    for (size_t i = std::max<size_t>(c.size, 5); i < sizeof(field); i++)
      EXPECT_EQ(field[i], 'z') << "byte " << i << " written past the field";
  }
}

}  // namespace
