/*
 * Builds fixture files for the simulated appliance: quoted key=value version files, update package
 * directories, checksum lists and ext4 images. WritePackage first calls WriteArchive, which builds
 * a temporary tree through WriteSystem(NewSystem(...)), tars it, records the tar's size as
 * extractsize, compresses it with xz and renames it into the package. External tools run through
 * Run by absolute path with their output discarded. Every failure goes back to the caller as
 * false, with a message set through Fail.
 */
#include "simpkg/package.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ftw.h>
#include <iterator>

// Passed to posix_spawn so that tar, xz and mkfs.ext4 inherit this process's environment.
extern char **environ;

namespace simpkg {

namespace {

// err may be null. Returning false lets callers write "return Fail(...)" or "ok || Fail(...)".
bool Fail(std::string *err, const std::string &what)
{
    if (err)
        *err = what;
    return false;
}

// Calls mkdir on each prefix that ends before a '/', then on the whole path, and accepts EEXIST.
// Example: "a/b/c" makes "a", then "a/b", then "a/b/c". Starting at pos 1 skips the empty prefix
// of an absolute path.
bool MakeDirs(const std::string &path)
{
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/')
            continue;
        std::string part = path.substr(0, pos);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

bool WriteText(const std::string &path, const std::string &text, mode_t mode, std::string *err)
{
    // O_NOFOLLOW refuses a symlink as the last path component, and O_TRUNC drops old contents.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0)
        return Fail(err, "cannot create " + path + ": " + std::strerror(errno));
    // A single write call; a short write counts as a failure.
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // open's mode applies only when the file is created and is masked by umask. fchmod sets
    // exactly mode, even on an existing file.
    ok = fchmod(fd, mode) == 0 && ok;
    // close runs even after a failed write, so the descriptor is always released.
    ok = close(fd) == 0 && ok;
    return ok || Fail(err, "cannot write " + path);
}

// Runs argv (argv[0] a path, no shell) with its output on /dev/null.
bool Run(const std::vector<std::string> &argv, std::string *err)
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // In the child, stdout and stderr go to /dev/null; stdin is inherited.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char *> cargv;
    for (const auto &a : argv)
        cargv.push_back(const_cast<char *>(a.c_str()));
    cargv.push_back(nullptr);
    pid_t pid;
    // posix_spawn does no PATH search, so argv[0] must be a full path.
    int rc = posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return Fail(err, "cannot run " + argv[0] + ": " + std::strerror(rc));
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return Fail(err, "cannot wait for " + argv[0]);
    }
    // A nonzero exit and a death by signal both count as failure.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return Fail(err, argv[0] + " failed");
    return true;
}

// With FTW_DEPTH, a directory is reported as FTW_DP after its contents, so rmdir finds it empty.
// Errors are ignored and 0 keeps the walk going.
int RemoveEntry(const char *path, const struct stat *, int type, struct FTW *)
{
    if (type == FTW_DP)
        rmdir(path);
    else
        unlink(path);
    return 0;
}

void RemoveAll(const std::string &path)
{
    // FTW_PHYS unlinks symlinks instead of following them. At most 16 descriptors are held open
    // during the walk.
    nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

bool CopyFile(const std::string &from, const std::string &to, mode_t mode, std::string *err)
{
    std::ifstream in(from, std::ios::binary);
    if (!in)
        return Fail(err, "cannot read " + from);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return WriteText(to, data, mode, err);
}

// Bitwise reflected CRC-32 with polynomial 0xEDB88320, starting at all ones and inverted at the
// end, which gives the same value as zlib's crc32. (0u - (crc & 1u)) is all ones when the low bit
// is set and zero otherwise, so the polynomial is XORed without a branch.
uint32_t Crc32(std::string_view data)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : data) {
        crc ^= c;
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// The package's new system, as its archive carries it.
System NewSystem(const Package &package)
{
    // Copies only those of the five version keys that have a non-empty value in the package.
    // unique is always written to the info file, even when the package has none, in which case the
    // value is "".
    System s;
    for (const char *key :
         {"majorversion", "minorversion", "buildphase", "productversion", "buildnumber"}) {
        std::string v = package.version.Get(key);
        if (!v.empty())
            s.version.Set(key, v);
    }
    s.info.Set("unique", package.version.Get("unique"));
    return s;
}

// dir/hda1.tgz from a small system tree; *kb is the tar's size in KB.
bool WriteArchive(const std::string &dir, const Package &package, long long *kb, std::string *err)
{
    const char *base = std::getenv("TMPDIR");
    // mkdtemp replaces the XXXXXX, so concurrent builds get separate work directories under
    // TMPDIR, or under /tmp when TMPDIR is unset or empty.
    std::string work = std::string(base && *base ? base : "/tmp") + "/simpkg-archive.XXXXXX";
    if (!mkdtemp(work.data()))
        return Fail(err, "mkdtemp: " + std::string(std::strerror(errno)));
    std::string tree = work + "/tree";
    std::string tar = work + "/hda1.tar";
    bool ok =
        MakeDirs(tree + "/bin") && WriteSystem(tree, NewSystem(package), err) &&
        WriteText(tree + "/bin/hello", "#!/bin/sh\necho hello from the new system\n", 0755, err) &&
        Run({"/usr/bin/tar", "--owner=0", "--group=0", "-cf", tar, "-C", tree, "."}, err);
    struct stat st;
    if (ok && stat(tar.c_str(), &st) == 0) {
        *kb = (static_cast<long long>(st.st_size) + 1023) / 1024;
        // xz -f replaces hda1.tar with hda1.tar.xz, overwriting any old one, using a single
        // thread. The result is renamed to hda1.tgz in the package.
        ok = Run({"/usr/bin/xz", "-z", "-f", "-T1", tar}, err) &&
             (std::rename((tar + ".xz").c_str(), (dir + "/hda1.tgz").c_str()) == 0 ||
              Fail(err, "cannot place hda1.tgz: " + std::string(std::strerror(errno))));
    } else if (ok) {
        ok = Fail(err, "no " + tar);
    }
    // The work directory is removed on success and on failure alike.
    RemoveAll(work);
    return ok;
}

} // namespace

// Replaces the value of the first matching key only; a new key goes to the end, keeping the file's
// order.
void KeyFile::Set(std::string_view key, std::string_view value)
{
    for (auto &[k, v] : lines)
        if (k == key) {
            v = value;
            return;
        }
    lines.emplace_back(key, value);
}

void KeyFile::Erase(std::string_view key)
{
    // Removes every line with that key, duplicates included.
    std::erase_if(lines, [&](const auto &kv) { return kv.first == key; });
}

std::string KeyFile::Get(std::string_view key) const
{
    for (const auto &[k, v] : lines)
        if (k == key)
            return v;
    return "";
}

// Each value is written verbatim between double quotes; nothing is escaped.
std::string KeyFile::Text() const
{
    std::string text;
    for (const auto &[k, v] : lines)
        text += k + "=\"" + v + "\"\n";
    return text;
}

System DefaultSystem()
{
    System s;
    s.version.lines = {{"majorversion", "6"},
                       {"minorversion", "2"},
                       {"buildphase", "0"},
                       {"productversion", "6.2"},
                       {"buildnumber", "8000"}};
    s.info.lines = {{"unique", "vorn_hrx1000"}};
    return s;
}

Package DefaultPackage()
{
    Package p;
    p.version.lines = {{"unique", "vorn_hrx1000"},
                       {"majorversion", "6"},
                       {"minorversion", "2"},
                       {"buildphase", "0"},
                       {"productversion", "6.2"},
                       {"buildnumber", "8100"},
                       {"packageextractsize", "0"},
                       {"indexdbextractsize", "0"},
                       {"vornhdpackimgextractsize", "0"}};
    return p;
}

bool WriteSystem(const std::string &root, const System &system, std::string *err)
{
    std::string dir = root + "/etc.defaults";
    if (!MakeDirs(dir))
        return Fail(err, "cannot make " + dir);
    return WriteText(dir + "/VERSION", system.version.Text(), 0644, err) &&
           WriteText(dir + "/vorninfo.conf", system.info.Text(), 0644, err);
}

bool WritePackage(const std::string &dir, const Package &package, std::string *err)
{
    if (!MakeDirs(dir))
        return Fail(err, "cannot make " + dir);
    KeyFile version = package.version;
    if (package.archive) {
        long long kb = 0;
        if (!WriteArchive(dir, package, &kb, err))
            return false;
        // Only the presence of the key is checked: an "extractsize" given by the caller, even an
        // empty one, is kept instead of the measured size.
        bool given = false;
        for (const auto &kv : version.lines)
            given = given || kv.first == "extractsize";
        if (!given)
            version.Set("extractsize", std::to_string(kb));
    }
    if (!WriteText(dir + "/VERSION", version.Text(), 0644, err))
        return false;
    // The updater is copied last, made executable with mode 0755.
    return package.updater.empty() || CopyFile(package.updater, dir + "/updater", 0755, err);
}

std::string ChecksumLine(const std::string &name, std::string_view data)
{
    long long size = static_cast<long long>(data.size());
    // Traced: size 100 gives offset 50, and bytes 50..53 are summed. Size 6 gives offset 3, but
    // 3+3 >= 6, so offset becomes 6-4 = 2. Size 2 gives offset 1, then 0, and the loop stops at
    // the end, summing bytes 0..1.
    long long offset = size / 2;
    // The appliance's rule: keep the offset when four bytes fit after it, else
    // move it back.
    if (offset + 3 >= size)
        offset = offset <= 3 ? (size > 3 ? size - 4 : 0) : offset - 4;
    int sum = size == 0 ? 2767 : 0;
    for (long long i = offset; size > 0 && i < size && i < offset + 4; ++i)
        sum += static_cast<unsigned char>(data[i]);
    // The fourth field is offset+size, not the offset itself: size 100 gives 150.
    return std::to_string(Crc32(data)) + " " + std::to_string(size) + " " + name + " " +
           std::to_string(offset + size) + " " + std::to_string(sum) + "\n";
}

bool WriteChecksumList(const std::string &dir, const std::vector<std::string> &names,
                       std::string *err)
{
    std::string list;
    for (const auto &name : names) {
        // Files are read in the order given. The first unreadable one aborts the call before
        // checksum.vorn is written.
        std::ifstream in(dir + "/" + name, std::ios::binary);
        if (!in)
            return Fail(err, "cannot read " + dir + "/" + name);
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        list += ChecksumLine(name, data);
    }
    return WriteText(dir + "/checksum.vorn", list, 0644, err);
}

bool MakeExt4Image(const std::string &image, const std::string &dir, unsigned sizeMiB,
                   std::string *err)
{
    // A fixed identity and directory hash seed: a directory is then read in
    // the same order in every image, so that a program that walks a tree
    // (mv removing its source) makes its calls in the same order every run.
    constexpr char kUuid[] = "6d1e3f0a-52c4-4b8e-9a57-3c0f2b9d7e11";
    // -F lets mkfs work on a regular file. -U and hash_seed take the same fixed value, and
    // root_owner=0:0 makes the root directory owned by root.
    std::vector<std::string> argv = {"/sbin/mkfs.ext4",
                                     "-q",
                                     "-F",
                                     "-U",
                                     kUuid,
                                     "-E",
                                     std::string("root_owner=0:0,hash_seed=") + kUuid};
    // -d fills the new filesystem from dir's tree; without it the image is left empty.
    if (!dir.empty())
        argv.insert(argv.end(), {"-d", dir});
    argv.insert(argv.end(), {image, std::to_string(sizeMiB) + "M"});
    return Run(argv, err);
}

} // namespace simpkg
