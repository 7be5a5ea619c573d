// /usr/bin/cksum of the simulated appliance.
//
// The appliance's cksum takes "-o 3": for each file it prints the CRC-32 of
// the Ethernet polynomial (reflected 0xEDB88320, initial value all ones,
// final complement, as zlib computes it), the number of bytes read and the
// name, as "%lu %jd %s\n"; with no file it reads standard input and prints
// "%lu %jd\n". The build machine's cksum has no -o, so this program answers
// "-o 3" (also written "-o3", optionally followed by "--") itself and hands
// every other use unchanged to the build machine's cksum, which the runner
// binds at kRealCksumPath. Options are read as the appliance's getopt-based
// tool reads them: they end at the first operand, so a file name that begins
// with "-" is an option there too (and goes to the real program here).
//
// Files are read with open and read only: the device layer sees those calls,
// so reading /dev/mtdN gives the flash window's current bytes.
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "standins.h"

namespace {

using Tables = std::array<std::array<uint32_t, 256>, 8>;

// Slicing-by-8: table k gives the effect of a byte followed by k zero bytes.
constexpr Tables MakeTables()
{
    Tables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        }
        t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i) {
        for (size_t s = 1; s < t.size(); ++s) {
            t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
        }
    }
    return t;
}

constexpr Tables kTables = MakeTables();

constexpr uint32_t Load32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Advances the CRC register (not complemented) over n bytes.
constexpr uint32_t CrcUpdate(uint32_t crc, const unsigned char *p, size_t n)
{
    const auto &t = kTables;
    while (n >= 8) {
        const uint32_t lo = crc ^ Load32(p);
        const uint32_t hi = Load32(p + 4);
        crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
              t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
        p += 8;
        n -= 8;
    }
    while (n-- > 0) {
        crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
    }
    return crc;
}

// The check value of this CRC: "123456789" gives 0xCBF43926 (3421780262),
// through the eight-byte path and the byte tail alike.
constexpr uint32_t CheckValue()
{
    constexpr unsigned char kCheck[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    return ~CrcUpdate(0xFFFFFFFFu, kCheck, sizeof kCheck);
}
static_assert(CheckValue() == 3421780262u);

// CRC and byte count of everything readable from fd. False with errno set
// when a read fails.
bool Sum(int fd, std::vector<unsigned char> &buf, uint32_t *crc, intmax_t *count)
{
    uint32_t c = 0xFFFFFFFFu;
    intmax_t n = 0;
    for (;;) {
        const ssize_t got = read(fd, buf.data(), buf.size());
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (got == 0) {
            break;
        }
        c = CrcUpdate(c, buf.data(), static_cast<size_t>(got));
        n += got;
    }
    *crc = ~c;
    *count = n;
    return true;
}

// Reads the options as getopt would: they end at "--", at "-" or at the
// first operand. The index of the first operand (argc when there is none)
// when there are options and each is "-o 3" (or "-o3"); 0 otherwise.
int OwnOperands(int argc, char **argv)
{
    bool algorithm3 = false;
    int i = 1;
    for (; i < argc; ++i) {
        const char *a = argv[i];
        if (a[0] != '-' || a[1] == '\0') {
            break;
        }
        if (std::strcmp(a, "--") == 0) {
            ++i;
            break;
        }
        const char *value = nullptr;
        if (std::strcmp(a, "-o") == 0) {
            value = i + 1 < argc ? argv[++i] : nullptr;
        } else if (std::strncmp(a, "-o", 2) == 0) {
            value = a + 2;
        }
        if (value == nullptr || std::strcmp(value, "3") != 0) {
            return 0;
        }
        algorithm3 = true;
    }
    return algorithm3 ? i : 0;
}

} // namespace

int main(int argc, char **argv)
{
    const int first = OwnOperands(argc, argv);
    if (first == 0) {
        execv(hrxsim::kRealCksumPath, argv);
        std::fprintf(stderr, "cksum: cannot run %s: %s\n", hrxsim::kRealCksumPath,
                     std::strerror(errno));
        return 127;
    }

    std::vector<unsigned char> buf(64 * 1024);
    int status = 0;
    uint32_t crc = 0;
    intmax_t count = 0;
    if (first == argc) {
        if (!Sum(STDIN_FILENO, buf, &crc, &count)) {
            std::fprintf(stderr, "cksum: stdin: %s\n", std::strerror(errno));
            return 1;
        }
        std::printf("%lu %jd\n", static_cast<unsigned long>(crc), count);
    }
    for (int i = first; i < argc; ++i) {
        const int fd = open(argv[i], O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            std::fprintf(stderr, "cksum: %s: %s\n", argv[i], std::strerror(errno));
            status = 1;
            continue;
        }
        const bool ok = Sum(fd, buf, &crc, &count);
        const int err = errno;
        close(fd);
        if (!ok) {
            std::fprintf(stderr, "cksum: %s: %s\n", argv[i], std::strerror(err));
            status = 1;
            continue;
        }
        std::printf("%lu %jd %s\n", static_cast<unsigned long>(crc), count, argv[i]);
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        status = 1;
    }
    return status;
}
