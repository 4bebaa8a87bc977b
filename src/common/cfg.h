// cfg: the table-driven reader of key=value configuration files with includes, and its number and string helpers.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int CFG_TYPE_INT = 0;         // target is an int
constexpr int CFG_TYPE_STRING = 1;      // target is a char * (null until set)
constexpr int CFG_TYPE_STRING_LIST = 2; // target is a char ** made by mrl_strarr_init

// One setting of a table; a table ends with a record whose key is null.
struct cfg_param {
  const char *key; // compared whole and case-sensitively
  void *target;    // the variable that receives the value
  int type;        // CFG_TYPE_*
  int mandatory;   // 1: must hold a value once the main file and its includes are read
  int min;         // lower bound of an int value; 0 is no bound
  int max;         // upper bound of an int value; 0 is no bound
};

// Reads file into the table's variables; 0, or -1 when an include failed. Ends the
// process with status 1 on a bad file. optional 1 accepts a file that cannot be
// opened; strict 1 makes a key outside the table fatal; with strict 0 such a key is
// handed to the unknown-key hook, if one is set, and otherwise ignored.
int parse_cfg_file(const char *file, const cfg_param *cfg, int optional, int strict);
// The recursive reader behind parse_cfg_file; level is the caller's include depth (0 for the main file).
int __parse_cfg_file(const char *file, const cfg_param *cfg, int level, int optional, int strict);

// Sets the function told of every key outside the table (its file, line from 1, and
// key) when the reader is not strict; null removes it.
void cfg_set_unknown_key_hook(void (*hook)(const char *file, int line, const char *key));

// Removes in place the leading characters of str that occur in charlist.
void mrl_ltrim(char *str, const char *charlist);
// Removes in place the trailing characters of str that occur in charlist; returns how many.
int mrl_rtrim(char *str, const char *charlist);

// Decimal digits with an optional last-character suffix listed in suffixes (K M G T, m h d w);
// 0 and the value, or -1 for anything else or a value beyond 64 bits.
int str2uint64(const char *str, const char *suffixes, uint64_t *value);
// Decimal digits only, at most the first n characters; 0 and the value, or -1 (value untouched).
int is_uint64_n(const char *str, size_t n, uint64_t *value);

// Makes *arr a list holding only the end marker.
void mrl_strarr_init(char ***arr);
// Appends a copy of entry (not null) to the list.
void mrl_strarr_add(char ***arr, const char *entry);
// Frees every string of the list and the list itself.
void mrl_strarr_free(char **arr);
