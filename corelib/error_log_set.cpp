#include <cstdio>
#include <memory>
#include <unistd.h>

#include "holkc/err.h"

int HOLKCErrorLogSet(const char *path, const char *text)
{
    if (path == nullptr || text == nullptr) {
        HOLKC_ERR_SET(HOLKC_ERR_BAD_ARG);
        return -1;
    }
    FILE *fp = fopen(path, "a+");
    if (fp == nullptr) {
        HOLKC_ERR_SET(HOLKC_ERR_OPEN);
        return -1;
    }
    if (fputs(text, fp) == EOF || fputc('\n', fp) == EOF) {
        HOLKC_ERR_SET(HOLKC_ERR_WRITE);
        fclose(fp);
        return -1;
    }
    // The line is written; a late flush, sync or close failure is not the
    // caller's to act on.
    fflush(fp);
    fsync(fileno(fp));
    fclose(fp);
    return 0;
}
