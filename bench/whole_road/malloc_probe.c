// Preloaded into the application by `run.sh --growth --probe` only: answers the driver's
// questions about the allocator from a thread of its own, so that the driver can tell memory the
// allocator holds free from memory in use. Commands, one per line, written to the FIFO named by
// TESSARN_MALLOC_PROBE: "info PATH" (malloc_info's XML into PATH) and "trim PATH" (malloc_trim(0),
// then the microseconds it took into PATH). Each answer is written beside PATH and renamed onto
// it when complete.
#define _GNU_SOURCE
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static char fifo_path[4096];

static void answer(const char* command, const char* path) {
    char partial[4200];
    snprintf(partial, sizeof partial, "%s.part", path);
    FILE* out = fopen(partial, "w");
    if (!out) return;
    if (strcmp(command, "info") == 0) {
        malloc_info(0, out);
    } else if (strcmp(command, "trim") == 0) {
        struct timespec start, end;
        clock_gettime(CLOCK_MONOTONIC, &start);
        malloc_trim(0);
        clock_gettime(CLOCK_MONOTONIC, &end);
        fprintf(
            out, "%ld\n",
            (long)((end.tv_sec - start.tv_sec) * 1000000L + (end.tv_nsec - start.tv_nsec) / 1000));
    }
    fclose(out);
    rename(partial, path);
}

static void* serve(void* unused) {
    (void)unused;
    // Plain reads while waiting: this thread takes no allocator arena before its first command.
    char line[4200];
    size_t used = 0;
    for (;;) {
        const int fd = open(fifo_path, O_RDONLY);
        if (fd < 0) return NULL;
        ssize_t got;
        while ((got = read(fd, line + used, sizeof line - 1 - used)) > 0) {
            used += (size_t)got;
            line[used] = '\0';
            char* end;
            while ((end = strchr(line, '\n')) != NULL) {
                *end = '\0';
                char command[16];
                char path[4100];
                if (sscanf(line, "%15s %4099s", command, path) == 2) answer(command, path);
                used -= (size_t)(end + 1 - line);
                memmove(line, end + 1, used + 1);
            }
            if (used == sizeof line - 1) used = 0;
        }
        close(fd);
    }
}

__attribute__((constructor)) static void start_probe(void) {
    const char* path = getenv("TESSARN_MALLOC_PROBE");
    if (!path || strlen(path) >= sizeof fifo_path) return;
    strcpy(fifo_path, path);
    // Child processes the application starts do not get the probe.
    unsetenv("LD_PRELOAD");
    unsetenv("TESSARN_MALLOC_PROBE");
    mkfifo(fifo_path, 0600);
    pthread_t thread;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_create(&thread, &attr, serve, NULL);
    pthread_attr_destroy(&attr);
}
