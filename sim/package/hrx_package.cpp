// hrx-package: writes an installed system, a sample update package or a disk
// image for the simulated appliance.
//
//   hrx-package system ROOT [KEY=VALUE | -KEY | info:KEY=VALUE | -info:KEY ...]
//       ROOT/etc.defaults/VERSION (KEY) and vorninfo.conf (info:KEY), starting
//       from HRX 6.2 build 8000 of the model vorn_hrx1000
//   hrx-package package DIR [--updater BIN] [--no-archive] [KEY=VALUE | -KEY ...]
//       VERSION, hda1.tgz and (with --updater) the updater, starting from
//       build 8100 of the same model
//   hrx-package disk IMAGE SIZE_MIB [ROOT]
//       an ext4 image holding the tree of ROOT
#include <cstdio>
#include <cstdlib>
#include <string>

#include "simpkg/package.h"

namespace {

int Usage()
{
    std::fprintf(
        stderr,
        "usage: hrx-package system ROOT [KEY=VALUE | -KEY | info:KEY=VALUE | -info:KEY ...]\n"
        "       hrx-package package DIR [--updater BIN] [--no-archive] [KEY=VALUE | -KEY ...]\n"
        "       hrx-package disk IMAGE SIZE_MIB [ROOT]\n");
    return 2;
}

// KEY=VALUE sets, -KEY removes; "info:" picks the second file.
bool Edit(const std::string &arg, simpkg::KeyFile *first, simpkg::KeyFile *info)
{
    std::string a = arg;
    bool remove = !a.empty() && a[0] == '-';
    if (remove)
        a.erase(0, 1);
    simpkg::KeyFile *file = first;
    if (a.rfind("info:", 0) == 0) {
        if (!info)
            return false;
        file = info;
        a.erase(0, 5);
    }
    if (remove) {
        if (a.empty())
            return false;
        file->Erase(a);
        return true;
    }
    size_t eq = a.find('=');
    if (eq == std::string::npos || eq == 0)
        return false;
    file->Set(a.substr(0, eq), a.substr(eq + 1));
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        return Usage();
    std::string cmd = argv[1], target = argv[2];
    std::string err;
    bool ok = false;
    if (cmd == "system") {
        simpkg::System s = simpkg::DefaultSystem();
        for (int i = 3; i < argc; ++i)
            if (!Edit(argv[i], &s.version, &s.info))
                return Usage();
        ok = simpkg::WriteSystem(target, s, &err);
    } else if (cmd == "package") {
        simpkg::Package p = simpkg::DefaultPackage();
        for (int i = 3; i < argc; ++i) {
            std::string a = argv[i];
            if (a == "--updater" && i + 1 < argc) {
                p.updater = argv[++i];
            } else if (a == "--no-archive") {
                p.archive = false;
            } else if (!Edit(a, &p.version, nullptr)) {
                return Usage();
            }
        }
        ok = simpkg::WritePackage(target, p, &err);
    } else if (cmd == "disk" && (argc == 4 || argc == 5)) {
        ok = simpkg::MakeExt4Image(target, argc == 5 ? argv[4] : "",
                                   static_cast<unsigned>(std::atoi(argv[3])), &err);
    } else {
        return Usage();
    }
    if (!ok) {
        std::fprintf(stderr, "hrx-package: %s\n", err.c_str());
        return 1;
    }
    return 0;
}
