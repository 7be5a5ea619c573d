// Fixture builders of the simulated appliance's installed system and of
// sample update packages (system tests, the demo).
//
// An installed system is the pair of version files below a root directory:
// <root>/etc.defaults/VERSION and <root>/etc.defaults/vorninfo.conf (the
// fixture tree T for the running system, the root of a disk image for the
// system on a disk). A package is an unpacked update package directory: its
// "VERSION", the system archive "hda1.tgz" (a tar compressed with xz) and
// the updater program itself, which runs from there.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace simpkg {

// An ordered key=value file; values are written between double quotes.
struct KeyFile {
    std::vector<std::pair<std::string, std::string>> lines;

    // Replaces the value of key, or appends the key.
    void Set(std::string_view key, std::string_view value);
    // Removes every line of key.
    void Erase(std::string_view key);
    // The value of key, or "" when absent.
    std::string Get(std::string_view key) const;
    std::string Text() const;
};

struct System {
    KeyFile version; // etc.defaults/VERSION
    KeyFile info;    // etc.defaults/vorninfo.conf: unique, os_name, feature keys
};

// HRX 6.2 build 8000 of the model "vorn_hrx1000": majorversion, minorversion,
// buildphase, productversion, buildnumber; unique in vorninfo.conf.
System DefaultSystem();

struct Package {
    KeyFile version; // VERSION
    // hda1.tgz, holding a small system tree whose etc.defaults/VERSION is the
    // package's new system. Without an "extractsize" key in version the
    // archive's unpacked size (KB, rounded up) is written as extractsize.
    bool archive = true;
    // When not empty: this program is copied into the package as "updater".
    std::string updater;
};

// A newer build (8100) of the same model as DefaultSystem, with the four
// extract sizes (extractsize from the archive, the others 0).
Package DefaultPackage();

// Writes <root>/etc.defaults/VERSION and vorninfo.conf (directories made).
bool WriteSystem(const std::string &root, const System &system, std::string *err);

// Writes the package into dir (made when missing).
bool WritePackage(const std::string &dir, const Package &package, std::string *err);

// An ext4 image file of sizeMiB MiB holding the tree of dir (empty when dir
// is ""), made with mkfs.ext4 (a disk's root partition for the -d mode and
// the migration backup).
bool MakeExt4Image(const std::string &image, const std::string &dir, unsigned sizeMiB,
                   std::string *err);

// The line of a checksum list ("checksum.vorn") for a regular file named name
// holding data: its CRC-32 (the zlib CRC, as the appliance's "cksum -o 3"
// prints it), its size, the name, the sample offset plus the size, and the
// sum of the (up to) four bytes at the sample offset, "\n" at the end. The
// sample is taken in the middle of the file, moved so that four bytes fit.
std::string ChecksumLine(const std::string &name, std::string_view data);

// Writes dir/checksum.vorn with the lines of the files names in dir, in that
// order, without a totals line.
bool WriteChecksumList(const std::string &dir, const std::vector<std::string> &names,
                       std::string *err);

} // namespace simpkg
