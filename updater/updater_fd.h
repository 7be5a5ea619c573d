// Descriptor helpers of the updater.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <sys/stat.h>

// Writes all len bytes, again after an interrupted or short write; false on
// an error or a write that makes no progress (errno EIO).
bool UPDTWriteAll(int fd, const char *data, size_t len);

// Copies the whole of in, from its start, to out (at its offset): true when
// exactly size bytes went over; false with errno (EIO: in held another size).
bool UPDTCopyFd(int in, int out, off_t size);

// Runs fn with the directory open at dirFd as the working directory, then
// goes back to the working directory it found, through that directory's
// descriptor (its path may name another directory by then). fn's result, or
// -1 with errno when dirFd cannot be entered (fn not run); errno as fn left
// it. *back (may be null) is false when the way back failed.
int UPDTInDir(int dirFd, const std::function<int()> &fn, bool *back = nullptr);

// The new content of a file, written beside it under a temporary name and
// renamed over it, so that a power cut leaves the old file or the new one
// whole, and a link planted at either name is replaced, never followed.
// The new file is made afresh (O_EXCL, no link followed, close-on-exec,
// mode 0600) in the directory open at dirFd (AT_FDCWD: the working
// directory) under tmp; a tmp that ends in "XXXXXX" is made a name of its
// own as mkstemp makes one (in the working directory only: dirFd AT_FDCWD).
// What is not put in place is removed again when the object goes, errno
// kept. The caller writes the content at fd(), then Sync(), then PutOver(),
// then SyncDir() where the rename must survive a power cut too.
class UPDTNewFile {
public:
    UPDTNewFile(int dirFd, std::string tmp);
    UPDTNewFile(const UPDTNewFile &) = delete;
    UPDTNewFile &operator=(const UPDTNewFile &) = delete;
    ~UPDTNewFile();

    // The new file, or -1 (with errno) when it could not be made.
    int fd() const { return fd_; }
    // Its name in the directory (the unique one once made).
    const std::string &tmp() const { return tmp_; }

    // fsync of the new file's data and attributes. false with errno.
    bool Sync();
    // Closes the new file. false with errno.
    bool Close();
    // Closes the new file (when still open) and renames it over name in the
    // same directory; false with errno (the new file removed).
    bool PutOver(const char *name);
    // fsync of the directory's own entries: the rename reaches the medium.
    // false with errno.
    bool SyncDir();
    // Closes and removes the new file now (a caller that needs its room
    // back before it goes on), errno kept.
    void Discard();

private:
    int dirFd_;
    std::string tmp_;
    int fd_ = -1;
    bool made_ = false;
};
