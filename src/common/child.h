// child: shell commands run as child processes in process groups of their own, waited for with a deadline and ended whole.
#pragma once

#include <cstdint>
#include <sys/types.h>

// Starts /bin/sh -c command in a new process group whose id is the shell's, with
// every signal unblocked, no descriptor open but 0, 1 and 2, and the environment
// without PGPASSWORD. The shell's id,
// or -1 when no process could be made (errno tells why).
pid_t mrl_shell_start(const char *command);
// mrl_shell_start without copying the caller (posix_spawn: the child shares its
// memory until it runs the shell), so that a process with other threads at work
// is not slowed by copies of its pages; in_fd becomes the shell's standard input
// and out_fd its standard output and error (-1: the caller's own). The shell's
// id, or -1 with errno.
pid_t mrl_shell_spawn(const char *command, int in_fd, int out_fd);

// True once the child pid has ended; it is left to be reaped, so its id (and the
// id of its group) cannot be given to another process meanwhile.
bool mrl_child_ended(pid_t pid);

// Waits until the child pid ends or the monotonic clock reaches deadline_ns (0: no
// deadline), calling mrl_idle() at least once a second; true when it ended (not reaped).
bool mrl_child_wait_until(pid_t pid, int64_t deadline_ns);

// Reaps the child pid, waiting for its end; its wait status, -1 when it is not a child.
int mrl_child_reap(pid_t pid);

// True while a live process other than leader belongs to the process group pgid.
bool mrl_group_has_others(pid_t pgid, pid_t leader);

// Ends the process group of the child pid, which leads it: SIGTERM to the group,
// and SIGKILL to whatever of it is left after grace_seconds; calls mrl_idle() at
// least once a second meanwhile. Reaps pid and returns its wait status.
int mrl_group_end(pid_t pid, int grace_seconds);
// Ends the process groups of the children leaders (each leading its group) at once,
// as a stopping process must: SIGTERM to every group, SIGKILL to what is left of them
// after grace_seconds, the leaders reaped. Plain system calls only, so a signal
// handler may call it; it waits for nothing else.
void mrl_groups_end_now(const pid_t *leaders, int count, int grace_seconds);
