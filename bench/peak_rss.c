/*
 * Prints the peak resident set of a command, in KiB, and the page faults it
 * took (minor and major together):
 *   peak_rss COMMAND [ARGUMENT...]
 * Linux carries a process's peak over execve, so the command is started from
 * this small static program rather than from a large parent.
 */
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    pid_t child = fork();
    if (child == 0) {
        /* Only the figures below go to standard output. */
        freopen("/dev/null", "w", stdout);
        execvp(argv[1], argv + 1);
        _exit(127);
    }
    int status;
    struct rusage usage;
    if (child < 0 || wait4(child, &status, 0, &usage) < 0)
        return 1;
    printf("%ld %ld\n", usage.ru_maxrss, usage.ru_minflt + usage.ru_majflt);
    return 0;
}
