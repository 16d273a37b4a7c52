// Splitting the host's block of request header lines into a libcurl list.
#pragma once

#include <curl/curl.h>

namespace quib {

// Appends each line of text that is ended by CR to *list: a line runs up
// to its CR, anything between the CR and the next LF is dropped, and text
// after the last CR (or an LF that ends the text) is not a line.  The text
// is worked on in a copy taken from the host's allocator.  Returns false
// when a line holds an LF, or when that copy or a list item can't be
// allocated; the lines appended before stay in *list.
bool AppendHeaderLines(curl_slist **list, const char *text);

// Whether text holds a CR or LF, which inside one header value would end
// the header line and let the rest become request lines of its own.
bool HasLineBreak(const char *text);

}  // namespace quib
