/*
 * Reads one unsigned number from the file's start: -1 if it cannot open, 0 if no number is read.
 */
#include <cstdio>

#include "holkc/file.h"

int HOLKCFileReadUint(const char *path)
{
    if (path == nullptr)
        return -1;
    FILE *fp = std::fopen(path, "re");
    if (fp == nullptr)
        return -1;
    unsigned value = 0;
    if (std::fscanf(fp, "%u\n", &value) != 1)
        value = 0;
    std::fclose(fp);
    return static_cast<int>(value);
}
