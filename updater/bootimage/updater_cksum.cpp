#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "holkc/err.h"
#include "holkc/owners.h"
#include "holkc/popen.h"
#include "holkc/proc.h"
#include "holkc/safefile.h"
#include "updater_cksum.h"
#include "updater_fd.h"
#include "updater_number.h"
#include "updater_text.h"
#include "updater_util.h"

namespace {

constexpr const char *kListName = "checksum.vorn";
// The scratch file that holds one entry's cksum output: a name of its own in
// world-writable /tmp for each list, gone when the list is done.
constexpr const char *kTmpPattern = "/tmp/cksum.tmp.XXXXXX";
constexpr const char *kCksum = "/usr/bin/cksum";

constexpr size_t kPathSize = 256;
constexpr int kLineSize = 512; // pieces of at most 511 bytes
constexpr size_t kNumberWidth = 15;
constexpr size_t kNameWidth = 255;
constexpr std::string_view kTotalsWord = "Vorncksum";

// Fixed samples of the files that are not read.
struct FixedSample {
    int32_t offset;
    int32_t sum;
};
constexpr FixedSample kBlockDevice = {117, 2552};
constexpr FixedSample kCharDevice = {130, 1814};
constexpr FixedSample kFifo = {51, 1824};
constexpr FixedSample kEmptyFile = {0, 2767};

constexpr size_t kSampleBytes = 4;

// The list's decimal fields are read as the appliance's 32-bit strtol reads
// them, saturated at the 32-bit limits (UPDTStrToInt, an int of 32 bits on
// every build).
static_assert(sizeof(int) == sizeof(int32_t));

using Fd = HOLKCFd;
using File = HOLKCFile;

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

bool EndsField(char c)
{
    return c == '\0' || c == ' ' || c == '\t' || c == '\n';
}

// Cuts the next field from *p: blanks and tabs are skipped, then at most width
// characters other than NUL, blank, tab and newline are copied into out (a
// longer run leaves its remainder as the next field). False when the line
// ends first.
template <size_t N> bool NextField(const char **p, size_t width, std::array<char, N> &out)
{
    static_assert(N > 0);
    const char *s = *p;
    while (IsBlank(*s)) {
        ++s;
    }
    if (EndsField(*s)) {
        *p = s;
        return false;
    }
    const size_t max = width < N - 1 ? width : N - 1;
    size_t n = 0;
    while (n < max && !EndsField(s[n])) {
        out[n] = s[n];
        ++n;
    }
    out[n] = '\0';
    *p = s + n;
    return true;
}

// The sums of a list wrap as 32-bit signed integers.
int32_t Add32(int32_t a, int32_t b)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// "%s/%s" into a path of kPathSize bytes. False when it does not fit: a cut
// path would name another file.
bool JoinPath(std::array<char, kPathSize> &out, const char *dir, const char *name)
{
    return UPDTFormatWhole(out, "%s/%s", dir, name);
}

// The scratch file of the list being verified now; -1 outside a verification.
int sScratchFd = -1;

// Gives the verification of one list its scratch file.
class ScratchScope {
public:
    ScratchScope() : file_(kTmpPattern), saved_(sScratchFd) { sScratchFd = file_.fd(); }
    ScratchScope(const ScratchScope &) = delete;
    ScratchScope &operator=(const ScratchScope &) = delete;
    ~ScratchScope() { sScratchFd = saved_; }
    bool Made() const { return file_.fd() >= 0; }

private:
    HOLKCScratchFile file_;
    int saved_;
};

// The scratch file emptied for the next entry's output.
int RewoundScratch()
{
    if (sScratchFd < 0 || ftruncate(sScratchFd, 0) != 0 || lseek(sScratchFd, 0, SEEK_SET) != 0) {
        return -1;
    }
    return sScratchFd;
}

// Runs "/usr/bin/cksum -o 3 path" without a shell and copies its output into
// the descriptor.
int CopyCksumOutput(const char *path, int out)
{
    // A path that begins with "-" would be read as an option.
    std::array<char, kPathSize + 2> arg{};
    snprintf(arg.data(), arg.size(), "%s%s", path[0] == '-' ? "./" : "", path);

    FILE *raw = HOLKCProcPopen(kCksum, "r", "-o", "3", arg.data(), static_cast<char *>(nullptr));
    if (raw == nullptr) {
        return HOLKC_ERR_SYSTEM;
    }
    HOLKCPipe pipe(raw);
    auto buf = std::make_unique<char[]>(4096);
    // Read to the end of the output: a signal that interrupts the wait for
    // cksum (the caller's program may have handlers) is no end of it, and a
    // read error is no success.
    int rc = 0;
    for (;;) {
        const ssize_t n = read(fileno(pipe.get()), buf.get(), 4096);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            rc = HOLKC_ERR_SYSTEM;
            break;
        }
        if (n == 0) {
            break;
        }
        if (!UPDTWriteAll(out, buf.get(), static_cast<size_t>(n))) {
            rc = HOLKC_ERR_WRITE;
            break;
        }
    }
    const int status = HOLKCProcPclose(pipe.release());
    if (rc != 0) {
        return rc;
    }
    return status == 0 ? 0 : HOLKC_ERR_SYSTEM;
}

// Rewrites the scratch file with what the file's own check gives: the cksum
// output for a file, "0 0" for devices and FIFOs, "0 <length>" for a link.
int WriteCheck(const char *path, const struct stat &st)
{
    const int tmp = RewoundScratch();
    if (tmp < 0) {
        return HOLKC_ERR_SYSTEM;
    }
    if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISLNK(st.st_mode)) {
        char line[32];
        const int len = S_ISLNK(st.st_mode) ? snprintf(line, sizeof line, "0 %" PRId32 "\n",
                                                       static_cast<int32_t>(st.st_size))
                                            : snprintf(line, sizeof line, "0 0\n");
        return UPDTWriteAll(tmp, line, static_cast<size_t>(len)) ? 0 : HOLKC_ERR_SYSTEM;
    }
    return CopyCksumOutput(path, tmp);
}

// A name from the list names a file of the list's own directory: neither an
// absolute path nor one that climbs out of it with "..".
bool StaysInDirectory(std::string_view name)
{
    if (name.empty() || name.front() == '/') {
        return false;
    }
    for (size_t start = 0; start <= name.size();) {
        size_t end = name.find('/', start);
        if (end == std::string_view::npos) {
            end = name.size();
        }
        if (name.substr(start, end - start) == "..") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

// The listed name's own entry, not followed, into *st: its directories are
// walked from the list's directory (dirFd) one at a time without following a
// link, so that a link in the package (to /etc.defaults, say) cannot lead the
// name out of it. False when a directory of the name is a link, or anything
// else is missing.
bool StatListed(int dirFd, const char *name, struct stat *st)
{
    const char *slash = std::strrchr(name, '/');
    if (slash == nullptr) {
        return fstatat(dirFd, name, st, AT_SYMLINK_NOFOLLOW) == 0;
    }
    const std::string dirs(name, slash);
    Fd parent(HOLKCDirOpenNoFollow(dirFd, dirs.c_str(), nullptr, nullptr, nullptr, 0));
    return parent.get() >= 0 && fstatat(parent.get(), slash + 1, st, AT_SYMLINK_NOFOLLOW) == 0;
}

// One entry line: 0 when the file matches it. The three totals grow by the
// line's values.
int VerifyEntry(const char *dir, int dirFd, const char *line, int32_t *sizes, int32_t *offsets,
                int32_t *samples)
{
    std::array<char, kNumberWidth + 1> crc{}, size{}, offset{}, sample{};
    std::array<char, kNameWidth + 1> name{};
    const char *p = line;
    if (!NextField(&p, kNumberWidth, crc) || !NextField(&p, kNumberWidth, size) ||
        !NextField(&p, kNameWidth, name) || !NextField(&p, kNumberWidth, offset) ||
        !NextField(&p, kNumberWidth, sample)) {
        return HOLKC_ERR_CKSUM;
    }

    std::array<char, kPathSize> path{};
    struct stat st;
    if (!StaysInDirectory(name.data()) || !JoinPath(path, dir, name.data()) ||
        !StatListed(dirFd, name.data(), &st)) {
        return HOLKC_ERR_STAT;
    }
    if (const int rc = WriteCheck(path.data(), st); rc != 0) {
        return rc;
    }

    const int32_t stored = UPDTStrToInt(offset.data());
    *offsets = Add32(*offsets, stored);
    // A negative value would ask the sampler for a random offset where it
    // uses one: regular files with data, and links. Devices, FIFOs and empty
    // files have fixed samples whatever the field says.
    const bool offsetUsed =
        !S_ISBLK(st.st_mode) && !S_ISCHR(st.st_mode) && !S_ISFIFO(st.st_mode) && st.st_size > 0;
    if (stored < 0 && offsetUsed) {
        return HOLKC_ERR_NEG_SAMPLE;
    }
    int sampleOffset = stored;
    int sum = 0;
    int fileSize = 0;
    if (const int rc = VORNCksumSampleGet(path.data(), &sampleOffset, &sum, &fileSize); rc != 0) {
        return rc;
    }
    if (UPDTStrToInt(sample.data()) != sum || UPDTStrToInt(size.data()) != fileSize) {
        return HOLKC_ERR_CKSUM;
    }
    *samples = Add32(*samples, sum);
    if (const int rc = VORNCksumResultCompare(crc.data(), size.data()); rc != 0) {
        return rc;
    }
    *sizes = Add32(*sizes, fileSize);
    return 0;
}

// The totals line (after its "#"): the word and the three sums.
bool TotalsMatch(const char *line, int32_t sizes, int32_t offsets, int32_t samples)
{
    std::array<char, kNumberWidth + 1> field{};
    const char *p = line;
    if (!NextField(&p, kNumberWidth, field) || kTotalsWord != field.data()) {
        return false;
    }
    for (const int32_t total : {sizes, offsets, samples}) {
        if (!NextField(&p, kNumberWidth, field) || UPDTStrToInt(field.data()) != total) {
            return false;
        }
    }
    return true;
}

} // namespace

namespace {

// The sample of the object st describes: path (when open is negative) or
// the file open at open.
int SampleOf(const struct stat &st, const char *path, int open, int *pOffset, int *pSum, int *pSize)
{
    int32_t o = *pOffset;

    const FixedSample *fixed = S_ISBLK(st.st_mode)    ? &kBlockDevice
                               : S_ISCHR(st.st_mode)  ? &kCharDevice
                               : S_ISFIFO(st.st_mode) ? &kFifo
                                                      : nullptr;
    if (fixed != nullptr) {
        *pSize = 0;
        *pOffset = fixed->offset;
        *pSum = fixed->sum;
        return 0;
    }
    // The list's fields are 32-bit; a file of 2 GiB or more cannot be
    // described (as a 32-bit stat would say).
    if (st.st_size > INT32_MAX) {
        return HOLKC_ERR_STAT;
    }
    const int32_t size = static_cast<int32_t>(st.st_size);
    if (size == 0) {
        *pSize = 0;
        *pOffset = kEmptyFile.offset;
        *pSum = kEmptyFile.sum;
        return 0;
    }

    if (o < 0) {
        o = static_cast<int32_t>(random() % size);
    } else {
        o -= size;
    }
    if (o < 0) {
        return HOLKC_ERR_NEG_SAMPLE;
    }
    if (S_ISLNK(st.st_mode)) {
        *pSize = size;
        *pOffset = o;
        *pSum = o;
        return 0;
    }

    // What was a file at the lstat must still be one: never a FIFO or a
    // link swapped in meanwhile.
    Fd fd(open >= 0 ? fcntl(open, F_DUPFD_CLOEXEC, 0)
                    : HOLKCFileOpenRegular(path, O_RDONLY, nullptr));
    if (fd.get() < 0) {
        return HOLKC_ERR_OPEN;
    }
    // Four bytes must fit after the offset (computed wide: o may be near the
    // 32-bit limit).
    if (static_cast<int64_t>(o) + 3 >= size) {
        if (o <= 3) {
            o = size > 3 ? size - 4 : 0;
        } else {
            o -= 4;
        }
    }
    if (lseek(fd.get(), static_cast<off_t>(o), SEEK_SET) == static_cast<off_t>(-1)) {
        return HOLKC_ERR_SEEK;
    }
    std::array<unsigned char, kSampleBytes> bytes{};
    const size_t want =
        static_cast<size_t>(size) < bytes.size() ? static_cast<size_t>(size) : bytes.size();
    size_t got = 0;
    while (got < want) {
        const ssize_t n = read(fd.get(), bytes.data() + got, want - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    fd.Close();
    if (got < want) {
        return HOLKC_ERR_SHORT_READ;
    }
    int32_t sum = 0;
    for (const unsigned char b : bytes) {
        sum += b;
    }
    *pSize = size;
    *pOffset = o;
    *pSum = sum;
    return 0;
}

} // namespace

int VORNCksumSampleGet(const char *path, int *pOffset, int *pSum, int *pSize)
{
    if (path == nullptr || pOffset == nullptr || pSum == nullptr || pSize == nullptr) {
        return HOLKC_ERR_BAD_ARG;
    }
    struct stat st;
    if (lstat(path, &st) != 0) {
        return HOLKC_ERR_STAT;
    }
    return SampleOf(st, path, -1, pOffset, pSum, pSize);
}

int UPDTCksumSampleGetFd(int fd, int *pOffset, int *pSum, int *pSize)
{
    if (fd < 0 || pOffset == nullptr || pSum == nullptr || pSize == nullptr) {
        return HOLKC_ERR_BAD_ARG;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || (!S_ISREG(st.st_mode))) {
        return HOLKC_ERR_STAT;
    }
    return SampleOf(st, nullptr, fd, pOffset, pSum, pSize);
}

int VORNCksumDirVerify(const char *dir)
{
    if (dir == nullptr || dir[0] == '\0') {
        return HOLKC_ERR_EMPTY_DIR_NAME;
    }
    return VORNCksumListVerify(dir, 0);
}

int VORNCksumListVerify(const char *dir, int strict)
{
    if (dir == nullptr) {
        return HOLKC_ERR_EMPTY_DIR_NAME;
    }
    std::array<char, kPathSize> listPath{};
    if (!JoinPath(listPath, dir, kListName)) {
        return HOLKC_ERR_OPEN;
    }
    // A FIFO planted as the list would hold the run for ever.
    Fd listFd(open(listPath.data(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat listSt;
    if (listFd.get() < 0 || fstat(listFd.get(), &listSt) != 0 || S_ISFIFO(listSt.st_mode) ||
        fcntl(listFd.get(), F_SETFL, fcntl(listFd.get(), F_GETFL) & ~O_NONBLOCK) != 0) {
        return HOLKC_ERR_OPEN;
    }
    File list(fdopen(listFd.get(), "r"));
    if (!list) {
        return HOLKC_ERR_OPEN;
    }
    listFd.Release(); // the stream owns it now
    // The directory the listed names are walked from.
    Fd dirFd(open(dir, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    if (dirFd.get() < 0) {
        return HOLKC_ERR_OPEN;
    }
    ScratchScope scratch;
    if (!scratch.Made()) {
        return HOLKC_ERR_SYSTEM;
    }

    int32_t sizes = 0;
    int32_t offsets = 0;
    int32_t samples = 0;
    bool passed = false;
    std::array<char, kLineSize> line{};
    for (;;) {
        if (HOLKCProcFgets(line.data(), static_cast<int>(line.size()), list.get()) == nullptr) {
            // Only a clean end of the file ends a list; a read error (the
            // end flag unset) leaves its rest unchecked.
            if (!feof(list.get())) {
                return HOLKC_ERR_CKSUM;
            }
            return (!strict && passed) ? 0 : HOLKC_ERR_CKSUM;
        }
        if (line[0] == '\0' || line[0] == '\n') {
            return HOLKC_ERR_CKSUM;
        }
        if (line[0] == '#') {
            if (!TotalsMatch(line.data() + 1, sizes, offsets, samples)) {
                return HOLKC_ERR_CKSUM;
            }
            return passed ? 0 : HOLKC_ERR_CKSUM;
        }
        if (const int rc = VerifyEntry(dir, dirFd.get(), line.data(), &sizes, &offsets, &samples);
            rc != 0) {
            return rc;
        }
        passed = true;
        // A piece that did not end the file (a line longer than the buffer
        // included) is followed by more: only the end of the file ends here.
        if (feof(list.get())) {
            return strict ? HOLKC_ERR_CKSUM : 0;
        }
    }
}

int VORNCksumResultCompare(const char *crc, const char *size)
{
    return UPDTCksumCompareOutput(sScratchFd, crc, size);
}

int UPDTCksumCompareOutput(int fd, const char *crc, const char *size)
{
    if (crc == nullptr || size == nullptr) {
        return HOLKC_ERR_CKSUM;
    }
    if (fd < 0) {
        return HOLKC_ERR_OPEN;
    }
    // Its first line, cut as a line buffer of the list's size would cut it.
    std::array<char, kLineSize> line{};
    ssize_t n;
    do {
        n = pread(fd, line.data(), line.size() - 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0 || line[0] == '\0' || line[0] == '\n') {
        return HOLKC_ERR_CKSUM;
    }
    std::array<char, kNumberWidth + 1> word{};
    const char *p = line.data();
    if (!NextField(&p, kNumberWidth, word) || std::strcmp(word.data(), crc) != 0) {
        return HOLKC_ERR_CKSUM;
    }
    if (!NextField(&p, kNumberWidth, word) || std::strcmp(word.data(), size) != 0) {
        return HOLKC_ERR_CKSUM;
    }
    return 0;
}

// The lines of the patch's checksum list that describe a set of files, as the
// boot-partition installer and the migration backup collect them.
int UPDTAppendChecksumLines(const char *name, UPDTLineMatch match, const char *outPath,
                            std::string *text)
{
    // The name stays one argument after "-e", never an option.
    const char *const pattern[] = {"/bin/grep", "-i", "-e", name, "--", "checksum.vorn", nullptr};
    const char *const literal[] = {"/bin/grep",     "-i",   "-F", "-e", name, "--",
                                   "checksum.vorn", nullptr};
    const char *const *argv = match == UPDTLineMatch::kLiteral ? literal : pattern;
    if (text != nullptr) {
        *text = UPDTCommandText(argv) + " >> " + outPath;
    }
    return UPDTRun(argv, {.logAs = nullptr, .outPath = outPath, .append = true});
}
