/*
 * multi_fetch COUNT PARALLEL URL_LIST [fresh]
 *
 * The multi benchmark's work in plain C on libcurl, the floor for the
 * script clients: COUNT downloads of the URLs in URL_LIST (one a line,
 * used in turn) on one multi handle, at most PARALLEL attached at a time,
 * driven the way tests/scripts/lib/multi_loop.lua drives a quib.Multi in
 * its socket mode: curl_multi_socket_action and poll, waiting at most
 * curl_multi_timeout.  Finished transfers are read with
 * curl_multi_info_read (all waiting messages first), then removed,
 * cleaned up and replaced.  Every handle
 * sets CURLOPT_NOSIGNAL; with "fresh" each opens a connection of its own
 * and closes it at the end (CURLOPT_FRESH_CONNECT, CURLOPT_FORBID_REUSE).
 * Prints the number of body bytes received; exit status 1 when a
 * transfer fails.  bench/module.cmake builds it (target bench_multi_fetch).
 */
#include <curl/curl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

struct Watched {
    struct pollfd *fds; /* the sockets libcurl asked to watch */
    int *slot;          /* socket -> index in fds, -1 when not watched */
    int count;
    int limit; /* size of slot: the highest socket + 1 */
};

static long long received;

static size_t count_body(char *data, size_t size, size_t n, void *unused) {
    (void)data;
    (void)unused;
    received += (long long)(size * n);
    return size * n;
}

static void *must(void *block) {
    if (block == NULL) {
        fprintf(stderr, "multi_fetch: out of memory\n");
        exit(1);
    }
    return block;
}

static int on_socket(CURL *easy, curl_socket_t s, int what, void *data, void *socketp) {
    struct Watched *w = data;
    (void)easy;
    (void)socketp;
    if (s < 0 || s >= w->limit) {
        fprintf(stderr, "multi_fetch: socket %d above the file limit\n", (int)s);
        exit(1);
    }
    int i = w->slot[s];
    if (what == CURL_POLL_REMOVE) {
        if (i < 0) return 0;
        /* The last entry takes the place of the one that goes. */
        w->fds[i] = w->fds[--w->count];
        w->slot[w->fds[i].fd] = i;
        w->slot[s] = -1;
        return 0;
    }
    if (i < 0) {
        i = w->count++;
        w->slot[s] = i;
        w->fds[i].fd = s;
    }
    w->fds[i].events =
        (short)((what & CURL_POLL_IN ? POLLIN : 0) | (what & CURL_POLL_OUT ? POLLOUT : 0));
    w->fds[i].revents = 0;
    return 0;
}

static char **read_urls(const char *path, int *count) {
    FILE *f = fopen(path, "r");
    if (f == NULL) {
        perror(path);
        exit(1);
    }
    char **urls = NULL;
    int n = 0, size = 0;
    char line[4096];
    while (fgets(line, sizeof line, f) != NULL) {
        line[strcspn(line, "\r\n")] = 0;
        if (line[0] == 0) continue;
        if (n == size) {
            size = size ? size * 2 : 1024;
            urls = must(realloc(urls, sizeof *urls * (size_t)size));
        }
        urls[n++] = must(strdup(line));
    }
    fclose(f);
    *count = n;
    return urls;
}

static void start_transfer(CURLM *multi, const char *url, int fresh) {
    CURL *easy = must(curl_easy_init());
    curl_easy_setopt(easy, CURLOPT_URL, url);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, count_body);
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, (long)fresh);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, (long)fresh);
    curl_multi_add_handle(multi, easy);
}

/* As many open files as the hard limit allows, at least need. */
static int raise_file_limit(int need) {
    struct rlimit r;
    if (getrlimit(RLIMIT_NOFILE, &r) != 0) return 1024;
    if (r.rlim_cur < (rlim_t)need) {
        r.rlim_cur =
            r.rlim_max == RLIM_INFINITY || r.rlim_max > (rlim_t)need ? (rlim_t)need : r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
        getrlimit(RLIMIT_NOFILE, &r);
    }
    return (int)r.rlim_cur;
}

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: multi_fetch COUNT PARALLEL URL_LIST [fresh]\n");
        return 2;
    }
    int count = atoi(argv[1]), parallel = atoi(argv[2]);
    int fresh = argc > 4 && strcmp(argv[4], "fresh") == 0;
    int url_count = 0;
    char **urls = read_urls(argv[3], &url_count);
    if (count < 0 || parallel <= 0 || url_count == 0) {
        fprintf(stderr,
                "multi_fetch: COUNT must be 0 or more, PARALLEL 1 or more, URL_LIST not empty\n");
        return 2;
    }
    struct Watched w;
    w.limit = raise_file_limit(parallel + 512);
    w.fds = must(calloc((size_t)w.limit, sizeof *w.fds));
    w.slot = must(malloc(sizeof *w.slot * (size_t)w.limit));
    for (int i = 0; i < w.limit; i++) w.slot[i] = -1;
    w.count = 0;

    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURLM *multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, &w);

    int started = 0, active = 0, failed = 0, running = 0;
    CURL **done = must(malloc(sizeof *done * (size_t)parallel));
    while (active < parallel && started < count) {
        start_transfer(multi, urls[started++ % url_count], fresh);
        active++;
    }
    curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
    time_t deadline = time(NULL) + 300;
    while (active > 0) {
        /* Every message first, then the removals: curl_multi_remove_handle
         * looks through the queued messages for the handle's own. */
        int queued, finished = 0;
        CURLMsg *msg;
        while ((msg = curl_multi_info_read(multi, &queued)) != NULL) {
            if (msg->msg != CURLMSG_DONE) continue;
            if (msg->data.result != CURLE_OK) failed++;
            done[finished++] = msg->easy_handle;
        }
        for (int i = 0; i < finished; i++) {
            curl_multi_remove_handle(multi, done[i]);
            curl_easy_cleanup(done[i]);
        }
        active -= finished;
        while (finished > 0 && active < parallel && started < count) {
            start_transfer(multi, urls[started++ % url_count], fresh);
            active++;
        }
        if (active == 0) break;
        long wait = -1;
        curl_multi_timeout(multi, &wait);
        if (wait < 0 || wait > 1000) wait = 1000;
        int n = poll(w.fds, (nfds_t)w.count, (int)wait);
        if (n <= 0) {
            curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
        } else {
            /* The callbacks change the set: act on a copy of the ready ones. */
            int ready = 0;
            struct pollfd *copy = must(malloc(sizeof *copy * (size_t)(w.count + 1)));
            for (int i = 0; i < w.count; i++) {
                if (w.fds[i].revents != 0) copy[ready++] = w.fds[i];
            }
            for (int i = 0; i < ready; i++) {
                int events = (copy[i].revents & POLLIN ? CURL_CSELECT_IN : 0) |
                             (copy[i].revents & POLLOUT ? CURL_CSELECT_OUT : 0) |
                             (copy[i].revents & (POLLERR | POLLHUP) ? CURL_CSELECT_ERR : 0);
                curl_multi_socket_action(multi, copy[i].fd, events, &running);
            }
            free(copy);
        }
        if (time(NULL) > deadline) {
            fprintf(stderr, "multi_fetch: %d transfers still running when time ran out\n", active);
            return 1;
        }
    }
    free(done);
    curl_multi_cleanup(multi);
    curl_global_cleanup();
    printf("%lld\n", received);
    if (failed > 0) {
        fprintf(stderr, "multi_fetch: %d transfers failed\n", failed);
        return 1;
    }
    return 0;
}
