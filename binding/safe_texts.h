// Texts between libcurl and the script engine, handled so that no libcurl
// result is held while the engine may raise, and no script text is cut
// short at a zero byte on its way to libcurl.
#pragma once

#include <curl/curl.h>
#include <stddef.h>
#include <stdint.h>

#include "host/host_api.h"

namespace quib {

// ---- libcurl results into script memory
//
// A fetch asks libcurl for its result, copies up to capacity bytes of it
// into out (out may be null when capacity is 0), releases libcurl's copy
// and stores the full size; *absent is set when libcurl had no result.
// Returns 0 or the libcurl code of the failure.
typedef int (*ResultFetch)(void *context, char *out, size_t capacity, size_t *size, int *absent);

// Runs fetch once to learn the size, pushes a userdata of that size (the
// only step that may raise, with nothing of libcurl's held), then fetches
// into it; a result that grew in between is fetched again.  On success
// returns 0 with the userdata on top (*data and *size describe the copy;
// *data is null when the result was absent); on failure returns the code
// and pushes nothing.
int FetchResult(ScriptState *L, ResultFetch fetch, void *context, const char **data, size_t *size);

// Pushes a text fetched so: the string, or nil when libcurl had none.
// Returns 0 or the libcurl code (nothing pushed then).
int PushFetchedText(ScriptState *L, ResultFetch fetch, void *context);

// A string list serialised for FetchResult: each element's text followed
// by a zero byte.  Returns the size of the whole; writes what fits.
size_t SerialiseList(const curl_slist *list, char *out, size_t capacity);
// Pushes a 0-based array of the serialised elements.
void PushSerialisedList(ScriptState *L, const char *data, size_t size);

// ---- script texts to libcurl
//
// A text libcurl takes as a C string would reach it cut at a zero byte
// inside; one it writes into a header line (a MIME part's type, a part
// header) would end that line at a CR or LF and start a header of the
// script's own.  Such texts are refused, never cut or sent.
enum TextRule : int {
    kRefuseZeroBytes = 1,
    kRefuseLineBreaks = 2,
};
// A text that goes into a header line keeps both rules.
constexpr int kHeaderText = kRefuseZeroBytes | kRefuseLineBreaks;

// Where a refused text was, for the error text: argument `argument`, its
// element `element` (-1: none) and the table field `field` (null: none),
// as in "Text with a line break in element 1 of field headers of
// argument 2!".
struct TextPlace {
    int argument;
    int element;
    const char *field;
};

// 0 when text (length bytes) keeps the rules; else sets the error text
// "Text with a zero byte in ..." or "Text with a line break in ..." for
// place and returns the generic error id, for the caller to raise.
int32_t RefuseText(const char *text, size_t length, int rules, TextPlace place);
// The same for the value at index when it is a string; any other value
// passes.  Reads only: nothing is converted, nothing can raise.
int32_t RefuseTextAt(ScriptState *L, int index, int rules, TextPlace place);
// The same for every string element of the array at index (from 0 up to
// the first nil), each reported as an element of place; a non-table
// passes.
int32_t RefuseListTexts(ScriptState *L, int index, int rules, TextPlace place);

// A string argument n that holds a zero byte would reach libcurl cut at
// that byte.  Returns 0 when the text is whole (or not a string), else
// sets the error text "Text with a zero byte in argument %d!" and returns
// the generic error id, for the command to return.
int32_t RefuseZeroBytes(ScriptState *L, int n);
// Argument n refused by rules: raises the refusal.
void CheckTextArgument(ScriptState *L, int n, int rules);

// Builds a string list from the array at index without raising: numbers
// are formatted as the engine formats them, elements with no string form
// are skipped.  Returns 0 with the list in *out (null for an empty
// array); on an element with a zero byte sets the error text "Text with
// a zero byte in element %d of argument %d!" and returns the generic
// error id; on no memory returns -1.  Nothing is left to free on failure.
int32_t BuildList(ScriptState *L, int index, int n, curl_slist **out);
// The same for header lines: an element with a CR or LF is refused too
// ("Text with a line break in element %d of argument %d!").
int32_t BuildHeaderList(ScriptState *L, int index, int n, curl_slist **out);

}  // namespace quib
