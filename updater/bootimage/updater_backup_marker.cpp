#include "updater_backup_marker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "holkc/owners.h"
#include "holkc/safefile.h"
#include "updater_fd.h"
#include "updater_flash_common.h"
#include "updater_patch_dir.h"

namespace {

constexpr size_t kMarkerLimit = 64 * 1024; // a marker is a few kilobytes at most
constexpr size_t kChunk = 0x10000;

class Fnv {
public:
    void Add(const void *data, size_t len)
    {
        const auto *p = static_cast<const unsigned char *>(data);
        for (size_t i = 0; i < len; ++i)
            hash_ = (hash_ ^ p[i]) * 1099511628211ull;
    }
    std::string Hex() const
    {
        char text[17];
        std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash_));
        return text;
    }

private:
    uint64_t hash_ = 14695981039346656037ull;
};

// Adds the package file name: its content and length, or that it is missing
// (missingCounts). A link in the package is followed, as the boot files'
// copies always followed it. false with errno.
bool AddFile(Fnv &d, const std::string &name, bool missingCounts)
{
    d.Add(name.c_str(), name.size() + 1);
    HOLKCFd fd(UPDTPatchOpenRegular(name.c_str(), O_RDONLY, nullptr));
    if (fd.get() < 0) {
        if (errno != ENOENT || !missingCounts)
            return false;
        d.Add("-", 1);
        return true;
    }
    std::string buf(kChunk, '\0');
    uint64_t total = 0;
    for (;;) {
        const ssize_t n = read(fd.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        d.Add(buf.data(), static_cast<size_t>(n));
        total += static_cast<uint64_t>(n);
    }
    d.Add("+", 1);
    d.Add(&total, sizeof total);
    return true;
}

} // namespace

bool UPDTPackageDigest(const std::vector<std::string> &names, bool missingCounts,
                       std::string *digest, std::string *failed)
{
    Fnv d;
    for (const std::string &name : names) {
        if (!AddFile(d, name, missingCounts)) {
            if (failed != nullptr)
                *failed = name;
            return false;
        }
    }
    *digest = d.Hex();
    return true;
}

bool UPDTWriteBackupMarkerText(int dir, const std::string &text)
{
    if (unlinkat(dir, UPDT_BACKUP_MARKER_NEW, 0) != 0 && errno != ENOENT)
        return false;
    UPDTNewFile marker(dir, UPDT_BACKUP_MARKER_NEW);
    return marker.fd() >= 0 && UPDTWriteAll(marker.fd(), text.data(), text.size()) &&
           marker.Sync() && marker.PutOver(UPDT_BACKUP_MARKER) && marker.SyncDir();
}

bool UPDTReadBackupMarkerText(int dir, std::string *text)
{
    text->clear();
    HOLKCFd fd(openat(dir, UPDT_BACKUP_MARKER, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // Only root can have made it, and no other name reaches it: a marker
    // that a share user could have written, or a second name given to one
    // through a directory an older updater left searchable, vouches for
    // nothing.
    if (fd.get() < 0 || HOLKCFileFdIsOwn(fd.get()) != 1)
        return false;
    std::vector<unsigned char> bytes;
    if (!UPDTReadAll(fd.get(), kMarkerLimit, &bytes))
        return false;
    text->assign(bytes.begin(), bytes.end());
    return !text->empty() && text->back() == '\n';
}

bool UPDTDropBackupMarker(int dir)
{
    if (unlinkat(dir, UPDT_BACKUP_MARKER, 0) != 0)
        return errno == ENOENT;
    // The removal must be on the medium: a marker that a power cut brings
    // back would make a later run trust a backup of a content that is gone.
    return fsync(dir) == 0;
}
