/*
 * easy_init_floor COUNT [CAINFO_PATH]
 *
 * What libcurl's own create and clean-up of an easy handle cost, with no
 * script engine around them: COUNT rounds of curl_easy_init and
 * curl_easy_cleanup, best of five, in CPU time per round.  Build it once
 * against each libcurl flavour to see what the library alone contributes
 * to a peer's create + close figure:
 *     cc -O2 bench/easy_init_floor.c -lcurl -o easy_init_floor_openssl
 *     cc -O2 bench/easy_init_floor.c /usr/lib/x86_64-linux-gnu/libcurl-gnutls.so.4 \
 *        -o easy_init_floor_gnutls
 * Three variants are measured: plain, with CURLOPT_NOSIGNAL set before
 * the clean-up, and with CURLOPT_CAINFO set to CAINFO_PATH (the plugin
 * points every handle it makes at its certificate file).
 * Prints "plain_ns=...", "nosignal_ns=..." and "cainfo_ns=..." lines.
 */
#include <curl/curl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static double cpu_now(void) {
    struct timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

enum { kPlain, kNoSignal, kCaInfo };

static int round_trips(long count, int variant, const char *cainfo) {
    for (long i = 0; i < count; i++) {
        CURL *handle = curl_easy_init();
        if (handle == NULL) return -1;
        if (variant == kNoSignal) curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
        if (variant == kCaInfo) curl_easy_setopt(handle, CURLOPT_CAINFO, cainfo);
        curl_easy_cleanup(handle);
    }
    return 0;
}

static double best_ns(long count, int variant, const char *cainfo) {
    double best = 1e30;
    for (int run = 0; run < 5; run++) {
        double started = cpu_now();
        if (round_trips(count, variant, cainfo) != 0) return -1;
        double took = cpu_now() - started;
        if (took < best) best = took;
    }
    return best / (double)count * 1e9;
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: easy_init_floor COUNT [CAINFO_PATH]\n");
        return 2;
    }
    long count = strtol(argv[1], NULL, 10);
    const char *cainfo = argc > 2 ? argv[2] : "/etc/ssl/certs/ca-certificates.crt";
    if (count <= 0 || curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return 2;
    printf("version=%s\n", curl_version());
    printf("plain_ns=%.1f\n", best_ns(count, kPlain, cainfo));
    printf("nosignal_ns=%.1f\n", best_ns(count, kNoSignal, cainfo));
    printf("cainfo_ns=%.1f\n", best_ns(count, kCaInfo, cainfo));
    curl_global_cleanup();
    return 0;
}
