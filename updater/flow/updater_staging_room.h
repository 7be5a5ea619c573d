// Rooms: directories of root's own making at the volume's top,
// "<name>.XXXXXX", mode 0700, where the staging puts an object while it
// moves or checks it. Nobody else can enter a room, so nobody else can put
// anything at a name inside it.
#pragma once

#include <sys/types.h>

#include <functional>

#include "updater_util.h"

// A directory of root's own making beside the staged names, for the move of
// one directory: mv puts it there first, and it is renamed into place from
// there. Across file systems mv copies, and what a failed copy got through
// is cleared inside this room, which only root can enter (0700) and which is
// reached through its descriptor, never by name: a directory at a staged
// name on the volume may be another share's, swapped in by a share user,
// and is never removed. The room goes with its holder when it is empty.
class UPDTRoom {
public:
    // A new room "<name>.XXXXXX" in the volume's directory, open as volume.
    UPDTRoom(int volume, const char *name);
    ~UPDTRoom();
    UPDTRoom(const UPDTRoom &) = delete;
    UPDTRoom &operator=(const UPDTRoom &) = delete;

    int fd() const { return fd_; }
    const char *path() const { return path_; }

    // Runs argv with the room as the working directory, so that a relative
    // name in it is the room's whatever becomes of the room's name:
    // UPDTRun's result, or -1 when the room cannot be entered.
    int Run(const char *const argv[], const UPDTRunOptions &options) const;
    // Removes the tree at name in the room (of root's own making, and out of
    // anyone else's reach). 0, or -1 with errno.
    int Clear(const char *name) const;

private:
    int InRoom(const std::function<int()> &fn) const;

    int volume_;
    int fd_ = -1;
    char path_[4096 + 16] = {};
    const char *name_ = path_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};
