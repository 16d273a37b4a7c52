/* Writes the Lua module quib/http/curl_texts.lua: libcurl's description
 * of every easy, multi and share code, the texts the plugin's errors are
 * made of.  quib.http reads it to word the error of a transfer that the
 * task scheduler ran, which hands back only the code.
 *   curl_texts OUTPUT.lua */
#include <stdio.h>

#include <curl/curl.h>

static void WriteText(FILE *out, int code, const char *text) {
    fprintf(out, "  [%d] = \"", code);
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p == '"' || *p == '\\') fputc('\\', out);
        fputc(*p, out);
    }
    fputs("\",\n", out);
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: curl_texts OUTPUT.lua\n");
        return 2;
    }
    FILE *out = fopen(argv[1], "w");
    if (out == NULL) {
        perror(argv[1]);
        return 1;
    }
    fputs(
        "-- Generated at build time from libcurl (tools/curl_texts.c); do not edit.\n"
        "return {\neasy = {\n",
        out);
    for (int code = 0; code < CURL_LAST; ++code)
        WriteText(out, code, curl_easy_strerror((CURLcode)code));
    fputs("},\nmulti = {\n", out);
    for (int code = CURLM_CALL_MULTI_PERFORM; code < CURLM_LAST; ++code) {
        WriteText(out, code, curl_multi_strerror((CURLMcode)code));
    }
    fputs("},\nshare = {\n", out);
    for (int code = 0; code < CURLSHE_LAST; ++code)
        WriteText(out, code, curl_share_strerror((CURLSHcode)code));
    fputs("},\n}\n", out);
    return fclose(out) == 0 ? 0 : 1;
}
