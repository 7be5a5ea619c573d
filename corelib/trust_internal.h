// Shared by the trust policy's files.
#pragma once

#include <sys/types.h>

#include <cstddef>

// Writes the reason for a refusal into why (of size bytes), when there is
// room for one.
void HOLKCTrustWhy(char *why, size_t size, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Whether every entry below the directory open at dirFd (not taken over) is
// root's and every directory below it on dev: looked at without following a
// link or crossing a mount point, at most a fixed depth down. shown is the
// directory's path; the first entry that is not, in why (as "<shown>/a/b is
// owned by uid 1000" or "<shown>/mnt is a mount point"), with errno.
bool HOLKCTrustTreeHoldsOnlyRoots(int dirFd, dev_t dev, const char *shown, char *why,
                                  size_t whySize);
