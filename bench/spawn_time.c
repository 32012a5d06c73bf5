/*
 * Times whole processes with a monotonic clock, interleaving the commands
 * round by round so that drift in the machine's speed falls on all alike:
 *   spawn_time RUNS WARMUP COMMAND... [-- COMMAND...]...
 * Prints one line per command: its wall times in nanoseconds.
 * Standard output of the commands goes to /dev/null.
 */
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>

extern char **environ;

static long long now_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

static long long time_one(char **argv, const posix_spawn_file_actions_t *actions)
{
    pid_t child;
    int status;
    long long start = now_ns();
    if (posix_spawnp(&child, argv[0], actions, NULL, argv, environ) != 0)
        return -1;
    waitpid(child, &status, 0);
    return now_ns() - start;
}

int main(int argc, char **argv)
{
    if (argc < 4)
        return 2;
    int runs = atoi(argv[1]);
    int warmup = atoi(argv[2]);
    char **commands[64];
    int count = 0;
    commands[count++] = argv + 3;
    for (int i = 3; i < argc && count < 64; i++) {
        if (strcmp(argv[i], "--") == 0) {
            argv[i] = NULL;
            commands[count++] = argv + i + 1;
        }
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);

    long long *times = calloc((size_t)runs * count, sizeof *times);
    if (times == NULL)
        return 1;
    for (int round = -warmup; round < runs; round++) {
        for (int k = 0; k < count; k++) {
            int which = (k + (round < 0 ? 0 : round)) % count;
            long long t = time_one(commands[which], &actions);
            if (t < 0)
                return 1;
            if (round >= 0)
                times[(size_t)which * runs + round] = t;
        }
    }
    for (int c = 0; c < count; c++) {
        for (int r = 0; r < runs; r++)
            printf("%s%lld", r ? " " : "", times[(size_t)c * runs + r]);
        printf("\n");
    }
    free(times);
    posix_spawn_file_actions_destroy(&actions);
    return 0;
}
