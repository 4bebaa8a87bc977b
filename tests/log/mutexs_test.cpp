// The process lock: the semaphore set, its key, stale sets, and working locks between processes.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <string>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/misc.h"
#include "log/child.h"
#include "log/mutexs.h"
#include "settings/settings.h"
#include "support/run.h"

static int set_of(const std::string &path)
{
  key_t key = ftok(path.c_str(), 'z');
  return key == -1 ? -1 : semget(key, 0, 0);
}

// semctl with IPC_STAT or IPC_SET.
static int set_state(int id, int cmd, struct semid_ds *ds)
{
  union {
    int val;
    struct semid_ds *buf;
  } arg;
  arg.buf = ds;
  return semctl(id, 0, cmd, arg);
}

static bool set_exists(int id)
{
  struct semid_ds ds;
  return id != -1 && set_state(id, IPC_STAT, &ds) == 0;
}

// Values of all semaphores of the set, or -1 each when it cannot be read.
static std::vector<int> values(int id)
{
  std::vector<int> v;
  for (int i = 0; i < MRL_MUTEX_COUNT; i++)
    v.push_back(semctl(id, i, GETVAL));
  return v;
}

class Lock : public ::testing::Test {
protected:
  std::string dir, conf;

  void SetUp() override
  {
    dir = make_temp_dir("lock");
    conf = dir + "/qorv_monitor.conf";
    write_file(conf, "\n");
    CONFIG_FILE = conf.data();
    progname = "log_lock_test";
  }

  void TearDown() override
  {
    for (const std::string &p : {conf, dir}) {
      int id = set_of(p);
      if (id != -1)
        semctl(id, 0, IPC_RMID);
    }
    CONFIG_FILE = nullptr;
    remove_tree(dir);
  }
};

TEST_F(Lock, NoLockHandleNeedsNoSet)
{
  // No set exists in this process: a semaphore operation would fail and end it.
  child_result r = run_child([] {
    int handle = MRL_MUTEX_NULL;
    MRL_MUTEX_LOCK(handle);
    MRL_MUTEX_LOCK(handle);
    MRL_MUTEX_UNLOCK(handle);
    return 0;
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

TEST_F(Lock, CreateCountsAndRemoveTheSet)
{
  child_result r = run_child([&] {
    int log_lock = 7, work = 0;
    CHILD_CHECK(mrl_mutex_create_ext(&log_lock, 0) == 1);
    CHILD_CHECK(log_lock == 0);
    int id = set_of(conf);
    CHILD_CHECK(id != -1);
    CHILD_CHECK(values(id) == std::vector<int>(MRL_MUTEX_COUNT, 1));
    struct semid_ds ds;
    CHILD_CHECK(set_state(id, IPC_STAT, &ds) == 0 && (ds.sem_perm.mode & 0777) == 0600);

    // A second lock on the same set leaves a lock that is held as it is.
    int held = 3;
    MRL_MUTEX_LOCK(held);
    CHILD_CHECK(mrl_mutex_create_ext(&work, 5) == 1 && work == 5);
    CHILD_CHECK(set_of(conf) == id);
    CHILD_CHECK(semctl(id, 3, GETVAL) == 0);
    MRL_MUTEX_UNLOCK(held);

    // The set goes with the last of the two.
    mrl_mutex_destroy(&work);
    CHILD_CHECK(work == 0 && set_exists(id));
    mrl_mutex_destroy(&log_lock);
    CHILD_CHECK(log_lock == 0 && !set_exists(id));
    return 0;
  });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

TEST_F(Lock, TwoProcessesTakingTheSameLockWaitForEachOther)
{
  child_result r = run_child([&] {
    int lock = 0;
    CHILD_CHECK(mrl_mutex_create_ext(&lock, 1) == 1);
    int id = set_of(conf);
    int got[2];
    CHILD_CHECK(pipe(got) == 0);

    MRL_MUTEX_LOCK(lock);
    pid_t other = fork();
    if (other == 0) {
      MRL_MUTEX_LOCK(lock);
      if (write(got[1], "g", 1) != 1)
        _exit(2);
      MRL_MUTEX_UNLOCK(lock);
      _exit(0);
    }
    // The other process is waiting on the semaphore, and has not got past it.
    int waiting = 0;
    for (int i = 0; i < 1000 && (waiting = semctl(id, 1, GETNCNT)) != 1; i++)
      usleep(10000);
    CHILD_CHECK(waiting == 1);
    pollfd p = {got[0], POLLIN, 0};
    CHILD_CHECK(poll(&p, 1, 0) == 0);

    MRL_MUTEX_UNLOCK(lock);
    char c;
    CHILD_CHECK(poll(&p, 1, 20000) == 1 && read(got[0], &c, 1) == 1 && c == 'g');
    int status;
    CHILD_CHECK(waitpid(other, &status, 0) == other && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    CHILD_CHECK(semctl(id, 1, GETVAL) == 1);

    // A process killed while holding the lock does not leave it taken.
    pid_t holder = fork();
    if (holder == 0) {
      MRL_MUTEX_LOCK(lock);
      if (write(got[1], "h", 1) != 1)
        _exit(2);
      pause();
      _exit(0);
    }
    CHILD_CHECK(read(got[0], &c, 1) == 1 && c == 'h');
    CHILD_CHECK(semctl(id, 1, GETVAL) == 0);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    CHILD_CHECK(semctl(id, 1, GETVAL) == 1);

    mrl_mutex_destroy(&lock);
    return 0;
  });
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(Lock, StaleSetOfAKilledRunIsReplacedSilently)
{
  child_result killed = run_child([] {
    int lock;
    mrl_mutex_create_ext(&lock, 0);
    raise(SIGKILL);
    return 0;
  });
  ASSERT_EQ(killed.status, 128 + SIGKILL);
  int stale = set_of(conf);
  ASSERT_NE(stale, -1);
  ASSERT_EQ(semctl(stale, 2, SETVAL, 0), 0);  // a lock the killed run left taken

  child_result r = run_child([] {
    int lock;
    CHILD_CHECK(mrl_mutex_create_ext(&lock, 0) == 1);
    return 0;  // leaves its set for the checks below
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  int fresh = set_of(conf);
  EXPECT_NE(fresh, -1);
  EXPECT_FALSE(set_exists(stale));
  EXPECT_EQ(values(fresh), std::vector<int>(MRL_MUTEX_COUNT, 1));
}

TEST_F(Lock, UnusableConfigurationFileFallsBackToTheWorkingDirectory)
{
  std::string removed = dir + "/removed.conf";
  child_result r = run_child([&] {
    CONFIG_FILE = const_cast<char *>(removed.c_str());
    if (chdir(dir.c_str()) != 0)
      return 99;
    int lock = -5;
    CHILD_CHECK(mrl_mutex_create_ext(&lock, 0) == 1);
    CHILD_CHECK(lock == 0);
    return 0;
  });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "log_lock_test [" + std::to_string(r.pid) + "]: cannot create IPC key for path '" + removed +
                       "', try to create for path '.': " + mrl_strerror(ENOENT) + "\n");
  EXPECT_NE(set_of(dir), -1);
}

TEST_F(Lock, StaleSetThatCannotBeRemovedEndsTheProcess)
{
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to leave a set that another account cannot remove";

  // A set of the key owned by another account, then a creator without the right to remove it.
  key_t key = ftok(conf.c_str(), 'z');
  int foreign = semget(key, MRL_MUTEX_COUNT, IPC_CREAT | IPC_EXCL | 0600);
  ASSERT_NE(foreign, -1);
  struct semid_ds ds = {};
  ds.sem_perm.uid = 1;
  ds.sem_perm.gid = 1;
  ds.sem_perm.mode = 0600;
  ASSERT_EQ(set_state(foreign, IPC_SET, &ds), 0);

  child_result r = run_child([] {
    if (setgid(65534) != 0 || setuid(65534) != 0)
      return 99;
    int lock;
    mrl_mutex_create_ext(&lock, 0);
    return 0;
  });
  EXPECT_EQ(r.status, 255);
  char key_hex[32];
  snprintf(key_hex, sizeof(key_hex), "0x%lx", static_cast<unsigned long>(static_cast<unsigned>(key)));
  EXPECT_EQ(r.err, "log_lock_test [" + std::to_string(r.pid) + "]: cannot recreate Merlon semaphores for IPC key " +
                       key_hex + " Semaphore ID -1: " + mrl_strerror(EINVAL) + "\n");
  EXPECT_TRUE(set_exists(foreign));
}
