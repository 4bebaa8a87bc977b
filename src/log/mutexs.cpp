// mutexs: inter-process locks kept in one System V semaphore set keyed by the configuration file.
#include "log/mutexs.h"

#include <cerrno>
#include <cstdlib>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include "common/misc.h"
#include "settings/settings.h"

// The identifier of the set; -1 until this process (or its parent before the fork) creates it.
static int lock_set_id = -1;
// Locks created by this process and not yet destroyed.
static unsigned char lock_count = 0;

// A set of this key left by an earlier run is removed and creation tried again, at most this often.
static constexpr int STALE_SET_ATTEMPTS = 10;
// After this many removals the attempts are spaced one second apart.
static constexpr int STALE_SET_QUICK_ATTEMPTS = 6;

union semun {
  int val;
  struct semid_ds *buf;
  unsigned short *array;
};

static unsigned long key_text(key_t key)
{
  return static_cast<unsigned long>(static_cast<unsigned int>(key));
}

static void semaphore_op(const char *file, int line, const int *handle, short op, const char *what)
{
  if (*handle == MRL_MUTEX_NULL)
    return;

  struct sembuf sb;
  sb.sem_num = static_cast<unsigned short>(*handle);
  sb.sem_op = op;
  sb.sem_flg = SEM_UNDO;

  while (semop(lock_set_id, &sb, 1) == -1) {
    if (errno == EINTR)
      continue;
    mrl_error("[file:'%s',line:%d] %s failed: %s", file, line, what, strerror_from_system());
    exit(-1);
  }
}

void mrl_mutex_lock(const char *file, int line, const int *handle)
{
  semaphore_op(file, line, handle, -1, "lock");
}

void mrl_mutex_unlock(const char *file, int line, const int *handle)
{
  semaphore_op(file, line, handle, 1, "unlock");
}

static int ipc_key(key_t *key)
{
  const char *path = CONFIG_FILE != nullptr ? CONFIG_FILE : "";

  if ((*key = ftok(path, 'z')) != -1)
    return 0;
  mrl_error("cannot create IPC key for path '%s', try to create for path '.': %s", path, strerror_from_system());
  if ((*key = ftok(".", 'z')) != -1)
    return 0;
  mrl_error("cannot create IPC key for path '.': %s", strerror_from_system());
  return -1;
}

// Creates a fresh set for key, removing sets of the same key that an earlier run left
// behind; returns 0, or -1 when creation fails for another reason.
static int create_set(key_t key)
{
  for (int attempts = 0;; attempts++) {
    lock_set_id = semget(key, MRL_MUTEX_COUNT, IPC_CREAT | IPC_EXCL | 0600);
    if (lock_set_id != -1)
      return 0;
    if (errno != EEXIST) {
      mrl_error("cannot create Semaphore: %s", strerror_from_system());
      return -1;
    }

    int stale = semget(key, 0, 0600);
    // A set that vanished between the two calls needs no removal.
    if (!(stale == -1 && errno == ENOENT) && semctl(stale, 0, IPC_RMID) == -1) {
      mrl_error("cannot recreate Merlon semaphores for IPC key 0x%lx Semaphore ID %ld: %s", key_text(key),
                static_cast<long>(stale), strerror_from_system());
      exit(-1);
    }
    lock_set_id = -1;

    if (attempts == STALE_SET_ATTEMPTS) {
      mrl_error("cannot recreate Merlon semaphores for IPC key 0x%lx: too many attempts", key_text(key));
      exit(-1);
    }
    if (attempts + 1 >= STALE_SET_QUICK_ATTEMPTS)
      sleep(1);
  }
}

int mrl_mutex_create_ext(int *handle, int number)
{
  key_t key;

  if (ipc_key(&key) != 0)
    return -1;

  // Every semaphore starts free, but only in a set made just now: resetting an existing
  // set would free a lock that another process holds.
  if (lock_set_id == -1) {
    if (create_set(key) != 0)
      return -1;

    for (int i = 0; i < MRL_MUTEX_COUNT; i++) {
      union semun arg;
      arg.val = 1;
      if (semctl(lock_set_id, i, SETVAL, arg) == -1) {
        mrl_error("semaphore [%i] error in semctl(SETVAL): %s", number, strerror_from_system());
        return -1;
      }
      int probe = i;
      MRL_MUTEX_LOCK(probe);
      MRL_MUTEX_UNLOCK(probe);
    }
  }

  *handle = number;
  lock_count++;
  return 1;
}

void mrl_mutex_destroy(int *handle)
{
  if (lock_count > 0 && --lock_count == 0 && lock_set_id != -1)
    semctl(lock_set_id, 0, IPC_RMID);
  *handle = MRL_MUTEX_NULL;
}
