/*
 * Keeps the last error's code, source file and line in one global, which the getters read back
 * until the next set.
 */
#include "holkc/err.h"

HOLKC_ERR_STATE gHOLKCErr = {nullptr, 0, 0};

void HOLKCErrSet(int code, const char *file, int line)
{
    gHOLKCErr.code = code;
    gHOLKCErr.file = file;
    gHOLKCErr.line = line;
}

int HOLKCErrCodeGet()
{
    return gHOLKCErr.code;
}
const char *HOLKCErrFileGet()
{
    return gHOLKCErr.file;
}
int HOLKCErrLineGet()
{
    return gHOLKCErr.line;
}
