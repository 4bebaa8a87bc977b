// cfg_test_util: matching the one-line complaints that start-up writes on standard error.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

// "name [PID]: text\n" for each text, in order.
inline std::string complaint_lines(const std::string &name, const std::vector<std::string> &texts)
{
  std::string want;
  for (const std::string &t : texts)
    want += name + " [PID]: " + t + "\n";
  return want;
}

// Standard error with the process id of its prefixes (" [digits]: ") shown as PID.
inline std::string without_pid(const std::string &err)
{
  std::string out;
  size_t i = 0;
  while (i < err.size()) {
    size_t digits = i + 2;
    while (digits < err.size() && err[digits] >= '0' && err[digits] <= '9')
      digits++;
    if (err.compare(i, 2, " [") == 0 && digits > i + 2 && err.compare(digits, 3, "]: ") == 0) {
      out += " [PID]: ";
      i = digits + 3;
    } else {
      out += err[i++];
    }
  }
  return out;
}

class complaint_matcher : public testing::MatcherInterface<const std::string &> {
public:
  explicit complaint_matcher(std::string want) : want_(std::move(want)) {}
  bool MatchAndExplain(const std::string &err, testing::MatchResultListener *) const override
  {
    return without_pid(err) == want_;
  }
  void DescribeTo(std::ostream *os) const override { *os << "is, with the process id shown as PID:\n" << want_; }

private:
  std::string want_;
};

// Standard error is exactly complaint_lines(name, texts), whatever the process id.
inline testing::Matcher<const std::string &> complaints(const std::string &name, const std::vector<std::string> &texts)
{
  return testing::MakeMatcher(new complaint_matcher(complaint_lines(name, texts)));
}
