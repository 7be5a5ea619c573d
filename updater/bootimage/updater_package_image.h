// The images of an update package, as the flash planning and the
// boot-partition installer find them in the patch directory.
//
// Only a name that is missing, or a link that resolves to nothing, is an
// image "not included in the patch package". A regular file is the image. A
// package built by tar may ship an image as a link to a versioned file of its
// own (zImage -> zImage-1.2.3): the link is followed when it resolves,
// without leaving the patch directory, to a regular file. Anything else that
// stands at the name (a directory, a FIFO, a device, a link to one of these
// or to a file outside the patch directory) is no image, and the update
// cannot be planned with it: it would otherwise be passed over as missing and
// leave the old image beside the new ones.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>

enum class UPDTImageLookup {
    kFound,    // a regular file: fd, st and name are set
    kMissing,  // no entry of that name, or a link that resolves to nothing
    kUnusable, // an entry that is no image: why says what stands there
};

struct UPDTPackageImage {
    int fd = -1;       // the image, open for reading (kFound); closed with the holder
    struct stat st {}; // its fstat (kFound)
    // its name relative to the patch directory; differs from the name asked
    // for only when that is a link
    std::string name;
    std::string why; // kUnusable: "a FIFO", "a link leading out of the patch directory", ...

    UPDTPackageImage() = default;
    UPDTPackageImage(const UPDTPackageImage &) = delete;
    UPDTPackageImage &operator=(const UPDTPackageImage &) = delete;
    ~UPDTPackageImage()
    {
        if (fd >= 0)
            close(fd);
    }
};

// Looks up the image file of the package in the patch directory the run
// holds (updater_patch_dir.h). Links are resolved one component at a time
// through descriptors (openat without following), so what is opened is what
// was checked, and a FIFO is never waited on.
UPDTImageLookup UPDTFindPackageImage(const char *file, UPDTPackageImage *out);
