/*
 * measure OUTPUT COMMAND [ARG...]
 *
 * Runs COMMAND and writes "SECONDS PEAK_KIB EXIT_STATUS USER_S SYSTEM_S"
 * to the file OUTPUT: the wall time, the peak resident memory and the
 * user and system CPU time of COMMAND alone.
 * The peak that wait4 reports also counts what the process held between
 * fork and exec, so the fork must come from a process as small as this
 * one rather than from the benchmark's interpreter.
 */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: measure OUTPUT COMMAND [ARG...]\n");
        return 2;
    }
    double started = now();
    pid_t child = fork();
    if (child < 0) {
        perror("measure: fork");
        return 2;
    }
    if (child == 0) {
        execv(argv[2], argv + 2);
        perror("measure: exec");
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    if (wait4(child, &status, 0, &usage) < 0) {
        perror("measure: wait4");
        return 2;
    }
    double seconds = now() - started;
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    FILE *out = fopen(argv[1], "w");
    if (!out) {
        perror("measure: output");
        return 2;
    }
    fprintf(out, "%.6f %ld %d %.6f %.6f\n", seconds, usage.ru_maxrss, code,
            (double)usage.ru_utime.tv_sec + (double)usage.ru_utime.tv_usec / 1e6,
            (double)usage.ru_stime.tv_sec + (double)usage.ru_stime.tv_usec / 1e6);
    fclose(out);
    return code;
}
