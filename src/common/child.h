// child: shell commands run as child processes in process groups of their own, waited for with a deadline and ended whole.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <sys/types.h>

// Starts /bin/sh -c command with args as the shell's own arguments ($1, $2, ...: the
// command passes them on whole as "$@", whatever their length or characters) in a new
// process group whose id is the shell's, with every signal unblocked, no descriptor
// open but 0, 1 and 2, and the environment without PGPASSWORD. The child shares the
// caller's memory until it runs the shell (no copy of a busy process's pages). in_fd
// becomes its standard input and out_fd its standard output and error (-1: the
// caller's own). With slot, the shell's id is stored there before a stop
// (mrl_children_close) can look. The shell's id, or -1 with errno (ECANCELED once
// the stop has begun: nothing starts after it).
pid_t mrl_shell_start(const char *command, std::span<const char *const> args = {}, int in_fd = -1, int out_fd = -1,
                      std::atomic<pid_t> *slot = nullptr);

// For the stop, from its signal handler: no mrl_shell_start begins after this call,
// and every start under way has stored its id in its slot when it returns (it waits
// at most a second for them). Plain system calls only.
void mrl_children_close();

// True once the child pid has ended; it is left to be reaped, so its id (and the
// id of its group) cannot be given to another process meanwhile.
bool mrl_child_ended(pid_t pid);

// Waits until the child pid ends or the monotonic clock reaches deadline_ns (0: no
// deadline), calling mrl_idle() at least once a second; true when it ended (not reaped).
bool mrl_child_wait_until(pid_t pid, int64_t deadline_ns);

// Reaps the child pid, waiting for its end; its wait status, -1 when it is not a child.
int mrl_child_reap(pid_t pid);

// A process group being ended, led by a child of the caller: SIGTERM went to the
// group; SIGKILL goes to what is left of it at kill_ns.
struct mrl_group_ending {
  pid_t leader = -1;    // the group's id, its leader's; -1: no group is being ended
  int64_t kill_ns = 0;  // monotonic clock of the SIGKILL
  bool killed = false;  // the SIGKILL went out
  bool reaped = false;  // the leader is reaped, status is its wait status
  int status = -1;
};
// Sends SIGTERM to the group of leader and sets the SIGKILL grace_seconds on.
mrl_group_ending mrl_group_end_begin(pid_t leader, int grace_seconds);
// One look at a group being ended, never waiting: reaps the leader once it has ended,
// sends SIGKILL to the group at the deadline; true once the leader is reaped and
// nothing else of the group is left or the SIGKILL went out. Plain system calls only.
bool mrl_group_end_step(mrl_group_ending &g, int64_t now_ns);
// The monotonic time of the next look at g: its deadline while the leader runs (its
// end is for the caller to watch), every 50 ms while others of the group linger.
int64_t mrl_group_end_next_ns(const mrl_group_ending &g, int64_t now_ns);

// Ends the process group of the child pid, which leads it, and waits for that: SIGTERM
// to the group, SIGKILL to whatever of it is left after grace_seconds; calls
// mrl_idle() at least once a second meanwhile. Reaps pid and returns its wait status.
int mrl_group_end(pid_t pid, int grace_seconds);
// mrl_group_end for the groups of the children leaders at once, as a stopping process
// must: plain system calls only, so a signal handler may call it; it waits for nothing
// else, and at most a second past grace_seconds for leaders that do not end.
void mrl_groups_end_now(const pid_t *leaders, int count, int grace_seconds);
