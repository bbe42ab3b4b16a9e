// Runs that write to one installation take turns: each holds an exclusive
// advisory lock on the device, which every run for that installation opens,
// from before it reads the ADV until it closes the device. quintaro-status
// reads under a shared lock, so that it never sees an installation half
// replaced.
#include "installer/flow/flow.h"

#include <sys/file.h>
#include <time.h>

#include <cerrno>
#include <cstdio>

#include "installer/cli/cli.h"

namespace {

// How long a run waits in silence before it says why it waits.
constexpr long QUIET_WAIT_NS = 1000000000L;
constexpr long POLL_INTERVAL_NS = 10000000L;

// 1 when the lock (LOCK_EX or LOCK_SH) is taken, 0 while another run
// holds it, -1 when this device cannot be locked at all.
int try_lock(int device_fd, int operation = LOCK_EX)
{
    if (flock(device_fd, operation | LOCK_NB) == 0)
        return 1;
    return errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
}

long elapsed_ns(const struct timespec &since)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since.tv_sec) * 1000000000L + (now.tv_nsec - since.tv_nsec);
}

} // namespace

void lock_device(int device_fd, const char *directory, const char *device_name)
{
    int state = try_lock(device_fd);
    if (state != 0)
        return; // taken, or no locking on this device: go on as alone

    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    const struct timespec pause = {0, POLL_INTERVAL_NS};
    while (state == 0 && elapsed_ns(start) < QUIET_WAIT_NS) {
        nanosleep(&pause, nullptr);
        state = try_lock(device_fd);
    }
    if (state != 0)
        return;

    fprintf(stderr, "%s: waiting for another run on %s (device %s)\n", program_name, directory,
            device_name);
    while (flock(device_fd, LOCK_EX) != 0 && errno == EINTR) {
    }
}

int lock_device_shared(int device_fd, const char *directory, const char *device_name,
                       int wait_seconds)
{
    int state = try_lock(device_fd, LOCK_SH);
    if (state != 0)
        return state;
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    const struct timespec pause = {0, POLL_INTERVAL_NS};
    bool said = false;
    while (state == 0 && elapsed_ns(start) < wait_seconds * 1000000000L) {
        if (!said && elapsed_ns(start) >= QUIET_WAIT_NS) {
            fprintf(stderr, "%s: waiting for a run of quintaro on %s (device %s)\n", program_name,
                    directory, device_name);
            said = true;
        }
        nanosleep(&pause, nullptr);
        state = try_lock(device_fd, LOCK_SH);
    }
    if (state == 0)
        fprintf(stderr, "%s: %s is still busy after %d s; reading it as it is\n", program_name,
                device_name, wait_seconds);
    return state;
}
