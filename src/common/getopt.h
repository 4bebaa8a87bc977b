// getopt: the command-line option parser (short and long options, abbreviations, permutation of other words).
#pragma once

// The argument of the option just returned, or null.
extern char *mrl_optarg;
// Index of the next word to examine; 0 restarts the scan at the next call.
extern int mrl_optind;
// While non-zero, complaints are written to standard error.
extern int mrl_opterr;
// The offending option character after a short-option complaint.
extern int mrl_optopt;

// A long option; a table of them ends with a record whose name is null.
struct mrl_option {
  const char *name; // without the leading "--"
  int has_arg;      // 0 none, 1 required, 2 optional (only from the same word)
  int *flag;        // when set, receives val and the call returns 0
  int val;          // the code returned for the option
};

// The next option's code, -1 when the options are exhausted (mrl_optind then names the
// first non-option word), or 0 after a complaint. Non-option words are moved behind the
// options in argv unless the option string begins with "+" or "-". longind, when given,
// receives -1 or the index of the matched long option.
int mrl_getopt_long(int argc, char **argv, const char *optstring, const mrl_option *longopts, int *longind);
// mrl_getopt_long without long options.
int mrl_getopt(int argc, char **argv, const char *optstring);
