/*
 * Copies the trimmed value of a key's line into buf and returns its length plus one, 0 when the
 * key is absent, or -1 on error.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "holkc/err.h"
#include "holkc/keyvalue.h"
#include "holkc/str.h"
#include "keyvalue_internal.h"

using holkc_keyvalue::File;
using holkc_keyvalue::LineBuf;
using holkc_keyvalue::LineOfKey;

int HOLKCFileGetKeyValue(const char *path, const char *key, char *buf, int size, unsigned flags)
{
    // A null buf with size 0 is allowed: nothing is copied, and the call just reports the needed
    // size.
    if (path == nullptr || key == nullptr || (flags & 0x80000000u) != 0 || size < 0 ||
        (buf == nullptr && size != 0)) {
        HOLKC_ERR_SET(HOLKC_ERR_BAD_ARG);
        return -1;
    }
    File fp(fopen(path, "re"));
    if (!fp) {
        HOLKC_ERR_SET(HOLKC_ERR_OPEN);
        return -1;
    }

    int result = 0;
    LineBuf line;
    // A read error ends the scan as the end of the file would.
    while (getline(&line.p, &line.cap, fp.get()) != -1) {
        if (!LineOfKey(line.p, key)) {
            continue;
        }
        char *cursor = line.p;
        HOLKCStrSepNonEmpty(&cursor, "=");
        char *value = HOLKCStrSepNonEmpty(&cursor, "\n");
        // A line with nothing after its "=" leaves result and buf as they were.
        if (value != nullptr) {
            // The result counts the terminator: a trimmed value of 3 bytes gives 4.
            result = HOLKCStringTrimSpace(value, nullptr) + 1;
            // When too long, the copy is skipped but the size is kept, so the error is reported
            // only after the file is closed.
            if (buf != nullptr && result <= size) {
                memcpy(buf, value, static_cast<size_t>(result));
            }
        }
        // Without HOLKC_KEY_LAST_MATCH the first matching line wins; with it, each later match
        // overwrites the earlier one.
        if ((flags & HOLKC_KEY_LAST_MATCH) == 0) {
            break;
        }
    }
    fp.reset();

    if (buf != nullptr && result > size) {
        HOLKC_ERR_SET(HOLKC_ERR_TOO_LONG);
        return -1;
    }
    // An absent key and a key with an empty value both return 0 with HOLKC_ERR_KEY_ABSENT.
    if (result == 0) {
        HOLKC_ERR_SET(HOLKC_ERR_KEY_ABSENT);
        return 0;
    }
    return result;
}
