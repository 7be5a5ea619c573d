/*
 * Checks that a patch was made for this system. The "unique" value in the patch directory's
 * VERSION file must match the installed system's, compared case-insensitively over at most 128
 * bytes. Returns 0 on a match; any failure is logged and gives -1.
 */
#include <cstdio>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>

#include "holkc/keyvalue.h"
#include "updater_road.h"
#include "updater_state.h"
#include "updater_version.h"

int UPDTCheckSmallUpdateUnique()
{
    UPDTSysInfo sys = {};
    int err = 0;
    if (UPDTGetSysInfo("/", &sys, &err) != 0) {
        return -1;
    }

    char path[4096];
    std::snprintf(path, sizeof path, "%s/%s", gszPatchDir, "VERSION");
    struct stat st;
    // A regular file with its owner-read bit set, and not empty.
    if (stat(path, &st) != 0 || st.st_size == 0 || (st.st_mode & 0xF100) != 0x8100) {
        syslog(LOG_ERR, "%s:%d the file [%s] is not exist", __FILE_NAME__, __LINE__, path);
        return -1;
    }

    // 128 characters and the terminator; a read result of 0 or below counts as not read.
    char unique[129] = {};
    if (HOLKCFileGetKeyValue(path, "unique", unique, sizeof unique, 0) <= 0) {
        syslog(LOG_ERR, "%s:%d Fail to Read Patch Unique", __FILE_NAME__, __LINE__);
        return -1;
    }
    if (strncasecmp(sys.unique, unique, 128) != 0) {
        syslog(LOG_ERR, "%s:%d Org Unique = [%s], New Unique=[%s]", __FILE_NAME__, __LINE__,
               sys.unique, unique);
        return -1;
    }
    return 0;
}
