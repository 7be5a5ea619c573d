// Checksum lists: the file "checksum.vorn" of a directory describes files
// lying in it, one line each with five fields separated by blanks or tabs:
//
//     checksum  size  name  offset+size  sample
//
// checksum and size as "/usr/bin/cksum -o 3" prints them ("0" and "0" for
// devices and FIFOs, "0" and the link text's length for symbolic links), the
// name relative to the directory, the sample offset plus the file's size, and
// the sum of the four bytes at that offset. The list may end with a totals
// line "# Vorncksum <sizes> <offsets+sizes> <samples>" (32-bit sums that
// wrap). Sizes, offsets and sums are 32-bit: the list describes files below
// 2 GiB.
//
// These functions return an error code of holkc/err.h as their result and do
// not record it in the error state; their callers log it.
#pragma once

#include <string>

// The four-byte sample of path (lstat: links are not followed). *pOffset is
// read first: negative asks for a random offset (a list being written),
// otherwise it is a stored offset+size field. On success 0, with the sample
// offset (moved so that four bytes fit), the sum and the size written to the
// three outputs; on failure the code (0x2700 lstat failed or the file is
// 2 GiB or larger, 0x3200 offset before the start, 0x0900 open, 0x2600 seek,
// 0x0A00 short read, 0x0D00 a null argument), outputs unchanged.
// Devices, FIFOs and empty files give fixed values without reading.
int VORNCksumSampleGet(const char *path, int *pOffset, int *pSum, int *pSize);
// The same for the regular file open at fd (read through a copy of the
// descriptor, from its start; the descriptor's own offset is not used).
int UPDTCksumSampleGetFd(int fd, int *pOffset, int *pSum, int *pSize);

// Verifies "checksum.vorn" in dir, accepting a list without a totals line:
// VORNCksumListVerify(dir, 0); 0x3100 for a null or empty dir.
int VORNCksumDirVerify(const char *dir);

// Verifies every line of "checksum.vorn" in dir up to its end or its totals
// line: each entry's file is summed with "/usr/bin/cksum -o 3" (the output
// kept in a scratch file "/tmp/cksum.tmp.XXXXXX" of its own, removed
// afterwards) and sampled again. A listed name is walked from dir one
// directory at a time without following a link: one that would leave dir
// (absolute, "..", or a link among its directories) is a file that cannot be
// checked (0x2700). 0 when the list holds, else the first failing line's
// code. In strict mode the totals line is required; otherwise a list that
// ends after at least one good entry holds too. A list without any entry, or
// one that cannot be read to its end, never holds.
int VORNCksumListVerify(const char *dir, int strict);

// Compares the first two words of the scratch file of the list being
// verified with an entry's checksum and size fields, exactly as text: 0,
// 0x3800 when they differ or are missing, 0x0900 outside a verification.
int VORNCksumResultCompare(const char *crc, const char *size);
// The same comparison on the cksum output held in the file open on fd.
int UPDTCksumCompareOutput(int fd, const char *crc, const char *size);

// How a file name picks its lines of the patch's "checksum.vorn".
enum class UPDTLineMatch {
    kPattern, // as a grep pattern ("." matches any character)
    kLiteral, // as a literal text
};
// Appends every line of "checksum.vorn" in the working directory that holds
// name (in any case, matched as match says) to outPath, without a shell.
// UPDTRun's result (not 0 also when no line matched); the caller reports a
// failure in its own words. text, when given, receives the command as a
// shell would read it, for the log.
int UPDTAppendChecksumLines(const char *name, UPDTLineMatch match, const char *outPath,
                            std::string *text = nullptr);
