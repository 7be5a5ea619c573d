#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <libgen.h>
#include <memory>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "holkc/err.h"
#include "holkc/owners.h"
#include "servicecfg_internal.h"
#include "vorn/fs.h"
#include "vorn/servicecfg.h"
#include "holkc/log.h"

namespace {

// The temporary file of one write: removed unless it was renamed into place.
class TempFile {
public:
    TempFile(int fd, const char *path) : fd_(fd), path_(path) {}
    ~TempFile()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
        if (path_ != nullptr) {
            unlink(path_);
        }
    }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;

    int Fd() const { return fd_; }
    // Closes the descriptor; false when the close reports a lost write.
    bool Close()
    {
        const int fd = fd_;
        fd_ = -1;
        return close(fd) == 0;
    }
    void Keep() { path_ = nullptr; }

private:
    int fd_;
    const char *path_;
};

bool WriteAll(int fd, const char *text, size_t len)
{
    while (len > 0) {
        const ssize_t n = write(fd, text, len);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        text += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

int VORNServiceCfgObjectFileWrite(const char *szPath, json_object *pObj)
{
    const char *failed = szPath == nullptr ? "((void *)0) != szPath"
                         : pObj == nullptr ? "NULL != pObj"
                                           : nullptr;
    if (failed != nullptr) {
        HOLKC_LOG(LOG_ERR, "Invaild Argument (%s)=[%d]\n", failed, 0);
        HOLKC_ERR_SET(HOLKC_ERR_BAD_ARG);
        return -1;
    }

    HOLKCHeapPtr<char> copy(strdup(szPath));
    const char *dir = copy ? dirname(copy.get()) : nullptr;
    if (dir == nullptr || *dir == '\0') {
        HOLKC_LOG(LOG_ERR, "faild to get dir path [%s]", szPath);
        HOLKC_ERR_SET(copy ? HOLKC_ERR_BAD_ARG : HOLKC_ERR_NOMEM);
        return -1;
    }
    if (VORNFSMkdirP(dir, nullptr, 1, 0, 0, 0755) != 0 && errno != EEXIST) {
        HOLKC_LOG(LOG_ERR, "VORNFSMkdirP(%s) failed. " HOLKC_ERR_FMT " (%m)", dir, HOLKC_ERR_ARGS);
        return -1;
    }

    // The new text goes to a file of our own beside the target; only the
    // rename touches the target, so a failure leaves the old file whole.
    char tmp[servicecfg::kPathBytes];
    const int n = snprintf(tmp, sizeof tmp, "%s.XXXXXX", szPath);
    const int fd = n >= 0 && n < static_cast<int>(sizeof tmp) ? mkostemp(tmp, O_CLOEXEC) : -1;
    if (fd < 0) {
        HOLKC_ERR_SET(HOLKC_ERR_OPEN);
        return -1;
    }
    TempFile temp(fd, tmp);

    const char *text = json_object_to_json_string_ext(pObj, JSON_C_TO_STRING_PRETTY);
    if (text == nullptr || !WriteAll(temp.Fd(), text, strlen(text))) {
        HOLKC_ERR_SET(HOLKC_ERR_WRITE);
        return -1;
    }
    // The mode is set before the file is in place, so it never shows
    // another one and nothing follows a link at the target's name.
    if (fchmod(temp.Fd(), 0644) != 0) {
        HOLKC_LOG(LOG_ERR, "Fail to chmod [%s]. errno=%m", szPath);
        HOLKC_ERR_SET(HOLKC_ERR_WRITE);
        return -1;
    }
    if (fsync(temp.Fd()) != 0 || !temp.Close()) {
        HOLKC_ERR_SET(HOLKC_ERR_WRITE);
        return -1;
    }
    if (rename(tmp, szPath) != 0) {
        HOLKC_ERR_SET(HOLKC_ERR_RENAME);
        return -1;
    }
    temp.Keep();
    return 0;
}

int VORNServiceCfgRootObjectSet(const char *szServ, json_object *pObj, int type)
{
    if (szServ == nullptr || pObj == nullptr) {
        HOLKC_ERR_SET(HOLKC_ERR_BAD_ARG);
        return -1;
    }
    char path[servicecfg::kPathBytes];
    if (VORNServiceCfgConfigPathGet(type, szServ, path, sizeof path) != 0) {
        return -1;
    }
    return VORNServiceCfgObjectFileWrite(path, pObj);
}
