/*
 * Answers 1 when path, followed through links, names a regular file; otherwise 0.
 */
#include <sys/stat.h>

#include "holkc/file.h"

int HOLKCFileIsRegular(const char *path)
{
    struct stat st;
    return path != nullptr && stat(path, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}
