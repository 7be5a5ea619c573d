#include <unicode/ucol.h>

#include "holkc/err.h"
#include "holkc/unicode.h"

// Opened on first use and never closed; a failed open is retried next time.
static UCollator *gCollator = nullptr;

UCollator *HOLKCUnicodeOpenCollator()
{
    if (gCollator != nullptr)
        return gCollator;
    UErrorCode status = U_ZERO_ERROR;
    gCollator = ucol_open("", &status);
    if (gCollator == nullptr)
        HOLKC_ERR_SET(HOLKC_ERR_OPEN);
    return gCollator;
}
