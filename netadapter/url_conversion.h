// The URL text the adapter gives libcurl: either the host's text with every
// reserved byte percent-escaped, or an already escaped text normalised so
// that escapes of ordinary characters are decoded.
#pragma once

#include <stddef.h>

namespace quib {

// Bytes that an escaped URL must carry as a percent escape: controls and
// space, everything above 'z', and " < > % \ ^ [ ] ` + $ ,
bool IsUrlReserved(int c);

// Bytes needed for the converted text of a text of that length, its
// terminating zero included; 0 when the size would overflow.
size_t ConvertedUrlSize(size_t length);

// Writes the converted text of `text` (length bytes) into out, which holds
// ConvertedUrlSize(length) bytes, and ends it with a zero byte.
// already_escaped selects normalising instead of escaping.  Fails (false)
// only when normalising meets a percent sign that no hexadecimal digit
// follows.
bool ConvertUrl(const char *text, size_t length, bool already_escaped, char *out);

}  // namespace quib
