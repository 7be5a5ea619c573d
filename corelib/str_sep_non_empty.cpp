/*
 * Splits a string at any delimiter byte and skips empty fields, so "a,,b" yields "a", then "b",
 * then null.
 */
#include <cstring>

#include "holkc/str.h"

char *HOLKCStrSepNonEmpty(char **pCursor, const char *delims)
{
    if (pCursor == nullptr || delims == nullptr || *pCursor == nullptr) {
        return nullptr;
    }
    char *token;
    while ((token = strsep(pCursor, delims)) != nullptr) {
        if (*token != '\0') {
            return token;
        }
    }
    return nullptr;
}
